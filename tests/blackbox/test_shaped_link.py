"""The end of a session over a slow uplink, as a cellular or satellite gateway has one: the agent
runs in a network namespace of its own whose only way out is a veth pair shaped to 256 kbit/s,
and the host polls its device every 100 ms. Needs root (namespaces, veth, tc); skipped with the
reason where they cannot be made."""

import contextlib
import os
import random
import secrets
import shutil
import subprocess
import time

import pytest

from helpers import Agent
from test_session import line  # noqa: F401  (fixture)
from test_session_end import (ERROR, GOING_AWAY, KIB, UNPLUGGED, UNPLUGGED_LINES, AgentFrames,
                              BareHost, Poller)
from ws_host import WAIT

IP = shutil.which("ip", path="/usr/sbin:/sbin:/usr/bin:/bin")
TC = shutil.which("tc", path="/usr/sbin:/sbin:/usr/bin:/bin")


def run(*command):
    return subprocess.run(command, capture_output=True, text=True, timeout=WAIT)


@contextlib.contextmanager
def shaped_link(rate):
    """A namespace whose one link leads to this one at `rate` (tc's notation: "256kbit"):
    (name, our address). Skips the test, saying why, where one cannot be made."""
    if os.geteuid() != 0:
        pytest.skip("network namespaces, veth pairs and tc need root")
    if IP is None or TC is None:
        pytest.skip("ip and tc (iproute2) are not installed")
    tag = secrets.token_hex(3)
    name = f"korvex-shaped-{tag}"
    made = run(IP, "netns", "add", name)
    if made.returncode != 0:
        pytest.skip(f"cannot make a network namespace: {made.stderr.strip()}")
    # A /30 of its own in 10.64.0.0/10, so that tests running side by side do not meet.
    subnet = random.Random(tag).randrange(1 << 20) << 2
    ours = f"10.{64 + (subnet >> 16 & 63)}.{subnet >> 8 & 255}.{(subnet & 255) + 1}"
    theirs = f"10.{64 + (subnet >> 16 & 63)}.{subnet >> 8 & 255}.{(subnet & 255) + 2}"
    outside, inside = f"kvx{tag}o", f"kvx{tag}i"
    try:
        for command in (
                [IP, "link", "add", outside, "type", "veth", "peer", "name", inside],
                [IP, "link", "set", inside, "netns", name],
                [IP, "addr", "add", f"{ours}/30", "dev", outside],
                [IP, "link", "set", outside, "up"],
                [IP, "-n", name, "addr", "add", f"{theirs}/30", "dev", inside],
                [IP, "-n", name, "link", "set", inside, "up"],
                [IP, "-n", name, "link", "set", "lo", "up"],
                # The agent's way out: the rate, a queue of at most 400 ms.
                [TC, "-n", name, "qdisc", "add", "dev", inside, "root", "tbf", "rate", rate,
                 "burst", "4kb", "latency", "400ms"]):
            done = run(*command)
            if done.returncode != 0:
                pytest.skip(f"cannot shape a link ({' '.join(command[1:])}): "
                            f"{done.stderr.strip()}")
        yield name, ours
    finally:
        run(IP, "link", "del", outside)
        run(IP, "netns", "del", name)


@pytest.fixture
def shaped_namespace():
    """A namespace whose one link leads to this one at 256 kbit/s."""
    with shaped_link("256kbit") as namespace:
        yield namespace


def agent_in(namespace, agent_bin, *args, env=None):
    """The agent run inside the namespace."""
    return Agent(IP, "netns", "exec", namespace, agent_bin, *args, env=env)


def test_polling_host_behind_a_slow_link_gets_the_burst_and_the_close(agent_bin, line,
                                                                       shaped_namespace):
    namespace, address = shaped_namespace
    host = BareHost(address)
    agent = agent_in(namespace, agent_bin, "--port", line.path, "--host", host.url)
    try:
        connection = host.accept()
        frames = AgentFrames(connection)
        opcode, _ = frames.next()
        assert opcode == 0x1, "the hello comes first"
        poller = Poller(connection)
        poller.start()
        burst = random.Random(64).randbytes(64 * KIB)
        for offset in range(0, len(burst), 4 * KIB):
            os.write(line.master, burst[offset:offset + 4 * KIB])
        time.sleep(1.0)
        line.hang_up()
        index, _ = agent.stderr.wait_for(ERROR)
        assert agent.stderr.texts()[index] in UNPLUGGED_LINES
        data, code, reason = frames.serial_data_then_close()
        poller.stop()
        assert len(data) == len(burst), f"{len(burst) - len(data)} bytes lost"
        assert data == burst
        assert code == GOING_AWAY and reason in UNPLUGGED
    finally:
        agent.stop()
        host.close()

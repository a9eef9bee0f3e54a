"""The agent's loop wakes once per serial frame at serial rates, before and after a stretch in
which the line took no more: every wake-up costs a scheduler round on a gateway that runs dozens
of agents. Counted with strace on the agent's epoll_wait calls."""

import os
import shutil
import subprocess
import time

import pytest

from helpers import TIMEOUT
from test_session import agents, host, line, read_host_payload, start_session  # noqa: F401

FRAMES = 40
PERIOD = 0.02  # a write into the line every 20 ms, as a 115200 baud line brings ~230 bytes


def frames_and_waits(agent_pid, line, connection, trace):
    """Feeds FRAMES small writes into the line while strace counts the agent's epoll_wait calls;
    every byte is checked at the host."""
    tracer = subprocess.Popen(["strace", "-f", "-qq", "-e", "trace=epoll_wait,epoll_pwait", "-o",
                               str(trace), "-p", str(agent_pid)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    time.sleep(0.5)  # attached
    sent = b""
    for index in range(FRAMES):
        chunk = bytes([index % 256]) * 200
        line.send(chunk)
        sent += chunk
        time.sleep(PERIOD)
    assert read_host_payload(connection, 0, len(sent)) == sent
    tracer.terminate()
    _, errors = tracer.communicate(timeout=TIMEOUT)
    if b"ptrace" in errors or b"Operation not permitted" in errors:
        pytest.skip("tracing is not permitted here")
    return len([call for call in trace.read_text().splitlines() if "epoll_wait" in call or
                "epoll_pwait" in call])


def test_a_line_that_stalled_once_does_not_wake_the_loop_for_its_room(agents, host, line,
                                                                     tmp_path):
    if shutil.which("strace") is None:
        pytest.skip("strace is not installed (scripts/bootstrap installs it)")
    agent, connection, _ = start_session(agents, host, line)
    before = frames_and_waits(agent.proc.pid, line, connection, tmp_path / "before")
    # The host sends more than the line holds while nobody reads the far end: the line takes no
    # more, then takes it all once read.
    payload = os.urandom(64 * 1024)
    connection.send(b"\x00" + payload)
    time.sleep(0.5)
    assert line.receive(len(payload)) == payload
    after = frames_and_waits(agent.proc.pid, line, connection, tmp_path / "after")
    # One per frame, a few more for the host's own wake-ups; never a second one per frame.
    assert before <= FRAMES * 5 // 4, before
    assert after <= FRAMES * 5 // 4, after

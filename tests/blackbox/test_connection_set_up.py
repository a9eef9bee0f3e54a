"""Setting up the host connection where the network or the machine is unkind: a host name whose
IPv6 address drops every packet (inside a network namespace of the test's own), and a process
that cannot start the thread for its name lookup."""

import ctypes
import os
import queue
import shutil
import subprocess
import sys
import threading
import time
import tty

import pytest

from helpers import OUTCOME, TIMEOUT, Agent, Pty, eventually
from ws_host import WsHost

NAME = "dual-stack.test"
DEAD_V6 = "2001:db8::1"
CLONE_NEWNET = 0x40000000
SYN_SENT = "02"  # the state column of /proc/net/tcp6

# Run inside `unshare --mount --net`: loopback up, and a route for the documentation prefix into
# a veth pair with a fixed neighbour, so the agent's SYNs to DEAD_V6 leave and are never answered
# (no neighbour discovery to fail fast, no route error to skip the address by). The hosts file
# names both addresses, IPv6 first. Then it holds the namespaces until it is killed.
SETUP = f"""
set -e
ip link set lo up
ip link add korvex-v0 type veth peer name korvex-v1
ip link set korvex-v0 up
ip link set korvex-v1 up
ip -6 addr add 2001:db8::2/64 dev korvex-v0 nodad
ip -6 neigh add {DEAD_V6} lladdr 02:00:00:00:00:01 dev korvex-v0 nud permanent
mount --bind "$1" /etc/hosts
echo ready
exec sleep infinity
"""


class DualStackNamespace:
    """A network and mount namespace where NAME resolves to a dead IPv6 and a live IPv4 address."""

    def __init__(self, holder):
        self._holder = holder

    def command(self, *argv):
        """argv run inside the namespaces."""
        return [shutil.which("nsenter"), f"--target={self._holder.pid}", "--net", "--mount",
                "--", *argv]

    def start_host(self):
        """A WebSocket host listening on 127.0.0.1 inside the namespace: its loop thread is
        started from a thread that has joined the network namespace, and so lives there."""
        made = []

        def make():
            libc = ctypes.CDLL(None, use_errno=True)
            descriptor = os.open(f"/proc/{self._holder.pid}/ns/net", os.O_RDONLY)
            try:
                if libc.setns(descriptor, CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "setns")
            finally:
                os.close(descriptor)
            made.append(WsHost())

        joiner = threading.Thread(target=make)
        joiner.start()
        joiner.join(TIMEOUT)
        assert made, "the host could not be started inside the namespace"
        return made[0]

    def resolved(self):
        """NAME's addresses as the resolver orders them inside the namespace."""
        # As the agent asks: any family, no AI_ADDRCONFIG (which getent sets).
        program = ("import socket, sys; print(*dict.fromkeys(a[4][0] for a in socket.getaddrinfo("
                   "sys.argv[1], 80, type=socket.SOCK_STREAM)))")
        lookup = subprocess.run(self.command(sys.executable, "-c", program, NAME), check=True,
                                capture_output=True, text=True, timeout=TIMEOUT)
        return lookup.stdout.split()

    def connecting_sockets(self):
        """Sockets inside the namespace still waiting for an answer to their SYN."""
        table = subprocess.run(self.command("cat", "/proc/net/tcp6"), check=True,
                               capture_output=True, text=True, timeout=TIMEOUT).stdout
        return [row for row in table.splitlines()[1:] if row.split()[3] == SYN_SENT]


@pytest.fixture
def dual_stack(tmp_path):
    if os.geteuid() != 0:
        pytest.skip("making a network namespace needs root")
    missing = [tool for tool in ("unshare", "nsenter", "ip") if not shutil.which(tool)]
    if missing:
        pytest.skip(f"missing {', '.join(missing)}")
    hosts = tmp_path / "hosts"
    hosts.write_text(f"127.0.0.1 localhost\n{DEAD_V6} {NAME}\n127.0.0.1 {NAME}\n")
    holder = subprocess.Popen(["unshare", "--mount", "--net", "sh", "-c", SETUP, "sh", str(hosts)],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        if holder.stdout.readline() != "ready\n":
            holder.kill()
            reason = holder.communicate(timeout=TIMEOUT)[1].strip()
            pytest.skip(f"cannot make a network namespace with a veth pair here: {reason}")
        yield DualStackNamespace(holder)
    finally:
        holder.kill()
        holder.communicate(timeout=TIMEOUT)


@pytest.fixture
def line():
    pty = Pty()
    tty.setraw(pty.slave)
    yield pty
    pty.close()


def test_a_dead_ipv6_address_does_not_keep_the_agent_from_ipv4(agent_bin, dual_stack, line):
    assert dual_stack.resolved() == [DEAD_V6, "127.0.0.1"], "the dead address comes first"
    host = dual_stack.start_host()
    try:
        started = time.monotonic()
        with Agent(*dual_stack.command(agent_bin), "--port", line.path,
                   "--host", f"ws://{NAME}:{host.port}") as agent:
            try:
                connection = host.next_connection(timeout=TIMEOUT)
            except queue.Empty:
                pytest.fail(f"no connection; the agent said {agent.stderr.texts()!r}")
            assert isinstance(connection.recv(), str), "the hello"
            print(f"connected and hello received after {time.monotonic() - started:.3f} s")
            assert not [text for text in agent.stderr.texts() if OUTCOME.fullmatch(text)], \
                "the first session connects"
            # The attempt on the dead address is given up once IPv4 has won.
            eventually(lambda: not dual_stack.connecting_sockets())
    finally:
        host.stop()


def unused_uid():
    """A user id that runs no process, so a process limit of one counts only the agent."""
    busy = set()
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/status") as status:
                for row in status:
                    if row.startswith("Uid:"):
                        busy.add(int(row.split()[1]))
        except (FileNotFoundError, NotADirectoryError, ProcessLookupError, PermissionError):
            pass
    return next(uid for uid in range(61000, 62000) if uid not in busy)


def test_a_lookup_thread_that_cannot_start_fails_the_session_at_once(agent_bin, line):
    if os.geteuid() != 0:
        pytest.skip("changing to a user with a process limit needs root")
    missing = [tool for tool in ("prlimit", "setpriv") if not shutil.which(tool)]
    if missing:
        pytest.skip(f"missing {', '.join(missing)}")
    uid = unused_uid()
    os.chown(line.path, uid, -1)
    # One process for the user: the agent itself; every thread it tries to start fails (root
    # is exempt from the limit, hence the other user).
    command = [shutil.which("prlimit"), "--nproc=1", shutil.which("setpriv"), f"--reuid={uid}",
               f"--regid={uid}", "--clear-groups", agent_bin, "--port", line.path,
               "--host", "ws://localhost:9"]
    with Agent(*command) as agent:
        agent.stderr.wait_for(OUTCOME)
        outcomes = [text for text in agent.stderr.texts() if OUTCOME.fullmatch(text)]
    assert outcomes[0] == ("error: IO error: cannot start the lookup thread: Resource temporarily "
                           "unavailable (os error 11); reconnecting in 1s")

"""The serial port held across reconnects (KORVEX_AGENT_HOLD): what the device says while the host
is away reaches the next session, first and exactly once; the ring's bound; and the ends that let
the port go. The host restarts for real: its listener goes away (every connection is refused)
and comes back on the same port."""

import fcntl
import os
import re
import signal
import subprocess
import termios
import threading
import time

import pytest
import websockets

from helpers import Pty, SilentHost, can_lock, eventually
from test_session import agents, line, read_client_frame  # noqa: F401  (fixtures)
from test_session_end import UNPLUGGED, UNPLUGGED_LINES
from ws_host import WAIT, WsHost, answer_handshake

ENDED = "session ended; reconnecting\u2026"
REFUSED = re.compile(r"error: .*Connection refused.*; reconnecting in \d+s")
NUMBERED = re.compile(rb"line (\d{5})\n")
HOLD_REFUSED = ("error: KORVEX_AGENT_HOLD={} is not a size such as 64K: bytes, or K or M after "
                "the number, at most 64M")


class RestartingHost(WsHost):
    """A WebSocket host on one loopback port that can go down, closing its sessions with 1001 as
    a stopping server does and refusing connections, and come back on the same port."""

    def __init__(self):
        self._port = 0
        super().__init__()
        self._port = self.port

    async def _start(self):
        return await websockets.serve(self._serve, "127.0.0.1", self._port, ping_interval=None)

    def go_down(self):
        async def shut():
            self._server.close()
            await self._server.wait_closed()

        self.call(shut())

    def come_back(self):
        self._server = self.call(self._start())


@pytest.fixture
def restarting_host():
    server = RestartingHost()
    yield server
    server.stop()


def start_session(agents, host, line, env):
    agent = agents("--port", line.path, "--host", host.url, env=env)
    connection = host.next_connection()
    assert isinstance(connection.recv(), str), "the hello comes first"
    return agent, connection


def serial_data(connection, until, timeout=WAIT):
    """The serial bytes of the connection's binary messages, in order, until `until(data)` holds
    or the session has ended and every message is taken."""
    data = bytearray()
    deadline = time.monotonic() + timeout
    while not until(data):
        try:
            message = connection.recv(timeout=0.1)
        except Exception:  # queue.Empty
            if connection.closed.is_set() and connection.messages.empty():
                return bytes(data)
            assert time.monotonic() < deadline, f"got {len(data)} bytes: {bytes(data[-64:])!r}"
            continue
        assert isinstance(message, bytes) and 2 <= len(message) <= 4097 and message[0] == 0
        data += message[1:]
    return bytes(data)


class NumberedLines(threading.Thread):
    """A device printing a numbered line every 100 ms until stopped."""

    def __init__(self, pty):
        super().__init__(daemon=True)
        self._pty = pty
        self._stopping = threading.Event()
        self.written = 0

    def run(self):
        while not self._stopping.wait(0.1):
            self._pty.send(b"line %05d\n" % self.written)
            self.written += 1

    def stop(self):
        self._stopping.set()
        self.join(WAIT)


def numbers_in(data):
    numbers = [int(match.group(1)) for match in NUMBERED.finditer(data)]
    assert b"".join(b"line %05d\n" % n for n in numbers) == data, "whole lines only"
    return numbers


def input_waiting(pty):
    """Bytes the device sent that nobody has read from the line yet."""
    return int.from_bytes(fcntl.ioctl(pty.slave, termios.FIONREAD, b"\0\0\0\0"), "little")


# Held, the host's two sessions together have every line once, in order, the restart's too;
# without the hold what the device said between the sessions is lost, as it always was.
@pytest.mark.parametrize("hold", ["64K", None], ids=["held", "not held"])
def test_a_host_restart_loses_no_line_of_a_held_port(agents, restarting_host, line, hold):
    env = {"KORVEX_AGENT_HOLD": hold} if hold else {}
    agent, first = start_session(agents, restarting_host, line, env)
    device = NumberedLines(line)
    device.start()
    try:
        before = serial_data(first, lambda data: data.count(b"\n") >= 5)
        restarting_host.go_down()
        agent.stderr.wait_for(ENDED)
        before += serial_data(first, lambda _: False)
        # Down for about 5 s: the agent's attempts meanwhile are refused.
        agent.stderr.wait_for(REFUSED)
        assert can_lock(line.path) == (hold is None), "held between sessions, and only then"
        time.sleep(4)
        restarting_host.come_back()
        second = restarting_host.next_connection()
        assert isinstance(second.recv(), str)
        back_at = device.written
        after = serial_data(second,
                            lambda data: (numbers_in_prefix(data) or [-1])[-1] >= back_at + 5)
    finally:
        device.stop()
    numbers = numbers_in(before) + numbers_in(after)
    if hold:
        assert numbers == list(range(len(numbers)))
    else:
        missing = sorted(set(range(numbers[-1])) - set(numbers))
        assert numbers == sorted(set(numbers)), "nothing doubled or reordered"
        assert missing and missing == list(range(missing[0], missing[-1] + 1)), \
            "one gap, the time the port was closed"


def numbers_in_prefix(data):
    """The numbers of the whole lines at the start of `data`."""
    return numbers_in(data[:data.rfind(b"\n") + 1])


def test_a_ring_smaller_than_what_the_device_said_gives_its_newest_bytes_and_names_the_rest(
        agents, restarting_host, line):
    agent, first = start_session(agents, restarting_host, line, {"KORVEX_AGENT_HOLD": "1K"})
    restarting_host.go_down()
    index, _ = agent.stderr.wait_for(ENDED)
    said = b"".join(b"%04d;" % n for n in range(1000))
    line.send(said)
    assert eventually(lambda: input_waiting(line) == 0), "the agent read what the device said"
    restarting_host.come_back()
    second = restarting_host.next_connection()
    assert isinstance(second.recv(), str)
    assert serial_data(second, lambda data: len(data) >= 1024) == said[-1024:]
    line.send(b"live")
    assert serial_data(second, lambda data: len(data) >= 4) == b"live"
    agent.stderr.wait_for(
        "warning: the line held its newest 1024 bytes while the host was away "
        f"(KORVEX_AGENT_HOLD); {5000 - 1024} older bytes were dropped", start=index)


def test_an_unplug_while_the_port_is_held_lets_it_go_and_the_next_session_opens_afresh(
        agents, restarting_host, line):
    agent, _ = start_session(agents, restarting_host, line, {"KORVEX_AGENT_HOLD": "64K"})
    restarting_host.go_down()
    index, _ = agent.stderr.wait_for(ENDED)
    line.hang_up()
    # Held on, the port would never be opened again and every attempt would be refused by the
    # host that is down; let go, the next attempt opens the gone device and says so.
    agent.stderr.wait_for(re.compile(r"error: No such file or directory; reconnecting in \d+s"),
                          start=index)


def test_a_signal_while_the_port_is_held_ends_the_agent_at_once(agents, restarting_host, line):
    agent, _ = start_session(agents, restarting_host, line, {"KORVEX_AGENT_HOLD": "64K"})
    restarting_host.go_down()
    agent.stderr.wait_for(ENDED)
    line.send(b"held")
    count = len(agent.stderr.texts())
    agent.proc.send_signal(signal.SIGTERM)
    assert agent.proc.wait(WAIT) == -signal.SIGTERM
    assert agent.stderr.texts()[count:] == []


@pytest.mark.parametrize("value, shown", [
    ("64KB", "64KB"),             # a unit spelt out
    ("65M", "65M"),               # past the bound
    ("1G", "1G"),                 # a unit it does not know
    ("64K\nx", "64K\\nx"),        # shown printable: it cannot forge a line
])
def test_an_unreadable_hold_refuses_the_start_before_the_port_is_opened(agent_bin, value, shown):
    with Pty() as pty, SilentHost() as host:
        done = subprocess.run([agent_bin, "--port", pty.path, "--host", host.url],
                              capture_output=True, timeout=30,
                              env={"PATH": "/usr/bin:/bin", "KORVEX_AGENT_HOLD": value})
        assert done.returncode == 2
        assert done.stderr.decode().splitlines() == [HOLD_REFUSED.format(shown)]
        assert host.connections == []
        assert can_lock(pty.path)


def agent_holds(agent, path):
    """Whether the agent has the device open."""
    fds = f"/proc/{agent.proc.pid}/fd"
    for fd in os.listdir(fds):
        try:
            if os.readlink(f"{fds}/{fd}") == path:
                return True
        except FileNotFoundError:  # closed meanwhile
            pass
    return False


# The line ends while the session connects, with the port held: that session relays nothing,
# ends as at an unplug (its close frame says why) and the next one opens the port afresh.
def test_an_unplug_while_connecting_ends_that_session_as_the_lines_end(agents, line):
    with SilentHost() as bare:
        agent = agents("--port", line.path, "--host", bare.url, env={"KORVEX_AGENT_HOLD": "64K"})
        bare.wait_for_connection()
        line.send(b"last words")
        assert eventually(lambda: input_waiting(line) == 0), "held while connecting"
        line.hang_up()
        assert eventually(lambda: not agent_holds(agent, line.path)), "the port was let go"
        connection = bare.connections[0]
        connection.settimeout(WAIT)
        answer_handshake(connection, b"")
        assert read_client_frame(connection)[0] == 0x1  # the hello
        opcode, payload = read_client_frame(connection)
        assert (opcode, payload[:2]) == (0x8, b"\x03\xe9")
        assert payload[2:].decode() in UNPLUGGED
        agent.stderr.wait_for(lambda text: text in UNPLUGGED_LINES)
        agent.stderr.wait_for("error: No such file or directory; reconnecting in 2s")

"""A session the agent ends itself (the line is unplugged) while its connection still works: the
host gets everything the device wrote before the end, then a close frame with 1001 and the
reason, however late it reads and whatever it keeps sending; the agent lets the old connection go
within its bound without holding up the next sessions.

The host here is a bare TCP socket, so that the test decides when it reads and what it sends."""

import os
import random
import re
import select
import socket
import ssl
import threading
import time

import pytest

from helpers import Agent, Pty, Talker
from test_session import agents, line  # noqa: F401  (fixtures)
from ws_host import WAIT, answer_handshake, server_frame
from ws_support import CertificateAuthority

KIB = 1024
# How an unplug ends the session: a hung-up pty reads as the end of the file or, when the read
# races the hang-up, fails with EIO; either text is the close frame's reason.
UNPLUGGED = ("serial port closed (EOF)", "Input/output error (os error 5)")
UNPLUGGED_LINES = tuple(f"error: {reason}; reconnecting in 1s" for reason in UNPLUGGED)
ERROR = re.compile(r"error: .*; reconnecting in \d+s")
GOING_AWAY = 1001
# The agent lets a lingering connection go after 30 s at most.
LINGER_LIMIT = 30.0


class BareHost:
    """A listener on loopback; accept() answers the agent's handshake and gives the socket.

    With `small_window` its kernel takes the agent's bytes as over a real path, in small segments
    into a small buffer, and announces room as soon as the host has read some. On loopback,
    segments of 64 KiB and a buffer of 128 KiB would announce room in steps of tens of KiB, many
    seconds apart for a host that reads slowly: the agent could not see it read."""

    def __init__(self, address="127.0.0.1", tls=None, small_window=False):
        self._listener = socket.create_server((address, 0))
        if small_window:
            # The smallest buffer the kernel allows, and the segment size of the smallest path
            # TCP must work over; the accepted connection has both from the start.
            self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1)
            self._listener.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, 536)
        self._tls = tls
        scheme = "wss" if tls else "ws"
        self.url = f"{scheme}://{address}:{self._listener.getsockname()[1]}"

    def accept(self):
        self._listener.settimeout(WAIT)
        connection, _ = self._listener.accept()
        connection.settimeout(WAIT)
        if self._tls:
            connection = self._tls.wrap_socket(connection, server_side=True)
        answer_handshake(connection, b"")
        return connection

    def called_again(self):
        """Whether the agent has opened another connection since the last accept()."""
        return bool(select.select([self._listener], [], [], 0)[0])

    def close(self):
        self._listener.close()


@pytest.fixture
def bare_host():
    host = BareHost()
    yield host
    host.close()


class AgentFrames:
    """The agent's frames on a bare connection, read in order."""

    def __init__(self, connection):
        self._connection = connection
        self._buffer = bytearray()
        self.total = 0

    def _exactly(self, count):
        while len(self._buffer) < count:
            try:
                chunk = self._connection.recv(256 * KIB)
            except (ConnectionResetError, ssl.SSLError):
                raise AssertionError(
                    "the agent reset the connection: what the host had not read is lost")
            assert chunk, f"the connection ended without a close frame, after {self.total} bytes"
            self._buffer += chunk
            self.total += len(chunk)
        data = bytes(self._buffer[:count])
        del self._buffer[:count]
        return data

    def next(self):
        """(opcode, unmasked payload)."""
        first, second = self._exactly(2)
        assert second & 0x80, "client frames are masked"
        length = second & 0x7F
        if length == 126:
            length = int.from_bytes(self._exactly(2), "big")
        elif length == 127:
            length = int.from_bytes(self._exactly(8), "big")
        mask = self._exactly(4)
        return first & 0x0F, _unmask(self._exactly(length), mask)

    def serial_data_then_close(self, between_frames=lambda: None):
        """The serial bytes of every binary frame up to the close frame, and the close's code
        and reason."""
        data = bytearray()
        while True:
            between_frames()
            opcode, payload = self.next()
            if opcode == 0x8:
                assert len(payload) >= 2, "the close carries a code"
                return bytes(data), int.from_bytes(payload[:2], "big"), payload[2:].decode()
            assert opcode == 0x2, f"a serial frame, not opcode {opcode}"
            assert payload[0] == 0, "lane 0"
            data += payload[1:]


def _unmask(payload, mask):
    whole = (mask * (len(payload) // 4 + 1))[:len(payload)]
    return (int.from_bytes(payload, "big") ^ int.from_bytes(whole, "big")).to_bytes(
        len(payload), "big")


POLL = server_frame(0x2, b"\x00?")


class Poller(threading.Thread):
    """A host that polls its device (or sends another small frame of its own): a frame every
    100 ms until stopped."""

    def __init__(self, connection, frame=POLL):
        super().__init__(daemon=True)
        self._connection = connection
        self._frame = frame
        self._stopping = threading.Event()

    def run(self):
        while not self._stopping.wait(0.1):
            try:
                self._connection.sendall(self._frame)
            except OSError:
                return

    def stop(self):
        self._stopping.set()
        self.join(WAIT)


def start(agents, host, line, env=None):
    """The agent, and the host's side of its first session with the hello read."""
    agent = agents("--port", line.path, "--host", host.url, env=env)
    connection = host.accept()
    frames = AgentFrames(connection)
    opcode, _ = frames.next()
    assert opcode == 0x1, "the hello comes first"
    return agent, connection, frames


def sockets_of(pid):
    """The agent's open sockets."""
    count = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            count += os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:")
        except FileNotFoundError:
            pass
    return count


def wait_until(condition, timeout):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


class Polls:
    """A host that polls its device from the thread that reads (as TLS needs): a small binary
    message whenever 100 ms have passed, at each call."""

    def __init__(self, connection):
        self._connection = connection
        self._last = 0.0

    def __call__(self):
        if time.monotonic() - self._last >= 0.1:
            self._connection.sendall(POLL)
            self._last = time.monotonic()


@pytest.fixture(scope="module")
def authority(tmp_path_factory):
    return CertificateAuthority(tmp_path_factory.mktemp("session-end-ca"))


@pytest.mark.parametrize("scheme", ["ws", "wss"])
@pytest.mark.parametrize("polls", [False, True], ids=["silent", "polling"])
def test_late_reading_host_gets_every_byte_then_the_close_with_the_reason(agents, line, authority,
                                                                          scheme, polls):
    host = BareHost(tls=authority.server_context() if scheme == "wss" else None)
    try:
        agent, connection, frames = start(agents, host, line,
                                          env={"SSL_CERT_FILE": str(authority.ca)})
        poll = Polls(connection) if polls else (lambda: None)
        device_output = random.Random(19).randbytes(512 * KIB)

        def device():
            for offset in range(0, len(device_output), 4 * KIB):
                os.write(line.master, device_output[offset:offset + 4 * KIB])
            time.sleep(0.3)
            line.hang_up()

        began = time.monotonic()
        unplugging = threading.Thread(target=device, daemon=True)
        unplugging.start()
        # The host reads nothing for 3 s.
        while time.monotonic() < began + 3.0:
            poll()
            time.sleep(0.02)
        unplugging.join(WAIT)
        index, ended = agent.stderr.wait_for(ERROR)
        assert agent.stderr.texts()[index] in UNPLUGGED_LINES
        # The session ended while the host had read nothing: not when the connection is let go.
        assert ended < began + 3.0
        data, code, reason = frames.serial_data_then_close(between_frames=poll)
        assert len(data) == len(device_output)
        assert data == device_output
        assert code == GOING_AWAY and reason in UNPLUGGED
    finally:
        host.close()


def fill_until_stuck(pty, limit):
    """Writes to the line until `limit` bytes went or the line took nothing for a second."""
    os.set_blocking(pty.master, False)
    written = 0
    stuck_since = None
    while written < limit:
        try:
            written += os.write(pty.master, b"\x5a" * min(4 * KIB, limit - written))
            stuck_since = None
        except BlockingIOError:
            stuck_since = stuck_since or time.monotonic()
            if time.monotonic() - stuck_since > 1.0:
                break
            time.sleep(0.01)
    return written


@pytest.mark.parametrize("polls", [False, True], ids=["silent", "polling"])
def test_host_that_never_reads_does_not_hold_the_agent_nor_its_next_sessions(agents, bare_host,
                                                                             line, polls):
    agent, connection, frames = start(agents, bare_host, line)
    # A little less than loopback's buffers hold when the host reads nothing: the agent's own
    # writes all go into its socket, and the host acknowledges none of what waits there.
    written = fill_until_stuck(line, 256 * KIB)
    poller = Poller(connection)
    if polls:
        poller.start()
    time.sleep(0.3)
    line.hang_up()
    index, ended = agent.stderr.wait_for(ERROR)
    assert agent.stderr.texts()[index] in UNPLUGGED_LINES
    # Printed at the session's end, with the old connection still lingering.
    assert sockets_of(agent.proc.pid) == 1
    # The next sessions keep the back-off's schedule: the device is gone, each fails at once.
    second, at_second = agent.stderr.wait_for(ERROR, start=index + 1)
    third, at_third = agent.stderr.wait_for(ERROR, start=second + 1)
    assert agent.stderr.texts()[second].endswith("reconnecting in 2s")
    assert agent.stderr.texts()[third].endswith("reconnecting in 4s")
    assert 0.8 < at_second - ended < 2.5
    assert 1.8 < at_third - at_second < 4.0
    # Let go within the bound (sooner when nothing moves), with no new connection meanwhile.
    assert wait_until(lambda: sockets_of(agent.proc.pid) == 0, LINGER_LIMIT + 10.0), \
        "the agent still holds the old connection"
    released = time.monotonic()
    assert released - ended < LINGER_LIMIT + 5.0
    if polls:
        poller.stop()
        return  # the polls that came after the agent let go were answered with a reset
    # Nothing moved: the agent let go early, and its kernel still delivers what it had sent.
    assert released - ended < LINGER_LIMIT / 2
    data, code, reason = frames.serial_data_then_close()
    assert data == b"\x5a" * len(data) and len(data) <= written
    assert code == GOING_AWAY and reason in UNPLUGGED


def test_host_that_reads_at_once_gets_the_close_then_the_end_of_tcp(agents, bare_host, line):
    agent, connection, frames = start(agents, bare_host, line)
    line.send(b"last words")
    time.sleep(0.3)
    line.hang_up()
    data, code, reason = frames.serial_data_then_close()
    assert data == b"last words" and code == GOING_AWAY and reason in UNPLUGGED
    # Everything acknowledged: the agent lets go, with nothing after its close.
    assert connection.recv(1) == b""
    assert wait_until(lambda: sockets_of(agent.proc.pid) == 0, WAIT)


@pytest.mark.parametrize("scheme", ["ws", "wss"])
@pytest.mark.parametrize("keystroke", [False, True], ids=["quiet", "keystroke"])
def test_a_frame_under_way_when_the_line_ends_is_finished_before_the_close(agents, line, authority,
                                                                         scheme, keystroke):
    """The host takes nothing while the device talks, until the agent's socket is full and its
    frame of the moment part written; then the adapter goes. A host that reads on, having typed
    a key or not, gets that frame whole, then the close."""
    host = BareHost(tls=authority.server_context() if scheme == "wss" else None)
    try:
        agent, connection, frames = start(agents, host, line,
                                          env={"SSL_CERT_FILE": str(authority.ca)})
        device = Talker(line.master)
        device.start()
        assert device.stuck.wait(60), "the agent kept taking the device's bytes"
        device.stop()
        line.hang_up()
        if keystroke:
            connection.sendall(server_frame(0x2, b"\x00k"))
        data, code, reason = frames.serial_data_then_close()
        said = device.output()
        assert data == said[:len(data)], "the host's bytes are not what the device wrote"
        assert code == GOING_AWAY and reason in UNPLUGGED
        index, _ = agent.stderr.wait_for(ERROR)
        assert agent.stderr.texts()[index] in UNPLUGGED_LINES
    finally:
        host.close()


# What a host that reads nothing may still send; each shows it is there.
@pytest.mark.parametrize("frame", [
    server_frame(0xA, b"still here"),  # an unasked pong, a keep-alive of the host's own
    server_frame(0x9, b"still here"),  # a ping of the host's own
    POLL,                              # a poll of the device, for the agent to drop
], ids=["pong", "ping", "poll"])
def test_a_lingering_close_waits_for_a_host_that_speaks_but_reads_late(agents, bare_host, line,
                                                                       frame):
    """2 MiB wait in the agent's socket (loopback's buffers hold about 4 MiB) when the adapter
    goes; the host keeps sending and reads nothing for 8 s, more than the 5 s in which a close
    that sees nothing move gives up. Then it reads everything, and the close."""
    agent, connection, frames = start(agents, bare_host, line)
    device_output = random.Random(29).randbytes(2048 * KIB)
    device = Talker(line.master, chunks=(device_output[offset:offset + 64 * KIB]
                                         for offset in range(0, len(device_output), 64 * KIB)))
    device.start()
    assert wait_until(lambda: not device.is_alive() or device.stuck.is_set(), WAIT)
    device.stop()
    assert wait_until(lambda: line.unread() == 0, WAIT), "the agent left the line unread"
    line.hang_up()
    speaker = Poller(connection, frame)
    speaker.start()
    try:
        index, ended = agent.stderr.wait_for(ERROR)
        assert agent.stderr.texts()[index] in UNPLUGGED_LINES
        time.sleep(max(0.0, ended + 8.0 - time.monotonic()))
        data, code, reason = frames.serial_data_then_close()
    finally:
        speaker.stop()
    assert data == device_output[:len(data)], "the host's bytes are not what the device wrote"
    assert len(data) == len(device.output()), f"{len(device.output()) - len(data)} bytes lost"
    assert code == GOING_AWAY and reason in UNPLUGGED

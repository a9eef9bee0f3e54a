"""The pump under pressure, against the real binary: a device that echoes or talks while it is
written to, a serial write that cannot go on while the host goes away, hosts that flood the
connection with control frames, and closes that race serial bytes."""

import asyncio
import json
import os
import queue
import random
import re
import select
import struct
import threading
import time

import pytest

from helpers import OUTCOME, Agent, Pty
from ws_host import WAIT, line_is_quiet, server_frame
# The fixtures and helpers of whole sessions.
from test_session import ENDED, agents, host, line, read_host_payload, start_session  # noqa: F401

MIB = 1024 * 1024
ERROR = re.compile(r"error: .*; reconnecting in \d+s")


def send_in_background(connection, message):
    """Starts sending one message from the host's loop; the returned future completes once it is
    written."""
    return asyncio.run_coroutine_threadsafe(connection.websocket.send(message),
                                            connection._host.loop)


class Device(threading.Thread):
    """The far end of the line as one single-threaded loop, as a small device runs it: it writes
    `talk` to the line a piece at a time and reads what the line brings, and with `echo` writes
    every byte it reads straight back. It never buffers more than one piece: while its own write
    cannot go on, it reads nothing."""

    def __init__(self, pty, talk=b"", echo=False):
        super().__init__(daemon=True)
        self.fd = pty.master
        self.talk = talk
        self.echo = echo
        self.heard = bytearray()
        self.failure = None
        self._stopping = threading.Event()
        os.set_blocking(self.fd, False)

    def run(self):
        try:
            pending = b""  # what the device still has to write before it reads again
            talked = 0
            while not self._stopping.is_set():
                if not pending and talked < len(self.talk):
                    pending = self.talk[talked:talked + 1024]
                    talked += len(pending)
                if pending:
                    # Blocked on its own write, the device reads nothing: the agent has to read
                    # the line for it to go on.
                    select.select([], [self.fd], [], 0.1)
                    try:
                        pending = pending[os.write(self.fd, pending):]
                    except BlockingIOError:
                        pass
                    continue
                if select.select([self.fd], [], [], 0.1)[0]:
                    try:
                        data = os.read(self.fd, 4096)
                    except BlockingIOError:
                        continue
                    self.heard += data
                    if self.echo:
                        pending = data
        except Exception as failure:  # reported by the test
            self.failure = failure

    def stop(self):
        self._stopping.set()
        self.join(WAIT)


@pytest.mark.parametrize("size", [64 * 1024, MIB])
def test_an_echoing_device_gets_every_byte_of_a_large_host_message_back(agents, host, line, size):
    """The agent writes a message far larger than the line's buffers to a device that echoes:
    it must keep reading the echo while it writes, and keep answering pings."""
    _, connection, _ = start_session(agents, host, line)
    device = Device(line, echo=True)
    device.start()
    try:
        payload = random.Random(size).randbytes(size)
        sent = send_in_background(connection, b"\x2a" + payload)
        connection.ping(b"mid-transfer")
        sent.result(WAIT)
        assert read_host_payload(connection, 0, size) == payload
        assert bytes(device.heard) == payload
    finally:
        device.stop()
    assert device.failure is None


def test_both_directions_at_once_lose_nothing(agents, host, line):
    """A device that talks while the host sends it large messages, and reads only between its own
    writes."""
    _, connection, _ = start_session(agents, host, line, "--lane", "4")
    rng = random.Random(9)
    talk = rng.randbytes(MIB)
    to_line = rng.randbytes(MIB)
    device = Device(line, talk=talk)
    device.start()
    try:
        messages = [b"\x04" + to_line[offset:offset + 200 * 1024]
                    for offset in range(0, len(to_line), 200 * 1024)]
        sending = asyncio.run_coroutine_threadsafe(
            _send_each(connection.websocket, messages), connection._host.loop)
        assert read_host_payload(connection, 4, len(talk)) == talk
        sending.result(WAIT)
        deadline = time.monotonic() + WAIT
        while len(device.heard) < len(to_line) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert bytes(device.heard) == to_line
    finally:
        device.stop()
    assert device.failure is None


async def _send_each(websocket, messages):
    for message in messages:
        await websocket.send(message)


def test_a_host_that_goes_away_is_noticed_while_the_line_takes_nothing(agents, host, line):
    """Nobody reads the line: the agent's write of a large host message cannot go on. The host
    resets the connection; the session ends with an error and the next one begins."""
    agent, connection, hello = start_session(agents, host, line)
    sent = send_in_background(connection, b"\x00" + bytes(256 * 1024))
    sent.result(WAIT)
    # The agent has begun writing: the line holds bytes nobody reads.
    assert select.select([line.master], [], [], WAIT)[0]
    connection.drop()
    agent.stderr.wait_for(ERROR)
    assert host.next_connection().recv() == hello


FLOODS = {
    "pings": struct.pack("!BB", 0x89, 0),
    "pongs": struct.pack("!BB", 0x8A, 0),
}


async def _flood(websocket, frame, stop):
    """Writes the frame over and over, as fast as the connection takes it, until stopped."""
    burst = frame * (64 * 1024 // len(frame))
    transport = websocket.transport
    while not stop.is_set() and not transport.is_closing():
        if transport.get_write_buffer_size() < MIB:
            transport.write(burst)
        await asyncio.sleep(0)


@pytest.mark.parametrize("kind", FLOODS)
def test_a_flooding_host_leaves_the_serial_side_moving(agents, host, line, kind):
    _, connection, _ = start_session(agents, host, line)
    stop = threading.Event()
    flooding = asyncio.run_coroutine_threadsafe(
        _flood(connection.websocket, FLOODS[kind], stop), connection._host.loop)
    try:
        data = random.Random(3).randbytes(256 * 1024)
        device = Device(line, talk=data)
        device.start()
        try:
            assert read_host_payload(connection, 0, len(data)) == data
        finally:
            device.stop()
    finally:
        stop.set()
        flooding.result(WAIT)


def test_pings_left_over_from_a_look_are_answered_without_more_from_the_host(agents, host, line):
    """One look at the host answers a bounded number of pings; a burst of more that has already
    been read into the agent must be answered all the same while the host sends nothing more,
    the last ping of the burst included."""
    _, connection, _ = start_session(agents, host, line)
    burst = b"".join(server_frame(9, b"burst %d" % i) for i in range(300))

    async def burst_then_ping():
        connection.websocket.transport.write(burst)
        pong = await connection.websocket.ping(b"last of the burst")
        # Well before the agent's own keep-alive ping (every 20 s) brings the host's pong.
        await asyncio.wait_for(pong, 10)

    connection._host.call(burst_then_ping())
    assert line_is_quiet(line)


def test_a_message_of_endless_empty_fragments_is_refused(agents, host, line):
    """Empty fragments add nothing to a message's size; their number is what ends it. The line's
    bytes that reached the host before the end are intact."""
    agent, connection, _ = start_session(agents, host, line)
    data = random.Random(4).randbytes(MIB)
    device = Device(line, talk=data)
    device.start()
    stop = threading.Event()
    flooding = None
    try:
        received = connection.recv()[1:]
        connection._host.loop.call_soon_threadsafe(connection.websocket.transport.write,
                                                   b"\x02\x01\x00")
        flooding = asyncio.run_coroutine_threadsafe(
            _flood(connection.websocket, b"\x00\x00", stop), connection._host.loop)
        agent.stderr.wait_for(
            "error: Space limit exceeded: Too many fragments: 1048577 > 1048576: "
            "Too many fragments: 1048577 > 1048576; reconnecting in 1s")
        assert connection.closed.wait(WAIT)
        while not connection.messages.empty():
            received += connection.messages.get_nowait()[1:]
        assert data.startswith(received)
    finally:
        stop.set()
        device.stop()
        if flooding:
            flooding.result(WAIT)


def first_message_or_none(connection):
    """The connection's first message, or None when it closes first (an agent stopped before
    its hello)."""
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        try:
            return connection.recv(timeout=0.1)
        except queue.Empty:
            if connection.closed.is_set() and connection.messages.empty():
                return None
    raise AssertionError("neither a hello nor the end of the connection came")


def test_a_polite_close_while_serial_bytes_flow_always_ends_with_success(agent_bin, host):
    """The close may arrive while the pump waits for either source and serial bytes arrive at the
    same moment; whichever is looked at first, nothing is sent after the close. Fresh processes,
    several at a time: the first session of each ends at the close."""

    def one_close(pty, agent, connection):
        stop = threading.Event()

        def chatter():
            os.set_blocking(pty.master, False)
            while not stop.is_set():
                try:
                    pty.send(b"tick")
                except BlockingIOError:
                    pass  # the session has ended and nobody reads the line
                time.sleep(0.0005)

        talking = threading.Thread(target=chatter, daemon=True)
        talking.start()
        try:
            connection.recv()  # serial bytes are flowing
            connection.close()
            index, _ = agent.stderr.wait_for(OUTCOME)
            return agent.stderr.texts()[index]
        finally:
            stop.set()
            talking.join(WAIT)

    outcomes = []
    for round_ in range(8):
        batch = {}
        try:
            for number in range(6):
                pty = Pty()
                device = f"r{round_}d{number}"
                batch[device] = (pty, Agent(agent_bin, "--port", pty.path, "--host", host.url,
                                            "--device", device))
            # Connections come in any order, and the agents of the round before may have come
            # back before they were stopped: the hello names its agent.
            connections = {}
            while len(connections) < len(batch):
                connection = host.next_connection()
                hello = first_message_or_none(connection)
                if hello is not None and json.loads(hello)["device"] in batch:
                    connections[json.loads(hello)["device"]] = connection
            for device, (pty, agent) in batch.items():
                outcomes.append(one_close(pty, agent, connections[device]))
        finally:
            for pty, agent in batch.values():
                agent.stop()
                pty.close()
    assert outcomes == [ENDED] * len(outcomes)

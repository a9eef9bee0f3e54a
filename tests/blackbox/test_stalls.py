"""One side stalled, the other watched, against the real binary: a line that takes no more while
host messages queue behind the one being written, and a host that takes no more while the device
talks. Whatever the other side does then (its end, a close, a ping, a hang-up) is seen at once,
and a host that neither reads nor sends is given up at the keep-alive deadline."""

import asyncio
import os
import re
import select
import socket
import struct
import time

import pytest

from helpers import Talker
from ws_host import WAIT
from ws_support import CertificateAuthority, RawServer
# The fixtures and helpers of whole sessions.
from test_session import ENDED, agents, host, line, start_session  # noqa: F401

MIB = 1024 * 1024
# Generous against a loaded machine, yet far below the 40 s keep-alive deadline of the default
# interval, which must not be what ends these sessions.
SEEN_WITHIN = 10.0
RESET = re.compile(r"error: IO error: Connection reset by peer \(os error 104\).*")
NO_CLOSE = re.compile(r"error: WebSocket protocol error: Connection reset without closing "
                      r"handshake.*")
CLOSE_FRAME = b"\x88\x02\x03\xe8"


def on_host_loop(connection, function):
    """Runs function() on the host's loop and returns its result."""
    async def call():
        return function()
    return asyncio.run_coroutine_threadsafe(call(), connection._host.loop).result(WAIT)


def reset(connection):
    """Ends the host's TCP connection with a reset."""
    def abort():
        sock = connection.websocket.transport.get_extra_info("socket")
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        connection.websocket.transport.abort()
    on_host_loop(connection, abort)


def fin(connection):
    on_host_loop(connection, connection.websocket.transport.write_eof)


def close_frame(connection):
    on_host_loop(connection, lambda: connection.websocket.transport.write(CLOSE_FRAME))


def close_politely(connection):
    asyncio.run_coroutine_threadsafe(connection.websocket.close(), connection._host.loop)


def drain(fd, timeout=0.5):
    """Everything the line holds for the device, until it has been quiet for `timeout`."""
    os.set_blocking(fd, False)
    data = b""
    while select.select([fd], [], [], timeout)[0]:
        try:
            data += os.read(fd, 65536)
        except (BlockingIOError, OSError):
            break
    return data


def stall_line_behind_queued_messages(agents, host, line):
    """The line takes nothing; the host has sent a 1 MiB message, which the agent has begun to
    write, and a small one behind it."""
    agent, connection, _ = start_session(agents, host, line)
    connection.send_all([b"\x00" + bytes(MIB), b"\x00queued"])
    assert select.select([line.master], [], [], WAIT)[0]  # the agent has begun writing
    return agent, connection


@pytest.mark.parametrize("event, outcome", [
    (close_politely, ENDED),
    (fin, NO_CLOSE),
    (reset, RESET),
])
def test_behind_a_stalled_line_the_host_is_still_watched(agents, host, line, event, outcome):
    agent, connection = stall_line_behind_queued_messages(agents, host, line)
    time.sleep(0.5)  # the agent has settled into waiting for the line
    event(connection)
    agent.stderr.wait_for(outcome, timeout=SEEN_WITHIN)
    # The ended session's message is not written on once the device reads again.
    assert len(drain(line.master)) < MIB


def test_behind_a_stalled_line_pings_are_answered(agents, host, line):
    _, connection = stall_line_behind_queued_messages(agents, host, line)
    time.sleep(0.5)

    async def ping():
        pong = await connection.websocket.ping(b"still there?")
        await asyncio.wait_for(pong, SEEN_WITHIN)

    asyncio.run_coroutine_threadsafe(ping(), connection._host.loop).result(WAIT)


def stall_host_while_the_device_talks(agents, host, line):
    """The host stops reading; the device talks until the agent's send to the host cannot go
    on and the agent no longer reads the line."""
    agent, connection, _ = start_session(agents, host, line)
    on_host_loop(connection, connection.websocket.transport.pause_reading)
    talker = Talker(line.master)
    talker.start()
    assert talker.stuck.wait(60), "the agent kept taking the device's bytes"
    return agent, connection, talker


@pytest.mark.parametrize("event, outcome", [
    ("unplug", "error: serial port closed (EOF); reconnecting in 1s"),
    (close_frame, ENDED),
    (fin, NO_CLOSE),
    (reset, RESET),
])
def test_behind_a_host_that_takes_nothing_the_rest_is_still_watched(agents, host, line, event,
                                                                     outcome):
    agent, connection, talker = stall_host_while_the_device_talks(agents, host, line)
    try:
        if event == "unplug":
            talker.stop()
            line.hang_up()
        else:
            event(connection)
        agent.stderr.wait_for(outcome, timeout=SEEN_WITHIN)
    finally:
        talker.stop()
        # The host's server waits for connections to close before it stops; this one reads
        # nothing and may have ended its side.
        on_host_loop(connection, connection.websocket.transport.abort)


@pytest.fixture(scope="module")
def authority(tmp_path_factory):
    return CertificateAuthority(tmp_path_factory.mktemp("stalls-ca"))


# Over TLS the frame that waits is a record the agent's engine has made: it must wait just as
# a plain frame does, without holding up the loop.
@pytest.mark.parametrize("scheme", ["ws", "wss"])
def test_a_host_that_neither_reads_nor_sends_is_given_up_at_the_deadline(agents, line, authority,
                                                                         scheme):
    async def deaf_and_mute(reader, writer):
        await asyncio.sleep(3600)

    tls = authority.server_context() if scheme == "wss" else None
    with RawServer(deaf_and_mute, ssl_context=tls) as server:
        agent = agents("--port", line.path, "--host", f"{scheme}://127.0.0.1:{server.port}",
                       env={"KORVEX_AGENT_PING_INTERVAL": "1",
                            "SSL_CERT_FILE": str(authority.ca)})
        talker = Talker(line.master)
        talker.start()
        try:
            # Two intervals at most, and a margin for a loaded machine.
            agent.stderr.wait_for(
                re.compile(r"error: host (did not answer a ping within 1 s|took no bytes for "
                           r"2 s) \(KORVEX_AGENT_PING_INTERVAL=1\); reconnecting in 1s"),
                timeout=SEEN_WITHIN)
        finally:
            talker.stop()


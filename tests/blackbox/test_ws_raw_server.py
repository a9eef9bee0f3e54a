"""The WebSocket client against a server written by hand: every frame a server may send, every
way its handshake can go wrong, and the exact text the client reports for each."""

import re
import socket
import struct
import threading

import pytest

from ws_support import (OP_BINARY, OP_CLOSE, OP_CONT, OP_PING, OP_PONG, OP_TEXT, RawServer,
                        accept_for, described, frame, header_only, read_frame, response_101,
                        run_client, tcp_server, ws_client_bin, ws_url)

__all__ = ["ws_client_bin"]

MIB = 1024 * 1024


def failure(prefix, detail):
    """ws_client's line for an error whose detail is repeated as its first cause."""
    return f"error {prefix}{detail}: {detail}"


def protocol(detail):
    return failure("WebSocket protocol error: ", detail)


def utf8(detail):
    return failure("UTF-8 encoding error: ", detail)


def space(detail):
    return failure("Space limit exceeded: ", detail)


def send_then_drain(data):
    """A script that sends `data` and then reads whatever the client sends until it goes."""
    async def script(reader, writer):
        writer.write(data)
        await writer.drain()
        await reader.read()
    return script


def frames_over(chunks):
    """A script that sends several byte strings, e.g. a 16 MiB payload without building it twice."""
    async def script(reader, writer):
        for chunk in chunks():
            writer.write(chunk)
            await writer.drain()
        await reader.read()
    return script


def huge_message():
    # Four 16 MiB fragments make exactly 64 MiB, which is allowed; one byte more is not, and the
    # client must refuse it from the fifth header alone.
    block = bytes(16 * MIB)
    yield frame(OP_BINARY, block, fin=False)
    for _ in range(3):
        yield frame(OP_CONT, block, fin=False)
    yield header_only(OP_CONT, 1)


SERVER_FAULTS = [
    # RFC 6455 5.1: a client closes on a masked frame
    ("masked frame", send_then_drain(frame(OP_TEXT, b"hi", mask=b"\x01\x02\x03\x04")),
     protocol("Received a masked frame from server")),
    # no extension was negotiated, so every reserved bit must be clear
    ("RSV1", send_then_drain(frame(OP_TEXT, b"hi", rsv=4)), protocol("Reserved bits are non-zero")),
    ("RSV3", send_then_drain(frame(OP_BINARY, b"hi", rsv=1)),
     protocol("Reserved bits are non-zero")),
    # reserved data and control opcodes
    ("opcode 3", send_then_drain(frame(3)), protocol("Encountered invalid opcode: 3")),
    ("opcode 7", send_then_drain(frame(7)), protocol("Encountered invalid opcode: 7")),
    ("opcode 11", send_then_drain(frame(11)), protocol("Encountered invalid opcode: 11")),
    ("opcode 15", send_then_drain(frame(15)), protocol("Encountered invalid opcode: 15")),
    ("ping of 126 bytes", send_then_drain(frame(OP_PING, bytes(126))),
     protocol("Control frame too big (payload must be 125 bytes or less)")),
    ("close of 126 bytes", send_then_drain(frame(OP_CLOSE, b"\x03\xe8" + b"x" * 124)),
     protocol("Control frame too big (payload must be 125 bytes or less)")),
    ("ping without FIN", send_then_drain(frame(OP_PING, b"p", fin=False)),
     protocol("Fragmented control frame")),
    ("continuation first", send_then_drain(frame(OP_CONT, b"x")),
     protocol("Continue frame but nothing to continue")),
    ("text inside text", send_then_drain(frame(OP_TEXT, b"a", fin=False) + frame(OP_TEXT, b"b")),
     protocol("While waiting for more fragments received: TEXT")),
    ("binary inside text",
     send_then_drain(frame(OP_TEXT, b"a", fin=False) + frame(OP_BINARY, b"b")),
     protocol("While waiting for more fragments received: BINARY")),
    ("invalid UTF-8", send_then_drain(frame(OP_TEXT, b"ok\xff")),
     utf8("invalid utf-8 sequence of 1 bytes from index 2")),
    # the bad byte comes in the second fragment, after a valid lead
    ("invalid UTF-8 across fragments",
     send_then_drain(frame(OP_TEXT, b"\xe2\x82", fin=False) + frame(OP_CONT, b"A")),
     utf8("invalid utf-8 sequence of 2 bytes from index 0")),
    ("UTF-8 cut at the end", send_then_drain(frame(OP_TEXT, b"a\xe2\x82")),
     utf8("incomplete utf-8 byte sequence from index 1")),
    ("UTF-8 cut at the end of fragments",
     send_then_drain(frame(OP_TEXT, b"\xe2", fin=False) + frame(OP_CONT, b"\x82")),
     utf8("incomplete utf-8 byte sequence from index 0")),
    ("close with 1 byte", send_then_drain(frame(OP_CLOSE, b"\x03")),
     protocol("Invalid close sequence")),
    ("close with invalid UTF-8 reason", send_then_drain(frame(OP_CLOSE, b"\x03\xe8\xff")),
     utf8("invalid utf-8 sequence of 1 bytes from index 0")),
    # refused from the header: the payload is never sent
    ("frame over 16 MiB", send_then_drain(header_only(OP_BINARY, 16 * MIB + 1)),
     space("Message too long: 16777217 > 16777216")),
    ("length 2^63", send_then_drain(header_only(OP_BINARY, 2**63)),
     space("Message too long: 9223372036854775808 > 16777216")),
    ("message over 64 MiB", frames_over(huge_message),
     space("Message too long: 67108865 > 67108864")),
]


@pytest.mark.parametrize("script,expected", [row[1:] for row in SERVER_FAULTS],
                         ids=[row[0] for row in SERVER_FAULTS])
def test_ws_raw_server_faults_fail_with_exact_text(ws_client_bin, script, expected):
    with RawServer(script) as server:
        status, lines = run_client(ws_client_bin, ws_url(server.port))
    assert lines == ["connected", expected]
    assert status == 1


async def expect_frame(reader, opcode, payload):
    fin, got_opcode, got_payload = await read_frame(reader)
    assert (fin, got_opcode, got_payload) == (True, opcode, payload)


def close_after(reader, writer, reply):
    """Sends an empty close, checks the client's one close reply, then ends TCP."""
    async def finish():
        writer.write(frame(OP_CLOSE))
        await writer.drain()
        await expect_frame(reader, OP_CLOSE, reply)
        writer.write_eof()
        assert await reader.read() == b"", "the client sent something after its close"
    return finish()


async def ping_between_fragments(reader, writer):
    for payload in (b"", b"p" * 125):
        writer.write(frame(OP_TEXT, b"Hel", fin=False) + frame(OP_PING, payload))
        await writer.drain()
        # Answered before the message is complete.
        await expect_frame(reader, OP_PONG, payload)
        writer.write(frame(OP_CONT, b"lo"))
    await close_after(reader, writer, b"")


async def unsolicited_pong(reader, writer):
    writer.write(frame(OP_PONG, b"unasked") + frame(OP_TEXT, b"after"))
    await close_after(reader, writer, b"")


async def split_code_point(reader, writer):
    # U+20AC, its three bytes in two fragments
    writer.write(frame(OP_TEXT, b"\xe2\x82", fin=False) + frame(OP_CONT, b"\xac"))
    await close_after(reader, writer, b"")


async def non_minimal_lengths(reader, writer):
    writer.write(frame(OP_TEXT, b"two", length_bytes=2)
                 + frame(OP_BINARY, b"eight", length_bytes=8))
    await close_after(reader, writer, b"")


def close_with(payload, reply):
    async def script(reader, writer):
        writer.write(frame(OP_CLOSE, payload))
        await writer.drain()
        await expect_frame(reader, OP_CLOSE, reply)
        writer.write_eof()
        assert await reader.read() == b"", "the client sent something after its close"
    return script


async def ends_without_close(reader, writer):
    writer.write(frame(OP_TEXT, b"last"))
    writer.write_eof()
    await reader.read()


async def resets(reader, writer):
    writer.write(frame(OP_TEXT, b"last"))
    await writer.drain()
    # The client echoes it, so it has certainly read it before the reset discards anything.
    await expect_frame(reader, OP_TEXT, b"last")
    sock = writer.get_extra_info("socket")
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    writer.transport.abort()


def empty_close():
    return described("close", b"")


SERVER_BEHAVIOURS = [
    ("ping between fragments", ping_between_fragments,
     [described("text", b"Hello"), described("text", b"Hello"), empty_close(), "end"]),
    ("unsolicited pong ignored", unsolicited_pong,
     [described("text", b"after"), empty_close(), "end"]),
    ("code point split across fragments", split_code_point,
     [described("text", "€".encode()), empty_close(), "end"]),
    ("non-minimal length encodings", non_minimal_lengths,
     [described("text", b"two"), described("binary", b"eight"), empty_close(), "end"]),
    ("close with code and reason", close_with(b"\x03\xe8bye", b"\x03\xe8"),
     [described("close", b"\x03\xe8bye"), "end"]),
    ("close with application code", close_with(b"\x0f\xa0", b"\x0f\xa0"),
     [described("close", b"\x0f\xa0"), "end"]),
    # a code no peer may send is still a close, answered with 1002
    ("close with invalid code", close_with(b"\x03\xed", b"\x03\xea"),
     [described("close", b"\x03\xed"), "end"]),
    ("TCP end without close", ends_without_close,
     [described("text", b"last"), protocol("Connection reset without closing handshake")]),
]


@pytest.mark.parametrize("script,expected", [row[1:] for row in SERVER_BEHAVIOURS],
                         ids=[row[0] for row in SERVER_BEHAVIOURS])
def test_ws_raw_server_behaviour(ws_client_bin, script, expected):
    with RawServer(script) as server:
        status, lines = run_client(ws_client_bin, ws_url(server.port))
    assert lines == ["connected", *expected]
    assert status == (1 if expected[-1].startswith("error ") else 0)


def test_ws_raw_server_reset(ws_client_bin):
    with RawServer(resets) as server:
        status, lines = run_client(ws_client_bin, ws_url(server.port), "--echo")
    assert lines == ["connected", described("text", b"last"),
                     failure("IO error: ", "Connection reset by peer (os error 104)")]
    assert status == 1


def responding(head):
    """A response head with the right accept value put in for {accept}."""
    return lambda key: head.replace(b"{accept}", accept_for(key).encode())


def headers_101(*lines):
    return responding(b"HTTP/1.1 101 Switching Protocols\r\n" + b"".join(l + b"\r\n" for l in lines)
                      + b"\r\n")


GOOD = (b"Upgrade: websocket", b"Connection: Upgrade", b"Sec-WebSocket-Accept: {accept}")
FILLER = tuple(b"X-Filler-%d: x" % index for index in range(122))

HANDSHAKE_FAULTS = [
    ("status 200", responding(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"),
     "error HTTP error: 200 OK"),
    ("status 401", responding(b"HTTP/1.1 401 Unauthorized\r\n\r\n"),
     "error HTTP error: 401 Unauthorized"),
    ("status 404", responding(b"HTTP/1.1 404 Nope\r\n\r\n"), "error HTTP error: 404 Not Found"),
    ("Connection listing keep-alive and Upgrade",
     headers_101(b"Upgrade: websocket", b"Connection: keep-alive, Upgrade",
                 b"Sec-WebSocket-Accept: {accept}"),
     protocol('No "Connection: upgrade" header')),
    ("no Upgrade", headers_101(b"Connection: Upgrade", b"Sec-WebSocket-Accept: {accept}"),
     protocol('No "Upgrade: websocket" header')),
    ("wrong accept",
     headers_101(b"Upgrade: websocket", b"Connection: Upgrade",
                 b"Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="),
     protocol('Key mismatch in "Sec-WebSocket-Accept" header')),
    ("subprotocol", headers_101(*GOOD, b"Sec-WebSocket-Protocol: chat"),
     protocol("Server sent a subprotocol but none was requested")),
    ("HTTP/1.0", responding(b"HTTP/1.0 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                            b"Connection: Upgrade\r\nSec-WebSocket-Accept: {accept}\r\n\r\n"),
     protocol("HTTP version must be 1.1 or higher")),
    ("125 header fields", headers_101(*GOOD, *FILLER), space("Too many headers")),
    ("closed before the head was complete", responding(b"HTTP/1.1 101 Switching Protocols\r\n"),
     protocol("Handshake not finished")),
]


@pytest.mark.parametrize("respond,expected", [row[1:] for row in HANDSHAKE_FAULTS],
                         ids=[row[0] for row in HANDSHAKE_FAULTS])
def test_ws_raw_server_handshake_faults(ws_client_bin, respond, expected):
    with RawServer(respond=respond) as server:
        status, lines = run_client(ws_client_bin, ws_url(server.port))
    assert lines == [expected]
    assert status == 1


async def echo_one(reader, writer):
    _, opcode, payload = await read_frame(reader)
    writer.write(frame(opcode, payload))
    await writer.drain()
    await close_after(reader, writer, b"")


@pytest.mark.parametrize("respond", [
    headers_101(*GOOD, *FILLER[:121]),  # 124 fields: the most allowed
    headers_101(b"upgrade: WebSocket", b"CONNECTION: upgrade", b"sec-websocket-accept: {accept}"),
], ids=["124 header fields", "names and values in other cases"])
def test_ws_raw_server_handshake_accepted(ws_client_bin, respond):
    with RawServer(echo_one, respond=respond) as server:
        status, lines = run_client(ws_client_bin, ws_url(server.port), "--send", "text:6869")
    assert lines == ["connected", described("text", b"hi"), empty_close(), "end"]
    assert status == 0


def test_ws_raw_server_request_is_exact_and_key_fresh(ws_client_bin):
    with RawServer(send_then_drain(b"")) as server:
        for _ in range(2):
            url = f"ws://user:pw@127.0.0.1:{server.port}/base/agent/socket?q=1"
            run_client(ws_client_bin, url, "--messages", "0")
        requests = list(server.requests)
    pattern = (rb"GET /base/agent/socket\?q=1 HTTP/1\.1\r\nHost: 127\.0\.0\.1:%d\r\n"
               rb"Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
               rb"Sec-WebSocket-Key: ([A-Za-z0-9+/]{22}==)\r\n\r\n" % server.port)
    keys = [re.fullmatch(pattern, request).group(1) for request in requests]
    assert len(keys) == 2 and keys[0] != keys[1]


def test_ws_raw_server_frame_in_the_handshake_packet_is_delivered(ws_client_bin):
    early = lambda key: response_101(key) + frame(OP_TEXT, b"early")
    with RawServer(send_then_drain(b""), respond=early) as server:
        status, lines = run_client(ws_client_bin, ws_url(server.port), "--messages", "1")
    assert lines == ["connected", described("text", b"early")]
    assert status == 0


def test_ws_raw_server_refused_connection(ws_client_bin):
    with socket.socket() as unused:
        unused.bind(("127.0.0.1", 0))
        port = unused.getsockname()[1]
    status, lines = run_client(ws_client_bin, ws_url(port))
    assert lines == [failure("IO error: ", "Connection refused (os error 111)")]
    assert status == 1


def test_ws_raw_server_foreign_scheme_with_port_connects_then_fails(ws_client_bin):
    received = []
    recorded = threading.Event()

    async def record(reader, writer):
        received.append(await reader.read())
        writer.close()
        recorded.set()

    with tcp_server(record) as server:
        status, lines = run_client(ws_client_bin, f"http://127.0.0.1:{server.port}/agent/socket")
        # The client may be gone before the server's loop has run the handler.
        recorded.wait(10)
    assert lines == [failure("URL error: ", "URL scheme not supported")]
    assert received == [b""], "a TCP connection is opened and closed without a byte"
    assert status == 1


def test_ws_raw_server_lookup_failure(ws_client_bin):
    status, lines = run_client(ws_client_bin, "ws://no-such-host.invalid/agent/socket")
    assert len(lines) == 1
    assert lines[0].startswith("error IO error: failed to lookup address information: ")
    assert status == 1


def test_ws_raw_server_localhost_tries_each_address(ws_client_bin):
    # localhost may resolve to ::1 first; the server listens on 127.0.0.1 only.
    with RawServer(echo_one) as server:
        status, lines = run_client(ws_client_bin, ws_url(server.port, host="localhost"),
                                   "--send", "text:6869")
    assert lines == ["connected", described("text", b"hi"), empty_close(), "end"]
    assert status == 0


def test_ws_raw_server_silent_host_times_out_after_30_s(ws_client_bin):
    async def silent(reader, writer):
        await reader.read()

    with tcp_server(silent) as server:
        status, lines = run_client(ws_client_bin, ws_url(server.port))
    # The step that ran out of time, then the system's word for it.
    assert lines == [
        "error IO error: WebSocket handshake timed out: Connection timed out (os error 110)"]
    assert status == 1

"""Abandoning receives loses nothing: a server streams numbered messages, fragmented ones and
pings among them, cut into pieces at random points, while the client races every receive against
a random short timer and gives it up whenever the timer wins, as the agent's pump does with the
serial line. Every message must arrive once, intact and in order, and every ping be answered
once, in order. Over plain TCP, and over TLS with the encrypted bytes cut inside records."""

import asyncio
import random

import pytest

from ws_support import (OP_BINARY, OP_CLOSE, OP_CONT, OP_PING, OP_PONG, OP_TEXT,
                        CertificateAuthority, MemoryTls, described, frame, pattern, read_frame,
                        response_101, run_client, tcp_server, ws_client_bin, ws_url)

__all__ = ["ws_client_bin"]

COUNT = 3000
# Enough lost races to have cut receives at every kind of point (inside headers, payloads and
# fragmented messages, around pings, inside TLS records); in practice there are far more.
MIN_ABANDONED = 1000


def message(index):
    kind = "text" if index % 2 else "binary"
    return kind, f"{index}:".encode() + pattern((index * 37) % 700)


def stream():
    """The server's bytes, the pings among them in order, and the client's expected lines."""
    data, pings, expected = bytearray(), [], []
    for index in range(COUNT):
        kind, payload = message(index)
        opcode = OP_TEXT if kind == "text" else OP_BINARY
        if index % 5 == 0:
            pings.append(b"ping %d" % index)
            data += frame(OP_PING, pings[-1])
        if index % 3 == 0:
            cut = len(payload) // 2
            data += frame(opcode, payload[:cut], fin=False)
            if index % 2 == 0:
                pings.append(b"inside %d" % index)
                data += frame(OP_PING, pings[-1])
            data += frame(OP_CONT, payload[cut:])
        else:
            data += frame(opcode, payload)
        expected.append(described(kind, payload))
    data += frame(OP_CLOSE, b"\x03\xe8")
    expected += [described("close", b"\x03\xe8"), "end"]
    return bytes(data), pings, expected


class Trickle:
    """Writes bytes in pieces of random size with random short pauses between them."""

    def __init__(self, seed):
        self.rng = random.Random(seed)

    async def __call__(self, writer, data):
        position = 0
        while position < len(data):
            size = self.rng.randint(1, 600)
            writer.write(data[position:position + size])
            position += size
            await writer.drain()
            if self.rng.random() < 0.6:
                await asyncio.sleep(self.rng.choice([0, 0.0002, 0.001, 0.002]))


def streaming_server(data, pings, tls_context, failures):
    async def handle(reader, writer):
        try:
            trickle = Trickle(6455)
            if tls_context:
                channel = MemoryTls(tls_context, reader, writer, trickle)
                await channel.handshake()
                incoming, send = channel.plain, channel.send
            else:
                channel = None
                incoming, send = reader, (lambda data: trickle(writer, data))
            head = await incoming.readuntil(b"\r\n\r\n")
            key = head.split(b"Sec-WebSocket-Key: ")[1].split(b"\r\n")[0].decode()
            await send(response_101(key))

            async def client_frames():
                frames = []
                while not frames or frames[-1][1] != OP_CLOSE:
                    frames.append(await read_frame(incoming))
                return frames

            collector = asyncio.create_task(client_frames())
            # Plaintext in pieces too, so that TLS carries many small records.
            pieces = random.Random(1)
            position = 0
            while position < len(data):
                size = pieces.randint(1, 2000)
                await send(data[position:position + size])
                position += size
            frames = await collector
            assert [payload for _, opcode, payload in frames if opcode == OP_PONG] == pings
            assert frames[-1] == (True, OP_CLOSE, b"\x03\xe8")
            assert all(opcode in (OP_PONG, OP_CLOSE) for _, opcode, _ in frames)
            if channel:
                await channel.close()
            else:
                writer.write_eof()
                assert await reader.read() == b""
        except Exception as failure:  # noqa: BLE001 - reported by the test
            failures.append(failure)
            writer.transport.abort()
    return handle


@pytest.mark.parametrize("scheme", ["ws", "wss"])
def test_ws_abandoned_receives_lose_nothing(ws_client_bin, scheme, tmp_path):
    data, pings, expected = stream()
    env, context, host, failures = None, None, "127.0.0.1", []
    if scheme == "wss":
        authority = CertificateAuthority(tmp_path)
        env, context, host = authority.client_env(), authority.server_context(), "localhost"
    with tcp_server(streaming_server(data, pings, context, failures)) as server:
        status, lines = run_client(ws_client_bin, ws_url(server.port, scheme=scheme, host=host),
                                   "--abandon", env=env)
    assert not failures
    assert lines[0] == "connected"
    assert lines[1:-1] == expected
    abandoned = int(lines[-1].removeprefix("abandoned "))
    print("abandoned", abandoned)
    assert abandoned >= MIN_ABANDONED
    assert status == 0

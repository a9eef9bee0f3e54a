"""Hosts for black-box sessions: a real WebSocket host on loopback, and byte-exact handshake
answers for a bare TCP host; and reading the far end of the pseudo-terminal line in bulk."""

import asyncio
import base64
import hashlib
import os
import queue
import select
import threading
import time

import websockets

WAIT = 30.0  # generous: the machine may be loaded


class HostConnection:
    """One agent connection as the host sees it."""

    def __init__(self, host, websocket):
        self._host = host
        self.websocket = websocket
        self.path = websocket.path
        self.messages = queue.Queue()
        self.closed = threading.Event()

    def recv(self, timeout=WAIT):
        return self.messages.get(timeout=timeout)

    def send(self, data):
        self._host.call(self.websocket.send(data))

    def send_all(self, messages):
        """Sends every message in order from the host's loop; returns once all are written."""

        async def send_each():
            for message in messages:
                await self.websocket.send(message)

        self._host.call(send_each(), timeout=120)

    def ping(self, data):
        """Pings the agent and waits for its pong."""

        async def ping_and_wait():
            pong = await self.websocket.ping(data)
            await asyncio.wait_for(pong, WAIT)

        self._host.call(ping_and_wait())

    def close(self):
        self._host.call(self.websocket.close())

    def drop(self):
        """Ends the TCP connection without a closing handshake."""
        self._host.loop.call_soon_threadsafe(self.websocket.transport.abort)


class WsHost:
    """A websockets server on loopback, run on its own event loop thread."""

    def __init__(self):
        self.loop = asyncio.new_event_loop()
        self.connections = queue.Queue()
        self._thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self._thread.start()
        self._server = self.call(self._start())
        self.port = self._server.sockets[0].getsockname()[1]
        self.url = f"ws://127.0.0.1:{self.port}"

    async def _start(self):
        return await websockets.serve(self._serve, "127.0.0.1", 0, ping_interval=None)

    def call(self, coroutine, timeout=WAIT):
        return asyncio.run_coroutine_threadsafe(coroutine, self.loop).result(timeout)

    async def _serve(self, websocket):
        connection = HostConnection(self, websocket)
        self.connections.put(connection)
        try:
            async for message in websocket:
                connection.messages.put(message)
        except websockets.ConnectionClosed:
            pass
        finally:
            connection.closed.set()

    def next_connection(self, timeout=WAIT):
        return self.connections.get(timeout=timeout)

    def stop(self):
        async def shut():
            self._server.close()
            await self._server.wait_closed()

        try:
            self.call(shut())
        finally:
            self.loop.call_soon_threadsafe(self.loop.stop)
            self._thread.join(WAIT)


def accept_value(key):
    digest = hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest()
    return base64.b64encode(digest).decode()


def server_frame(opcode, payload):
    """An unmasked final frame as a server sends it (payloads under 126 bytes)."""
    assert len(payload) < 126
    return bytes([0x80 | opcode, len(payload)]) + payload


def answer_handshake(connection, after_response):
    """Answers the agent's opening handshake on a bare TCP connection, with `after_response`
    sent in the same write as the response head; returns the request."""
    request = b""
    while b"\r\n\r\n" not in request:
        chunk = connection.recv(4096)
        assert chunk, f"the agent closed before its request was complete: {request!r}"
        request += chunk
    key = next(line.split(b":", 1)[1].strip().decode() for line in request.split(b"\r\n")
               if line.lower().startswith(b"sec-websocket-key:"))
    response = ("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                "Connection: Upgrade\r\n"
                f"Sec-WebSocket-Accept: {accept_value(key)}\r\n\r\n").encode()
    connection.sendall(response + after_response)
    return request


def read_line_exactly(pty, count, timeout=WAIT):
    """Exactly `count` bytes the agent wrote to the line, waiting until they all came."""
    data = bytearray()
    deadline = time.monotonic() + timeout
    while len(data) < count:
        remaining = deadline - time.monotonic()
        assert remaining > 0, f"the line got {len(data)} of {count} bytes: {bytes(data[:64])!r}"
        if select.select([pty.master], [], [], remaining)[0]:
            data += os.read(pty.master, count - len(data))
    return bytes(data)


def line_is_quiet(pty, timeout=0.3):
    return not select.select([pty.master], [], [], timeout)[0]

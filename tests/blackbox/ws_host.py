"""A real WebSocket host for black-box sessions, a raw one for byte-exact replies, a pseudo-terminal
standing in for the serial device, and the agent process with its two streams read in the
background."""

import asyncio
import base64
import hashlib
import os
import queue
import select
import socket
import subprocess
import threading
import time
import tty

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


class RawHost:
    """A bare TCP host that answers the opening handshake with exactly the bytes a test gives,
    sent in one write together with the response head."""

    def __init__(self, after_response):
        self.after_response = after_response
        self.requests = queue.Queue()
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.port = self._listener.getsockname()[1]
        self.url = f"ws://127.0.0.1:{self.port}"
        self._sockets = []
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while True:
            try:
                client, _ = self._listener.accept()
            except OSError:
                return
            self._sockets.append(client)
            request = b""
            while b"\r\n\r\n" not in request:
                chunk = client.recv(4096)
                if not chunk:
                    break
                request += chunk
            key = next(line.split(b":", 1)[1].strip().decode()
                       for line in request.split(b"\r\n")
                       if line.lower().startswith(b"sec-websocket-key:"))
            response = ("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                        "Connection: Upgrade\r\n"
                        f"Sec-WebSocket-Accept: {accept_value(key)}\r\n\r\n").encode()
            client.sendall(response + self.after_response)
            self.requests.put(request)

    def stop(self):
        # Shutting the listener down wakes the blocked accept; closing alone would not.
        self._listener.shutdown(socket.SHUT_RDWR)
        self._listener.close()
        for client in self._sockets:
            client.close()
        self._thread.join(WAIT)


class Pty:
    """A pseudo-terminal: the agent opens `path`, the test plays the far end of the line on
    `master`. The test keeps its own slave descriptor open so the line exists between sessions."""

    def __init__(self):
        self.master, self._slave = os.openpty()
        tty.setraw(self._slave)
        self.path = os.ttyname(self._slave)

    def write(self, data):
        view = memoryview(data)
        while view:
            written = os.write(self.master, view)
            view = view[written:]

    def read_exactly(self, count, timeout=WAIT):
        data = bytearray()
        deadline = time.monotonic() + timeout
        while len(data) < count:
            remaining = deadline - time.monotonic()
            assert remaining > 0, f"serial line got {len(data)} of {count} bytes: {data[:64]!r}"
            readable, _, _ = select.select([self.master], [], [], remaining)
            if readable:
                data += os.read(self.master, count - len(data))
        return bytes(data)

    def nothing_to_read(self, timeout=0.3):
        return not select.select([self.master], [], [], timeout)[0]

    def hang_up(self):
        """Closes every descriptor of the test's side: the agent's next read sees end of file."""
        for fd in (self.master, self._slave):
            if fd is not None:
                os.close(fd)
        self.master = self._slave = None

    def close(self):
        self.hang_up()


class StreamLines:
    """The lines of one of the agent's output streams, collected by a background thread."""

    def __init__(self, stream):
        self.lines = queue.Queue()
        self.seen = []
        self.thread = threading.Thread(target=self._collect, args=(stream,), daemon=True)
        self.thread.start()

    def _collect(self, stream):
        for line in iter(stream.readline, b""):
            self.lines.put(line)
        self.lines.put(None)

    def next(self, timeout=WAIT):
        line = self.lines.get(timeout=timeout)
        assert line is not None, f"stream ended; before that: {self.seen!r}"
        self.seen.append(line)
        return line

    def wait_for(self, wanted, timeout=WAIT):
        """Skips lines until one equals `wanted` (bytes) or starts with it, and returns it."""
        deadline = time.monotonic() + timeout
        while True:
            line = self.next(max(0.0, deadline - time.monotonic()))
            if line == wanted or line.startswith(wanted):
                return line

    def quiet(self, timeout=0.3):
        try:
            line = self.lines.get(timeout=timeout)
        except queue.Empty:
            return True
        self.seen.append(line)
        return False


class Agent:
    """The agent under test, its standard output and error read line by line."""

    def __init__(self, binary, args, env=None, stdout=subprocess.PIPE):
        full_env = {"PATH": "/usr/bin:/bin", "HOSTNAME": "testhost"}
        full_env.update(env or {})
        self.process = subprocess.Popen([binary, *args], stdin=subprocess.DEVNULL, stdout=stdout,
                                        stderr=subprocess.PIPE, env=full_env)
        self.out = StreamLines(self.process.stdout) if stdout == subprocess.PIPE else None
        self.err = StreamLines(self.process.stderr)

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(WAIT)
        for lines in (self.out, self.err):
            if lines is not None:
                lines.thread.join(WAIT)
        for stream in (self.process.stdout, self.process.stderr):
            if stream is not None:
                stream.close()

"""Helpers for the WebSocket client's black-box tests: the ws_client tool, servers on a thread
of their own, RFC 6455 frames built by hand, and a CA made with the openssl command."""

import asyncio
import base64
import hashlib
import os
import pathlib
import ssl
import struct
import subprocess
import threading

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
# Generous: the machine is small and shared.
CLIENT_TIMEOUT = 120

OP_CONT, OP_TEXT, OP_BINARY, OP_CLOSE, OP_PING, OP_PONG = 0x0, 0x1, 0x2, 0x8, 0x9, 0xA


@pytest.fixture(scope="session")
def ws_client_bin():
    default = ROOT / "build" / "tests" / "tools" / "ws_client"
    agent = os.environ.get("KORVEX_AGENT_BIN")
    if agent:
        default = pathlib.Path(agent).parent / "tests" / "tools" / "ws_client"
    path = os.environ.get("KORVEX_WS_CLIENT_BIN", str(default))
    assert os.access(path, os.X_OK), f"build the ws_client tool first: {path}"
    return path


def run_client(binary, url, *options, env=None, timeout=CLIENT_TIMEOUT):
    """Runs ws_client to its end; returns (exit status, output lines)."""
    completed = subprocess.run([binary, url, *options], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, timeout=timeout, env=env)
    return completed.returncode, completed.stdout.decode().splitlines()


def pattern(size):
    """The bytes ws_client sends for --send-sized KIND:size."""
    return bytes(33 + index % 94 for index in range(size))


def described(kind, payload):
    """ws_client's line for a received message."""
    shown = payload.hex() if len(payload) <= 4096 else "-"
    return f"{kind} {len(payload)} {hashlib.sha256(payload).hexdigest()} {shown}"


def accept_for(key):
    return base64.b64encode(hashlib.sha1(key.encode() + GUID).digest()).decode()


def frame(opcode, payload=b"", fin=True, rsv=0, mask=None, length_bytes=None):
    """A frame as a server would send it (or a client, with a mask). length_bytes forces the
    0, 2 or 8 byte extended length form, minimal or not."""
    first = (0x80 if fin else 0) | (rsv << 4) | opcode
    size = len(payload)
    if length_bytes is None:
        length_bytes = 0 if size < 126 else 2 if size < 65536 else 8
    mask_bit = 0x80 if mask is not None else 0
    if length_bytes == 0:
        header = bytes([first, mask_bit | size])
    elif length_bytes == 2:
        header = bytes([first, mask_bit | 126]) + struct.pack("!H", size)
    else:
        header = bytes([first, mask_bit | 127]) + struct.pack("!Q", size)
    if mask is None:
        return header + payload
    masked = bytes(byte ^ mask[index % 4] for index, byte in enumerate(payload))
    return header + bytes(mask) + masked


def header_only(opcode, length, fin=True):
    """The header of a frame of `length` bytes (64-bit length form), without its payload."""
    return bytes([(0x80 if fin else 0) | opcode, 127]) + struct.pack("!Q", length)


async def read_frame(reader):
    """Reads one client frame; returns (fin, opcode, unmasked payload). Clients must mask."""
    first, second = await reader.readexactly(2)
    size = second & 0x7F
    if size == 126:
        size = struct.unpack("!H", await reader.readexactly(2))[0]
    elif size == 127:
        size = struct.unpack("!Q", await reader.readexactly(8))[0]
    assert second & 0x80, "client frame not masked"
    mask = await reader.readexactly(4)
    data = await reader.readexactly(size)
    payload = bytes(byte ^ mask[index % 4] for index, byte in enumerate(data))
    return bool(first & 0x80), first & 0x0F, payload


async def end_stream(reader, writer):
    """Ends the server's side of the stream; over plain TCP also checks that the client sent
    nothing more (TLS cannot half-close, so there the connection simply closes)."""
    if writer.get_extra_info("ssl_object") is not None:
        writer.close()
        await writer.wait_closed()
        return
    writer.write_eof()
    assert await reader.read() == b"", "the client sent something after its close"


async def echo_then_close(reader, writer):
    """Echoes one frame, closes, and checks the client's close reply."""
    _, opcode, payload = await read_frame(reader)
    writer.write(frame(opcode, payload) + frame(OP_CLOSE))
    await writer.drain()
    assert await read_frame(reader) == (True, OP_CLOSE, b"")
    await end_stream(reader, writer)


class MemoryTls:
    """The server's side of TLS over a plain asyncio stream, through memory BIOs, so that the
    encrypted bytes go out through `write_encrypted(writer, data)`, which may cut them anywhere,
    inside records included. `plain` is a StreamReader of what the client sends, decrypted."""

    def __init__(self, context, reader, writer, write_encrypted):
        self._incoming = ssl.MemoryBIO()
        self._outgoing = ssl.MemoryBIO()
        self._tls = context.wrap_bio(self._incoming, self._outgoing, server_side=True)
        self._reader = reader
        self._writer = writer
        self._write_encrypted = write_encrypted
        self._lock = asyncio.Lock()
        self.plain = asyncio.StreamReader()
        self._pump = None

    async def _flush(self):
        async with self._lock:  # the pieces of two flushes must not interleave
            data = self._outgoing.read()
            if data:
                await self._write_encrypted(self._writer, data)

    async def _fill(self):
        data = await self._reader.read(65536)
        if data:
            self._incoming.write(data)
        else:
            self._incoming.write_eof()
        return bool(data)

    async def handshake(self):
        while True:
            try:
                self._tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                await self._flush()
                if not await self._fill():
                    raise ConnectionError("closed during the TLS handshake")
        await self._flush()
        self._pump = asyncio.create_task(self._decrypt())

    async def _decrypt(self):
        try:
            while True:
                try:
                    self.plain.feed_data(self._tls.read(65536))
                except ssl.SSLWantReadError:
                    await self._flush()
                    if not await self._fill():
                        break
        except (ssl.SSLZeroReturnError, ssl.SSLEOFError, ConnectionError):
            pass
        self.plain.feed_eof()

    async def send(self, data):
        self._tls.write(data)
        await self._flush()

    async def close(self):
        try:
            self._tls.unwrap()  # close_notify; the client's own is not awaited
        except ssl.SSLError:
            pass
        await self._flush()
        self._writer.close()
        await self._writer.wait_closed()
        if self._pump:
            await self._pump


class ServerThread:
    """Runs an asyncio server on an event loop of its own, in a thread, for a with block.
    `start` is a coroutine function returning (server, port); the server must have close() and
    wait_closed()."""

    def __init__(self, start):
        self._start = start
        self.loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._ready = threading.Event()
        self._failure = None
        self.server = None
        self.port = None

    def _run(self):
        asyncio.set_event_loop(self.loop)
        try:
            self.server, self.port = self.loop.run_until_complete(self._start())
        except BaseException as failure:  # reported to the test thread
            self._failure = failure
            self._ready.set()
            return
        self._ready.set()
        self.loop.run_forever()
        pending = asyncio.all_tasks(self.loop)
        for task in pending:
            task.cancel()
        self.loop.run_until_complete(asyncio.gather(*pending, return_exceptions=True))
        self.loop.close()

    def __enter__(self):
        self._thread.start()
        assert self._ready.wait(30), "server did not start"
        if self._failure:
            raise self._failure
        return self

    def __exit__(self, *exc):
        async def stop():
            self.server.close()
            await self.server.wait_closed()

        try:
            asyncio.run_coroutine_threadsafe(stop(), self.loop).result(30)
        finally:
            self.loop.call_soon_threadsafe(self.loop.stop)
            self._thread.join(30)


def tcp_server(handler, ssl_context=None):
    """A ServerThread around asyncio.start_server on a free loopback port."""
    async def start():
        server = await asyncio.start_server(handler, "127.0.0.1", 0, ssl=ssl_context)
        return server, server.sockets[0].getsockname()[1]

    return ServerThread(start)


def response_101(key, extra=b""):
    return (b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            b"Sec-WebSocket-Accept: " + accept_for(key).encode() + b"\r\n" + extra + b"\r\n")


class RawServer:
    """A WebSocket server written by hand, for the behaviour of hostile or broken servers. For
    each connection it reads the request head, records it, writes respond(key) (by default a
    correct 101 response), then runs `script(reader, writer)`. What scripts find (e.g. the
    frames the client sent) goes into `self.seen`."""

    def __init__(self, script=None, respond=response_101, ssl_context=None):
        self.script = script
        self.respond = respond
        self.requests = []
        self.seen = []
        self.failures = []
        self._thread = tcp_server(self._handle, ssl_context)

    async def _handle(self, reader, writer):
        try:
            head = await reader.readuntil(b"\r\n\r\n")
            self.requests.append(head)
            key = ""
            for line in head.split(b"\r\n"):
                if line.lower().startswith(b"sec-websocket-key:"):
                    key = line.split(b":", 1)[1].strip().decode()
            writer.write(self.respond(key))
            await writer.drain()
            if self.script:
                await self.script(reader, writer)
        except (ConnectionError, asyncio.IncompleteReadError):
            pass
        except Exception as failure:  # noqa: BLE001 - reported by the test
            self.failures.append(failure)
        finally:
            writer.transport.abort()

    @property
    def port(self):
        return self._thread.port

    def __enter__(self):
        self._thread.__enter__()
        return self

    def __exit__(self, *exc):
        self._thread.__exit__(*exc)
        assert not self.failures, self.failures


def ws_url(port, scheme="ws", host="127.0.0.1", path="/agent/socket"):
    return f"{scheme}://{host}:{port}{path}"


class CertificateAuthority:
    """A CA and a server certificate for localhost and 127.0.0.1, made with openssl."""

    def __init__(self, directory, names=("DNS:localhost", "IP:127.0.0.1")):
        self.dir = pathlib.Path(directory)
        self.ca = self.dir / "ca.pem"
        self.cert = self.dir / "server.pem"
        self.key = self.dir / "server.key"
        ca_key = self.dir / "ca.key"
        csr = self.dir / "server.csr"
        extensions = self.dir / "server.ext"
        extensions.write_text("subjectAltName=" + ",".join(names) + "\n")
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        self._openssl("req", "-x509", *ec, "-keyout", ca_key, "-out", self.ca, "-days", "2",
                      "-subj", "/CN=korvex test CA")
        self._openssl("req", *ec, "-keyout", self.key, "-out", csr, "-subj", "/CN=korvex test")
        self._openssl("x509", "-req", "-in", csr, "-CA", self.ca, "-CAkey", ca_key,
                      "-CAcreateserial", "-out", self.cert, "-days", "2", "-extfile", extensions)

    @staticmethod
    def _openssl(*arguments):
        subprocess.run(["openssl", *map(str, arguments)], check=True, capture_output=True)

    def server_context(self):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self.cert, self.key)
        return context

    def client_env(self):
        """The client's environment with only this CA trusted."""
        env = dict(os.environ)
        env["SSL_CERT_FILE"] = str(self.ca)
        env["SSL_CERT_DIR"] = str(self.dir / "no-such-dir")
        return env

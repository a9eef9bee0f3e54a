"""Independent WebSocket servers for the client's tests: Python `websockets` and Node.js `ws`,
both serving the same paths (see tests/ws-peers/server.js)."""

import contextlib
import shutil
import subprocess

import websockets

from ws_support import ROOT, ServerThread

PEERS_DIR = ROOT / "tests" / "ws-peers"


async def _python_handler(ws, path=None):
    path = path or ws.path
    if path == "/echo":
        async for message in ws:
            await ws.send(message)
    elif path == "/ping":
        for payload in (b"", b"!", b"p" * 125):
            # websockets checks that the pong carries the ping's payload
            await (await ws.ping(payload))
            await ws.send("pong " + payload.hex())
        await ws.wait_closed()
    elif path == "/fragments":
        await ws.send(["Hel", "lo"])
        await ws.send([b"\x01\x02", b"\x03"])
        await ws.wait_closed()
    elif path == "/close":
        await ws.close(1000, "bye")


@contextlib.contextmanager
def python_peer(ssl_context=None):
    async def start():
        server = await websockets.serve(_python_handler, "127.0.0.1", 0, ssl=ssl_context,
                                        max_size=None, compression=None)
        return server, server.sockets[0].getsockname()[1]

    with ServerThread(start) as thread:
        yield thread.port


@contextlib.contextmanager
def node_peer(tls=None):
    if not (PEERS_DIR / "node_modules" / "ws").is_dir():
        raise RuntimeError("run scripts/bootstrap: Node.js ws is not installed in tests/ws-peers")
    arguments = [shutil.which("node") or "node", str(PEERS_DIR / "server.js")]
    if tls:
        arguments += [str(tls.cert), str(tls.key)]
    process = subprocess.Popen(arguments, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        port = int(process.stdout.readline())
        yield port
    finally:
        process.kill()
        process.wait()

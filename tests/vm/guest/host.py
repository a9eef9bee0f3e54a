"""The Korvex host's part in the bed, on the guest's loopback port 4000 (bed-host.service).

Each agent connection's hello goes to /run/bedhost/hellos.jsonl and the serial bytes it relays
(each binary message minus its lane byte) to /run/bedhost/<key>.<n>.bin, n counting that key's
connections from 1; the guest's clock time of each ping that connection receives goes to
/run/bedhost/<key>.<n>.pings, one a line (the library answers it); once the connection has ended,
/run/bedhost/<key>.<n>.close holds the agent's close code and reason ("1006 " when it sent no close
frame). When /run/bedhost/secret
exists, a hello with another secret is refused with "wrong secret" and the connection closed, as
the real host does.
Session files are numbered on from those already there, so that a restarted host (systemctl
restart bed-host, which closes every session with 1001 as a stopping server does) keeps the
sessions before it.
Control, on the Unix socket /run/bedhost/control, one line per request:
  send <key> <file>    sends the file to the agent of that key in binary messages (lane 0 first)
                       and answers "sent <bytes>" once they are all written
"""
import asyncio
import json
import os
import pathlib
import signal
import time

import websockets
from websockets.frames import Opcode

STATE = pathlib.Path("/run/bedhost")
CHUNK = 4096
agents = {}  # key -> the open connection
counts = {}  # key -> connections so far


class PingRecorder(websockets.WebSocketServerProtocol):
    """Notes when each ping arrives, so that a scenario can tell what kept a quiet session up."""

    # The connection's .pings file, once its hello has named it ("pings" is the library's own).
    ping_log = None

    async def read_frame(self, max_size):
        frame = await super().read_frame(max_size)
        if frame.opcode == Opcode.PING and self.ping_log is not None:
            with open(self.ping_log, "a") as pings:
                pings.write(f"{time.time():.3f}\n")
        return frame


async def serve_agent(websocket, path=None):
    hello = json.loads(await websocket.recv())
    key = hello.get("key", "?")
    with open(STATE / "hellos.jsonl", "a") as hellos:
        hellos.write(json.dumps(hello) + "\n")
    secret_file = STATE / "secret"
    if secret_file.exists() and hello.get("secret") != secret_file.read_text().strip():
        await websocket.send(json.dumps({"t": "error", "reason": "wrong secret"}))
        await websocket.close()
        return
    if key not in counts:
        counts[key] = max((int(name.name.split(".")[-2]) for name in STATE.glob(f"{key}.*.bin")),
                          default=0)
    counts[key] += 1
    agents[key] = websocket
    websocket.ping_log = STATE / f"{key}.{counts[key]}.pings"
    await websocket.send(json.dumps({"t": "attached", "device_id": key,
                                     "url": f"http://127.0.0.1:4000/watch/{key}"}))
    with open(STATE / f"{key}.{counts[key]}.bin", "wb", buffering=0) as received:
        try:
            async for message in websocket:
                if isinstance(message, bytes):
                    received.write(message[1:])
        except websockets.ConnectionClosed:
            pass
    (STATE / f"{key}.{counts[key]}.close").write_text(
        f"{websocket.close_code} {websocket.close_reason}")
    if agents.get(key) is websocket:
        del agents[key]


async def serve_control(reader, writer):
    words = (await reader.readline()).decode().split()
    answer = "unknown request"
    if len(words) == 3 and words[0] == "send":
        websocket = agents.get(words[1])
        if websocket is None:
            answer = "no agent"
        else:
            data = pathlib.Path(words[2]).read_bytes()
            for start in range(0, len(data), CHUNK):
                await websocket.send(b"\0" + data[start:start + CHUNK])
            answer = f"sent {len(data)}"
    writer.write((answer + "\n").encode())
    await writer.drain()
    writer.close()


async def main():
    STATE.mkdir(exist_ok=True)
    control = STATE / "control"
    if control.exists():
        control.unlink()
    await asyncio.start_unix_server(serve_control, str(control))
    stopping = asyncio.get_running_loop().create_future()
    asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, stopping.set_result, None)
    async with websockets.serve(serve_agent, "127.0.0.1", 4000, ping_interval=None,
                                max_size=None, create_protocol=PingRecorder):
        await stopping


if __name__ == "__main__":
    asyncio.run(main())

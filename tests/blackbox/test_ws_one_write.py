"""Every frame leaves the client in one write call: with Nagle's algorithm a frame written in two
pieces costs a delayed-ACK round trip. Checked with strace on the socket's write calls."""

import os
import re
import shutil
import subprocess

import pytest

from ws_support import (OP_BINARY, OP_CLOSE, OP_TEXT, RawServer, end_stream, frame, pattern,
                        read_frame, ws_client_bin, ws_url)

__all__ = ["ws_client_bin"]

# Up to the agent's largest frame (a lane byte and 4096 serial bytes); larger ones may be split by
# the kernel when the send buffer is short, which no client can avoid.
SIZES = [0, 1, 125, 126, 4097]


def test_ws_one_write_per_frame(ws_client_bin, tmp_path):
    if shutil.which("strace") is None:
        pytest.skip("strace is not installed (scripts/bootstrap installs it)")
    sends = [arg for size in SIZES for arg in ("--send-sized", f"text:{size}")]
    sends += ["--in-place"] + [arg for size in SIZES for arg in ("--send-sized", f"binary:{size}")]

    async def script(reader, writer):
        for kind in (OP_TEXT, OP_BINARY):
            for size in SIZES:
                assert await read_frame(reader) == (True, kind, pattern(size))
        writer.write(frame(OP_CLOSE))
        await writer.drain()
        assert await read_frame(reader) == (True, OP_CLOSE, b"")
        await end_stream(reader, writer)

    trace = tmp_path / "trace"
    # LeakSanitizer cannot run under ptrace; leaks are the other tests' business.
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
    with RawServer(script) as server:
        completed = subprocess.run(
            ["strace", "-f", "-qq", "-e", "trace=write,writev,send,sendto,sendmsg", "-o",
             str(trace), ws_client_bin, ws_url(server.port), *sends],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120, env=env)
    if completed.returncode != 0 and b"ptrace" in completed.stderr:
        pytest.skip("tracing is not permitted here")
    assert completed.returncode == 0, completed.stderr
    calls = trace.read_text().splitlines()
    request = next(call for call in calls if '"GET /agent/socket' in call)
    socket_fd = re.search(r"\w+\((\d+),", request).group(1)
    on_socket = [call for call in calls if re.search(rf"\b\w+\({socket_fd},", call)]
    # the request, then one call for each of the frames and the close reply
    assert len(on_socket) == 1 + 2 * len(SIZES) + 1, "\n".join(on_socket)

"""The guest's end of the bed's command channel, run by bed-channel.service on a virtio serial
port: each request is one JSON line {"id", "sh", "timeout"}; the command runs under bash and the
answer is one JSON line {"id", "rc", "out"} with its output and status."""
import json
import os
import subprocess
import sys
import time


def serve(path):
    port = os.open(path, os.O_RDWR)
    pending = b""
    while True:
        chunk = os.read(port, 65536)
        if not chunk:
            # Nobody on the host side yet.
            time.sleep(0.2)
            continue
        pending += chunk
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            try:
                request = json.loads(line)
            except ValueError:
                continue
            try:
                done = subprocess.run(["bash", "-c", request["sh"]], stdout=subprocess.PIPE,
                                      stderr=subprocess.STDOUT, timeout=request.get("timeout", 60))
                answer = {"rc": done.returncode, "out": done.stdout.decode(errors="replace")}
            except subprocess.TimeoutExpired as expired:
                answer = {"rc": -1, "out": f"timed out: {expired}"}
            answer["id"] = request.get("id")
            data = (json.dumps(answer) + "\n").encode()
            while data:
                data = data[os.write(port, data):]


if __name__ == "__main__":
    serve(sys.argv[1])

#!/usr/bin/python3
"""Peak memory of the agent while it handles one large host text message.

Starts the agent on a pseudo-terminal against a WebSocket host on loopback, sends one text message
of --size bytes (in fragments of --fragment bytes, 1 MiB by default: a frame carries at most
16 MiB), waits for the line it prints, and reports VmHWM from /proc/PID/status, before and after
the message, and the agent's CPU time for it (receiving included), for each shape:

  reason   {"t":"error","reason":"aaaa…"}          one huge string that is printed
  url      {"t":"attached","url":"\\u001b…"}        one huge string of escapes and control characters
  numbers  {"t":"error","x":[0,0,0,…]}             millions of small values, nothing printed but "?"

Usage: bench/host_message_memory.py [--size BYTES] [--fragment BYTES] [--bin build/korvex-agent]
       [SHAPE…]
"""

import argparse
import os
import pathlib
import re
import sys
import tty

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "blackbox"))

from helpers import Agent, Pty  # noqa: E402
from ws_host import WsHost  # noqa: E402

def message(shape, size):
    """The message text of `size` bytes and the line it makes the agent print."""
    if shape == "reason":
        head, tail = '{"t":"error","reason":"', '"}'
        filler = "a"
    elif shape == "url":
        head, tail = '{"t":"attached","device_id":"d","url":"', '"}'
        filler = "\\u001b"
    else:
        head, tail = '{"t":"error","x":[0', "]}"
        filler = ",0"
    count = (size - len(head) - len(tail)) // len(filler)
    text = head + filler * count + tail
    text = text[:-len(tail)] + " " * (size - len(text)) + tail if shape == "numbers" else text
    return text


def vm_hwm_kib(pid):
    status = pathlib.Path(f"/proc/{pid}/status").read_text()
    return int(re.search(r"VmHWM:\s+(\d+) kB", status).group(1))


def cpu_seconds(pid):
    """utime + stime of the whole process."""
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def measure(binary, shape, size, fragment):
    text = message(shape, size)
    host = WsHost()
    pty = Pty()
    tty.setraw(pty.slave)
    try:
        with Agent(binary, "--port", pty.path, "--host", host.url) as agent:
            connection = host.next_connection()
            connection.recv()  # the hello
            before = vm_hwm_kib(agent.proc.pid)
            cpu_before = cpu_seconds(agent.proc.pid)
            fragments = [text[i:i + fragment] for i in range(0, len(text), fragment)]
            host.call(connection.websocket.send(fragments), timeout=300)
            # The marker is handled after the big message: once it is printed, so is that.
            connection.send('{"t":"error","reason":"marker"}')
            connection.send('{"t":"attached","device_id":"marker"}')
            agent.stderr.wait_for("host error: marker", timeout=300)
            agent.stdout.wait_for("\u2714 Korvex live: device marker", timeout=300)
            after = vm_hwm_kib(agent.proc.pid)
            cpu = cpu_seconds(agent.proc.pid) - cpu_before
            longest = max(len(line) for line in agent.stderr.texts() + agent.stdout.texts())
    finally:
        pty.close()
        host.stop()
    del text
    return before, after, cpu, longest


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size", type=int, default=64 * 1024 * 1024)
    parser.add_argument("--fragment", type=int, default=1024 * 1024)
    parser.add_argument("--bin", default=str(ROOT / "build" / "korvex-agent"))
    parser.add_argument("shapes", nargs="*", default=["reason", "url", "numbers"])
    options = parser.parse_args()
    mib = 1024 * 1024
    print(f"message size {options.size} bytes ({options.size / mib:.1f} MiB), "
          f"fragments of {options.fragment} bytes")
    for shape in options.shapes:
        before, after, cpu, longest = measure(options.bin, shape, options.size,
                                         options.fragment)
        print(f"{shape:8} VmHWM before {before / 1024:7.1f} MiB  after {after / 1024:7.1f} MiB"
              f"  ({after * 1024 / options.size:.2f}x the message)  CPU {cpu:.2f} s"
              f"  longest line {longest} chars")


if __name__ == "__main__":
    main()

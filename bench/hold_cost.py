#!/usr/bin/python3
"""What holding the serial port costs (KORVEX_AGENT_HOLD): memory, CPU and wakeups of one agent.

For each hold size (`off` for none), starts the agent on a pseudo-terminal against a WebSocket
host on loopback and reports Pss and Private_Dirty (/proc/PID/smaps_rollup) during a live
session. Then the host goes away (its listener closes, every attempt is refused, the agent sits
in its back-off) and, over --seconds each, it reports the agent's CPU time (utime + stime) and
how often its loop woke (voluntary context switches: each is a wait that blocked) while the line
is idle, then while the device prints a 12-byte line every 100 ms. Last, with the hold on, the
device says 2 MiB, more than a ring of up to 1M holds, and the memory is read again: the ring's
pages cost memory only once bytes have filled them.

Usage: bench/hold_cost.py [--seconds S] [--bin build/korvex-agent] [SIZE…]   (default: off 64K 1M)
"""

import argparse
import os
import pathlib
import re
import sys
import threading
import time
import tty

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "blackbox"))

from helpers import Agent, Pty  # noqa: E402
from test_hold import RestartingHost  # noqa: E402

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
ENDED = "session ended; reconnecting\u2026"


def memory(pid):
    """Pss and Private_Dirty in KiB."""
    fields = {}
    with open(f"/proc/{pid}/smaps_rollup") as rollup:
        for line in rollup:
            name, _, value = line.partition(":")
            if name in ("Pss", "Private_Dirty"):
                fields[name] = int(value.split()[0])
    return f"Pss {fields['Pss']} KiB, Private_Dirty {fields['Private_Dirty']} KiB"


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def wakeups(pid):
    with open(f"/proc/{pid}/status") as status:
        return int(re.search(r"\nvoluntary_ctxt_switches:\s+(\d+)", status.read()).group(1))


def over(pid, seconds):
    cpu, woken = cpu_seconds(pid), wakeups(pid)
    time.sleep(seconds)
    return (f"CPU {cpu_seconds(pid) - cpu:.2f} s, {wakeups(pid) - woken} wakeups"
            f" in {seconds:.0f} s")


def measure(binary, hold, seconds):
    label = f"hold {hold or 'off'}"
    with Pty() as pty:
        tty.setraw(pty.slave)
        host = RestartingHost()
        env = {"KORVEX_AGENT_HOLD": hold} if hold else {}
        try:
            with Agent(binary, "--port", pty.path, "--host", host.url, env=env) as agent:
                pid = agent.proc.pid
                host.next_connection().recv()
                time.sleep(1)
                print(f"{label}: live: {memory(pid)}", flush=True)
                host.go_down()
                agent.stderr.wait_for(ENDED)
                print(f"{label}: away, the line idle: {over(pid, seconds)}", flush=True)
                stop = threading.Event()

                def device():
                    number = 0
                    while not stop.wait(0.1):
                        pty.send(b"line %05d\n" % number)
                        number += 1

                printer = threading.Thread(target=device, daemon=True)
                printer.start()
                try:
                    lines = over(pid, seconds)
                finally:
                    stop.set()
                    printer.join()
                print(f"{label}: away, 10 lines/s: {lines}; {memory(pid)}", flush=True)
                if hold:
                    # Blocking writes: the agent holding the line reads them as they come.
                    os.set_blocking(pty.master, True)
                    for _ in range(512):
                        pty.send(b"x" * 4096)
                    time.sleep(1)
                    print(f"{label}: away, after 2 MiB: {memory(pid)}", flush=True)
        finally:
            host.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--seconds", type=float, default=20.0)
    parser.add_argument("--bin", default=str(ROOT / "build" / "korvex-agent"))
    parser.add_argument("sizes", nargs="*", default=["off", "64K", "1M"])
    args = parser.parse_args()
    # A freshly linked binary's pages stay dirty in the page cache until written back, and count
    # as the agent's Private_Dirty until then.
    os.sync()
    for size in args.sizes:
        measure(args.bin, None if size == "off" else size, args.seconds)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""A virtual serial device: a pseudo-terminal whose far side is played by this process.

The agent opens the terminal side, whose path is the first line on standard output; this process
holds the other side:

  --sensor  a simulated sensor that writes a line of readings every second and echoes what it gets
  --pipe    a plain relay for tests: standard input goes to the device's output, the device's input
            comes out on standard output, byte for byte

It keeps its own descriptor of the terminal side open, so the device stays usable while the agent
closes and reopens it between sessions.
"""

import argparse
import math
import os
import random
import select
import signal
import sys
import time
import tty


def open_device():
    controller, terminal = os.openpty()
    # Raw from the start: bytes written before the agent configures the line are passed unaltered.
    tty.setraw(terminal)
    print(os.ttyname(terminal), flush=True)
    return controller, terminal


def write_all(fd, data):
    while data:
        data = data[os.write(fd, data):]


def sensor_line(elapsed):
    temperature = 21.5 + 1.5 * math.sin(elapsed / 40) + random.uniform(-0.05, 0.05)
    humidity = 45 + 4 * math.cos(elapsed / 55) + random.uniform(-0.2, 0.2)
    pressure = 1013.2 + 0.8 * math.sin(elapsed / 90) + random.uniform(-0.05, 0.05)
    stamp = time.strftime("%H:%M:%S")
    readings = f"temp={temperature:5.2f}C humidity={humidity:4.1f}% pressure={pressure:7.2f}hPa"
    return f"{stamp} {readings}\r\n".encode()


# While someone is typing a line, readings wait, so that the echo of the line is not cut in two.
TYPING_PAUSE_SECONDS = 5.0


def run_sensor(controller):
    started = time.monotonic()
    next_line = started
    line_in_progress = False
    last_key = started
    while True:
        timeout = max(0.0, next_line - time.monotonic())
        readable, _, _ = select.select([controller], [], [], timeout)
        if readable:
            received = os.read(controller, 4096)
            # Echo as a terminal shows it: Enter (CR) as a line end, Backspace (DEL) erasing a character.
            write_all(controller, received.replace(b"\r", b"\r\n").replace(b"\x7f", b"\b \b"))
            line_in_progress = not received.endswith((b"\r", b"\n"))
            last_key = time.monotonic()
        now = time.monotonic()
        if now >= next_line:
            if not (line_in_progress and now - last_key < TYPING_PAUSE_SECONDS):
                write_all(controller, sensor_line(next_line - started))
            next_line += 1.0


def run_pipe(controller):
    stdin, stdout = sys.stdin.buffer.fileno(), sys.stdout.buffer.fileno()
    while True:
        readable, _, _ = select.select([stdin, controller], [], [])
        if stdin in readable:
            data = os.read(stdin, 4096)
            if not data:
                return
            write_all(controller, data)
        if controller in readable:
            write_all(stdout, os.read(controller, 4096))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    mode = parser.add_mutually_exclusive_group(required=True)
    mode.add_argument("--sensor", action="store_true", help="simulate a sensor")
    mode.add_argument("--pipe", action="store_true", help="relay standard input and output")
    args = parser.parse_args()

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    controller, _terminal = open_device()
    try:
        (run_sensor if args.sensor else run_pipe)(controller)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()

"""Shared pieces of the black-box tests: a pseudo-terminal standing in for the serial device, the
agent as a running process whose output is collected line by line, hosts that never answer, and
the device's advisory lock as another program sees it.

Every wait has a generous time-out (the machine may be loaded); nothing sleeps to assert timing.
"""

import collections
import errno
import fcntl
import os
import random
import re
import select
import socket
import struct
import subprocess
import termios
import threading
import time

TIMEOUT = 30.0

# Lines the supervisor prints after each session.
OUTCOME = re.compile(r"(session ended; reconnecting\u2026|error: .*; reconnecting in \d+s)")

# struct termios2: four flag words, the line discipline, 19 control characters, then the input
# and output speeds. TCGETS2 is _IOR('T', 0x2A, struct termios2).
_TERMIOS2 = struct.Struct("=IIIIB19sII")
TCGETS2 = (2 << 30) | (_TERMIOS2.size << 16) | (ord("T") << 8) | 0x2A
BOTHER = 0o010000

LineSettings = collections.namedtuple(
    "LineSettings", "iflag oflag cflag lflag line cc ispeed ospeed")


class Pty:
    """A pseudo-terminal: the agent opens the slave by its path, the test plays the far end of
    the line on the master. The test keeps the slave open too, so that the line and its settings
    outlive the agent's sessions."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        self.path = os.ttyname(self.slave)

    def line_settings(self):
        """The slave's settings as the driver holds them, speeds included (TCGETS2 on the master
        reads the slave's)."""
        buffer = bytearray(_TERMIOS2.size)
        fcntl.ioctl(self.master, TCGETS2, buffer, True)
        return LineSettings(*_TERMIOS2.unpack(buffer))

    def set_attributes(self, change):
        """Changes the slave's settings: change(attributes) edits termios.tcgetattr's list."""
        attributes = termios.tcgetattr(self.slave)
        change(attributes)
        termios.tcsetattr(self.slave, termios.TCSANOW, attributes)

    def send(self, data):
        """Bytes arriving on the line, for the agent to read."""
        os.write(self.master, data)

    def receive(self, count, timeout=TIMEOUT):
        """Up to `count` bytes the agent wrote to the line, waiting until they come."""
        received = b""
        deadline = time.monotonic() + timeout
        os.set_blocking(self.master, False)
        while len(received) < count and time.monotonic() < deadline:
            try:
                received += os.read(self.master, count - len(received))
            except BlockingIOError:
                time.sleep(0.01)
        return received

    def unread(self):
        """How many of the bytes sent on the line the agent has not read yet."""
        count = fcntl.ioctl(self.slave, termios.FIONREAD, b"\0" * 4)
        return struct.unpack("i", count)[0]

    def hang_up(self):
        """The adapter goes away: the agent's reads see the end of the line."""
        if self.master >= 0:
            os.close(self.master)
            self.master = -1

    def close(self):
        self.hang_up()
        if self.slave >= 0:
            os.close(self.slave)
            self.slave = -1

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def random_chunks(seed, size=4096):
    """Endless chunks of random bytes, none like another: a device's output in which a lost,
    doubled or reordered piece shows."""
    rng = random.Random(seed)
    while True:
        yield rng.randbytes(size)


class Talker(threading.Thread):
    """The device, talking until stopped: each of `chunks` in turn, one every `period` seconds
    when given (never faster, and not catching up after a wait), else without pause. A writer
    never loses bytes: while the line takes no more it waits, and `stuck` is set once it has made
    no progress for `stuck_after` seconds: nothing reads the line any more."""

    def __init__(self, fd, chunks=None, period=None, stuck_after=1.0):
        super().__init__(daemon=True)
        self.fd = fd
        self._said = bytearray()
        self.stuck = threading.Event()
        self._chunks = chunks if chunks is not None else random_chunks(5)
        self._period = period
        self._stuck_after = stuck_after
        self._stopping = threading.Event()
        self._lock = threading.Lock()
        os.set_blocking(fd, False)

    def run(self):
        next_chunk = time.monotonic()
        for chunk in self._chunks:
            if self._period is not None:
                if self._stopping.wait(max(0.0, next_chunk - time.monotonic())):
                    return
                next_chunk = max(next_chunk + self._period, time.monotonic())
            if not self._write_whole(chunk):
                return

    def _write_whole(self, chunk):
        last_progress = time.monotonic()
        while chunk:
            if self._stopping.is_set():
                return False
            try:
                written = os.write(self.fd, chunk)
            except BlockingIOError:
                if time.monotonic() - last_progress > self._stuck_after:
                    self.stuck.set()
                select.select([], [self.fd], [], 0.05)
                continue
            except OSError:  # the line was hung up
                return False
            with self._lock:
                self._said += chunk[:written]
            chunk = chunk[written:]
            last_progress = time.monotonic()
            self.stuck.clear()
        return True

    def output(self):
        """What the device has written so far."""
        with self._lock:
            return bytes(self._said)

    def stop(self):
        self._stopping.set()
        self.join(TIMEOUT)


class LineStream:
    """Collects the lines of one of the agent's streams as they come, with their arrival time."""

    def __init__(self, stream):
        self.lines = []  # (monotonic time, text without its line end)
        self._changed = threading.Condition()
        self._ended = False
        self._thread = threading.Thread(target=self._collect, args=(stream,), daemon=True)
        self._thread.start()

    def _collect(self, stream):
        for raw in iter(stream.readline, b""):
            with self._changed:
                self.lines.append((time.monotonic(),
                                   raw.decode("utf-8", "replace").removesuffix("\n")))
                self._changed.notify_all()
        with self._changed:
            self._ended = True
            self._changed.notify_all()

    def join(self):
        """Waits for the end of the stream (the process has ended)."""
        self._thread.join(timeout=TIMEOUT)

    def texts(self):
        with self._changed:
            return [text for _, text in self.lines]

    def timed_texts(self):
        """(arrival time, text) of each line so far."""
        with self._changed:
            return list(self.lines)

    def wait_for(self, match, start=0, timeout=TIMEOUT):
        """The index and arrival time of the first line at or after `start` that matches: an exact
        text, a compiled pattern (whole line) or a predicate."""
        if isinstance(match, str):
            def matches(text): return text == match
        elif isinstance(match, re.Pattern):
            def matches(text): return match.fullmatch(text) is not None
        else:
            matches = match
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                for index in range(start, len(self.lines)):
                    if matches(self.lines[index][1]):
                        return index, self.lines[index][0]
                remaining = deadline - time.monotonic()
                if remaining <= 0 or self._ended:
                    raise AssertionError(
                        f"no line matching {match!r}; got {[t for _, t in self.lines]!r}")
                self._changed.wait(remaining)


class Agent:
    """The agent as a running process. Use it as a context manager: it is killed on leaving."""

    def __init__(self, binary, *args, env=None):
        full_env = {"PATH": "/usr/bin:/bin", "HOSTNAME": "testhost"}
        full_env.update(env or {})
        self.proc = subprocess.Popen([binary, *args], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=full_env)
        self.stdout = LineStream(self.proc.stdout)
        self.stderr = LineStream(self.proc.stderr)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=TIMEOUT)
        self.stdout.join()
        self.stderr.join()
        self.proc.stdout.close()
        self.proc.stderr.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class SilentHost:
    """A TCP listener on loopback that accepts connections and never answers: an agent that
    reaches it waits in its opening handshake, holding its serial device."""

    def __init__(self):
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.url = f"ws://127.0.0.1:{self._listener.getsockname()[1]}"
        self.connections = []
        self._changed = threading.Condition()
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    def _accept(self):
        while True:
            try:
                connection, _ = self._listener.accept()
            except OSError:
                return
            with self._changed:
                self.connections.append(connection)
                self._changed.notify_all()

    def wait_for_connection(self, count=1, timeout=TIMEOUT):
        with self._changed:
            if not self._changed.wait_for(lambda: len(self.connections) >= count, timeout):
                raise AssertionError(f"the agent did not connect {count} time(s)")

    def close(self):
        self._listener.shutdown(socket.SHUT_RDWR)
        self._listener.close()
        self._thread.join(timeout=TIMEOUT)
        for connection in self.connections:
            connection.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def refused_host_url():
    """A loopback URL on which nothing listens: every connection attempt is refused at once."""
    with socket.create_server(("127.0.0.1", 0)) as probe:
        port = probe.getsockname()[1]
    return f"ws://127.0.0.1:{port}"


def can_lock(path):
    """Whether another program could take the device for itself right now."""
    try:
        fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    except OSError as failure:
        if failure.errno == errno.EBUSY:  # held in exclusive mode (not for root)
            return False
        raise
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return True
    except BlockingIOError:
        return False
    finally:
        os.close(fd)


class DeviceLock:
    """Holds the device's advisory lock, as another program using the device would, until
    released."""

    def __init__(self, path):
        self._fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        fcntl.flock(self._fd, fcntl.LOCK_EX | fcntl.LOCK_NB)

    def release(self):
        if self._fd >= 0:
            os.close(self._fd)
            self._fd = -1

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.release()


def eventually(condition, timeout=TIMEOUT, interval=0.05):
    """Polls until the condition holds; False if it never did within the time-out."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(interval)
    return condition()

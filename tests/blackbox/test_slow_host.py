"""The keep-alive judges a host by progress: a host is given up only when, for the deadline, it has
sent nothing and taken none of what the agent sends. A slow host that takes bytes all the while
keeps its one session, its pings waiting their turn behind the frames; a host that neither takes
nor sends is still given up in time.

The host is a bare TCP socket, so that the test decides how fast it reads; it answers the pings
itself."""

import concurrent.futures
import contextlib
import os
import re
import select
import threading
import time
import tty

import pytest

from helpers import OUTCOME, Agent, Pty, Talker, eventually, random_chunks
from test_session import agents, line  # noqa: F401  (fixtures)
from test_session_end import KIB, AgentFrames, BareHost, bare_host, start  # noqa: F401
from test_shaped_link import agent_in, shaped_link
from ws_host import WAIT, server_frame

INTERVAL = 3
PINGS_EVERY_3_S = {"KORVEX_AGENT_PING_INTERVAL": str(INTERVAL)}


class _Stopped(Exception):
    pass


class _Paced:
    """A connection read as a slow host reads it: a tenth of `rate` bytes at a time, ten times
    a second (as fast as it comes when no rate is given), until `stopping` is set."""

    def __init__(self, connection, stopping, rate):
        self._connection = connection
        self._stopping = stopping
        self._rate = rate
        self._began = time.monotonic()
        self._taken = 0

    def recv(self, count):
        if self._rate is not None:
            earned_at = self._began + self._taken / self._rate
            if self._stopping.wait(max(0.0, earned_at - time.monotonic())):
                raise _Stopped
            count = min(count, max(1, self._rate // 10))
        while not select.select([self._connection], [], [], 0.1)[0]:
            if self._stopping.is_set():
                raise _Stopped
        chunk = self._connection.recv(count)
        self._taken += len(chunk)
        return chunk


class AnsweringHost(threading.Thread):
    """The host's side of a session from its start: it reads the hello, then the agent's frames
    (at most `rate` bytes a second when given), and answers each ping with a pong, until
    stopped. `ending` says what else came, if anything: another frame, or the connection's
    end."""

    def __init__(self, connection, rate=None):
        super().__init__(daemon=True)
        self._connection = connection
        self._stopping = threading.Event()
        self._frames = AgentFrames(_Paced(connection, self._stopping, rate))
        self._data = bytearray()
        self._lock = threading.Lock()
        self.ending = None

    def run(self):
        try:
            opcode, _ = self._frames.next()
            assert opcode == 0x1, "the hello comes first"
            while True:
                opcode, payload = self._frames.next()
                if opcode == 0x9:
                    self._connection.sendall(server_frame(0xA, payload))
                elif opcode == 0x2 and payload[:1] == b"\x00":
                    with self._lock:
                        self._data += payload[1:]
                else:
                    self.ending = f"a frame of opcode {opcode}: {payload[:125]!r}"
                    return
        except _Stopped:
            pass
        except (AssertionError, OSError) as failure:
            self.ending = str(failure)

    def data(self):
        with self._lock:
            return bytes(self._data)

    def stop(self):
        self._stopping.set()
        self.join(WAIT)


def first_outcome_within(agent, seconds):
    """The first line within `seconds` that says a session ended, and how many seconds after
    this call it came; None if none came."""
    began = time.monotonic()

    def outcomes():
        return [(text, at - began) for at, text in agent.stderr.timed_texts()
                if OUTCOME.fullmatch(text)]
    eventually(outcomes, seconds, interval=0.2)
    found = outcomes()
    return found[0] if found else None


def keeps_one_session(agent, bare, rate, device, seconds, every_byte_arrives=False):
    """The host, reading at `rate` (all it can when None), keeps the agent's one session for
    `seconds` while the device talks, and what it got is the start of what the device said:
    nothing lost before it, nothing doubled or reordered. With `every_byte_arrives`, the rest
    comes too once the device is quiet."""
    host = AnsweringHost(bare.accept(), rate)
    host.start()
    device.start()
    outcome = first_outcome_within(agent, seconds)
    device.stop()
    if every_byte_arrives:
        said = device.output()
        eventually(lambda: len(host.data()) >= len(said) or host.ending is not None)
    host.stop()
    assert outcome is None, "the session ended after {1:.1f} s: {0}".format(*outcome)
    assert host.ending is None, host.ending
    assert not bare.called_again(), "the agent connected again"
    data = host.data()
    assert data, "the host got nothing"
    assert data == device.output()[:len(data)], "the host's bytes are not what the device wrote"
    if every_byte_arrives:
        assert len(data) == len(device.output()), "the host did not get everything"


def device_at(rate, line):
    """A device that talks at `rate` bytes a second, a tenth of it every 100 ms."""
    return Talker(line.master, chunks=random_chunks(rate, rate // 10), period=0.1)


def test_a_slow_host_that_takes_bytes_keeps_its_session(agents, line):
    """The device talks at 10 KiB/s and the host takes 2 KiB/s: the agent's socket fills, and
    each ping reaches the host long after it was sent. For five intervals the host takes bytes
    all the while; the one session goes on."""
    slow_host = BareHost(small_window=True)
    try:
        agent = agents("--port", line.path, "--host", slow_host.url, env=PINGS_EVERY_3_S)
        keeps_one_session(agent, slow_host, 2 * KIB, device_at(10 * KIB, line), 5 * INTERVAL)
    finally:
        slow_host.close()


# Rows: whether the device talks, and the line that gives the host up.
@pytest.mark.parametrize("device_talks, given_up", [
    # The host takes nothing and says nothing while the agent has bytes for it.
    (True, re.compile(r"error: host .*")),
    # A quiet line: the ping is all the agent sends, and it is never answered.
    (False, re.compile(rf"error: host did not answer a ping within {INTERVAL} s.*")),
], ids=["talking", "quiet"])
def test_a_host_that_neither_takes_nor_sends_is_given_up(agents, bare_host, line, device_talks,
                                                         given_up):
    agent, _, _ = start(agents, bare_host, line, env=PINGS_EVERY_3_S)
    device = Talker(line.master) if device_talks else None
    if device:
        device.start()
    try:
        # Two intervals make the deadline; the rest is a margin for a loaded machine.
        agent.stderr.wait_for(given_up, timeout=6 * INTERVAL)
    finally:
        if device:
            device.stop()


MINUTES = 180.0


@contextlib.contextmanager
def on_loopback(agent_bin, line):
    """The agent and a host on loopback whose kernel shows how slowly it reads."""
    host = BareHost(small_window=True)
    with contextlib.closing(host), Agent(agent_bin, "--port", line.path,
                                         "--host", host.url) as agent:
        yield agent, host


@contextlib.contextmanager
def behind_64_kbit(agent_bin, line):
    """The agent behind an uplink of 64 kbit/s (8000 bytes a second) to the host."""
    with shaped_link("64kbit") as (namespace, address):
        host = BareHost(address)
        with contextlib.closing(host), agent_in(namespace, agent_bin, "--port", line.path,
                                                "--host", host.url) as agent:
            yield agent, host


def numbered_lines(line):
    """A sensor that prints a numbered line every 100 ms."""
    lines = (f"{number:06d} t=21.5C rh=40%\r\n".encode() for number in range(1_000_000))
    return Talker(line.master, chunks=lines, period=0.1)


# Rows: the way to the host, the host's reading rate (None: all it can), the device, and whether
# the device is slower than the way, so that all it said arrives.
SLOW_WAYS = {
    # The slow host above, at the default interval: its pings wait behind minutes of frames.
    "loopback-2KiB/s": (on_loopback, 2 * KIB, lambda line: device_at(10 * KIB, line), False),
    # A device at the full 115200 baud, faster than the uplink; the pty holds it back.
    "64kbit-115200baud": (behind_64_kbit, None, lambda line: device_at(11520, line), False),
    # A sensor's lines, far below the uplink's rate.
    "64kbit-lines": (behind_64_kbit, None, numbered_lines, True),
}


@pytest.mark.minutes
@pytest.mark.skipif(bool(os.environ.get("KORVEX_SANITIZED")),
                    reason="waits for minutes; the cases at a short interval run sanitized")
def test_slow_ways_to_the_host_keep_one_session_for_minutes_at_the_default_interval(agent_bin):
    """Each case keeps its session for three minutes, more than four times the default
    keep-alive deadline. The cases only wait, so they run side by side."""
    def case(name):
        way, rate, device, every_byte_arrives = SLOW_WAYS[name]
        with Pty() as line:
            tty.setraw(line.slave)
            with way(agent_bin, line) as (agent, host):
                keeps_one_session(agent, host, rate, device(line), MINUTES, every_byte_arrives)

    with concurrent.futures.ThreadPoolExecutor(len(SLOW_WAYS)) as pool:
        runs = {name: pool.submit(case, name) for name in SLOW_WAYS}
    raised = {name: run.exception() for name, run in runs.items() if run.exception()}
    failures = [f"{name}: {failure!r}" for name, failure in raised.items()
                if not isinstance(failure, pytest.skip.Exception)]
    assert not failures, "\n".join(failures)
    for name, skipped in raised.items():
        pytest.skip(f"{name}: {skipped}")

"""Whole sessions against the real binary: a pseudo-terminal as the serial device and a real
WebSocket host on loopback."""

import errno
import fcntl
import json
import os
import random
import subprocess
import threading
import time

import pytest

from ws_host import WAIT, Agent, Pty, RawHost, WsHost, server_frame

LIVE = "\u2714 Korvex live: device ".encode()


@pytest.fixture
def host():
    server = WsHost()
    yield server
    server.stop()


@pytest.fixture
def line():
    pty = Pty()
    yield pty
    pty.close()


@pytest.fixture
def agents(agent_bin):
    started = []

    def start(*args, env=None, stdout=subprocess.PIPE):
        agent = Agent(agent_bin, list(args), env=env, stdout=stdout)
        started.append(agent)
        return agent

    yield start
    for agent in started:
        agent.stop()


def start_session(agents, host, line, *options, env=None):
    """Starts the agent and returns it with the host's side of its first session, hello taken."""
    agent = agents("--port", line.path, "--host", host.url, *options, env=env)
    connection = host.next_connection()
    hello = connection.recv()
    assert isinstance(hello, str), "the hello is a text message"
    return agent, connection, hello


def banner_key(agent):
    banner = agent.err.next()
    assert banner.startswith(b"korvex-agent: port=")
    return banner.rstrip(b"\n").rsplit(b" key=", 1)[1].decode()


def hello_of(baud, device, key, secret):
    return (f'{{"baud":{baud},"device":"{device}","key":"{key}",'
            f'"secret":"{secret}","t":"hello"}}')


@pytest.mark.parametrize("options, env, secret", [
    ([], {}, ""),                                                    # no secret anywhere
    (["--secret", "s3cr3t"], {}, "s3cr3t"),                          # from the command line
    ([], {"KORVEX_AGENT_SECRET": "from-env"}, "from-env"),            # from the environment
    (["--secret", "opt"], {"KORVEX_AGENT_SECRET": "env"}, "opt"),    # the option wins
    (["--secret", ""], {"KORVEX_AGENT_SECRET": "env"}, "env"),       # an empty option is none
    ([], {"KORVEX_AGENT_SECRET": ""}, ""),                           # set but empty
    ([], {"KORVEX_AGENT_SECRET": os.fsdecode(b"ab\xff")}, ""),       # not UTF-8: as if unset
])
def test_hello_carries_the_resolved_secret(agents, host, line, options, env, secret):
    agent, _, hello = start_session(agents, host, line, *options, env=env)
    assert hello == hello_of(115200, line.path, banner_key(agent), secret)


def test_hello_uses_key_device_and_rate_with_minimal_escaping(agents, host, line):
    device = 'bench "A"\\rack/1\t\x01\u00e9\u2714'
    key = "k\x1f\n/\u00fc"
    _, connection, hello = start_session(agents, host, line, "--key", key, "--device", device,
                                         "--baud", "9600", "--secret", 'q"\\')
    assert hello == ('{"baud":9600,"device":"bench \\"A\\"\\\\rack/1\\t\\u0001\u00e9\u2714",'
                     '"key":"k\\u001f\\n/\u00fc","secret":"q\\"\\\\","t":"hello"}')
    assert connection.path == "/agent/socket"
    assert json.loads(hello)["device"] == device


def test_endpoint_drops_trailing_solidi_of_the_host(agents, host, line):
    agents("--port", line.path, "--host", host.url + "///")
    assert host.next_connection().path == "/agent/socket"


def read_host_payload(connection, lane, size):
    """Collects serial data from binary messages until `size` bytes came; every message is one
    read: the lane byte, then at least one byte."""
    data = b""
    while len(data) < size:
        message = connection.recv()
        assert isinstance(message, bytes)
        assert len(message) >= 2 and message[0] == lane, message[:16]
        data += message[1:]
    assert len(data) == size
    return data


@pytest.mark.parametrize("options, lane", [([], 0), (["--lane", "3"], 3)])
def test_serial_reads_reach_the_host_lane_tagged(agents, host, line, options, lane):
    _, connection, _ = start_session(agents, host, line, *options)
    line.write(b"\x01\x02\x03\x04\x05")
    assert read_host_payload(connection, lane, 5) == b"\x01\x02\x03\x04\x05"
    line.write(b"\xff\x00\n")
    assert read_host_payload(connection, lane, 3) == b"\xff\x00\n"


def test_serial_bytes_written_before_the_hello_follow_it(agents, host, line):
    line.write(b"early")  # waits in the line until the session reads it
    _, connection, _ = start_session(agents, host, line)
    assert read_host_payload(connection, 0, 5) == b"early"


def test_host_binary_messages_lose_their_first_byte(agents, host, line):
    _, connection, _ = start_session(agents, host, line, "--lane", "9")
    connection.send(b"\x07\x41\x42")
    assert line.read_exactly(2) == b"AB"
    connection.send(b"\x07")  # a lane byte alone: nothing to write
    connection.send(b"")  # ignored
    connection.send(b"\x00Z")
    assert line.read_exactly(1) == b"Z"
    assert line.nothing_to_read()


def test_attached_and_error_messages_are_printed(agents, host, line):
    agent, connection, _ = start_session(agents, host, line)
    connection.send(json.dumps({"t": "attached", "device_id": "dev-1",
                                "url": "https://k.example/w/1",
                                "drive_url": "https://k.example/d/1"}))
    assert agent.out.next() == LIVE + b"dev-1\n"
    assert agent.out.next() == b"  Watch/share: https://k.example/w/1\n"
    assert agent.out.next() == b"  Drive:       https://k.example/d/1\n"

    connection.send('{"t":"attached","device_id":"dev-2","url":"u2"}')
    connection.send('{"t":"error","reason":"source \\"x\\" is unknown"}')
    connection.send('{"t":"attached","device_id":"dev-3"}')
    assert agent.out.next() == LIVE + b"dev-2\n"
    assert agent.out.next() == b"  Watch/share: u2\n"
    assert agent.out.next() == LIVE + b"dev-3\n"
    assert agent.out.next() == b"  Watch/share: \n"
    agent.err.wait_for(b"korvex-agent: ")
    assert agent.err.next() == b'host error: source "x" is unknown\n'


def test_invalid_host_texts_are_silent_and_the_session_goes_on(agents, host, line):
    agent, connection, _ = start_session(agents, host, line)
    for text in ['', 'not json', '[]', '"error"', '{"t":"Error"}', '{"t":1}', '{"t":null}',
                 '{"reason":"x"}', '{"t":" error"}', '{"t":"error"}{"t":"error"}',
                 '{"t":"error"} x', "\ufeff" + '{"t":"error"}',
                 '{"t":"error","x":' + "[" * 128 + "]" * 128 + "}"]:
        connection.send(text)
    connection.send('{"t":"error","reason":"marker"}')
    agent.err.wait_for(b"korvex-agent: ")
    assert agent.err.next() == b"host error: marker\n"
    assert agent.out.quiet()
    line.write(b"still here")
    assert read_host_payload(connection, 0, 10) == b"still here"


def test_host_close_ends_the_session_with_success_and_a_new_one_follows(agents, host, line):
    agent, connection, first_hello = start_session(agents, host, line)
    connection.close()
    agent.err.wait_for("session ended; reconnecting\u2026\n".encode())
    ended = time.monotonic()
    second = host.next_connection()
    assert second.recv() == first_hello
    # The supervisor's first back-off is 1 s; the line is printed before it sleeps.
    assert time.monotonic() - ended > 0.5
    line.write(b"again")
    assert read_host_payload(second, 0, 5) == b"again"


def test_host_dropping_tcp_is_an_error_and_retried(agents, host, line):
    agent, connection, first_hello = start_session(agents, host, line)
    connection.drop()
    failure = agent.err.wait_for(b"error: ")
    assert failure.endswith(b"; reconnecting in 1s\n")
    assert host.next_connection().recv() == first_hello


def test_serial_end_of_file_is_an_error_and_retried(agents, host, line):
    agent, connection, _ = start_session(agents, host, line)
    line.hang_up()
    assert agent.err.wait_for(b"error: ") == b"error: serial port closed (EOF); reconnecting in 1s\n"
    # The device is gone for good: the next session fails to open it.
    assert agent.err.wait_for(b"error: ") == (
        b"error: No such file or directory; reconnecting in 2s\n")
    assert connection.closed.wait(WAIT)


def test_device_is_free_between_sessions(agents, host, line):
    agent, connection, _ = start_session(agents, host, line)
    connection.close()
    agent.err.wait_for("session ended; reconnecting\u2026\n".encode())
    # Between sessions another program may open and lock the device. The back-off may run out
    # before this test gets there on a loaded machine, so try through a few of them.
    deadline = time.monotonic() + WAIT
    while not lock_briefly(line.path):
        assert time.monotonic() < deadline, "the device stayed taken"
        host.next_connection().close()


def lock_briefly(path):
    """Whether another program could open the device and take its lock just now."""
    try:
        fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    except OSError as failure:
        if failure.errno == errno.EBUSY:  # held in exclusive mode
            return False
        raise
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return True
    except BlockingIOError:
        return False
    finally:
        os.close(fd)


def test_host_message_in_the_handshake_packet_is_printed(agents, line):
    attached = b'{"t":"attached","device_id":"early","url":"https://k.example/w/e"}'
    raw = RawHost(server_frame(0x1, attached))
    try:
        agent = agents("--port", line.path, "--host", raw.url)
        assert agent.out.next() == LIVE + b"early\n"
        assert agent.out.next() == b"  Watch/share: https://k.example/w/e\n"
        assert raw.requests.get(timeout=WAIT).startswith(b"GET /agent/socket HTTP/1.1\r\n")
    finally:
        raw.stop()


def test_megabytes_each_way_arrive_intact_and_in_order(agents, host, line):
    """Both directions at once: a paced writer on the line, the host sending messages of every
    size, a reader on the line; the pump must serve both without losing or reordering a byte."""
    _, connection, _ = start_session(agents, host, line, "--lane", "5")
    rng = random.Random(20261215)
    size = 3 * 1024 * 1024
    to_host = rng.randbytes(size)
    to_line = rng.randbytes(size)

    # A pseudo-terminal holds only about 4 KiB unread: write ahead of the host by at most that.
    received = bytearray()
    progress = threading.Condition()
    failures = []

    def write_line():
        sent = 0
        try:
            while sent < size:
                with progress:
                    assert progress.wait_for(lambda: sent - len(received) <= 2048, WAIT)
                chunk = to_host[sent:sent + rng.randint(1, 1024)]
                line.write(chunk)
                sent += len(chunk)
        except Exception as failure:  # reported by the main thread
            failures.append(failure)

    def collect_host():
        try:
            while len(received) < size:
                message = connection.recv()
                assert isinstance(message, bytes) and len(message) >= 2 and message[0] == 5
                with progress:
                    received.extend(message[1:])
                    progress.notify()
        except Exception as failure:
            failures.append(failure)

    line_data = bytearray()

    def read_line():
        try:
            line_data.extend(line.read_exactly(size, timeout=120))
        except Exception as failure:
            failures.append(failure)

    messages, offset = [], 0
    while offset < size:
        length = rng.choice([1, 2, 100, 4096, 4097, 70000, rng.randint(1, 9000)])
        messages.append(bytes([rng.randrange(256)]) + to_line[offset:offset + length - 1])
        offset += max(length - 1, 0)
    workers = [threading.Thread(target=job, daemon=True)
               for job in (write_line, collect_host, read_line)]
    for worker in workers:
        worker.start()
    connection.send_all(messages)
    for worker in workers:
        worker.join(180)
    assert not failures, failures
    assert bytes(received) == to_host
    assert bytes(line_data) == to_line


def test_stdout_on_a_closed_pipe_is_fatal_at_the_first_live_line(agents, host, line):
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        agent = agents("--port", line.path, "--host", host.url, stdout=write_end)
    finally:
        os.close(write_end)
    connection = host.next_connection()
    connection.recv()
    connection.send('{"t":"attached","device_id":"d","url":"u"}')
    assert agent.process.wait(WAIT) == 101
    report = agent.err.wait_for(b"korvex-agent: fatal error")
    assert report.endswith(b": failed printing to stdout: Broken pipe (os error 32)\n")

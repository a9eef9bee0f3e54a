"""Whole sessions against the real binary: a pseudo-terminal as the serial device and a real
WebSocket host on loopback."""

import json
import os
import queue
import random
import re
import subprocess
import threading
import time
import tty

import pytest

from helpers import Agent, LineStream, Pty, SilentHost, can_lock
from ws_host import (WAIT, WsHost, answer_handshake, line_is_quiet, read_line_exactly,
                     server_frame)

LIVE = "\u2714 Korvex live: device "
ENDED = "session ended; reconnecting\u2026"
BANNER = re.compile(r"korvex-agent: port=.*")


@pytest.fixture
def host():
    server = WsHost()
    yield server
    server.stop()


@pytest.fixture
def line():
    pty = Pty()
    tty.setraw(pty.slave)  # no echo of bytes written before the agent configures the line
    yield pty
    pty.close()


@pytest.fixture
def agents(agent_bin):
    started = []

    def start(*args, env=None):
        agent = Agent(agent_bin, *args, env=env)
        started.append(agent)
        return agent

    yield start
    for agent in started:
        agent.stop()


def lines(stream, start, count):
    """The `count` lines of a stream from index `start` on, once they have all come."""
    stream.wait_for(lambda _: True, start=start + count - 1)
    return stream.texts()[start:start + count]


def start_session(agents, host, line, *options, env=None):
    """Starts the agent and returns it with the host's side of its first session, hello taken."""
    agent = agents("--port", line.path, "--host", host.url, *options, env=env)
    connection = host.next_connection()
    hello = connection.recv()
    assert isinstance(hello, str), "the hello is a text message"
    return agent, connection, hello


def banner_key(agent):
    index, _ = agent.stderr.wait_for(BANNER)
    return agent.stderr.texts()[index].rsplit(" key=", 1)[1]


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


# The systemd credential "secret" (None: no such file) sits between --secret and the environment.
@pytest.mark.parametrize("options, credential, env, secret", [
    ([], b"from-cred\n", {"KORVEX_AGENT_SECRET": "env"}, "from-cred"),  # before the environment
    (["--secret", "opt"], b"cred", {}, "opt"),                          # after the option
    ([], b"", {"KORVEX_AGENT_SECRET": "env"}, ""),                      # empty is a secret too
    ([], b"ab\xff", {"KORVEX_AGENT_SECRET": "env"}, "env"),             # not UTF-8: as if absent
    ([], None, {"KORVEX_AGENT_SECRET": "env"}, "env"),                  # no file
])
def test_hello_carries_the_secret_credential(agents, host, line, tmp_path, options, credential,
                                             env, secret):
    if credential is not None:
        (tmp_path / "secret").write_bytes(credential)
    env = dict(env, CREDENTIALS_DIRECTORY=str(tmp_path))
    agent, _, hello = start_session(agents, host, line, *options, env=env)
    assert hello == hello_of(115200, line.path, banner_key(agent), secret)


def test_secret_credential_is_read_at_every_session(agents, host, line, tmp_path):
    (tmp_path / "secret").write_text("first")
    agent, connection, hello = start_session(agents, host, line,
                                             env={"CREDENTIALS_DIRECTORY": str(tmp_path)})
    assert '"secret":"first"' in hello
    (tmp_path / "secret").write_text("second")
    connection.close()
    assert '"secret":"second"' in host.next_connection().recv()


def test_unreadable_secret_credential_fails_the_session(agents, host, line, tmp_path):
    (tmp_path / "secret").mkdir()
    agent = agents("--port", line.path, "--host", host.url,
                   env={"CREDENTIALS_DIRECTORY": str(tmp_path)})
    agent.stderr.wait_for(f"error: cannot read the credential {tmp_path}/secret: "
                          "Is a directory (os error 21); reconnecting in 1s")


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
        assert 2 <= len(message) <= 4097 and message[0] == lane, message[:16]
        data += message[1:]
    assert len(data) == size
    return data


@pytest.mark.parametrize("options, lane", [([], 0), (["--lane", "3"], 3)])
def test_serial_reads_reach_the_host_lane_tagged(agents, host, line, options, lane):
    _, connection, _ = start_session(agents, host, line, *options)
    line.send(b"\x01\x02\x03\x04\x05")
    assert read_host_payload(connection, lane, 5) == b"\x01\x02\x03\x04\x05"
    line.send(b"\xff\x00\n")
    assert read_host_payload(connection, lane, 3) == b"\xff\x00\n"


def read_client_frame(connection):
    """One masked frame from the agent on a bare TCP connection: (opcode, unmasked payload)."""
    def exactly(count):
        data = b""
        while len(data) < count:
            chunk = connection.recv(count - len(data))
            assert chunk, "the agent closed the connection"
            data += chunk
        return data

    first, second = exactly(2)
    length = second & 0x7F
    assert length != 127, "no frame here needs a 64-bit length"
    if length == 126:
        length = int.from_bytes(exactly(2), "big")
    mask = exactly(4)
    payload = bytes(b ^ mask[i % 4] for i, b in enumerate(exactly(length)))
    return first & 0x0F, payload


def test_serial_bytes_that_arrive_while_connecting_follow_the_hello(agents, line):
    with SilentHost() as bare:
        agents("--port", line.path, "--host", bare.url)
        # The agent connects only once its port is open and set.
        bare.wait_for_connection()
        line.send(b"early")  # waits in the device until the session reads it
        connection = bare.connections[0]
        connection.settimeout(WAIT)
        answer_handshake(connection, b"")
        assert read_client_frame(connection)[0] == 0x1  # the hello
        assert read_client_frame(connection) == (0x2, b"\x00early")


def test_serial_bytes_from_before_the_port_was_opened_are_not_relayed(agents, host, line):
    """They came under the settings the device had before the agent set its line (a freshly
    plugged adapter's are cooked: CR turned into LF, DEL erasing): dropped, not relayed edited."""
    line.send(b"stale\r\x7f")
    _, connection, _ = start_session(agents, host, line)
    line.send(b"fresh")
    assert read_host_payload(connection, 0, 5) == b"fresh"


def test_host_binary_messages_lose_their_first_byte(agents, host, line):
    _, connection, _ = start_session(agents, host, line, "--lane", "9")
    connection.send(b"\x07\x41\x42")
    assert read_line_exactly(line, 2) == b"AB"
    connection.send(b"\x07")  # a lane byte alone: nothing to write
    connection.send(b"")  # ignored
    connection.send(b"\x00Z")
    assert read_line_exactly(line, 1) == b"Z"
    assert line_is_quiet(line)


def test_with_xonxoff_the_devices_xoff_holds_the_host_back_until_xon_and_neither_is_relayed(
        agents, host, line):
    _, connection, _ = start_session(agents, host, line, env={"KORVEX_AGENT_FLOW": "xonxoff"})
    line.send(b"a\x13b")
    # "b" came after the XOFF: once it is at the host, the line has stopped the agent's output.
    assert read_host_payload(connection, 0, 2) == b"ab"
    connection.send(b"\x00held")
    assert line_is_quiet(line)
    line.send(b"\x11c")
    assert read_line_exactly(line, 4) == b"held"
    assert read_host_payload(connection, 0, 1) == b"c"


def test_host_pings_are_answered_and_reach_neither_line_nor_console(agents, host, line):
    agent, connection, _ = start_session(agents, host, line)
    connection.ping(b"are you there")
    connection.send(b"\x00after")
    assert read_line_exactly(line, 5) == b"after"
    assert line_is_quiet(line)
    assert agent.stdout.texts() == [] and len(agent.stderr.texts()) == 1


def test_host_is_served_while_the_serial_line_never_falls_silent(agents, host, line):
    """A device that chatters without a pause keeps a read waiting at every turn of the pump;
    host messages and pings must get through all the same, a message larger than the line's
    buffers too."""
    _, connection, _ = start_session(agents, host, line)
    draining = threading.Event()
    draining.set()

    def drain_host():
        while draining.is_set():
            try:
                connection.recv(timeout=0.5)
            except queue.Empty:
                pass

    drain = threading.Thread(target=drain_host, daemon=True)
    drain.start()
    # Blocking writes from a process of its own keep the line's buffer full at every turn.
    with subprocess.Popen(["yes", "0123456789abcdef"], stdout=line.master) as chatter:
        try:
            connection.ping(b"still there?")
            connection.send(b"\x00through")
            assert read_line_exactly(line, 7) == b"through"
            large = random.Random(5).randbytes(256 * 1024)
            connection.send(b"\x00" + large)
            assert read_line_exactly(line, len(large)) == large
        finally:
            chatter.kill()
            draining.clear()
            drain.join(WAIT)


def test_attached_and_error_messages_are_printed(agents, host, line):
    agent, connection, _ = start_session(agents, host, line)
    connection.send(json.dumps({"t": "attached", "device_id": "dev-1",
                                "url": "https://k.example/w/1",
                                "drive_url": "https://k.example/d/1"}))
    connection.send('{"t":"attached","device_id":"dev-2","url":"u2"}')
    connection.send('{"t":"error","reason":"source \\"x\\" is unknown"}')
    connection.send('{"t":"attached","device_id":"dev-3","drive_url":""}')
    assert lines(agent.stdout, 0, 7) == [
        LIVE + "dev-1", "  Watch/share: https://k.example/w/1", "  Drive:       https://k.example/d/1",
        LIVE + "dev-2", "  Watch/share: u2",
        LIVE + "dev-3", "  Watch/share: ",
    ]
    assert lines(agent.stdout, 7, 1) == ["  Drive:       "]
    assert lines(agent.stderr, 1, 1) == ['host error: source "x" is unknown']


def is_control(character):
    return ord(character) < 0x20 or 0x7F <= ord(character) <= 0x9F


def test_host_fields_reach_the_console_without_control_characters(agents, host, line):
    # ESC sequences that retitle and clear the terminal, BEL, a CR and LF that forge a line, NUL,
    # DEL and CSI (U+009B); then a field far too long to print whole.
    hostile = "a\x1b]0;owned\x07\x1b[2J\r\nerror: forged\x00\x7f\u009b2J \u2714\u00fc"
    shown = r"a\u001b]0;owned\u0007\u001b[2J\r\nerror: forged\u0000\u007f\u009b2J " "\u2714\u00fc"
    agent, connection, _ = start_session(agents, host, line)
    connection.send(json.dumps({"t": "attached", "device_id": hostile, "url": hostile,
                                "drive_url": hostile}))
    connection.send(json.dumps({"t": "error", "reason": hostile}))
    connection.send(json.dumps({"t": "error", "reason": "r" * 100_000}))
    assert lines(agent.stdout, 0, 3) == [LIVE + shown, "  Watch/share: " + shown,
                                         "  Drive:       " + shown]
    assert lines(agent.stderr, 1, 2) == [
        "host error: " + shown, "host error: " + "r" * 4096 + "\u2026[95904 bytes cut]"]
    for text in agent.stdout.texts() + agent.stderr.texts():
        assert not any(map(is_control, text)), text


def test_invalid_host_texts_are_silent_and_the_session_goes_on(agents, host, line):
    agent, connection, _ = start_session(agents, host, line)
    for text in ['', 'not json', '[]', '"error"', '{"t":"Error"}', '{"t":1}', '{"t":null}',
                 '{"reason":"x"}', '{"t":" error"}', '{"t":"error"}{"t":"error"}',
                 '{"t":"error"} x', "\ufeff" + '{"t":"error"}',
                 '{"t":"error","x":' + "[" * 128 + "]" * 128 + "}"]:
        connection.send(text)
    # Messages are handled in order: the markers are the first lines of their streams.
    connection.send('{"t":"error","reason":"marker"}')
    connection.send('{"t":"attached","device_id":"marker"}')
    assert lines(agent.stderr, 1, 1) == ["host error: marker"]
    assert lines(agent.stdout, 0, 1) == [LIVE + "marker"]
    line.send(b"still here")
    assert read_host_payload(connection, 0, 10) == b"still here"


def test_host_close_ends_the_session_with_success_and_a_new_one_follows(agents, host, line):
    agent, connection, first_hello = start_session(agents, host, line)
    connection.close()
    _, ended = agent.stderr.wait_for(ENDED)
    second = host.next_connection()
    assert second.recv() == first_hello
    # The supervisor's first back-off is 1 s; the line is printed before it sleeps.
    assert time.monotonic() - ended > 0.5
    line.send(b"again")
    assert read_host_payload(second, 0, 5) == b"again"


def test_host_dropping_tcp_is_an_error_and_retried(agents, host, line):
    agent, connection, first_hello = start_session(agents, host, line)
    connection.drop()
    agent.stderr.wait_for(re.compile(r"error: .*; reconnecting in 1s"))
    assert host.next_connection().recv() == first_hello


def test_serial_end_of_file_is_an_error_and_retried(agents, host, line):
    agent, connection, _ = start_session(agents, host, line)
    line.hang_up()
    index, _ = agent.stderr.wait_for(re.compile("error: .*"))
    assert agent.stderr.texts()[index] == "error: serial port closed (EOF); reconnecting in 1s"
    assert connection.closed.wait(WAIT)
    # The device is gone for good: the next session fails to open it.
    index, _ = agent.stderr.wait_for(re.compile("error: .*"), start=index + 1)
    assert agent.stderr.texts()[index] == "error: No such file or directory; reconnecting in 2s"


def test_device_is_free_between_sessions(agents, host, line):
    agent, connection, _ = start_session(agents, host, line)
    connection.close()
    agent.stderr.wait_for(ENDED)
    # The back-off may run out before the test gets here on a loaded machine: then close the
    # next session as well and try again.
    deadline = time.monotonic() + WAIT
    while not can_lock(line.path):
        assert time.monotonic() < deadline, "the device stayed taken"
        host.next_connection().close()


def test_host_message_in_the_handshake_packet_is_printed(agents, line):
    attached = b'{"t":"attached","device_id":"early","url":"https://k.example/w/e"}'
    with SilentHost() as bare:
        agent = agents("--port", line.path, "--host", bare.url)
        bare.wait_for_connection()
        request = answer_handshake(bare.connections[0], server_frame(0x1, attached))
        assert request.startswith(b"GET /agent/socket HTTP/1.1\r\n")
        assert lines(agent.stdout, 0, 2) == [LIVE + "early", "  Watch/share: https://k.example/w/e"]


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
                sent += os.write(line.master, to_host[sent:sent + rng.randint(1, 1024)])
        except Exception as failure:  # reported by the main thread
            failures.append(failure)

    def collect_host():
        try:
            while len(received) < size:
                message = connection.recv()
                assert isinstance(message, bytes) and 2 <= len(message) <= 4097 and message[0] == 5
                with progress:
                    received.extend(message[1:])
                    progress.notify()
        except Exception as failure:
            failures.append(failure)

    line_data = bytearray()

    def read_line():
        try:
            line_data.extend(read_line_exactly(line, size, timeout=120))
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


def test_stdout_on_a_closed_pipe_is_fatal_at_the_first_live_line(agent_bin, host, line):
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        process = subprocess.Popen(
            [agent_bin, "--port", line.path, "--host", host.url], stdin=subprocess.DEVNULL,
            stdout=write_end, stderr=subprocess.PIPE, env={"PATH": "/usr/bin:/bin"})
    finally:
        os.close(write_end)
    try:
        stderr = LineStream(process.stderr)
        connection = host.next_connection()
        connection.recv()
        connection.send('{"t":"attached","device_id":"d","url":"u"}')
        assert process.wait(WAIT) == 101
        index, _ = stderr.wait_for(re.compile("korvex-agent: fatal error.*"))
        assert stderr.texts()[index].endswith(
            ": failed printing to stdout: Broken pipe (os error 32)")
    finally:
        if process.poll() is None:
            process.kill()
        process.wait(WAIT)
        process.stderr.close()

"""The agent reports its state to a service manager over NOTIFY_SOCKET (sd_notify's datagrams),
feeds its watchdog, and marks each line's priority when the journal reads its output."""
import json
import os
import re
import socket
import subprocess
import threading
import tty

import pytest

from helpers import Pty
from ws_host import WsHost

WAIT_SECONDS = 30
NEXT_ATTEMPT = r"; next attempt at \d\d:\d\d:\d\d"


@pytest.fixture(params=["path", "abstract"])
def stand_in_manager(request, tmp_path):
    """A datagram socket standing in for systemd; yields it and the NOTIFY_SOCKET value."""
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    if request.param == "path":
        name = str(tmp_path / "notify")
        sock.bind(name)
    else:
        name = f"@korvex-blackbox-{os.getpid()}"
        sock.bind("\0" + name[1:])
    sock.settimeout(WAIT_SECONDS)
    yield sock, name
    sock.close()


def start_agent(agent_bin, tmp_path, notify_socket, port=None, host="ws://127.0.0.1:9",
                stderr=subprocess.PIPE, **env):
    env = {"HOSTNAME": "pi4", "PATH": "/usr/bin:/bin", "NOTIFY_SOCKET": notify_socket, **env}
    # Unless given, nothing listens on port 9 of the loopback host, and the device does not exist.
    return subprocess.Popen(
        [agent_bin, "--port", port or str(tmp_path / "absent-tty"), "--host", host],
        stdout=subprocess.DEVNULL, stderr=stderr, env=env)


def receive_until(sock, last):
    """The datagrams up to and including the first that equals `last`."""
    received = []
    while not received or received[-1] != last:
        received.append(sock.recv(4096))
    return received


def test_ready_then_connecting_then_the_outcome_of_each_session(agent_bin, tmp_path,
                                                                 stand_in_manager):
    sock, name = stand_in_manager
    proc = start_agent(agent_bin, tmp_path, name)
    try:
        banner = proc.stderr.readline()
        outcome = proc.stderr.readline().decode()
        received = [sock.recv(4096) for _ in range(4)]
    finally:
        proc.kill()
        proc.wait()
    assert banner.startswith(b"korvex-agent: port=")
    # The status is the console's outcome line, after the port it is about, with the time of
    # the next attempt in place of the back-off, which would go stale.
    assert outcome == "error: No such file or directory; reconnecting in 1s\n"
    assert received[:2] == [b"READY=1", b"STATUS=connecting"]
    assert re.fullmatch(re.escape(f"STATUS=error: {tmp_path / 'absent-tty'}: No such file or "
                                  "directory") + NEXT_ATTEMPT, received[2].decode())
    assert received[3] == b"STATUS=connecting"


@pytest.fixture(scope="module")
def silent_host():
    """A loopback port that takes a connection, reads what comes and closes without a word: a
    listener that does not speak TLS, or that does not answer a WebSocket upgrade."""
    server = socket.create_server(("127.0.0.1", 0))
    stop = threading.Event()

    def serve():
        while not stop.is_set():
            try:
                connection, _ = server.accept()
            except OSError:
                return
            with connection:
                connection.settimeout(WAIT_SECONDS)
                try:
                    connection.recv(4096)
                except OSError:
                    pass
    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    yield server.getsockname()[1]
    stop.set()
    server.shutdown(socket.SHUT_RDWR)  # wakes the accept
    server.close()
    thread.join(timeout=WAIT_SECONDS)


# (port, host, the console's error line without "; reconnecting in 1s", what the status puts in
# front of it); "{tty}" is a pseudo-terminal, "{absent}" a device that does not exist, "{silent}"
# the silent host's port.
FAILED_SESSIONS = [
    # the serial port: the status names it
    ("{absent}", "ws://127.0.0.1:9", "No such file or directory", "{absent}"),
    ("/dev/null", "ws://127.0.0.1:9", "Inappropriate ioctl for device", "/dev/null"),
    # the host: the status names it as given, without its password
    ("{tty}", "ws://alice:PASS@127.0.0.1:9",
     "IO error: Connection refused (os error 111): Connection refused (os error 111)",
     "ws://alice:***@127.0.0.1:9"),
    ("{tty}", "https://korvex.example.com",
     "URL error: URL scheme not supported: URL scheme not supported",
     "https://korvex.example.com"),
    ("{tty}", "korvex.example.com", "HTTP format error: scheme missing: scheme missing",
     "korvex.example.com"),
    ("{tty}", "ws://korvex.example.com:99999", "HTTP format error: invalid port: invalid port",
     "ws://korvex.example.com:99999"),
    ("{tty}", "/agent", "URL error: No host name in the URL: No host name in the URL", "/agent"),
    # wss:// to a port without TLS
    ("{tty}", "wss://127.0.0.1:{silent}",
     "TLS error: unexpected eof while reading",
     "wss://127.0.0.1:{silent}"),
    # a listener that closes without answering the upgrade
    ("{tty}", "ws://127.0.0.1:{silent}/base",
     "WebSocket protocol error: Handshake not finished: Handshake not finished",
     "ws://127.0.0.1:{silent}/base"),
]


@pytest.mark.parametrize("port, host, error, place", FAILED_SESSIONS)
def test_the_status_names_the_port_or_the_host_the_error_line_does_not(
        agent_bin, tmp_path, stand_in_manager, silent_host, port, host, error, place):
    sock, name = stand_in_manager
    line = Pty()
    names = {"tty": line.path, "absent": str(tmp_path / "absent-tty"), "silent": silent_host}
    port, host, place = (text.format(**names) for text in (port, host, place))
    proc = start_agent(agent_bin, tmp_path, name, port=port, host=host)
    try:
        proc.stderr.readline()  # the banner
        outcome = proc.stderr.readline().decode()
        received = receive_until(sock, b"STATUS=connecting")
        received += receive_until(sock, b"STATUS=connecting")
    finally:
        proc.kill()
        proc.wait()
        line.close()
    # The console's line is the fixed text; the status adds where it happened.
    assert outcome == f"error: {error}; reconnecting in 1s\n"
    assert re.fullmatch(re.escape(f"STATUS=error: {place}: {error}") + NEXT_ATTEMPT,
                        received[-2].decode()), received


def test_a_refusing_host_leaves_its_reason_in_the_status(agent_bin, tmp_path, stand_in_manager):
    sock, name = stand_in_manager
    host = WsHost()
    line = Pty()
    tty.setraw(line.slave)
    proc = start_agent(agent_bin, tmp_path, name, port=line.path, host=host.url,
                       stderr=subprocess.DEVNULL)
    try:
        connection = host.next_connection()
        assert json.loads(connection.recv())["t"] == "hello"
        connection.send('{"t":"error","reason":"wrong secret"}')
        connection.close()
        received = receive_until(sock, b"STATUS=connecting")[1:]
        received += receive_until(sock, b"STATUS=connecting")
    finally:
        proc.kill()
        proc.wait()
        host.stop()
        line.close()
    # The session ended without an error of its own; the reason is the host's.
    assert received[0] == b"STATUS=connecting"
    assert re.fullmatch("STATUS=error: host error: wrong secret" + NEXT_ATTEMPT,
                        received[1].decode()), received
    # The next session, which the host did not refuse, does not repeat it.
    assert received[2] == b"STATUS=connecting"


def datagrams_of_the_first_session(agent_bin, tmp_path, stand_in_manager, **env):
    """What the agent sends from its start until the second session begins to connect."""
    sock, name = stand_in_manager
    proc = start_agent(agent_bin, tmp_path, name, **env)
    try:
        received = receive_until(sock, b"STATUS=connecting")
        received += receive_until(sock, b"STATUS=connecting")
    finally:
        proc.kill()
        proc.wait()
    return received


def test_the_watchdog_is_fed_from_the_loop_when_it_is_meant_for_the_agent(agent_bin, tmp_path,
                                                                         stand_in_manager):
    # About ten keep-alives come during the first back-off of one second; half of them is
    # enough on a loaded machine.
    received = datagrams_of_the_first_session(agent_bin, tmp_path, stand_in_manager,
                                              WATCHDOG_USEC="100000")
    assert received.count(b"WATCHDOG=1") >= 5
    assert set(received) - {b"WATCHDOG=1"} == {b"READY=1", b"STATUS=connecting"} | {
        r for r in received if r.startswith(b"STATUS=error: ")}


@pytest.mark.parametrize("pid", ["1", "not-a-pid"])
def test_no_watchdog_keep_alives_meant_for_another_process(agent_bin, tmp_path, stand_in_manager,
                                                          pid):
    received = datagrams_of_the_first_session(agent_bin, tmp_path, stand_in_manager,
                                              WATCHDOG_USEC="100000", WATCHDOG_PID=pid)
    assert b"WATCHDOG=1" not in received


def journal_stream_of(fd):
    status = os.fstat(fd)
    return f"{status.st_dev}:{status.st_ino}"


@pytest.mark.parametrize("journal_reads_stderr", [True, False])
def test_lines_carry_their_priority_only_when_the_journal_reads_them(agent_bin, tmp_path,
                                                                    journal_reads_stderr):
    read_end, write_end = os.pipe()
    # Another file's identity, as when the journal stream was handed down but stderr redirected.
    other = tmp_path / "other"
    other.write_bytes(b"")
    named = journal_stream_of(write_end) if journal_reads_stderr else journal_stream_of(
        os.open(other, os.O_RDONLY))
    proc = start_agent(agent_bin, tmp_path, "", stderr=write_end, JOURNAL_STREAM=named)
    os.close(write_end)
    try:
        with os.fdopen(read_end, "rb") as stderr:
            lines = [stderr.readline().decode() for _ in range(2)]
    finally:
        proc.kill()
        proc.wait()
    banner = f"korvex-agent: port={tmp_path / 'absent-tty'} baud=115200 " \
             "host=ws://127.0.0.1:9 key=pi4-"
    prefixes = ("<6>", "<3>") if journal_reads_stderr else ("", "")
    assert lines[0].startswith(prefixes[0] + banner)
    assert lines[1].startswith(prefixes[1] + "error: ")
    assert lines[1].endswith("; reconnecting in 1s\n")


def test_a_usage_error_is_an_error_in_the_journal_on_every_line(agent_bin):
    read_end, write_end = os.pipe()
    completed = subprocess.run([agent_bin, "--bogus"], stderr=write_end, stdout=subprocess.DEVNULL,
                               env={"PATH": "/usr/bin:/bin",
                                    "JOURNAL_STREAM": journal_stream_of(write_end)},
                               timeout=60)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as stderr:
        lines = stderr.read().decode().splitlines(keepends=True)
    assert completed.returncode == 2
    # The writer says the whole message is an error; the journal does not guess it per line.
    assert lines[0] == "<3>error: unexpected argument '--bogus' found\n"
    assert "<3>Usage: korvex-agent [OPTIONS] --port <PORT>\n" in lines
    assert all(line.startswith("<3>") for line in lines)

"""The agent reports its state to a service manager over NOTIFY_SOCKET (sd_notify's datagrams)."""
import os
import socket
import subprocess

import pytest

WAIT_SECONDS = 30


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


def start_agent(agent_bin, tmp_path, notify_socket):
    env = {"HOSTNAME": "pi4", "PATH": "/usr/bin:/bin", "NOTIFY_SOCKET": notify_socket}
    # Nothing listens on port 9 of the loopback host, and the device does not exist.
    return subprocess.Popen(
        [agent_bin, "--port", str(tmp_path / "absent-tty"), "--host", "ws://127.0.0.1:9"],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)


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
    # The status is the console's outcome line without its back-off, which would go stale.
    if outcome.startswith("error: "):
        assert outcome.endswith("; reconnecting in 1s\n")
        expected = outcome[: -len("; reconnecting in 1s\n")]
    else:
        assert outcome == "session ended; reconnecting\u2026\n"
        expected = "session ended"
    assert received == [b"READY=1", b"STATUS=connecting", b"STATUS=" + expected.encode(),
                        b"STATUS=connecting"]

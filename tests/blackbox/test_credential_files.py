"""Credential and CA files that an operator may have made wrong: a FIFO without a writer, an
endless device, a file far too large. The agent reads none of them, says which file it refused and
why, and tries again as after any failed session; its event loop never waits on the file. And a
proxy that cannot be reached in time is named as the proxy, not as the host."""

import os
import socket

import pytest

from helpers import Agent, Pty, SilentHost
from ws_host import WsHost
from ws_support import run_client, ws_client_bin, ws_url

__all__ = ["ws_client_bin"]

SECRET_LIMIT = 64 * 1024


@pytest.fixture
def line():
    pty = Pty()
    yield pty
    pty.close()


def peak_memory_kib(agent):
    with open(f"/proc/{agent.proc.pid}/status") as status:
        return int(next(row for row in status if row.startswith("VmHWM:")).split()[1])


def wait_for_two_attempts(agent, message):
    """The error line of the first two sessions: the second shows the loop went on."""
    for delay in (1, 2):
        agent.stderr.wait_for(f"error: {message}; reconnecting in {delay}s")


def make_secret(directory, kind):
    """The credential "secret" as a file of the given kind; the reason the agent gives."""
    path = directory / "secret"
    if kind == "FIFO":
        os.mkfifo(path)
        return "not a regular file (a FIFO)"
    if kind == "/dev/zero":
        path.symlink_to("/dev/zero")
        return "not a regular file (a character device)"
    if kind == "256 MiB":
        with open(path, "wb") as sparse:  # no disk space taken
            sparse.truncate(256 * 1024 * 1024)
        return "larger than 64 KiB"
    if kind == "one byte over the limit":
        path.write_bytes(b"s" * (SECRET_LIMIT + 1))
        return "larger than 64 KiB"
    raise ValueError(kind)


@pytest.mark.parametrize("kind", ["FIFO", "/dev/zero", "256 MiB", "one byte over the limit"])
def test_a_secret_that_is_no_small_regular_file_fails_the_session(agent_bin, line, tmp_path,
                                                                  kind):
    reason = make_secret(tmp_path, kind)
    host = WsHost()
    try:
        with Agent(agent_bin, "--port", line.path, "--host", host.url,
                   env={"CREDENTIALS_DIRECTORY": str(tmp_path)}) as agent:
            wait_for_two_attempts(agent, f"cannot read the credential {tmp_path}/secret: {reason}")
            # No hello was sent on either connection, and nothing grew: an endless or huge file
            # read whole would take hundreds of MiB.
            for _ in range(2):
                connection = host.next_connection()
                assert connection.closed.wait(30)
                assert connection.messages.empty()
            assert peak_memory_kib(agent) < 64 * 1024
    finally:
        host.stop()


def test_a_secret_at_the_limit_is_sent(agent_bin, line, tmp_path):
    (tmp_path / "secret").write_bytes(b"s" * SECRET_LIMIT)
    host = WsHost()
    try:
        with Agent(agent_bin, "--port", line.path, "--host", host.url,
                   env={"CREDENTIALS_DIRECTORY": str(tmp_path)}):
            assert '"secret":"' + "s" * SECRET_LIMIT + '"' in host.next_connection().recv()
    finally:
        host.stop()


def test_a_credentials_directory_named_to_forge_a_line_is_shown_escaped(agent_bin, line,
                                                                         tmp_path):
    # An ESC that would turn the terminal red and a line end followed by a line of its own.
    directory = tmp_path / "creds\x1b[31m\nerror: forged"
    directory.mkdir()
    make_secret(directory, "FIFO")
    host = WsHost()
    try:
        with Agent(agent_bin, "--port", line.path, "--host", host.url,
                   env={"CREDENTIALS_DIRECTORY": str(directory)}) as agent:
            shown = f"{tmp_path}/creds\\u001b[31m\\nerror: forged/secret"
            wait_for_two_attempts(agent, f"cannot read the credential {shown}: "
                                         "not a regular file (a FIFO)")
            assert not [text for text in agent.stderr.texts() if text.startswith("error: forged")]
            assert not [text for text in agent.stderr.texts() if "\x1b" in text]
    finally:
        host.stop()


@pytest.mark.parametrize("setting", ["KORVEX_AGENT_CA_FILE", "credential"])
def test_a_fifo_as_the_ca_fails_each_session_without_blocking(agent_bin, line, tmp_path, setting):
    os.mkfifo(tmp_path / "ca")
    if setting == "KORVEX_AGENT_CA_FILE":
        env, name = {"KORVEX_AGENT_CA_FILE": str(tmp_path / "ca")}, f"the CA file {tmp_path}/ca"
    else:
        env = {"CREDENTIALS_DIRECTORY": str(tmp_path)}
        name = "the ca credential (/etc/credstore/korvex-agent.ca for the packaged unit)"
    # The CA is read once TCP is up, before the TLS handshake: a listener that never answers is
    # host enough.
    with SilentHost() as host:
        url = host.url.replace("ws://", "wss://")
        with Agent(agent_bin, "--port", line.path, "--host", url, env=env) as agent:
            wait_for_two_attempts(agent, f"TLS error: cannot load {name}: "
                                         "not a regular file (a FIFO)")
            host.wait_for_connection(2)


def full_listener():
    """A loopback listener whose accept queue is full: the kernel drops every further SYN, as a
    firewall that drops packets would, and a connection attempt waits until given up on."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    filling = socket.create_connection(listener.getsockname(), timeout=5)
    probe = socket.socket()
    probe.settimeout(1)
    try:
        probe.connect(listener.getsockname())
        pytest.skip("this kernel answers SYNs on a full accept queue")
    except (socket.timeout, TimeoutError):
        pass
    finally:
        probe.close()
    return listener, filling


def test_a_proxy_that_drops_packets_is_named_when_the_set_up_times_out(ws_client_bin):
    """30 s: the set-up limit has no test seam."""
    listener, filling = full_listener()
    try:
        proxy = f"http://127.0.0.1:{listener.getsockname()[1]}"
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "http_proxy": proxy}
        status, lines = run_client(ws_client_bin, ws_url(1), env=env)
    finally:
        filling.close()
        listener.close()
    assert (status, lines) == (1, ["error proxy error: TCP connect timed out: "
                                   "Connection timed out (os error 110)"])

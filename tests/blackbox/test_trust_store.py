"""The default trust store is read by name, not parsed whole, yet trusts exactly what OpenSSL's
own default does: every certificate of the bundle file (SSL_CERT_FILE) wherever it lies in the
file, the hashed directory (SSL_CERT_DIR) besides it, nothing of a bundle OpenSSL refuses, a root
reached through an intermediate the host sends, and the bundle as it is at each session when it
is replaced while the agent runs."""

import os
import ssl
import subprocess
import tty

import pytest
import websockets

from helpers import Agent, Pty
from ws_host import WsHost
from ws_support import (CertificateAuthority, RawServer, described, echo_then_close, run_client,
                        ws_client_bin, ws_url)

__all__ = ["ws_client_bin"]

CONNECTED = ["connected", described("text", b"hi"), described("close", b""), "end"]
UNTRUSTED = "error TLS error: certificate verify failed: unable to get local issuer certificate"


def openssl(*arguments):
    subprocess.run(["openssl", *map(str, arguments)], check=True, capture_output=True)


@pytest.fixture(scope="module")
def authorities(tmp_path_factory):
    """The host's CA, and others that only fill the bundle (each with a subject of its own)."""
    host = CertificateAuthority(tmp_path_factory.mktemp("host-ca"))
    others = []
    for number in range(6):
        directory = tmp_path_factory.mktemp(f"other-ca-{number}")
        ca = directory / "ca.pem"
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                "-nodes", "-keyout", directory / "ca.key", "-out", ca, "-days", "2", "-subj",
                f"/CN=korvex filler CA {number}")
        others.append(ca.read_bytes())
    return host, others


@pytest.fixture(scope="module")
def chained(tmp_path_factory):
    """A root, an intermediate it signs and a host certificate the intermediate signs; the host
    sends its certificate and the intermediate."""
    directory = tmp_path_factory.mktemp("chain")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    ca_extensions = directory / "ca.ext"
    ca_extensions.write_text("basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign\n")
    host_extensions = directory / "host.ext"
    host_extensions.write_text("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    openssl("req", "-x509", *ec, "-keyout", directory / "root.key", "-out", directory / "root.pem",
            "-days", "2", "-subj", "/CN=korvex chain root")
    openssl("req", *ec, "-keyout", directory / "mid.key", "-out", directory / "mid.csr", "-subj",
            "/CN=korvex chain intermediate")
    openssl("x509", "-req", "-in", directory / "mid.csr", "-CA", directory / "root.pem", "-CAkey",
            directory / "root.key", "-CAcreateserial", "-out", directory / "mid.pem", "-days", "2",
            "-extfile", ca_extensions)
    openssl("req", *ec, "-keyout", directory / "host.key", "-out", directory / "host.csr", "-subj",
            "/CN=korvex chained host")
    openssl("x509", "-req", "-in", directory / "host.csr", "-CA", directory / "mid.pem", "-CAkey",
            directory / "mid.key", "-CAcreateserial", "-out", directory / "host.pem", "-days", "2",
            "-extfile", host_extensions)
    (directory / "host-chain.pem").write_bytes(
        (directory / "host.pem").read_bytes() + (directory / "mid.pem").read_bytes())
    return directory


def store_env(bundle, directory):
    env = {name: value for name, value in os.environ.items()
           if name not in ("KORVEX_AGENT_CA_FILE", "CREDENTIALS_DIRECTORY")}
    env.update(SSL_CERT_FILE=str(bundle), SSL_CERT_DIR=str(directory))
    return env


def connect(ws_client_bin, server_context, env):
    with RawServer(echo_then_close, ssl_context=server_context) as server:
        return run_client(ws_client_bin, ws_url(server.port, "wss", "localhost"),
                          "--send", "text:6869", env=env)


BROKEN_BLOCK = b"-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n"


# name: (the bundle made of the host's CA and the others, whether the hashed directory holds the
# host's CA, whether the host is trusted)
CASES = {
    # the host's CA among others, first, in the middle and last
    "first": (lambda ca, others: ca + b"".join(others), False, True),
    "middle": (lambda ca, others: b"".join(others[:3]) + ca + b"".join(others[3:]), False, True),
    "last": (lambda ca, others: b"".join(others) + ca, False, True),
    # text between the blocks and CRLF line ends, as some bundles carry them
    "comments and CRLF": (lambda ca, others: (b"# a bundle\n" + b"\n# next\n".join(
        others[:2] + [ca])).replace(b"\n", b"\r\n"), False, True),
    # the host's CA only in the hashed directory: it is consulted besides the bundle
    "directory only": (lambda ca, others: b"".join(others), True, True),
    # neither holds it
    "nowhere": (lambda ca, others: b"".join(others), False, False),
    # a block OpenSSL refuses makes it refuse the whole file: nothing of it is trusted
    "refused bundle": (lambda ca, others: b"".join(others[:2]) + BROKEN_BLOCK + ca, False, False),
    "empty": (lambda ca, others: b"", False, False),
}


@pytest.mark.parametrize("case", CASES)
def test_the_bundle_and_the_directory_trust_what_they_hold(ws_client_bin, authorities, tmp_path,
                                                            case):
    host, others = authorities
    make_bundle, in_directory, trusted = CASES[case]
    bundle = tmp_path / "bundle.pem"
    bundle.write_bytes(make_bundle(host.ca.read_bytes(), others))
    directory = tmp_path / "certs"
    directory.mkdir()
    if in_directory:
        (directory / "host-ca.pem").write_bytes(host.ca.read_bytes())
        openssl("rehash", directory)
    status, lines = connect(ws_client_bin, host.server_context(), store_env(bundle, directory))
    assert (status, lines) == ((0, CONNECTED) if trusted else (1, [UNTRUSTED]))


def test_a_root_in_the_bundle_is_reached_through_the_hosts_intermediate(ws_client_bin, authorities,
                                                                        chained, tmp_path):
    _, others = authorities
    bundle = tmp_path / "bundle.pem"
    bundle.write_bytes(b"".join(others[:3]) + (chained / "root.pem").read_bytes() +
                       b"".join(others[3:]))
    empty = tmp_path / "certs"
    empty.mkdir()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(chained / "host-chain.pem", chained / "host.key")
    status, lines = connect(ws_client_bin, context, store_env(bundle, empty))
    assert (status, lines) == (0, CONNECTED)

    # The intermediate alone in the bundle is not a trust anchor.
    bundle.write_bytes((chained / "mid.pem").read_bytes())
    status, lines = connect(ws_client_bin, context, store_env(bundle, empty))
    assert status == 1 and lines[0].startswith("error TLS error: certificate verify failed")


def test_a_bundle_that_is_a_fifo_adds_nothing_and_waits_for_nothing(ws_client_bin, authorities,
                                                                  tmp_path):
    # Opened and read by OpenSSL, a FIFO that no one writes to would hold the event loop for ever.
    host, _ = authorities
    bundle = tmp_path / "bundle.pem"
    os.mkfifo(bundle)
    directory = tmp_path / "certs"
    directory.mkdir()
    (directory / "host-ca.pem").write_bytes(host.ca.read_bytes())
    openssl("rehash", directory)
    status, lines = connect(ws_client_bin, host.server_context(), store_env(bundle, directory))
    assert (status, lines) == (0, CONNECTED)


class TlsHost(WsHost):
    """The WebSocket host of test_session, over TLS with `context`."""

    def __init__(self, context):
        self._context = context
        super().__init__()
        self.url = f"wss://localhost:{self.port}"

    async def _start(self):
        return await websockets.serve(self._serve, "127.0.0.1", 0, ssl=self._context,
                                      ping_interval=None)


def test_a_bundle_replaced_while_the_agent_runs_counts_from_the_next_session(agent_bin, tmp_path,
                                                                            authorities):
    # update-ca-certificates replaces the bundle; one process keeps its index of the bundle
    # across sessions, so it must notice: the new bundle holds the CA elsewhere. The two CAs have
    # the same subject, so only the key tells them apart.
    _, others = authorities
    (tmp_path / "first").mkdir()
    (tmp_path / "second").mkdir()
    first = CertificateAuthority(tmp_path / "first")
    second = CertificateAuthority(tmp_path / "second")
    bundle = tmp_path / "bundle.pem"
    bundle.write_bytes(first.ca.read_bytes())
    empty = tmp_path / "certs"
    empty.mkdir()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(first.cert, first.key)
    host = TlsHost(context)
    pty = Pty()
    tty.setraw(pty.slave)
    env = {"SSL_CERT_FILE": str(bundle), "SSL_CERT_DIR": str(empty)}
    try:
        with Agent(agent_bin, "--port", pty.path, "--host", host.url, env=env) as agent:
            connection = host.next_connection()
            assert isinstance(connection.recv(), str)  # the hello: the first CA is trusted

            # The host now presents the second CA's certificate; the bundle is replaced (a new
            # file renamed over the old one) by one that trusts only the second CA.
            context.load_cert_chain(second.cert, second.key)
            replacement = tmp_path / "bundle.new"
            replacement.write_bytes(b"".join(others) + second.ca.read_bytes())
            os.rename(replacement, bundle)
            connection.close()
            connection = host.next_connection()
            assert isinstance(connection.recv(), str)  # trusted: the index was made anew

            # Rewritten in place, now without the second CA: the next session is refused.
            bundle.write_bytes(first.ca.read_bytes())
            start = len(agent.stderr.texts())
            connection.close()
            agent.stderr.wait_for(lambda text: "certificate verify failed" in text, start=start)
    finally:
        host.stop()
        pty.close()

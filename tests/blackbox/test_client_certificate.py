"""A client certificate per gateway: Debian's nginx on loopback, with `ssl_verify_client on` and a
CA the test makes, admits the agent by its certificate and proxies the WebSocket to the test host.
The certificate and key come from the credentials directory or the environment, are read at every
session, and each way of getting them wrong gives a line that names the file, then a retry."""

import os
import pathlib
import shutil
import socket
import subprocess
import time

import pytest

from helpers import Agent, Pty
from proxy_support import LoopbackServer, free_port
from ws_host import WsHost, read_line_exactly
from ws_support import (CertificateAuthority, RawServer, echo_then_close, run_client,
                        ws_client_bin, ws_url)

__all__ = ["ws_client_bin"]

START_TIMEOUT = 30.0
RELAYED = 64 * 1024
EC = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"]


def openssl(*arguments, stdin=None):
    subprocess.run(["openssl", *map(str, arguments)], check=True, capture_output=True,
                   input=stdin)


class ClientCa:
    """A CA that signs client certificates, each with a key of its own, made with openssl; `ca`
    signs with explicit dates, so a certificate can be expired."""

    def __init__(self, directory, name):
        self.dir = pathlib.Path(directory) / name
        self.dir.mkdir()
        self.cert = self.dir / "ca.pem"
        self.key = self.dir / "ca.key"
        openssl("req", "-x509", *EC, "-nodes", "-keyout", self.key, "-out", self.cert,
                "-days", "2", "-subj", f"/CN={name}")
        (self.dir / "index.txt").write_text("")
        (self.dir / "serial").write_text("01\n")
        self.config = self.dir / "ca.cnf"
        self.config.write_text(
            "[ca]\ndefault_ca = this\n[this]\n"
            f"dir = {self.dir}\ndatabase = $dir/index.txt\nserial = $dir/serial\n"
            "certificate = $dir/ca.pem\nprivate_key = $dir/ca.key\n"
            "new_certs_dir = $dir\ndefault_md = sha256\npolicy = any\nunique_subject = no\n"
            "copy_extensions = none\n[any]\ncommonName = supplied\n")

    def issue(self, name, start="20250101000000Z", end="20991231000000Z"):
        """(certificate, key) for the gateway `name`, valid from `start` to `end`."""
        key, csr, cert = (self.dir / f"{name}.key", self.dir / f"{name}.csr",
                          self.dir / f"{name}.crt")
        openssl("req", *EC, "-nodes", "-keyout", key, "-out", csr, "-subj", f"/CN={name}")
        openssl("ca", "-batch", "-config", self.config, "-in", csr, "-out", cert, "-notext",
                "-startdate", start, "-enddate", end)
        return cert, key


class Nginx(LoopbackServer):
    """nginx in the foreground for a with block, TLS on a free loopback port, requiring a client
    certificate from `client_ca` (`verify` "optional": asking for one only) and proxying WebSocket
    upgrades to `backend_port`."""

    name = "nginx"

    def __init__(self, directory, server, client_ca, backend_port, verify="on"):
        binary = shutil.which("nginx") or "/usr/sbin/nginx"
        assert os.access(binary, os.X_OK), "nginx is missing: run scripts/bootstrap"
        self.dir = pathlib.Path(directory) / "nginx"
        self.dir.mkdir()
        self.port = free_port()
        self.error_log = self.log = self.dir / "error.log"
        user = "user root root;\n" if os.geteuid() == 0 else ""
        temp = "".join(f"{kind}_temp_path {self.dir}/{kind};\n"
                       for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        config = self.dir / "nginx.conf"
        config.write_text(f"""{user}worker_processes 1;
pid {self.dir}/nginx.pid;
error_log {self.error_log} info;
events {{ worker_connections 64; }}
http {{
  access_log off;
  {temp}
  server {{
    listen 127.0.0.1:{self.port} ssl;
    ssl_certificate {server.cert};
    ssl_certificate_key {server.key};
    ssl_client_certificate {client_ca.cert};
    ssl_verify_client {verify};
    location / {{
      proxy_pass http://127.0.0.1:{backend_port};
      proxy_http_version 1.1;
      proxy_set_header Upgrade $http_upgrade;
      proxy_set_header Connection "upgrade";
      proxy_set_header X-Client-Subject $ssl_client_s_dn;
      proxy_read_timeout 1h;
    }}
  }}
}}
""")
        self.proc = subprocess.Popen([binary, "-p", str(self.dir), "-e", str(self.error_log),
                                      "-c", str(config), "-g", "daemon off;"],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.STDOUT)
        self.url = f"wss://localhost:{self.port}"


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    """The host's CA and certificate, the gateways' CA, and one that nginx does not know."""
    directory = tmp_path_factory.mktemp("client-pki")
    return (CertificateAuthority(directory), ClientCa(directory, "gateway-ca"),
            ClientCa(directory, "stranger-ca"))


@pytest.fixture
def line():
    pty = Pty()
    yield pty
    pty.close()


@pytest.fixture
def gateway(pki, tmp_path):
    """nginx admitting the gateway CA's certificates in front of a WebSocket host."""
    server, gateway_ca, _ = pki
    host = WsHost()
    try:
        with Nginx(tmp_path, server, gateway_ca, host.port) as nginx:
            yield nginx, host
    finally:
        host.stop()


def agent_env(pki, **variables):
    """The host's CA trusted, nothing else of the machine's TLS settings."""
    env = {"SSL_CERT_FILE": str(pki[0].ca), "SSL_CERT_DIR": "/nonexistent"}
    env.update(variables)
    return env


def relay_both_ways(connection, line):
    """64 KiB from the host to the line and 64 KiB from the line to the host, byte-exact."""
    to_line = bytes(range(256)) * (RELAYED // 256)
    connection.send_all([b"\x00" + to_line[i:i + 4096] for i in range(0, RELAYED, 4096)])
    assert read_line_exactly(line, RELAYED) == to_line
    to_host = bytes(reversed(to_line))
    line.send(to_host)
    received = b""
    while len(received) < RELAYED:
        message = connection.recv()
        assert isinstance(message, bytes) and message[:1] == b"\x00"
        received += message[1:]
    assert received == to_host


@pytest.mark.parametrize("source", ["environment", "credentials"])
def test_the_right_certificate_is_admitted_and_relays(agent_bin, pki, gateway, line, tmp_path,
                                                      source):
    nginx, host = gateway
    cert, key = pki[1].issue(f"gateway-{source}")
    if source == "environment":
        env = agent_env(pki, KORVEX_AGENT_CLIENT_CERT=str(cert), KORVEX_AGENT_CLIENT_KEY=str(key))
    else:
        credentials = tmp_path / "credentials"
        credentials.mkdir()
        shutil.copy(cert, credentials / "client.crt")
        shutil.copy(key, credentials / "client.key")
        env = agent_env(pki, CREDENTIALS_DIRECTORY=str(credentials))
    with Agent(agent_bin, "--port", line.path, "--host", nginx.url, env=env) as agent:
        connection = host.next_connection()
        assert '"t":"hello"' in connection.recv()
        relay_both_ways(connection, line)
        assert not any(text.startswith("error:") for text in agent.stderr.texts())


def wait_for_two_attempts(agent, message):
    """The error line of the first two sessions: the failure is retried as any other."""
    for delay in (1, 2):
        agent.stderr.wait_for(f"error: {message}; reconnecting in {delay}s")


def encrypted(key, form):
    """The key encrypted with a passphrase, as PKCS#8 or in OpenSSL's older PEM form."""
    out = key.with_name(f"{key.stem}-{form}.key")
    if form == "pkcs8":
        openssl("pkey", "-in", key, "-aes256", "-passout", "pass:secret", "-out", out)
    else:
        openssl("ec", "-in", key, "-aes256", "-passout", "pass:secret", "-out", out)
    return out


def bad_pair(pki, tmp_path, case):
    """(certificate, key, the agent's error, what nginx logs or None) for one way of getting the
    client certificate wrong."""
    _, gateway_ca, stranger_ca = pki
    cert, key = gateway_ca.issue(f"gw-{case.replace(' ', '-')}")
    refused = "HTTP error: 400 Bad Request"  # nginx answers a refused certificate in HTTP
    if case == "another CA":
        cert, key = stranger_ca.issue("gw-stranger")
        return cert, key, refused, "client SSL certificate verify error"
    if case == "expired":
        cert, key = gateway_ca.issue("gw-expired", "20200101000000Z", "20200102000000Z")
        return cert, key, refused, "certificate has expired"
    if case == "mismatched key":
        _, other_key = gateway_ca.issue("gw-other")
        return (cert, other_key, f"TLS error: the client key {other_key} does not match the "
                f"client certificate {cert}", None)
    if case in ("encrypted key (PKCS#8)", "encrypted key (traditional)"):
        locked = encrypted(key, "pkcs8" if "PKCS" in case else "traditional")
        return (cert, locked, f"TLS error: cannot load the client key {locked}: the key is "
                "encrypted, and only an unencrypted key can be used (systemd can encrypt the "
                "credential at rest instead)", None)
    if case == "FIFO as the key":
        fifo = tmp_path / "fifo.key"
        os.mkfifo(fifo)
        return (cert, fifo, f"TLS error: cannot load the client key {fifo}: not a regular file "
                "(a FIFO)", None)
    if case == "missing certificate":
        missing = tmp_path / "missing.crt"
        return (missing, key, f"TLS error: cannot load the client certificate {missing}: "
                "No such file or directory (os error 2)", None)
    if case == "key as the certificate":
        return (key, key, f"TLS error: cannot load the client certificate {key}: no PEM "
                "certificate found", None)
    if case == "certificate as the key":
        return (cert, cert, f"TLS error: cannot load the client key {cert}: no PEM private "
                "key found", None)
    raise ValueError(case)


@pytest.mark.parametrize("case", [
    "another CA",                   # signed by a CA nginx does not trust
    "expired",
    "mismatched key",               # the key of another certificate
    "encrypted key (PKCS#8)",       # never a passphrase prompt
    "encrypted key (traditional)",  # "Proc-Type: 4,ENCRYPTED"
    "FIFO as the key",              # no writer: must not block the loop
    "missing certificate",
    "key as the certificate",
    "certificate as the key",
])
def test_a_wrong_client_certificate_gives_its_line_and_a_retry(agent_bin, pki, gateway, line,
                                                               tmp_path, case):
    nginx, host = gateway
    cert, key, error, logged = bad_pair(pki, tmp_path, case)
    env = agent_env(pki, KORVEX_AGENT_CLIENT_CERT=str(cert), KORVEX_AGENT_CLIENT_KEY=str(key))
    with Agent(agent_bin, "--port", line.path, "--host", nginx.url, env=env) as agent:
        wait_for_two_attempts(agent, error)
        printed = "\n".join(agent.stderr.texts())
    assert host.connections.empty(), "nothing reached the host"
    if key.is_file():
        # Not a line of the key's content, whatever went wrong.
        assert not any(row in printed for row in key.read_text().splitlines()
                       if row and not row.startswith("-----"))
    if logged:
        assert logged in nginx.error_log.read_text()


def test_no_client_certificate_is_refused(agent_bin, pki, gateway, line):
    nginx, host = gateway
    with Agent(agent_bin, "--port", line.path, "--host", nginx.url, env=agent_env(pki)) as agent:
        wait_for_two_attempts(agent, "HTTP error: 400 Bad Request")
    assert "client sent no required SSL certificate" in nginx.error_log.read_text()
    assert host.connections.empty()


def test_a_replaced_certificate_is_used_by_the_next_session(agent_bin, pki, gateway, line,
                                                            tmp_path):
    nginx, host = gateway
    credentials = tmp_path / "credentials"
    credentials.mkdir()
    for name in ("old", "new"):
        cert, key = pki[1].issue(f"gw-renewed-{name}")
        # Replaced as an operator would: a new file renamed over the old one.
        for source, target in ((cert, "client.crt"), (key, "client.key")):
            shutil.copy(source, credentials / f".{target}.new")
            os.replace(credentials / f".{target}.new", credentials / target)
        if name == "old":
            agent = Agent(agent_bin, "--port", line.path, "--host", nginx.url,
                          env=agent_env(pki, CREDENTIALS_DIRECTORY=str(credentials)))
        connection = host.next_connection()
        assert '"t":"hello"' in connection.recv()
        # The certificate nginx saw, as its header to the host names it.
        seen = connection.websocket.request_headers.get("X-Client-Subject")
        assert seen == f"CN=gw-renewed-{name}"
        if name == "old":
            connection.close()
    agent.stop()


class VerifyingServer:
    """openssl s_server for one connection, requiring a certificate of the gateway CA and ending
    the handshake with its alert otherwise (as haproxy's `verify required` does; nginx answers
    in HTTP instead)."""

    def __init__(self, pki, version):
        self.port = free_port()
        server = pki[0]
        self.proc = subprocess.Popen(
            ["openssl", "s_server", "-accept", f"127.0.0.1:{self.port}", "-naccept", "1",
             "-cert", str(server.cert), "-key", str(server.key), "-CAfile", str(pki[1].cert),
             "-Verify", "1", "-verify_return_error", version, "-quiet"],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def __enter__(self):
        deadline = time.monotonic() + START_TIMEOUT
        while True:
            # Probing would use up its one connection: wait for the port to be bound instead.
            with socket.socket() as probe:
                try:
                    probe.bind(("127.0.0.1", self.port))
                except OSError:
                    return self
            assert self.proc.poll() is None and time.monotonic() < deadline, "no s_server"
            time.sleep(0.05)

    def __exit__(self, *exc):
        self.proc.kill()
        self.proc.wait()


# OpenSSL's words for the host's alert, by what the client showed and the version.
ALERTS = {
    ("none", "-tls1_2"): "sslv3 alert handshake failure",  # TLS 1.2 has no alert of its own
    ("none", "-tls1_3"): "tlsv13 alert certificate required",
    ("another CA", "-tls1_2"): "tlsv1 alert unknown ca",
    ("another CA", "-tls1_3"): "tlsv1 alert unknown ca",
    ("expired", "-tls1_2"): "sslv3 alert certificate expired",
    ("expired", "-tls1_3"): "sslv3 alert certificate expired",
}


@pytest.mark.parametrize("version", ["-tls1_2", "-tls1_3"])
@pytest.mark.parametrize("case", ["none", "another CA", "expired"])
def test_a_host_that_refuses_the_certificate_is_quoted(ws_client_bin, pki, version, case):
    # In TLS 1.3 the host's verdict comes after the client's handshake has ended, with the first
    # read of the WebSocket handshake; the line still carries the alert.
    _, gateway_ca, stranger_ca = pki
    if case == "none":
        env = agent_env(pki)
    else:
        issuer = stranger_ca if case == "another CA" else gateway_ca
        dates = ("20200101000000Z", "20200102000000Z") if case == "expired" else ()
        cert, key = issuer.issue(f"alert-{case.replace(' ', '-')}{version}", *dates)
        env = agent_env(pki, KORVEX_AGENT_CLIENT_CERT=str(cert), KORVEX_AGENT_CLIENT_KEY=str(key))
    with VerifyingServer(pki, version) as server:
        status, lines = run_client(ws_client_bin, ws_url(server.port, "wss", "localhost"),
                                   "--send", "text:6869", env=env)
    assert (status, lines) == (1, [f"error TLS error: {ALERTS[case, version]}"])


KEY_CREDENTIAL = ("the client.key credential (/etc/credstore/korvex-agent.client.key for the "
                  "packaged unit)")


@pytest.mark.parametrize("setting, error", [
    # Half a pair in the credentials directory: the missing half is named.
    ("credential client.crt only",
     f"TLS error: cannot load {KEY_CREDENTIAL}: No such file or directory (os error 2)"),
    ("KORVEX_AGENT_CLIENT_CERT only",
     "TLS error: KORVEX_AGENT_CLIENT_CERT is set, KORVEX_AGENT_CLIENT_KEY is not"),
    ("KORVEX_AGENT_CLIENT_KEY only",
     "TLS error: KORVEX_AGENT_CLIENT_KEY is set, KORVEX_AGENT_CLIENT_CERT is not"),
    # ws:// has no TLS: the client certificate settings are not even read.
    ("ws:// with settings that would fail", None),
])
def test_half_a_pair_fails_and_ws_ignores_the_settings(ws_client_bin, pki, tmp_path, setting,
                                                       error):
    cert, key = pki[1].issue(f"half-{setting.split()[0].replace('/', '')}")
    (tmp_path / "client.crt").write_bytes(cert.read_bytes())
    env = {
        "credential client.crt only": agent_env(pki, CREDENTIALS_DIRECTORY=str(tmp_path)),
        "KORVEX_AGENT_CLIENT_CERT only": agent_env(pki, KORVEX_AGENT_CLIENT_CERT=str(cert)),
        "KORVEX_AGENT_CLIENT_KEY only": agent_env(pki, KORVEX_AGENT_CLIENT_KEY=str(key)),
        "ws:// with settings that would fail": agent_env(
            pki, CREDENTIALS_DIRECTORY=str(tmp_path), KORVEX_AGENT_CLIENT_CERT="/nonexistent"),
    }[setting]
    tls = error is not None
    with RawServer(echo_then_close, ssl_context=pki[0].server_context() if tls else None) as host:
        status, lines = run_client(ws_client_bin,
                                   ws_url(host.port, "wss" if tls else "ws", "localhost"),
                                   "--send", "text:6869", env=env)
    if tls:
        assert (status, lines) == (1, [f"error {error}"])
    else:
        assert (status, lines[0]) == (0, "connected")

"""The client through HTTP proxies: real tinyproxy instances on loopback tunnel ws:// and wss://
with CONNECT; the environment picks the proxy and no_proxy bypasses it; a proxy that refuses,
asks for credentials, is not there or never answers gives a "proxy error: ..." of its own, and
no error ever shows the proxy's password."""

import os
import socket
import time

import pytest

from helpers import Agent, Pty
from proxy_support import Tinyproxy, free_port
from ws_host import WsHost
from ws_support import (CertificateAuthority, RawServer, described, echo_then_close, run_client,
                        tcp_server, ws_client_bin, ws_url)

__all__ = ["ws_client_bin"]

CONNECTED = ["connected", described("text", b"hi"), described("close", b""), "end"]
PROXY_VARIABLES = ["http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                   "ALL_PROXY", "no_proxy", "NO_PROXY"]


def client_env(base=None, **variables):
    """The environment without any proxy setting of the machine's, plus `variables`."""
    env = {name: value for name, value in (base or os.environ).items()
           if name not in PROXY_VARIABLES}
    env.update(variables)
    return env


def say_hi(ws_client_bin, url, env):
    return run_client(ws_client_bin, url, "--send", "text:6869", env=env)


def dead_proxy_url():
    return f"http://127.0.0.1:{free_port()}"


@pytest.fixture(scope="module")
def authority(tmp_path_factory):
    return CertificateAuthority(tmp_path_factory.mktemp("proxy-ca"))


def test_ws_through_tinyproxy(ws_client_bin, tmp_path):
    with Tinyproxy(tmp_path) as proxy, RawServer(echo_then_close) as server:
        status, lines = say_hi(ws_client_bin, ws_url(server.port),
                               client_env(http_proxy=proxy.url))
        assert proxy.connect_requests() == [f"127.0.0.1:{server.port}"]
    assert (status, lines) == (0, CONNECTED)
    # The handshake inside the tunnel is the one a direct connection sends.
    assert server.requests[0].startswith(b"GET /agent/socket HTTP/1.1\r\nHost: 127.0.0.1:")


def test_wss_through_tinyproxy_verifies_and_names_the_real_host(ws_client_bin, tmp_path,
                                                                 authority):
    names = []
    context = authority.server_context()
    context.sni_callback = lambda tls, name, _: names.append(name)
    with Tinyproxy(tmp_path) as proxy, RawServer(echo_then_close, ssl_context=context) as server:
        status, lines = say_hi(ws_client_bin, ws_url(server.port, "wss", "localhost"),
                               client_env(authority.client_env(), https_proxy=proxy.url))
        assert proxy.connect_requests() == [f"localhost:{server.port}"]
    assert (status, lines) == (0, CONNECTED)
    assert names == ["localhost"]


def test_wss_through_tinyproxy_still_refuses_an_untrusted_host(ws_client_bin, tmp_path,
                                                               authority):
    stranger = CertificateAuthority(tmp_path)
    with Tinyproxy(tmp_path) as proxy, \
            RawServer(ssl_context=stranger.server_context()) as server:
        status, lines = say_hi(ws_client_bin, ws_url(server.port, "wss", "localhost"),
                               client_env(authority.client_env(), https_proxy=proxy.url))
    assert lines == ["error TLS error: certificate verify failed: "
                     "unable to get local issuer certificate"]
    assert status == 1


@pytest.mark.parametrize("credentials, expected", [
    ("", ["error proxy error: 407 Proxy Authentication Required"]),          # none given
    # tinyproxy's answer to wrong credentials
    ("alice:wrong@", ["error proxy error: 401 Unauthorized"]),
    ("alice:s3cret@", CONNECTED),                                           # right
    ("%61lice:s3cr%65t@", CONNECTED),                                       # percent-encoded
], ids=["none", "wrong", "right", "percent-encoded"])
def test_proxy_authentication(ws_client_bin, tmp_path, credentials, expected):
    with Tinyproxy(tmp_path, basic_auth=("alice", "s3cret")) as proxy, \
            RawServer(echo_then_close) as server:
        url = proxy.url.replace("http://", "http://" + credentials)
        status, lines = say_hi(ws_client_bin, ws_url(server.port), client_env(http_proxy=url))
    assert lines == expected
    assert status == (0 if expected == CONNECTED else 1)
    assert not any("s3cr" in line or "wrong" in line for line in lines)


def test_proxy_that_refuses_the_tunnel(ws_client_bin, tmp_path):
    # This tinyproxy tunnels to port 9 only.
    with Tinyproxy(tmp_path, connect_ports=[9]) as proxy, RawServer() as server:
        status, lines = say_hi(ws_client_bin, ws_url(server.port),
                               client_env(all_proxy=proxy.url))
        assert server.requests == []
    assert (status, lines) == (1, ["error proxy error: 403 Access violation"])


def test_proxy_that_is_not_there(ws_client_bin):
    with RawServer() as server:
        status, lines = say_hi(ws_client_bin, ws_url(server.port),
                               client_env(http_proxy="http://u:pw@" + dead_proxy_url()[7:]))
        assert server.requests == []
    assert (status, lines) == (1, ["error proxy error: Connection refused (os error 111)"])


def test_proxy_name_that_does_not_resolve(ws_client_bin):
    status, lines = say_hi(ws_client_bin, ws_url(1),
                           client_env(http_proxy="http://proxy.invalid:3128"))
    assert status == 1
    assert lines[0].startswith("error proxy error: failed to lookup address information: ")


@pytest.mark.parametrize("setting, expected", [
    ("socks5://u:pw@127.0.0.1:1080",
     "error proxy error: https_proxy names a socks5:// proxy; only http:// proxies are supported"),
    ("https://u:pw@127.0.0.1:3128",
     "error proxy error: https_proxy names a https:// proxy; only http:// proxies are supported"),
    ("http://u:pw@127.0.0.1:99999",
     "error proxy error: https_proxy is not a valid proxy URL: invalid host or port"),
], ids=["socks5", "https", "bad port"])
def test_proxy_setting_the_client_cannot_use_is_an_error_not_a_direct_connection(
        ws_client_bin, setting, expected):
    with RawServer() as server:
        status, lines = say_hi(ws_client_bin, ws_url(server.port, "wss", "localhost"),
                               client_env(https_proxy=setting))
        assert server.requests == []
    assert (status, lines) == (1, [expected])


async def closes_after_the_request(reader, writer):
    await reader.readuntil(b"\r\n\r\n")
    writer.close()


async def answers_then_speaks_first(reader, writer):
    await reader.readuntil(b"\r\n\r\n")
    writer.write(b"HTTP/1.1 200 Connection established\r\n\r\nHTTP/1.1 101 Switching")
    await writer.drain()
    await reader.read()


@pytest.mark.parametrize("handler, expected", [
    (closes_after_the_request,
     "error proxy error: the proxy closed the connection before its CONNECT reply"),
    (answers_then_speaks_first, "error proxy error: the proxy sent data after its CONNECT reply"),
], ids=["closes", "speaks first"])
def test_broken_proxies(ws_client_bin, handler, expected):
    with tcp_server(handler) as proxy:
        status, lines = say_hi(ws_client_bin, ws_url(1),
                               client_env(http_proxy=f"http://127.0.0.1:{proxy.port}"))
    assert (status, lines) == (1, [expected])


# Which destinations no_proxy sends past a proxy that is not there: a bypassed one connects, the
# others fail at the proxy. {port} is the server's port.
@pytest.mark.parametrize("no_proxy, host, bypassed", [
    ("localhost", "localhost", True),
    ("LOCALHOST", "localhost", True),                   # case does not matter
    (".localhost", "localhost", True),                  # a leading dot names the domain too
    ("example.com, localhost", "localhost", True),      # a list, blanks around entries
    ("calhost", "localhost", False),                    # a suffix is not a domain
    ("127.0.0.1", "127.0.0.1", True),
    ("127.0.0.0/8", "127.0.0.1", True),                 # a CIDR range
    ("10.0.0.0/8", "127.0.0.1", False),
    ("localhost:{port}", "localhost", True),            # with the right port
    ("localhost:1", "localhost", False),                # another port
    ("127.0.0.1", "localhost", False),                  # names are not looked up
    ("*", "127.0.0.1", True),
])
def test_no_proxy(ws_client_bin, no_proxy, host, bypassed):
    with RawServer(echo_then_close) as server:
        env = client_env(http_proxy=dead_proxy_url(), no_proxy=no_proxy.format(port=server.port))
        status, lines = say_hi(ws_client_bin, ws_url(server.port, host=host), env)
    if bypassed:
        assert (status, lines) == (0, CONNECTED)
    else:
        assert (status, lines) == (1, ["error proxy error: Connection refused (os error 111)"])


# Which variable counts: "live" is a working tinyproxy, "dead" a proxy port nothing listens on,
# "-" the variable set but empty; a ws:// URL unless the row says wss.
@pytest.mark.parametrize("scheme, variables, outcome", [
    ("ws", {"http_proxy": "live", "HTTP_PROXY": "dead"}, "proxied"),    # lower case wins
    ("ws", {"HTTP_PROXY": "live", "all_proxy": "dead"}, "proxied"),     # before the fallback
    ("ws", {"http_proxy": "-", "HTTP_PROXY": "live"}, "proxied"),       # empty counts as unset
    ("ws", {"https_proxy": "dead"}, "direct"),                          # another scheme's
    ("ws", {"ALL_PROXY": "live"}, "proxied"),                           # the fallback
    ("ws", {"all_proxy": "live", "ALL_PROXY": "dead"}, "proxied"),
    ("wss", {"https_proxy": "live", "HTTPS_PROXY": "dead", "http_proxy": "dead"}, "proxied"),
    ("wss", {"http_proxy": "dead"}, "direct"),
    ("wss", {"HTTPS_PROXY": "dead", "no_proxy": "localhost"}, "direct"),
    ("wss", {"HTTPS_PROXY": "dead", "NO_PROXY": "localhost"}, "direct"),
    ("wss", {"HTTPS_PROXY": "dead", "no_proxy": "example.com", "NO_PROXY": "localhost"},
     "refused"),                                                       # no_proxy wins
    ("wss", {"https_proxy": "dead"}, "refused"),
])
def test_environment_precedence(ws_client_bin, tmp_path, authority, scheme, variables, outcome):
    context = authority.server_context() if scheme == "wss" else None
    with Tinyproxy(tmp_path) as proxy, RawServer(echo_then_close, ssl_context=context) as server:
        values = {"live": proxy.url, "dead": dead_proxy_url(), "-": ""}
        env = client_env(authority.client_env(),
                         **{name: values.get(value, value) for name, value in variables.items()})
        status, lines = say_hi(ws_client_bin, ws_url(server.port, scheme, "localhost"), env)
        tunnelled = proxy.connect_requests()
    if outcome == "refused":
        assert (status, lines) == (1, ["error proxy error: Connection refused (os error 111)"])
        return
    assert (status, lines) == (0, CONNECTED)
    assert tunnelled == ([f"localhost:{server.port}"] if outcome == "proxied" else [])


def test_proxy_that_never_answers_is_bounded_by_the_set_up_limit(ws_client_bin):
    """The one slow test here: the set-up limit is 30 s and has no test seam."""
    listener = socket.create_server(("127.0.0.1", 0))
    accepted = []
    try:
        started = time.monotonic()
        status, lines = say_hi(ws_client_bin, ws_url(1),
                               client_env(http_proxy=f"http://127.0.0.1:"
                                                     f"{listener.getsockname()[1]}"))
        elapsed = time.monotonic() - started
        listener.settimeout(0)
        accepted.append(listener.accept()[0])  # it did reach the proxy
    finally:
        for connection in accepted:
            connection.close()
        listener.close()
    assert status == 1
    assert lines == ["error IO error: proxy CONNECT timed out: Connection timed out (os error 110)"]
    assert 29 <= elapsed < 60, elapsed


@pytest.mark.parametrize("password, reaches_host", [("s3cret", True), ("wrong-pw", False)])
def test_agent_through_a_proxy_never_prints_its_password(agent_bin, tmp_path, password,
                                                         reaches_host):
    line = Pty()
    host = WsHost()
    try:
        with Tinyproxy(tmp_path, basic_auth=("alice", "s3cret")) as proxy:
            env = {"http_proxy": proxy.url.replace("http://", f"http://alice:{password}@")}
            with Agent(agent_bin, "--port", line.path, "--host", host.url, env=env) as agent:
                if reaches_host:
                    assert '"t":"hello"' in host.next_connection().recv()
                    assert proxy.connect_requests() == [f"127.0.0.1:{host.port}"]
                else:
                    agent.stderr.wait_for("error: proxy error: 401 Unauthorized; "
                                          "reconnecting in 1s")
            assert not any(password in text for text in agent.stderr.texts() + agent.stdout.texts())
    finally:
        host.stop()
        line.close()

"""The WebSocket client against two servers no one here wrote: Python `websockets` and Node.js
`ws`, over plain TCP and over TLS with a CA made at test time."""

import contextlib
import os

import pytest

from ws_peers import node_peer, python_peer
from ws_support import CertificateAuthority, described, pattern, run_client, ws_client_bin, ws_url

__all__ = ["ws_client_bin"]

SIZES = [0, 1, 125, 126, 127, 65535, 65536, 5 * 1024 * 1024]


@pytest.fixture(scope="module")
def test_ca(tmp_path_factory):
    return CertificateAuthority(tmp_path_factory.mktemp("ca"))


@pytest.fixture(params=["python", "node"])
def peer(request):
    return request.param


@pytest.fixture(params=["ws", "wss"])
def transport(request):
    return request.param


@pytest.fixture
def serve(peer, transport, test_ca):
    """Runs the peer; gives (URL of a path, the client's environment)."""
    with contextlib.ExitStack() as stack:
        if peer == "python":
            context = test_ca.server_context() if transport == "wss" else None
            port = stack.enter_context(python_peer(context))
        else:
            port = stack.enter_context(node_peer(test_ca if transport == "wss" else None))
        env = test_ca.client_env() if transport == "wss" else dict(os.environ)
        # By name over TLS, so that SNI and the host name check are exercised.
        host = "localhost" if transport == "wss" else "127.0.0.1"
        yield (lambda path: ws_url(port, scheme=transport, host=host, path=path)), env


def test_ws_peers_echo_every_size(ws_client_bin, serve):
    url, env = serve
    sends, expected = [], []
    for size in SIZES:
        for kind in ("text", "binary"):
            sends += ["--send-sized", f"{kind}:{size}"]
            expected.append(described(kind, pattern(size)))
    status, lines = run_client(ws_client_bin, url("/echo"), *sends, "--messages",
                               str(len(expected)), env=env)
    assert lines == ["connected", *expected]
    assert status == 0


def test_ws_peers_echo_in_place_sends(ws_client_bin, serve):
    url, env = serve
    sends = [arg for size in SIZES for arg in ("--send-sized", f"binary:{size}")]
    status, lines = run_client(ws_client_bin, url("/echo"), "--in-place", *sends, "--messages",
                               str(len(SIZES)), env=env)
    assert lines == ["connected", *(described("binary", pattern(size)) for size in SIZES)]
    assert status == 0


def test_ws_peers_pings_are_answered_with_their_payload(ws_client_bin, serve):
    url, env = serve
    status, lines = run_client(ws_client_bin, url("/ping"), "--messages", "3", env=env)
    reports = [f"pong {payload.hex()}".encode() for payload in (b"", b"!", b"p" * 125)]
    assert lines == ["connected", *(described("text", report) for report in reports)]
    assert status == 0


def test_ws_peers_fragmented_messages_are_assembled(ws_client_bin, serve):
    url, env = serve
    status, lines = run_client(ws_client_bin, url("/fragments"), "--messages", "2", env=env)
    assert lines == ["connected", described("text", b"Hello"), described("binary", b"\x01\x02\x03")]
    assert status == 0


def test_ws_peers_server_close_is_delivered_then_the_stream_ends(ws_client_bin, serve):
    url, env = serve
    status, lines = run_client(ws_client_bin, url("/close"), env=env)
    assert lines == ["connected", described("close", b"\x03\xe8bye"), "end"]
    assert status == 0

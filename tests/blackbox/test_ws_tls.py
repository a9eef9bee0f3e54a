"""wss:// with certificates made at test time: trusted through SSL_CERT_FILE it works, by host
name and by IP address; every way the peer cannot be trusted fails with OpenSSL's reason and
the verification detail."""

import pytest

from ws_support import (CertificateAuthority, RawServer, described, echo_then_close, run_client,
                        tcp_server, ws_client_bin, ws_url)

__all__ = ["ws_client_bin"]


@pytest.fixture(scope="module")
def authority(tmp_path_factory):
    return CertificateAuthority(tmp_path_factory.mktemp("trusted"))


@pytest.mark.parametrize("host", ["localhost", "127.0.0.1"])
def test_ws_tls_trusted_peer_by_name_and_by_address(ws_client_bin, authority, host):
    with RawServer(echo_then_close, ssl_context=authority.server_context()) as server:
        status, lines = run_client(ws_client_bin, ws_url(server.port, "wss", host),
                                   "--send", "text:6869", env=authority.client_env())
    assert lines == ["connected", described("text", b"hi"), described("close", b""), "end"]
    assert status == 0


def verify_failure(detail):
    return "error TLS error: certificate verify failed: " + detail


def test_ws_tls_unknown_issuer(ws_client_bin, authority, tmp_path):
    other = CertificateAuthority(tmp_path)
    with RawServer(echo_then_close, ssl_context=authority.server_context()) as server:
        status, lines = run_client(ws_client_bin, ws_url(server.port, "wss", "localhost"),
                                   env=other.client_env())
    assert lines == [verify_failure("unable to get local issuer certificate")]
    assert status == 1


def test_ws_tls_self_signed_in_chain(ws_client_bin, authority, tmp_path):
    other = CertificateAuthority(tmp_path)
    context = authority.server_context()
    chain = tmp_path / "chain.pem"
    chain.write_bytes(authority.cert.read_bytes() + authority.ca.read_bytes())
    context.load_cert_chain(chain, authority.key)
    with RawServer(echo_then_close, ssl_context=context) as server:
        status, lines = run_client(ws_client_bin, ws_url(server.port, "wss", "localhost"),
                                   env=other.client_env())
    assert lines == [verify_failure("self-signed certificate in certificate chain")]
    assert status == 1


@pytest.mark.parametrize("host,detail", [("localhost", "hostname mismatch"),
                                         ("127.0.0.1", "IP address mismatch")])
def test_ws_tls_certificate_for_another_peer(ws_client_bin, tmp_path, host, detail):
    elsewhere = CertificateAuthority(tmp_path, names=("DNS:elsewhere.example", "IP:10.9.8.7"))
    with RawServer(echo_then_close, ssl_context=elsewhere.server_context()) as server:
        status, lines = run_client(ws_client_bin, ws_url(server.port, "wss", host),
                                   env=elsewhere.client_env())
    assert lines == [verify_failure(detail)]
    assert status == 1


async def answers_in_plain_http(reader, writer):
    writer.write(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")
    await writer.drain()
    await reader.read()


async def closes_during_handshake(reader, writer):
    await reader.read(1)
    writer.close()


@pytest.mark.parametrize("handler,expected", [
    (answers_in_plain_http, "error TLS error: wrong version number"),
    (closes_during_handshake,
     "error TLS error: unexpected eof while reading"),
], ids=["plain HTTP answer", "closed during the handshake"])
def test_ws_tls_peer_that_does_not_speak_tls(ws_client_bin, authority, handler, expected):
    with tcp_server(handler) as server:
        status, lines = run_client(ws_client_bin, ws_url(server.port, "wss", "localhost"),
                                   env=authority.client_env())
    assert lines == [expected]
    assert status == 1

"""A host whose certificate comes from a private CA: trusted through KORVEX_AGENT_CA_FILE or the
systemd credential "ca" (besides the system's store, which stays in force), refused without
them; a CA file that cannot be loaded fails every connection instead of trusting less."""

import os

import pytest

from ws_support import (CertificateAuthority, RawServer, described, echo_then_close, run_client,
                        ws_client_bin, ws_url)

__all__ = ["ws_client_bin"]

CONNECTED = ["connected", described("text", b"hi"), described("close", b""), "end"]
UNTRUSTED = "error TLS error: certificate verify failed: unable to get local issuer certificate"


@pytest.fixture(scope="module")
def private(tmp_path_factory):
    return CertificateAuthority(tmp_path_factory.mktemp("private-ca"))


def env_with(**variables):
    """The machine's environment (its system trust store untouched) without any of the settings
    under test, plus `variables`."""
    env = {name: value for name, value in os.environ.items()
           if name not in ("KORVEX_AGENT_CA_FILE", "CREDENTIALS_DIRECTORY", "SSL_CERT_FILE",
                           "SSL_CERT_DIR")}
    env.update(variables)
    return env


def connect(ws_client_bin, private, env):
    with RawServer(echo_then_close, ssl_context=private.server_context()) as server:
        return run_client(ws_client_bin, ws_url(server.port, "wss", "localhost"),
                          "--send", "text:6869", env=env)


def credentials_with_ca(tmp_path, private):
    directory = tmp_path / "credentials"
    directory.mkdir()
    (directory / "ca").write_bytes(private.ca.read_bytes())
    return str(directory)


@pytest.mark.parametrize("setting", ["none", "KORVEX_AGENT_CA_FILE", "credential",
                                     "credential directory without ca", "SSL_CERT_FILE"])
def test_private_ca_is_trusted_only_when_configured(ws_client_bin, private, tmp_path, setting):
    env = {
        "none": env_with(),
        "KORVEX_AGENT_CA_FILE": env_with(KORVEX_AGENT_CA_FILE=str(private.ca)),
        "credential": env_with(CREDENTIALS_DIRECTORY=credentials_with_ca(tmp_path, private)),
        "credential directory without ca": env_with(CREDENTIALS_DIRECTORY=str(tmp_path)),
        "SSL_CERT_FILE": env_with(SSL_CERT_FILE=str(private.ca)),
    }[setting]
    status, lines = connect(ws_client_bin, private, env)
    if setting in ("none", "credential directory without ca"):
        assert (status, lines) == (1, [UNTRUSTED])
    else:
        assert (status, lines) == (0, CONNECTED)


def test_the_ca_file_adds_to_the_trust_store(ws_client_bin, private, tmp_path):
    # The store (here SSL_CERT_FILE's) trusts one CA, KORVEX_AGENT_CA_FILE another: both count.
    other = CertificateAuthority(tmp_path)
    for store, extra in [(private, other), (other, private)]:
        status, lines = connect(ws_client_bin, private,
                                env_with(SSL_CERT_FILE=str(store.ca),
                                         KORVEX_AGENT_CA_FILE=str(extra.ca)))
        assert (status, lines) == (0, CONNECTED)


CREDENTIAL_NAME = "the ca credential (/etc/credstore/korvex-agent.ca for the packaged unit)"


def unloadable(directory, kind):
    """A CA file of the given kind at directory/ca; the reason the client gives for it."""
    path = directory / "ca"
    if kind == "FIFO":
        os.mkfifo(path)  # no writer: a blocking open would wait for ever
        return "not a regular file (a FIFO)"
    if kind == "/dev/zero":
        path.symlink_to("/dev/zero")  # endless
        return "not a regular file (a character device)"
    if kind == "directory":
        path.mkdir()
        return "Is a directory (os error 21)"
    if kind == "oversized":
        with open(path, "wb") as sparse:
            sparse.truncate(4 * 1024 * 1024 + 1)
        return "larger than 4 MiB"
    if kind == "not PEM":
        path.write_text("not a certificate\n")
        return "no PEM certificate found"
    raise ValueError(kind)


@pytest.mark.parametrize("kind", ["FIFO", "/dev/zero", "directory", "oversized", "not PEM"])
@pytest.mark.parametrize("setting", ["KORVEX_AGENT_CA_FILE", "credential"])
def test_a_ca_file_that_cannot_be_loaded_fails_the_connection(ws_client_bin, private, tmp_path,
                                                              setting, kind):
    reason = unloadable(tmp_path, kind)
    if setting == "KORVEX_AGENT_CA_FILE":
        env, name = env_with(KORVEX_AGENT_CA_FILE=str(tmp_path / "ca")), f"the CA file {tmp_path}/ca"
    else:
        env, name = env_with(CREDENTIALS_DIRECTORY=str(tmp_path)), CREDENTIAL_NAME
    status, lines = connect(ws_client_bin, private, env)
    # Said once, naming what the operator edits.
    assert (status, lines) == (1, [f"error TLS error: cannot load {name}: {reason}"])


def test_a_named_ca_file_must_exist_while_the_credential_may_be_absent(ws_client_bin, private,
                                                                        tmp_path):
    missing = tmp_path / "missing.pem"
    status, lines = connect(ws_client_bin, private, env_with(KORVEX_AGENT_CA_FILE=str(missing)))
    assert (status, lines) == (1, [f"error TLS error: cannot load the CA file {missing}: "
                                   "No such file or directory (os error 2)"])

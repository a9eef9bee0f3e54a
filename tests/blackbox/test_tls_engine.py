"""TLS between the agent and a host that drives its own TLS engine: key updates the host asks for
while it reads nothing, records that wait inside the agent's engine after one read of the socket
brought several, and a host that takes no more over TLS. The host is a bare TLS socket, so that
the test decides when it reads, how its records are cut and when they leave."""

import ctypes
import os
import random
import socket
import threading
import time

import pytest

from test_session import agents, line  # noqa: F401  (fixtures)
from test_session_end import KIB, BareHost, start
from ws_host import WAIT, read_line_exactly, server_frame
from ws_support import CertificateAuthority, frame

# OpenSSL's own value: the peer must answer with a key update of its own.
KEY_UPDATE_REQUESTED = 1


@pytest.fixture(scope="module")
def authority(tmp_path_factory):
    return CertificateAuthority(tmp_path_factory.mktemp("tls-engine-ca"))


@pytest.fixture
def tls_host(authority):
    host = BareHost(tls=authority.server_context())
    yield host
    host.close()


def start_tls(agents, host, line, authority):
    return start(agents, host, line, env={"SSL_CERT_FILE": str(authority.ca)})


def request_key_update(connection):
    """Has the host's next record be a TLS 1.3 KeyUpdate that asks the agent for one back.
    Python's ssl cannot ask for one, so the host's OpenSSL is called for it directly: the SSL
    pointer follows the object header and the socket reference in CPython's _ssl object."""
    libssl = ctypes.CDLL("libssl.so.3")
    libssl.SSL_key_update.argtypes = [ctypes.c_void_p, ctypes.c_int]
    libssl.SSL_version.argtypes = [ctypes.c_void_p]
    ssl_pointer = ctypes.cast(id(connection._sslobj), ctypes.POINTER(ctypes.c_void_p))[3]
    assert libssl.SSL_version(ssl_pointer) == 0x0304, "a TLS 1.3 session"
    assert libssl.SSL_key_update(ssl_pointer, KEY_UPDATE_REQUESTED) == 1


class Device(threading.Thread):
    """Writes random bytes to the line until the line has taken nothing for a second (the agent
    stopped reading it: its frames wait for the host), keeping what it wrote."""

    def __init__(self, line):
        super().__init__(daemon=True)
        self._fd = line.master
        self.written = bytearray()
        self.stuck = threading.Event()

    def run(self):
        os.set_blocking(self._fd, False)
        source = random.Random(29)
        stuck_since = None
        while not self.stuck.is_set():
            chunk = source.randbytes(4 * KIB)
            try:
                taken = os.write(self._fd, chunk)
                self.written += chunk[:taken]
                stuck_since = None
            except BlockingIOError:
                stuck_since = stuck_since or time.monotonic()
                if time.monotonic() - stuck_since > 1.0:
                    self.stuck.set()
                time.sleep(0.01)


def test_key_updates_asked_for_while_the_host_reads_nothing_leave_both_ways_intact(
        agents, line, authority, tls_host):
    _, connection, frames = start_tls(agents, tls_host, line, authority)
    device = Device(line)
    device.start()
    assert device.stuck.wait(60), "the agent kept taking the device's bytes"
    # The agent's frames fill the socket; each message the host sends now asks for a key update,
    # whose answer must queue behind the record the agent has begun, not cut into it.
    messages = 20
    for _ in range(messages):
        request_key_update(connection)
        connection.sendall(server_frame(0x2, b"\x00?"))
        time.sleep(0.05)
    device.join(WAIT)
    received = bytearray()
    while len(received) < len(device.written):
        opcode, payload = frames.next()
        assert opcode == 0x2, f"a serial frame, not opcode {opcode}"
        received += payload[1:]
    assert received == device.written
    assert read_line_exactly(line, messages) == b"?" * messages
    # Both engines still agree on the keys: one more message each way.
    request_key_update(connection)
    connection.sendall(server_frame(0x2, b"\x00after"))
    assert read_line_exactly(line, 5) == b"after"
    os.write(line.master, b"still")
    opcode, payload = frames.next()
    assert (opcode, payload) == (0x2, b"\x00still")


def corked(connection, records):
    """Sends each item as a record of its own, and all of them in as few TCP segments as the
    kernel can make: one read of the socket brings the agent several records."""
    connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 1)
    for record in records:
        connection.sendall(record)
    connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 0)


SMALL = [bytes([65 + index % 26]) for index in range(100)]
LARGE = random.Random(5).randbytes(100 * KIB)
PINGS = [b"%03d" % index for index in range(150)]


@pytest.mark.parametrize("records, line_data, pongs", [
    # Many small messages, each a record: one read of the socket takes them all.
    ([server_frame(0x2, b"\x00" + byte) for byte in SMALL], b"".join(SMALL), []),
    # One message larger than a record and than one read of the agent's: whole records, and
    # the rest of one, stay inside the engine.
    ([frame(0x2, b"\x00" + LARGE)], LARGE, []),
    # More pings than one round of reading answers: the rest are answered without another
    # byte from the host.
    ([server_frame(0x9, ping) for ping in PINGS], b"", PINGS),
], ids=["small-messages", "large-message", "pings"])
def test_records_left_in_the_engine_are_taken_without_more_from_the_host(
        agents, line, authority, tls_host, records, line_data, pongs):
    _, connection, frames = start_tls(agents, tls_host, line, authority)
    corked(connection, records)
    # The host sends nothing more: what the agent's engine holds must come out by itself.
    assert read_line_exactly(line, len(line_data)) == line_data
    for ping in pongs:
        assert frames.next() == (0xA, ping)

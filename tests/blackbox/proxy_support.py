"""Real HTTP proxies for the black-box tests: Debian's tinyproxy, started on a free loopback port
with a configuration of the test's choosing, and what it logs of the CONNECT requests it took."""

import pathlib
import re
import shutil
import socket
import subprocess
import time

# Generous: the machine is small and shared.
START_TIMEOUT = 30.0

CONNECT_LINE = re.compile(r"Request \(file descriptor \d+\): CONNECT (\S+) HTTP/1\.[01]")


def free_port():
    """A loopback port nothing listens on (as long as nobody takes it in the meantime)."""
    with socket.create_server(("127.0.0.1", 0)) as probe:
        return probe.getsockname()[1]


class LoopbackServer:
    """A server program that a test runs in the foreground for a with block, listening on a free
    loopback port. A subclass starts `proc` listening on `port`, writing what it logs to the file
    `log`, and names itself in `name`; entering waits until it listens, leaving stops it."""

    name = "server"
    _log_file = None

    def _log_text(self):
        return self.log.read_text(errors="replace") if self.log.exists() else ""

    def __enter__(self):
        deadline = time.monotonic() + START_TIMEOUT
        try:
            while True:
                assert self.proc.poll() is None, f"{self.name} ended: {self._log_text()}"
                try:
                    socket.create_connection(("127.0.0.1", self.port), timeout=5).close()
                    return self
                except OSError:
                    assert time.monotonic() < deadline, \
                        f"{self.name} did not start listening: {self._log_text()}"
                    time.sleep(0.05)
        except BaseException:
            self.__exit__()
            raise

    def __exit__(self, *exc):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=30)
        if self._log_file is not None:
            self._log_file.close()


class Tinyproxy(LoopbackServer):
    """tinyproxy in the foreground for a with block. `basic_auth` is (user, password) to require;
    `connect_ports` the only ports it tunnels to (it answers any other with 403)."""

    name = "tinyproxy"

    def __init__(self, directory, basic_auth=None, connect_ports=()):
        binary = shutil.which("tinyproxy")
        assert binary, "tinyproxy is missing: run scripts/bootstrap"
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        directory = pathlib.Path(directory)
        config = directory / f"tinyproxy-{self.port}.conf"
        self.log = directory / f"tinyproxy-{self.port}.log"
        lines = [f"Port {self.port}", "Listen 127.0.0.1", "Timeout 60", "MaxClients 50",
                 "LogLevel Connect"]
        if basic_auth:
            lines.append(f"BasicAuth {basic_auth[0]} {basic_auth[1]}")
        lines += [f"ConnectPort {port}" for port in connect_ports]
        config.write_text("\n".join(lines) + "\n")
        self._log_file = open(self.log, "wb")
        self.proc = subprocess.Popen([binary, "-d", "-c", str(config)], stdin=subprocess.DEVNULL,
                                     stdout=self._log_file, stderr=subprocess.STDOUT)

    def connect_requests(self):
        """The authorities of the CONNECT requests it has received so far, in order (whether it
        granted them or not)."""
        return CONNECT_LINE.findall(self.log.read_text(errors="replace"))

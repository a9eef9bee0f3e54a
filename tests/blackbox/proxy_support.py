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


class Tinyproxy:
    """tinyproxy in the foreground for a with block. `basic_auth` is (user, password) to require;
    `connect_ports` the only ports it tunnels to (it answers any other with 403)."""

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

    def _wait_until_listening(self):
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            assert self.proc.poll() is None, f"tinyproxy ended: {self.log.read_text()}"
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=5).close()
                return
            except OSError:
                time.sleep(0.05)
        raise AssertionError(f"tinyproxy did not start listening: {self.log.read_text()}")

    def connect_requests(self):
        """The authorities of the CONNECT requests it has received so far, in order (whether it
        granted them or not)."""
        return CONNECT_LINE.findall(self.log.read_text(errors="replace"))

    def __enter__(self):
        try:
            self._wait_until_listening()
        except BaseException:
            self.__exit__()
            raise
        return self

    def __exit__(self, *exc):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=30)
        self._log_file.close()

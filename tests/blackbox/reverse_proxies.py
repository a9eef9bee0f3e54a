"""Real reverse proxies in front of a test host, as the agent meets them in deployments: Debian's
nginx and haproxy, started on a free loopback port with a short idle limit of the test's choosing,
their configuration and temporary files in a directory of the test's own."""

import pathlib
import shutil
import subprocess

from proxy_support import LoopbackServer, free_port


class ReverseProxy(LoopbackServer):
    """A proxy process for a with block; `url` is the ws:// URL the agent is given."""

    name = ""

    def __init__(self, directory, upstream_port, idle_seconds):
        self.directory = pathlib.Path(directory) / f"{self.name}-{upstream_port}"
        self.directory.mkdir(parents=True, exist_ok=True)
        self.port = free_port()
        self.url = f"ws://127.0.0.1:{self.port}"
        self.log = self.directory / "log"
        binary = shutil.which(self.name) or f"/usr/sbin/{self.name}"
        assert pathlib.Path(binary).exists(), f"{self.name} is missing: run scripts/bootstrap"
        command = self.command(binary, upstream_port, idle_seconds)
        self._log_file = open(self.log, "wb")
        self.proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=self._log_file,
                                     stderr=subprocess.STDOUT)

    def command(self, binary, upstream_port, idle_seconds):
        raise NotImplementedError


class Nginx(ReverseProxy):
    """nginx proxying WebSocket upgrades; it closes a connection on which nothing came from the
    upstream for `idle_seconds` (proxy_read_timeout). Given a CertificateAuthority (ws_support),
    it takes TLS with that authority's server certificate and `url` is wss://."""

    name = "nginx"

    def __init__(self, directory, upstream_port, idle_seconds, authority=None):
        self._authority = authority
        super().__init__(directory, upstream_port, idle_seconds)
        if authority:
            self.url = f"wss://127.0.0.1:{self.port}"

    def command(self, binary, upstream_port, idle_seconds):
        temp = self.directory
        config = self.directory / "nginx.conf"
        listen = f"127.0.0.1:{self.port}"
        if self._authority:
            listen += (f" ssl;\n        ssl_certificate {self._authority.cert};\n"
                       f"        ssl_certificate_key {self._authority.key}")
        config.write_text(f"""
daemon off;
master_process on;
worker_processes 1;
pid {temp}/nginx.pid;
error_log {self.log} info;
events {{ worker_connections 64; }}
http {{
    access_log off;
    client_body_temp_path {temp}/body;
    proxy_temp_path {temp}/proxy;
    fastcgi_temp_path {temp}/fastcgi;
    uwsgi_temp_path {temp}/uwsgi;
    scgi_temp_path {temp}/scgi;
    server {{
        listen {listen};
        location / {{
            proxy_pass http://127.0.0.1:{upstream_port};
            proxy_http_version 1.1;
            proxy_set_header Upgrade $http_upgrade;
            proxy_set_header Connection "upgrade";
            proxy_read_timeout {idle_seconds}s;
            proxy_send_timeout {idle_seconds}s;
        }}
    }}
}}
""")
        return [binary, "-e", str(self.log), "-p", str(temp), "-c", str(config)]


class Haproxy(ReverseProxy):
    """haproxy in HTTP mode; a WebSocket tunnel with no traffic for `idle_seconds` is closed
    (timeout tunnel)."""

    name = "haproxy"

    def command(self, binary, upstream_port, idle_seconds):
        config = self.directory / "haproxy.cfg"
        config.write_text(f"""
global
    maxconn 64
defaults
    mode http
    timeout connect 5s
    timeout client {idle_seconds}s
    timeout server {idle_seconds}s
    timeout tunnel {idle_seconds}s
frontend agents
    bind 127.0.0.1:{self.port}
    default_backend host
backend host
    server host 127.0.0.1:{upstream_port}
""")
        return [binary, "-db", "-f", str(config)]

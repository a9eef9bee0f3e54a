"""Boots the bed's Debian guest under QEMU and runs the scenarios from outside, printing
"PASS <name> (<seconds>s): <detail>" or "FAIL <name> (<seconds>s): <reason>" for each.

  drive.py --image DIR --package PREVIOUS.deb CURRENT.deb --run DIR [--plug-after SECONDS]
  drive.py --arch arm64 --image DIR --package CURRENT.deb --unit-tests UNIT_TESTS --run DIR

An arm64 guest is QEMU's `virt` machine, whose one UART (a PL011) is the console, so there the
agent's line is the USB adapter only; it also runs the unit tests that need a real arm64 kernel.

The guest has no network. The driver reaches it through QEMU character devices only: a command
channel (virtio serial port, answered by tests/vm/guest/channel.py), the second UART (ttyS1, a
pseudo-terminal here), a USB serial adapter (an FTDI chip on QEMU's xHCI controller, plugged
and unplugged on the monitor) and a read-only 9p share with the package and the guest's scripts.
The Korvex host is tests/vm/guest/host.py on the guest's loopback.
"""
import argparse
import hashlib
import json
import os
import pathlib
import random
import re
import shlex
import shutil
import socket
import subprocess
import sys
import threading
import time
import tty

HERE = pathlib.Path(__file__).resolve().parent
MACHINES = {
    "amd64": ["qemu-system-x86_64", "-machine", "pc", "-cpu", "max", "-vga", "none"],
    # Pointer authentication with QEMU's own cheap algorithm: the architected one (QARMA) costs
    # TCG much of its speed, and the guest cannot tell the difference.
    "arm64": ["qemu-system-aarch64", "-machine", "virt", "-cpu", "max,pauth-impdef=on"],
}
CONSOLES = {"amd64": "ttyS0", "arm64": "ttyAMA0"}
GUEST_NAME = "korvex-vm"
# The hot-plugged adapter, with a serial number of its own as a real one has: QEMU's default
# names the USB port it sits on, so its /dev/serial/by-id name changed at every replug (and held
# colons, which a unit's LoadCredential= cannot take in a file name).
PLUG_ADAPTER = "device_add usb-serial,chardev=usb0,id=adapter,bus=xhci.0,serial=KORVEXBED1"
MIB = 1 << 20
# How long the device and the host stay silent behind nginx: three times its 60 s idle limit.
QUIET_SECONDS = 180
# The guest's nginx in front of the host, as a Korvex host is deployed: TLS for wss://korvex-vm
# (the guest's own name, /etc/hosts) on port 443, the WebSocket proxied to the host on the
# loopback. proxy_read_timeout is left at nginx's default of 60 s on purpose: a quiet session
# lives on the agent's pings. Each session's line in the log is written when it ends.
NGINX_SITE = f"""log_format bed_host '$remote_addr "$request" $status $request_time s, '
                    '$bytes_sent B to the agent';
server {{
    listen 443 ssl;
    server_name {GUEST_NAME};
    ssl_certificate /etc/nginx/bed-host.pem;
    ssl_certificate_key /etc/nginx/bed-host.key;
    access_log /var/log/nginx/bed-host.log bed_host;
    location /agent/socket {{
        proxy_pass http://127.0.0.1:4000;
        proxy_http_version 1.1;
        proxy_set_header Upgrade $http_upgrade;
        proxy_set_header Connection "upgrade";
    }}
}}
"""


class Failure(Exception):
    pass


def check(condition, reason):
    if not condition:
        raise Failure(reason)


def wait_until(condition, timeout, what, interval=1.0):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure(f"{what}: not within {timeout:.0f}s")
        time.sleep(interval)


class Vm:
    def __init__(self, args):
        self.args = args
        self.run = pathlib.Path(args.run)
        self.share = self.run / "share"
        self.qemu = None
        self.channel = None
        self.next_id = 0
        self.pending = b""

    # ---- QEMU -------------------------------------------------------------------------------
    def start(self):
        shutil.rmtree(self.run, ignore_errors=True)
        (self.share / "guest").mkdir(parents=True)
        for script in (HERE / "guest").glob("*.py"):
            shutil.copy(script, self.share / "guest")
        (self.share / "pkg").mkdir()
        for package in self.args.package:
            shutil.copy(package, self.share / "pkg")
        if self.args.unit_tests:
            shutil.copy(self.args.unit_tests, self.share / "unit_tests")
        image = pathlib.Path(self.args.image)
        overlay = self.run / "root.qcow2"
        subprocess.run(["qemu-img", "create", "-q", "-f", "qcow2", "-F", "raw", "-b",
                        str(image / "root.raw"), str(overlay)], check=True)
        command = MACHINES[self.args.arch] + [
            "-accel", "tcg", "-m", "1024", "-smp", "2", "-nographic", "-nic", "none",
            "-kernel", str(image / "vmlinuz"), "-initrd", str(image / "initrd.img"),
            "-append", f"root=/dev/vda rw console={CONSOLES[self.args.arch]} panic=-1",
            "-drive", f"file={overlay},if=virtio,format=qcow2",
            "-serial", f"file:{self.run / 'console.log'}",
            "-monitor", f"unix:{self.run / 'monitor.sock'},server=on,wait=off",
            "-device", "virtio-serial-pci",
            "-chardev", f"socket,id=channel,path={self.run / 'channel.sock'},server=on,wait=off",
            "-device", "virtserialport,chardev=channel,name=bed",
            "-virtfs", f"local,path={self.share},mount_tag=bed,security_model=none,readonly=on",
            "-device", "qemu-xhci,id=xhci",
            "-chardev", f"socket,id=usb0,path={self.run / 'usb.sock'},server=on,wait=off",
        ]
        if self.args.arch == "amd64":
            # The second UART, the guest's ttyS1.
            command += ["-serial", "pty"]
        self.boot_started = time.monotonic()
        self.qemu = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                     stdout=open(self.run / "qemu.log", "wb"),
                                     stderr=subprocess.STDOUT)
        wait_until(lambda: (self.run / "channel.sock").exists(), 30, "QEMU's sockets", 0.1)
        self.channel = socket.socket(socket.AF_UNIX)
        self.channel.connect(str(self.run / "channel.sock"))
        self.usb = socket.socket(socket.AF_UNIX)
        self.usb.connect(str(self.run / "usb.sock"))
        # What the guest writes to the adapter must be read: QEMU writes it out whole and stops
        # the whole machine while the socket is full.
        self.usb_received = bytearray()
        threading.Thread(target=self._drain_usb, daemon=True).start()

    def _drain_usb(self):
        while True:
            try:
                chunk = self.usb.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            if not chunk:
                return
            self.usb_received += chunk

    def monitor(self, command):
        with socket.socket(socket.AF_UNIX) as mon:
            mon.connect(str(self.run / "monitor.sock"))
            mon.settimeout(30)
            def until_prompt():
                text = b""
                while not text.endswith(b"(qemu) "):
                    chunk = mon.recv(4096)
                    if not chunk:  # QEMU has quit
                        break
                    text += chunk
                return text.decode(errors="replace")

            until_prompt()
            mon.sendall(command.encode() + b"\n")
            return until_prompt()

    def pty_path(self):
        found = re.search(r"serial1: filename=pty:(\S+)", self.monitor("info chardev"))
        check(found, "QEMU gave the second UART no pseudo-terminal")
        return found.group(1)

    def stop(self):
        if self.qemu and self.qemu.poll() is None:
            try:
                self.monitor("quit")
            except OSError:
                pass
            try:
                self.qemu.wait(30)
            except subprocess.TimeoutExpired:
                self.qemu.kill()
                self.qemu.wait()

    # ---- command channel --------------------------------------------------------------------
    def sh(self, command, timeout=120, check_rc=True):
        self.next_id += 1
        ident = self.next_id
        request = {"id": ident, "sh": command, "timeout": timeout}
        self.channel.sendall((json.dumps(request) + "\n").encode())
        deadline = time.monotonic() + timeout + 15
        while True:
            while b"\n" in self.pending:
                line, self.pending = self.pending.split(b"\n", 1)
                try:
                    answer = json.loads(line)
                except ValueError:
                    continue
                if answer.get("id") == ident:
                    if check_rc and answer["rc"] != 0:
                        raise Failure(f"`{command}` failed ({answer['rc']}): "
                                      f"{answer['out'].strip()[-400:]}")
                    return answer["out"]
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise TimeoutError(command)
            self.channel.settimeout(remaining)
            try:
                chunk = self.channel.recv(65536)
            except socket.timeout:
                raise TimeoutError(command) from None
            check(chunk, "the command channel closed")
            self.pending += chunk

    def wait_booted(self, timeout=600, previous_boot=None):
        """Waits until the channel answers in a new boot; returns the boot id and the seconds."""
        started = time.monotonic()
        while True:
            try:
                boot = self.sh("cat /proc/sys/kernel/random/boot_id", timeout=5).strip()
                if boot != previous_boot:
                    self.sh("systemctl is-system-running --wait || true", timeout=300)
                    return boot, time.monotonic() - started
            except TimeoutError:
                pass
            check(self.qemu.poll() is None, "QEMU ended")
            check(time.monotonic() - started < timeout, f"no boot within {timeout}s")
            time.sleep(2)

    # ---- the agent as systemd sees it -------------------------------------------------------
    def unit(self, instance, *properties):
        # An instance named after a path holds backslashes (serial-by\\x2did-...).
        out = self.sh(f"systemctl show {shlex.quote('korvex-agent@' + instance)} "
                      + " ".join(f"-p {p}" for p in properties))
        return dict(line.split("=", 1) for line in out.splitlines() if "=" in line)

    def wait_live(self, instance, timeout):
        def live():
            state = self.unit(instance, "ActiveState", "StatusText")
            return state if state.get("ActiveState") == "active" and state.get(
                "StatusText", "").startswith("live: ") else None
        return wait_until(live, timeout, f"korvex-agent@{instance} live")

    def session_files(self, key):
        """The files of that key's sessions at the host, the latest last."""
        out = self.sh(f"ls /run/bedhost/ | grep -F '{key}.' | grep '[.]bin$' || true")
        return sorted((name for name in out.split()), key=lambda n: int(n.split(".")[-2]))

    def guest_file(self, path):
        return self.sh(f"base64 -w0 {path}", timeout=120)


# ---- the serial line outside ----------------------------------------------------------------
class Line:
    """The far end of the guest's ttyS1: the pseudo-terminal QEMU made."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd)
        self.received = bytearray()
        self.stopped = False
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        import select
        while not self.stopped:
            if select.select([self.fd], [], [], 0.2)[0]:
                try:
                    self.received += os.read(self.fd, 65536)
                except OSError:
                    return

    def write(self, data):
        view = memoryview(data)
        while view:
            view = view[os.write(self.fd, view):]

    def close(self):
        self.stopped = True
        self.reader.join()
        os.close(self.fd)


def digest(data):
    return hashlib.sha256(data).hexdigest()


def make_test_ca(directory, name):
    """A test CA (ca.pem) and a certificate for `name` that it signed (server.pem, server.key)."""
    directory.mkdir(parents=True, exist_ok=True)
    (directory / "server.ext").write_text(f"subjectAltName=DNS:{name}\n")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]

    def openssl(*arguments):
        subprocess.run(["openssl", *arguments], cwd=directory, check=True, capture_output=True)

    openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj",
            "/CN=korvex bed CA")
    openssl("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", f"/CN={name}")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext")


def is_run_of(received, sent):
    """Whether `received` is one contiguous, in-order piece of `sent`."""
    if not received:
        return True
    start = sent.find(received[:64])
    return start >= 0 and sent[start:start + len(received)] == received


# ---- scenarios ------------------------------------------------------------------------------
class Bed:
    def __init__(self, vm, args):
        self.vm = vm
        self.args = args
        self.results = []
        self.key_s1 = f"{GUEST_NAME}-dev-ttyS1"
        self.key_usb = f"{GUEST_NAME}-dev-ttyUSB0"
        self.usb_sent = bytearray()
        # The instance that the first scenarios watch: the 16550 UART where there is a second one.
        self.instance = "ttyS1" if args.arch == "amd64" else "ttyUSB0"

    def scenario(self, name, body):
        started = time.monotonic()
        try:
            detail = body()
            verdict = "PASS"
        except (Failure, TimeoutError, OSError, ValueError, KeyError) as failure:
            detail = f"{type(failure).__name__}: {failure}" if not isinstance(
                failure, Failure) else str(failure)
            verdict = "FAIL"
        seconds = time.monotonic() - started
        self.results.append((verdict, name, seconds, detail))
        print(f"{verdict} {name} ({seconds:.1f}s): {detail}", flush=True)

    def env_file(self, instance, extra="", host="ws://127.0.0.1:4000"):
        self.vm.sh(f"printf 'KORVEX_HOST={host}\\nKORVEX_BAUD=115200\\n{extra}' "
                   f">/etc/korvex-agent/{instance}.env && chmod 600 /etc/korvex-agent/{instance}.env")

    def install(self):
        previous, current = (f"/bed/pkg/{pathlib.Path(p).name}" for p in self.args.package)
        self.vm.sh(f"DEBIAN_FRONTEND=noninteractive apt-get install -y -q {previous}", 300)
        self.env_file("ttyS1")
        self.env_file("ttyUSB0")
        # The adapter is not there yet: enabling it only waits for it.
        self.vm.sh("systemctl enable korvex-agent@ttyUSB0 korvex-agent@ttyS1"
                   " && systemctl start --no-block korvex-agent@ttyS1")
        self.current_package = current
        return "installed " + pathlib.Path(previous).name

    def install_with_adapter(self):
        package = f"/bed/pkg/{pathlib.Path(self.args.package[-1]).name}"
        self.vm.sh(f"DEBIAN_FRONTEND=noninteractive apt-get install -y -q {package}", 900)
        self.env_file("ttyUSB0")
        self.vm.sh("systemctl enable korvex-agent@ttyUSB0")
        # Plugged after the enable: the instance starts because its device appeared.
        self.vm.monitor(PLUG_ADAPTER)
        return f"installed {pathlib.Path(package).name}, enabled for ttyUSB0, adapter plugged"

    def live(self):
        state = self.vm.wait_live(self.instance, 120)
        return state["StatusText"]

    def all_hellos(self):
        return [json.loads(line) for line in
                self.vm.sh("cat /run/bedhost/hellos.jsonl").splitlines()]

    def hellos(self, key):
        """How many hellos of that key the host has had."""
        return sum(hello.get("key") == key for hello in self.all_hellos())

    def key(self):
        keys = {hello["key"] for hello in self.all_hellos()}
        expected = f"{GUEST_NAME}-dev-{self.instance}"
        check(expected in keys, f"hello keys {sorted(keys)}, expected {expected}")
        return f"key {expected}"

    def ttyS1_each_way(self, size, data_bits=8):
        """Random bytes of `data_bits` bits into ttyS1 and out to the host in its latest session,
        then back; the seconds each way took."""
        def random_bytes():
            return bytes(byte >> (8 - data_bits) for byte in random.randbytes(size))

        line = Line(self.vm.pty_path())
        try:
            session = self.vm.session_files(self.key_s1)[-1]
            inbound = random_bytes()
            started = time.monotonic()
            line.write(inbound)
            path = f"/run/bedhost/{session}"
            wait_until(lambda: int(self.vm.sh(f"stat -c %s {path}")) >= size, 600,
                       f"{size} B from the line at the host")
            inbound_seconds = time.monotonic() - started
            got = self.vm.sh(f"sha256sum {path}").split()[0]
            check(got == digest(inbound), f"line -> host: {path} differs from what was sent")
            outbound = random_bytes()
            (self.vm.share / "outbound.bin").write_bytes(outbound)
            started = time.monotonic()
            self.vm.sh(f"python3 /bed/guest/hostctl.py send {self.key_s1} /bed/outbound.bin",
                       600)
            wait_until(lambda: len(line.received) >= size, 600,
                       f"{size} B from the host on the line", 0.2)
            outbound_seconds = time.monotonic() - started
            check(bytes(line.received[:size]) == outbound and len(line.received) == size,
                  f"host -> line: {len(line.received)} B, not the {size} B sent")
        finally:
            line.close()
        return inbound_seconds, outbound_seconds

    def mebibyte_each_way(self):
        inbound_seconds, outbound_seconds = self.ttyS1_each_way(MIB)
        return (f"line->host {inbound_seconds:.1f}s, host->line {outbound_seconds:.1f}s, "
                "both sha256-equal")

    def line_settings(self):
        """The 16550 framed as KORVEX_AGENT_LINE and KORVEX_AGENT_FLOW say: at 8E1, then at 7E1
        with RTS/CTS, as `stty -a` in the guest shows it while the agent holds it, with bytes each
        way as on 8N1 (7-bit ones at 7E1) and a hello that still carries the rate only."""
        first_hello = next(hello for hello in self.all_hellos() if hello.get("key") == self.key_s1)
        cases = [
            ({"KORVEX_AGENT_LINE": "8E1"}, 8,
             ["cs8", "parenb", "-parodd", "-cmspar", "-cstopb", "-crtscts", "-ixon", "-ixoff"]),
            ({"KORVEX_AGENT_LINE": "7E1", "KORVEX_AGENT_FLOW": "rtscts"}, 7,
             ["cs7", "parenb", "-parodd", "-cmspar", "-cstopb", "crtscts", "-ixon", "-ixoff"]),
        ]
        # Raw as ever, and the parity of arriving bytes not checked.
        raw = ["-icanon", "-echo", "-isig", "-opost", "-inpck", "ignpar"]
        shown = []
        try:
            for variables, data_bits, expected in cases:
                settings = " ".join(f"{name}={value}" for name, value in variables.items())
                self.env_file("ttyS1", "".join(f"{name}={value}\\n"
                                               for name, value in variables.items()))
                self.vm.sh("systemctl restart korvex-agent@ttyS1")
                self.vm.wait_live("ttyS1", 60)
                # Root may open the line beside the agent's exclusive hold.
                stty = self.vm.sh("stty -F /dev/ttyS1 -a")
                missing = [word for word in expected + raw if word not in stty.split()]
                check(not missing and "speed 115200 baud;" in stty,
                      f"{settings}: stty -a lacks {missing} or the rate: {stty!r}")
                inbound, outbound = self.ttyS1_each_way(16 * 1024, data_bits)
                hello = self.all_hellos()[-1]
                check(hello.get("key") == self.key_s1 and set(hello) == set(first_hello)
                      and hello.get("baud") == 115200, f"{settings}: the hello changed: {hello}")
                shown.append(f"{settings}: {' '.join(expected)}; 16 KiB each way sha256-equal"
                             f" ({inbound:.1f}s, {outbound:.1f}s)")
        finally:
            self.env_file("ttyS1")
            self.vm.sh("systemctl restart korvex-agent@ttyS1")
        self.vm.wait_live("ttyS1", 60)
        return "; ".join(shown) + "; the hello unchanged"

    def hold_across_host_restart(self):
        """KORVEX_AGENT_HOLD on the 16550: the device prints a numbered line every 100 ms while
        the host restarts (down for about 5 s); the host's sessions of the port together hold
        every line exactly once, in order."""
        self.env_file("ttyS1", "KORVEX_AGENT_HOLD=1M\\n")
        line = None
        try:
            self.vm.sh("systemctl restart korvex-agent@ttyS1")
            self.vm.wait_live("ttyS1", 60)
            first = len(self.vm.session_files(self.key_s1))
            line = Line(self.vm.pty_path())
            stop = threading.Event()
            printed = []

            def device():
                while not stop.wait(0.1):
                    text = b"line %06d\n" % len(printed)
                    line.write(text)
                    printed.append(text)

            writer = threading.Thread(target=device, daemon=True)
            writer.start()
            try:
                time.sleep(3)
                self.vm.sh("systemctl stop bed-host")
                time.sleep(5)
                self.vm.sh("systemctl start bed-host")
                wait_until(lambda: len(self.vm.session_files(self.key_s1)) > first, 120,
                           "a session after the restart")
                self.vm.wait_live("ttyS1", 60)
                time.sleep(3)
            finally:
                stop.set()
                writer.join()
            sent = b"".join(printed)
            names = self.vm.session_files(self.key_s1)[first - 1:]

            def received():
                return b"".join(base64_decode(self.vm.guest_file(f"/run/bedhost/{name}"))
                                for name in names)

            wait_until(lambda: received().endswith(printed[-1]) or None, 60,
                       "the last line at the host")
            got = received()
            numbers = [int(n) for n in re.findall(rb"line (\d{6})\n", got)]
            wrong = sorted(set(range(len(printed))) ^ set(numbers))
            check(got == sent, f"{len(got)} B over {len(names)} sessions, {len(sent)} B sent;"
                               f" lines missing or doubled: {wrong[:20]}")
        finally:
            if line is not None:
                line.close()
            self.env_file("ttyS1")
            self.vm.sh("systemctl restart korvex-agent@ttyS1")
        self.vm.wait_live("ttyS1", 60)
        return (f"{len(printed)} lines over {len(names)} sessions across a 5 s host restart,"
                " each once and in order")

    def quiet_behind_nginx(self):
        """The agent as deployed behind a TLS-terminating nginx with its default 60 s idle limit,
        with its own default ping interval (20 s) and the bed's CA as the unit's `ca` credential:
        the device and the host say nothing for three minutes, then 64 KiB cross each way, all in
        the one session that began before the quiet."""
        make_test_ca(self.vm.share / "tls", GUEST_NAME)
        (self.vm.share / "nginx-site.conf").write_text(NGINX_SITE)
        self.vm.sh("rm -f /etc/nginx/sites-enabled/default"
                   " && install -m 0644 /bed/tls/server.pem /etc/nginx/bed-host.pem"
                   " && install -m 0600 /bed/tls/server.key /etc/nginx/bed-host.key"
                   " && install -m 0644 /bed/nginx-site.conf /etc/nginx/sites-enabled/bed-host"
                   " && install -d -m 0700 /etc/credstore"
                   " && install -m 0600 /bed/tls/ca.pem /etc/credstore/korvex-agent.ca"
                   " && nginx -t -q && systemctl restart nginx")
        hellos_before = self.hellos(self.key_s1)
        sessions_before = len(self.vm.session_files(self.key_s1))

        def one_session(started, through):
            """The agent's output in this run, once it shows one session, one process and one
            connection at the host since the restart."""
            now = self.vm.unit("ttyS1", "MainPID", "NRestarts", "ActiveState")
            output = self.vm.sh(f"journalctl _SYSTEMD_INVOCATION_ID={started['InvocationID']}"
                                " -o cat --no-pager").strip().splitlines()
            check(output, "nothing in the journal for the agent's run behind nginx")
            cut = [line for line in output if "reconnecting" in line or "next attempt" in line
                   or "session ended" in line or line.startswith("error: ")]
            check(not cut, f"the session did not last through {through}: {cut}")
            check(now["MainPID"] == started["MainPID"] and now["NRestarts"] ==
                  started["NRestarts"] and now["ActiveState"] == "active",
                  f"the agent did not run through {through}: {started} then {now}")
            sessions = self.vm.session_files(self.key_s1)[sessions_before:]
            hellos = self.hellos(self.key_s1) - hellos_before
            check(len(sessions) == 1 and hellos == 1,
                  f"through {through} the host saw sessions {sessions} and {hellos} hellos")
            return output

        self.env_file("ttyS1", host=f"wss://{GUEST_NAME}")
        try:
            self.vm.sh("systemctl restart korvex-agent@ttyS1")
            self.vm.wait_live("ttyS1", 60)
            started = self.vm.unit("ttyS1", "MainPID", "NRestarts", "InvocationID")
            session = self.vm.session_files(self.key_s1)[-1]
            quiet_from = float(self.vm.sh("date +%s.%N"))
            time.sleep(QUIET_SECONDS)
            quiet_until = float(self.vm.sh("date +%s.%N"))
            one_session(started, "the quiet")
            pings = [float(at) for at in self.vm.sh(
                f"cat /run/bedhost/{session.removesuffix('.bin')}.pings || true").split()]
            quiet_pings = [at for at in pings if quiet_from <= at <= quiet_until]
            marks = [quiet_from, *quiet_pings, quiet_until]
            longest_silence = max(later - earlier for earlier, later in zip(marks, marks[1:]))
            check(longest_silence < 60, f"{len(quiet_pings)} pings in the {QUIET_SECONDS} s"
                                        f" quiet, {longest_silence:.0f} s without one")
            inbound_seconds, outbound_seconds = self.ttyS1_each_way(64 * 1024)
            output = one_session(started, "the bytes each way")
        finally:
            self.env_file("ttyS1")
            self.vm.sh("systemctl restart korvex-agent@ttyS1")
        self.vm.wait_live("ttyS1", 60)
        # The agent's move back to the host's own port has ended the session at nginx.
        access = wait_until(lambda: self.vm.sh("cat /var/log/nginx/bed-host.log || true").strip(),
                            60, "nginx's log line for the session")
        self.vm.sh("systemctl stop nginx && rm /etc/credstore/korvex-agent.ca")
        return (f"one session ({session}, 1 hello) through {quiet_until - quiet_from:.0f} s"
                f" quiet and 64 KiB each way sha256-equal (line->host {inbound_seconds:.1f}s,"
                f" host->line {outbound_seconds:.1f}s); {len(quiet_pings)} pings came through"
                f" nginx in the quiet, at most {longest_silence:.0f} s apart; the agent printed"
                f" {output}; nginx logged {access.splitlines()}")

    def adapter_each_way(self):
        """Random bytes through the USB adapter: into it and out to the host, then back."""
        size = self.args.adapter_bytes
        name = self.vm.session_files(self.key_usb)[-1]
        inbound = random.randbytes(size)
        started = time.monotonic()
        # QEMU takes the bytes as fast as the guest reads them; a stalled guest ends the wait.
        self.vm.usb.settimeout(1200)
        self.vm.usb.sendall(inbound)
        self.usb_sent += inbound
        path = f"/run/bedhost/{name}"
        wait_until(lambda: int(self.vm.sh(f"stat -c %s {path}")) >= size, 1200,
                   f"{size} B from the adapter at the host")
        inbound_seconds = time.monotonic() - started
        got = self.vm.sh(f"sha256sum {path}").split()[0]
        check(got == digest(inbound), f"adapter -> host: {path} differs from what was sent")
        outbound = random.randbytes(size)
        (self.vm.share / "outbound.bin").write_bytes(outbound)
        mark = len(self.vm.usb_received)
        started = time.monotonic()
        self.vm.sh(f"python3 /bed/guest/hostctl.py send {self.key_usb} /bed/outbound.bin", 600)
        wait_until(lambda: len(self.vm.usb_received) - mark >= size, 1200,
                   f"{size} B from the host at the adapter", 0.2)
        outbound_seconds = time.monotonic() - started
        came = bytes(self.vm.usb_received[mark:])
        check(came == outbound, f"host -> adapter: {len(came)} B, not the {size} B sent")
        return (f"{size} B each way, sha256-equal: adapter->host {inbound_seconds:.1f}s "
                f"({size / inbound_seconds / 1000:.1f} kB/s), host->adapter "
                f"{outbound_seconds:.1f}s ({size / outbound_seconds / 1000:.1f} kB/s)")

    def unit_tests_in_guest(self):
        """The unit tests that need a real kernel: qemu-user lacks the termios2 ioctls and hangs
        in getaddrinfo called from a second thread."""
        missing = self.vm.sh("ldd /bed/unit_tests | grep 'not found' || true").strip()
        check(not missing, f"the image lacks libraries: {missing}")
        # The name lookup test resolves "localhost". mmdebstrap writes no /etc/hosts entry for it,
        # which every installed Debian has; the guest gets Debian's two lines.
        self.vm.sh("grep -qw localhost /etc/hosts || printf '127.0.0.1 localhost\\n"
                   "::1 localhost ip6-localhost ip6-loopback\\n' >>/etc/hosts")
        out = self.vm.sh(f"/bed/unit_tests --gtest_filter='{self.args.unit_test_filter}' "
                         ">/tmp/unit_tests.log 2>&1; echo rc=$?; tail -n 30 /tmp/unit_tests.log",
                         900)
        passed = re.search(r"\[  PASSED  \] (\d+) tests?", out)
        check(out.startswith("rc=0") and passed, f"unit tests failed: {out[-1500:]}")
        return f"{passed.group(1)} tests passed ({self.args.unit_test_filter})"

    def wrong_secret(self):
        self.vm.sh("echo right >/run/bedhost/secret")
        self.env_file("ttyS1", "KORVEX_AGENT_SECRET=wrong\\n")
        self.vm.sh("systemctl restart korvex-agent@ttyS1")
        try:
            state = wait_until(
                lambda: (lambda s: s if s.startswith("error: host error: wrong secret; next "
                                                     "attempt at ") else None)(
                    self.vm.unit("ttyS1", "StatusText")["StatusText"]), 60, "the host's reason")
            errors = self.vm.sh("journalctl -p err -u korvex-agent@ttyS1 -o cat --no-pager")
            check("host error: wrong secret" in errors,
                  f"journalctl -p err lacks the host's error: {errors[-300:]!r}")
            info = self.vm.sh("journalctl -p err -u korvex-agent@ttyS1 -o cat --no-pager"
                              " | grep -c 'korvex-agent: port=' || true").strip()
            check(info == "0", "the banner is journaled as an error")
        finally:
            self.vm.sh("rm -f /run/bedhost/secret")
            self.env_file("ttyS1")
            self.vm.sh("systemctl restart korvex-agent@ttyS1")
        self.vm.wait_live("ttyS1", 60)
        return f"status {state!r}; journalctl -p err shows the host error, not the banner"

    def watchdog(self):
        before = self.vm.unit("ttyS1", "MainPID", "NRestarts")
        self.vm.sh(f"kill -STOP {before['MainPID']}")
        started = time.monotonic()
        wait_until(lambda: self.vm.unit("ttyS1", "MainPID")["MainPID"] not in (
            before["MainPID"], "0"), 180, "a new agent process")
        restarted = time.monotonic() - started
        self.vm.wait_live("ttyS1", 60)
        log = self.vm.sh("journalctl -u korvex-agent@ttyS1 --no-pager | grep -i watchdog || true")
        check("Watchdog timeout" in log, f"no watchdog timeout in the journal: {log[-300:]!r}")
        return f"restarted {restarted:.0f}s after SIGSTOP (WatchdogSec=30s), live again"

    def reboot(self):
        boot = self.vm.sh("cat /proc/sys/kernel/random/boot_id").strip()
        # Later, so that the channel's answer leaves before the guest goes down.
        self.vm.sh("nohup sh -c 'sleep 1; systemctl reboot' >/dev/null 2>&1 &")
        self.vm.boot_started = time.monotonic()
        _, seconds = self.vm.wait_booted(previous_boot=boot)
        self.reboot_seconds = seconds
        state = self.vm.wait_live("ttyS1", 120)
        return f"booted in {seconds:.0f}s; ttyS1 {state['StatusText']!r}"

    def late_plug(self):
        uptime = float(self.vm.sh("cut -d' ' -f1 /proc/uptime"))
        wait = self.args.plug_after - uptime
        if wait > 0:
            time.sleep(wait)
        uptime = float(self.vm.sh("cut -d' ' -f1 /proc/uptime"))
        state = self.vm.unit("ttyUSB0", "ActiveState")["ActiveState"]
        check(state != "active", f"ttyUSB0's instance is {state} with no adapter")
        self.vm.monitor(PLUG_ADAPTER)
        plugged = time.monotonic()
        self.vm.wait_live("ttyUSB0", 60)
        live_after = time.monotonic() - plugged
        block = random.randbytes(4096)
        self.usb_sent += block
        self.vm.usb.sendall(block)
        name = self.vm.session_files(self.key_usb)[-1]
        wait_until(lambda: int(self.vm.sh(f"stat -c %s /run/bedhost/{name}")) >= len(block), 60,
                   "the adapter's bytes at the host")
        got = base64_decode(self.vm.guest_file(f"/run/bedhost/{name}"))
        check(got == block, "the adapter's bytes differ")
        return (f"plugged at uptime {uptime:.0f}s (was {state}); live {live_after:.1f}s later; "
                "4 KiB relayed byte-exact")

    def replug(self):
        stop = threading.Event()

        def stream():
            counter = 0
            self.vm.usb.settimeout(0.5)
            while not stop.is_set():
                chunk = b"".join((counter + i).to_bytes(4, "big") for i in range(128))
                counter += 128
                view = memoryview(chunk)
                while view and not stop.is_set():
                    try:
                        sent = self.vm.usb.send(view)
                    except socket.timeout:
                        continue
                    self.usb_sent += view[:sent]
                    view = view[sent:]
                time.sleep(0.02)

        writer = threading.Thread(target=stream, daemon=True)
        writer.start()
        try:
            time.sleep(5)
            unplugged = self.vm.session_files(self.key_usb)[-1].removesuffix(".bin")
            self.vm.monitor("device_del adapter")
            # The agent sees the hang-up first and says why in an error line, or systemd, which
            # binds the instance to its device, stops it first with SIGTERM: either way the
            # host's session ends with the agent's close frame 1001, after everything it read.
            closed = f"/run/bedhost/{unplugged}.close"
            wait_until(lambda: self.vm.sh(f"cat {closed} 2>/dev/null || true").strip(), 60,
                       "the end of the unplugged session at the host")
            closing = self.vm.sh(f"cat {closed}").strip()
            check(closing.startswith("1001 "), f"the session ended with {closing!r}, not"
                                                  " the agent's close frame 1001")
            time.sleep(3)
            sessions_before = len(self.vm.session_files(self.key_usb))
            self.vm.monitor(PLUG_ADAPTER)
            self.vm.wait_live("ttyUSB0", 60)
            wait_until(lambda: len(self.vm.session_files(self.key_usb)) > sessions_before, 60,
                       "a new session")
            time.sleep(5)
        finally:
            stop.set()
            writer.join()
        time.sleep(2)
        sent = bytes(self.usb_sent)
        runs = []
        for name in self.vm.session_files(self.key_usb):
            got = base64_decode(self.vm.guest_file(f"/run/bedhost/{name}"))
            check(is_run_of(got, sent), f"{name}: {len(got)} bytes that are not one in-order run"
                                        " of what was sent")
            runs.append(f"{name} {len(got)} B")
        check(len(runs) >= 2, f"sessions {runs}")
        return (f"closed with {closing!r}; each session an in-order run: {', '.join(runs)} of"
                f" {len(sent)} B sent; the guest wrote {len(self.vm.usb_received)} B to the"
                " adapter")

    def by_id(self):
        """The adapter's instance enabled by its stable name under /dev/serial/by-id, as
        README.Debian shows, with a device name holding spaces in the settings file: it waits
        for the adapter, starts when it is plugged in late, stops when it is pulled out and
        starts again when it comes back, relaying byte-exact each time."""
        names = self.vm.sh("ls /dev/serial/by-id/").split()
        check(len(names) == 1, f"/dev/serial/by-id/ holds {names}, not the one adapter")
        path = f"/dev/serial/by-id/{names[0]}"
        target = self.vm.sh(f"readlink -f {shlex.quote(path)}").strip()
        check(target == "/dev/ttyUSB0", f"{path} leads to {target}")
        instance = self.vm.sh(
            f"systemd-escape {shlex.quote(path.removeprefix('/dev/'))}").strip()
        key = GUEST_NAME + re.sub(r"[^0-9A-Za-z]", "-", path)
        device = "Bed FTDI adapter"
        # The ttyUSB0 instance gives the adapter up, and the adapter goes: the stable name's
        # instance is enabled while its device is not there.
        self.vm.sh("systemctl disable --now korvex-agent@ttyUSB0")
        self.vm.monitor("device_del adapter")
        wait_until(lambda: self.vm.sh(f"test -e {shlex.quote(path)} || echo gone").strip(),
                   60, f"{path} gone")
        (self.vm.share / "by-id.env").write_text(
            f'KORVEX_HOST=ws://127.0.0.1:4000\nKORVEX_AGENT_ARGS=--device "{device}"\n')
        # The settings file follows the device's path under /dev, as ttyUSB0.env does.
        settings = shlex.quote(f"/etc/korvex-agent/{path.removeprefix('/dev/')}.env")
        unit = shlex.quote(f"korvex-agent@{instance}")
        self.vm.sh(f"install -D -m 0600 /bed/by-id.env {settings} && systemctl enable {unit}")
        state = self.vm.unit(instance, "ActiveState")["ActiveState"]
        check(state != "active", f"{instance} is {state} with no adapter")

        def plug_and_relay(what):
            sessions = len(self.vm.session_files(key))
            self.vm.monitor(PLUG_ADAPTER)
            plugged = time.monotonic()
            self.vm.wait_live(instance, 60)
            live_after = time.monotonic() - plugged
            wait_until(lambda: len(self.vm.session_files(key)) > sessions, 60,
                       f"a session of {key} after the {what}")
            block = random.randbytes(4096)
            self.usb_sent += block
            self.vm.usb.sendall(block)
            name = self.vm.session_files(key)[-1]
            wait_until(lambda: int(self.vm.sh(f"stat -c %s /run/bedhost/{name}")) >= len(block),
                       60, f"the adapter's bytes at the host after the {what}")
            got = base64_decode(self.vm.guest_file(f"/run/bedhost/{name}"))
            check(got == block, f"the adapter's bytes differ after the {what}")
            return f"{what}: live {live_after:.1f}s later, 4 KiB byte-exact in {name}"

        late = plug_and_relay("late plug")
        hello = [h for h in self.all_hellos() if h.get("key") == key][-1]
        check(hello.get("device") == device, f"the hello's device is {hello.get('device')!r}")
        self.vm.monitor("device_del adapter")
        wait_until(lambda: self.vm.unit(instance, "ActiveState")["ActiveState"] != "active", 60,
                   f"{instance} stopped with its adapter gone")
        again = plug_and_relay("replug")
        return f"{unit}, key {key}, device {device!r}; {late}; {again}"

    def upgrade(self):
        before = self.vm.unit("ttyS1", "MainPID")["MainPID"]
        self.vm.sh(f"DEBIAN_FRONTEND=noninteractive apt-get install -y -q {self.current_package}",
                   300)
        after = self.vm.wait_live("ttyS1", 60)
        pid = self.vm.unit("ttyS1", "MainPID")["MainPID"]
        check(pid != before, "the running instance was not restarted")
        exe = self.vm.sh(f"readlink /proc/{pid}/exe").strip()
        check(exe == "/usr/bin/korvex-agent", f"the agent runs {exe!r}")
        version = self.vm.sh("dpkg-query -W -f='${Version}' korvex-agent")
        return f"now {version}; ttyS1 restarted (pid {before} -> {pid}) on {exe}, live"

    def purge(self):
        # The package's own files and its doc directory; shared directories such as
        # /usr/lib/systemd/system stay, of course.
        files = self.vm.sh("dpkg -L korvex-agent | while read -r f; do [ -d \"$f\" ] || "
                           "echo \"$f\"; done").split() + ["/usr/share/doc/korvex-agent"]
        self.vm.sh("DEBIAN_FRONTEND=noninteractive apt-get purge -y -q korvex-agent", 300)
        left = self.vm.sh("for f in " + " ".join(files) + " /etc/korvex-agent; do "
                          "[ -e $f ] && echo $f; done; find /etc/systemd -name 'korvex-agent*';"
                          " find /etc/systemd -name '*.wants' -empty;"
                          " pgrep -a korvex-agent;"
                          " systemctl list-units --all --no-legend 'korvex-agent@*'; true")
        check(not left.strip(), f"left behind: {left.strip()!r}")
        # The account stays, as Debian advises: files it owned may outlive the package.
        check(self.vm.sh("getent passwd korvex-agent; true").strip(), "the account is gone")
        return f"nothing left of {len(files)} files, the settings, the units; the account kept"

    def run_all(self):
        self.vm.start()
        _, seconds = self.vm.wait_booted()
        print(f"BOOT {seconds:.1f}s", flush=True)
        for name, body in self.scenarios():
            if not self.args.scenarios or name in self.args.scenarios:
                self.scenario(name, body)

    def scenarios(self):
        """Every scenario of the guest's architecture, in the order they build on each other."""
        if self.args.arch == "arm64":
            return [("install", self.install_with_adapter), ("live", self.live),
                    ("key", self.key), ("adapter-each-way", self.adapter_each_way),
                    ("unit-tests", self.unit_tests_in_guest)]
        return [("install", self.install), ("live", self.live), ("key", self.key),
                ("mebibyte-each-way", self.mebibyte_each_way),
                ("line-settings", self.line_settings),
                ("hold-across-host-restart", self.hold_across_host_restart),
                ("quiet-behind-nginx", self.quiet_behind_nginx),
                ("wrong-secret", self.wrong_secret), ("watchdog", self.watchdog),
                ("reboot", self.reboot), ("late-plug", self.late_plug), ("replug", self.replug),
                ("by-id", self.by_id), ("upgrade", self.upgrade), ("purge", self.purge)]


def base64_decode(text):
    import base64
    return base64.b64decode(text.strip())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--arch", choices=sorted(MACHINES), default="amd64")
    parser.add_argument("--image", required=True)
    parser.add_argument("--package", required=True, nargs="+",
                        help="the previous and the current package (arm64: the current one)")
    parser.add_argument("--unit-tests", help="the unit test executable to run in an arm64 guest")
    parser.add_argument("--unit-test-filter",
                        default="serial_link_test.*:ws_connection_dial_test."
                                "names_go_through_the_resolver",
                        help="the unit tests that qemu-user cannot run")
    parser.add_argument("--adapter-bytes", type=int, default=MIB,
                        help="how many bytes cross the USB adapter each way (arm64)")
    parser.add_argument("--run", required=True)
    parser.add_argument("--plug-after", type=float, default=180,
                        help="guest uptime in seconds at which the adapter is plugged in")
    parser.add_argument("--scenarios", nargs="+", metavar="NAME",
                        help="run only these, in the bed's order; name the ones they build on"
                             " too (e.g. install live quiet-behind-nginx)")
    args = parser.parse_args()
    expected_packages = 2 if args.arch == "amd64" else 1
    if len(args.package) != expected_packages:
        parser.error(f"{args.arch} takes {expected_packages} package(s)")
    if args.arch == "arm64" and not args.unit_tests:
        parser.error("arm64 takes --unit-tests")
    vm = Vm(args)
    bed = Bed(vm, args)
    unknown = set(args.scenarios or ()) - {name for name, _ in bed.scenarios()}
    if unknown:
        parser.error(f"no scenario {', '.join(sorted(unknown))} for {args.arch}")
    try:
        bed.run_all()
    finally:
        vm.stop()
    failed = [r for r in bed.results if r[0] == "FAIL"]
    print(f"{len(bed.results) - len(failed)} passed, {len(failed)} failed", flush=True)
    sys.exit(1 if failed or not bed.results else 0)


if __name__ == "__main__":
    main()

"""What the agent ships with: install layout, man page, systemd unit and the Debian package.

The package is built from the agent's build directory (the one holding KORVEX_AGENT_BIN); it is
installed and purged only when running as root, as CI does."""
import contextlib
import fcntl
import os
import pathlib
import re
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "SIGNALS", "ENVIRONMENT",
            "FILES", "EXAMPLES", "SEE ALSO"]


def run(*command, **kwargs):
    return subprocess.run(command, check=True, capture_output=True, text=True, timeout=600,
                          **kwargs)


@pytest.fixture(scope="module")
def build_dir(agent_bin):
    directory = pathlib.Path(agent_bin).parent
    if not (directory / "CMakeCache.txt").exists():
        pytest.skip(f"{agent_bin} is not in a CMake build directory")
    return directory


@pytest.fixture(scope="module")
def prefix(build_dir, tmp_path_factory):
    """A tree installed by `cmake --install --prefix`."""
    directory = tmp_path_factory.mktemp("prefix")
    run("cmake", "--install", str(build_dir), "--prefix", str(directory))
    return directory


@pytest.fixture(scope="module")
def unit_file(prefix):
    return prefix / "lib" / "systemd" / "system" / "korvex-agent@.service"


def unit_settings(path):
    """The unit's assignments, as (name, value) pairs in order."""
    pairs = []
    for line in pathlib.Path(path).read_text().splitlines():
        if "=" in line and not line.startswith("#"):
            name, value = line.split("=", 1)
            pairs.append((name, value))
    return pairs


def test_cmake_install_puts_each_file_in_its_place(prefix, unit_file):
    installed = sorted(str(p.relative_to(prefix)) for p in prefix.rglob("*") if p.is_file())
    assert installed == ["bin/korvex-agent", "lib/systemd/system/korvex-agent@.service",
                         "share/doc/korvex-agent/README.md",
                         "share/doc/korvex-agent/ttyUSB0.env.example",
                         "share/man/man1/korvex-agent.1.gz"]
    # The unit starts the binary where this prefix put it.
    exec_start = dict(unit_settings(unit_file))["ExecStart"]
    assert exec_start.startswith(f"{prefix}/bin/korvex-agent --port ")


def test_man_page_renders_without_warnings_and_documents_every_option(agent_bin, build_dir):
    page = build_dir / "korvex-agent.1"
    env = dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8")
    warnings = subprocess.run(["man", "--warnings", "-l", str(page)], env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                              timeout=60)
    assert warnings.returncode == 0
    assert warnings.stderr == ""
    text = run("man", "-l", str(page), env=env).stdout
    headings = [line for line in text.splitlines() if re.fullmatch(r"[A-Z][A-Z ]+", line)]
    assert headings == SECTIONS
    # Every long option of the help screen has its entry.
    help_screen = run(agent_bin, "--help").stdout
    options = re.findall(r"^\s+(?:-\w, )?(--[a-z0-9]+)", help_screen, re.MULTILINE)
    assert "--port" in options and "--help" in options
    for option in options:
        assert re.search(rf"^\s+(-\w, )?{option}\b", text, re.MULTILINE), option


def test_unit_passes_systemd_analyze_verify_and_stays_hardened(prefix, unit_file, tmp_path):
    # systemd checks that the binary exists and that the Documentation= man page is found.
    (tmp_path / unit_file.name).write_text(unit_file.read_text())
    instance = tmp_path / "korvex-agent@ttyUSB0.service"
    instance.symlink_to(unit_file.name)
    env = dict(os.environ, MANPATH=str(prefix / "share" / "man"), SYSTEMD_LOG_LEVEL="notice")
    verify = subprocess.run(["systemd-analyze", "verify", str(instance)], env=env,
                            capture_output=True, text=True, timeout=120)
    assert (verify.returncode, verify.stderr) == (0, "")
    # Exposure 1.2 at the time of writing; 2.0 leaves room for systemd's scoring to shift.
    security = subprocess.run(["systemd-analyze", "security", "--offline=yes", "--threshold=20",
                               str(instance)], capture_output=True, text=True, timeout=120)
    assert security.returncode == 0, security.stdout


def test_unit_keeps_the_secret_off_the_command_line(unit_file):
    settings = unit_settings(unit_file)
    exec_start = dict(settings)["ExecStart"]
    assert "--port /dev/%I" in exec_start
    assert "SECRET" not in exec_start and "--secret" not in exec_start
    assert ("EnvironmentFile", "/etc/korvex-agent/%i.env") in settings
    for expected in [("Type", "notify"), ("Restart", "always"), ("User", "korvex-agent"),
                     ("Group", "dialout"), ("DevicePolicy", "closed"),
                     ("DeviceAllow", "/dev/%I rw"), ("CapabilityBoundingSet", ""),
                     ("RestrictAddressFamilies", "AF_INET AF_INET6 AF_UNIX")]:
        assert expected in settings


def test_unit_follows_its_device_keys_by_host_name_and_has_a_watchdog(unit_file):
    settings = unit_settings(unit_file)
    # Started when its device appears and stopped when it goes, so that the device allow-list,
    # fixed at start, always holds the device that is there.
    for expected in [("BindsTo", "dev-%i.device"), ("After", "dev-%i.device"),
                     ("WantedBy", "dev-%i.device")]:
        assert expected in settings
    environment = " ".join(value for name, value in settings if name == "Environment").split()
    assert "HOSTNAME=%H" in environment
    assert ("WatchdogSec", "30s") in settings


@contextlib.contextmanager
def machine_lock():
    """Installing and purging are serialised between test runs sharing this machine."""
    with open("/tmp/korvex-agent-package-test.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield


@pytest.fixture(scope="module")
def package(build_dir):
    path = run(str(ROOT / "scripts" / "package"),
               env=dict(os.environ, BUILD_DIR=str(build_dir))).stdout.strip()
    assert re.fullmatch(r"korvex-agent_\d+\.\d+\.\d+_[a-z0-9]+\.deb", pathlib.Path(path).name)
    return path


def test_package_depends_come_from_the_linked_libraries(package):
    fields = run("dpkg-deb", "--field", package, "Package", "Depends").stdout
    assert "Package: korvex-agent" in fields
    assert re.search(r"Depends: .*libc6 \(>= [\d.]+\)", fields)
    contents = run("dpkg-deb", "--contents", package).stdout
    for path in ["./usr/bin/korvex-agent", "./usr/lib/systemd/system/korvex-agent@.service",
                 "./usr/share/man/man1/korvex-agent.1.gz",
                 "./usr/share/doc/korvex-agent/ttyUSB0.env.example"]:
        assert path in contents
    control = run("dpkg-deb", "--info", package).stdout
    for script in ["postinst", "prerm", "postrm"]:
        assert re.search(rf"\*\s+{script}\s", control), script


def apt_get(*arguments):
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    return run("apt-get", "-y", "-q", "-o", "DPkg::Lock::Timeout=600", *arguments, env=env)


def installed(name):
    status = subprocess.run(["dpkg-query", "-W", "-f=${Status}", name], capture_output=True,
                            text=True)
    return status.stdout.endswith(" installed")


def account(name):
    return subprocess.run(["getent", "passwd", name], capture_output=True,
                          text=True).stdout.strip()


@pytest.mark.skipif(os.geteuid() != 0, reason="installing a package needs root")
def test_package_installs_runs_and_purges_cleanly(package):
    with machine_lock():
        if installed("korvex-agent"):
            pytest.skip("korvex-agent is installed on this machine; not touching it")
        try:
            apt_get("install", "--no-install-recommends", os.path.abspath(package))
            help_screen = run("korvex-agent", "--help").stdout
            assert "--port <PORT>" in help_screen
            assert run("man", "-w", "korvex-agent").stdout.strip() == \
                "/usr/share/man/man1/korvex-agent.1.gz"
            assert os.path.isfile("/usr/lib/systemd/system/korvex-agent@.service")
            verify = subprocess.run(["systemd-analyze", "verify", "korvex-agent@ttyUSB0.service"],
                                    capture_output=True, text=True, timeout=120)
            assert (verify.returncode, verify.stderr) == (0, "")
            assert account("korvex-agent").split(":")[3] == \
                run("getent", "group", "dialout").stdout.split(":")[2]
            assert oct(os.stat("/etc/korvex-agent").st_mode & 0o777) == "0o700"
            # A reinstall (the upgrade path) keeps the account and the settings.
            pathlib.Path("/etc/korvex-agent/ttyUSB0.env").write_text("KORVEX_HOST=ws://h:1\n")
            run("dpkg", "-i", os.path.abspath(package))
            assert account("korvex-agent")
            assert os.path.exists("/etc/korvex-agent/ttyUSB0.env")
        finally:
            apt_get("purge", "korvex-agent")
        assert not installed("korvex-agent")
        assert account("korvex-agent") == ""
        for path in ["/etc/korvex-agent", "/usr/bin/korvex-agent",
                     "/usr/lib/systemd/system/korvex-agent@.service",
                     "/usr/share/man/man1/korvex-agent.1.gz", "/usr/share/doc/korvex-agent"]:
            assert not os.path.exists(path), path

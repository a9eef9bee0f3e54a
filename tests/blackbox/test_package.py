"""What the agent ships with: install layout, man page, systemd unit and the Debian package.

The package is built from the agent's build directory (the one holding KORVEX_AGENT_BIN); it is
installed, upgraded and purged only when running as root, as CI does."""
import contextlib
import fcntl
import os
import pathlib
import re
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]

# It builds in the agent's build directory, which the rest of the suite runs from.
pytestmark = pytest.mark.build_dir

SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "DIAGNOSTICS", "EXIT STATUS", "SIGNALS",
            "ENVIRONMENT", "FILES", "EXAMPLES", "SEE ALSO"]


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
                         "lib/sysusers.d/korvex-agent.conf",
                         "share/doc/korvex-agent/README.Debian",
                         "share/doc/korvex-agent/changelog.Debian.gz",
                         "share/doc/korvex-agent/copyright",
                         "share/doc/korvex-agent/ttyUSB0.env.example",
                         "share/lintian/overrides/korvex-agent",
                         "share/man/man1/korvex-agent.1.gz"]
    # The unit starts the binary where this prefix put it.
    exec_start = dict(unit_settings(unit_file))["ExecStart"]
    assert exec_start.startswith(f"{prefix}/bin/korvex-agent --port ")


def test_man_page_renders_without_warnings_and_documents_every_option(agent_bin, build_dir,
                                                                     package):
    # After the package's build: a tree with uncommitted changes gets a new version at every
    # configure (the demo's, say), and CMake then removes the page until it is built again.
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
    # The device's path, not the escaped instance name, whose backslashes systemd's glob eats.
    assert ("EnvironmentFile", "/etc/korvex-agent/%I.env") in settings
    for expected in [("Type", "notify"), ("Restart", "always"), ("User", "korvex-agent"),
                     ("Group", "dialout"), ("DevicePolicy", "closed"),
                     ("DeviceAllow", "/dev/%I rw"), ("CapabilityBoundingSet", ""),
                     ("RestrictAddressFamilies", "AF_INET AF_INET6 AF_UNIX"),
                     # the secret through systemd's credentials, in no environment
                     ("LoadCredential", "secret:korvex-agent.%i.secret"),
                     ("LoadCredential", "ca:korvex-agent.ca"),
                     ("LoadCredential", "client.crt:korvex-agent.client.crt"),
                     ("LoadCredential", "client.key:korvex-agent.client.key")]:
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
    # <upstream version from git>-<Debian revision>, e.g. 0.1.0+git106.08d79c6-1
    version = r"\d+\.\d+\.\d+(\+git\d+\.[0-9a-f]+(\.dirty\d+)?)?-\d+"
    assert re.fullmatch(rf"korvex-agent_{version}_[a-z0-9]+\.deb", pathlib.Path(path).name), path
    return path


def field(package, name):
    return run("dpkg-deb", "--field", package, name).stdout.strip()


def needs(program):
    if shutil.which(program) is None:
        pytest.skip(f"{program} is not installed (scripts/bootstrap installs it)")


def test_lintian_finds_nothing_to_report(package):
    # Errors, warnings and informational tags alike.
    needs("lintian")
    report = subprocess.run(["lintian", "--display-info", "--fail-on", "none", package],
                            capture_output=True, text=True, timeout=600)
    assert report.returncode == 0, report.stderr
    assert [line for line in report.stdout.splitlines() if re.match(r"[EWI]: ", line)] == []


def test_packaged_binary_passes_hardening_check(package, tmp_path):
    needs("hardening-check")
    run("dpkg-deb", "--extract", package, str(tmp_path))
    # Control-flow protection (-fcf-protection) is not among Debian 12's hardening flags, and it
    # could not show: the linker marks a binary only when every object is marked, and glibc's
    # start files are not.
    check = subprocess.run(["hardening-check", "--nocfprotection",
                            str(tmp_path / "usr" / "bin" / "korvex-agent")],
                           capture_output=True, text=True, timeout=120)
    assert check.returncode == 0, check.stdout + check.stderr


def test_changelog_and_control_name_the_version_and_maintainer(package, tmp_path):
    run("dpkg-deb", "--extract", package, str(tmp_path))
    changelog = subprocess.run(
        ["gzip", "-dc", str(tmp_path / "usr/share/doc/korvex-agent/changelog.Debian.gz")],
        check=True, capture_output=True, text=True).stdout
    assert changelog.startswith(f"korvex-agent ({field(package, 'Version')}) unstable;")
    assert f" -- {field(package, 'Maintainer')}  " in changelog
    assert "@" in field(package, "Maintainer") and "localhost" not in field(package, "Maintainer")


def test_the_guide_on_the_gateway_keeps_the_secret_and_the_ca_in_the_credential_store(package,
                                                                                   tmp_path):
    """README.Debian as the package installs it, read as an operator follows it."""
    run("dpkg-deb", "--extract", package, str(tmp_path))
    doc = tmp_path / "usr/share/doc/korvex-agent"
    guide = (doc / "README.Debian").read_text()
    for named in ["/etc/credstore/korvex-agent.ttyUSB0.secret", "/etc/credstore/korvex-agent.ca",
                  "LoadCredential=", "systemctl enable --now korvex-agent@ttyUSB0"]:
        assert named in guide, named
    # No settings line puts the secret in the environment file, as the guide once showed.
    assert not re.search(r"(?m)^\s*KORVEX_AGENT_SECRET=", guide)
    assert "holds the secret" not in guide and "environment only" not in guide
    # The example it tells the operator to copy keeps the secret out as well, and every setting
    # the guide's example shows is one the example file has.
    example = (doc / "ttyUSB0.env.example").read_text()
    assert not re.search(r"(?m)^KORVEX_AGENT_SECRET=", example)
    shown = set(re.findall(r"(?m)^  ([A-Za-z_]+)=", guide))
    offered = set(re.findall(r"(?m)^#?([A-Za-z_]+)=", example))
    assert shown and shown <= offered, shown - offered
    # The unit it describes is the one installed, and its header says the same.
    unit = (tmp_path / "usr/lib/systemd/system/korvex-agent@.service").read_text()
    header = "".join(line for line in unit.splitlines(keepends=True) if line.startswith("#"))
    assert "/etc/credstore/" in header and "holds the secret" not in header


def git(directory, *arguments):
    run("git", "-C", str(directory), "-c", "user.name=Builder", "-c", "user.email=b@example.org",
        *arguments)


def package_version(source_dir):
    """The upstream version the build gives a source tree, with 0.1.0 as the project's own."""
    return run("cmake", f"-DSOURCE_DIR={source_dir}", "-DFALLBACK=0.1.0", "-P",
               str(ROOT / "packaging" / "version.cmake")).stderr.strip()


def test_every_new_build_gets_a_version_that_upgrades_the_last(tmp_path):
    source = tmp_path / "source"
    source.mkdir()
    # A tarball: no git, the project's version.
    assert package_version(source) == "0.1.0"
    git(source, "init", "-q")
    (source / "file").write_text("1\n")
    git(source, "add", "file")
    git(source, "commit", "-q", "-m", "first")
    # A tree unpacked inside another repository keeps the project's version.
    (source / "unpacked").mkdir()
    assert package_version(source / "unpacked") == "0.1.0"

    def edit(text):
        (source / "file").write_text(text)

    def commit(text):
        edit(text)
        git(source, "commit", "-q", "-a", "-m", text)

    steps = [
        (lambda: None, r"0\.1\.0\+git1\.[0-9a-f]{7}"),               # first commit, no tag
        (lambda: commit("2"), r"0\.1\.0\+git2\.[0-9a-f]{7}"),         # one more commit
        (lambda: edit("3"), r"0\.1\.0\+git2\.[0-9a-f]{7}\.dirty\d{14}"),  # uncommitted change
        (lambda: commit("3"), r"0\.1\.0\+git3\.[0-9a-f]{7}"),         # ... committed
        (lambda: git(source, "tag", "v0.2.0"), r"0\.2\.0"),            # a release tag
        (lambda: commit("4"), r"0\.2\.0\+git1\.[0-9a-f]{7}"),         # a commit after it
    ]
    versions = []
    for step, expected in steps:
        step()
        versions.append(package_version(source))
        assert re.fullmatch(expected, versions[-1]), versions
    for older, newer in zip(versions, versions[1:]):
        assert subprocess.run(["dpkg", "--compare-versions", older, "lt", newer]).returncode == 0, \
            (older, newer)


CHANGELOG = """# Changelog

An introduction, which is no item.

## Unreleased

- A new thing; its item holds a semicolon
  and a second line.

## 0.2.0 (2027-01-31)

- The second release.

## 0.1.0 (2026-12-15)

- The first package.
"""


def debian_changelog(markdown, upstream_version):
    """The Debian changelog the build makes of a CHANGELOG.md for a version, and its entries as
    (version, date, [item, ...]) with each item's lines joined."""
    source = markdown.parent
    made = run("cmake", f"-DCHANGELOG={markdown}", f"-DUPSTREAM_VERSION={upstream_version}",
               f"-DPACKAGE_VERSION={upstream_version}-1", "-DENTRY=The build's line.",
               "-DMAINTAINER=Builder <b@example.org>", "-DDATE=Sat, 16 Jan 2027 10:00:00 +0000",
               "-P", str(ROOT / "packaging" / "changelog.cmake"), cwd=source).stderr
    (source / "changelog").write_text(made)
    parsed = run("dpkg-parsechangelog", "-l", str(source / "changelog"), "--all",
                 "-S", "Changes").stdout
    entries = []
    for version, body, date in re.findall(
            r"(?ms)^korvex-agent \(([^)]+)\) unstable; urgency=medium\n\n(.*?)\n\n -- [^\n]*  "
            r"([^\n]+)$", made):
        items = [" ".join(item.split()) for item in re.split(r"(?m)^  \* ", body) if item]
        entries.append((version, date, items))
    return made, parsed, entries


RELEASES = [("0.2.0", "Sun, 31 Jan 2027 00:00:00 +0000", ["The second release."]),
            ("0.1.0", "Tue, 15 Dec 2026 00:00:00 +0000", ["The first package."])]
BUILD_DATE = "Sat, 16 Jan 2027 10:00:00 +0000"
UNRELEASED = ["The build's line.", "A new thing; its item holds a semicolon and a second line."]


@pytest.mark.parametrize("upstream_version, entries", [
    # A build between releases: the unreleased items, then every release.
    ("0.2.0+git3.1a2b3c4", [("0.2.0+git3.1a2b3c4-1", BUILD_DATE, UNRELEASED), *RELEASES]),
    # ... with changes not yet committed.
    ("0.2.0+git3.1a2b3c4.dirty20270116100000",
     [("0.2.0+git3.1a2b3c4.dirty20270116100000-1", BUILD_DATE, UNRELEASED), *RELEASES]),
    # A release: its own items in the build's entry, the older releases after it, once each.
    ("0.2.0", [("0.2.0-1", BUILD_DATE, ["The build's line.", "The second release."]),
               RELEASES[1]]),
    # A version CHANGELOG.md does not know yet: the build's line alone.
    ("0.3.0", [("0.3.0-1", BUILD_DATE, ["The build's line."]), *RELEASES]),
])
def test_the_debian_changelog_is_made_from_changelog_md(tmp_path, upstream_version, entries):
    markdown = tmp_path / "CHANGELOG.md"
    markdown.write_text(CHANGELOG)
    made, parsed, found = debian_changelog(markdown, upstream_version)
    assert found == entries, made
    assert made.count("korvex-agent (") == len(entries), made
    assert parsed.count("korvex-agent (") == len(entries), parsed


def test_the_projects_changelog_gives_an_entry_per_release_within_80_columns(tmp_path):
    markdown = tmp_path / "CHANGELOG.md"
    shutil.copy(ROOT / "CHANGELOG.md", markdown)
    made, _, entries = debian_changelog(markdown, "0.1.0+git1.1a2b3c4")
    # debian-changelog-line-too-long: lintian's limit is 80 columns.
    assert not [line for line in made.splitlines() if len(line) > 80], made
    assert entries[0][2][1:], "the build's entry lists what is unreleased"
    assert [version for version, _, _ in entries[1:]] == re.findall(
        r"(?m)^## ([^ ]+) \(\d{4}-\d\d-\d\d\)$", (ROOT / "CHANGELOG.md").read_text())


def test_a_changelog_md_section_of_another_form_stops_the_build(tmp_path):
    markdown = tmp_path / "CHANGELOG.md"
    markdown.write_text(CHANGELOG.replace("## 0.2.0 (2027-01-31)", "## 0.2.0 - 2027-01-31"))
    made = subprocess.run(
        ["cmake", f"-DCHANGELOG={markdown}", "-DUPSTREAM_VERSION=0.2.0", "-DPACKAGE_VERSION=0.2.0-1",
         "-DENTRY=x", "-DMAINTAINER=B <b@example.org>", "-DDATE=x", "-P",
         str(ROOT / "packaging" / "changelog.cmake")], capture_output=True, text=True, timeout=60)
    assert made.returncode != 0
    assert '"## 0.2.0 - 2027-01-31"' in made.stderr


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
            user = account("korvex-agent").split(":")
            assert user[3] == run("getent", "group", "dialout").stdout.split(":")[2]
            assert user[5:] == ["/nonexistent", "/usr/sbin/nologin"]
            assert oct(os.stat("/etc/korvex-agent").st_mode & 0o777) == "0o700"
        finally:
            apt_get("purge", "korvex-agent")
        assert not installed("korvex-agent")
        # Purge keeps the account: files it owned may outlive the package.
        assert account("korvex-agent")
        for path in ["/etc/korvex-agent", "/usr/bin/korvex-agent",
                     "/usr/lib/systemd/system/korvex-agent@.service",
                     "/usr/share/man/man1/korvex-agent.1.gz", "/usr/share/doc/korvex-agent"]:
            assert not os.path.exists(path), path


class SystemdStandIn:
    """Runs dpkg as if systemd were PID 1, which it is not in a container: in a private mount
    namespace /run/systemd/system exists, systemctl is a stand-in that logs its arguments, and
    policy-rc.d (which deb-systemd-invoke asks first) logs its own and answers `policy`. man-db's
    index is hidden there too: rebuilding it after every dpkg run would take most of the time."""

    def __init__(self, directory):
        self.directory = directory
        self.log = directory / "calls.log"
        self.bin = directory / "bin"
        self.bin.mkdir()
        self._script(self.bin / "systemctl", f'echo "systemctl $*" >>{self.log}\n')
        for name in ["upper", "work"]:
            (directory / name).mkdir()

    @staticmethod
    def _script(path, body):
        path.write_text("#!/bin/sh\n" + body)
        path.chmod(0o755)

    def dpkg(self, *arguments, policy=0):
        """Runs dpkg and returns the calls the maintainer scripts made, in order."""
        policy_rc = self.directory / "policy-rc.d"
        self._script(policy_rc, f'echo "policy-rc.d $*" >>{self.log}\nexit {policy}\n')
        self.log.write_text("")
        setup = (f"mount -t tmpfs tmpfs /run/systemd && mkdir /run/systemd/system && "
                 f"mount -t tmpfs tmpfs /var/lib/man-db && "
                 f"mount -t overlay overlay -o lowerdir=/usr/sbin,upperdir={self.directory}/upper,"
                 f"workdir={self.directory}/work /usr/sbin && "
                 f"cp {policy_rc} /usr/sbin/policy-rc.d && exec \"$@\"")
        env = dict(os.environ, PATH=f"{self.bin}:{os.environ['PATH']}")
        run("unshare", "--mount", "--propagation", "private", "sh", "-c", setup, "sh",
            "dpkg", *arguments, env=env, cwd=self.directory)
        return self.log.read_text().splitlines()


def with_version(package, version, directory):
    """The same package under another version, as a later build would be."""
    tree = directory / version
    run("dpkg-deb", "--raw-extract", package, str(tree))
    control = tree / "DEBIAN" / "control"
    control.write_text(re.sub(r"(?m)^Version: .*$", f"Version: {version}", control.read_text()))
    output = directory / f"korvex-agent_{version}.deb"
    run("dpkg-deb", "--root-owner-group", "--build", str(tree), str(output))
    return str(output)


@pytest.mark.skipif(os.geteuid() != 0, reason="installing a package needs root")
def test_maintainer_scripts_restart_on_upgrade_stop_on_removal_and_ask_policy(package, tmp_path):
    """What the maintainer scripts ask of systemd; that running instances really restart and
    stop needs a machine that boots systemd."""
    probe = subprocess.run(["unshare", "--mount", "--propagation", "private",
                            "mount", "-t", "tmpfs", "tmpfs", str(tmp_path)],
                           capture_output=True, text=True, timeout=60)
    if probe.returncode != 0:
        pytest.skip(f"no private mount namespace here: {probe.stderr.strip()}")
    systemd = SystemdStandIn(tmp_path)
    version = field(package, "Version")
    upgrade = with_version(package, re.sub(r"-(\d+)$", lambda m: f"-{int(m[1]) + 1}", version),
                           tmp_path)
    any_instance = "korvex-agent@*.service"
    # `systemctl enable` links an instance into its device's .wants directory, made for it.
    enabled = pathlib.Path("/etc/systemd/system/dev-ttyS0.device.wants/korvex-agent@ttyS0.service")
    with machine_lock():
        if installed("korvex-agent"):
            pytest.skip("korvex-agent is installed on this machine; not touching it")
        try:
            # A first installation starts nothing: no instance is enabled yet.
            assert systemd.dpkg("-i", package) == ["systemctl --system daemon-reload"]
            enabled.parent.mkdir(parents=True, exist_ok=True)
            enabled.symlink_to("/usr/lib/systemd/system/korvex-agent@.service")
            pathlib.Path("/etc/korvex-agent/ttyS0.env").write_text("KORVEX_HOST=ws://h:1\n")
            # An upgrade restarts the running instances (and only those: try-restart).
            assert systemd.dpkg("-i", upgrade) == [
                "systemctl --system daemon-reload", f"policy-rc.d {any_instance} try-restart",
                f"systemctl try-restart {any_instance}"]
            # ... unless policy-rc.d forbids it, as in a chroot or an image build.
            assert systemd.dpkg("-i", upgrade, policy=101) == [
                "systemctl --system daemon-reload", f"policy-rc.d {any_instance} try-restart"]
            # Removal stops every instance and keeps the settings and the enablement.
            assert systemd.dpkg("--remove", "korvex-agent") == [
                f"policy-rc.d {any_instance} stop", f"systemctl stop {any_instance}",
                "systemctl --system daemon-reload"]
            assert enabled.is_symlink() and os.path.exists("/etc/korvex-agent/ttyS0.env")
            # Purge removes both, and the .wants directory the link leaves empty, and keeps the
            # account.
            assert systemd.dpkg("--purge", "korvex-agent") == ["systemctl --system daemon-reload"]
            assert not enabled.is_symlink() and not os.path.exists("/etc/korvex-agent")
            assert not enabled.parent.exists()
            assert account("korvex-agent")
        finally:
            if enabled.is_symlink():
                enabled.unlink()
            if enabled.parent.is_dir():
                enabled.parent.rmdir()
            if installed("korvex-agent") or os.path.exists("/etc/korvex-agent"):
                apt_get("purge", "korvex-agent")

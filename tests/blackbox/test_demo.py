"""scripts/demo as a newcomer runs it: it installs only what the demo needs (scripts/bootstrap
demo), waits for a package manager that holds the lock, says what to run again when installing
fails, builds on one line and shows a live agent.

The installing is played against stand-ins for dpkg-query, apt-get, node and npm in a copy of the
scripts, so that nothing is installed; the last test runs the real demo of this tree."""
import os
import pathlib
import shutil
import signal
import subprocess
import threading

import pytest

from helpers import eventually
from proxy_support import free_port

ROOT = pathlib.Path(__file__).resolve().parents[2]

# It builds in the agent's build directory, which the rest of the suite runs from.
pytestmark = pytest.mark.build_dir

# What `scripts/bootstrap demo` installs on a machine that has nothing: building and running the
# agent, and Python for the virtual serial device (Node.js is there in these tests).
DEMO_PACKAGES = ["cmake", "g++", "make", "libasio-dev", "nlohmann-json3-dev", "libssl-dev",
                 "ca-certificates", "python3"]
LOCK_MESSAGE = ("E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4242 "
                "(apt-get)\nE: Unable to acquire the dpkg frontend lock "
                "(/var/lib/dpkg/lock-frontend), is another process using it?")


class StandIns:
    """A copy of the scripts in a tree of their own, with a PATH whose dpkg-query knows no
    package, whose apt-get logs its arguments (failing as the test says) and whose node and npm
    do nothing."""

    def __init__(self, directory):
        self.root = directory / "tree"
        (self.root / "scripts").mkdir(parents=True)
        for script in ["bootstrap", "demo"]:
            shutil.copy2(ROOT / "scripts" / script, self.root / "scripts" / script)
        # The dev host's npm packages count as installed: newer than its lockfile.
        devhost = self.root / "devhost"
        (devhost / "node_modules").mkdir(parents=True)
        (devhost / "package-lock.json").write_text("{}\n")
        installed = devhost / "node_modules" / ".package-lock.json"
        installed.write_text("{}\n")
        os.utime(installed, (2**31, 2**31))
        self.bin = directory / "bin"
        self.bin.mkdir()
        self.log = directory / "apt-get.log"
        self.lock_failures = directory / "lock-failures"
        self.broken = directory / "broken"
        self._script("dpkg-query", "exit 1\n")
        self._script("node", "exit 0\n")
        self._script("npm", "exit 0\n")
        self._script("sudo", 'exec "$@"\n')
        self._script("apt-get", f"""echo "$*" >>{self.log}
left=$(cat {self.lock_failures} 2>/dev/null || echo 0)
if [ "$left" -gt 0 ]; then
  echo $((left - 1)) >{self.lock_failures}
  printf '%s\\n' '{LOCK_MESSAGE}' >&2
  exit 100
fi
if [ -e {self.broken} ]; then
  echo "E: Unable to locate package python3" >&2
  exit 100
fi
""")

    def _script(self, name, body):
        path = self.bin / name
        path.write_text("#!/bin/sh\n" + body)
        path.chmod(0o755)

    def run(self, script, *arguments, **env):
        environment = dict(os.environ, PATH=f"{self.bin}:/usr/bin:/bin", **env)
        return subprocess.run([str(self.root / "scripts" / script), *arguments],
                              capture_output=True, text=True, env=environment, timeout=300)

    def apt_calls(self):
        return self.log.read_text().splitlines() if self.log.exists() else []


@pytest.fixture
def stand_ins(tmp_path):
    return StandIns(tmp_path)


def installed_by(call):
    """The packages of an `apt-get install` call."""
    words = call.split()
    assert words[0] == "install"
    return [word for word in words[1:] if not word.startswith("-")]


def test_the_demo_set_is_the_agent_and_python_and_nothing_of_the_tests(stand_ins):
    done = stand_ins.run("bootstrap", "demo")
    assert done.returncode == 0, done.stderr
    calls = stand_ins.apt_calls()
    assert [call.split()[0] for call in calls] == ["update", "install"]
    assert installed_by(calls[1]) == DEMO_PACKAGES
    assert done.stderr == f"bootstrap: installing {' '.join(DEMO_PACKAGES)}\n"


def test_a_held_package_lock_is_waited_for_saying_who_holds_it(stand_ins):
    # The first update meets a package manager that holds the lock, which then lets go.
    stand_ins.lock_failures.write_text("1\n")
    done = stand_ins.run("bootstrap", "demo")
    assert done.returncode == 0, done.stderr
    assert [call.split()[0] for call in stand_ins.apt_calls()] == ["update", "update", "install"]
    assert ("bootstrap: apt-get (process 4242) holds the package lock; waiting up to 120s for "
            "it to finish…\n") in done.stderr
    # apt's own lock messages are not shown while waiting succeeds.
    assert "E: " not in done.stderr


def test_a_failed_install_says_what_to_run_again(stand_ins):
    stand_ins.broken.write_text("")
    done = stand_ins.run("demo", DEVHOST_PORT=str(free_port()))
    assert done.returncode == 1
    lines = done.stderr.splitlines()
    assert lines[-3:] == [
        "E: Unable to locate package python3",
        f"bootstrap: could not install {' '.join(DEMO_PACKAGES)} (apt's messages above); once "
        "that is mended, run scripts/bootstrap demo again",
        "demo: installing what the demo needs failed (see above); then run scripts/demo again"]
    assert "building" not in done.stderr


def read_lines(stream, into, found, wanted):
    for line in stream:
        into.append(line)
        if wanted in line:
            found.set()


def test_the_demo_builds_on_one_line_and_brings_the_sensor_live():
    """The real demo of this tree: its own bootstrap set (present here, so nothing is installed),
    the build (little or nothing to do after the suite's own), the dev host, the virtual sensor
    and the agent, live."""
    env = dict(os.environ, DEVHOST_PORT=str(free_port()), DEMO_KEY="demo-test-sensor")
    proc = subprocess.Popen([str(ROOT / "scripts" / "demo")], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env, start_new_session=True)
    stdout, stderr = [], []
    live = threading.Event()
    readers = [threading.Thread(target=read_lines, args=(proc.stdout, stdout, live,
                                                          "Korvex live")),
               threading.Thread(target=read_lines, args=(proc.stderr, stderr, threading.Event(),
                                                          "\0"))]
    for reader in readers:
        reader.start()
    try:
        # A build from nothing on a loaded machine takes minutes.
        assert live.wait(timeout=900), "".join(stdout + stderr)
        # Everything a running demo says, before it is stopped: the dev host's word that the
        # agent attached, the demo's pages.
        assert eventually(lambda: any("attached: key=demo-test-sensor" in line for line in stdout)
                          and any("Ctrl-C stops everything" in line for line in stdout)), stdout
        before_stop = len(stdout), len(stderr)
    finally:
        # Ctrl-C: the terminal signals the foreground process group.
        os.killpg(proc.pid, signal.SIGINT)
        proc.wait(timeout=60)
        for reader in readers:
            reader.join(timeout=60)
    building = [line for line in stderr if "building" in line]
    assert len(building) == 1, stderr
    assert "built in" in building[0] and "build/demo-build.log" in building[0]
    assert not any(line.startswith("[") or "Built target" in line for line in stderr), stderr
    assert not any("bootstrap: installing" in line and "chromium" in line for line in stderr)
    assert any(line.strip().endswith("/watch/demo-test-sensor") for line in stdout), stdout
    # An ordinary stop reads as one: no line of the agent's about its session ending.
    assert stdout[before_stop[0]:] == ["demo: stopped\n"], stdout
    assert stderr[before_stop[1]:] == [], stderr

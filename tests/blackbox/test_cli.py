"""The command line as a user meets it: help, errors and exit statuses, and the secret kept
out of the process's visible argument list."""

import os
import pathlib
import resource
import subprocess

import pytest

# The help screen, shared with the unit tests.
HELP = (pathlib.Path(__file__).resolve().parent.parent / "golden" / "help.txt").read_bytes()

USAGE = b"\nUsage: korvex-agent [OPTIONS] --port <PORT>\n"
MORE = b"\nFor more information, try '--help'.\n"
ENV = {"PATH": "/usr/bin:/bin", "HOSTNAME": "gw"}
# A device that cannot exist: the agent keeps retrying without touching real hardware.
MISSING_DEVICE = "/nonexistent/korvex-test-tty"


def run(agent_bin, *arguments, argv0=None):
    return subprocess.run([argv0 or agent_bin, *arguments], executable=agent_bin,
                          capture_output=True, env=ENV, timeout=60)


@pytest.mark.parametrize("arguments", [
    ["--help"],
    ["-h"],
    ["-p", "/dev/ttyUSB0", "--rs485", "-h"],
    # help is met before the bad value, which is never looked at
    ["--help", "--baud", "abc"],
])
def test_help_prints_the_screen_and_exits_0(agent_bin, arguments):
    done = run(agent_bin, *arguments)
    assert done.returncode == 0
    assert done.stdout == HELP
    assert done.stderr == b""


@pytest.mark.parametrize("arguments, stderr", [
    ([], b"error: the following required arguments were not provided:\n  --port <PORT>\n"
         + USAGE + MORE),
    # a bad value before --help fails first
    (["--baud", "abc", "--help"],
     b"error: invalid value 'abc' for '--baud <BAUD>': invalid digit found in string\n" + MORE),
    (["-p", "x", "--lane=-1"],
     b"error: invalid value '-1' for '--lane <LANE>': -1 is not in 0..=255\n" + MORE),
    (["-p", "x", "--baud", "4294967296"],
     b"error: invalid value '4294967296' for '--baud <BAUD>': 4294967296 is not in "
     b"0..=4294967295\n" + MORE),
    (["--port", "--baud", "9600"],
     b"error: a value is required for '--port <PORT>' but none was supplied\n" + MORE),
    (["--version"], b"error: unexpected argument '--version' found\n" + USAGE + MORE),
    # a misspelt option: the tip names the one it resembles
    (["-p", "x", "--baudrate", "9600"],
     b"error: unexpected argument '--baudrate' found\n\n  tip: a similar argument exists: "
     b"'--baud'\n" + USAGE + MORE),
    (["-p", "x", "--rs485=x"],
     b"error: unexpected value 'x' for '--rs485' found; no more were expected\n" + USAGE + MORE),
    (["-p", "/dev/ttyUSB0", "-p", "/dev/ttyUSB1"],
     b"error: the argument '--port <PORT>' cannot be used multiple times\n" + USAGE + MORE),
    ([b"--port", b"/dev/tty\xff"],
     b"error: invalid UTF-8 was detected in one or more arguments\n" + USAGE + MORE),
])
def test_rejected_command_line_exits_2_without_banner(agent_bin, arguments, stderr):
    done = run(agent_bin, *arguments)
    assert done.returncode == 2
    assert done.stderr == stderr
    assert done.stdout == b""


def test_usage_names_the_program_as_invoked(agent_bin):
    done = run(agent_bin, argv0="/opt/gateway/bin/relay")
    assert done.returncode == 2
    assert b"\nUsage: relay [OPTIONS] --port <PORT>\n" in done.stderr


def cmdline_after_banner(agent_bin, arguments, env=ENV):
    """Starts the agent, waits for its banner (printed after the arguments were handled), and
    returns the banner and the argument list the kernel shows for the process."""
    proc = subprocess.Popen([agent_bin, *arguments], stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, env=env)
    try:
        banner = proc.stderr.readline()
        with open(f"/proc/{proc.pid}/cmdline", "rb") as cmdline:
            return banner, cmdline.read().split(b"\0")[:-1]
    finally:
        proc.kill()
        proc.wait(timeout=60)
        proc.stderr.close()


@pytest.mark.parametrize("secret_arguments, scrubbed", [
    (["--secret", "hunter2"], [b"--secret", b"xxxxxxx"]),
    (["--secret=hunter2"], [b"--secret=xxxxxxx"]),
])
def test_secret_is_not_visible_in_the_process_arguments(agent_bin, secret_arguments, scrubbed):
    arguments = ["--port", MISSING_DEVICE, *secret_arguments, "--lane", "3"]
    banner, shown = cmdline_after_banner(agent_bin, arguments)
    assert banner.startswith(b"korvex-agent: port=" + MISSING_DEVICE.encode())
    assert shown == [agent_bin.encode(), b"--port", MISSING_DEVICE.encode(), *scrubbed,
                     b"--lane", b"3"]
    assert b"hunter2" not in b"\0".join(shown)


@pytest.mark.parametrize("host_arguments, shown_host, scrubbed", [
    (["--host", "ws://alice:hunter2@127.0.0.1:9/base?to=a@b"],
     b"ws://alice:***@127.0.0.1:9/base?to=a@b",
     [b"--host", b"ws://alice:xxxxxxx@127.0.0.1:9/base?to=a@b"]),
    (["--host=ws://:hunter2@[::1]:9"], b"ws://:***@[::1]:9", [b"--host=ws://:xxxxxxx@[::1]:9"]),
])
def test_host_password_is_neither_printed_nor_visible_in_the_arguments(
        agent_bin, host_arguments, shown_host, scrubbed):
    arguments = ["--port", MISSING_DEVICE, *host_arguments, "--lane", "3"]
    banner, shown = cmdline_after_banner(agent_bin, arguments)
    assert banner == (b"korvex-agent: port=" + MISSING_DEVICE.encode() + b" baud=115200 host=" +
                      shown_host + b" key=gw" + MISSING_DEVICE.replace("/", "-").encode() + b"\n")
    assert shown == [agent_bin.encode(), b"--port", MISSING_DEVICE.encode(), *scrubbed,
                     b"--lane", b"3"]
    assert b"hunter2" not in b"\0".join(shown)


def test_host_name_that_is_not_utf8_gives_the_agent_key(agent_bin):
    env = {"PATH": "/usr/bin:/bin", "HOSTNAME": b"gw\xff"}
    banner, _ = cmdline_after_banner(agent_bin, ["--port", MISSING_DEVICE], env=env)
    assert banner.endswith(b" key=agent-nonexistent-korvex-test-tty\n")


@pytest.mark.skipif(bool(os.environ.get("KORVEX_SANITIZED")),
                    reason="UBSan's vptr check probes memory through a pipe of its own; with no "
                           "descriptor to spare it takes every object for invalid")
def test_a_runtime_that_cannot_be_built_is_fatal_even_for_help(agent_bin):
    def leave_one_descriptor_free():
        # The three standard streams and one more: not enough for the event loop's descriptors.
        resource.setrlimit(resource.RLIMIT_NOFILE, (4, 4))

    result = subprocess.run([agent_bin, "--help"], capture_output=True,
                            preexec_fn=leave_one_descriptor_free)
    assert result.returncode == 101
    assert result.stdout == b""
    assert result.stderr.endswith(
        b": Failed building the Runtime: Too many open files (os error 24)\n")
    assert b" at src/app/main.cpp:" in result.stderr

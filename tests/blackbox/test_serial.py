"""The serial device as the agent leaves it: line settings, exclusive hold, the RS-485 request,
a missing device and the device's release at the end of each session."""

import subprocess
import termios

import pytest

from helpers import (BOTHER, OUTCOME, Agent, DeviceLock, Pty, SilentHost, can_lock, eventually,
                     refused_host_url)

LOCK_REFUSED = "error: Unable to acquire exclusive lock on serial port; reconnecting in 1s"
NOT_KEPT = "error: Settings did not apply correctly; reconnecting in 1s"
CMSPAR = 0o10000000000  # stick parity; Python's termios module does not name it
# The bits the line settings set: framing and RTS/CTS, XON/XOFF and the parity check.
FRAMING_BITS = (termios.CSIZE | termios.PARENB | termios.PARODD | CMSPAR | termios.CSTOPB
                | termios.CRTSCTS)
FLOW_BITS = termios.IXON | termios.IXOFF | termios.IXANY | termios.INPCK | termios.IGNPAR
LINE_REFUSED = ("error: KORVEX_AGENT_LINE={} is not a line such as 8E1: data bits 5 to 8, parity "
                "N, E, O, M or S, stop bits 1 or 2")
FLOW_REFUSED = "error: KORVEX_AGENT_FLOW={} is not none, rtscts or xonxoff"
RS485_WARNING = ("warning: could not enable kernel RS-485 (Inappropriate ioctl for device "
                 "(os error 25)); use a hardware auto-direction transceiver")


def make_cooked_and_slow(attributes):
    """Settings the agent must undo: parity, two stop bits, flow control, line editing, 9600."""
    iflag, oflag, cflag, lflag, _, _, cc = attributes
    attributes[0] = iflag | termios.IXON | termios.IXOFF | termios.ICRNL | termios.INPCK
    attributes[1] = oflag | termios.OPOST
    attributes[2] = cflag | termios.PARENB | termios.PARODD | termios.CSTOPB | termios.CRTSCTS
    attributes[3] = lflag | termios.ECHO | termios.ICANON | termios.ISIG | termios.IEXTEN
    attributes[4] = attributes[5] = termios.B9600
    cc[termios.VMIN] = 0
    cc[termios.VTIME] = 5


def assert_raw_8n1(settings, rate):
    assert settings.iflag & (termios.IGNBRK | termios.BRKINT | termios.PARMRK | termios.ISTRIP
                             | termios.INLCR | termios.IGNCR | termios.ICRNL | termios.IXON
                             | termios.IXOFF | termios.INPCK) == 0
    assert settings.iflag & termios.IGNPAR
    assert settings.oflag & termios.OPOST == 0
    assert settings.lflag & (termios.ECHO | termios.ECHONL | termios.ICANON | termios.ISIG
                             | termios.IEXTEN) == 0
    assert settings.cflag & termios.CSIZE == termios.CS8
    assert settings.cflag & (termios.PARENB | termios.PARODD | termios.CSTOPB
                             | termios.CRTSCTS) == 0
    assert settings.cflag & (termios.CREAD | termios.CLOCAL) == termios.CREAD | termios.CLOCAL
    # An arbitrary rate in both speed fields; the input rate follows the output rate.
    assert settings.cflag & (termios.CBAUD | termios.CIBAUD) == BOTHER
    assert (settings.ispeed, settings.ospeed) == (rate, rate)
    assert (settings.cc[termios.VMIN], settings.cc[termios.VTIME]) == (1, 0)


def test_device_is_left_a_raw_8n1_line_at_an_arbitrary_rate(agent_bin):
    with Pty() as pty:
        pty.set_attributes(make_cooked_and_slow)
        with Agent(agent_bin, "--port", pty.path, "--baud", "123457",
                   "--host", refused_host_url()) as agent:
            agent.stderr.wait_for(OUTCOME)
        assert_raw_8n1(pty.line_settings(), 123457)


def test_device_is_a_raw_8n1_line_while_the_agent_holds_it(agent_bin):
    with Pty() as pty, SilentHost() as host:
        pty.set_attributes(make_cooked_and_slow)
        with Agent(agent_bin, "--port", pty.path, "--baud", "123457", "--host", host.url):
            host.wait_for_connection()
            assert_raw_8n1(pty.line_settings(), 123457)
            assert not can_lock(pty.path)


# A pseudo-terminal keeps stop bits and flow control as asked.
@pytest.mark.parametrize("env, framing, flow", [
    ({"KORVEX_AGENT_LINE": "8N2"}, termios.CS8 | termios.CSTOPB, termios.IGNPAR),
    ({"KORVEX_AGENT_FLOW": "rtscts"}, termios.CS8 | termios.CRTSCTS, termios.IGNPAR),
    # XON/XOFF both ways, and only XON restarts output.
    ({"KORVEX_AGENT_FLOW": "xonxoff"}, termios.CS8,
     termios.IGNPAR | termios.IXON | termios.IXOFF),
    # Letters of either case.
    ({"KORVEX_AGENT_LINE": "8n2", "KORVEX_AGENT_FLOW": "RtsCts"},
     termios.CS8 | termios.CSTOPB | termios.CRTSCTS, termios.IGNPAR),
    # Unset and empty alike: 8N1 without flow control.
    ({"KORVEX_AGENT_LINE": "", "KORVEX_AGENT_FLOW": ""}, termios.CS8, termios.IGNPAR),
])
def test_line_settings_read_back_as_asked_while_the_agent_holds_the_line(agent_bin, env, framing,
                                                                         flow):
    with Pty() as pty, SilentHost() as host:
        pty.set_attributes(make_cooked_and_slow)
        with Agent(agent_bin, "--port", pty.path, "--baud", "19200", "--host", host.url,
                   env=env):
            host.wait_for_connection()
            settings = pty.line_settings()
        assert settings.cflag & FRAMING_BITS == framing
        assert settings.iflag & FLOW_BITS == flow
        assert (settings.cc[termios.VSTART], settings.cc[termios.VSTOP]) == (0x11, 0x13)
        # Still raw, at the rate asked.
        assert settings.lflag & (termios.ICANON | termios.ECHO | termios.ISIG) == 0
        assert settings.oflag & termios.OPOST == 0
        assert (settings.ispeed, settings.ospeed) == (19200, 19200)


# A pseudo-terminal always has 8 data bits without parity: each session fails at the port, before
# any connection, and releases it.
@pytest.mark.parametrize("line", ["8E1", "7E1", "7O1", "8M1", "8S1"])
def test_framing_the_device_does_not_keep_fails_the_session_at_the_port(agent_bin, line):
    with Pty() as pty, SilentHost() as host:
        with Agent(agent_bin, "--port", pty.path, "--host", host.url,
                   env={"KORVEX_AGENT_LINE": line, "KORVEX_AGENT_FLOW": "rtscts"}) as agent:
            first, _ = agent.stderr.wait_for(NOT_KEPT)
            assert first == 1, "the error comes right after the banner"
            assert eventually(lambda: can_lock(pty.path)), agent.stderr.texts()
        assert host.connections == []


# Never 8N1 in place of a value the agent cannot read: it does not start, and says why.
@pytest.mark.parametrize("env, lines", [
    ({"KORVEX_AGENT_LINE": "8X1"}, [LINE_REFUSED.format("8X1")]),
    # A good flow setting lets no bad line through.
    ({"KORVEX_AGENT_LINE": "9N1", "KORVEX_AGENT_FLOW": "rtscts"}, [LINE_REFUSED.format("9N1")]),
    ({"KORVEX_AGENT_LINE": "7E1", "KORVEX_AGENT_FLOW": "hardware"},
     [FLOW_REFUSED.format("hardware")]),
    # Both named, and a value with a line end in it cannot forge a line of its own.
    ({"KORVEX_AGENT_LINE": "8E1\nkorvex-agent: port=x", "KORVEX_AGENT_FLOW": "xon"},
     [LINE_REFUSED.format("8E1\\nkorvex-agent: port=x"), FLOW_REFUSED.format("xon")]),
])
def test_an_unreadable_line_setting_refuses_the_start_before_the_port_is_opened(agent_bin, env,
                                                                                 lines):
    with Pty() as pty, SilentHost() as host:
        pty.set_attributes(make_cooked_and_slow)
        before = pty.line_settings()
        done = subprocess.run([agent_bin, "--port", pty.path, "--host", host.url],
                              capture_output=True, timeout=30,
                              env={"PATH": "/usr/bin:/bin", "HOSTNAME": "gw", **env})
        assert done.returncode == 2
        assert done.stderr.decode().splitlines() == lines
        assert done.stdout == b""
        assert pty.line_settings() == before
        assert host.connections == []


def test_a_second_agent_on_the_same_device_is_refused(agent_bin):
    with Pty() as pty, SilentHost() as host:
        with Agent(agent_bin, "--port", pty.path, "--host", host.url):
            host.wait_for_connection()
            with Agent(agent_bin, "--port", pty.path, "--host", host.url) as second:
                # As root the exclusive mode does not refuse the open, so the lock does.
                second.stderr.wait_for(lambda line: line in (
                    LOCK_REFUSED, "error: Device or resource busy; reconnecting in 1s"))
            assert len(host.connections) == 1


def test_a_device_locked_elsewhere_is_refused_until_it_is_free(agent_bin):
    with Pty() as pty, DeviceLock(pty.path) as lock:
        with Agent(agent_bin, "--port", pty.path, "--host", refused_host_url()) as agent:
            refused, _ = agent.stderr.wait_for(LOCK_REFUSED)
            lock.release()
            # The next session, after the back-off, gets the device.
            agent.stderr.wait_for(lambda line: OUTCOME.fullmatch(line) and
                                  "exclusive lock" not in line, start=refused + 1)


def test_device_is_free_again_after_a_session(agent_bin):
    with Pty() as pty:
        with Agent(agent_bin, "--port", pty.path, "--host", refused_host_url()) as agent:
            agent.stderr.wait_for(OUTCOME)
            # Polled: the next session, after the back-off, holds it again for a moment.
            assert eventually(lambda: can_lock(pty.path)), agent.stderr.texts()


def test_rs485_request_on_a_pseudo_terminal_warns_at_every_session(agent_bin):
    with Pty() as pty:
        with Agent(agent_bin, "--port", pty.path, "--rs485",
                   "--host", refused_host_url()) as agent:
            first, _ = agent.stderr.wait_for(RS485_WARNING)
            outcome, _ = agent.stderr.wait_for(OUTCOME, start=first + 1)
            agent.stderr.wait_for(RS485_WARNING, start=outcome + 1)
            assert first == 1, "the warning comes right after the banner"


def test_without_rs485_no_rs485_line_is_printed(agent_bin):
    with Pty() as pty:
        with Agent(agent_bin, "--port", pty.path, "--host", refused_host_url()) as agent:
            first, _ = agent.stderr.wait_for(OUTCOME)
            agent.stderr.wait_for(OUTCOME, start=first + 1)
            assert not [line for line in agent.stderr.texts() if "RS-485" in line]


def test_a_missing_device_is_retried_after_the_back_off_without_a_host_connection(agent_bin,
                                                                                  tmp_path):
    missing = str(tmp_path / "ttyUSB9")
    with SilentHost() as host:
        with Agent(agent_bin, "--port", missing, "--host", host.url) as agent:
            first, first_at = agent.stderr.wait_for(
                "error: No such file or directory; reconnecting in 1s")
            assert first == 1, "the error comes right after the banner"
            _, retry_at = agent.stderr.wait_for(
                "error: No such file or directory; reconnecting in 2s", start=first + 1)
            assert retry_at - first_at >= 0.9, "the retry came before the 1 s back-off"
        assert host.connections == []

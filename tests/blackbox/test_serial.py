"""The serial device as the agent leaves it: line settings, exclusive hold, the RS-485 request,
a missing device and the device's release at the end of each session."""

import termios


from helpers import (BOTHER, OUTCOME, Agent, DeviceLock, Pty, SilentHost, can_lock, eventually,
                     refused_host_url)

LOCK_REFUSED = "error: Unable to acquire exclusive lock on serial port; reconnecting in 1s"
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

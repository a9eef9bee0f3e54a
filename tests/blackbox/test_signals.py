"""SIGTERM (systemctl stop, or the adapter's unit going away with it) and SIGINT (Ctrl-C) end the
agent as their default action would, after a live session is ended as the agent ends one itself:
the line is no longer read once what was read is framed, the host gets those frames, then a close
frame 1001, for which the agent waits 5 s at most. No console line, no other session; a second
signal, or a signal between sessions, ends the agent at once.

The host is a bare TCP socket, so that the test decides when it reads and what it sends."""

import concurrent.futures
import os
import signal
import time

import pytest

from helpers import Talker, eventually, random_chunks, refused_host_url
from test_session import agents, line  # noqa: F401  (fixtures)
from test_session_end import (ERROR, GOING_AWAY, KIB, UNPLUGGED, Poller, bare_host,  # noqa: F401
                              start)
from ws_host import WAIT

STOPPED = "stopped"
# The agent waits 5 s at most for the host to take its close; generous against a loaded machine.
GONE_WITHIN = 10.0


def fast_device(line):
    """A device that talks at about 3 MiB/s: enough to fill the agent's socket in seconds, little
    enough that a host reading along keeps up and the test keeps what it said."""
    return Talker(line.master, chunks=random_chunks(15, 32 * KIB), period=0.01)


# Rows: the signal; whether the host polls its device every 100 ms; whether it reads along or
# only after the signal (the agent's socket full, its frame of the moment part written); whether
# the adapter went before the signal (the close then carries the line's error).
@pytest.mark.parametrize("signum, polls, reads_along, unplugged", [
    (signal.SIGTERM, False, True, False),   # a host that reads and says nothing
    (signal.SIGTERM, True, True, False),    # a host that polls its device
    (signal.SIGINT, False, True, False),    # Ctrl-C
    (signal.SIGTERM, True, False, False),   # a host that is behind, and polls
    (signal.SIGTERM, True, False, True),    # the adapter went first: its unit is stopped
], ids=["term", "term-polling", "int", "term-host-behind", "term-after-unplug"])
def test_a_signal_ends_the_session_with_whole_frames_and_a_close(agents, bare_host, line, signum,
                                                                 polls, reads_along, unplugged):
    agent, connection, frames = start(agents, bare_host, line)
    poller = Poller(connection)
    if polls:
        poller.start()
    device = fast_device(line)
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        if reads_along:
            reading = pool.submit(frames.serial_data_then_close)
            device.start()
            assert eventually(lambda: len(device.output()) >= 1024 * KIB)
        else:
            device.start()
            assert device.stuck.wait(60), "the agent kept taking the device's bytes"
        if unplugged:
            device.stop()
            line.hang_up()
            agent.stderr.wait_for(ERROR)
        printed = len(agent.stderr.texts())
        os.kill(agent.proc.pid, signum)
        if not reads_along:
            reading = pool.submit(frames.serial_data_then_close)
        try:
            agent.proc.wait(GONE_WITHIN)
            data, code, reason = reading.result(WAIT)
        finally:
            device.stop()
            if polls:
                poller.stop()
    assert agent.proc.returncode == -signum
    said = device.output()
    assert data and data == said[:len(data)], "the host's bytes are not what the device wrote"
    assert code == GOING_AWAY
    assert reason in UNPLUGGED if unplugged else reason == STOPPED
    agent.stderr.join()
    assert agent.stderr.texts()[printed:] == []
    assert not bare_host.called_again(), "the agent connected again"


# Rows: how many SIGTERMs, the second 0.5 s after the first, and how soon after the last the
# agent is gone.
@pytest.mark.parametrize("signals, gone_within", [
    (1, GONE_WITHIN),  # the close waits 5 s at most
    (2, 3.0),          # not the rest of those 5 s
], ids=["once", "twice"])
def test_a_host_that_takes_nothing_holds_a_stopping_agent_for_a_bounded_time(agents, bare_host,
                                                                             line, signals,
                                                                             gone_within):
    agent, _, _ = start(agents, bare_host, line)
    # Stuck for longer than a loaded machine keeps the agent from running: its socket is full,
    # and what it still has to send can only wait.
    device = Talker(line.master, stuck_after=2.0)
    device.start()
    try:
        assert device.stuck.wait(60), "the agent kept taking the device's bytes"
        os.kill(agent.proc.pid, signal.SIGTERM)
        if signals == 2:
            time.sleep(0.5)
            assert agent.proc.poll() is None, \
                "the agent ended at the first signal, its close still waiting for the host"
            os.kill(agent.proc.pid, signal.SIGTERM)
        agent.proc.wait(gone_within)
    finally:
        device.stop()
    assert agent.proc.returncode == -signal.SIGTERM


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT], ids=["term", "int"])
def test_a_signal_between_sessions_ends_the_agent_at_once(agents, line, signum):
    agent = agents("--port", line.path, "--host", refused_host_url())
    agent.stderr.wait_for(ERROR)  # refused; the next attempt waits its turn
    os.kill(agent.proc.pid, signum)
    agent.proc.wait(5.0)
    assert agent.proc.returncode == -signum


"""Keep-alive against the real binary: a quiet session behind real reverse proxies that cut idle
connections, a host that takes the ping and never answers, and a host the agent itself holds back
through a stalled line, which must not pass for dead."""

import asyncio
import queue
import random
import time

import pytest

from helpers import OUTCOME
from reverse_proxies import Haproxy, Nginx
from ws_host import read_line_exactly
from ws_support import OP_PING, RawServer, read_frame
# The fixtures and helpers of whole sessions.
from test_session import agents, host, line, read_host_payload, start_session  # noqa: F401

MIB = 1024 * 1024
IDLE_LIMIT = 3  # the proxies' idle limit, in seconds
FAST_PINGS = {"KORVEX_AGENT_PING_INTERVAL": "1"}


def assert_no_outcome(agent, start=0):
    texts = agent.stderr.texts()[start:]
    assert not [text for text in texts if OUTCOME.fullmatch(text)], texts


@pytest.mark.parametrize("proxy", [Nginx, Haproxy])
def test_a_quiet_session_outlives_the_idle_limit_of_a_reverse_proxy(agents, host, line,
                                                                      tmp_path, proxy):
    """Nothing to relay for five times the proxy's idle limit: the agent's pings keep the one
    connection open, and then bytes still go both ways, exactly."""
    with proxy(tmp_path, host.port, IDLE_LIMIT) as front:
        agent = agents("--port", line.path, "--host", front.url, env=FAST_PINGS)
        connection = host.next_connection()
        assert isinstance(connection.recv(), str)  # the hello
        time.sleep(5 * IDLE_LIMIT)
        assert not connection.closed.is_set()
        assert_no_outcome(agent)
        with pytest.raises(queue.Empty):
            host.next_connection(timeout=0.1)

        rng = random.Random(18)
        to_line = rng.randbytes(64 * 1024)
        connection.send(b"\x00" + to_line)
        assert read_line_exactly(line, len(to_line)) == to_line
        from_line = rng.randbytes(64 * 1024)
        line.send(from_line)
        assert read_host_payload(connection, 0, len(from_line)) == from_line
        assert_no_outcome(agent)


def test_a_host_that_never_answers_a_ping_is_given_up(agents, line):
    """The host reads everything and says nothing: after a quiet interval the agent pings it,
    and after another the session ends with a line that says why."""
    async def listen_only(reader, writer):
        while True:
            _, opcode, _ = await read_frame(reader)
            server.seen.append(opcode)

    with RawServer(listen_only) as server:
        agent = agents("--port", line.path, "--host", f"ws://127.0.0.1:{server.port}",
                       env=FAST_PINGS)
        agent.stderr.wait_for(
            "error: host did not answer a ping within 1 s (KORVEX_AGENT_PING_INTERVAL=1); "
            "reconnecting in 1s")
        assert OP_PING in server.seen


def test_a_host_held_back_by_a_stalled_line_is_not_given_up(agents, host, line):
    """Nobody reads the line, and the host has sent more than the agent queues behind the
    message it is writing: the agent no longer reads the host, which therefore cannot answer a
    ping. That is the agent's own doing, not the host's silence; once the line reads again every
    byte arrives, on the same connection."""
    agent, connection, _ = start_session(agents, host, line, env=FAST_PINGS)
    rng = random.Random(7)
    messages = [rng.randbytes(MIB) for _ in range(2)]
    sending = asyncio.run_coroutine_threadsafe(
        _send_each(connection.websocket, [b"\x00" + message for message in messages]),
        connection._host.loop)
    time.sleep(6)  # three times the deadline of a host that does not answer
    assert_no_outcome(agent)
    assert read_line_exactly(line, 2 * MIB) == b"".join(messages)
    sending.result(30)
    assert not connection.closed.is_set()
    assert_no_outcome(agent)


async def _send_each(websocket, messages):
    for message in messages:
        await websocket.send(message)


def test_an_invalid_interval_is_reported_and_the_default_used(agents, host, line):
    agent, _, _ = start_session(agents, host, line,
                                env={"KORVEX_AGENT_PING_INTERVAL": "20s"})
    agent.stderr.wait_for(
        "warning: KORVEX_AGENT_PING_INTERVAL=20s is not a whole number of seconds from 0 to "
        "86400; using 20")



"""What only the asyncio client has: futures of the running loop,
cancellation, pending works that outlive a set_parser or their loop."""

import asyncio
import os
import subprocess
import sys
import threading

import pytest

from conftest import parse
from peers import PeerProcess
from quillwire import AsyncThriftClient, ProtocolType
from server_util import SAY, bridge_idle, wait_until
from test_client import SCHEMA, SVC, serve_svc
from wire_peer import Peer


@pytest.fixture
def gate():
    """A peer whose answers to add(a=0) wait until gate.set() (set at the end in any case)."""
    release = threading.Event()

    def answer(request):
        if request.name == "add" and request.body[:7] == b"\x08\x00\x01\x00\x00\x00\x00":
            release.wait(10)
        return serve_svc(request)
    with Peer(answer) as peer:
        peer.release = release
        yield peer
        release.set()


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 20))


async def opened(port):
    c = AsyncThriftClient(SVC, "127.0.0.1", port)
    await c.open()
    return c


async def until(predicate):
    for _ in range(10_000):
        if predicate():
            return
        await asyncio.sleep(0.001)
    raise AssertionError("timed out")


def test_without_a_running_loop(gate):
    c = AsyncThriftClient(SVC, "127.0.0.1", gate.port)
    for make in (lambda: c.call("add", a=1), c.open, c.close, c.__aenter__, lambda: c.__aexit__(None, None, None)):
        with pytest.raises(RuntimeError, match="no running event loop"):
            make()

    async def main():
        await c.open()
        assert await c.call("add", a=1, b=1) == 2
    run(main())
    assert gate.requests[0].seqid == 1  # the refused call took id 0


def test_concurrent_calls_each_read_their_own_reply(gate):
    async def main():
        c = await opened(gate.port)
        results = await asyncio.gather(*(c.call("add", a=i, b=1000) for i in range(1, 201)))
        assert results == [i + 1000 for i in range(1, 201)]
        await c.close()
    run(main())


def test_time_out_drops_the_connection_and_open_recovers(gate):
    async def main():
        c = await opened(gate.port)
        with pytest.raises(TimeoutError):
            await asyncio.wait_for(c.call("add", a=0, b=5), 0.05)
        # The reply that may still come belongs to nobody: no call reads it.
        with pytest.raises(OSError, match="^AsyncThriftClient is not open; await client.open\\(\\) first$"):
            await c.call("add", a=1, b=1)
        assert not c.is_open()
        gate.release.set()
        await c.open()
        assert await c.call("add", a=1, b=1) == 2
        await c.close()
    run(main())


def test_cancelled_while_waiting_for_the_lock_keeps_the_connection(gate):
    async def main():
        c = await opened(gate.port)
        first = asyncio.ensure_future(c.call("add", a=0, b=7))
        await until(lambda: gate.requests)
        second = asyncio.ensure_future(c.call("add", a=1, b=1))
        await until(bridge_idle)  # its work, posted by call(), now waits for the lock
        second.cancel()
        with pytest.raises(asyncio.CancelledError):
            await second
        # The cancellation reaches the bridge thread behind the future's own
        # callbacks; work this loop queues on that thread afterwards runs after it.
        await AsyncThriftClient(SVC, "127.0.0.1", gate.port).close()
        assert c.is_open()  # held by the first call
        gate.release.set()
        assert await first == 7
        assert await c.call("add", a=2, b=2) == 4
        assert [r.seqid for r in gate.requests] == [0, 2]
        await c.close()
    run(main())


def test_pending_call_keeps_what_it_captured(gate):
    async def main():
        c = await opened(gate.port)
        c.set_parser(SCHEMA)
        pending_add = asyncio.ensure_future(c.call("add", a=0, b=3))
        await until(lambda: gate.requests)
        pending = asyncio.ensure_future(c.call("where", p={"x": 0}))  # waits for the lock
        c.set_parser(parse("struct Unrelated { 1: i32 z }"))
        c.protocol = ProtocolType.JSON
        gate.release.set()
        point = await pending
        assert (point.struct_name, point.x) == ("Point", 0)
        assert await pending_add == 3
        assert gate.requests[1].protocol is ProtocolType.Binary
        with pytest.raises(ValueError, match="^Unknown struct in schema: Point$"):
            c.call("where", p={"x": 0})
        await c.close()
        assert not c.is_open()
    run(main())


def test_async_with():
    with Peer(serve_svc) as peer:
        async def main():
            with pytest.raises(ZeroDivisionError):
                async with AsyncThriftClient(SVC, "127.0.0.1", peer.port) as c:
                    assert isinstance(c, AsyncThriftClient) and c.is_open()
                    assert await c.call("add", a=3) == 3
                    1 / 0
            assert not c.is_open()
        run(main())


def test_a_closed_loop_is_left_alone(gate):
    c = AsyncThriftClient(SVC, "127.0.0.1", gate.port)
    loop = asyncio.new_event_loop()

    async def start():
        await c.open()
        return c.call("add", a=0, b=1)  # the future, not awaited
    future = loop.run_until_complete(start())
    wait_until(lambda: gate.requests)
    loop.close()
    gate.release.set()  # the reply arrives for a closed loop

    async def again():
        return await c.call("add", a=2, b=2)
    assert run(again()) == 4
    assert not future.done()


def test_constructing_clients_starts_no_thread():
    code = (SAY + "import os, sys\n"
            f"sys.path.insert(0, {os.path.dirname(__file__)!r})\n"
            "from quillwire import AsyncThriftClient, ThriftClient\n"
            "from test_client import SVC\n"
            "before = len(os.listdir('/proc/self/task'))\n"
            "clients = [AsyncThriftClient(SVC, 'localhost', 1), ThriftClient(SVC, 'localhost', 1)]\n"
            "say(before, len(os.listdir('/proc/self/task')))\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    before, after = out.stdout.split()
    assert before == after


PEER_SCRIPT = SAY + r"""
import sys, time
sys.path.insert(0, {here!r})
from test_client import serve_svc
from wire_peer import Peer

def late(request):
    time.sleep(0.5)
    return serve_svc(request)
peer = Peer(late)
say("listening on", peer.port)
time.sleep(60)
"""

CLIENT_SCRIPT = SAY + r"""
import asyncio, sys, time
sys.path.insert(0, {here!r})
from quillwire import AsyncThriftClient
from test_client import SVC

class SlowToGo:
    def __del__(self):
        time.sleep(1.0)  # the reply arrives while the interpreter finalizes

keep = SlowToGo()

async def main():
    c = AsyncThriftClient(SVC, "127.0.0.1", {port})
    await c.open()
    global pending
    pending = c.call("add", a=1)

asyncio.run(main())
say("finalizing")
"""


def test_a_reply_during_finalization_is_left_alone():
    here = os.path.dirname(__file__)
    with PeerProcess(["-c", PEER_SCRIPT.format(here=here)]) as peer:
        out = subprocess.run([sys.executable, "-c", CLIENT_SCRIPT.format(here=here, port=peer.port)],
                             capture_output=True, text=True, timeout=60)
    assert (out.returncode, out.stdout) == (0, "finalizing\n"), out.stderr


FORK_SCRIPT = SAY + r"""
import asyncio, os, sys, warnings
sys.path.insert(0, {here!r})
warnings.simplefilter("ignore")  # fork() in a process with threads
from quillwire import AsyncThriftClient
from test_client import SVC

async def add():
    c = AsyncThriftClient(SVC, "127.0.0.1", {port})
    await c.open()
    return await asyncio.wait_for(c.call("add", a=1, b=2), 10)

say("parent", asyncio.run(add()))
pid = os.fork()
if pid == 0:
    try:
        say("child", asyncio.run(add()))
    finally:
        os._exit(0)
os.waitpid(pid, 0)
"""


def test_a_forked_child_gets_a_bridge_of_its_own():
    here = os.path.dirname(os.path.abspath(__file__))
    with Peer(serve_svc) as peer:
        out = subprocess.run([sys.executable, "-c", FORK_SCRIPT.format(here=here, port=peer.port)],
                             capture_output=True, text=True, timeout=60)
    assert out.stdout.split("\n")[:2] == ["parent 3", "child 3"], out.stderr

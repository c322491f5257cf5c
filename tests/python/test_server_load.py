"""Hostile clients and load: the server keeps serving everyone else, with
bounded memory, and gives back its descriptors and threads. (How much the
others' round trips slow down is measured by bench/hostile_bench.py.)"""

import inspect
import os
import struct
import subprocess
import sys
import threading

import pytest

from conftest import parse
from quillwire import ThriftClient, ThriftServer
from server_util import (SAY, binary_header, connect, fd_count, framed, free_port, held_connections, io_waiting,
                         loop_ids, problems, recv_frame, serving, status_kib, thread_count, wait_until)

IDL = "service Svc { i32 add(1: i32 a, 2: i32 b) }"
ADD = framed(binary_header("add", 1) + bytes.fromhex("08000100000001 08000200000002 00"))


REPLY = binary_header("add", 1, 2) + bytes.fromhex("0800000000000300")


def round_trips(port, n):
    """n add calls on one connection, each answered correctly."""
    with connect(port) as s:
        for _ in range(n):
            s.sendall(ADD)
            assert recv_frame(s) == REPLY


def test_hostile_clients_do_not_disturb_others(capfd):
    server = ThriftServer(parse(IDL).get_service("Svc"), workers=2)
    server.register_handler("add", lambda a, b: a + b)
    server.register_http_handler(lambda sock: sock.close())
    fds = fd_count()
    rss = status_kib("VmHWM")
    with serving(server) as port:
        round_trips(port, 200)
        peer = subprocess.Popen([sys.executable, os.path.join(os.path.dirname(__file__), "hostile_peer.py"),
                                 str(port)], stdout=subprocess.PIPE, text=True)
        while peer.poll() is None:
            round_trips(port, 100)
        out, _ = peer.communicate(timeout=60)
        assert out.startswith("done"), out
        may_report = int(out.split()[1])
        round_trips(port, 1)
    wait_until(lambda: fd_count() <= fds)
    # The 2 GB claims and the deep message reserve what arrived plus 1 MiB each at most.
    assert status_kib("VmHWM") - rss < 100 * 1024
    lines = problems(capfd.readouterr().err)
    assert all(line.startswith("connection error: ") for line in lines), lines
    assert len(lines) <= may_report


def signal_masks(tids):
    """{tid: blocked signals} of the threads among `tids` that are still there."""
    masks = {}
    for tid in tids:
        try:
            with open(f"/proc/self/task/{tid}/status") as f:
                masks[tid] = int(next(line.split()[1] for line in f if line.startswith("SigBlk:")), 16)
        except (FileNotFoundError, ProcessLookupError):  # ended meanwhile
            pass
    return masks


def test_signals_reach_the_host_and_the_handlers_children():
    """The accept loop's thread blocks asynchronous signals; the threads that
    run handlers keep the mask of the thread that started serving, so the
    threads and processes the handlers start get signals as usual."""
    async def add_coroutine(a, b):
        return a + b

    # A coroutine function that is not an `async def` is called on a pool
    # thread, so that a pool thread and its loop start too.
    add = inspect.markcoroutinefunction(lambda a, b: add_coroutine(a, b))

    server = ThriftServer(parse(IDL).get_service("Svc"), workers=2)
    server.register_handler("add", add)
    host = signal_masks([threading.get_native_id()])[threading.get_native_id()]
    before = set(os.listdir("/proc/self/task"))
    with serving(server) as port:
        round_trips(port, 1)
        # The run's threads: the accept loop's, two workers and the pool
        # thread that made the call, each of the last three with its loop
        # thread, which starts after the thread it serves. More pool threads
        # may come and go meanwhile.
        wait_until(lambda: len(loop_ids() - before) >= 3)
        started = set(os.listdir("/proc/self/task")) - before
        loops = signal_masks(loop_ids() & started)
        masks = signal_masks(started - set(loops))
    sigint = 1 << (2 - 1)
    assert not host & sigint
    assert set(loops.values()) == {host}, loops
    others = [m for m in masks.values() if m != host]
    assert len(others) == 1 and others[0] & sigint, masks
    assert len(masks) >= 3, masks  # the accept loop's and the workers, which last as long as the run


@pytest.mark.parametrize("workers", [1, 4])
def test_stop_with_clients_connected_leaves_no_thread(workers):
    server = ThriftServer(parse(IDL).get_service("Svc"), workers=workers)
    started, release, returned = threading.Event(), threading.Event(), threading.Event()

    def add(a, b):
        started.set()
        release.wait(20)
        returned.set()
        return a + b

    server.register_handler("add", add)
    before = thread_count()
    with serving(server) as port:
        idle = [connect(port) for _ in range(20)]
        busy = connect(port)
        busy.sendall(ADD)
        assert started.wait(10)
        server.stop()
        # Idle connections end at once, while the call in progress still runs.
        for s in idle:
            assert s.recv(1) == b""
            s.close()
        assert not returned.is_set()
        release.set()
    # serving() waited for every thread of the run; the call in progress finished first.
    assert thread_count() == before
    assert recv_frame(busy) == REPLY
    assert busy.recv(1) == b""
    busy.close()


def test_stop_ends_a_handler_waiting_on_its_own_server():
    """A plain handler calling its own server, whose one worker it holds:
    the stop ends that connection, so the handler returns and the run ends."""
    server = ThriftServer(parse(IDL).get_service("Svc"), workers=1)
    called = threading.Event()
    port = free_port()

    def add(a, b):
        if a == 0:
            return 0
        client = ThriftClient(parse(IDL).get_service("Svc"), "127.0.0.1", port)
        client.open()
        called.set()
        try:
            return client.call("add", a=0, b=0)  # served only after this call returns
        except Exception:
            return -1

    server.register_handler("add", add)
    before = thread_count()
    server.serve("127.0.0.1", port)
    wait_until(server.is_running)
    with connect(port) as s:
        s.sendall(ADD)
        assert called.wait(5)
        server.stop()
        wait_until(lambda: thread_count() <= before)
        assert recv_frame(s) == binary_header("add", 1, 2) + bytes.fromhex("080000ffffffff00")


SCRIPT = SAY + """
import signal, socket, sys, time
from quillwire import ThriftParser, ThriftServer
p = ThriftParser(); p.parse("service Svc { i32 add(1: i32 a, 2: i32 b) }")
server = ThriftServer(p.get_service("Svc"), workers=2)
server.register_handler("add", lambda a, b: a + b)
with socket.socket() as s:
    s.bind(("127.0.0.1", 0)); port = s.getsockname()[1]
server.serve("127.0.0.1", port)
while not server.is_running():
    time.sleep(0.01)
socket.create_connection(("127.0.0.1", port))  # a client still connected at the end
try:
    say("serving")  # the Ctrl+C may come as soon as this is out
    if sys.argv[1] == "ctrl-c":
        time.sleep(30)
except KeyboardInterrupt:
    while server.is_running():
        time.sleep(0.01)
    say("interrupted")
"""


@pytest.mark.parametrize("ending", ["exit", "ctrl-c"])
def test_process_ends_cleanly_while_serving(ending):
    import signal
    proc = subprocess.Popen([sys.executable, "-c", SCRIPT, ending], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    assert proc.stdout.readline().startswith("ThriftServer (Framed, 2 workers) listening on 127.0.0.1:")
    assert proc.stdout.readline() == "serving\n"
    if ending == "ctrl-c":
        proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=30)
    assert proc.returncode == 0, err
    if ending == "ctrl-c":
        assert "received Ctrl+C, shutting down\n" in out and "interrupted\n" in out


@pytest.mark.parametrize("workers", [2, 4])
def test_handlers_blocked_on_all_workers_but_one_hold_no_other_call(workers):
    """With workers - 1 plain handlers blocked, every other connection is
    still served, whether its calls arrive with the blocking ones or after."""
    server = ThriftServer(parse("service Svc { i32 add(1: i32 a, 2: i32 b) i32 block(1: i32 a) }")
                          .get_service("Svc"), workers=workers)
    release, entered, lock = threading.Event(), [0], threading.Lock()

    def block(a):
        with lock:
            entered[0] += 1
        release.wait(30)
        return a

    server.register_handler("add", lambda a, b: a + b)
    server.register_handler("block", block)
    blocking = framed(binary_header("block", 1) + bytes.fromhex("08000100000007 00"))
    with serving(server) as port:
        blocked = [connect(port) for _ in range(workers - 1)]
        others = [connect(port) for _ in range(8)]
        # The blocking calls and the first calls of the others arrive together.
        for s in blocked:
            s.sendall(blocking)
        for s in others:
            s.sendall(ADD)
        done = []

        def serve_others(s):
            assert recv_frame(s) == REPLY
            for _ in range(100):
                s.sendall(ADD)
                assert recv_frame(s) == REPLY
            done.append(s)
        threads = [threading.Thread(target=serve_others, args=(s,)) for s in others]
        for t in threads:
            t.start()
        try:
            for t in threads:
                t.join(20)
            assert len(done) == len(others)
            wait_until(lambda: entered[0] == workers - 1)
        finally:
            release.set()
        for s in blocked:
            assert recv_frame(s) == binary_header("block", 1, 2) + bytes.fromhex("0800000000000700")
        for s in blocked + others:
            s.close()


BURST_SERVER = """
import asyncio, os, resource, sys
from quillwire import ThriftParser, ThriftServer
resource.setrlimit(resource.RLIMIT_NOFILE, (1024, 1024))
p = ThriftParser()
p.parse("service Svc { i32 work(1: i32 a) list<i32> stats() }")
server = ThriftServer(p.get_service("Svc"), workers=4)
peak = [0]

def threads():
    return len(os.listdir("/proc/self/task"))

async def work_coroutine(a):
    with open("/proc/self/status", "rb"):
        peak[0] = max(peak[0], threads())
        await asyncio.sleep(0.05)
    return a

def work_plain(a):
    with open("/proc/self/status", "rb"):
        peak[0] = max(peak[0], threads())
    return a

def stats():
    out = [threads(), len(os.listdir("/proc/self/fd")), peak[0]]
    peak[0] = 0
    return out

server.register_handler("work", work_coroutine if sys.argv[1] == "coroutine" else work_plain)
server.register_handler("stats", stats)
server.serve("127.0.0.1", int(sys.argv[2]))
sys.stdin.read()
server.stop()
"""


def connects(port):
    try:
        connect(port).close()
        return True
    except ConnectionRefusedError:
        return False


def burst_peak_threads(kind):
    port = free_port()
    proc = subprocess.Popen([sys.executable, "-c", BURST_SERVER, kind, str(port)], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline().startswith("ThriftServer (Framed, 4 workers) listening")
        wait_until(lambda: connects(port))
        stats_call = framed(binary_header("stats", 1) + b"\x00")

        def stats():
            with connect(port) as s:
                s.sendall(stats_call)
                reply = recv_frame(s)
            return struct.unpack(">3i", reply[-13:-1])

        def burst(n):
            conns = [connect(port) for _ in range(n)]
            for i, s in enumerate(conns):
                s.sendall(framed(binary_header("work", i) + struct.pack(">bhi", 8, 1, i) + b"\x00"))
            for i, s in enumerate(conns):
                assert recv_frame(s) == binary_header("work", i, 2) + struct.pack(">bhi", 8, 0, i) + b"\x00", i
                s.close()
            return stats()

        def settled():
            # The loops of the workers start with the run, some after it
            # answers: idle once each waits for work and no connection is left.
            loops = loop_ids(proc.pid)
            return (len(loops) == 4 and all(io_waiting(proc.pid, tid) for tid in loops)
                    and held_connections(proc.pid, port) == 0)

        burst(8)
        wait_until(settled)
        idle = stats()[:2]
        peak = max(burst(400)[2] for _ in range(5))
        # Threads and descriptors go back to what the idle server had.
        wait_until(lambda: stats()[:2] == idle)
        proc.stdin.close()
        assert proc.wait(30) == 0
        return peak
    finally:
        proc.kill()
        proc.wait()
        proc.stdout.close()


def test_bursts_of_coroutine_calls_need_no_more_threads_than_plain_calls(capfd):
    """400 calls at once, five times, under the common limit of 1024
    descriptors: every call is answered (each handler opens a file), the
    server grows by no thread per call, and gives back what it took."""
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < 2048:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4096), hard))
    try:
        plain = burst_peak_threads("plain")
        coroutine = burst_peak_threads("coroutine")
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    assert coroutine <= plain + 4, (plain, coroutine)
    assert problems(capfd.readouterr().err) == []

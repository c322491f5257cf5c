"""Hostile clients and load: the server keeps serving everyone else, with
bounded memory, and gives back its descriptors and threads. (How much the
others' round trips slow down is measured by bench/hostile_bench.py.)"""

import inspect
import os
import subprocess
import sys
import threading
import time

import pytest

from conftest import parse
from quillwire import ThriftClient, ThriftServer
from server_util import (binary_header, connect, fd_count, framed, free_port, recv_frame, serving, status_kib,
                         thread_count, wait_until)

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
    lines = capfd.readouterr().err.splitlines()
    assert all(line.startswith("connection error: ") for line in lines), lines
    assert len(lines) <= may_report


def signal_masks(tids):
    masks = []
    for tid in tids:
        with open(f"/proc/self/task/{tid}/status") as f:
            masks.append(int(next(line.split()[1] for line in f if line.startswith("SigBlk:")), 16))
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
    (host,) = signal_masks([threading.get_native_id()])
    before = set(os.listdir("/proc/self/task"))
    with serving(server) as port:
        round_trips(port, 1)
        masks = signal_masks(set(os.listdir("/proc/self/task")) - before)
    sigint = 1 << (2 - 1)
    assert not host & sigint
    # Two workers, a pool thread, a loop thread for each, and the accept loop's thread.
    others = [m for m in masks if m != host]
    assert masks.count(host) == 6 and len(others) == 1 and others[0] & sigint, masks


@pytest.mark.parametrize("workers", [1, 4])
def test_stop_with_clients_connected_leaves_no_thread(workers):
    server = ThriftServer(parse(IDL).get_service("Svc"), workers=workers)
    started = threading.Event()

    def add(a, b):
        started.set()
        time.sleep(0.5)
        return a + b

    server.register_handler("add", add)
    before = thread_count()
    with serving(server) as port:
        idle = [connect(port) for _ in range(20)]
        busy = connect(port)
        busy.sendall(ADD)
        assert started.wait(5)
        stopping = time.monotonic()
        server.stop()
        # Idle connections end at once, not when the call in progress returns.
        for s in idle:
            assert s.recv(1) == b""
            s.close()
        assert time.monotonic() - stopping < 0.4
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


SCRIPT = """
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
    print("serving", flush=True)  # the Ctrl+C may come as soon as this is out
    if sys.argv[1] == "ctrl-c":
        time.sleep(30)
except KeyboardInterrupt:
    while server.is_running():
        time.sleep(0.01)
    print("interrupted", flush=True)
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

"""A server's life: a program that ends right after serve exits cleanly,
stop() and Ctrl+C let the reply of a running plain handler go out whole
(but not forever to a client that reads none of it), stop() frees the
port for the next serve at once, and a listener gone from outside ends the
run."""

import os
import signal
import socket
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from types import SimpleNamespace

import pytest

from conftest import parse
from quillwire import ThriftClient, ThriftServer
from server_util import (SAY, binary_header, closed_by_peer, connect, finish, framed, free_port, problems,
                         recv_frame, thread_count, wait_until)
from test_server_load import ADD, REPLY

DEBUG_PYTHON = hasattr(sys, "gettotalrefcount")
PYTHON = [sys.executable, *(["-X", "dev"] if sys.flags.dev_mode else [])]

BIG_IDL = "service Big { binary get(1: i32 n) }"
ADD_IDL = "service Svc { i32 add(1: i32 a, 2: i32 b) }"


def payload(n):
    # A period of 251 bytes: a lost or repeated chunk shows.
    return (bytes(range(251)) * (n // 251 + 1))[:n]


# ---------------------------------------------------------------- exit right after serve

EXIT_SCRIPT = """
from quillwire import ThriftParser, ThriftServer
p = ThriftParser(); p.parse("service Svc { i32 add(1: i32 a, 2: i32 b) }")
s = ThriftServer(p.get_service("Svc"), workers=8)
s.register_handler("add", lambda a, b: a + b)
s.serve("127.0.0.1", 0)
"""


def test_program_ending_right_after_serve_exits_cleanly():
    """The main thread ends while the eight workers may still be starting:
    every run exits with 0 and prints nothing on stderr but asyncio's
    debug-mode notices."""
    def run(_):
        try:
            r = subprocess.run([*PYTHON, "-c", EXIT_SCRIPT], capture_output=True, text=True, timeout=30)
            return r.returncode, r.stdout, r.stderr
        except subprocess.TimeoutExpired as e:
            return "timeout", e.stdout, e.stderr

    with ThreadPoolExecutor(8) as pool:
        results = list(pool.map(run, range(50 if DEBUG_PYTHON else 200)))
    bad = [(rc, err) for rc, _, err in results if rc != 0 or problems(err)]
    assert not bad, f"{len(bad)} of {len(results)} runs failed; first ones: {bad[:3]}"
    assert all(out.startswith("ThriftServer (Framed, 8 workers) listening on 127.0.0.1:") for _, out, _ in results)


# ---------------------------------------------------------------- the reply of a running handler

@pytest.fixture
def big():
    """A server whose get(n) returns payload(n) once the test sets `release`;
    `running` is set when the handler has been entered, `returned` when it
    returns."""
    big = SimpleNamespace(server=ThriftServer(parse(BIG_IDL).get_service("Big"), workers=2),
                          running=threading.Event(), release=threading.Event(), returned=threading.Event(),
                          threads=thread_count(), port=free_port())

    def get(n):
        big.running.set()
        big.release.wait(20)
        big.returned.set()
        return payload(n)

    big.server.register_handler("get", get)
    big.server.serve("127.0.0.1", big.port)
    wait_until(big.server.is_running)
    yield big
    big.release.set()
    big.server.stop()
    # Every thread of the run ends: the reply went out or was given up.
    wait_until(lambda: thread_count() <= big.threads, 20)


def stop_now(big):
    """stop() while the handler runs; it waits for no handler: the handler
    returns only once the test releases it."""
    assert big.running.wait(10)
    big.server.stop()
    assert not big.returned.is_set() and not big.server.is_running()


@pytest.mark.parametrize("size", [60_000, 65_600, 1_000_000, 20_000_000])
def test_stop_sends_the_running_handlers_reply_whole(big, size):
    client = ThriftClient(parse(BIG_IDL).get_service("Big"), "127.0.0.1", big.port)
    client.open()
    with ThreadPoolExecutor(1) as pool:
        reply = pool.submit(client.call, "get", n=size)
        stop_now(big)
        big.release.set()
        assert reply.result(timeout=30) == payload(size)
    client.close()


def test_stop_gives_up_on_a_client_that_reads_no_reply(big):
    """A client that sends the call and never reads its 20 MB reply: the
    server closes it after a few seconds without progress and the run ends."""
    with connect(big.port) as s:
        s.sendall(framed(binary_header("get", 1) + bytes.fromhex("080001") + (20_000_000).to_bytes(4, "big") + b"\0"))
        stop_now(big)
        big.release.set()
        wait_until(lambda: thread_count() <= big.threads, 20)
        # What was sent is followed by the close, well short of the whole frame.
        got = 0
        s.settimeout(10)
        try:
            while chunk := s.recv(1 << 20):
                got += len(chunk)
        except ConnectionResetError:
            pass
        assert got < 20_000_000


ENDING_SCRIPT = SAY + """
import atexit, sys, threading, time
from quillwire import ThriftParser, ThriftServer
p = ThriftParser(); p.parse("service Big { binary get(1: i32 n) }")
server = ThriftServer(p.get_service("Big"), workers=2)
release, running, exiting = threading.Event(), threading.Event(), threading.Event()

def get(n):
    say("handling")
    running.set()
    release.wait(20)
    exiting.wait(20)  # returns once the program is ending
    return (bytes(range(251)) * (n // 251 + 1))[:n]

server.register_handler("get", get)
server.serve("127.0.0.1", int(sys.argv[1]))
atexit.register(exiting.set)  # runs before the exit hook, registered by the import
while not server.is_running():
    time.sleep(0.01)
try:
    say("serving")  # the Ctrl+C may come as soon as this is out
    if sys.argv[2] != "ctrl-c":
        running.wait(20)
        server.stop()
        if sys.argv[2] == "stuck":
            sys.exit(0)  # the handler still waits: the exit waits for it only a while
    else:
        time.sleep(30)
except KeyboardInterrupt:
    say("interrupted")
# The program ends while the handler still runs.
release.set()
"""


@pytest.mark.parametrize("ending", ["ctrl-c", "stop"])
def test_a_program_ending_after_a_stop_sends_the_running_handlers_reply_whole(ending):
    """Ctrl+C, or stop(), while a plain handler runs, and the program ends
    at once: the handler's 20 MB reply still goes out whole."""
    port = free_port()
    proc = subprocess.Popen([*PYTHON, "-c", ENDING_SCRIPT, str(port), ending], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline().startswith("ThriftServer (Framed, 2 workers) listening on 127.0.0.1:")
        assert proc.stdout.readline() == "serving\n"
        client = ThriftClient(parse(BIG_IDL).get_service("Big"), "127.0.0.1", port)
        client.open()
        with ThreadPoolExecutor(1) as pool:
            reply = pool.submit(client.call, "get", n=20_000_000)
            assert proc.stdout.readline() == "handling\n"
            if ending == "ctrl-c":
                proc.send_signal(signal.SIGINT)
            assert reply.result(timeout=30) == payload(20_000_000)
        client.close()
    finally:
        out, err = finish(proc)
    assert proc.returncode == 0, err
    if ending == "ctrl-c":
        assert "received Ctrl+C, shutting down\n" in out and "interrupted\n" in out


def test_a_program_ending_after_a_stop_waits_for_a_stuck_handler_only_a_while():
    port = free_port()
    proc = subprocess.Popen([*PYTHON, "-c", ENDING_SCRIPT, str(port), "stuck"], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline().startswith("ThriftServer (Framed, 2 workers) listening on 127.0.0.1:")
        assert proc.stdout.readline() == "serving\n"
        with connect(port) as s:
            s.sendall(framed(binary_header("get", 1) + bytes.fromhex("080001") + (10).to_bytes(4, "big") + b"\0"))
            assert proc.stdout.readline() == "handling\n"
            started = time.monotonic()
            assert proc.wait(15) == 0
            assert time.monotonic() - started < 10
            assert closed_by_peer(s)
    finally:
        finish(proc)


# ---------------------------------------------------------------- the port after stop()

def test_serve_again_on_the_same_port_right_after_stop(capfd):
    """Each cycle serves a call from a fresh client; the server also closes a
    served connection first, which leaves the port a connection in TIME_WAIT
    when serve binds it again."""
    server = ThriftServer(parse(ADD_IDL).get_service("Svc"), workers=2)
    server.register_handler("add", lambda a, b: a + b)
    service = parse(ADD_IDL).get_service("Svc")
    before = thread_count()
    port = free_port()
    for i in range(200):
        server.serve("127.0.0.1", port)
        wait_until(server.is_running)
        with ThriftClient(service, "127.0.0.1", port) as client:
            assert client.call("add", a=i, b=1) == i + 1
            with connect(port) as other:
                other.sendall(ADD)
                assert recv_frame(other) == REPLY
                server.stop()
                assert closed_by_peer(other)
    wait_until(lambda: thread_count() <= before, 20)
    out, err = capfd.readouterr()
    assert problems(err) == []
    assert out.count(f"listening on 127.0.0.1:{port}\n") == 200


# ---------------------------------------------------------------- a listener gone from outside

def listening_socket(port):
    """A duplicate of this process's TCP listening socket on `port`."""
    for name in os.listdir("/proc/self/fd"):
        try:
            fd = os.dup(int(name))
        except OSError:  # the listing's own descriptor, closed meanwhile
            continue
        try:
            s = socket.socket(fileno=fd)
        except OSError:  # not a socket
            os.close(fd)
            continue
        if (s.family in (socket.AF_INET, socket.AF_INET6) and s.type == socket.SOCK_STREAM
                and s.getsockopt(socket.SOL_SOCKET, socket.SO_ACCEPTCONN) and s.getsockname()[1] == port):
            return s
        s.close()
    raise AssertionError(f"no listener on port {port}")


def test_a_listener_shut_down_from_outside_ends_the_run(capfd):
    server = ThriftServer(parse(ADD_IDL).get_service("Svc"), workers=2)
    server.register_handler("add", lambda a, b: a + b)
    before = thread_count()
    port = free_port()
    server.serve("127.0.0.1", port)
    wait_until(server.is_running)
    with listening_socket(port) as s:
        s.shutdown(socket.SHUT_RDWR)
    wait_until(lambda: not server.is_running())
    wait_until(lambda: thread_count() <= before, 20)
    assert problems(capfd.readouterr().err) == ["accept error: Invalid argument (os error 22)"]
    # The object serves again.
    server.serve("127.0.0.1", port)
    wait_until(server.is_running)
    with ThriftClient(parse(ADD_IDL).get_service("Svc"), "127.0.0.1", port) as client:
        assert client.call("add", a=1, b=2) == 3
    server.stop()

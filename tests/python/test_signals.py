"""Signals, each case in a process of its own: a blocking call or connect
that a signal interrupts runs the program's handlers and ends with what a
handler raised, or goes on when none raised (as Python's own sockets do);
and every serve puts the servers' SIGINT handler back in place when the
program has replaced it (signal.signal, asyncio.run), so Ctrl+C stops every
running server again and still reaches the program's handler."""

import os
import signal
import socket
import subprocess
import sys
import time

import pytest

from server_util import SAY, SERVE_ON_FREE_PORT, finish, free_port, problems, wait_blocked, wait_until
from test_client import serve_svc
from wire_peer import SILENT, Peer

HERE = os.path.dirname(os.path.abspath(__file__))

# Every script runs under the interpreter and mode of the test run.
PYTHON = [sys.executable, *(["-X", "dev"] if sys.flags.dev_mode else [])]

PRELUDE = SAY + f"""
import os, signal, sys, time
sys.path.insert(0, {HERE!r})
from quillwire import ThriftClient
from test_client import SVC
"""


def start(script, *args):
    return subprocess.Popen([*PYTHON, "-c", PRELUDE + script, *map(str, args)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def finish_ok(proc, timeout=20):
    """The process's standard output once it ends with status 0."""
    out, err = finish(proc, timeout)
    assert proc.returncode == 0, err
    return out


# ---------------------------------------------------------------- a call

CALL_SCRIPT = """
mode = sys.argv[1]
c = ThriftClient(SVC, "127.0.0.1", int(sys.argv[2]))
c.open()

class Mine(Exception):
    pass

def mine(signum, frame):
    raise Mine("from the handler")

ticks = []
def tick(signum, frame):
    ticks.append(signum)
    tick_log.write(b".")

def nested(signum, frame):
    ticks.append(c.is_open())  # a call holds the connection: open, answered at once
    try:
        c.close()
    except RuntimeError as e:
        ticks.append(str(e))
    raise Mine("after close")

if mode == "own":
    signal.signal(signal.SIGINT, mine)
elif mode == "nested":
    signal.signal(signal.SIGINT, nested)
elif mode == "ticks":
    tick_log = open(sys.argv[3], "ab", buffering=0)  # the peer answers once it shows 3 ticks
    signal.signal(signal.SIGALRM, tick)
    signal.setitimer(signal.ITIMER_REAL, 0.05, 0.05)
say("calling")
try:
    result = c.call("add", a=1, b=2)
except BaseException as e:
    result = type(e).__name__
signal.setitimer(signal.ITIMER_REAL, 0)
say(result, c.is_open())
if mode == "ticks":
    say(len(ticks) >= 3)  # handlers ran while the call waited, not once after it
else:
    say(ticks)
"""


def interrupted_call(mode):
    """Sends SIGINT to a process whose main thread waits in a call to a peer
    that never answers, so only the signal can end the call; its output and
    how many connections the peer saw closed."""
    with Peer(lambda request: SILENT) as peer:
        proc = start(CALL_SCRIPT, mode, peer.port)
        assert proc.stdout.readline() == "calling\n"
        wait_until(lambda: peer.requests)
        wait_blocked(proc.pid)  # waiting for the reply
        proc.send_signal(signal.SIGINT)
        out = finish_ok(proc)
        wait_until(lambda: peer.closed)
        return out.splitlines(), peer.closed


@pytest.mark.parametrize("mode, ending, in_handler", [
    ("default", "KeyboardInterrupt", "[]"),
    ("own", "Mine", "[]"),  # the program's handler raises its own exception
    # A handler that uses the client whose call it interrupted: is_open()
    # answers, close() refuses rather than wait for that call.
    ("nested", "Mine", "[True, 'ThriftClient is busy with a call on this thread']"),
], ids=["ctrl-c", "own-handler", "handler-uses-the-client"])
def test_a_signal_whose_handler_raises_ends_a_blocking_call(mode, ending, in_handler):
    lines, closed = interrupted_call(mode)
    assert lines == [f"{ending} False", in_handler]
    assert closed == 1  # the request had gone out: the connection is dropped


def test_a_call_goes_on_when_no_handler_raises(tmp_path):
    tick_log = tmp_path / "ticks"
    tick_log.touch()

    def late(request):
        # SIGALRM every 50 ms: answered once three handlers ran during the call.
        wait_until(lambda: tick_log.stat().st_size >= 3, timeout=20)
        return serve_svc(request)
    with Peer(late) as peer:
        out = finish_ok(start(CALL_SCRIPT, "ticks", peer.port, tick_log))
    assert out.splitlines() == ["calling", "3 True", "True"]


# ---------------------------------------------------------------- a connect

CONNECT_SCRIPT = """
raises = sys.argv[1] == "raises"
tick_log = open(sys.argv[3], "ab", buffering=0)
ticks = 0
def tick(signum, frame):
    global ticks
    if raises and ticks == 3:
        return  # a tick pending when the third raised: the count ends there
    ticks += 1
    tick_log.write(b".")
    if raises and ticks == 3:
        signal.setitimer(signal.ITIMER_REAL, 0)
        raise TimeoutError("third tick")

signal.signal(signal.SIGALRM, tick)
c = ThriftClient(SVC, "127.0.0.1", int(sys.argv[2]))
say("connecting")
signal.setitimer(signal.ITIMER_REAL, 0.05, 0.05)
began = time.monotonic()
try:
    c.open()
    outcome = "open"
except BaseException as e:
    outcome = f"{type(e).__name__}: {e}"
took = time.monotonic() - began
signal.setitimer(signal.ITIMER_REAL, 0)
say(outcome, c.is_open(), ticks >= 5 if not raises else ticks, took < 10)
if c.is_open():
    say(c.call("add", a=2, b=3))
"""


class FullListener:
    """A listener whose accept queue is full, so that a new connect's SYN is
    dropped and retried about a second later; serves as a Peer once
    `serve()` is called."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(0)
        self.port = self.sock.getsockname()[1]
        self.fillers = []
        for _ in range(3):
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", self.port))
            self.fillers.append(s)
        time.sleep(0.05)
        probe = socket.socket()
        probe.settimeout(0.3)
        try:
            with pytest.raises(TimeoutError):
                probe.connect(("127.0.0.1", self.port))
        finally:
            probe.close()
        self.peer = None

    def serve(self):
        self.peer = Peer(serve_svc, listener=self.sock)

    def close(self):
        if self.peer:
            self.peer.close()
        else:
            self.sock.close()
        for s in self.fillers:
            s.close()


def test_signals_during_a_slow_connect_are_ridden_out(tmp_path):
    tick_log = tmp_path / "ticks"
    tick_log.touch()
    listener = FullListener()
    try:
        proc = start(CONNECT_SCRIPT, "ticks", listener.port, tick_log)
        assert proc.stdout.readline() == "connecting\n"
        # Five handlers ran during the connect, whose first SYN was dropped;
        # a retry after this is accepted.
        wait_until(lambda: tick_log.stat().st_size >= 5, timeout=20)
        listener.serve()
        out = finish_ok(proc)
    finally:
        listener.close()
    assert out.splitlines() == ["open True True True", "5"]  # "connecting" was read above


def test_an_exception_from_a_handler_ends_a_connect(tmp_path):
    listener = FullListener()
    try:
        out = finish_ok(start(CONNECT_SCRIPT, "raises", listener.port, tmp_path / "ticks"))
    finally:
        listener.close()
    assert out.splitlines() == ["connecting", "TimeoutError: third tick False 3 True"]


# ---------------------------------------------------------------- servers and Ctrl+C

SERVER_SCRIPT = SERVE_ON_FREE_PORT + """
import asyncio
from quillwire import ThriftParser, ThriftServer

parser = ThriftParser()
parser.parse("service Svc { i32 add(1: i32 a, 2: i32 b) }")

def serve():
    server = ThriftServer(parser.get_service("Svc"), workers=1)
    serve_on_free_port(server)
    return server

seen = []
first = serve()
if sys.argv[1] == "asyncio.run":
    async def main():
        await asyncio.sleep(0)
    asyncio.run(main())
else:
    signal.signal(signal.SIGINT, lambda signum, frame: seen.append("handler"))
second = serve()

def running():
    return first.is_running() or second.is_running()

deadline = time.monotonic() + 10
# Ctrl+C comes once "ready" is out: the line is printed where it is expected.
try:
    say("ready")
    while running() and time.monotonic() < deadline:
        time.sleep(0.01)
except KeyboardInterrupt:
    seen.append("KeyboardInterrupt")
while running() and time.monotonic() < deadline:
    time.sleep(0.01)
say("ended", first.is_running(), second.is_running(), seen)
"""


@pytest.mark.parametrize("replaced_by", ["asyncio.run", "signal.signal"])
def test_ctrl_c_stops_every_server_after_the_handler_was_replaced(replaced_by):
    proc = start(SERVER_SCRIPT, replaced_by)
    lines = []
    while (line := proc.stdout.readline()) and line != "ready\n":
        lines.append(line)
    assert line == "ready\n", lines
    proc.send_signal(signal.SIGINT)
    out = finish_ok(proc)
    want = "['KeyboardInterrupt']" if replaced_by == "asyncio.run" else "['handler']"
    assert f"ended False False {want}\n" in out, out
    assert out.count("received Ctrl+C, shutting down\n") == 2, out


SERVE_THEN_CTRL_C_SCRIPT = """
import socket
from quillwire import ThriftParser, ThriftServer

parser = ThriftParser()
parser.parse("service Svc { i32 add(1: i32 a, 2: i32 b) }")
handler, which = sys.argv[1], sys.argv[2]
if handler == "ignored":
    signal.signal(signal.SIGINT, signal.SIG_IGN)

def threads():
    return set(os.listdir("/proc/self/task"))

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]

def wait_for_the_run_to_end():
    deadline = time.monotonic() + 10
    while not threads() <= before and time.monotonic() < deadline:
        time.sleep(0.01)

before = threads()
server = ThriftServer(parser.get_service("Svc"), workers=1)
if which == "later":
    server.serve("127.0.0.1", free_port())
    while not server.is_running():
        time.sleep(0.01)
    server.stop()
    wait_for_the_run_to_end()
port = free_port()
seen = []
deadline = time.monotonic() + 10
try:
    server.serve("127.0.0.1", port)
    os.kill(os.getpid(), signal.SIGINT)  # before the run has even bound
    while not threads() <= before and time.monotonic() < deadline:
        time.sleep(0.01)
except KeyboardInterrupt:
    seen.append("KeyboardInterrupt")
while not threads() <= before and time.monotonic() < deadline:
    time.sleep(0.01)
try:
    socket.create_connection(("127.0.0.1", port), timeout=10).close()
    refused = False
except ConnectionRefusedError:
    refused = True
say("ended", threads() <= before, server.is_running(), refused, seen)
"""


@pytest.mark.parametrize("which", ["first", "later"])
@pytest.mark.parametrize("handler, seen", [("python", ["KeyboardInterrupt"]), ("ignored", [])])
def test_ctrl_c_right_after_serve_returns_ends_the_run(handler, seen, which):
    out = finish_ok(start(SERVE_THEN_CTRL_C_SCRIPT, handler, which))
    listening = "ThriftServer (Framed, 1 workers) listening on 127.0.0.1:"
    lines = [listening if line.startswith(listening) else line for line in out.splitlines()]
    earlier = [listening, "shutdown requested"] if which == "later" else []
    assert lines == [*earlier, listening, "received Ctrl+C, shutting down", f"ended True False True {seen}"], out


DISPOSITION_SCRIPT = """
from quillwire import ThriftParser, ThriftServer

parser = ThriftParser()
parser.parse("service Svc { i32 add(1: i32 a, 2: i32 b) }")
signal.signal(signal.SIGINT, getattr(signal, sys.argv[1]))
server = ThriftServer(parser.get_service("Svc"), workers=1)
server.serve("127.0.0.1", int(sys.argv[2]))
while not server.is_running():
    time.sleep(0.01)
say("ready")
deadline = time.monotonic() + 30
while server.is_running() and time.monotonic() < deadline:
    time.sleep(0.01)
say("ended", server.is_running())
"""


@pytest.mark.parametrize("disposition, returncode, after", [
    ("SIG_DFL", -signal.SIGINT, ""),  # the process ends at once, as it would without a server
    ("SIG_IGN", 0, "received Ctrl+C, shutting down\nended False\n"),  # the server stops, the program goes on
], ids=["default", "ignored"])
def test_ctrl_c_with_sigint_at_its_default_or_ignored(disposition, returncode, after):
    proc = start(DISPOSITION_SCRIPT, disposition, free_port())
    assert proc.stdout.readline().startswith("ThriftServer (Framed, 1 workers) listening on ")
    assert proc.stdout.readline() == "ready\n"
    proc.send_signal(signal.SIGINT)
    out, err = finish(proc)
    assert (proc.returncode, out, problems(err)) == (returncode, after, [])


# A signal whose handler raises, raised at the first import that a first
# serve() makes: Ctrl+C with Python's handler, or a time-out. The program
# has imported nothing of what serve() needs, or asyncio only.
SIGNAL_WHILE_SERVE_IMPORTS_SCRIPT = SAY + """
import signal, sys, time
from quillwire import ThriftClient, ThriftParser, ThriftServer

def interrupt(event, args):
    if event == "import" and serving and not sent:
        sent.append(args[0])
        signal.raise_signal(signum)

def time_out(*_):
    raise TimeoutError("timed out")

sent, serving = [], False
signum = getattr(signal, sys.argv[2])
if signum == signal.SIGALRM:
    signal.signal(signal.SIGALRM, time_out)
if sys.argv[3] == "asyncio":
    import asyncio
parser = ThriftParser()
parser.parse("service Svc { i32 add(1: i32 a, 2: i32 b) }")
svc = parser.get_service("Svc")
server = ThriftServer(svc, workers=1)
server.register_handler("add", lambda a, b: a + b)
port = int(sys.argv[1])
sys.addaudithook(interrupt)
try:
    serving = True
    server.serve("127.0.0.1", port)
    say("serve returned", sent)
except BaseException as e:
    say(type(e).__name__, sent, server.is_running())
serving = False
server.serve("127.0.0.1", port)
while not server.is_running():
    time.sleep(0.01)
with ThriftClient(svc, "127.0.0.1", port) as c:
    say("add", c.call("add", a=1, b=2))
server.stop()
"""


@pytest.mark.parametrize("imported, first_import", [("nothing", "asyncio"), ("asyncio", "concurrent.futures.thread")])
@pytest.mark.parametrize("signame, raised", [("SIGINT", "KeyboardInterrupt"), ("SIGALRM", "TimeoutError")])
def test_a_signal_while_serve_imports_raises_from_serve_and_starts_nothing(signame, raised, imported, first_import):
    """The program gets what its handler raised; no run was started, so the
    same address can be served at once."""
    proc = subprocess.run([*PYTHON, "-c", SIGNAL_WHILE_SERVE_IMPORTS_SCRIPT, str(free_port()), signame, imported],
                          capture_output=True, text=True, timeout=30)
    assert proc.returncode == 0, proc.stderr
    lines = [line.split(" listening")[0] for line in proc.stdout.splitlines()]
    assert lines == [f"{raised} [{first_import!r}] False", "ThriftServer (Framed, 1 workers)", "add 3",
                     "shutdown requested"], proc.stdout


# Ctrl+C from a kernel timer at spread moments of serve() (the program has
# imported what serve() imports, and asyncio has set its policy up), one
# attempt per offset in microseconds. Each attempt waits, without stop(),
# until the threads of a run it started have ended.
CTRL_C_SWEEP_SCRIPT = SAY + """
import asyncio, concurrent.futures.thread, ctypes, os, signal, sys, time
from quillwire import ThriftParser, ThriftServer

class SigEvent(ctypes.Structure):
    _fields_ = [("value", ctypes.c_void_p), ("signo", ctypes.c_int), ("notify", ctypes.c_int),
                ("pad", ctypes.c_int * 12)]

class Timespec(ctypes.Structure):
    _fields_ = [("sec", ctypes.c_long), ("nsec", ctypes.c_long)]

class ITimerSpec(ctypes.Structure):
    _fields_ = [("interval", Timespec), ("value", Timespec)]

libc = ctypes.CDLL(None, use_errno=True)
timer = ctypes.c_void_p()
CLOCK_MONOTONIC, SIGEV_SIGNAL = 1, 0
if libc.timer_create(CLOCK_MONOTONIC, ctypes.byref(SigEvent(signo=signal.SIGINT, notify=SIGEV_SIGNAL)),
                     ctypes.byref(timer)) != 0:
    raise OSError(ctypes.get_errno(), "timer_create failed")

def arm(us):
    if libc.timer_settime(timer, 0, ctypes.byref(ITimerSpec(value=Timespec(0, us * 1000 + 1))), None) != 0:
        raise OSError(ctypes.get_errno(), "timer_settime failed")

def threads():
    return set(os.listdir("/proc/self/task"))

def ended_by_itself():
    deadline = time.monotonic() + 20
    while not threads() <= before:
        if time.monotonic() > deadline:
            return False
        time.sleep(0.001)
    return True

asyncio.new_event_loop().close()
parser = ThriftParser()
parser.parse("service Svc { i32 add(1: i32 a, 2: i32 b) }")
server = ThriftServer(parser.get_service("Svc"), workers=1)
before = threads()
for us in range(int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])):
    say("attempt", us)
    try:
        arm(us)
        server.serve("127.0.0.1", 0)
        # Short sleeps: Ctrl+C may land on another thread, which wakes no sleep.
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            time.sleep(0.001)
        outcome = "no Ctrl+C"
    except KeyboardInterrupt:
        outcome = "Ctrl+C"
    ended = ended_by_itself()
    say("outcome", outcome, ended, server.is_running())
    if not ended:
        server.stop()
        while not threads() <= before:
            time.sleep(0.001)
"""


def test_ctrl_c_anywhere_in_serve_either_starts_no_run_or_ends_the_run():
    """Wherever it lands, Ctrl+C reaches the program, and a run that serve()
    started ends by it with its line: never a KeyboardInterrupt out of serve()
    with a run left serving."""
    proc = subprocess.run([*PYTHON, "-c", CTRL_C_SWEEP_SCRIPT, "0", "200", "2"], capture_output=True, text=True,
                          timeout=600)
    assert proc.returncode == 0, proc.stderr
    attempts = proc.stdout.split("attempt ")[1:]
    assert len(attempts) == 100
    ctrl_c, none = "received Ctrl+C, shutting down", []
    for attempt in attempts:
        offset, *lines, outcome = attempt.splitlines()
        started = [line.split(" listening")[0] for line in lines[:1]]
        assert (started, lines[1:], outcome) in [
            (none, [], "outcome Ctrl+C True False"),
            (["ThriftServer (Framed, 1 workers)"], [ctrl_c], "outcome Ctrl+C True False"),
        ], f"Ctrl+C {offset} us into serve(): {attempt!r}"

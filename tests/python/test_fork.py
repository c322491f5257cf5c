"""Clients and servers inherited across fork(), each case in a process of
its own: in the child an inherited client is not open, never waits on the
parent's locks or threads, and closing or dropping it leaves the parent's
connection alone; the parent's calls keep their own replies. An inherited
server is not running in the child, and its stop() leaves the parent's run
serving."""

import contextlib
import os
import subprocess
import sys
import threading

import pytest

from server_util import SAY, free_port, problems, wait_until
from test_client import args_of, serve_svc
from wire_peer import Peer

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = [sys.executable, *(["-X", "dev"] if sys.flags.dev_mode else [])]

PRELUDE = SAY + f"""
import asyncio, gc, os, signal, sys, threading, time, warnings
# fork() while threads run warns under -X dev; that is what is tested here.
warnings.filterwarnings("ignore", category=DeprecationWarning)
sys.path.insert(0, {HERE!r})
from quillwire import AsyncThriftClient, ThriftClient
from test_client import SVC

def fork(child):
    \"\"\"Runs child() in a forked child, which prints what it returns; the
    parent waits at most 30 s for it (killing it then) and returns its
    exit status, None when it was killed.\"\"\"
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            say("child", child())
            code = 0
        except BaseException:
            import traceback
            traceback.print_exc()
            sys.stderr.flush()
        finally:
            os._exit(code)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.01)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    say("child hung")
    return None

def within(loop, make):
    # Runs the awaitable that make() returns on `loop`, for at most 3 s.
    async def run():
        return await asyncio.wait_for(make(), 3)
    return loop.run_until_complete(run())

def attempt(step):
    try:
        return step()
    except Exception as e:
        return f"{{type(e).__name__}}: {{e}}"
"""


def run(script, *args, timeout=40):
    proc = subprocess.run([*PYTHON, "-c", PRELUDE + script, *map(str, args)], capture_output=True, text=True,
                          timeout=timeout)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.splitlines()


ASYNC_CALL = """
port = int(sys.argv[1])
loop = asyncio.new_event_loop()
c = AsyncThriftClient(SVC, "127.0.0.1", port)
within(loop, c.open)
say("parent", within(loop, lambda: c.call("add", a=0)))

def child():
    mine = asyncio.new_event_loop()
    out = [c.is_open(), attempt(lambda: within(mine, lambda: c.call("add", a=-1)))]
    within(mine, c.open)  # a connection of the child's own
    out += [c.is_open(), within(mine, lambda: c.call("add", a=7))]
    within(mine, c.close)
    return out + [c.is_open()]

say("exit", fork(child))
say("parent", [attempt(lambda: within(loop, lambda: c.call("add", a=n))) for n in (1, 2, 3)])
"""


def test_an_inherited_async_client_is_not_open_in_the_child():
    with Peer(serve_svc) as peer:
        lines = run(ASYNC_CALL, peer.port)
    assert lines == [
        "parent 0",
        "child [False, 'OSError: AsyncThriftClient is not open; await client.open() first', True, 7, False]",
        "exit 0",
        "parent [1, 2, 3]",
    ]


CLOSE_IN_CHILD = """
port = int(sys.argv[1])
kind, ending = sys.argv[2], sys.argv[3]
loop = asyncio.new_event_loop()
if kind == "async":
    c = AsyncThriftClient(SVC, "127.0.0.1", port)
    within(loop, c.open)
    call = lambda n: within(loop, lambda: c.call("add", a=n))
else:
    c = ThriftClient(SVC, "127.0.0.1", port)
    c.open()
    call = lambda n: c.call("add", a=n)
say("parent", call(1))

def child():
    global c
    if ending == "close":
        if kind == "async":
            within(asyncio.new_event_loop(), c.close)
        else:
            c.close()
    else:
        del c
        gc.collect()
    return "done"

say("exit", fork(child))
say("parent", attempt(lambda: call(2)), attempt(lambda: call(3)))
"""


@pytest.mark.parametrize("ending", ["close", "drop"])
@pytest.mark.parametrize("kind", ["blocking", "async"])
def test_a_child_that_closes_an_inherited_client_leaves_the_parents_connection(kind, ending):
    with Peer(serve_svc) as peer:
        lines = run(CLOSE_IN_CHILD, peer.port, kind, ending)
    assert lines == ["parent 1", "child done", "exit 0", "parent 2 3"]


CALL_IN_FLIGHT = """
from server_util import wait_blocked
port = int(sys.argv[1])
c = ThriftClient(SVC, "127.0.0.1", port)
c.open()
results = []
slow = threading.Thread(target=lambda: results.append(c.call("add", a=1)))  # answered after the child's call
slow.start()
wait_blocked(os.getpid(), slow.native_id)  # sent, and waiting for the reply

def child():
    out = [c.is_open(), attempt(lambda: c.call("add", a=5))]
    c.open()  # a connection of the child's own
    out += [c.is_open(), c.call("add", a=6)]
    c.close()
    return out + [c.is_open()]

say("exit", fork(child))
slow.join()
say("parent", results, c.call("add", a=2), c.call("add", a=3))
"""


def test_a_child_forked_during_a_call_does_not_wait_for_it():
    child_called = threading.Event()

    def answer(request):
        # add(a=1) is answered after the child's own add(a=6): the child
        # runs while the parent's call waits.
        if args_of("add_args", request).a == 6:
            child_called.set()
        if args_of("add_args", request).a == 1:
            child_called.wait(20)
        return serve_svc(request)
    with Peer(answer) as peer:
        lines = run(CALL_IN_FLIGHT, peer.port)
    assert lines == [
        "child [False, 'OSError: ThriftClient is not open; call client.open() first', True, 6, False]",
        "exit 0",
        "parent [1] 2 3",
    ]


FORK_IN_A_SIGNAL_HANDLER = """
import socket
from server_util import wait_blocked
port = int(sys.argv[1])
c = ThriftClient(SVC, "127.0.0.1", port)
c.open()
children = []

def on_alarm(*_):
    if not children:
        children.append(os.fork())
        if children[0]:
            socket.create_connection(("127.0.0.1", port)).close()  # the peer answers now

def alarm_once_waiting(main=threading.get_ident()):
    wait_blocked(os.getpid())  # the call was sent and waits for its reply
    signal.pthread_kill(main, signal.SIGALRM)

signal.signal(signal.SIGALRM, on_alarm)
threading.Thread(target=alarm_once_waiting).start()
result = attempt(lambda: c.call("add", a=1))
if children == [0]:
    say("child", result, c.is_open())
    os._exit(0)
os.waitpid(children[0], 0)
say("parent", result, c.call("add", a=2))
"""


def test_a_child_forked_by_a_signal_handler_during_a_call_leaves_it_to_the_parent():
    """The child returns from the handler into the parent's wait: it gives
    the call up as not open, and the parent gets its reply."""
    def answer(request):
        # add(a=1) is answered once the parent, back from fork() in the
        # handler, connects again.
        if args_of("add_args", request).a == 1:
            with contextlib.suppress(AssertionError):
                wait_until(lambda: peer.connections > 1, 20)
        return serve_svc(request)
    with Peer(answer) as peer:
        lines = run(FORK_IN_A_SIGNAL_HANDLER, peer.port)
    assert lines == [
        "child OSError: ThriftClient is not open; call client.open() first False",
        "parent 1 2",
    ]


SERVER_IN_CHILD = """
from quillwire import ThriftParser, ThriftServer

parser = ThriftParser()
parser.parse("service Svc { i32 add(1: i32 a, 2: i32 b) }")
svc = parser.get_service("Svc")
port, other, ending = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
server = ThriftServer(svc, workers=2)
server.register_handler("add", lambda a, b: a + b)
server.serve("127.0.0.1", port)
while not server.is_running():
    time.sleep(0.01)

def add(p, n):
    with ThriftClient(svc, "127.0.0.1", p) as c:
        return c.call("add", a=n, b=1)

def ctrl_c_writes():
    # What Ctrl+C in the child writes to the eventfds it inherited, each
    # replaced by a pipe: the parent's loops are woken by their own only.
    r, w = os.pipe()
    os.set_blocking(r, False)
    for name in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{name}") == "anon_inode:[eventfd]":
                os.dup2(w, int(name))
        except OSError:  # the listing's own descriptor
            pass
    try:
        signal.raise_signal(signal.SIGINT)
        time.sleep(30)
    except KeyboardInterrupt:
        pass
    try:
        return os.read(r, 100)
    except BlockingIOError:
        return b""

def child():
    out = [server.is_running()]
    if ending == "ctrl-c":
        out.append(ctrl_c_writes())
    if ending == "stop":
        server.stop()
    elif ending in ("serve", "ctrl-c"):  # a run of the child's own
        server.serve("127.0.0.1", other)
        while not server.is_running():
            time.sleep(0.01)
        out += [add(other, 10), server.is_running()]
        if ending == "serve":
            server.stop()
        else:  # Ctrl+C in the child stops the child's run only
            try:
                signal.raise_signal(signal.SIGINT)
                time.sleep(30)
            except KeyboardInterrupt:
                pass
        while server.is_running():
            time.sleep(0.01)
    return out + [server.is_running()]

if ending == "finalize":  # the child ends through the interpreter's own exit
    pid = os.fork()
    if pid == 0:
        say("child", [server.is_running()])
        sys.exit(0)
    say("exit", os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
else:
    say("exit", fork(child))
say("parent", server.is_running(), add(port, 1), add(port, 2))
server.stop()
"""


@pytest.mark.parametrize("ending, seen", [
    ("stop", "[False, False]"),
    ("exit", "[False, False]"),
    ("finalize", "[False]"),
    ("serve", "[False, 11, True, False]"),
    ("ctrl-c", "[False, b'', 11, True, False]"),
], ids=["stop", "exit", "finalize", "serve", "ctrl-c"])
def test_a_server_inherited_by_a_child_is_left_to_the_parent(ending, seen):
    """In the child the parent's run is not there: is_running() is false,
    stop() touches nothing of the parent's, serve() starts a run of the
    child's own; the parent's run goes on serving new connections."""
    proc = subprocess.run([*PYTHON, "-c", PRELUDE + SERVER_IN_CHILD, str(free_port()), str(free_port()), ending],
                          capture_output=True, text=True, timeout=60)
    status = ("ThriftServer (", "shutdown requested", "received Ctrl+C")
    lines = [line for line in proc.stdout.splitlines() if not line.startswith(status)]
    assert (proc.returncode, problems(proc.stderr)) == (0, [])
    assert lines == [f"child {seen}", "exit 0", "parent True 2 3"]
    assert proc.stdout.count("received Ctrl+C, shutting down\n") == (ending == "ctrl-c")


# A program that has not imported asyncio serves for the first time and
# forks soon after; the child must not find an import or a lock of
# asyncio's left held by a thread of the server. "import" forks while such
# a thread is inside asyncio's import, "policy" while one sets up asyncio's
# event loop policy under its lock (this case imports asyncio first), if
# either ever happens; otherwise once the run's loops wait for events. The
# others fork that many milliseconds after serve() returned.
FORK_AFTER_FIRST_SERVE = SAY + f"""
import os, signal, sys, threading, time
sys.path.insert(0, {HERE!r})
from server_util import free_port, io_waiting, loop_ids
from quillwire import ThriftClient, ThriftParser, ThriftServer

moment, kind = sys.argv[1], sys.argv[2]
main = threading.get_ident()
held, forked = threading.Event(), threading.Event()

def hold():
    # Holds a server thread where it is until the fork is made.
    if threading.get_ident() != main and not forked.is_set():
        held.set()
        forked.wait(20)

def hold_import(event, args):
    if event == "import" and args[0].startswith("asyncio."):
        hold()

class HeldLock:
    def __init__(self, lock):
        self.lock = lock

    def __enter__(self):
        self.lock.acquire()
        hold()

    def __exit__(self, *exc):
        self.lock.release()

def loops_wait():
    ids = loop_ids()
    return len(ids) == 2 and all(io_waiting(os.getpid(), tid) for tid in ids)

parser = ThriftParser()
parser.parse("service Svc {{ i32 add(1: i32 a, 2: i32 b) }}")
svc = parser.get_service("Svc")
server = ThriftServer(svc, workers=2)
server.register_handler("add", lambda a, b: a + b)
if moment == "import":
    sys.addaudithook(hold_import)
if moment == "policy":
    import asyncio.events
    asyncio.events._lock = HeldLock(asyncio.events._lock)
elif "asyncio" in sys.modules:
    raise AssertionError("asyncio imported before the first serve")
server.serve("127.0.0.1", free_port())
if moment in ("import", "policy"):
    while not (held.wait(0.002) or loops_wait()):
        pass
else:
    time.sleep(int(moment) / 1000)
pid = os.fork()
if pid == 0:
    signal.alarm(10)  # a child that hangs ends by SIGALRM
    if kind == "asyncio.run":
        import asyncio

        async def answer():
            await asyncio.sleep(0)
            return 42
        say("child", asyncio.run(answer()))
    else:  # a run of the child's own
        port = free_port()
        server.serve("127.0.0.1", port)
        while not server.is_running():
            time.sleep(0.01)
        with ThriftClient(svc, "127.0.0.1", port) as c:
            say("child", c.call("add", a=40, b=2))
        server.stop()
    os._exit(0)
forked.set()
say("exit", os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
server.stop()
"""


@pytest.mark.parametrize("kind", ["asyncio.run", "serve"])
@pytest.mark.parametrize("moment", ["import", "policy", "0", "5", "15", "30", "50"])
def test_a_child_forked_soon_after_a_first_serve_finds_nothing_of_asyncio_held(moment, kind):
    proc = subprocess.run([*PYTHON, "-W", "ignore::DeprecationWarning", "-c", FORK_AFTER_FIRST_SERVE, moment, kind],
                          capture_output=True, text=True, timeout=60)
    lines = [line for line in proc.stdout.splitlines() if not line.startswith(("ThriftServer (", "shutdown"))]
    assert (lines, proc.returncode) == (["child 42", "exit 0"], 0), proc.stderr


# What the threads of a run and the asyncio client's bridge do, in a fresh
# interpreter that imports nothing they need before serve(): any module
# first imported on a thread other than the main one is printed.
IMPORTS_OFF_THE_MAIN_THREAD = SAY + f"""
import functools, os, sys, threading, time
main = threading.get_ident()
seen = []

def note_import(event, args):
    if event == "import" and threading.get_ident() != main:
        seen.append(args[0])

sys.addaudithook(note_import)
from quillwire import AsyncThriftClient, ThriftClient, ThriftParser, ThriftServer
port = int(sys.argv[1])
parser = ThriftParser()
parser.parse("service Svc {{ i32 add(1: i32 a) i32 direct(1: i32 a) i32 pooled(1: i32 a) "
             "i32 executor(1: i32 a) i32 raises(1: i32 a) i32 callback(1: i32 a) }}")
svc = parser.get_service("Svc")

async def direct(a):
    return a

async def pooled(a, b):
    return a + b

async def executor(a):
    return await asyncio.get_running_loop().run_in_executor(None, lambda: a)

async def raises(a):
    raise ValueError(a)

async def callback(a):
    # The loop reports what the callback raises through its exception handler.
    asyncio.get_running_loop().call_soon(lambda: 1 / 0)
    await asyncio.sleep(0)
    return a

async def http(sock):
    loop = asyncio.get_running_loop()
    await loop.sock_recv(sock, 100)
    await loop.sock_sendall(sock, b"HTTP/1.0 200 OK\\r\\n\\r\\n")
    sock.close()

server = ThriftServer(svc, workers=2)
for name, handler in dict(add=lambda a: a, direct=direct, pooled=functools.partial(pooled, b=0),
                          executor=executor, raises=raises, callback=callback).items():
    server.register_handler(name, handler)
server.register_http_handler(http)
server.serve("127.0.0.1", port)
while not server.is_running():
    time.sleep(0.01)
import asyncio, socket
with ThriftClient(svc, "127.0.0.1", port) as c:
    for name in ("add", "direct", "pooled", "executor", "raises", "callback"):
        try:
            c.call(name, a=1)
        except Exception as e:
            say(name, type(e).__name__)
with socket.create_connection(("127.0.0.1", port)) as s:
    s.sendall(b"GET / HTTP/1.0\\r\\n\\r\\n")
    say(s.recv(100).decode().strip())

async def calls():
    async with AsyncThriftClient(svc, "127.0.0.1", port) as c:
        return await asyncio.gather(*(c.call("add", a=n) for n in range(3)))
say("async", asyncio.run(calls()))
server.stop()

def loops():
    names = []
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{{tid}}/comm") as f:
                names.append(f.read().strip())
        except (FileNotFoundError, ProcessLookupError):  # ended meanwhile
            pass
    return names.count("quillwire-pyo3-")
while loops():  # the loops run their shutdown sequence
    time.sleep(0.01)
say("imported off the main thread:", seen)
"""


def test_no_thread_of_a_run_or_of_the_client_imports_a_module_first():
    """A fork at any moment then finds no import left half done by them."""
    proc = subprocess.run([*PYTHON, "-c", IMPORTS_OFF_THE_MAIN_THREAD, str(free_port())],
                          capture_output=True, text=True, timeout=60)
    lines = [line for line in proc.stdout.splitlines() if not line.startswith(("ThriftServer (", "shutdown"))]
    assert (lines, proc.returncode) == ([
        "raises ThriftApplicationException",
        "HTTP/1.0 200 OK",
        "async [0, 1, 2]",
        "imported off the main thread: []",
    ], 0), proc.stderr


# Another thread forks while the main thread is inside the process's first
# serve(), some microseconds after it entered (the program has imported
# what serve() imports and asyncio has set its policy up, so no lock of
# Python's or asyncio's is involved). The child serves a run of its own and
# answers a call on it; an alarm ends a child that hangs.
FORK_INTO_A_FIRST_SERVE = SAY + """
import asyncio, concurrent.futures.thread, os, signal, socket, sys, threading, time, warnings
warnings.filterwarnings("ignore", category=DeprecationWarning)
from quillwire import ThriftClient, ThriftParser, ThriftServer

asyncio.new_event_loop().close()
delay = int(sys.argv[1]) / 1e6
listeners = [socket.create_server(("127.0.0.1", 0)) for _ in range(2)]
port, child_port = (s.getsockname()[1] for s in listeners)
for s in listeners:
    s.close()
parser = ThriftParser()
parser.parse("service Svc { i32 add(1: i32 a, 2: i32 b) }")
svc = parser.get_service("Svc")
server = ThriftServer(svc, workers=2)
server.register_handler("add", lambda a, b: a + b)
go = threading.Event()

def fork_into_serve():
    go.wait()
    deadline = time.perf_counter() + delay
    while time.perf_counter() < deadline:
        pass
    pid = os.fork()
    if pid == 0:
        signal.alarm(10)
        server.serve("127.0.0.1", child_port)
        while not server.is_running():
            time.sleep(0.01)
        with ThriftClient(svc, "127.0.0.1", child_port) as c:
            say("child", c.call("add", a=40, b=2))
        server.stop()
        os._exit(0)
    say("exit", os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))

forker = threading.Thread(target=fork_into_serve)
forker.start()
go.set()
server.serve("127.0.0.1", port)
forker.join()
server.stop()
"""


@pytest.mark.parametrize("delay_us", range(0, 160, 10))
def test_a_child_forked_by_another_thread_during_a_first_serve_serves_a_run_of_its_own(delay_us, tmp_path):
    # Run from a file: the fork then lands inside serve() far more often than from "-c".
    script = tmp_path / "fork_into_serve.py"
    script.write_text(FORK_INTO_A_FIRST_SERVE)
    proc = subprocess.run([*PYTHON, script, str(delay_us)], capture_output=True, text=True, timeout=60)
    lines = [line for line in proc.stdout.splitlines() if not line.startswith(("ThriftServer (", "shutdown"))]
    assert (lines, proc.returncode) == (["child 42", "exit 0"], 0), proc.stderr

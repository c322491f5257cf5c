"""ThriftServer with `async def` handlers: each runtime thread's own asyncio
loop thread, coroutines awaited there while the worker serves others, their
outcomes as replies, and the loops' life and death; HTTP callbacks, plain
and coroutine, on the Thrift port."""

import asyncio
import contextvars
import gc
import inspect
import os
import socket
import struct
import subprocess
import sys
import threading
import time

import pytest

from quillwire import ThriftServer
from server_util import (SAY, binary_header, closed_by_peer, connect, framed, loop_ids, run_threads, serving,
                         start_bridge, thread_ids, wait_blocked, wait_until)
from conftest import materialise, parse
from quillwire import ThriftApplicationException
from test_server import ALL, IDL, NotFound, apache_client, gen, schema  # noqa: F401 (fixtures)
from wire_peer import make_client


def make_server(schema, workers=2, **handlers):
    server = ThriftServer(schema.get_service("Svc"), workers=workers)
    server.set_parser(schema)
    for name, fn in handlers.items():
        server.register_handler(name, fn)
    return server


class App:
    """An expected application error: code and message."""
    def __init__(self, code, message):
        self.code, self.message = code, message


class Declared:
    """An expected declared exception: the field it comes in, and its message."""
    def __init__(self, name, message):
        self.name, self.message = name, message


def call_expecting(call, want):
    """Calls with Apache's client, expecting a value or an application error."""
    if isinstance(want, App):
        with pytest.raises(Exception) as info:
            call()
        assert (info.value.type, info.value.message) == (want.code, want.message)
    else:
        assert call() == want


# ---------------------------------------------------------------- outcomes of coroutine handlers

async def find_coroutine(key):
    await asyncio.sleep(0)
    if key == "missing":
        raise NotFound(f"no {key}")  # declared, but raised by the coroutine
    if key == "boom":
        raise ValueError("boom")
    if key == "wrong":
        return 42
    if key == "cancelled":
        asyncio.current_task().cancel()
        await asyncio.sleep(0)
    return key.upper()


@inspect.markcoroutinefunction
def find(key):
    """A coroutine function for the server; what it raises or returns
    before any coroutine runs is its own."""
    if key == "early":
        raise NotFound("early")
    if key == "not-awaitable":
        return 42
    return find_coroutine(key)


async def echo(v):
    await asyncio.sleep(0.001)
    return v


async def add(a, b):
    return a + b


async def ping():
    return "ignored for void"


def all_value(t):
    return t.All(b=True, by=-128, s=-32768, i=2**31 - 1, l=-2**63, d=0.25, str="h\u00e9llo \U0001f600",
                 bin=b"\x00\xff", li=[1, -2], se={"a", "b"}, m={"k": t.Point(1, 2)}, p=t.Point(3, 4), c=2,
                 ps=[t.Point(5, 6)])


OUTCOMES = [
    # id, method, arguments, what every client gets
    ("every-type", "echo", {"v": ALL}, ALL),
    ("value", "find", {"key": "abc"}, "ABC"),
    ("void", "ping", {}, None),
    ("i32", "add", {"a": 2, "b": 40}, 42),
    ("declared-raised-by-coroutine", "find", {"key": "missing"}, App(6, "NotFound: no missing")),
    ("declared-raised-by-call", "find", {"key": "early"}, Declared("nf", "early")),
    ("other-exception", "find", {"key": "boom"}, App(6, "ValueError: boom")),
    ("wrong-type", "find", {"key": "wrong"}, App(6, "TypeError: 'int' object is not an instance of 'str'")),
    ("not-awaitable", "find", {"key": "not-awaitable"},
     App(6, "TypeError: An asyncio.Future, a coroutine or an awaitable is required")),
    ("cancelled", "find", {"key": "cancelled"}, App(6, "CancelledError: ")),
]


@pytest.fixture(scope="module")
def async_port(schema):
    start_bridge()  # before serving() counts the threads it must leave behind
    server = make_server(schema, echo=echo, find=find, add=add, ping=ping)
    with serving(server) as port:
        yield port


@pytest.fixture(params=["apache", "blocking", "async"])
def call(request, gen, async_port):
    """call(method, arguments) with one of the clients, its outcome in one
    form: the value, ("app", code, message) or ("declared", field, text)."""
    from thrift.Thrift import TApplicationException
    if request.param == "apache":
        client, trans = apache_client(gen, async_port)

        def send(method, args):
            if method == "echo":
                got = client.echo(all_value(gen.ttypes))
                return ALL if got == all_value(gen.ttypes) else got
            return getattr(client, method)(**args)
    else:
        parser = parse(IDL)
        client = make_client(request.param, parser.get_service("Svc"), "127.0.0.1", async_port)
        client.set_parser(parser)
        client.open()

        def send(method, args):
            return materialise(client.call(method, **args))

    def outcome(method, args):
        try:
            return send(method, args)
        except (TApplicationException, ThriftApplicationException) as e:
            return ("app", getattr(e, "type_", getattr(e, "type", None)), e.message)
        except gen.ttypes.NotFound as e:
            return ("declared", "nf", e.message)
        except RuntimeError as e:
            return ("declared", str(e).split("'")[1], str(e))

    yield outcome
    if request.param == "apache":
        trans.close()
    else:
        client.close()
        if request.param == "async":
            client.dispose()


@pytest.mark.parametrize("method, args, want", [case[1:] for case in OUTCOMES], ids=[case[0] for case in OUTCOMES])
def test_every_outcome_with_every_client(call, method, args, want):
    got = call(method, args)
    if isinstance(want, App):
        assert got == ("app", want.code, want.message)
    elif isinstance(want, Declared):
        assert got[:2] == ("declared", want.name) and want.message in got[2]
    else:
        assert got == want
    assert call("add", {"a": 1, "b": 1}) == 2  # the connection goes on


def test_oneway_and_many_calls_in_a_row(schema, gen):
    fired = []

    async def fire(n):
        fired.append(n)

    server = make_server(schema, fire=fire, add=add)
    with serving(server) as port:
        client, trans = apache_client(gen, port)
        client.fire(5)
        for i in range(300):
            assert client.add(i, 1) == i + 1
        trans.close()
    assert fired == [5]


# ---------------------------------------------------------------- concurrency on one worker

@pytest.mark.parametrize("kind", ["coroutine", "plain"])
def test_only_plain_handlers_hold_the_worker(schema, gen, kind):
    """On one worker, a call made while a coroutine waits is answered before
    the coroutine ends; one made while a plain handler runs only after it."""
    entered, release, order = threading.Event(), threading.Event(), []

    async def slow_coroutine(seconds):
        entered.set()
        while not release.is_set():
            await asyncio.sleep(0.005)
        order.append("slow")
        return "done"

    def slow_plain(seconds):
        entered.set()
        release.wait(20)
        order.append("slow")
        return "done"

    def add(a, b):
        order.append("add")
        return a + b

    server = make_server(schema, workers=1, add=add, slow=slow_coroutine if kind == "coroutine" else slow_plain)
    with serving(server) as port:
        slow_client, slow_trans = apache_client(gen, port)
        result = []
        waiter = threading.Thread(target=lambda: result.append(slow_client.slow(1.0)))
        waiter.start()
        assert entered.wait(10)
        client, trans = apache_client(gen, port)
        if kind == "coroutine":
            result.append(client.add(1, 1))
            release.set()
        else:
            adding = threading.Thread(target=lambda: result.append(client.add(1, 1)))
            adding.start()
            wait_blocked(os.getpid(), adding.native_id)  # sent, and waiting for its reply
            # What must not happen has no event to wait for: this pause only
            # gives a server that wrongly serves the add meanwhile the time to.
            time.sleep(0.2)
            release.set()
            adding.join()
        waiter.join()
        trans.close(), slow_trans.close()
    assert sorted(result, key=str) == [2, "done"]
    assert order == (["add", "slow"] if kind == "coroutine" else ["slow", "add"])


def test_coroutines_overlap_on_one_worker(schema, gen):
    """20 coroutines on one worker each wait until all 20 have started,
    which only coroutines that run side by side can do."""
    started, deadline = 0, time.monotonic() + 30

    async def slow(seconds):
        nonlocal started
        started += 1
        while started < 20 and time.monotonic() < deadline:
            await asyncio.sleep(0.005)
        return "done" if started == 20 else "alone"

    server = make_server(schema, workers=1, slow=slow)
    with serving(server) as port:
        def one():
            client, trans = apache_client(gen, port)
            try:
                return client.slow(0.5)
            finally:
                trans.close()
        results = run_threads(one, [()] * 20)
    assert results == ["done"] * 20


def test_context_variables_do_not_leak_between_requests(schema, gen):
    request = contextvars.ContextVar("request")

    async def find(key):
        seen = request.get("unset")
        request.set(key)
        await asyncio.sleep(0)
        return f"{seen}/{request.get()}"

    server = make_server(schema, workers=1, find=find)
    with serving(server) as port:
        client, trans = apache_client(gen, port)
        assert [client.find(k) for k in ("a", "b", "c")] == ["unset/a", "unset/b", "unset/c"]
        trans.close()


# ---------------------------------------------------------------- the loops' life

def test_loop_threads_follow_runtime_threads(schema, gen):
    """One loop thread per worker from the start; an `async def` handler is
    called on its loop thread, any other coroutine function on a pool
    thread, which brings a loop of its own; at stop each loop shuts its
    async generators and default executor down and closes, and no thread
    of the run remains."""
    kept, events = [], []

    async def generator():
        try:
            yield 1
            yield 2
        finally:
            events.append("generator closed")

    async def find(key):
        gen_ = generator()
        await gen_.__anext__()
        kept.append(gen_)  # left unfinished: the loop's shutdown finishes it
        loop = asyncio.get_running_loop()
        kept.append(loop)
        return await loop.run_in_executor(None, key.upper)  # starts the default executor

    async def add_async(a, b):
        return a + b

    server = make_server(schema, workers=2, find=find, add=inspect.markcoroutinefunction(lambda a, b: add_async(a, b)))
    # Other runs may be serving, their loops coming and going: this run's are the new ones.
    before, loops = thread_ids(), loop_ids()
    with serving(server) as port:
        wait_until(lambda: len(loop_ids() - loops) == 2)
        client, trans = apache_client(gen, port)
        assert client.find("x") == "X"
        assert len(loop_ids() - loops) == 2
        assert client.add(1, 2) == 3  # called on a pool thread, which brings its own loop
        wait_until(lambda: len(loop_ids() - loops) == 3)
        trans.close()
    assert not loop_ids() - loops and thread_ids() <= before
    assert events == ["generator closed"]
    assert kept[1].is_closed()


def test_coroutine_that_stops_its_loop(schema, gen):
    waiting = []

    async def end_loop(a, b):
        asyncio.get_running_loop().stop()
        return 1

    async def slow(seconds):  # pending on a future kept alive here, so never collected
        waiting.append(asyncio.get_running_loop().create_future())
        await waiting[-1]

    server = make_server(schema, workers=1, add=end_loop, find=find, ping=lambda: None, slow=slow)
    loops = loop_ids()
    with serving(server) as port:
        wait_until(lambda: len(loop_ids() - loops) == 1)
        client, trans = apache_client(gen, port)
        pending_client, pending_trans = apache_client(gen, port)
        failures = []

        def call_pending():
            try:
                pending_client.slow(1.0)
            except Exception as e:  # checked below
                failures.append(e)

        pending = threading.Thread(target=call_pending)
        pending.start()
        wait_until(lambda: waiting)
        assert client.add(1, 2) == 1
        # The call pending on that loop is answered once the loop has ended.
        pending.join(10)
        assert not pending.is_alive()
        assert [(e.type, e.message) for e in failures] == [
            (6, "the asyncio loop dropped the coroutine before it finished")]
        # That loop closed and its thread ended; the worker keeps its task locals.
        wait_until(lambda: not loop_ids() - loops)
        call_expecting(lambda: client.find("x"), App(6, "RuntimeError: Event loop is closed"))
        assert client.ping() is None  # plain handlers are unaffected
        trans.close()
        pending_trans.close()
    assert not loop_ids() - loops


@pytest.mark.parametrize("workers", [1, 2])
def test_loop_survives_what_a_handler_lets_through(schema, gen, capfd, workers):
    """SystemExit and KeyboardInterrupt raised by a coroutine are answered
    like any exception, and the loop that ran it goes on: raised in the
    coroutine's first step or after it waited."""
    async def find_raising(key):
        if key.startswith("later"):
            await asyncio.sleep(0)
        if key.endswith("exit"):
            sys.exit(1)
        if key.endswith("interrupt"):
            raise KeyboardInterrupt
        return key.upper()

    server = make_server(schema, workers=workers, find=find_raising, add=add)
    with serving(server) as port:
        client, trans = apache_client(gen, port)
        for key, text in [("exit", "SystemExit: 1"), ("interrupt", "KeyboardInterrupt: "),
                          ("later-exit", "SystemExit: 1"), ("later-interrupt", "KeyboardInterrupt: ")]:
            call_expecting(lambda: client.find(key), App(6, text))
        trans.close()

        def calls(k):
            c, t = apache_client(gen, port)
            try:
                return [c.add(k, i) for i in range(50)] + [c.find("ok")]
            finally:
                t.close()

        results = run_threads(calls, [(k,) for k in range(4)])
        assert results == [[k + i for i in range(50)] + ["OK"] for k in range(4)]
    assert "python asyncio worker" not in capfd.readouterr().err


def test_loop_start_failure_is_reported_and_retried(schema, gen, capfd, monkeypatch):
    real = asyncio.new_event_loop

    def broken():
        raise RuntimeError("no loops")

    monkeypatch.setattr(asyncio, "new_event_loop", broken)
    server = make_server(schema, workers=1, add=add)
    loops = loop_ids()
    with serving(server) as port:
        client, trans = apache_client(gen, port)
        call_expecting(lambda: client.add(1, 2), App(6, "RuntimeError: no loops"))
        monkeypatch.setattr(asyncio, "new_event_loop", real)
        assert client.add(1, 2) == 3  # the worker starts its loop on demand
        assert len(loop_ids() - loops) == 1
        trans.close()
    err = capfd.readouterr().err.splitlines()
    # The worker's start hook failed; the first coroutine started the loop again.
    assert err.count("python asyncio worker init error: RuntimeError: no loops") == 1, err


def test_an_asyncio_that_cannot_be_imported_leaves_plain_calls_served(schema, gen, capfd, monkeypatch):
    """serve imports asyncio for the run's loops; when it cannot, the loops
    report why, coroutine calls are answered with it, and plain calls go on."""
    monkeypatch.setitem(sys.modules, "asyncio", None)
    server = make_server(schema, workers=1, add=add, find=lambda key: key.upper())
    with serving(server) as port:
        monkeypatch.undo()  # asyncio was taken for the run when serve imported it
        client, trans = apache_client(gen, port)
        assert client.find("plain") == "PLAIN"
        call_expecting(lambda: client.add(1, 2),
                       App(6, "ModuleNotFoundError: import of asyncio halted; None in sys.modules"))
        trans.close()
    err = capfd.readouterr().err.splitlines()
    assert err.count("python asyncio worker init error: ModuleNotFoundError: import of asyncio halted; "
                     "None in sys.modules") == 1, err


def test_stop_abandons_pending_coroutines(schema):
    started = threading.Event()

    async def slow(seconds):
        started.set()
        await asyncio.sleep(seconds)
        return "done"

    server = make_server(schema, workers=1, slow=slow)
    loops = loop_ids()
    with serving(server) as port:
        s = connect(port)
        s.sendall(framed(binary_header("slow", 1) + b"\x04\x00\x01" + struct.pack(">d", 30.0) + b"\x00"))
        assert started.wait(10)
        start = time.monotonic()
    # serving() waited for every thread of the run, not for the coroutine.
    assert time.monotonic() - start < 10 and not loop_ids() - loops
    assert closed_by_peer(s)
    s.close()


def test_coroutine_dropped_by_its_loop_is_answered(schema, gen):
    async def find(key):
        await asyncio.get_running_loop().create_future()  # that nothing refers to or completes

    server = make_server(schema, workers=1, find=find)
    failures = []
    with serving(server) as port:
        client, trans = apache_client(gen, port)

        def call():
            try:
                client.find("x")
            except Exception as e:  # checked below
                failures.append(e)

        caller = threading.Thread(target=call)
        caller.start()
        deadline = time.monotonic() + 10
        while caller.is_alive() and time.monotonic() < deadline:
            gc.collect()  # collects the pending task, and the callbacks it held
            caller.join(0.01)
        assert not caller.is_alive()
        trans.close()
    assert [(e.type, e.message) for e in failures] == [
        (6, "the asyncio loop dropped the coroutine before it finished")]


# ---------------------------------------------------------------- HTTP callbacks, plain and coroutine

OK = b"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"


def plain_health(seen):
    def health(sock):
        with sock:
            data = sock.recv(1024)
            seen.append((sock.getblocking(), data.split(b"\r\n")[0]))
            if b"/boom" in data:
                raise ValueError("boom")
            sock.sendall(OK)
    return health


def coroutine_health(seen):
    async def health(sock):
        loop = asyncio.get_running_loop()
        with sock:
            blocking = sock.getblocking()
            data = await loop.sock_recv(sock, 1024)
            seen.append((blocking, data.split(b"\r\n")[0]))
            if b"/boom" in data:
                raise ValueError("boom")
            await asyncio.sleep(0.01)
            await loop.sock_sendall(sock, OK)
    return health


def not_awaitable(seen):
    @inspect.markcoroutinefunction
    def callback(sock):
        sock.close()
        return 42
    return callback


HTTP_CASES = [
    # id, callback, request line, reply, the socket's blocking mode as the callback saw it (None: not called),
    # error line
    ("plain-answers", plain_health, "GET /health", OK, True, None),
    ("plain-raises", plain_health, "GET /boom", b"", True, "connection error: ValueError: boom"),
    ("coroutine-answers", coroutine_health, "GET /health", OK, False, None),
    ("coroutine-raises", coroutine_health, "GET /boom", b"", False, "connection error: ValueError: boom"),
    ("not-awaitable", not_awaitable, "GET /", b"", None,
     "connection error: TypeError: An asyncio.Future, a coroutine or an awaitable is required"),
    # Lower case is not HTTP: read as a frame that never completes.
    ("lower-case-is-thrift", plain_health, "get /", b"", None, None),
]


@pytest.mark.parametrize("callback, line, reply, blocking, error", [case[1:] for case in HTTP_CASES],
                         ids=[case[0] for case in HTTP_CASES])
def test_http_callback(schema, gen, capfd, callback, line, reply, blocking, error):
    seen = []
    server = make_server(schema, add=add)
    server.register_http_handler(callback(seen))
    with serving(server) as port:
        with connect(port) as s:
            s.sendall(f"{line} HTTP/1.0\r\n\r\n".encode())
            s.shutdown(socket.SHUT_WR)
            got = b""
            try:
                while chunk := s.recv(1024):
                    got += chunk
            except ConnectionResetError:  # closed with the request unread
                pass
            assert got == reply
        client, trans = apache_client(gen, port)  # Thrift on the same port
        assert client.add(2, 2) == 4
        trans.close()
        # The callback closed the socket before its outcome was printed:
        # wait for the line before the stop drops the connection's task.
        err = ""

        def printed():
            nonlocal err
            err += capfd.readouterr().err
            return error + "\n" in err
        if error:
            wait_until(printed)
    assert seen == ([] if blocking is None else [(blocking, f"{line} HTTP/1.0".encode())])
    err += capfd.readouterr().err
    assert (error + "\n" in err) if error else "connection error" not in err


# ---------------------------------------------------------------- runs in a process of their own

# Serves add() with {handler} and sends one call, then runs {ending}.
SCRIPT = SAY + """
import asyncio, socket, struct, threading, time
from quillwire import ThriftParser, ThriftServer
p = ThriftParser(); p.parse("service Svc {{ i32 add(1: i32 a, 2: i32 b) }}")
server = ThriftServer(p.get_service("Svc"), workers=1)
started = threading.Event()
{handler}
server.register_handler("add", add)
with socket.socket() as s:
    s.bind(("127.0.0.1", 0)); port = s.getsockname()[1]
server.serve("127.0.0.1", port)
while not server.is_running():
    time.sleep(0.01)
c = socket.create_connection(("127.0.0.1", port))
msg = struct.pack(">HBBi", 0x8001, 0, 1, 3) + b"add" + struct.pack(">i", 1) + bytes.fromhex("08000100000001 00")
c.sendall(struct.pack(">i", len(msg)) + msg)
{ending}
say("done")
"""

PENDING = """
async def add(a, b):
    started.set()
    await asyncio.sleep(30)
    return a + b
"""

# A loop whose is_closed() raises cannot be asked to stop: its thread is
# left running, detached, which is why these run in processes of their own.
# The exit waits for the stopped run, whose worker prints the error as it ends.
UNSTOPPABLE = """
async def add(a, b):
    asyncio.get_running_loop().is_closed = lambda: 1 / 0
    return a + b
"""


# A KeyboardInterrupt let out of the loop is shown; it does not make the
# process end as interrupted (exit status 130).
INTERRUPTING = """
async def add(a, b):
    await asyncio.sleep(0)
    raise KeyboardInterrupt
"""


@pytest.mark.parametrize("handler, ending, line", [
    (PENDING, "if not started.wait(10):\n    raise AssertionError('add() did not start')", None),
    (UNSTOPPABLE, "c.recv(100)\nserver.stop()",
     "python asyncio worker shutdown error: ZeroDivisionError: division by zero"),
    (INTERRUPTING, "if b'KeyboardInterrupt' not in c.recv(200):\n"
                   "    raise AssertionError('no KeyboardInterrupt in the reply')", "KeyboardInterrupt"),
], ids=["exit-while-a-coroutine-is-pending", "loop-that-cannot-be-stopped", "keyboard-interrupt-let-out"])
def test_in_a_process_of_its_own(handler, ending, line):
    script = SCRIPT.format(handler=handler, ending=ending)
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    lines = [text for text in proc.stdout.splitlines() if not text.startswith(("ThriftServer (", "shutdown"))]
    assert lines == ["done"]
    assert "Fatal" not in proc.stderr
    if line:
        assert line + "\n" in proc.stderr

"""Every public operation, success and failure alike, leaves the reference
count flat (debug interpreter only)."""

import asyncio
import contextlib
import os
import struct
import threading
import time

import pytest

from conftest import PROTOCOLS, parse
from leakcheck import assert_flat, debug_only, raises
from quillwire import (AsyncThriftClient, BinaryProtocol, CompactProtocol, JSONProtocol, ProtocolType,
                       ThriftApplicationException, ThriftClient, ThriftParser, ThriftServer, ThriftStructInstance)
from test_client import SCHEMA as CLIENT_SCHEMA, SVC, serve_svc
from server_util import (binary_header, connect, framed, free_port, io_waiting, loop_ids, recv_frame, serving,
                         wait_until)
from wire_peer import Peer

pytestmark = debug_only

IDL = """
namespace py leak
include "shared.thrift"
enum Color { RED = 1, GREEN = 2 }
struct Point { 1: i32 x, 2: i32 y = 3 }
struct All {
  1: bool b, 2: byte by, 3: i16 s, 4: i32 i, 5: i64 l, 6: double d, 7: string str, 8: binary bin,
  9: list<i32> li, 10: set<string> se, 11: map<string, list<double>> m, 12: Point p, 13: list<Point> ps
}
exception Oops { 1: string why }
service Svc { i32 add(1: i32 a, 2: i32 b) throws (1: Oops e), oneway void ping() }
"""

VALUE = {"b": True, "by": 1, "s": 2, "i": 3, "l": 4, "d": 0.5, "str": "x\u00e9", "bin": b"\x00",
         "li": [1, 2], "se": ["a"], "m": {"k": [1.0]}, "p": {"x": 1}, "ps": [{"x": 2, "y": 3}]}


@pytest.fixture(scope="module")
def schema():
    return parse(IDL)


def test_parser_operations(schema):
    def parse_and_query():
        p = ThriftParser()
        p.parse(IDL)
        p.list_structs(), p.list_enums(), p.get_enum("Color"), p.list_services(), p.list_includes()
        p.namespaces()
        svc = p.get_service("Svc")
        repr(svc), [repr(m) for m in svc.methods], svc.get_method("add").arguments
        s = p.get_struct("All")
        repr(s), [repr(f) for f in s.fields]
    assert_flat(parse_and_query, n=200)
    assert_flat(raises(lambda: ThriftParser().parse("struct {"), ValueError))
    assert_flat(raises(lambda: ThriftParser().get_struct("All"), ValueError))


@pytest.mark.parametrize("protocol", PROTOCOLS, ids=["binary", "compact", "json"])
def test_codec_round_trips(schema, protocol):
    s = schema.get_struct("All")

    def round_trip():
        inst = s.deserialize_with_protocol(s.serialize_with_protocol(VALUE, protocol), protocol)
        inst.to_dict(), repr(inst), inst.ps[0].y
        s.serialize_with_protocol(inst, protocol)
    assert_flat(round_trip)
    assert_flat(raises(lambda: s.serialize_with_protocol({"i": "no"}, protocol), TypeError))
    assert_flat(raises(lambda: s.serialize_with_protocol({"by": 1000}, protocol), OverflowError))
    bad = (ValueError, OSError)  # JSON text errors are ValueError
    assert_flat(raises(lambda: s.deserialize_with_protocol(b"\x0b\x00\x07\x00", protocol), bad))


def test_protocol_classes_and_instances(schema):
    point = schema.get_struct("Point")

    def use():
        for cls in (BinaryProtocol, CompactProtocol, JSONProtocol):
            cls.deserialize_struct(point, cls.serialize_struct(point, {"x": 1}))
        inst = ThriftStructInstance("Free", a=1, b=[1, 2])
        inst.a = "changed"
        inst.field_names(), inst.to_dict()
        point(x=5).y
        point.new_instance_from_dict({"x": 1})
    assert_flat(use)
    assert_flat(raises(lambda: ThriftStructInstance("Free").missing, AttributeError))


SERVER_IDL = """
exception Oops { 1: string why }
struct Point { 1: i32 x, 2: i32 y }
service Calc {
  Point move(1: Point p, 2: i32 by) throws (1: Oops e),
  i32 nohandler(),
}
"""


class Oops(Exception):
    def __init__(self, why):
        self.why = why


def outcome(p, by):
    """move()'s result for `by`: a value, a declared exception, another
    exception or a value of the wrong type."""
    if by == 1:
        raise Oops("declared")
    if by == 2:
        raise ValueError("other")
    if by == 3:
        return "wrong type"
    return {"x": p.x + by, "y": p.y}


def move_request(by):
    point = bytes.fromhex("0C0001 08000100000005 08000200000006 00")
    return framed(binary_header("move", 1) + point + bytes.fromhex("080002") + struct.pack(">i", by) + b"\x00")


def calc_server(move):
    schema = parse(SERVER_IDL)
    server = ThriftServer(schema.get_service("Calc"))
    server.set_parser(schema)
    server.register_handler("move", move)
    return server


def test_server_handler_outcomes():
    requests = [move_request(by) for by in (0, 1, 2, 3)]
    requests += [framed(binary_header("nope", 1) + b"\x00"), framed(binary_header("nohandler", 1) + b"\x00")]
    with serving(calc_server(outcome)) as port, connect(port) as s:
        def calls():
            for r in requests:
                s.sendall(r)
                recv_frame(s)
        assert_flat(calls, n=300)


def test_server_http_hand_off():
    def health(sock):
        sock.recv(64)
        sock.sendall(b"HTTP/1.0 200 OK\r\n\r\n")
        sock.close()

    def failing(sock):
        sock.close()  # left open, the socket would warn when collected
        raise ValueError("no")

    for callback in (health, failing):
        server = ThriftServer(parse(SERVER_IDL).get_service("Calc"))
        server.register_http_handler(callback)
        with serving(server) as port:
            def get():
                with connect(port) as s:
                    s.sendall(b"GET / HTTP/1.0\r\n\r\n")
                    s.settimeout(10)
                    with contextlib.suppress(ConnectionResetError):  # closed with the request unread
                        while s.recv(64):
                            pass
            assert_flat(get, n=300)


def test_server_coroutine_outcomes():
    async def move(p, by):
        await asyncio.sleep(0)
        if by == 4:
            asyncio.current_task().cancel()
            await asyncio.sleep(0)
        return outcome(p, by)

    async def health(sock):
        loop = asyncio.get_running_loop()
        with sock:
            await loop.sock_recv(sock, 1024)
            await loop.sock_sendall(sock, b"HTTP/1.0 200 OK\r\n\r\n")

    server = calc_server(move)
    server.register_http_handler(health)
    requests = [move_request(by) for by in (0, 1, 2, 3, 4)]
    with serving(server) as port, connect(port) as s:
        def calls():
            for r in requests:
                s.sendall(r)
                recv_frame(s)
            with connect(port) as h:
                h.sendall(b"GET / HTTP/1.0\r\n\r\n")
                while h.recv(1024):
                    pass
        # A reply can reach the client before its loop has let go of the task,
        # and the pool may start a thread, with its loop, for a call. The
        # loops' threads hold what they last ran and their structures take a
        # while to reach their size: a round may grow by a couple of hundred,
        # where a leak of one reference per request (six per call) grows it by 3000.
        assert_flat(calls, n=500, warm_up=1000, settle=loops_idle, same=loop_ids, limit=500)


def loops_idle():
    """Waits until every asyncio loop of the server waits for events: it has
    run all it was handed."""
    def idle():
        try:
            return all(io_waiting(os.getpid(), tid) for tid in loop_ids())
        except FileNotFoundError:  # a loop thread ended meanwhile
            return False
    wait_until(idle)


# ---------------------------------------------------------------- clients

def leak_answer(request):
    """serve_svc, with add(a=-1) raising a declared exception and add(a=-2) an application exception."""
    from test_client import args_of, body
    from wire_peer import EXCEPTION, REPLY, message
    if request.name == "add" and args_of("add_args", request).a in (-1, -2):
        if args_of("add_args", request).a == -1:
            return message(request.protocol, REPLY, "add", request.seqid, body("oops_result", {"oops": {"why": "w"}}))
        return message(request.protocol, EXCEPTION, "add", request.seqid,
                       body("app_error", {"message": "m", "type": 6}))
    return serve_svc(request)


@pytest.fixture(scope="module")
def peer():
    with Peer(leak_answer, record=False) as p:
        yield p


def test_blocking_client(peer):
    c = ThriftClient(SVC, "127.0.0.1", peer.port)
    c.set_parser(CLIENT_SCHEMA)
    c.open()

    def calls():
        c.call("ping", n=1), c.call("add", a=1, b=2), c.call("where", p={"x": 1}).x, c.call("numbers")
        c.call("añadir", s="é"), c.call("nothing"), c.is_open(), c.transport, c.protocol
    assert_flat(calls, n=200)
    assert_flat(raises(lambda: c.call("add", a=-1), RuntimeError), n=200)
    assert_flat(raises(lambda: c.call("add", a=-2), ThriftApplicationException), n=200)
    assert_flat(raises(lambda: c.call("sub"), ValueError))
    assert_flat(raises(lambda: c.call("add", a="x"), TypeError))
    closed = ThriftClient(SVC, "127.0.0.1", peer.port)
    assert_flat(raises(lambda: closed.call("add", a=1), OSError))
    refused = ThriftClient(SVC, "127.0.0.1", free_port())
    assert_flat(raises(refused.open, OSError), n=200)

    threads = threading.active_count()

    def open_close():
        with ThriftClient(SVC, "127.0.0.1", peer.port, protocol=ProtocolType.Compact) as d:
            d.call("add", a=1)
        wait_until(lambda: threading.active_count() == threads)  # the peer's thread for it is gone
    assert_flat(open_close, n=200)
    c.close()


def test_async_client(peer):
    loop = asyncio.new_event_loop()
    loop.set_debug(False)  # -X dev turns it on: every handle would record where it was made
    c = AsyncThriftClient(SVC, "127.0.0.1", peer.port)
    c.set_parser(CLIENT_SCHEMA)

    def run(make, exc=None):
        def once():
            async def inside():
                await make()
            try:
                loop.run_until_complete(inside())
            finally:
                # The bridge drops its references after handing a result to the
                # loop; let it, so that no round ends with some still held.
                time.sleep(0.0002)
        return raises(once, exc) if exc else once
    run(c.open)()

    async def calls():
        await c.call("ping", n=1), await c.call("add", a=1, b=2), (await c.call("where", p={"x": 1})).x
        await c.call("numbers"), await c.call("nothing"), c.is_open()
        await asyncio.gather(c.call("add", a=1), c.call("añadir", s="é"))

    async def failing(**kwargs):
        await c.call("add", **kwargs)

    closed = AsyncThriftClient(SVC, "127.0.0.1", peer.port)

    async def cancelled():
        closed.call("add", a=1).cancel()
        # A call awaited behind it keeps cancelled works from piling up on the bridge.
        with contextlib.suppress(OSError):
            await closed.call("add", a=2)

    assert_flat(run(calls), n=200)
    assert_flat(run(lambda: failing(a=-1), RuntimeError), n=200)
    assert_flat(run(lambda: failing(a=-2), ThriftApplicationException), n=200)
    assert_flat(raises(lambda: c.call("add", a="x"), TypeError))
    assert_flat(raises(lambda: c.call("add", a=1), RuntimeError))  # no running loop
    assert_flat(run(cancelled), n=200)
    refused = AsyncThriftClient(SVC, "127.0.0.1", free_port())
    assert_flat(run(refused.open, OSError), n=200)

    async def with_block():
        async with AsyncThriftClient(SVC, "127.0.0.1", peer.port) as d:
            await d.call("add", a=1)
    assert_flat(run(with_block), n=200)
    run(c.close)()
    assert_flat(run(lambda: failing(a=1), OSError), n=200)
    loop.close()


def test_application_exception():
    def use():
        e = ThriftApplicationException("m\u00e9", 6)
        str(e), repr(e), e.message, e.type_, e.args
        try:
            raise e
        except ThriftApplicationException:
            pass
    assert_flat(use)
    assert_flat(raises(lambda: ThriftApplicationException(b"m", 1), TypeError))

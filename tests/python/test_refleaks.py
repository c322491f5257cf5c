"""Every public operation, success and failure alike, leaves the reference
count flat (debug interpreter only)."""

import pytest

from conftest import PROTOCOLS, parse
from leakcheck import assert_flat, debug_only, raises
from quillwire import (BinaryProtocol, CompactProtocol, JSONProtocol, ProtocolType, ThriftParser,
                       ThriftStructInstance)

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


def test_server_handler_outcomes():
    import struct
    from quillwire import ThriftServer
    from server_util import binary_header, connect, framed, recv_frame, serving

    class Oops(Exception):
        def __init__(self, why):
            self.why = why

    def move(p, by):
        if by == 1:
            raise Oops("declared")
        if by == 2:
            raise ValueError("other")
        if by == 3:
            return "wrong type"
        return {"x": p.x + by, "y": p.y}

    schema = parse(SERVER_IDL)
    server = ThriftServer(schema.get_service("Calc"))
    server.set_parser(schema)
    server.register_handler("move", move)
    point = bytes.fromhex("0C0001 08000100000005 08000200000006 00")
    requests = [framed(binary_header("move", 1) + point + bytes.fromhex("080002") + struct.pack(">i", by) + b"\x00")
                for by in (0, 1, 2, 3)]
    requests += [framed(binary_header("nope", 1) + b"\x00"), framed(binary_header("nohandler", 1) + b"\x00")]
    with serving(server) as port, connect(port) as s:
        def calls():
            for r in requests:
                s.sendall(r)
                recv_frame(s)
        assert_flat(calls, n=300)


def test_server_coroutine_outcomes():
    import asyncio
    import struct
    import time
    from quillwire import ThriftServer
    from server_util import binary_header, connect, framed, recv_frame, serving

    class Oops(Exception):
        def __init__(self, why):
            self.why = why

    async def move(p, by):
        await asyncio.sleep(0)
        if by == 1:
            raise Oops("declared, raised by the coroutine")
        if by == 2:
            raise ValueError("other")
        if by == 3:
            return "wrong type"
        if by == 4:
            asyncio.current_task().cancel()
            await asyncio.sleep(0)
        return {"x": p.x + by, "y": p.y}

    async def health(sock):
        loop = asyncio.get_running_loop()
        with sock:
            await loop.sock_recv(sock, 1024)
            await loop.sock_sendall(sock, b"HTTP/1.0 200 OK\r\n\r\n")

    schema = parse(SERVER_IDL)
    server = ThriftServer(schema.get_service("Calc"))
    server.set_parser(schema)
    server.register_handler("move", move)
    server.register_http_handler(health)
    point = bytes.fromhex("0C0001 08000100000005 08000200000006 00")
    requests = [framed(binary_header("move", 1) + point + bytes.fromhex("080002") + struct.pack(">i", by) + b"\x00")
                for by in (0, 1, 2, 3, 4)]
    with serving(server) as port, connect(port) as s:
        def calls():
            for r in requests:
                s.sendall(r)
                recv_frame(s)
            with connect(port) as h:
                h.sendall(b"GET / HTTP/1.0\r\n\r\n")
                while h.recv(1024):
                    pass
        # A reply can reach the client before its loop has let go of the task;
        # the loops' structures take a while to reach their size.
        assert_flat(calls, n=500, warm_up=1000, settle=lambda: time.sleep(0.05))

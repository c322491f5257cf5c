"""ThriftServer: the object, serve and stop, and served calls checked
against Apache Thrift's Python client and raw sockets."""

import inspect
import socket
import struct
import time

import pytest

from conftest import WIRE_IDS, WIRES, parse
from peers import thrift_gen
from quillwire import ProtocolType, ThriftParser, ThriftServer, TransportType
from server_util import (binary_header, closed_by_peer, connect, framed, free_port, recv_exact, recv_frame,
                         run_threads, serving, thread_count, wait_until)
from wire_peer import CALL, EXCEPTION, ONEWAY, message, nested_lists

IDL = """
namespace py srvtest
enum Color { RED = 1, BLUE = 2 }
struct Point { 1: i32 x, 2: i32 y }
struct All {
  1: bool b, 2: byte by, 3: i16 s, 4: i32 i, 5: i64 l, 6: double d, 7: string str, 8: binary bin,
  9: list<i32> li, 10: set<string> se, 11: map<string, Point> m, 12: Point p, 13: Color c, 14: list<Point> ps
}
exception NotFound { 1: string message }
exception Busy { 1: i32 code, 2: string reason }
struct AddArgs { 1: i32 a, 2: i32 b }
service Svc {
  All echo(1: All v),
  i32 add(1: i32 a, 2: i32 b),
  void ping(),
  oneway void fire(1: i32 n),
  string find(1: string key) throws (1: NotFound nf, 2: Busy busy),
  i32 nohandler(),
  string slow(1: double seconds),
}
"""

ALL = {"b": True, "by": -128, "s": -32768, "i": 2**31 - 1, "l": -2**63, "d": 0.25, "str": "h\u00e9llo \U0001f600",
       "bin": b"\x00\xff", "li": [1, -2], "se": ["a", "b"], "m": {"k": {"x": 1, "y": 2}}, "p": {"x": 3, "y": 4},
       "c": 2, "ps": [{"x": 5, "y": 6}]}


class NotFound(Exception):
    def __init__(self, message):
        super().__init__(message)
        self.message = message


class Busy(Exception):
    def __init__(self, code, reason):
        super().__init__(code, reason)
        self.code, self.reason = code, reason


class Outer:
    class NotFound(Exception):
        """A nested class: matched by its __name__."""


@pytest.fixture(scope="module")
def schema():
    return parse(IDL)


@pytest.fixture(scope="module")
def gen():
    import importlib
    package = thrift_gen(IDL)
    for part in ("Svc", "ttypes"):
        importlib.import_module(f"{package.__name__}.{part}")
    return package


def handlers():
    fired = []

    def find(key):
        if key == "missing":
            raise NotFound(f"no {key}")
        if key == "busy":
            raise Busy(7, "later")
        if key == "bare":
            raise Outer.NotFound("bare text")  # no attributes: its text fills the one field
        if key == "boom":
            raise ValueError("boom")
        if key == "wrong":
            return 42
        return key.upper()

    return {
        "echo": lambda v: v,
        "add": lambda a, b: a + b,
        "ping": lambda: "ignored for void",
        "fire": lambda n: fired.append(n),
        "find": find,
        "slow": lambda seconds: time.sleep(seconds) or "done",
    }, fired


def make_server(schema, transport=TransportType.Framed, protocol=ProtocolType.Binary, workers=2, extra=()):
    server = ThriftServer(schema.get_service("Svc"), transport=transport, workers=workers, protocol=protocol)
    server.set_parser(schema)
    table, fired = handlers()
    for name, fn in [*table.items(), *extra]:
        server.register_handler(name, fn)
    return server, fired


def apache_client(gen, port, transport=TransportType.Framed):
    from thrift.protocol import TBinaryProtocol
    from thrift.transport import TSocket, TTransport
    sock = TSocket.TSocket("127.0.0.1", port)
    wrap = TTransport.TFramedTransport if transport == TransportType.Framed else TTransport.TBufferedTransport
    trans = wrap(sock)
    client = gen.Svc.Client(TBinaryProtocol.TBinaryProtocolAccelerated(trans))
    trans.open()
    return client, trans


# ---------------------------------------------------------------- the object

def test_construction_and_properties(schema):
    svc = schema.get_service("Svc")
    server = ThriftServer(svc)
    assert server.workers == 1 and server.transport is TransportType.Framed and server.protocol is ProtocolType.Binary
    assert ThriftServer(svc, TransportType.Buffered, 0, ProtocolType.JSON).workers == 0
    server.transport = TransportType()
    assert server.transport is TransportType.Framed
    server.workers = 2**64 - 1
    assert server.workers == 2**64 - 1
    server.protocol = ProtocolType.Compact
    assert server.protocol is ProtocolType.Compact
    assert not server.is_running() and server.stop() is None and not server.is_running()
    assert str(inspect.signature(ThriftServer)) == "(service, transport=Ellipsis, workers=1, protocol=Ellipsis)"
    assert ThriftServer.__doc__ in (None, "")
    assert ThriftServer.stop.__doc__ == ("Stop the running server (if any). This will notify the accept loop to exit\n"
                                         "and clear the `running` flag.")
    assert ThriftServer.clear_http_handler.__doc__ == "Remove the HTTP probe callback so all connections use Thrift only."
    assert "socket.socket" in ThriftServer.register_http_handler.__doc__


@pytest.mark.parametrize("call, exc, text", [
    (lambda s: ThriftServer(s, workers=-1), OverflowError, None),
    (lambda s: ThriftServer(s, workers=1.5), TypeError, "argument 'workers'"),
    (lambda s: ThriftServer(s, transport=None), TypeError, "argument 'transport': 'None' is not an instance"),
    (lambda s: ThriftServer(s, protocol=0), TypeError, "argument 'protocol'"),
    (lambda s: ThriftServer("svc"), TypeError, "argument 'service'"),
    (lambda s: ThriftServer(), TypeError, "missing 1 required positional argument: 'service'"),
    (lambda s: ThriftServer(s).serve("127.0.0.1", 65536), OverflowError, None),
    (lambda s: ThriftServer(s).serve(None, 1), TypeError, "argument 'host'"),
    (lambda s: ThriftServer(s).register_handler(1, print), TypeError, "argument 'method_name'"),
    (lambda s: ThriftServer(s).set_parser(object()), TypeError, "argument 'parser'"),
    (lambda s: delattr(ThriftServer(s), "workers"), AttributeError, "property has no deleter"),
], ids=["negative-workers", "float-workers", "none-transport", "int-protocol", "bad-service", "no-service",
        "big-port", "none-host", "bad-name", "bad-parser", "delete-property"])
def test_argument_errors(schema, call, exc, text):
    with pytest.raises(exc) as info:
        call(schema.get_service("Svc"))
    if text:
        assert text in str(info.value)


def test_registration_rules(schema, capfd):
    server = ThriftServer(schema.get_service("Svc"))

    class Inspector:
        """A callable whose coroutine check fails."""
        def __getattr__(self, name):
            raise RuntimeError("no inspection")

    with pytest.raises(RuntimeError, match="no inspection"):
        server.register_handler("add", Inspector())
    with pytest.raises(RuntimeError, match="no inspection"):
        server.register_http_handler(Inspector())
    server.register_handler("not_in_service", print)
    server.register_handler("add", lambda a, b: 1)
    server.register_handler("add", lambda a, b: a + b)  # the second registration wins
    server.register_http_handler(print)
    server.clear_http_handler()
    server.clear_http_handler()


def test_serve_lifecycle(schema, gen, capfd):
    server = ThriftServer(schema.get_service("Svc"), transport=TransportType.Buffered)
    server.register_handler("add", lambda a, b: a + b)
    base = thread_count()
    port = free_port()
    assert server.serve("127.0.0.1", port) is None
    with pytest.raises(RuntimeError, match="server already running"):
        server.serve("127.0.0.1", port)  # claimed even before the bind
    wait_until(server.is_running)
    server.register_handler("ping", lambda: None)  # reaches the next run only
    client, trans = apache_client(gen, port, TransportType.Buffered)
    assert client.add(1, 2) == 3
    with pytest.raises(Exception) as info:
        client.ping()
    assert (info.value.type, info.value.message) == (1, "No handler registered for: ping")
    trans.close()
    server.stop()
    assert not server.is_running()
    server.serve("127.0.0.1", free_port())  # allowed at once after stop()
    wait_until(server.is_running)
    server.stop()
    wait_until(lambda: thread_count() <= base)
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", port), timeout=5)
    # An address in use: the bind fails, reported on standard error.
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        busy = taken.getsockname()[1]
        server.serve("127.0.0.1", busy)  # its threads exist once serve returns
        wait_until(lambda: thread_count() <= base)
    assert not server.is_running()
    out, err = capfd.readouterr()
    assert f"ThriftServer (Buffered, 1 workers) listening on 127.0.0.1:{port}\n" in out
    assert f"bind error on 127.0.0.1:{busy}: Address already in use (os error 98)\n" in err


def test_workers_zero_prints_effective_count(schema, capfd):
    import os
    server = ThriftServer(schema.get_service("Svc"), workers=0)
    with serving(server):
        pass
    cpus = len(os.sched_getaffinity(0))
    assert f"({'Framed'}, {cpus if cpus >= 3 else 2} workers)" in capfd.readouterr().out
    assert server.workers == 0


# ---------------------------------------------------------------- calls from Apache's client

@pytest.mark.parametrize("transport", [TransportType.Framed, TransportType.Buffered], ids=["framed", "buffered"])
def test_apache_client_every_outcome(schema, gen, transport):
    server, fired = make_server(schema, transport=transport)
    with serving(server) as port:
        client, trans = apache_client(gen, port, transport)
        value = gen.ttypes.All(b=True, by=-128, s=-32768, i=2**31 - 1, l=-2**63, d=0.25, str="h\u00e9llo \U0001f600",
                               bin=b"\x00\xff", li=[1, -2], se={"a", "b"}, m={"k": gen.ttypes.Point(1, 2)},
                               p=gen.ttypes.Point(3, 4), c=2, ps=[gen.ttypes.Point(5, 6)])
        assert client.echo(value) == value
        assert client.ping() is None
        client.fire(5)
        assert client.add(2, 3) == 5
        assert fired == [5]
        assert client.find("abc") == "ABC"
        with pytest.raises(gen.ttypes.NotFound) as nf:
            client.find("missing")
        assert nf.value.message == "no missing"
        with pytest.raises(gen.ttypes.Busy) as busy:
            client.find("busy")
        assert (busy.value.code, busy.value.reason) == (7, "later")
        with pytest.raises(gen.ttypes.NotFound) as bare:
            client.find("bare")
        assert bare.value.message == "Outer.NotFound: bare text"
        for key, text in [("boom", "ValueError: boom"),
                          ("wrong", "TypeError: 'int' object is not an instance of 'str'")]:
            with pytest.raises(Exception) as info:
                client.find(key)
            assert (info.value.type, info.value.message) == (6, text)
        with pytest.raises(Exception) as info:
            client.nohandler()
        assert (info.value.type, info.value.message) == (1, "No handler registered for: nohandler")
        for i in range(300):
            assert client.add(i, 1) == i + 1
        trans.close()


def test_concurrent_connections(schema, gen):
    server, _ = make_server(schema, workers=4)
    with serving(server) as port:
        def run(k):
            client, trans = apache_client(gen, port)
            for i in range(200):
                assert client.add(k, i) == k + i
            trans.close()
        run_threads(run, [(k,) for k in range(8)])


# ---------------------------------------------------------------- raw messages in every protocol

def request(schema, protocol, name, seqid, args, mtype=CALL):
    return message(protocol, mtype, name, seqid, schema.get_struct("AddArgs").serialize_with_protocol(args, protocol))


REPLIES = {
    # add(40, 2) with sequence id 7, and an unknown method with sequence id -3
    ProtocolType.Binary: (bytes.fromhex("80010002 00000003 616464 00000007 080000 0000002A 00"),
                          message(ProtocolType.Binary, EXCEPTION, "nope", -3,
                                  b"\x0b\x00\x01\x00\x00\x00\x14Unknown method: nope"
                                  + bytes.fromhex("080002 00000001 00"))),
    ProtocolType.Compact: (bytes.fromhex("8241 0E 06616464 050000 54 00"),
                           message(ProtocolType.Compact, EXCEPTION, "nope", -3,
                                   b"\x18\x28Unknown method: nope\x15\x02\x00")),
    ProtocolType.JSON: (b'[1,"add",2,7,{"0":["i32",42]}]',
                        b'[1,"nope",3,-3,{"1":["str","Unknown method: nope"],"2":["i32",1]}]'),
}


@pytest.mark.parametrize("transport", [TransportType.Framed, TransportType.Buffered], ids=["framed", "buffered"])
def test_raw_requests_in_every_protocol(schema, protocol, transport, capfd):
    server, _ = make_server(schema, transport=transport, protocol=protocol)
    wrap = framed if transport == TransportType.Framed else (lambda m: m)
    add, unknown = REPLIES[protocol]
    unsupported = transport == TransportType.Buffered and protocol is ProtocolType.Compact
    with serving(server) as port, connect(port) as s:
        s.sendall(wrap(request(schema, protocol, "add", 7, {"a": 40, "b": 2}))
                  + wrap(request(schema, protocol, "fire", 1, {"a": 1}, mtype=ONEWAY))
                  + wrap(request(schema, protocol, "nope", -3, {})))
        if unsupported:  # the connection ends unanswered
            assert closed_by_peer(s)
        else:
            expected = wrap(add) + wrap(unknown)
            assert recv_exact(s, len(expected)) == expected
    errors = [line for line in capfd.readouterr().err.splitlines() if line.startswith("connection error")]
    assert errors == (["connection error: buffered RPC transport currently supports Binary and JSON protocols"]
                      if unsupported else [])


@pytest.mark.parametrize("levels", [64, 65])
@pytest.mark.parametrize("transport, protocol", WIRES, ids=WIRE_IDS)
def test_nesting_bound_in_requests(schema, transport, protocol, levels, capfd):
    """64 levels in an argument field declared nowhere are skipped and the
    call answered; 65 end the connection unanswered, with one text from the
    buffered capture and from the decoder."""
    server, _ = make_server(schema, transport=transport, protocol=protocol)
    wrap = framed if transport == TransportType.Framed else (lambda m: m)
    with serving(server) as port, connect(port) as s:
        s.sendall(wrap(message(protocol, CALL, "add", 1, nested_lists(protocol, levels, 9))))
        assert closed_by_peer(s) == (levels > 64)
    errors = [line for line in capfd.readouterr().err.splitlines() if line.startswith("connection error")]
    assert errors == (["connection error: Maximum nesting depth exceeded"] if levels > 64 else [])


def test_void_reply_and_message_types(schema):
    server, _ = make_server(schema)
    with serving(server) as port, connect(port) as s:
        for mtype in (1, 2, 3):
            s.sendall(framed(binary_header("ping", 5, mtype) + b"\x00"))
            assert recv_frame(s) == binary_header("ping", 5, 2) + b"\x00"
        s.sendall(framed(binary_header("add", 6, 4) + b"\x00"))  # ONEWAY: no reply even for a non-oneway method
        s.sendall(framed(binary_header("add", 7, 1) + b"\x00"))  # absent arguments reach the handler as None
        assert recv_frame(s)[3] == 3

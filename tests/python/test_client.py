"""Both clients against the in-test peer: call messages byte for byte,
reply decoding in the three protocols, connection state and errors."""

import socket
import struct
import threading

import pytest

from conftest import PROTOCOLS, WIRE_IDS, WIRES, parse
from quillwire import (AsyncThriftClient, ProtocolType, ThriftApplicationException, ThriftClient,
                       ThriftStructInstance, TransportType)
from server_util import run_threads, wait_until
from wire_peer import (CALL, CLOSE, EXCEPTION, ONEWAY, REPLY, Cut, Peer, message, nested_lists, nested_type,
                       nested_value)

IDL = """
struct Point { 1: i32 x, 2: i32 y }
exception Oops { 1: string why, 2: Point where }
service Svc {
  i32 add(1: i32 a, 2: i32 b) throws (1: Oops oops, 3: Point p)
  oneway void ping(1: i32 n)
  void nothing()
  Point where(1: Point p)
  string añadir(1: string s)
  i32 named(1: i32 method_name)
  list<i32> numbers()
}
# Argument structs, and the bodies the peer answers with.
struct add_args { 1: i32 a, 2: i32 b }
struct where_args { 1: Point p }
struct text_args { 1: string s }
struct i32_result { 0: i32 success }
struct point_result { 0: Point success }
struct text_result { 0: string success }
struct list_result { 0: list<i32> success }
struct empty_result {}
struct oops_result { 1: Oops oops }
struct point_exception { 3: Point p }
struct bad_oops { 1: i32 oops }
struct unknown_field { 9: string odd }
struct app_error { 1: string message, 2: i32 type }
struct app_error_wrong_types { 1: i32 message, 2: string type }
"""

SCHEMA = parse(IDL)
SVC = SCHEMA.get_service("Svc")


def body(name, value, protocol=ProtocolType.Binary):
    return SCHEMA.get_struct(name).serialize_with_protocol(value, protocol)


def args_of(name, request):
    return SCHEMA.get_struct(name).deserialize_with_protocol(request.body, request.protocol)


def serve_svc(request):
    """The in-test service, in the request's protocol: add sums, where and
    añadir give back their argument, oneway calls get no reply."""
    if request.type == ONEWAY:
        return None
    if request.name == "add":
        a = args_of("add_args", request)
        result = ("i32_result", {"success": (a.a or 0) + (a.b or 0)})
    elif request.name == "where":
        result = ("point_result", {"success": args_of("where_args", request).p})
    elif request.name == "añadir":
        result = ("text_result", {"success": args_of("text_args", request).s})
    elif request.name == "numbers":
        result = ("list_result", {"success": [1, 2, 3]})
    else:
        result = ("empty_result", {})
    return message(request.protocol, REPLY, request.name, request.seqid, body(*result, request.protocol))


@pytest.fixture
def peer():
    with Peer(serve_svc) as p:
        yield p


# ---------------------------------------------------------------- call messages

def test_call_message_in_each_protocol(peer, protocol, connect):
    c = connect(SVC, peer.port, protocol=protocol)
    assert c.call("add", b=2, a=40, undeclared=5) == 42
    assert c.call("nothing") is None
    assert c.call("ping", n=1) is None
    assert c.call("add", a=1) == 1
    wait_until(lambda: len(peer.requests) == 4)
    add, nothing, ping, add_a = peer.requests
    assert add.raw == message(protocol, CALL, "add", 0, body("add_args", {"a": 40, "b": 2}, protocol))
    assert nothing.raw == message(protocol, CALL, "nothing", 1, body("empty_result", {}, protocol))
    assert ping.raw == message(protocol, ONEWAY, "ping", 2, body("add_args", {"a": 1}, protocol))
    assert add_a.raw == message(protocol, CALL, "add", 3, body("add_args", {"a": 1}, protocol))


def test_binary_call_bytes_and_sequence_ids(peer, connect):
    c = connect(SVC, peer.port)
    assert c.call("add", a=1, b=2) == 3
    with pytest.raises(TypeError):
        c.call("add", a=None)             # encoding fails: id 1 used, nothing sent
    with pytest.raises(ValueError, match="^Unknown method: sub$"):
        c.call("sub")                     # no id used
    with pytest.raises(OverflowError):
        c.call("add", a=2**31)            # id 2 used
    assert c.call("añadir", s="é") == "é"
    assert c.call("ping") is None
    wait_until(lambda: len(peer.requests) == 3)
    first, utf8, ping = (r.raw for r in peer.requests)
    assert first.hex(" ") == ("80 01 00 01 00 00 00 03 61 64 64 00 00 00 00 "
                              "08 00 01 00 00 00 01 08 00 02 00 00 00 02 00")
    assert utf8.hex(" ") == ("80 01 00 01 00 00 00 07 61 c3 b1 61 64 69 72 00 00 00 03 "
                             "0b 00 01 00 00 00 02 c3 a9 00")
    assert ping.hex(" ") == "80 01 00 04 00 00 00 04 70 69 6e 67 00 00 00 04 00"


def test_method_name_argument(peer, connect):
    c = connect(SVC, peer.port)
    with pytest.raises(TypeError, match=r"^(Async)?ThriftClient\.call\(\) got multiple values for argument "
                                        r"'method_name'$"):
        c.call("named", method_name=1)
    with pytest.raises(TypeError, match="^argument 'method_name': 'int' object is not an instance of 'str'$"):
        c.call(5)


def test_struct_arguments_need_a_parser(peer, connect):
    c = connect(SVC, peer.port)
    with pytest.raises(ValueError, match="^Unknown struct in schema: Point$"):
        c.call("where", p={"x": 1})
    c.set_parser(SCHEMA)
    got = c.call("where", p={"x": 1})
    assert (got.struct_name, got.x, got.y) == ("Point", 1, None)
    assert peer.requests[0].body == body("where_args", {"p": {"x": 1}})


# ---------------------------------------------------------------- replies

def canned(*replies):
    """A peer that answers the n-th request with replies[n]: (type, struct name, value)."""
    queue = list(replies)

    def answer(request):
        mtype, name, value = queue.pop(0)
        return message(request.protocol, mtype, request.name, request.seqid, body(name, value, request.protocol))
    return Peer(answer)


REPLIES = [
    ("result", (REPLY, "i32_result", {"success": -7}), -7),
    ("empty result of a method that returns a value", (REPLY, "empty_result", {}), None),
    ("a CALL is read as a reply", (CALL, "i32_result", {"success": 3}), 3),
    ("declared exception", (REPLY, "oops_result", {"oops": {"why": 'say "no"', "where": {"x": 1}}}),
     (RuntimeError, '''Service exception 'oops' (field 1): "Oops(why='say \\"no\\"', where=Point(x=1, y=None))"''')),
    ("second declared exception", (REPLY, "point_exception", {"p": {"y": 2}}),
     (RuntimeError, '''Service exception 'p' (field 3): "Point(x=None, y=2)"''')),
    ("declared exception that cannot be read", (REPLY, "bad_oops", {"oops": -1}),
     (RuntimeError, '''Service exception 'oops' (field 1): "None"''')),
    ("field nobody declared", (REPLY, "unknown_field", {"odd": "x"}),
     (RuntimeError, '''Service exception 'unknown' (field 9): "None"''')),
    ("application exception", (EXCEPTION, "app_error", {"message": "Unknown method: add", "type": 1}),
     (ThriftApplicationException, "Unknown method: add", 1)),
    ("application exception with fields of other types",
     (EXCEPTION, "app_error_wrong_types", {"message": 5, "type": "six"}), (ThriftApplicationException, "", 0)),
    ("empty application exception", (EXCEPTION, "empty_result", {}), (ThriftApplicationException, "", 0)),
]


@pytest.mark.parametrize("reply, want", [r[1:] for r in REPLIES], ids=[r[0] for r in REPLIES])
def test_reply_decoding(protocol, connect, reply, want):
    with canned(reply, (REPLY, "i32_result", {"success": 1})) as peer:
        c = connect(SVC, peer.port, protocol=protocol)
        c.set_parser(SCHEMA)
        if isinstance(want, tuple):
            with pytest.raises(want[0]) as e:
                c.call("add", a=1)
            assert str(e.value) == want[1]
            if want[0] is ThriftApplicationException:
                assert (e.value.message, e.value.type_, e.value.args) == (want[1], want[2], want[1:])
        else:
            assert c.call("add", a=1) == want
        assert c.call("add", a=1) == 1  # the next reply is read in step


def test_reply_for_another_call_is_taken_as_it_comes(connect):
    def answer(request):
        return message(ProtocolType.Binary, REPLY, "other", request.seqid + 1000, body("i32_result", {"success": 8}))
    with Peer(answer) as peer:
        assert connect(SVC, peer.port).call("add") == 8


@pytest.mark.parametrize("transport, protocol", WIRES, ids=WIRE_IDS)
@pytest.mark.parametrize("levels", [62, 63, 64])  # 64: the deepest type the IDL accepts
def test_nesting_up_to_the_bound(transport, protocol, levels, connect):
    """Lists as deep as the IDL allows come back as a result and go out as
    an argument, framed and buffered, and the connection stays."""
    t = nested_type(levels)
    schema = parse(f"service Deep {{ {t} echo(1: {t} x) }} struct echo_args {{ 1: {t} x }}")
    value = nested_value(levels)
    reply = message(protocol, REPLY, "echo", 0, nested_lists(protocol, levels, 0))
    with Peer(lambda request: reply, transport=transport) as peer:
        c = connect(schema.get_service("Deep"), peer.port, transport=transport, protocol=protocol)
        c.set_parser(schema)
        assert c.call("echo") == value
        assert c.call("echo", x=value) == value
        assert c.is_open()
        sent = peer.requests[1].body
        assert schema.get_struct("echo_args").deserialize_with_protocol(sent, protocol).x == value


# ---------------------------------------------------------------- state and errors

@pytest.mark.parametrize("cls", [ThriftClient, AsyncThriftClient])
@pytest.mark.parametrize("args, kwargs, error, text", [
    ((None, "h", 1), {}, TypeError, "argument 'service': 'None' is not an instance of 'PyThriftService'"),
    ((SVC, b"h", 1), {}, TypeError, "argument 'host': 'bytes' object is not an instance of 'str'"),
    ((SVC, "h", "1"), {}, TypeError, "argument 'port': 'str' object cannot be interpreted as an integer"),
    ((SVC, "h", 65536), {}, OverflowError, "out of range integral type conversion attempted"),
    ((SVC, "h", -1), {}, OverflowError, "out of range integral type conversion attempted"),
    ((SVC, "h", 1), {"transport": None}, TypeError,
     "argument 'transport': 'None' is not an instance of 'TransportType'"),
    ((SVC, "h", 1), {"protocol": 0}, TypeError, "argument 'protocol': 'int' object is not an instance of 'ProtocolType'"),
    ((SVC, "h"), {}, TypeError, "{}() missing 1 required positional argument: 'port'"),
], ids=["service", "host", "port type", "port high", "port low", "transport None", "protocol int", "missing"])
def test_constructor_refusals(cls, args, kwargs, error, text):
    with pytest.raises(error) as e:
        cls(*args, **kwargs)
    assert str(e.value) == text.format(cls.__name__)


@pytest.mark.parametrize("cls", [ThriftClient, AsyncThriftClient])
def test_properties(cls):
    c = cls(SVC, "127.0.0.1", 1, protocol=ProtocolType.JSON)
    assert c.transport is TransportType.Framed and c.protocol is ProtocolType.JSON
    c.transport = TransportType.Buffered
    c.protocol = ProtocolType.Compact
    assert c.transport is TransportType.Buffered and c.protocol is ProtocolType.Compact
    c.transport = TransportType()
    assert c.transport is TransportType.Framed
    with pytest.raises(TypeError, match="^argument 'transport': 'int' object is not an instance of 'TransportType'$"):
        c.transport = 0
    with pytest.raises(AttributeError, match="^property has no deleter$"):
        del c.protocol
    with pytest.raises(TypeError, match="^argument 'parser': 'int' object is not an instance of 'ThriftParser'$"):
        c.set_parser(1)


def test_open_close_and_context_manager(peer, connect, kind):
    c = connect(SVC, peer.port, opened=False)
    name = {"blocking": "ThriftClient is not open; call client.open() first",
            "async": "AsyncThriftClient is not open; await client.open() first"}[kind]
    with pytest.raises(OSError) as e:
        c.call("add", a=1)
    assert str(e.value) == name
    assert not c.is_open()
    c.open()
    c.open()  # a second connection replaces the first, which closes
    assert c.is_open() and c.call("add", a=1, b=1) == 2
    wait_until(lambda: peer.connections == 2 and peer.closed == 1)
    c.close()
    c.close()
    assert not c.is_open()
    wait_until(lambda: peer.closed == 2)


def test_with_statement_opens_and_closes(peer):
    with pytest.raises(ZeroDivisionError):
        with ThriftClient(SVC, "127.0.0.1", peer.port) as c:
            assert c.is_open() and c.call("add", a=2) == 2
            1 / 0
    assert not c.is_open()


def test_connect_failures(connect):
    listener = socket.create_server(("127.0.0.1", 0))
    port = listener.getsockname()[1]
    listener.close()
    c = connect(SVC, port, opened=False)
    with pytest.raises(OSError) as e:
        c.open()
    assert str(e.value) == f"connect to 127.0.0.1:{port}: Connection refused (os error 111)"
    c = connect(SVC, 1, opened=False, host="nonexistent.invalid")
    with pytest.raises(OSError) as e:
        c.open()
    assert str(e.value).startswith("connect to nonexistent.invalid:1: failed to lookup address information: ")
    assert not c.is_open()
    # A NUL would cut the name short: refused instead of connecting elsewhere.
    c = connect(SVC, port, opened=False, host="127.0.0.1\x00.example")
    with pytest.raises(OSError) as e:
        c.open()
    assert str(e.value) == f"connect to 127.0.0.1\x00.example:{port}: host name contains a NUL byte"


def test_peer_closing_before_the_reply(connect):
    with Peer(lambda request: CLOSE) as peer:
        c = connect(SVC, peer.port)
        with pytest.raises(OSError) as e:
            c.call("add", a=1)
        assert str(e.value) == "IO error: failed to fill whole buffer"
        assert c.is_open()  # the empty reply was read whole: the connection stays


def test_reply_cut_inside_its_frame_drops_the_connection(connect):
    """The stream is left mid-message: the connection is dropped, the next
    call is refused, open() recovers."""
    whole = message(ProtocolType.Binary, REPLY, "add", 0, body("i32_result", {"success": 5}))
    replies = [Cut(struct.pack(">i", len(whole)) + whole[:7]), whole]
    with Peer(lambda request: replies.pop(0)) as peer:
        c = connect(SVC, peer.port)
        with pytest.raises(OSError) as e:
            c.call("add", a=1)
        assert str(e.value) == "I/O error: early eof"
        assert not c.is_open()
        with pytest.raises(OSError, match="is not open"):
            c.call("add", a=1)
        c.open()
        assert c.call("add", a=1) == 5


def test_buffered_compact_refuses_before_sending(connect):
    listener = socket.create_server(("127.0.0.1", 0))
    received = []

    def read():
        conn, _ = listener.accept()
        with conn:
            while chunk := conn.recv(65536):
                received.append(chunk)
    reader = threading.Thread(target=read)
    reader.start()
    c = connect(SVC, listener.getsockname()[1], transport=TransportType.Buffered, protocol=ProtocolType.Compact)
    with pytest.raises(OSError) as e:
        c.call("add", a=1)
    assert str(e.value) == "I/O error: buffered RPC transport currently supports Binary and JSON protocols"
    assert c.is_open()
    assert c.call("ping", n=7) is None  # a oneway call needs no reply
    c.close()
    reader.join(10)
    listener.close()
    assert b"".join(received) == message(ProtocolType.Compact, ONEWAY, "ping", 1,
                                         body("add_args", {"a": 7}, ProtocolType.Compact))


def test_buffered_json(connect):
    with Peer(serve_svc, transport=TransportType.Buffered) as peer:
        c = connect(SVC, peer.port, transport=TransportType.Buffered, protocol=ProtocolType.JSON)
        assert [c.call("add", a=i, b=1) for i in range(3)] == [1, 2, 3]
        assert c.call("añadir", s='a "quoted" ] text {') == 'a "quoted" ] text {'


def test_threads_share_a_blocking_client(peer):
    c = ThriftClient(SVC, "127.0.0.1", peer.port)
    c.open()

    def work(t):
        return [c.call("add", a=t, b=i) for i in range(100)]
    assert run_threads(work, [(t,) for t in range(8)]) == [[t + i for i in range(100)] for t in range(8)]
    c.close()


def test_exclusive_use_is_refused_while_a_call_waits():
    release = threading.Event()

    def answer(request):
        release.wait(10)
        return serve_svc(request)
    with Peer(answer) as peer:
        c = ThriftClient(SVC, "127.0.0.1", peer.port)
        c.open()
        outcome = []
        caller = threading.Thread(target=lambda: outcome.append(c.call("add", a=9)))
        caller.start()
        wait_until(lambda: peer.requests)
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            c.set_parser(SCHEMA)
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            c.protocol = ProtocolType.JSON
        assert c.transport is TransportType.Framed  # shared use is fine
        release.set()
        caller.join(10)
        assert outcome == [9]
        c.set_parser(SCHEMA)
        c.close()


def test_protocol_change_applies_to_the_next_call(peer, connect):
    c = connect(SVC, peer.port)
    for p in PROTOCOLS:
        c.protocol = p
        assert c.call("add", a=1, b=2) == 3
    assert [r.protocol for r in peer.requests] == PROTOCOLS

"""Both clients against Apache Thrift's TThreadPoolServer (binary protocol,
framed and buffered transports) in a subprocess."""

import os

import pytest

from conftest import materialise, parse
from peers import PeerProcess, gen_path
from quillwire import ThriftApplicationException, TransportType

HERE = os.path.dirname(__file__)
with open(os.path.join(HERE, "interop.thrift")) as f:
    IDL = f.read()
# The client knows one method more than the server serves.
CLIENT_IDL = IDL.replace("service Interop {", "service Interop {\n  i32 not_served(1: i32 a)")

BAG = {"b": True, "by": -1, "s": -300, "i": 1 << 30, "l": -(1 << 62), "d": 2.5, "str": "\u00e9t\u00e9",
       "bin": bytes(range(256)), "li": [3, 1, 3], "se": ["x"], "m": {"k": [{"x": 1, "y": 2}], "": []},
       "p": {"x": -1, "y": 0}, "c": 2, "deep": {-5: [0.5]}}


@pytest.fixture(scope="module", params=[TransportType.Framed, TransportType.Buffered], ids=["framed", "buffered"])
def server(request):
    name = "framed" if request.param == TransportType.Framed else "buffered"
    with PeerProcess([os.path.join(HERE, "apache_server.py"), gen_path(IDL), name]) as peer:
        yield request.param, peer.port


@pytest.fixture(scope="module")
def service():
    parser = parse(CLIENT_IDL)
    return parser, parser.get_service("Interop")


@pytest.fixture
def client(server, service, connect):
    transport, port = server
    parser, svc = service
    c = connect(svc, port, transport=transport)
    c.set_parser(parser)
    return c


@pytest.mark.parametrize("method, value", [
    ("echo_bool", True), ("echo_bool", False), ("echo_byte", -128), ("echo_i16", 32767),
    ("echo_i32", -2**31), ("echo_i64", 2**63 - 1), ("echo_double", -1.25), ("echo_string", "h\u00e9\u2603"),
    ("echo_binary", b"\x00\xff"), ("echo_list", [1, -2, 3]), ("echo_set", ["one"]),
    ("echo_map", {"k": [{"x": 1, "y": 2}], "e": []}), ("echo_point", {"x": 7, "y": -7}), ("echo_bag", BAG),
    ("echo_color", 2),
    # larger than the 64 KiB buffers each way
    ("echo_string", "\u00e9" * 100_000), ("echo_binary", os.urandom(300_000)), ("echo_list", list(range(50_000))),
], ids=lambda v: v if isinstance(v, str) and v.startswith("echo") else None)
def test_every_type_round_trips(client, method, value):
    assert materialise(client.call(method, v=value)) == value


def test_arguments_in_any_order_and_void(client):
    assert client.call("describe", ps=[{"x": 1, "y": 2}], s="s", i=3) == "3 s [(1, 2)]"
    assert client.call("add", b=2, a=40, unused=1) == 42
    assert client.call("nothing") is None


def test_oneway_then_a_call_that_sees_it(client):
    assert client.call("remember", note="written by a oneway call") is None
    assert client.call("recall") == "written by a oneway call"


def test_declared_exception(client):
    with pytest.raises(RuntimeError) as e:
        client.call("fail", why="it's \"bad\"", code=7)
    # The instance's repr, in double quotes with backslash escapes.
    assert str(e.value) == r'''Service exception 'oops' (field 1): "Oops(why='it\\'s \"bad\"', code=7)"'''
    assert client.call("add", a=1, b=1) == 2


def test_unknown_method_is_an_application_exception(client):
    with pytest.raises(ThriftApplicationException) as e:
        client.call("not_served", a=1)
    assert e.value.type_ == 1
    assert "not_served" in e.value.message
    assert client.call("add", a=1, b=2) == 3


def test_many_calls_on_one_connection(client):
    for i in range(300):
        assert client.call("add", a=i, b=i) == 2 * i

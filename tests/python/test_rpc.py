"""quillwire's clients against quillwire's server, in every protocol and
transport: values, declared and application exceptions, oneway calls and
concurrent clients."""


import pytest

from conftest import WIRE_IDS, WIRES, materialise, parse
from server_util import run_threads, serving, start_bridge, wait_until
from test_server import ALL, IDL, make_server
from quillwire import ProtocolType, ThriftApplicationException, ThriftServer
from wire_peer import make_client, nested_type, nested_value

# The clients know one method more than the server.
CLIENT_IDL = IDL.replace("service Svc {", "service Svc {\n  i32 unknown(1: i32 a),")


@pytest.fixture(scope="module", params=WIRES, ids=WIRE_IDS)
def served(request):
    transport, protocol = request.param
    schema = parse(IDL)
    start_bridge()
    server, fired = make_server(schema, transport=transport, protocol=protocol)
    with serving(server) as port:
        yield transport, protocol, port, fired


@pytest.fixture
def client(served, connect):
    transport, protocol, port, _ = served
    parser = parse(CLIENT_IDL)
    c = connect(parser.get_service("Svc"), port, opened=False, transport=transport, protocol=protocol)
    c.set_parser(parser)
    c.open()
    return c


def test_values_round_trip(client):
    assert materialise(client.call("echo", v=ALL)) == ALL
    assert client.call("add", a=2, b=40) == 42
    assert client.call("ping") is None
    big = "x" * 200_000  # larger than the 64 KiB buffers both ways
    assert client.call("find", key=big) == big.upper()


def test_oneway_then_a_call_that_sees_it(client, served):
    fired = served[3]
    before = len(fired)
    assert client.call("fire", n=7) is None
    assert client.call("add", a=1, b=1) == 2
    wait_until(lambda: len(fired) > before)
    assert fired[-1] == 7


@pytest.mark.parametrize("key, name, field, text", [
    ("missing", "nf", 1, "no missing"),
    ("busy", "busy", 2, "later"),
    ("bare", "nf", 1, "Outer.NotFound: bare text"),
], ids=["first", "second", "nested-class-text"])
def test_declared_exceptions(client, key, name, field, text):
    with pytest.raises(RuntimeError) as e:
        client.call("find", key=key)
    message = str(e.value)
    assert message.startswith(f"Service exception '{name}' (field {field}): \"")
    assert text in message


@pytest.mark.parametrize("method, kwargs, code, text", [
    ("find", {"key": "boom"}, 6, "ValueError: boom"),
    ("find", {"key": "wrong"}, 6, "TypeError: "),
    ("nohandler", {}, 1, "No handler registered for: nohandler"),
    ("unknown", {"a": 1}, 1, "Unknown method: unknown"),
], ids=["handler-raises", "wrong-return-type", "no-handler", "unknown-method"])
def test_application_errors(client, method, kwargs, code, text):
    with pytest.raises(ThriftApplicationException) as e:
        client.call(method, **kwargs)
    assert e.value.type_ == code
    assert e.value.message.startswith(text)
    assert client.call("add", a=1, b=2) == 3  # the connection goes on


DEEP_LEVELS = [62, 63, 64]  # 64: the deepest type the IDL accepts
DEEP_IDL = "service Deep {%s }" % ",".join(f" {nested_type(n)} echo{n}(1: {nested_type(n)} x)"
                                           for n in DEEP_LEVELS)


@pytest.fixture(scope="module", params=WIRES, ids=WIRE_IDS)
def deep_served(request):
    transport, protocol = request.param
    schema = parse(DEEP_IDL)
    start_bridge()
    server = ThriftServer(schema.get_service("Deep"), transport=transport, protocol=protocol)
    server.set_parser(schema)
    for n in DEEP_LEVELS:
        server.register_handler(f"echo{n}", lambda x: x)
    with serving(server) as port:
        yield transport, protocol, port, schema


@pytest.mark.parametrize("levels", DEEP_LEVELS)
def test_nesting_up_to_the_bound(deep_served, levels, connect):
    """The server reads an argument and writes a result as deep as the IDL
    allows, framed and buffered."""
    transport, protocol, port, schema = deep_served
    c = connect(schema.get_service("Deep"), port, transport=transport, protocol=protocol)
    c.set_parser(schema)
    value = nested_value(levels)
    assert c.call(f"echo{levels}", x=value) == value
    assert c.call(f"echo{levels}", x=value) == value  # the connection goes on


MAP64 = "map<string, " * 64 + "i32" + ">" * 64
DEEP_JSON_IDL = f"""
struct Node {{ 1: Node next, 2: i32 v }}
service Maps {{ {MAP64} echo(1: {MAP64} x), {MAP64} make(1: i32 levels) }}
service Nodes {{ Node echo(1: Node x), Node make(1: i32 levels) }}
"""
JSON_WIRES = [(w, i) for w, i in zip(WIRES, WIRE_IDS) if w[1] == ProtocolType.JSON]


def nested_maps(levels):
    v = {}
    for _ in range(levels - 1):
        v = {"k": v}
    return v


def nested_nodes(levels):
    """`levels` nested structs, the innermost holding an i32."""
    v = {"v": 7}
    for _ in range(levels - 1):
        v = {"next": v}
    return v


def node_levels(node):
    """How deep a decoded Node goes; 0 when its innermost is not {v: 7}."""
    levels = 1
    while node.next is not None:
        node, levels = node.next, levels + 1
    return levels if node.v == 7 else 0


@pytest.mark.parametrize("transport, protocol", [w for w, _ in JSON_WIRES], ids=[i for _, i in JSON_WIRES])
@pytest.mark.parametrize("service, make, levels_of", [
    ("Maps", nested_maps, lambda v: v == nested_maps(62) and 62),
    ("Nodes", nested_nodes, node_levels),
], ids=["maps", "structs"])
def test_json_calls_nest_as_deep_as_the_reader_reads(transport, protocol, connect, service, make, levels_of):
    """JSON text nests at most 128 brackets deep, and a message's envelope
    takes one more than a struct encoded whole: 62 nested maps, or structs
    whose innermost holds a field, go both ways; 63 are refused by the
    writer on either side, and nothing of them reaches the connection."""
    schema = parse(DEEP_JSON_IDL)
    start_bridge()
    server = ThriftServer(schema.get_service(service), transport=transport, protocol=protocol)
    server.set_parser(schema)
    server.register_handler("echo", lambda x: x)
    server.register_handler("make", make)
    with serving(server) as port:
        c = connect(schema.get_service(service), port, transport=transport, protocol=protocol)
        c.set_parser(schema)
        assert levels_of(c.call("echo", x=make(62))) == 62
        assert levels_of(c.call("make", levels=62)) == 62
        with pytest.raises(ValueError, match="^Maximum nesting depth exceeded$"):
            c.call("echo", x=make(63))
        with pytest.raises(ThriftApplicationException) as e:
            c.call("make", levels=63)
        assert (e.value.type_, e.value.message) == (6, "ValueError: Maximum nesting depth exceeded")
        assert levels_of(c.call("echo", x=make(62))) == 62


def test_many_calls_and_concurrent_clients(served):
    transport, protocol, port, _ = served
    parser = parse(CLIENT_IDL)

    def work(k):
        with make_client("blocking", parser.get_service("Svc"), "127.0.0.1", port, transport=transport,
                         protocol=protocol) as c:
            for i in range(100):
                assert c.call("add", a=k, b=i) == k + i

    run_threads(work, [(k,) for k in range(8)])


def test_async_calls_on_one_connection_are_answered_in_order(served):
    import asyncio
    from quillwire import AsyncThriftClient
    transport, protocol, port, _ = served
    parser = parse(CLIENT_IDL)

    async def main():
        async with AsyncThriftClient(parser.get_service("Svc"), "127.0.0.1", port, transport=transport,
                                     protocol=protocol) as c:
            return await asyncio.gather(*(c.call("add", a=i, b=i) for i in range(300)))

    assert asyncio.run(main()) == [2 * i for i in range(300)]


def test_signals_handled_on_the_calling_thread_do_not_break_a_call():
    # A blocking call waits inside its system calls; a signal handled on the
    # calling thread interrupts them, and the call must go on.
    import signal
    schema = parse(IDL)
    server, _ = make_server(schema)
    parser = parse(CLIENT_IDL)
    ticks = []
    previous = signal.signal(signal.SIGALRM, lambda *_: ticks.append(1))
    try:
        with serving(server) as port, make_client("blocking", parser.get_service("Svc"), "127.0.0.1", port) as c:
            big = "y" * 4_000_000
            signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
            try:
                assert c.call("slow", seconds=0.2) == "done"
                assert c.call("find", key=big) == big.upper()
            finally:
                signal.setitimer(signal.ITIMER_REAL, 0)
            assert c.is_open()
    finally:
        signal.signal(signal.SIGALRM, previous)
    assert ticks


def test_exception_text_reaches_the_client_whole():
    # NUL bytes are kept; what UTF-8 cannot carry becomes "?".
    schema = parse(IDL)

    def find(key):
        raise ValueError("a\x00b\udc80c")

    server, _ = make_server(schema, extra=[("find", find)])
    parser = parse(CLIENT_IDL)
    with serving(server) as port, make_client("blocking", parser.get_service("Svc"), "127.0.0.1", port) as c:
        with pytest.raises(ThriftApplicationException) as e:
            c.call("find", key="x")
    assert e.value.message == "ValueError: a\x00b?c"

import signal

import pytest

from quillwire import ProtocolType, ThriftParser, ThriftStructInstance, TransportType

# The helpers' asserts are checks too: rewritten as the tests' are, they
# hold under -O (PYTHONOPTIMIZE) as well.
pytest.register_assert_rewrite("leakcheck", "peers", "server_util", "wire_peer")

PROTOCOLS = [ProtocolType.Binary, ProtocolType.Compact, ProtocolType.JSON]

# Every transport and protocol pairing that carries calls both ways.
WIRES = [(t, p) for t in (TransportType.Framed, TransportType.Buffered)
         for p in (ProtocolType.Binary, ProtocolType.Compact, ProtocolType.JSON)
         if not (t == TransportType.Buffered and p == ProtocolType.Compact)]
WIRE_IDS = ["framed-binary", "framed-compact", "framed-json", "buffered-binary", "buffered-json"]

# A suite started with SIGINT ignored (a background job of a shell without
# job control) would pass that on to the scripts it runs, which expect
# Python's own KeyboardInterrupt: they get it either way.
if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


def pytest_addoption(parser, pluginmanager):
    # pyproject.toml sets pytest-asyncio's loop scope, which it warns about
    # when unset; without the plugin the option is declared here, so that
    # pytest does not warn about an unknown one.
    if not pluginmanager.hasplugin("asyncio"):
        parser.addini("asyncio_default_fixture_loop_scope", "used by pytest-asyncio when installed")


@pytest.fixture(params=PROTOCOLS, ids=["binary", "compact", "json"])
def protocol(request):
    return request.param


def parse(idl):
    p = ThriftParser()
    p.parse(idl)
    return p


def materialise(v):
    """A decoded value as plain dicts and lists, for comparison."""
    if isinstance(v, ThriftStructInstance):
        return {k: materialise(x) for k, x in v.to_dict().items()}
    if isinstance(v, list):
        return [materialise(x) for x in v]
    if isinstance(v, dict):
        return {k: materialise(x) for k, x in v.items()}
    return v


@pytest.fixture(params=["blocking", "async"])
def kind(request):
    """Which client a test drives: ThriftClient, or AsyncThriftClient through wire_peer.AsyncFacade."""
    return request.param


@pytest.fixture
def connect(kind):
    """connect(service, port, opened=True, host="127.0.0.1", **options): a
    client of the test's kind, closed when the test ends."""
    from wire_peer import make_client
    made = []

    def make(service, port, opened=True, host="127.0.0.1", **options):
        client = make_client(kind, service, host, port, **options)
        made.append(client)
        if opened:
            client.open()
        return client
    yield make
    for client in made:
        client.close()
        if hasattr(client, "dispose"):
            client.dispose()

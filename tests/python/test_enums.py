import inspect

import pytest

from quillwire import ProtocolType, TransportType


def test_protocol_members():
    assert [int(m) for m in (ProtocolType.Binary, ProtocolType.Compact, ProtocolType.JSON)] == [0, 1, 2]
    assert [repr(m) for m in (ProtocolType.Binary, ProtocolType.Compact, ProtocolType.JSON)] == [
        "ProtocolType.Binary", "ProtocolType.Compact", "ProtocolType.JSON"]
    assert str(ProtocolType.JSON) == "ProtocolType.JSON"
    assert ProtocolType.Binary is ProtocolType.Binary
    assert ProtocolType.Binary == ProtocolType.Binary
    assert ProtocolType.Binary != 0 and not (ProtocolType.Binary == 0)
    assert {ProtocolType.JSON: 1}[ProtocolType.JSON] == 1
    with pytest.raises(TypeError):
        ProtocolType()
    with pytest.raises(TypeError):
        ProtocolType.Binary < ProtocolType.Compact
    with pytest.raises(TypeError):
        [10][ProtocolType.Compact]


@pytest.mark.parametrize("left, right, equal", [
    (TransportType.Framed, 0, True),
    (TransportType.Buffered, 1, True),
    (TransportType.Framed, 1, False),
    (TransportType.Buffered, True, True),
    (TransportType.Framed, 0.0, False),
    (TransportType.Framed, "0", False),
    (TransportType(), TransportType.Framed, True),
    (TransportType.Framed, TransportType.Buffered, False),
    (TransportType.Framed, ProtocolType.Binary, False),
    (0, TransportType.Framed, True),
])
def test_transport_equality(left, right, equal):
    assert (left == right) is equal
    assert (left != right) is (not equal)


def test_transport_members():
    assert int(TransportType.Framed) == 0 and int(TransportType.Buffered) == 1
    assert repr(TransportType.Buffered) == str(TransportType.Buffered) == "TransportType.Buffered"
    fresh = TransportType()
    assert fresh is not TransportType.Framed and repr(fresh) == "TransportType.Framed"
    with pytest.raises(TypeError):
        TransportType.Framed < TransportType.Buffered
    with pytest.raises(TypeError):
        hash(TransportType.Framed)
    with pytest.raises(TypeError):
        {TransportType.Framed: 1}
    with pytest.raises(TypeError) as e:
        TransportType(1)
    assert str(e.value) == "TransportType() takes 0 positional arguments but 1 was given"
    with pytest.raises(TypeError):
        [10][TransportType.Framed]


def test_transport_docstring_and_signature():
    assert TransportType.__doc__ == (
        "Transport layer to use when reading/writing Thrift messages over TCP.\n\n"
        "* `Framed`   \u2013 each message is prefixed by a 4-byte big-endian frame length.\n"
        "* `Buffered` \u2013 messages are written directly to the socket with no framing.")
    assert str(inspect.signature(TransportType)) == "()"

import pytest

from quillwire import ProtocolType, ThriftParser

PROTOCOLS = [ProtocolType.Binary, ProtocolType.Compact, ProtocolType.JSON]


@pytest.fixture(params=PROTOCOLS, ids=["binary", "compact", "json"])
def protocol(request):
    return request.param


def parse(idl):
    p = ThriftParser()
    p.parse(idl)
    return p

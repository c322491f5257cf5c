"""A peer that answers garbage: every failure is one of the clients'
exceptions, the lock is always released, and memory stays near what
actually arrived."""

import os
import random
import subprocess
import sys

import pytest

from conftest import WIRE_IDS, WIRES
from quillwire import ProtocolType, ThriftApplicationException, TransportType
from server_util import SAY, framed
from test_client import SCHEMA, SVC, body
from wire_peer import EXCEPTION, REPLY, Cut, Peer, message, nested_lists

HERE = os.path.dirname(__file__)
FAILURES = (OSError, RuntimeError, ValueError, ThriftApplicationException)


def replies(*items, transport=TransportType.Framed):
    queue = list(items)
    return Peer(lambda request: queue.pop(0), transport=transport)


def test_random_messages_in_good_frames(protocol, connect):
    rng = random.Random(8)
    good = message(protocol, REPLY, "add", 0, body("i32_result", {"success": 5}, protocol))
    garbage = [bytes(rng.randrange(256) for _ in range(rng.randrange(1, 64))) for _ in range(40)]
    # Good messages with a few bytes overwritten, too.
    for _ in range(40):
        b = bytearray(good)
        for _ in range(3):
            b[rng.randrange(len(b))] = rng.randrange(256)
        garbage.append(bytes(b))
    with replies(*garbage, good) as peer:
        c = connect(SVC, peer.port, protocol=protocol)
        c.set_parser(SCHEMA)
        for _ in garbage:
            try:
                c.call("add", a=1)
            except FAILURES:
                pass
        assert c.is_open()  # every reply was read whole
        assert c.call("add", a=1) == 5


def test_random_streams(connect):
    rng = random.Random(9)
    for n in range(20):
        noise = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 40)))
        transport = TransportType.Buffered if n % 2 else TransportType.Framed
        with replies(Cut(noise), transport=transport) as peer:
            c = connect(SVC, peer.port, transport=transport)
            with pytest.raises(FAILURES):
                c.call("add", a=1)


def cuts_of(protocol):
    """Whole replies of several kinds, for cutting, with the method each answers."""
    return [
        ("add", message(protocol, REPLY, "add", 0, body("i32_result", {"success": 5}, protocol))),
        ("add", message(protocol, REPLY, "add", 0,
                        body("oops_result", {"oops": {"why": "w", "where": {"x": 1}}}, protocol))),
        ("add", message(protocol, EXCEPTION, "add", 0, body("app_error", {"message": "bad", "type": 6}, protocol))),
        ("where", message(protocol, REPLY, "where", 0, body("point_result", {"success": {"x": 1, "y": 2}},
                                                                  protocol))),
    ]


def test_message_cut_at_every_byte(protocol, connect):
    """Cut messages in whole frames: each call fails (or has read all it
    needs before the cut), and the stream stays in step."""
    cuts = [(method, whole[:n]) for method, whole in cuts_of(protocol) for n in range(len(whole))]
    with replies(*(cut for _, cut in cuts), cuts_of(protocol)[0][1]) as peer:
        c = connect(SVC, peer.port, protocol=protocol)
        c.set_parser(SCHEMA)
        for method, _ in cuts:
            try:
                result = c.call(method, p={}) if method == "where" else c.call(method, a=1)
                assert result == 5 or (result.x, result.y) == (1, 2)
            except FAILURES:
                pass
        assert c.call("add", a=1) == 5


@pytest.mark.parametrize("transport", [TransportType.Framed, TransportType.Buffered], ids=["framed", "buffered"])
def test_stream_cut_at_every_byte(transport, connect):
    """The peer closes inside its reply: an I/O error, the connection is
    dropped, open() recovers."""
    whole = cuts_of(ProtocolType.Binary)[1][1]
    wire = framed(whole) if transport == TransportType.Framed else whole
    first = 4 if transport == TransportType.Framed else 1  # a framed reply cut inside its length is no reply
    for n in range(first, len(wire)):
        with replies(Cut(wire[:n]), whole, transport=transport) as peer:
            c = connect(SVC, peer.port, transport=transport)
            with pytest.raises(OSError, match="^I/O error: (early eof|unexpected end of file)$"):
                c.call("add", a=1)
            assert not c.is_open()
            c.open()
            with pytest.raises(RuntimeError, match="^Service exception 'oops'"):
                c.call("add", a=1)


def test_nesting_100000_deep(protocol, connect):
    # Field 9 is declared nowhere.
    deep = message(protocol, REPLY, "add", 0, nested_lists(protocol, 100_000, 9))
    shallow = message(protocol, REPLY, "add", 0, nested_lists(protocol, 3, 9))
    with replies(deep, shallow) as peer:
        c = connect(SVC, peer.port, protocol=protocol)
        with pytest.raises(OSError):
            c.call("add", a=1)
        with pytest.raises(RuntimeError, match="^Service exception 'unknown' \\(field 9\\): \"None\"$"):
            c.call("add", a=1)


@pytest.mark.parametrize("transport, protocol", WIRES, ids=WIRE_IDS)
def test_nesting_bound_in_replies(transport, protocol, connect):
    """64 levels in field 9 (declared nowhere) are skipped; 65 are refused
    with one text, by the buffered binary capture before the reply is read
    whole (which drops the connection) or by the decoder."""
    at = message(protocol, REPLY, "add", 0, nested_lists(protocol, 64, 9))
    past = message(protocol, REPLY, "add", 0, nested_lists(protocol, 65, 9))
    with replies(at, past, transport=transport) as peer:
        c = connect(SVC, peer.port, transport=transport, protocol=protocol)
        with pytest.raises(RuntimeError, match="^Service exception 'unknown' \\(field 9\\): \"None\"$"):
            c.call("add", a=1)
        with pytest.raises(OSError) as e:
            c.call("add", a=1)
        captured = transport == TransportType.Buffered and protocol is ProtocolType.Binary
        assert str(e.value) == ("I/O error: " if captured else "") + "Maximum nesting depth exceeded"
        assert c.is_open() != captured


BINARY_REPLIES = [
    # An unknown field's bytes are skipped without being read as text.
    ("unknown field holding bytes that are not UTF-8",
     "80 01 00 03 00 00 00 03 61 64 64 00 00 00 00 0b 00 05 00 00 00 02 ff fe "
     "0b 00 01 00 00 00 01 6d 08 00 02 00 00 00 01 00", (ThriftApplicationException, "m")),
    ("result field 9 holding bytes that are not UTF-8",
     "80 01 00 02 00 00 00 03 61 64 64 00 00 00 00 0b 00 09 00 00 00 01 ff 00",
     (RuntimeError, "Service exception 'unknown' (field 9): \"None\"")),
    ("application exception message not UTF-8",
     "80 01 00 03 00 00 00 03 61 64 64 00 00 00 00 0b 00 01 00 00 00 01 ff 00",
     (OSError, "invalid utf-8 sequence of 1 bytes from index 0")),
    ("application exception field of unknown type",
     "80 01 00 03 00 00 00 03 61 64 64 00 00 00 00 07 00 01 00", (OSError, "Invalid type: 7")),
    ("result field of unknown type", "80 01 00 02 00 00 00 03 61 64 64 00 00 00 00 07 00 00 00",
     (OSError, "Invalid type: 7")),
    ("bad version", "80 02 00 02 00 00 00 00 00 00 00 00 00", (OSError, "IO error: Bad version: 0x80020002")),
    ("result read under the declared type whatever its wire type",
     "80 01 00 02 00 00 00 03 61 64 64 00 00 00 00 0b 00 00 00 00 00 07 00", 7),
    ("only the first field counts", "80 01 00 02 00 00 00 03 61 64 64 00 00 00 00 "
     "08 00 00 00 00 00 02 ff ff ff", 2),
    ("a list count of 2147483647 with nothing behind it",
     "80 01 00 02 00 00 00 03 61 64 64 00 00 00 00 0f 00 00 08 7f ff ff ff 00",
     (OSError, "IO error: failed to fill whole buffer")),
]


@pytest.mark.parametrize("wire, want", [r[1:] for r in BINARY_REPLIES], ids=[r[0] for r in BINARY_REPLIES])
def test_binary_replies(wire, want, connect):
    wire = bytes.fromhex(wire)
    method = "numbers" if b"\x0f\x00\x00\x08" in wire else "add"
    with replies(wire, message(ProtocolType.Binary, REPLY, "add", 0, body("i32_result", {"success": 1}))) as peer:
        c = connect(SVC, peer.port)
        if isinstance(want, tuple):
            with pytest.raises(want[0]) as e:
                c.call(method)
            assert str(e.value) == want[1]
        else:
            assert c.call(method) == want
        assert c.call("add") == 1


MEMORY_PROBE = SAY + r"""
import asyncio, resource, sys
sys.path.insert(0, {here!r})
from quillwire import TransportType
from test_client import SVC, serve_svc
from wire_peer import Cut, Peer, make_client

transport = TransportType.{transport}
bad = Cut(bytes.fromhex({wire!r}) + bytes({pad}))
answers = [serve_svc, lambda request: bad]
peer = Peer(lambda request: answers.pop(0)(request), transport=transport)
c = make_client({kind!r}, SVC, "127.0.0.1", peer.port, transport=transport)
c.open()
c.call("add", a=1)  # buffers, threads and the bridge exist from here on
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
try:
    c.call("add", a=1)
except OSError as e:
    say(e)
say(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before)
"""


@pytest.mark.parametrize("kind", ["blocking", "async"])
@pytest.mark.parametrize("transport, wire, pad", [
    ("Framed", "7f ff ff ff", 4 << 20),
    ("Buffered", "80 01 00 02 00 00 00 03 61 64 64 00 00 00 00 0b 00 00 7f ff ff ff", 4 << 20),
    ("Buffered", "80 01 00 02 7f ff ff ff", 1000),
], ids=["frame of 2 GB", "string of 2 GB", "name of 2 GB"])
def test_claims_of_2_gb_allocate_only_what_arrives(kind, transport, wire, pad):
    code = MEMORY_PROBE.format(here=HERE, wire=wire, pad=pad, transport=transport, kind=kind)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    text, grown_kb = out.stdout.splitlines()
    assert text == "I/O error: early eof"
    assert int(grown_kb) < (pad >> 10) + 2 * 1024, f"peak grew by {grown_kb} KiB for {pad >> 10} KiB sent"

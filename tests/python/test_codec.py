import math

import pytest

from conftest import materialise, parse
from quillwire import (BinaryProtocol, CompactProtocol, JSONProtocol, ProtocolType, ThriftStructInstance,
                       TransportType)

IDL = """
include "lib/shared.thrift"
enum Color { RED = 1 }
struct Point { 1: i32 x, 2: i32 y = 3 }
struct One { 1: i32 v }
struct Req { 1: required string name, 2: optional i64 id }
struct All {
  1: bool b, 2: byte by, 3: i16 s, 4: i32 i, 5: i64 l, 6: double d, 7: string str, 8: binary bin,
  9: list<i32> li, 10: set<string> se, 11: map<string, list<double>> m, 12: Point p,
  13: list<Point> ps, 14: Color c, 15: shared.Point sp, 16: map<i64, bool> mk
}
struct Node { 1: i32 v, 2: Node next }
struct Unknown { 1: Missing m }
"""

FULL = {
    "b": True, "by": -128, "s": 32767, "i": -2147483648, "l": 2**63 - 1, "d": 1.5, "str": "h\u00e9\u2603",
    "bin": b"\x00\xff", "li": [1, 2, 3], "se": ["a", "a"], "m": {"k": [0.5, -0.0]}, "p": {"x": 1},
    "ps": [{"x": 1, "y": 2}, ThriftStructInstance("Other", x=7)], "c": 1, "sp": {"x": 9}, "mk": {-1: False},
}


@pytest.fixture(scope="module")
def schema():
    return parse(IDL)


def test_round_trip_every_type(schema, protocol):
    s = schema.get_struct("All")
    raw = s.serialize_with_protocol(FULL, protocol)
    inst = s.deserialize_with_protocol(raw, protocol)
    got = materialise(inst)
    assert got["p"] == {"x": 1, "y": 3}          # dict defaults are written
    assert got["ps"] == [{"x": 1, "y": 2}, {"x": 7, "y": None}]
    assert got["sp"] == {"x": 9, "y": 3}
    for k in ("b", "by", "s", "i", "l", "d", "str", "bin", "li", "se", "m", "c", "mk"):
        assert got[k] == FULL[k], k
    assert math.copysign(1, got["m"]["k"][1]) == -1
    # Decoding then encoding again gives the same bytes.
    assert s.serialize_with_protocol(inst, protocol) == raw


def test_entry_points_agree(schema):
    s = schema.get_struct("All")
    for cls, proto in ((BinaryProtocol, ProtocolType.Binary), (CompactProtocol, ProtocolType.Compact),
                       (JSONProtocol, ProtocolType.JSON)):
        raw = s.serialize_with_protocol(FULL, proto)
        assert cls.serialize_struct(s, FULL) == raw == cls().serialize_struct(struct_def=s, data=FULL)
        assert materialise(cls.deserialize_struct(s, raw)) == materialise(s.deserialize_with_protocol(raw, proto))
    assert s.serialize(FULL) == BinaryProtocol.serialize_struct(s, FULL)


@pytest.mark.parametrize("proto, data, raw", [
    (ProtocolType.Binary, {"v": 5}, bytes.fromhex("0800010000000500")),
    (ProtocolType.Binary, {}, b"\x00"),
    (ProtocolType.Compact, {}, b"\x00"),
    (ProtocolType.Compact, {"v": 5}, bytes.fromhex("150a00")),
    (ProtocolType.JSON, {}, b"{}"),
    (ProtocolType.JSON, {"v": 5}, b'{"1":["i32",5]}'),
])
def test_bytes(schema, proto, data, raw):
    assert schema.get_struct("One").serialize_with_protocol(data, proto) == raw


@pytest.mark.parametrize("field, value, exc, text", [
    ("b", 1, TypeError, "'int' object is not an instance of 'bool'"),
    ("by", 128, OverflowError, "out of range integral type conversion attempted"),
    ("s", 32768, OverflowError, "out of range integral type conversion attempted"),
    ("i", 2**31, OverflowError, "out of range integral type conversion attempted"),
    ("l", 2**63, OverflowError, "Python int too large to convert to C long"),
    ("i", "1", TypeError, "'str' object cannot be interpreted as an integer"),
    ("str", b"x", TypeError, "'bytes' object is not an instance of 'str'"),
    ("bin", "x", TypeError, "Can't extract `str` to `Vec`"),
    ("bin", [256], OverflowError, "out of range integral type conversion attempted"),
    ("bin", 5, TypeError, "'int' object is not an instance of 'Sequence'"),
    ("se", {"a"}, TypeError, "'set' object is not an instance of 'list'"),
    ("li", (1,), TypeError, "'tuple' object is not an instance of 'list'"),
    ("se", [None], TypeError, "'None' is not an instance of 'str'"),
    ("m", [], TypeError, "'list' object is not an instance of 'dict'"),
    ("p", 5, TypeError, "'int' object is not an instance of 'dict'"),
    ("str", "\ud800", UnicodeEncodeError, None),
])
def test_write_refusals(schema, protocol, field, value, exc, text):
    with pytest.raises(exc) as e:
        schema.get_struct("All").serialize_with_protocol({field: value}, protocol)
    assert type(e.value) is exc
    if text:
        assert str(e.value) == text


def test_write_acceptances(schema):
    s = schema.get_struct("All")
    out = s.deserialize(s.serialize({"i": True, "d": 3, "bin": [104, 105], "se": ["x", "x"]}))
    assert (out.i, out.d, out.bin, out.se) == (1, 3.0, b"hi", ["x", "x"])
    assert s.deserialize(s.serialize({"bin": bytearray(b"ab")})).bin == b"ab"


def test_required_and_none(schema, protocol):
    req = schema.get_struct("Req")
    with pytest.raises(TypeError) as e:
        req.serialize_with_protocol({"name": None}, protocol)
    assert str(e.value) == "Required field 'name' cannot be None"
    # Missing required fields are not reported; an instance's None is skipped.
    assert req.deserialize_with_protocol(req.serialize_with_protocol({}, protocol), protocol).name is None
    inst = req.new_instance()
    inst.name = None
    assert req.serialize_with_protocol(inst, protocol) == req.serialize_with_protocol({}, protocol)
    point = schema.get_struct("Point")
    assert point.deserialize(point.serialize({"y": None})).y is None
    assert point.deserialize(point.serialize({})).y == 3


def test_unknown_struct(schema, protocol):
    u = schema.get_struct("Unknown")
    with pytest.raises(ValueError) as e:
        u.serialize_with_protocol({"m": {}}, protocol)
    assert str(e.value) == "Unknown struct in schema: Missing"


def test_unknown_binary_field_need_not_be_text(protocol):
    # A newer peer's binary field that this definition lacks is skipped
    # whatever its bytes; a declared string is still checked.
    newer = parse("struct S { 1: i32 a, 2: binary blob, 3: string s }").get_struct("S")
    older = parse("struct S { 1: i32 a, 3: string s }").get_struct("S")
    raw = newer.serialize_with_protocol({"a": 1, "blob": b"\xff\xfe\x80", "s": "ok"}, protocol)
    got = older.deserialize_with_protocol(raw, protocol)
    assert (got.a, got.s) == (1, "ok")
    if protocol != ProtocolType.JSON:
        as_text = parse("struct S { 2: string blob }").get_struct("S")
        with pytest.raises(OSError, match="invalid utf-8"):
            as_text.deserialize_with_protocol(raw, protocol)


def test_argument_errors(schema):
    s = schema.get_struct("One")
    cases = [
        (lambda: s.serialize_with_protocol({}, 0), "argument 'protocol': 'int' object is not an instance of 'ProtocolType'"),
        (lambda: s.serialize_with_protocol({}, TransportType.Framed),
         "argument 'protocol': 'TransportType' object is not an instance of 'ProtocolType'"),
        (lambda: s.deserialize(bytearray(b"\x00")), "argument 'data': 'bytearray' object is not an instance of 'bytes'"),
        (lambda: s.deserialize_with_protocol("x", 5), "argument 'data': 'str' object is not an instance of 'bytes'"),
        (lambda: s.serialize(None), "'None' is not an instance of 'dict'"),
        (lambda: BinaryProtocol.serialize_struct(5, {}), "argument 'struct_def': 'int' object is not an instance of 'ThriftStruct'"),
        (lambda: JSONProtocol.deserialize_struct(s, memoryview(b"{}")),
         "argument 'data': 'memoryview' object is not an instance of 'bytes'"),
        (lambda: CompactProtocol.serialize_struct(s), "CompactProtocol.serialize_struct() missing 1 required positional argument: 'data'"),
        (lambda: BinaryProtocol(1), "BinaryProtocol() takes 0 positional arguments but 1 was given"),
    ]
    for call, text in cases:
        with pytest.raises(TypeError) as e:
            call()
        assert str(e.value) == text


@pytest.mark.parametrize("proto, raw, text", [
    # an i64 field read whole, whatever its header says
    (ProtocolType.Binary, bytes.fromhex("0800020000000500"), "Read error: IO error: failed to fill whole buffer"),
    (ProtocolType.Binary, bytes.fromhex("070001"), "Read error: Invalid type: 7"),
    (ProtocolType.Binary, bytes.fromhex("0b00070000000161"), "Read error: IO error: failed to fill whole buffer"),
    (ProtocolType.Binary, bytes.fromhex("0b000700000001ff00"), None),
    (ProtocolType.Binary, bytes.fromhex("0f0009057fffffff") + b"\x00" * 10, "Read error: Invalid field type"),
    (ProtocolType.Binary, bytes.fromhex("0b00077fffffff"), "Read error: IO error: failed to fill whole buffer"),
    (ProtocolType.Binary, bytes.fromhex("0f0009087fffffff") + b"\x00" * 10, "Read error: IO error: failed to fill whole buffer"),
])
def test_read_errors(schema, proto, raw, text):
    with pytest.raises(OSError) as e:
        schema.get_struct("All" if raw[0] != 8 else "Req").deserialize_with_protocol(raw, proto)
    if text:
        assert str(e.value) == text
    else:
        assert str(e.value).startswith("Read error: IO error: ")


def test_truncation_at_every_position(schema, protocol):
    s = schema.get_struct("All")
    raw = s.serialize_with_protocol(FULL, protocol)
    for n in range(len(raw)):
        try:
            materialise(s.deserialize_with_protocol(raw[:n], protocol))
        except (OSError, ValueError, TypeError):
            pass


def test_lazy_fields_and_sets(schema):
    s = schema.get_struct("All")
    inst = s.deserialize(s.serialize({"se": ["b", "a", "b"], "mk": {1: True}}))
    assert inst.se == ["b", "a", "b"] and inst.mk == {1: True} and inst.li is None


def test_nesting_bound(schema):
    node = schema.get_struct("Node")
    deep = {"v": 0}
    for i in range(70):
        deep = {"v": i, "next": deep}
    with pytest.raises(ValueError) as e:
        node.serialize(deep)
    assert str(e.value) == "Maximum nesting depth exceeded"
    loop = node.new_instance()
    loop.next = loop
    with pytest.raises(ValueError):
        node.serialize(loop)
    # 100,000 nested struct headers fail at once on reading.
    raw = b"\x0c\x00\x02" * 100_000
    with pytest.raises(OSError) as e:
        node.deserialize(raw)
    assert str(e.value) == "Read error: Maximum nesting depth exceeded"


@pytest.mark.parametrize("protocol", [ProtocolType.Binary, ProtocolType.Compact], ids=["binary", "compact"])
def test_nesting_bound_is_below_the_struct(schema, protocol):
    """A struct encoded whole is no level, as a message's arguments and
    result are not: 64 nested structs round-trip, 65 are refused both ways."""
    node = schema.get_struct("Node")
    at = {"v": 0, "next": None}
    for i in range(64):
        at = {"v": i + 1, "next": at}
    raw = node.serialize_with_protocol(at, protocol)
    assert materialise(node.deserialize_with_protocol(raw, protocol)) == at
    with pytest.raises(ValueError, match="^Maximum nesting depth exceeded$"):
        node.serialize_with_protocol({"next": at}, protocol)
    past = (b"\x0c\x00\x02" if protocol is ProtocolType.Binary else b"\x2c") + raw + b"\x00"
    with pytest.raises(OSError, match="^Read error: Maximum nesting depth exceeded$"):
        node.deserialize_with_protocol(past, protocol)


DEEP_JSON_IDL = f"""
struct Node {{ 1: Node next }}
struct Maps {{ 1: {"map<string, " * 64}i32{">" * 64} m }}
struct Lists {{ 1: {"list<" * 64}i32{">" * 64} m }}
"""


def nested(name, levels):
    """A value of struct `name` holding `levels` nested structs, maps or lists."""
    v, wrap = {"Node": ({}, lambda v: {"next": v}), "Maps": ({}, lambda v: {"k": v}),
               "Lists": ([], lambda v: [v])}[name]
    for _ in range(levels - 1):
        v = wrap(v)
    return {"next" if name == "Node" else "m": v}


@pytest.mark.parametrize("name, deepest", [("Node", 63), ("Maps", 63), ("Lists", 64)],
                         ids=["structs", "maps", "lists"])
def test_json_writes_only_what_it_reads(name, deepest):
    """JSON text nests at most 128 brackets deep and a map or a struct takes
    two, so JSON writes one level of those fewer than the other protocols;
    what it writes reads back."""
    s = parse(DEEP_JSON_IDL).get_struct(name)
    raw = s.serialize_with_protocol(nested(name, deepest), ProtocolType.JSON)
    assert s.serialize_with_protocol(s.deserialize_with_protocol(raw, ProtocolType.JSON), ProtocolType.JSON) == raw
    if deepest < 64:  # 64 lists are the bound of every protocol
        past = nested(name, deepest + 1)
        with pytest.raises(ValueError, match="^Maximum nesting depth exceeded$"):
            s.serialize_with_protocol(past, ProtocolType.JSON)
        with pytest.raises(ValueError, match="^Maximum nesting depth exceeded$"):
            JSONProtocol.serialize_struct(s, past)
        assert s.serialize_with_protocol(past, ProtocolType.Binary)
        # Nothing of the refused text is left in the next encoding.
        assert s.serialize_with_protocol(nested(name, deepest), ProtocolType.JSON) == raw


@pytest.mark.parametrize("grow, text", [
    (True, "dictionary changed size during iteration"),
    (False, "dictionary keys changed during iteration"),
])
def test_dict_changed_during_write(schema, grow, text):
    class Sneaky:
        def __index__(self):
            if grow:
                target[3] = True
            else:
                del target[self]  # already written: a new key takes its place
                target[4] = True
            return 1
    target = {Sneaky(): True, 2: False}
    with pytest.raises(RuntimeError) as e:
        schema.get_struct("All").serialize({"mk": target})
    assert str(e.value) == text


class TestJsonInput:
    @pytest.fixture
    def p(self):
        return parse("struct P { 1: i32 x, 2: i32 y = 3, 3: byte b, 4: binary raw, 5: list<i32> li }").get_struct("P")

    @pytest.mark.parametrize("text, expected", [
        ('{"payload": {"x": 5}}', {"x": 5, "y": 3}),
        ('{"payload": {"x": "5"}}', {"x": 5, "y": 3}),
        ('{"payload": {"b": 300}}', {"b": 44, "y": 3}),
        ('{"payload": {"raw": "not base64!"}}', {"raw": b"not base64!", "y": 3}),
        ('{"1": ["i32", 5]}', {"x": 5}),
        ('{"1": ["xyz", 5], "+1": ["i32", 6]}', {"x": 5}),
        ('{"1": 5, "2": ["i32"], "99": ["i32", 1]}', {}),
        ('{"payload": 5}', {}),
        ('{"5": ["lst", ["i32", 9, 1, 2]]}', {"li": [1, 2]}),
    ])
    def test_accepted(self, p, text, expected):
        inst = JSONProtocol.deserialize_struct(p, text.encode())
        got = {k: v for k, v in inst.to_dict().items() if v is not None}
        assert got == expected

    def test_length_prefix(self, p):
        body = b'{"payload": {"x": 1}}'
        assert p.deserialize_with_protocol(len(body).to_bytes(4, "big") + body, ProtocolType.JSON).x == 1
        with pytest.raises(ValueError) as e:
            p.deserialize_with_protocol((len(body) + 1).to_bytes(4, "big") + body, ProtocolType.JSON)
        assert str(e.value).startswith("JSON parse error: ")

    @pytest.mark.parametrize("text, exc, message", [
        ('{"payload": {"x": 5.0}}', ValueError, "expected JSON integer"),
        ("[1, 2]", TypeError, "Expected JSON object for struct"),
        ('{"4": ["str", "!!"]}', ValueError, None),
        ('{"5": ["lst", 5]}', TypeError, "Expected JSON array"),
        ('{"1":', ValueError, None),
    ])
    def test_refused(self, p, text, exc, message):
        with pytest.raises(exc) as e:
            JSONProtocol.deserialize_struct(p, text.encode())
        if message:
            assert str(e.value) == message
        elif exc is ValueError:
            assert str(e.value).startswith(("Base64 error: ", "JSON parse error: "))


APACHE_IDL = """
struct Inner { 1: i16 s, 2: byte b, 3: binary raw }
struct S { 1: i32 a, 2: string b, 3: list<i64> c, 4: map<string, double> d, 5: bool e,
           6: Inner inner, 7: set<string> tags, 8: list<Inner> inners }
"""


def apache_write(value):
    """S written field by field with Apache Thrift's pure-Python binary protocol."""
    from thrift.Thrift import TType
    from thrift.protocol import TBinaryProtocol
    from thrift.transport import TTransport

    buf = TTransport.TMemoryBuffer()
    p = TBinaryProtocol.TBinaryProtocol(buf)

    def inner(v):
        p.writeStructBegin("Inner")
        p.writeFieldBegin("s", TType.I16, 1); p.writeI16(v["s"]); p.writeFieldEnd()
        p.writeFieldBegin("b", TType.BYTE, 2); p.writeByte(v["b"]); p.writeFieldEnd()
        p.writeFieldBegin("raw", TType.STRING, 3); p.writeBinary(v["raw"]); p.writeFieldEnd()
        p.writeFieldStop(); p.writeStructEnd()

    p.writeStructBegin("S")
    p.writeFieldBegin("a", TType.I32, 1); p.writeI32(value["a"]); p.writeFieldEnd()
    p.writeFieldBegin("b", TType.STRING, 2); p.writeString(value["b"]); p.writeFieldEnd()
    p.writeFieldBegin("c", TType.LIST, 3); p.writeListBegin(TType.I64, len(value["c"]))
    for x in value["c"]:
        p.writeI64(x)
    p.writeListEnd(); p.writeFieldEnd()
    p.writeFieldBegin("d", TType.MAP, 4); p.writeMapBegin(TType.STRING, TType.DOUBLE, len(value["d"]))
    for k, x in value["d"].items():
        p.writeString(k); p.writeDouble(x)
    p.writeMapEnd(); p.writeFieldEnd()
    p.writeFieldBegin("e", TType.BOOL, 5); p.writeBool(value["e"]); p.writeFieldEnd()
    p.writeFieldBegin("inner", TType.STRUCT, 6); inner(value["inner"]); p.writeFieldEnd()
    p.writeFieldBegin("tags", TType.SET, 7); p.writeSetBegin(TType.STRING, len(value["tags"]))
    for t in value["tags"]:
        p.writeString(t)
    p.writeSetEnd(); p.writeFieldEnd()
    p.writeFieldBegin("inners", TType.LIST, 8); p.writeListBegin(TType.STRUCT, len(value["inners"]))
    for v in value["inners"]:
        inner(v)
    p.writeListEnd(); p.writeFieldEnd()
    p.writeFieldStop(); p.writeStructEnd()
    return buf.getvalue()


@pytest.mark.parametrize("value", [
    {"a": -5, "b": "x\u00e9", "c": [1, 2**40], "d": {"k": 0.25}, "e": True,
     "inner": {"s": -2, "b": 7, "raw": b"\x00\xff"}, "tags": ["a", "b"], "inners": []},
    {"a": 2**31 - 1, "b": "", "c": [], "d": {}, "e": False, "inner": {"s": 32767, "b": -128, "raw": b""},
     "tags": [], "inners": [{"s": 1, "b": 1, "raw": b"1"}, {"s": 2, "b": 2, "raw": b"22"}]},
], ids=["values", "edges"])
def test_matches_apache_binary_protocol(value):
    """The strict binary protocol is shared with Apache Thrift's library:
    both write the same bytes and read each other's."""
    pytest.importorskip("thrift.protocol.TBinaryProtocol")
    s = parse(APACHE_IDL).get_struct("S")
    apache = apache_write(value)
    assert s.serialize(value) == apache
    assert materialise(s.deserialize(apache)) == value


def test_decoded_fields_stay_wire_values_until_read(schema):
    s = schema.get_struct("All")
    raw = s.serialize({"li": []})
    assert raw == bytes.fromhex("0f0009080000000000")
    inst = s.deserialize(raw)
    # An unread empty list is written as a typed value: element type STRING.
    assert s.serialize(inst) == bytes.fromhex("0f00090b0000000000")
    assert inst.li == []
    assert s.serialize(inst) == raw


def test_nested_structs_resolve_at_every_depth(schema, protocol):
    node = schema.get_struct("Node")
    data = {"v": 0, "next": {"v": 1, "next": {"v": 2, "next": {"v": 3}}}}
    inst = node.deserialize_with_protocol(node.serialize_with_protocol(data, protocol), protocol)
    assert inst.next.next.next.v == 3 and inst.next.next.next.next is None
    assert materialise(inst) == {"v": 0, "next": {"v": 1, "next": {"v": 2, "next": {"v": 3, "next": None}}}}


def test_mutated_input_fails_cleanly(schema, protocol):
    """Bounded random mutations of a valid encoding: every outcome is a
    value or one of the decoding errors, and reading every field works."""
    import random
    rng = random.Random(1234)
    s = schema.get_struct("All")
    raw = bytearray(s.serialize_with_protocol(FULL, protocol))
    for _ in range(3000):
        data = bytearray(raw)
        for _ in range(rng.randint(1, 4)):
            op = rng.randrange(3)
            pos = rng.randrange(len(data))
            if op == 0:
                data[pos] = rng.randrange(256)
            elif op == 1:
                del data[pos:pos + rng.randint(1, 8)]
            else:
                data[pos:pos] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 4)))
        try:
            inst = s.deserialize_with_protocol(bytes(data), protocol)
        except (OSError, ValueError, TypeError):
            continue
        materialise(inst)
        s.serialize_with_protocol(inst, protocol)


def test_list_that_shrinks_while_written_is_refused(schema):
    class Shrink:
        def __index__(self):
            items.pop()
            return 1
    items = [Shrink(), 2, 3]
    with pytest.raises(RuntimeError) as e:
        schema.get_struct("All").serialize({"li": items})
    assert str(e.value) == "list changed size during iteration"
    grow = []

    class Grow:
        def __index__(self):
            grow.append(9)
            return 1
    grow.append(Grow())
    # A list that grows is written with the count taken first.
    out = schema.get_struct("All").deserialize(schema.get_struct("All").serialize({"li": grow}))
    assert out.li == [1]


@pytest.mark.parametrize("idl, proto, raw, expected", [
    # Field 1 fills the slot of the later field x, whose type differs.
    ("struct S { 1: string x, 2: i32 x }", ProtocolType.Binary, bytes.fromhex("0b00010000000461626364") + b"\x00",
     {"x": "abcd"}),
    ("struct S { 1: string x, 2: i32 x }", ProtocolType.Compact, bytes.fromhex("180861626364") + b"\x00",
     {"x": "abcd"}),
    # A bool field header whose value is not a bool leaves the bool pending
    # for the next bool read, inside this field or a later one.
    ("struct S { 1: list<bool> flags }", ProtocolType.Compact, bytes.fromhex("111100"), {"flags": [True]}),
    ("struct S { 1: i32 a, 2: list<bool> flags }", ProtocolType.Compact, bytes.fromhex("1102191100"),
     {"a": 1, "flags": [True]}),
    ("struct In { 1: bool f }\nstruct S { 1: In inner }", ProtocolType.Compact, bytes.fromhex("11150000"),
     {"inner": {"f": True}}),
], ids=["dup-name-binary", "dup-name-compact", "pending-bool", "stale-pending-bool", "pending-bool-nested"])
def test_unread_fields_hold_what_was_read(idl, proto, raw, expected):
    s = parse(idl).get_struct("S")
    assert materialise(s.deserialize_with_protocol(raw, proto)) == expected
    names = [f.name for f in s.fields]
    if len(set(names)) == len(names):
        # Encoding before any read writes the values that reading gives.
        unread = s.serialize_with_protocol(s.deserialize_with_protocol(raw, proto), proto)
        assert materialise(s.deserialize_with_protocol(unread, proto)) == expected


@pytest.mark.parametrize("first, second", [(1, 1), (1000, 1000), (-5, -5)], ids=["small-id", "large-id", "negative"])
def test_repeated_field_id_decodes_as_the_later_field(first, second):
    s = parse(f"struct R {{ {first}: i32 a, {second}: string b }}").get_struct("R")
    raw = parse(f"struct W {{ {second}: string b }}").get_struct("W").serialize({"b": "x"})
    inst = s.deserialize(raw)
    assert (inst.a, inst.b) == (None, "x")


def test_many_sparse_field_ids():
    fields = ", ".join(f"{1000 + i}: i32 f{i}" for i in range(20000))
    s = parse(f"struct Wide {{ {fields} }}").get_struct("Wide")
    assert s.deserialize(s.serialize({"f19999": 7})).f19999 == 7


def test_unread_bool_in_a_shared_name_slot_encodes_as_a_typed_value():
    s = parse("struct S { 1: bool x, 2: i32 x }").get_struct("S")
    inst = s.deserialize(bytes.fromhex("0200010100"))
    # Both fields name the slot; an unread typed bool is written under each header.
    assert s.serialize(inst) == bytes.fromhex("020001010800020100")
    assert inst.x is True


def test_encoding_from_inside_an_encoding(schema):
    """Python code run by a conversion may encode too; each gets its own output."""
    one = schema.get_struct("One")
    inner = []

    class Reentrant:
        def __index__(self):
            inner.append(one.serialize({"v": 7}))
            return 5
    assert one.serialize({"v": Reentrant()}) == bytes.fromhex("0800010000000500")
    assert inner == [bytes.fromhex("0800010000000700")]

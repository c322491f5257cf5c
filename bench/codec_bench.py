"""Struct encoding and decoding speed beside Apache Thrift's accelerated
codecs and msgspec's msgpack, measured in the same run.

Run with ./dev bench codec_bench
"""
import importlib
import os
import subprocess
import sys
import tempfile
import time

import msgspec
from thrift import TSerialization
from thrift.protocol import TBinaryProtocol, TCompactProtocol

from quillwire import ProtocolType, ThriftParser, ThriftStructInstance

IDL = """
struct Small { 1: i32 a, 2: i64 b, 3: double c, 4: string d, 5: bool e }
struct Medium { 1: Small small, 2: list<i32> ints, 3: map<string, i64> counts, 4: binary blob }
struct Large { 1: list<Small> items }
"""


def small(i=0):
    return {"a": i, "b": 1 << 40, "c": 3.25, "d": "hello world", "e": True}


PAYLOADS = {
    "small": (small(), 1),
    "medium": ({"small": small(), "ints": list(range(100)), "counts": {f"k{i}": i for i in range(20)},
                "blob": bytes(range(256)) * 4}, 1),
    "large": ({"items": [small(i) for i in range(10_000)]}, 10_000),
}


SCALARS = (int, float, str, bytes, type(None))


def touch(v):
    """Reads every field of every struct and every container element,
    recursively: what Apache's decoder materialises up front. The walk is
    the same for the three libraries' results."""
    if isinstance(v, ThriftStructInstance):
        values = v.to_dict().values()
    elif hasattr(v, "thrift_spec"):
        values = vars(v).values()
    elif isinstance(v, dict):
        values = v.values()
    elif isinstance(v, list):
        values = v
    else:
        return
    for x in values:
        if not isinstance(x, SCALARS):
            touch(x)


def apache_module(tmp):
    path = os.path.join(tmp, "bench.thrift")
    with open(path, "w") as f:
        f.write(IDL)
    subprocess.run(["thrift", "--gen", "py", "-out", tmp, path], check=True)
    sys.path.insert(0, tmp)
    return importlib.import_module("bench.ttypes")


def to_apache(t, name, d):
    if name == "Small":
        return t.Small(**d)
    if name == "Medium":
        return t.Medium(small=t.Small(**d["small"]), ints=d["ints"], counts=d["counts"], blob=d["blob"])
    return t.Large(items=[t.Small(**x) for x in d["items"]])


def rate(fn, objects, budget=0.4):
    """Objects per second, best of several rounds."""
    n = 1
    while True:
        start = time.perf_counter()
        for _ in range(n):
            fn()
        took = time.perf_counter() - start
        if took > 0.05:
            break
        n *= 4
    best = took / n
    rounds = max(3, int(budget / took))
    for _ in range(rounds):
        start = time.perf_counter()
        for _ in range(n):
            fn()
        best = min(best, (time.perf_counter() - start) / n)
    return objects / best


def main():
    parser = ThriftParser()
    parser.parse(IDL)
    with tempfile.TemporaryDirectory() as tmp:
        t = apache_module(tmp)
        factories = {
            "binary": (ProtocolType.Binary, TBinaryProtocol.TBinaryProtocolAcceleratedFactory()),
            "compact": (ProtocolType.Compact, TCompactProtocol.TCompactProtocolAcceleratedFactory()),
        }
        enc = msgspec.msgpack.Encoder()
        dec = msgspec.msgpack.Decoder()
        print(f"{'proto':<8}{'payload':<8}{'operation':<22}{'quillwire/s':>14}{'apache/s':>12}"
              f"{'msgspec/s':>12}{'x apache':>10}{'x msgspec':>10}")
        for pname, (proto, factory) in factories.items():
            for name, (data, objects) in PAYLOADS.items():
                struct = parser.get_struct(name.capitalize())
                cls = getattr(t, name.capitalize())
                inst = struct.new_instance_from_dict(data)
                raw = struct.serialize_with_protocol(data, proto)
                apache_obj = to_apache(t, name.capitalize(), data)
                apache_raw = TSerialization.serialize(apache_obj, factory)
                packed = enc.encode(data)
                rows = [
                    ("encode dict", lambda: struct.serialize_with_protocol(data, proto),
                     lambda: TSerialization.serialize(apache_obj, factory), lambda: enc.encode(data)),
                    ("encode instance", lambda: struct.serialize_with_protocol(inst, proto),
                     lambda: TSerialization.serialize(apache_obj, factory), lambda: enc.encode(data)),
                    ("decode", lambda: struct.deserialize_with_protocol(raw, proto),
                     lambda: TSerialization.deserialize(cls(), apache_raw, factory), lambda: dec.decode(packed)),
                    ("decode+read all", lambda: touch(struct.deserialize_with_protocol(raw, proto)),
                     lambda: touch(TSerialization.deserialize(cls(), apache_raw, factory)),
                     lambda: touch(dec.decode(packed))),
                ]
                for op, ours, apache, ref in rows:
                    q, a, m = rate(ours, objects), rate(apache, objects), rate(ref, objects)
                    print(f"{pname:<8}{name:<8}{op:<22}{q:>14,.0f}{a:>12,.0f}{m:>12,.0f}{q / a:>10.2f}{q / m:>10.2f}")
        for name, (data, _) in PAYLOADS.items():
            print(f"{name}: binary {len(parser.get_struct(name.capitalize()).serialize(data))} bytes")
    memory(parser)


def memory(parser):
    """Process memory for decoding the large payload (10x, distinct values)
    and reading every field, beside the size of the resulting objects."""
    import gc

    def rss():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * 4096

    large = parser.get_struct("Large")
    raw = large.serialize({"items": [{"a": i, "b": (1 << 40) + i, "c": 3.25 + i, "d": f"hello world {i}",
                                      "e": True} for i in range(100_000)]})
    gc.collect()
    before = rss()
    items = large.deserialize(raw).items
    for s in items:
        s.a, s.b, s.c, s.d, s.e
    grown = rss() - before
    objects = sys.getsizeof(items) + sum(
        sys.getsizeof(s) + sum(sys.getsizeof(v) for v in (s.a, s.b, s.c, s.d)) for s in items)
    print(f"memory: decoding 100,000 structs and reading every field grew the process by {grown / 1e6:.1f} MB;"
          f" the resulting objects occupy {objects / 1e6:.1f} MB (ratio {grown / objects:.2f}, input"
          f" {len(raw) / 1e6:.1f} MB kept alive by the lazy fields)")


if __name__ == "__main__":
    main()

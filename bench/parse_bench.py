"""IDL front end speed: parse, get_struct of every struct, get_service of
every service, on generated texts of about 1 MB and 2 MB.

Run with ./dev bench parse_bench
"""
import time

from quillwire import ThriftParser


def generate(target_bytes):
    parts = [
        'include "shared/common.thrift"\n',
        'include "other/base.thrift"\n',
        "namespace py bench.generated\nnamespace * bench\n\n",
        "typedef i64 Timestamp\ntypedef string Name\n\n",
    ]
    size = sum(map(len, parts))
    i = 0
    while size < target_bytes:
        block = (
            f"// block {i}\n"
            f"enum Color{i} {{ RED = 1, GREEN = 2, BLUE = {i % 1000 + 3} }}\n"
            f"typedef list<Color{i}> Colors{i}\n"
            f"const i32 LIMIT{i} = {i}\n"
            f"struct Point{i} {{\n"
            f"  1: required i32 x = {i},\n"
            f"  2: optional i32 y = -{i},\n"
            f'  3: string label = "point {i}" (annotation = "v"),\n'
            f"  4: Timestamp created,\n"
            f"  5: Colors{i} colors = [1, 2],\n"
            f'  6: map<string, list<double>> weights = {{"a": [1, 2]}},\n'
            f"  7: optional binary blob,\n"
            f"}} (cpp_type = \"Point\")\n"
            f"struct Line{i} {{\n"
            f"  1: Point{i} start,\n"
            f"  2: Point{i} end,\n"
            f"  3: set<Name> tags,\n"
            f"}}\n"
            f"exception Error{i} {{ 1: string message, 2: i32 code = {i} }}\n"
            f"service Base{i} {{ void ping(), i64 now() }}\n"
            f"service Service{i} extends Base{i} {{\n"
            f"  Point{i} get(1: i32 id) throws (1: Error{i} err),\n"
            f"  oneway void notify(1: Line{i} line),\n"
            f"  list<Point{i}> scan(1: Colors{i} colors, 2: i32 limit = 10),\n"
            f"}}\n\n"
        )
        parts.append(block)
        size += len(block)
        i += 1
    return "".join(parts)


def timed(fn, repeat):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    print(f"{'size':>6} {'operation':<28} {'seconds':>10} {'MB/s':>10}")
    results = {}
    for mb in (1, 2):
        text = generate(mb * 1_000_000)
        size_mb = len(text.encode()) / 1e6
        parser = ThriftParser()
        t_parse = timed(lambda: parser.parse(text), 5)
        results[mb] = t_parse
        print(f"{mb:>4}MB {'parse':<28} {t_parse:>10.4f} {size_mb / t_parse:>10.1f}")
        services = parser.list_services()
        t_svc = timed(lambda: [parser.get_service(s) for s in services], 3)
        print(f"{mb:>4}MB {f'get_service x{len(services)}':<28} {t_svc:>10.4f} {'':>10}")
        structs = parser.list_structs()
        # Every get_struct rebuilds the whole registry, so time a sample and scale.
        sample = structs[:: max(1, len(structs) // 50)]
        t_one = timed(lambda: [parser.get_struct(s) for s in sample], 1) / len(sample)
        print(f"{mb:>4}MB {f'get_struct (one call)':<28} {t_one:>10.6f} {'':>10}")
        print(f"{mb:>4}MB {f'get_struct x{len(structs)} (est.)':<28} {t_one * len(structs):>10.2f} {'':>10}")
    print(f"parse 2MB / 1MB time ratio: {results[2] / results[1]:.2f}")


if __name__ == "__main__":
    main()

"""Round trips per second and client CPU per call of add(i32, i32), framed
binary, against Apache Thrift's TThreadPoolServer (accelerated binary
protocol), beside Apache's own blocking client, measured in the same run;
then the same clients against quillwire's server, which does not cap the
calls per second the way Apache's server does.

Run with ./dev bench client_bench [SECONDS]
"""
import asyncio
import os
import resource
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(HERE, "..", "tests", "python")
sys.path.insert(0, TESTS)

from peers import PeerProcess, gen_path  # noqa: E402
from server_util import serving  # noqa: E402

with open(os.path.join(TESTS, "interop.thrift")) as f:
    IDL = f.read()


def cpu_seconds():
    """User and system CPU time of this process, all threads."""
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime, r.ru_stime


def cpu_since(start):
    now = cpu_seconds()
    return now[0] - start[0], now[1] - start[1]


def apache_client(port):
    sys.path.insert(0, gen_path(IDL))
    from qw_interop import Interop
    from thrift.protocol import TBinaryProtocol
    from thrift.transport import TSocket, TTransport
    transport = TTransport.TFramedTransport(TSocket.TSocket("127.0.0.1", port))
    transport.open()
    client = Interop.Client(TBinaryProtocol.TBinaryProtocolAccelerated(transport))
    return lambda i: client.add(i, 1)


def quillwire_service():
    from quillwire import ThriftParser
    parser = ThriftParser()
    parser.parse(IDL)
    return parser.get_service("Interop")


def blocking(make, seconds):
    """Calls in a loop for `seconds`; returns (calls, (user, system) CPU seconds)."""
    call = make()
    for i in range(500):
        call(i)
    n, cpu0 = 0, cpu_seconds()
    end = time.perf_counter() + seconds
    while time.perf_counter() < end:
        for i in range(100):
            call(i)
        n += 100
    return n, cpu_since(cpu0)


def asynchronous(port, connections, concurrency, seconds):
    """`concurrency` calls in flight, spread over `connections` connections."""
    from quillwire import AsyncThriftClient
    service = quillwire_service()

    async def main():
        clients = [AsyncThriftClient(service, "127.0.0.1", port) for _ in range(connections)]
        for c in clients:
            await c.open()
        counts = [0] * concurrency
        stop = False

        async def loop(k):
            c = clients[k % connections]
            while not stop:
                await c.call("add", a=k, b=1)
                counts[k] += 1
        tasks = [asyncio.ensure_future(loop(k)) for k in range(concurrency)]
        await asyncio.sleep(0.3)  # warm up
        n0, cpu0 = sum(counts), cpu_seconds()
        await asyncio.sleep(seconds)
        n, cpu = sum(counts) - n0, cpu_since(cpu0)
        stop = True
        await asyncio.gather(*tasks)
        for c in clients:
            await c.close()
        return n, cpu
    return asyncio.run(main())


def worker(kind, port, seconds):
    if kind == "apache":
        n, cpu = blocking(lambda: apache_client(port), seconds)
    elif kind == "quillwire":
        from quillwire import ThriftClient

        def make():
            c = ThriftClient(quillwire_service(), "127.0.0.1", port)
            c.open()
            return lambda i: c.call("add", a=i, b=1)
        n, cpu = blocking(make, seconds)
    else:
        connections, concurrency = map(int, kind.split("x"))
        n, cpu = asynchronous(port, connections, concurrency, seconds)
    print(n, *cpu)


def run(kind, port, processes, seconds):
    """Starts `processes` workers at once; returns calls/s, and user and
    system CPU microseconds per call."""
    procs = [subprocess.Popen([sys.executable, __file__, "--worker", kind, str(port), str(seconds)],
                              stdout=subprocess.PIPE, text=True) for _ in range(processes)]
    calls = user = system = 0.0
    for p in procs:
        out, _ = p.communicate()
        n, u, s = out.split()
        calls += int(n)
        user += float(u)
        system += float(s)
    return calls / seconds, user / calls * 1e6, system / calls * 1e6


ROWS = [
    ("Apache client, 1 process", "apache", 1),
    ("ThriftClient, 1 process", "quillwire", 1),
    ("Apache client, 8 processes", "apache", 8),
    ("ThriftClient, 8 processes", "quillwire", 8),
    ("AsyncThriftClient, 1 connection x 100 in flight", "1x100", 1),
    ("AsyncThriftClient, 8 connections x 100 in flight", "8x100", 1),
]


def table(title, port, seconds):
    results = {}
    print(f"\n{title}; {seconds:g} s per row, load {os.getloadavg()[0]:.1f}")
    print(f"{'client':<50}{'calls/s':>9}{'CPU us/call':>13}{'user':>7}{'system':>8}{'x calls/s':>11}"
          f"{'x CPU':>7}{'x user':>8}")
    for label, kind, procs in ROWS:
        rate, user, system = run(kind, port, procs, seconds)
        results[label] = (rate, user, system)
        base = results["Apache client, 8 processes" if procs == 8 else "Apache client, 1 process"]
        print(f"{label:<50}{rate:>9,.0f}{user + system:>13.1f}{user:>7.1f}{system:>8.1f}"
              f"{rate / base[0]:>11.2f}{(user + system) / (base[1] + base[2]):>7.2f}{user / base[1]:>8.2f}")


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 3.0
    print("add(i32, i32), framed binary. CPU per call is the client processes' CPU time (all threads)")
    print("over their calls, user + system; ratios are against Apache's client with the same number")
    print("of processes (1 for the async rows).")
    with PeerProcess([os.path.join(TESTS, "apache_server.py"), gen_path(IDL), "framed", "64"]) as server:
        table("Apache TThreadPoolServer", server.port, seconds)

    from quillwire import ThriftServer
    ours = ThriftServer(quillwire_service(), workers=0)
    ours.register_handler("add", lambda a, b: a + b)
    with serving(ours) as port:
        table("quillwire ThriftServer, workers=0", port, seconds)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--worker":
        worker(sys.argv[2], int(sys.argv[3]), float(sys.argv[4]))
    else:
        main()

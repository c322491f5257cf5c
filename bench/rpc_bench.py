"""Round trips per second and server CPU per call for add(i32, i32), framed
binary, with 1, 8 and 64 client processes: the quillwire server (workers 1
and 0, with a plain and with an `async def` handler), Apache Thrift's
TThreadPoolServer (accelerated binary) and an asyncio Thrift server written
in Python (streams, Apache's accelerated codec, an `async def` handler)
serving the same Apache clients; the quillwire server (plain with workers
0 and 1, `async def` with one worker) serving quillwire's blocking client;
a minimal C echo server and client with the same message sizes as the
floor; and an `async def` handler awaiting asyncio.sleep(0.01) with 64
quillwire clients, on quillwire and on the asyncio reference server, against
the 6400 calls/s of 64 overlapping sleeps. Every client runs in its own process.
The 1-client comparison with the C floor is also run with server and client
pinned to two CPUs and to one CPU: unpinned, a round trip is mostly the
time the scheduler takes to wake a sleeping CPU, which varies from run to
run; pinned, it is steady, and on one CPU it is the work of both sides.

Run with ./dev bench rpc_bench [seconds per row]
"""
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
from server_util import free_port  # noqa: E402

IDL = """
namespace py rpcbench
service Calc { i32 add(1: i32 a, 2: i32 b) }
"""

CLIENTS = [1, 8, 64]

QUILLWIRE_SERVER = r"""
import asyncio, sys, time
from quillwire import ThriftParser, ThriftServer
p = ThriftParser(); p.parse(sys.argv[2])
server = ThriftServer(p.get_service("Calc"), workers=int(sys.argv[1]))
async def add_async(a, b):
    return a + b
async def add_sleeping(a, b):
    await asyncio.sleep(0.01)
    return a + b
handler = {"plain": lambda a, b: a + b, "async": add_async, "sleep": add_sleeping}[sys.argv[4]]
server.register_handler("add", handler)
server.serve("127.0.0.1", int(sys.argv[3]))
while not server.is_running():
    time.sleep(0.01)
print("ready", flush=True)
sys.stdin.read()
server.stop()
"""

APACHE_SERVER = r"""
import sys, threading
sys.path.insert(0, sys.argv[1])
from rpcbench import Calc
from thrift.protocol import TBinaryProtocol
from thrift.server import TServer
from thrift.transport import TSocket, TTransport
class Handler:
    def add(self, a, b):
        return a + b
server = TServer.TThreadPoolServer(Calc.Processor(Handler()), TSocket.TServerSocket("127.0.0.1", int(sys.argv[3])),
                                   TTransport.TFramedTransportFactory(),
                                   TBinaryProtocol.TBinaryProtocolAcceleratedFactory(), daemon=True)
server.setNumThreads(int(sys.argv[2]))
threading.Thread(target=server.serve, daemon=True).start()
import time; time.sleep(0.5)
print("ready", flush=True)
sys.stdin.read()
"""

# An asyncio Thrift server as a user writes one without quillwire: asyncio
# streams on one loop thread, framed, Apache's generated code with the
# accelerated binary codec, an `async def` handler awaited per request.
ASYNCIO_SERVER = r"""
import asyncio, struct, sys
sys.path.insert(0, sys.argv[1])
from rpcbench.Calc import add_args, add_result
from thrift.Thrift import TMessageType
from thrift.protocol import TBinaryProtocol
from thrift.transport import TTransport

async def add(a, b):
    if sleeping:
        await asyncio.sleep(0.01)
    return a + b

sleeping = sys.argv[3:] == ["sleep"]
factory = TBinaryProtocol.TBinaryProtocolAcceleratedFactory()

async def serve(reader, writer):
    try:
        while True:
            (size,) = struct.unpack("!i", await reader.readexactly(4))
            iprot = factory.getProtocol(TTransport.TMemoryBuffer(await reader.readexactly(size)))
            name, _, seqid = iprot.readMessageBegin()
            args = add_args()
            args.read(iprot)
            iprot.readMessageEnd()
            result = add_result(success=await add(args.a, args.b))
            out = TTransport.TMemoryBuffer()
            oprot = factory.getProtocol(out)
            oprot.writeMessageBegin(name, TMessageType.REPLY, seqid)
            result.write(oprot)
            oprot.writeMessageEnd()
            body = out.getvalue()
            writer.write(struct.pack("!i", len(body)) + body)
            await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError):
        pass
    finally:
        writer.close()

async def main():
    server = await asyncio.start_server(serve, "127.0.0.1", int(sys.argv[2]), backlog=128)
    print("ready", flush=True)
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)
    server.close()

asyncio.run(main())
"""

APACHE_CLIENT = r"""
import sys, time
sys.path.insert(0, sys.argv[1])
from rpcbench import Calc
from thrift.protocol import TBinaryProtocol
from thrift.transport import TSocket, TTransport
trans = TTransport.TFramedTransport(TSocket.TSocket("127.0.0.1", int(sys.argv[2])))
client = Calc.Client(TBinaryProtocol.TBinaryProtocolAccelerated(trans))
trans.open()
start, end = float(sys.argv[3]), float(sys.argv[4])
client.add(1, 2)
while time.time() < start:
    time.sleep(0.001)
n = 0
while time.time() < end:
    client.add(n, 1)
    n += 1
print(n, flush=True)
"""

QUILLWIRE_CLIENT = r"""
import sys, time
from quillwire import ThriftClient, ThriftParser
p = ThriftParser(); p.parse(sys.argv[1])
client = ThriftClient(p.get_service("Calc"), "127.0.0.1", int(sys.argv[2]))
client.open()
start, end = float(sys.argv[3]), float(sys.argv[4])
client.call("add", a=1, b=2)
while time.time() < start:
    time.sleep(0.001)
n = 0
while time.time() < end:
    client.call("add", a=n, b=1)
    n += 1
print(n, flush=True)
"""

# Request and reply sizes of the framed binary add call (length prefix included).
ECHO_C = r"""
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#define REQUEST 34
#define REPLY 27
static int full(int fd, char *b, int n, int writing) {
    for (int got = 0; got < n;) {
        int k = writing ? (int)write(fd, b + got, n - got) : (int)read(fd, b + got, n - got);
        if (k <= 0) return -1;
        got += k;
    }
    return 0;
}
static void *serve(void *arg) {
    int fd = (int)(long)arg; char b[64];
    while (full(fd, b, REQUEST, 0) == 0 && full(fd, b, REPLY, 1) == 0) {}
    close(fd); return NULL;
}
static double now(void) { struct timeval t; gettimeofday(&t, NULL); return t.tv_sec + t.tv_usec / 1e6; }
int main(int argc, char **argv) {
    int one = 1; struct sockaddr_in a = {0};
    a.sin_family = AF_INET; a.sin_addr.s_addr = htonl(0x7f000001); a.sin_port = htons(atoi(argv[2]));
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (argv[1][0] == 's') {
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(s, (void *)&a, sizeof a) || listen(s, 128)) return 1;
        printf("ready\n"); fflush(stdout);
        for (;;) {
            int c = accept(s, NULL, NULL); pthread_t t;
            setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            pthread_create(&t, NULL, serve, (void *)(long)c); pthread_detach(t);
        }
    }
    if (connect(s, (void *)&a, sizeof a)) return 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    double start = atof(argv[3]), end = atof(argv[4]); char b[64] = {0}; long n = 0;
    while (now() < start) usleep(1000);
    while (now() < end) { if (full(s, b, REQUEST, 1) || full(s, b, REPLY, 0)) return 1; n++; }
    printf("%ld\n", n); return 0;
}
"""


def pin(cpu, cmd):
    """The same command, run on one CPU."""
    if callable(cmd):
        return lambda *args: ["taskset", "-c", str(cpu)] + cmd(*args)
    return ["taskset", "-c", str(cpu)] + cmd


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def measure(server_cmd, client_cmd, clients, seconds):
    """(calls per second, server CPU microseconds per call)."""
    port = free_port()
    server = subprocess.Popen(server_cmd(port), stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        while (line := server.stdout.readline()) and line.strip() != "ready":
            pass  # the server's own status lines
        assert line, "server did not start"
        start = time.time() + 1.0 + clients * 0.03  # time for every client to start
        end = start + seconds
        procs = [subprocess.Popen(client_cmd(port, start, end), stdout=subprocess.PIPE, text=True)
                 for _ in range(clients)]
        while time.time() < start:
            time.sleep(0.0005)
        cpu0 = cpu_seconds(server.pid)
        while time.time() < end:
            time.sleep(0.0005)
        cpu1 = cpu_seconds(server.pid)
        calls = sum(int(p.communicate(timeout=60)[0]) for p in procs)
    finally:
        server.stdin.close()
        try:
            server.wait(5)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
    return calls / seconds, (cpu1 - cpu0) / max(calls, 1) * 1e6


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 2.0
    py = sys.executable
    with tempfile.TemporaryDirectory() as tmp:
        with open(os.path.join(tmp, "calc.thrift"), "w") as f:
            f.write(IDL)
        subprocess.run(["thrift", "--gen", "py", "-out", tmp, os.path.join(tmp, "calc.thrift")], check=True)
        echo = os.path.join(tmp, "echo")
        with open(echo + ".c", "w") as f:
            f.write(ECHO_C)
        subprocess.run(["cc", "-O2", "-o", echo, echo + ".c", "-lpthread"], check=True)

        def apache_client(port, start, end):
            return [py, "-c", APACHE_CLIENT, tmp, str(port), str(start), str(end)]

        def quillwire_client(port, start, end):
            return [py, "-c", QUILLWIRE_CLIENT, IDL, str(port), str(start), str(end)]

        def quillwire(workers, kind, client=apache_client):
            return (lambda n: lambda port: [py, "-c", QUILLWIRE_SERVER, workers, IDL, str(port), kind], client)

        servers = {
            "quillwire workers=1": quillwire("1", "plain"),
            "quillwire workers=0": quillwire("0", "plain"),
            "qw async workers=1": quillwire("1", "async"),
            "qw async workers=0": quillwire("0", "async"),
            "apache TThreadPool": (lambda n: lambda port: [py, "-c", APACHE_SERVER, tmp, str(max(n, 10)), str(port)],
                                   apache_client),
            "asyncio reference": (lambda n: lambda port: [py, "-c", ASYNCIO_SERVER, tmp, str(port)], apache_client),
            "qw w=0, qw client": quillwire("0", "plain", quillwire_client),
            "qw server, qw client": quillwire("1", "plain", quillwire_client),
            "qw async, qw client": quillwire("1", "async", quillwire_client),
            "C echo floor": (lambda n: lambda port: [echo, "s", str(port)],
                             lambda port, start, end: [echo, "c", str(port), str(start), str(end)]),
        }
        results = {}
        for name, (server_cmd, client_cmd) in servers.items():
            for n in CLIENTS:
                results[name, n] = measure(server_cmd(n), client_cmd, n, seconds)
        sleeping = {}
        for workers in ("1", "0"):
            server_cmd, client_cmd = quillwire(workers, "sleep", quillwire_client)
            sleeping[f"workers={workers}"], _ = measure(server_cmd(64), client_cmd, 64, seconds)
        sleeping["asyncio reference"], _ = measure(lambda port: [py, "-c", ASYNCIO_SERVER, tmp, str(port), "sleep"],
                                                   quillwire_client, 64, seconds)

        cpus = sorted(os.sched_getaffinity(0))
        pinned = {}
        for placement, (on_server, on_client) in {"two CPUs": (cpus[-1], cpus[-2]),
                                                  "one CPU": (cpus[-1], cpus[-1])}.items():
            if on_server == on_client and placement == "two CPUs":
                continue
            for name in ("qw server, qw client", "C echo floor"):
                server_cmd, client_cmd = servers[name]
                pinned[placement, name] = measure(pin(on_server, server_cmd(1)), pin(on_client, client_cmd), 1,
                                                  seconds)

    print(f"add(i32, i32), framed binary, Apache accelerated clients unless named, {seconds:g} s per row, "
          f"{os.cpu_count()} CPUs")
    print(f"{'server':<22}{'clients':>8}{'calls/s':>12}{'server CPU/call':>17}{'x apache calls':>16}"
          f"{'apache CPU / ours':>19}")
    for (name, n), (rate, cpu) in results.items():
        a_rate, a_cpu = results["apache TThreadPool", n]
        print(f"{name:<22}{n:>8}{rate:>12,.0f}{cpu:>14.1f} us{rate / a_rate:>16.2f}{a_cpu / cpu:>19.2f}")
    print("\n`async def` handlers against the asyncio reference server (same Apache clients):")
    print(f"{'server':<22}{'clients':>8}{'x ref calls':>14}{'ref CPU / ours':>17}")
    for name in ("qw async workers=1", "qw async workers=0"):
        for n in CLIENTS:
            (rate, cpu), (r_rate, r_cpu) = results[name, n], results["asyncio reference", n]
            print(f"{name:<22}{n:>8}{rate / r_rate:>14.2f}{r_cpu / cpu:>17.2f}")
    print("\nquillwire client to quillwire server (workers=1) against the C echo floor, 1 client:")
    floors = {"unpinned": (results["qw server, qw client", 1][0], results["C echo floor", 1][0])}
    for placement in ("two CPUs", "one CPU"):
        if (placement, "C echo floor") in pinned:
            floors["pinned, " + placement] = (pinned[placement, "qw server, qw client"][0],
                                              pinned[placement, "C echo floor"][0])
    for placement, (ours, floor) in floors.items():
        print(f"  {placement:<20}{ours:>10,.0f} calls/s, floor {floor:>10,.0f}: {floor / ours:.2f}x slower")
    print("\n`async def` handler awaiting asyncio.sleep(0.01), 64 quillwire clients (64 / 0.01 s = 6,400 calls/s):")
    for server, rate in sleeping.items():
        print(f"  {server:<20}{rate:>10,.0f} calls/s, {rate / 6400:.2f} of 6,400")


if __name__ == "__main__":
    main()

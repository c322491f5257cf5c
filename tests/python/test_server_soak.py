"""A soak bounded in time, on loopback: many connections make thousands of
calls to plain and coroutine handlers that answer, raise, return the wrong
type, sleep and are abandoned by clients that disconnect; afterwards idle
pool threads retire with their loops, and after stop() no thread, loop or
descriptor remains and memory is back near its level after warm-up."""

import asyncio
import gc
import importlib
import random
import socket
import struct
import threading
import time

from conftest import parse
from peers import thrift_gen
from quillwire import ThriftServer
from server_util import binary_header, fd_count, framed, loop_threads, serving, thread_count, wait_until

IDL = """
namespace py soak
exception Refused { 1: string why }
service Soak {
  i32 plain(1: i32 mode) throws (1: Refused r),
  i32 coro(1: i32 mode) throws (1: Refused r),
  string nap(1: double seconds),
  string snooze(1: double seconds),
}
"""

WARM_UP, SOAK, CLIENTS = 1.5, 6.0, 8


class Refused(Exception):
    def __init__(self, why):
        self.why = why


def answer(mode):
    if mode == 1:
        raise ValueError("bad")
    if mode == 2:
        return "not an i32"
    if mode == 3:
        raise Refused("no")
    return 7


async def coro(mode):
    await asyncio.sleep(0)
    return answer(mode)


async def nap(seconds):
    await asyncio.sleep(seconds)
    return "rested"


def snooze(seconds):
    time.sleep(seconds)
    return "rested"


# What each mode gets back: a value, a declared exception, or an application error.
EXPECTED = {
    ("plain", 0): 7, ("plain", 1): (6, "ValueError: bad"),
    ("plain", 2): (6, "TypeError: 'str' object cannot be interpreted as an integer"), ("plain", 3): "Refused",
    ("coro", 0): 7, ("coro", 1): (6, "ValueError: bad"),
    ("coro", 2): (6, "TypeError: 'str' object cannot be interpreted as an integer"), ("coro", 3): (6, "Refused: no"),
}


def rss_kib():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


def apache_caller(gen, port, until, rng, counts, errors):
    from thrift.protocol import TBinaryProtocol
    from thrift.transport import TSocket, TTransport
    try:
        while time.monotonic() < until:
            trans = TTransport.TFramedTransport(TSocket.TSocket("127.0.0.1", port))
            client = gen.Soak.Client(TBinaryProtocol.TBinaryProtocolAccelerated(trans))
            trans.open()
            for _ in range(rng.randrange(1, 60)):  # a new connection every few dozen calls
                kind, mode = rng.choice(["plain", "coro"]), rng.randrange(4)
                want = EXPECTED[kind, mode]
                try:
                    got = getattr(client, kind)(mode)
                except gen.ttypes.Refused:
                    got = "Refused"
                except Exception as e:
                    got = (e.type, e.message)
                if got != want:
                    errors.append((kind, mode, got))
                counts.append(1)
            if rng.random() < 0.3:
                assert client.nap(0.005) == "rested"
            trans.close()
    except Exception as e:  # reported by the test
        errors.append(e)


def deserter(port, until, rng):
    """Sends a sleeping call and leaves before the reply, or leaves halfway
    through a frame."""
    while time.monotonic() < until:
        s = socket.create_connection(("127.0.0.1", port))
        # A plain sleep holds a worker: few and short, so the callers still get through.
        method, seconds = ("snooze", 0.005) if rng.random() < 0.1 else ("nap", 0.05)
        call = framed(binary_header(method, 1) + b"\x04\x00\x01" + struct.pack(">d", seconds) + b"\x00")
        s.sendall(call if rng.random() < 0.8 else call[: rng.randrange(1, len(call))])
        s.close()
        time.sleep(0.01)


def traffic(gen, port, seconds, seed):
    until = time.monotonic() + seconds
    counts, errors = [], []
    threads = [threading.Thread(target=apache_caller, args=(gen, port, until, random.Random(seed + i), counts, errors))
               for i in range(CLIENTS)]
    threads += [threading.Thread(target=deserter, args=(port, until, random.Random(seed - i))) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return len(counts), errors


def test_soak(capfd):
    schema = parse(IDL)
    gen = thrift_gen(IDL)
    for part in ("Soak", "ttypes"):
        importlib.import_module(f"{gen.__name__}.{part}")
    server = ThriftServer(schema.get_service("Soak"), workers=2)
    server.set_parser(schema)
    for name, fn in [("plain", answer), ("coro", coro), ("nap", nap), ("snooze", snooze)]:
        server.register_handler(name, fn)
    fds, threads, loops = fd_count(), thread_count(), loop_threads()
    with serving(server) as port:
        traffic(gen, port, WARM_UP, 1)
        gc.collect()
        warm = rss_kib()
        calls, errors = traffic(gen, port, SOAK, 100)
        assert errors == []
        assert calls > 1000
        # Idle pool threads retire after 10 s, each stopping and joining its loop.
        wait_until(lambda: loop_threads() == loops + 2, timeout=20)
    assert (thread_count(), loop_threads()) == (threads, loops)
    wait_until(lambda: fd_count() <= fds)
    gc.collect()
    assert rss_kib() <= warm * 1.1, (rss_kib(), warm)
    err = capfd.readouterr().err
    assert "connection error" not in err and "python asyncio worker" not in err, err

"""A soak bounded in time, on loopback: Apache's client and both of
quillwire's clients, over many connections, make thousands of calls to
plain and coroutine handlers that answer, raise, return the wrong type,
sleep and are abandoned by clients that give up or disconnect; afterwards
idle pool threads retire with their loops, and after stop() no thread,
loop or descriptor remains and memory is back near its level after
warm-up."""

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
from quillwire import AsyncThriftClient, ThriftApplicationException, ThriftClient, ThriftServer
from server_util import (binary_header, fd_count, framed, loop_threads, serving, start_bridge, status_kib,
                         thread_count, wait_until)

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

WARM_UP, SOAK = 1.5, 6.0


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


def outcome(call, gen):
    """A call's outcome in one form for every client."""
    from thrift.Thrift import TApplicationException
    try:
        return call()
    except gen.ttypes.Refused:
        return "Refused"
    except (TApplicationException, ThriftApplicationException) as e:
        return (getattr(e, "type_", getattr(e, "type", None)), e.message)
    except RuntimeError as e:  # quillwire's clients: a declared exception
        return "Refused" if str(e).startswith("Service exception 'r'") else str(e)


def connections(kind, gen, port, until, rng):
    """Connections one after another until `until`, each a function making a call."""
    if kind == "apache":
        from thrift.protocol import TBinaryProtocol
        from thrift.transport import TSocket, TTransport
        while time.monotonic() < until:
            trans = TTransport.TFramedTransport(TSocket.TSocket("127.0.0.1", port))
            client = gen.Soak.Client(TBinaryProtocol.TBinaryProtocolAccelerated(trans))
            trans.open()
            yield lambda method, arg: getattr(client, method)(arg)
            trans.close()
    else:
        parser = parse(IDL)
        while time.monotonic() < until:
            with ThriftClient(parser.get_service("Soak"), "127.0.0.1", port) as client:
                yield lambda method, arg: client.call(method, **{"mode" if method in ("plain", "coro") else
                                                                 "seconds": arg})


def caller(kind, gen, port, until, rng, counts, errors):
    try:
        for call in connections(kind, gen, port, until, rng):
            for _ in range(rng.randrange(1, 60)):  # a new connection every few dozen calls
                method, mode = rng.choice(["plain", "coro"]), rng.randrange(4)
                got = outcome(lambda: call(method, mode), gen)
                if got != EXPECTED[method, mode]:
                    errors.append((kind, method, mode, got))
                counts.append(1)
            if rng.random() < 0.3:
                assert call("nap", 0.005) == "rested"
    except Exception as e:  # reported by the test
        errors.append(e)


def async_caller(gen, port, until, rng, counts, errors):
    """Concurrent calls on one asyncio client, some of them given up while
    the coroutine sleeps, which closes the connection; it is opened again."""
    service = parse(IDL).get_service("Soak")

    async def main():
        client = AsyncThriftClient(service, "127.0.0.1", port)
        await client.open()
        while time.monotonic() < until:
            picks = [(rng.choice(["plain", "coro"]), rng.randrange(4)) for _ in range(rng.randrange(1, 8))]

            async def one(method, mode):
                try:
                    return await client.call(method, mode=mode)
                except BaseException as e:  # sorted out by outcome()
                    return e

            results = await asyncio.gather(*(one(m, k) for m, k in picks))
            for (method, mode), result in zip(picks, results):
                def again(result=result):
                    if isinstance(result, BaseException):
                        raise result
                    return result
                got = outcome(again, gen)
                if got != EXPECTED[method, mode]:
                    errors.append(("async", method, mode, got))
                counts.append(1)
            if rng.random() < 0.2:
                try:
                    await asyncio.wait_for(client.call("nap", seconds=0.05), 0.005)
                except TimeoutError:
                    await client.open()  # the given-up call left its connection unusable
        await client.close()

    try:
        asyncio.run(main())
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


def warm_bridge():
    """The asyncio client's bridge keeps a few contexts for the process,
    each making its descriptors on its first connection, for loops chosen
    by their address. Connects from many live loops, so that every context
    has them before descriptors are counted."""
    service = parse(IDL).get_service("Soak")
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(64)
        port = listener.getsockname()[1]
        async def connect_once():
            client = AsyncThriftClient(service, "127.0.0.1", port)
            await client.open()
            await client.close()

        loops = [asyncio.new_event_loop() for _ in range(40)]  # alive at once: all at different addresses
        try:
            for loop in loops:
                loop.run_until_complete(connect_once())
                listener.accept()[0].close()
        finally:
            for loop in loops:
                loop.close()


def traffic(gen, port, seconds, seed):
    until = time.monotonic() + seconds
    counts, errors = [], []
    threads = [threading.Thread(target=caller, args=(kind, gen, port, until, random.Random(seed + i), counts, errors))
               for i, kind in enumerate(["apache"] * 3 + ["blocking"] * 3)]
    threads += [threading.Thread(target=async_caller, args=(gen, port, until, random.Random(seed + 10 + i), counts,
                                                             errors)) for i in range(2)]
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
    start_bridge()  # the asyncio client's threads and descriptors outlive the run
    warm_bridge()
    fds, threads, loops = fd_count(), thread_count(), loop_threads()
    with serving(server) as port:
        traffic(gen, port, WARM_UP, 1)
        gc.collect()
        warm = status_kib("VmRSS")
        calls, errors = traffic(gen, port, SOAK, 100)
        assert errors == []
        assert calls > 1000
        # Idle pool threads retire after 10 s, each stopping and joining its loop.
        wait_until(lambda: loop_threads() == loops + 2, timeout=20)
    assert (thread_count(), loop_threads()) == (threads, loops)
    wait_until(lambda: fd_count() <= fds)
    gc.collect()
    assert status_kib("VmRSS") <= warm * 1.1, (status_kib("VmRSS"), warm)
    err = capfd.readouterr().err
    assert "connection error" not in err and "python asyncio worker" not in err, err

"""Helpers for tests that run a ThriftServer: free ports, waiting for a run
to bind or end, or for a process to end, raw framed exchanges, threads run and joined, and thread,
descriptor and memory counts; and pieces of the scripts they run."""

import contextlib
import os
import re
import socket
import struct
import subprocess
import threading
import time


# Defines say() for a fresh interpreter's script: it writes a line of the
# script's own output in one write. A server's threads write their status
# lines to the same standard output at any time, and a print() that makes
# separate writes (unbuffered, as under PYTHONUNBUFFERED) lets one of them
# land inside the script's line.
SAY = """
import os as _os
def say(*values):
    _os.write(1, (" ".join(map(str, values)) + "\\n").encode())
"""

# Defines serve_on_free_port(server) for a fresh interpreter's script: it
# starts a run on a free port of 127.0.0.1 and returns the port once the
# run is running; raises when it is not within 10 s (a run that failed to
# bind never is).
SERVE_ON_FREE_PORT = """
import socket as _socket, time as _time
def serve_on_free_port(server):
    with _socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    server.serve("127.0.0.1", port)
    deadline = _time.monotonic() + 10
    while not server.is_running():
        if _time.monotonic() > deadline:
            raise AssertionError(f"the run on 127.0.0.1:{port} was not running 10 s after serve()")
        _time.sleep(0.01)
    return port
"""


# What asyncio's debug mode (-X dev, PYTHONDEVMODE=1) prints of its own
# accord: a callback that ran for 0.1 s or more, which any callback may on
# a loaded machine.
SLOW_CALLBACK = re.compile(r"Executing <.*> took \d+\.\d+ seconds")


def problems(err):
    """The lines of standard error output `err`, but for asyncio's
    debug-mode reports of slow callbacks."""
    return [line for line in err.splitlines() if not SLOW_CALLBACK.fullmatch(line)]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def finish(proc, timeout=30):
    """A process's output (stdout, stderr) once it ends; killed, and the test
    failed, when it does not end in time."""
    try:
        return proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        raise AssertionError(f"the process did not end in {timeout} s; output: {out!r} {err!r}") from None


def wait_until(cond, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not cond():
        if time.monotonic() > deadline:
            raise AssertionError("condition not reached in time")
        time.sleep(0.002)


# x86-64 system calls that wait for I/O: read, poll, select, recvfrom,
# epoll_wait, pselect6, ppoll, epoll_pwait, epoll_pwait2.
IO_WAITS = {0, 7, 23, 45, 232, 270, 271, 281, 441}


def io_waiting(pid, tid):
    """True while thread `tid` of process `pid` is blocked in a system call
    that waits for I/O."""
    with open(f"/proc/{pid}/task/{tid}/syscall") as f:
        first = f.read().split()[0]
    return first != "running" and int(first) in IO_WAITS


def wait_blocked(pid, tid=None, timeout=10.0):
    """Waits until thread `tid` of process `pid` (by default its main thread)
    is blocked in a system call that waits for I/O, where a signal
    interrupts it."""
    wait_until(lambda: io_waiting(pid, tid or pid), timeout)


def status_kib(key):
    """A size from /proc/self/status in KiB: "VmRSS" now, "VmHWM" at its peak."""
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(key + ":"))


def start_bridge():
    """Starts the asyncio client's process-wide threads, which outlive any
    run, before serving() notes the threads that are not the run's."""
    import asyncio
    from quillwire import AsyncThriftClient, ThriftParser
    parser = ThriftParser()
    parser.parse("service Svc { void ping() }")

    async def close():
        await AsyncThriftClient(parser.get_service("Svc"), "127.0.0.1", 1).close()
    asyncio.run(close())


def thread_count():
    return len(os.listdir("/proc/self/task"))


def fd_count():
    return len(os.listdir("/proc/self/fd"))


def thread_ids():
    """This process's threads. Set against an earlier set it gives the
    threads started since, which a count does not when other threads end
    meanwhile (another run's idle pool thread retires at any time)."""
    return set(os.listdir("/proc/self/task"))


def named_threads(name, pid="self"):
    """The threads of process `pid` whose name, as the OS keeps it (its
    first 15 bytes), is `name`."""
    found = set()
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                if f.read() == name + "\n":
                    found.add(tid)
        except (FileNotFoundError, ProcessLookupError):  # ended meanwhile
            pass
    return found


def loop_ids(pid="self"):
    """Threads of the server's asyncio loops: named "quillwire-pyo3-python-loop"."""
    return named_threads("quillwire-pyo3-", pid)


def loop_threads():
    return len(loop_ids())


FUTEX = 202  # x86-64


def bridge_idle():
    """True while every thread of the asyncio client's bridge waits for
    work (for events, or on its context's condition variable while it never
    had a socket): everything posted to it so far has run as far as it can."""
    def waiting(tid):
        with open(f"/proc/self/task/{tid}/syscall") as f:
            first = f.read().split()[0]
        return first != "running" and int(first) in IO_WAITS | {FUTEX}
    return all(waiting(tid) for tid in named_threads("quillwire-io"))


def held_connections(pid, port):
    """How many TCP connections on local `port` process `pid` still holds
    a descriptor of."""
    inodes = set()
    for table in ("tcp", "tcp6"):
        if not os.path.exists(f"/proc/{pid}/net/{table}"):  # no IPv6
            continue
        with open(f"/proc/{pid}/net/{table}") as f:
            next(f)
            for line in f:
                fields = line.split()
                if int(fields[1].rsplit(":", 1)[1], 16) == port and fields[3] != "0A":  # not the listener
                    inodes.add(fields[9])
    held = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            link = os.readlink(f"/proc/{pid}/fd/{fd}")
        except FileNotFoundError:  # closed meanwhile
            continue
        held += link.startswith("socket:[") and link[8:-1] in inodes
    return held


def run_threads(target, args_list):
    """Runs target(*args) on a thread per entry of args_list, joins them all,
    re-raises the first error, and returns the results in order."""
    results, errors = [None] * len(args_list), []

    def run(i, args):
        try:
            results[i] = target(*args)
        except BaseException as e:  # re-raised below
            errors.append(e)
    threads = [threading.Thread(target=run, args=(i, args)) for i, args in enumerate(args_list)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]
    return results


@contextlib.contextmanager
def serving(server, host="127.0.0.1"):
    """Serves on a free port until the block ends, then waits until every
    thread of the run has ended; yields the port."""
    before = thread_ids()
    port = free_port()
    server.serve(host, port)
    wait_until(server.is_running)
    try:
        yield port
    finally:
        server.stop()
        wait_until(lambda: thread_ids() <= before)


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def recv_exact(s, n):
    out = b""
    while len(out) < n:
        chunk = s.recv(n - len(out))
        if not chunk:
            raise EOFError(f"closed after {len(out)} of {n} bytes")
        out += chunk
    return out


def framed(message):
    return struct.pack(">i", len(message)) + message


def recv_frame(s):
    (n,) = struct.unpack(">i", recv_exact(s, 4))
    return recv_exact(s, n)


def closed_by_peer(s, timeout=10):
    """True when the peer closes without sending anything more."""
    s.settimeout(timeout)
    try:
        return s.recv(1) == b""
    except ConnectionResetError:
        return True


def binary_header(name, seqid, mtype=1):
    raw = name.encode()
    return struct.pack(">HBBi", 0x8001, 0, mtype, len(raw)) + raw + struct.pack(">i", seqid)

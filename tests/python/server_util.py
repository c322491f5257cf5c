"""Helpers for tests that run a ThriftServer: free ports, waiting for a run
to bind or end, or for a process to end, raw framed exchanges, threads run and joined, and thread,
descriptor and memory counts."""

import contextlib
import os
import socket
import struct
import subprocess
import threading
import time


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


def wait_blocked(pid, tid=None, timeout=10.0):
    """Waits until thread `tid` of process `pid` (by default its main thread)
    is blocked in a system call that waits for I/O, where a signal
    interrupts it."""
    def blocked():
        with open(f"/proc/{pid}/task/{tid or pid}/syscall") as f:
            first = f.read().split()[0]
        return first != "running" and int(first) in IO_WAITS
    wait_until(blocked, timeout)


def status_kib(key):
    """A size from /proc/self/status in KiB: "VmRSS" now, "VmHWM" at its peak."""
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(key + ":"))


def start_bridge():
    """Starts the asyncio client's process-wide threads, which outlive any
    run, before serving() counts the threads a run leaves behind."""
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


def loop_threads():
    """Threads of the server's asyncio loops: named "quillwire-pyo3-python-loop",
    of which the OS keeps the first 15 bytes."""
    n = 0
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                n += f.read() == "quillwire-pyo3-\n"
        except (FileNotFoundError, ProcessLookupError):  # ended meanwhile
            pass
    return n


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
    before = thread_count()
    port = free_port()
    server.serve(host, port)
    wait_until(server.is_running)
    try:
        yield port
    finally:
        server.stop()
        wait_until(lambda: thread_count() <= before)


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

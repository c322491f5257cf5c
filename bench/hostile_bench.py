"""Round-trip times of an ordinary client while hostile clients hit the
same server (random bytes, 2 GB frame claims, deep nesting, huge list
headers, requests cut at every byte, slowloris HTTP tokens, 10,000
connections opened and dropped), against the same client on a quiet server.
The target: p99 under load within 2x the quiet p99 plus 1 ms.

Run with ./dev bench hostile_bench [rounds]
"""
import os
import socket
import subprocess
import sys
import time

from quillwire import ThriftParser, ThriftServer

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(HERE, "..", "tests", "python")
HOSTILE = os.path.join(TESTS, "hostile_peer.py")
sys.path.insert(0, TESTS)

from server_util import binary_header, framed, recv_frame, serving  # noqa: E402

ADD = framed(binary_header("add", 1) + bytes.fromhex("08000100000001 08000200000002 00"))


def round_trips(port, n):
    times = []
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for _ in range(n):
            t = time.perf_counter()
            s.sendall(ADD)
            recv_frame(s)
            times.append(time.perf_counter() - t)
    return times


def p99(times):
    return sorted(times)[int(len(times) * 0.99)]


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    parser = ThriftParser()
    parser.parse("service Svc { i32 add(1: i32 a, 2: i32 b) }")
    server = ThriftServer(parser.get_service("Svc"), workers=2)
    server.register_handler("add", lambda a, b: a + b)
    server.register_http_handler(lambda sock: sock.close())
    with serving(server) as port:
        round_trips(port, 500)
        print(f"{'round':>5}{'quiet p99':>12}{'loaded p99':>13}{'calls under load':>18}{'loaded / (2 quiet + 1 ms)':>28}")
        for r in range(rounds):
            quiet = p99(round_trips(port, 2000))
            peer = subprocess.Popen([sys.executable, HOSTILE, str(port)], stdout=subprocess.PIPE,
                                    stderr=subprocess.DEVNULL, text=True)
            busy = []
            while peer.poll() is None:
                busy += round_trips(port, 100)
            peer.communicate(timeout=60)
            loaded = p99(busy)
            print(f"{r + 1:>5}{quiet * 1e3:>9.3f} ms{loaded * 1e3:>10.3f} ms{len(busy):>18}"
                  f"{loaded / (2 * quiet + 0.001):>28.2f}")


if __name__ == "__main__":
    main()

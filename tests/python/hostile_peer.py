"""Hostile traffic against a server on 127.0.0.1:PORT, one kind after the
other; prints "done N" with the number of connections that may end with
an error line. Run as: hostile_peer.py PORT"""

import os
import random
import socket
import struct
import sys
import time

# A script's own folder is not on sys.path under -P or PYTHONSAFEPATH.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from server_util import binary_header, framed  # noqa: E402

port = int(sys.argv[1])
rng = random.Random(7)
may_report = 0


def conn():
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))  # reset on close
    return s


def send_and_drop(data):
    with conn() as s:
        s.sendall(data)


# Random bytes, framed and not.
for i in range(50):
    send_and_drop(os.urandom(rng.randrange(1, 300)))
    send_and_drop(framed(os.urandom(rng.randrange(1, 300))))
    may_report += 2

# Frames claiming 2 GB, held open while a little arrives.
claims = [conn() for _ in range(10)]
for s in claims:
    s.sendall(b"\x7f\xff\xff\xff" + os.urandom(1000))

# Nesting 1,000,000 deep in an unknown argument field.
send_and_drop(framed(binary_header("add", 1) + b"\x0c\x00\x03" + b"\x0c\x00\x01" * 1_000_000))
may_report += 1

# A list header with count 2^31-1 and element type STOP, answered at once.
with conn() as s:
    s.sendall(framed(binary_header("add", 1) + b"\x0f\x00\x03\x00\x7f\xff\xff\xff\x00"))
    s.recv(100)

# A request cut at every byte.
request = framed(binary_header("add", 1) + b"\x08\x00\x01\x00\x00\x00\x01\x08\x00\x02\x00\x00\x00\x02\x00")
for cut in range(len(request)):
    send_and_drop(request[:cut])

# Slowloris: partial HTTP tokens, held.
slow = [conn() for _ in range(20)]
for s in slow:
    s.sendall(b"PO")

# 10,000 connections opened and dropped.
for _ in range(10_000):
    conn().close()

time.sleep(0.2)
for s in claims + slow:
    s.close()
print("done", may_report, flush=True)

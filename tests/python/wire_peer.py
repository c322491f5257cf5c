"""A small Thrift peer for client tests, in-process on 127.0.0.1: it reads
each request (framed, or buffered JSON), hands it to `answer`, and sends
back what that returns. It speaks the three protocols of this system, so it
can stand in for a server where no other peer speaks compact or JSON."""

import asyncio
import json
import socket
import struct
import threading

from quillwire import ProtocolType, TransportType
from server_util import recv_exact, recv_frame

CALL, REPLY, EXCEPTION, ONEWAY = 1, 2, 3, 4


def zigzag_varint(n):
    n = ((n << 1) ^ (n >> 31)) & 0xFFFFFFFF
    out = bytearray()
    while n >= 0x80:
        out.append(n & 0x7F | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def message(protocol, mtype, name, seqid, body):
    """A whole message: the header of `protocol`, then `body` (an encoded
    struct, as ThriftStruct.serialize_with_protocol gives it)."""
    if protocol is ProtocolType.Binary:
        n = name.encode()
        return struct.pack(">Ii", 0x80010000 | mtype, len(n)) + n + struct.pack(">i", seqid) + body
    if protocol is ProtocolType.Compact:
        n = name.encode()
        return bytes([0x82, mtype << 5 | 1]) + zigzag_varint(seqid) + zigzag_varint(len(n)) + n + body
    return b"[1," + json.dumps(name).encode() + b",%d,%d," % (mtype, seqid) + body + b"]"


def nested_lists(protocol, levels, field):
    """A struct body whose field `field` holds `levels` nested lists, the
    innermost holding the one i32 0, as a peer writes it."""
    if protocol is ProtocolType.Binary:
        return (b"\x0f" + struct.pack(">h", field) + b"\x0f\x00\x00\x00\x01" * (levels - 1)
                + b"\x08\x00\x00\x00\x01\x00\x00\x00\x00" + b"\x00")
    if protocol is ProtocolType.Compact:
        head = bytes([field << 4 | 9]) if 0 < field < 16 else b"\x09" + struct.pack(">h", field)
        return head + b"\x19" * (levels - 1) + b"\x15\x00" + b"\x00"
    return (b'{"%d":["lst",' % field + b'["lst",1,' * (levels - 1) + b'["i32",1,0]'
            + b"]" * (levels - 1) + b"]}")


def nested_value(levels):
    """The value of nested_lists: `levels` nested lists around 0."""
    v = [0]
    for _ in range(levels - 1):
        v = [v]
    return v


def nested_type(levels):
    """The IDL type of nested_lists."""
    return "list<" * levels + "i32" + ">" * levels


class Request:
    """One request as read: its protocol (told by the first byte), header
    fields, the argument struct's bytes, and the raw message."""

    def __init__(self, raw):
        self.raw = raw
        if raw[:1] == b"\x80":
            self.protocol = ProtocolType.Binary
            word, n = struct.unpack(">Ii", raw[:8])
            self.type = word & 0xFF
            self.name = raw[8:8 + n].decode()
            self.seqid, = struct.unpack(">i", raw[8 + n:12 + n])
            self.body = raw[12 + n:]
        elif raw[:1] == b"\x82":
            self.protocol = ProtocolType.Compact
            self.type = raw[1] >> 5
            pos, values = 2, []
            for _ in range(2):
                shift = value = 0
                while True:
                    b = raw[pos]
                    pos += 1
                    value |= (b & 0x7F) << shift
                    shift += 7
                    if b < 0x80:
                        break
                values.append((value >> 1) ^ -(value & 1))
            self.seqid, n = values
            self.name = raw[pos:pos + n].decode()
            self.body = raw[pos + n:]
        else:
            self.protocol = ProtocolType.JSON
            _, self.name, self.type, self.seqid, body = json.loads(raw)
            self.body = json.dumps(body, separators=(",", ":")).encode()


class Raw(bytes):
    """Bytes sent as they are, without a frame."""


class Cut(bytes):
    """Bytes sent as they are, then the connection closes."""


CLOSE = object()   # answer: close the connection
SILENT = object()  # answer: send nothing, keep reading


class Peer:
    """Serves every connection on a thread of its own. `answer(request)`
    returns the reply message (framed per transport), a Raw or Cut, CLOSE,
    SILENT or None (the same as SILENT). `requests` keeps what arrived,
    unless `record` is false. `listener`, when given, is a listening socket
    to serve instead of a new one on 127.0.0.1."""

    def __init__(self, answer, transport=TransportType.Framed, record=True, listener=None):
        self.answer, self.transport, self.record = answer, transport, record
        self.requests = []
        self.connections = 0  # accepted so far
        self.closed = 0       # closed by the client
        self.listener = listener or socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self._socks = set()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            self.connections += 1
            self._socks.add(sock)
            threading.Thread(target=self._serve, args=(sock,), daemon=True).start()

    def _read_buffered(self, sock):
        """One unframed message, binary or JSON (told by its first byte)."""
        buf = bytearray()

        def take(n):
            data = recv_exact(sock, n)
            buf.extend(data)
            return data

        def value(t):
            if t in (2, 3, 4, 6, 8, 10):
                take({2: 1, 3: 1, 4: 8, 6: 2, 8: 4, 10: 8}[t])
            elif t == 11:
                take(struct.unpack(">i", take(4))[0])
            elif t == 12:
                fields()
            elif t == 13:
                k, v, n = struct.unpack(">BBi", take(6))
                for _ in range(n):
                    value(k)
                    value(v)
            elif t in (14, 15):
                e, n = struct.unpack(">Bi", take(5))
                for _ in range(n):
                    value(e)

        def fields():
            while (t := take(1)[0]) != 0:
                take(2)
                value(t)

        def json_rest():
            depth, in_str, esc = 1, False, False  # the opening bracket is taken
            while True:
                c = take(1)[0]
                if in_str:
                    if esc:
                        esc = False
                    elif c == 0x5C:
                        esc = True
                    elif c == 0x22:
                        in_str = False
                elif c == 0x22:
                    in_str = True
                elif c in b"[{":
                    depth += 1
                elif c in b"]}":
                    depth -= 1
                    if depth == 0:
                        return

        try:
            while take(1) in (b" ", b"\t", b"\r", b"\n"):
                del buf[:]
            if buf[0] == 0x80:
                take(3)
                take(struct.unpack(">i", take(4))[0] + 4)
                fields()
            else:
                json_rest()
        except EOFError:
            return None
        return bytes(buf)

    def _serve(self, sock):
        try:
            self._serve_one(sock)
        finally:
            self._socks.discard(sock)

    def _serve_one(self, sock):
        with sock:
            while True:
                try:
                    raw = recv_frame(sock) if self.transport == TransportType.Framed else self._read_buffered(sock)
                except EOFError:
                    raw = None
                except OSError:
                    return
                if raw is None:
                    self.closed += 1
                    return
                request = Request(raw)
                if self.record:
                    self.requests.append(request)
                reply = self.answer(request)
                if reply is CLOSE:
                    return
                if reply is None or reply is SILENT:
                    continue
                if not isinstance(reply, (Raw, Cut)) and self.transport == TransportType.Framed:
                    reply = struct.pack(">i", len(reply)) + reply
                try:
                    sock.sendall(reply)
                except OSError:
                    return
                if isinstance(reply, Cut):
                    return

    def close(self):
        # Closing alone does not wake a thread blocked in accept().
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()
        for s in list(self._socks):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class AsyncFacade:
    """An AsyncThriftClient driven from blocking test code: each method runs
    the awaitable to completion on a loop of the facade's own."""

    def __init__(self, *args, **kwargs):
        from quillwire import AsyncThriftClient
        self.loop = asyncio.new_event_loop()
        self.client = AsyncThriftClient(*args, **kwargs)

    def _run(self, make):
        async def run():
            return await make()
        return self.loop.run_until_complete(run())

    def open(self):
        return self._run(self.client.open)

    def close(self):
        return self._run(self.client.close)

    def call(self, method_name, /, **kwargs):
        return self._run(lambda: self.client.call(method_name, **kwargs))

    def is_open(self):
        return self.client.is_open()

    def set_parser(self, parser):
        return self.client.set_parser(parser)

    def __getattr__(self, name):
        return getattr(self.client, name)

    def __setattr__(self, name, value):
        if name in ("transport", "protocol"):
            setattr(self.client, name, value)
        else:
            super().__setattr__(name, value)

    def dispose(self):
        self.loop.close()


def make_client(kind, *args, **kwargs):
    """A ThriftClient ("blocking") or an AsyncFacade ("async")."""
    from quillwire import ThriftClient
    return ThriftClient(*args, **kwargs) if kind == "blocking" else AsyncFacade(*args, **kwargs)

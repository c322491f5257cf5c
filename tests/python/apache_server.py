"""Apache Thrift's TThreadPoolServer serving the Interop service of
interop.thrift, for interop tests and benchmarks. Prints its port, then
serves until killed.

usage: apache_server.py GEN_DIR framed|buffered [THREADS]
"""
import sys

sys.path.insert(0, sys.argv[1])

from qw_interop import Interop  # noqa: E402
from qw_interop.ttypes import Oops  # noqa: E402
from thrift.protocol import TBinaryProtocol  # noqa: E402
from thrift.server import TServer  # noqa: E402
from thrift.transport import TSocket, TTransport  # noqa: E402


class Handler:
    def __init__(self):
        self.note = ""

    def __getattr__(self, name):
        if name.startswith("echo_"):
            return lambda v: v
        raise AttributeError(name)

    def add(self, a, b):
        return a + b

    def describe(self, i, s, ps):
        return f"{i} {s} {[(p.x, p.y) for p in ps]}"

    def nothing(self):
        pass

    def remember(self, note):
        self.note = note

    def recall(self):
        return self.note

    def fail(self, why, code):
        raise Oops(why=why, code=code)


def main():
    transports = {"framed": TTransport.TFramedTransportFactory, "buffered": TTransport.TBufferedTransportFactory}
    socket = TSocket.TServerSocket(host="127.0.0.1", port=0)
    server = TServer.TThreadPoolServer(Interop.Processor(Handler()), socket, transports[sys.argv[2]](),
                                       TBinaryProtocol.TBinaryProtocolAcceleratedFactory(), daemon=True)
    server.setNumThreads(int(sys.argv[3]) if len(sys.argv) > 3 else 10)
    socket.listen()
    socket.listen = lambda: None  # serve() listens again otherwise
    print("listening on", socket.handle.getsockname()[1], flush=True)
    server.serve()


main()

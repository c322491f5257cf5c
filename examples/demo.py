"""A short tour of quillwire: parse IDL, encode a value in the three
protocols, print the bytes and decode them back."""
import quillwire
from quillwire import ProtocolType, ThriftParser

IDL = """
namespace py demo

enum Role { ADMIN = 1, USER = 2 }

struct Address {
  1: string city,
  2: optional string zip,
}

struct User {
  1: required i64 id,
  2: string name,
  3: Role role = 2,
  4: list<string> tags = ["new"],
  5: map<string, Address> addresses,
  6: binary avatar,
}

exception NotFound { 1: string message }

service Users {
  User get(1: i64 id) throws (1: NotFound missing),
  oneway void touch(1: i64 id),
}
"""

print("quillwire:", quillwire.__doc__)
print("classes:", ", ".join(quillwire.__all__))
print()

parser = ThriftParser()
parser.parse(IDL)
print("structs:", parser.list_structs())
print("enums:", {name: parser.get_enum(name) for name in parser.list_enums()})
service = parser.get_service("Users")
print(service)
for method in service.methods:
    print("  ", method, "oneway" if method.oneway else "", [f.name for f in method.arguments])
print()

user = parser.get_struct("User")
print(user)
value = {"id": 42, "name": "Ada", "addresses": {"home": {"city": "London"}}, "avatar": b"\x89PNG"}
for protocol in (ProtocolType.Binary, ProtocolType.Compact, ProtocolType.JSON):
    data = user.serialize_with_protocol(value, protocol)
    back = user.deserialize_with_protocol(data, protocol)
    shown = data.decode() if protocol is ProtocolType.JSON else data.hex(" ")
    print(f"\n{protocol} ({len(data)} bytes): {shown}")
    print("  decoded:", back)

instance = user(id=7, name="Grace")
instance.tags.append("admin")
print("\ninstance:", instance)
print("to_dict:", instance.to_dict())

# Serving: a ThriftServer answers calls from plain Python functions and
# hands plain HTTP requests on the same port to a callback.
import socket
import time

from quillwire import ThriftServer


class NotFound(Exception):
    def __init__(self, message):
        self.message = message


users = {42: {"id": 42, "name": "Ada"}}


def get(id):
    if id not in users:
        raise NotFound(f"no user {id}")  # sent as the declared exception
    return users[id]


def health(sock):
    with sock:
        sock.recv(1024)
        sock.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok")


server = ThriftServer(service, workers=2)
server.set_parser(parser)
server.register_handler("get", get)
server.register_http_handler(health)
with socket.socket() as s:
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
server.serve("127.0.0.1", port)
deadline = time.monotonic() + 10
while not server.is_running():
    if time.monotonic() > deadline:
        raise SystemExit("the server did not start")
    time.sleep(0.01)

with socket.create_connection(("127.0.0.1", port)) as s:
    s.sendall(b"GET /health HTTP/1.0\r\n\r\n")
    print("\nhealth check:", s.recv(1024).split(b"\r\n")[0].decode())

# Calling it: a blocking client, then an asyncio client with calls in flight.
import asyncio

from quillwire import AsyncThriftClient, ThriftClient

with ThriftClient(service, "127.0.0.1", port) as client:
    client.set_parser(parser)
    print("get(42) ->", client.call("get", id=42))
    try:
        client.call("get", id=7)
    except RuntimeError as e:
        print("get(7) ->", e)
    print("touch(42) ->", client.call("touch", id=42), "(oneway: no reply)")


async def many():
    async with AsyncThriftClient(service, "127.0.0.1", port) as client:
        client.set_parser(parser)
        found = await asyncio.gather(*(client.call("get", id=42) for _ in range(5)))
        return [u.name for u in found]

print("5 asyncio calls ->", asyncio.run(many()))
server.stop()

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

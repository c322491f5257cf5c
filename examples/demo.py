"""A short tour of quillwire."""
import quillwire
from quillwire import ProtocolType, TransportType

print("quillwire:", quillwire.__doc__)
print("classes:", ", ".join(quillwire.__all__))
print("protocols:", ProtocolType.Binary, ProtocolType.Compact, ProtocolType.JSON)
print("transports:", TransportType.Framed, TransportType.Buffered)

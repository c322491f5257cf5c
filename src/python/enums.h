// ProtocolType and TransportType: small enumerations with one shared
// object per member.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>

#include "python/ref.h"

namespace quillwire::python {

inline constexpr std::uint8_t kProtocolBinary = 0;
inline constexpr std::uint8_t kProtocolCompact = 1;
inline constexpr std::uint8_t kProtocolJson = 2;
inline constexpr std::uint8_t kTransportFramed = 0;
inline constexpr std::uint8_t kTransportBuffered = 1;

/// The class objects (borrowed), created on first use; null with an exception on failure.
PyTypeObject* protocol_type_type() noexcept;
PyTypeObject* transport_type_type() noexcept;

/// The shared member object for a code (new reference).
Ref protocol_member(std::uint8_t code) noexcept;
Ref transport_member(std::uint8_t code) noexcept;

/// The code held by a member, or nothing when `o` is not of the class.
std::optional<std::uint8_t> protocol_code(PyObject* o) noexcept;
std::optional<std::uint8_t> transport_code(PyObject* o) noexcept;

/// "Framed" or "Buffered".
const char* transport_name(std::uint8_t code) noexcept;

}  // namespace quillwire::python

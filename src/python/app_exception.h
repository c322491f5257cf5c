// ThriftApplicationException: an application error that the remote side
// reported, as a native Exception subclass.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string_view>

namespace quillwire::python {

/// The class object (borrowed), created on first use; null with an exception on failure.
PyTypeObject* application_exception_type() noexcept;

/// Sets ThriftApplicationException(message, type) as the current exception,
/// made as calling the class with those two values makes it.
void raise_application_exception(std::string_view message, std::int32_t type) noexcept;

}  // namespace quillwire::python

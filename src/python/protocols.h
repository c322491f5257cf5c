// BinaryProtocol, CompactProtocol and JSONProtocol classes.
#pragma once

#include <Python.h>

namespace quillwire::python {

PyTypeObject* binary_protocol_type() noexcept;
PyTypeObject* compact_protocol_type() noexcept;
PyTypeObject* json_protocol_type() noexcept;

}  // namespace quillwire::python

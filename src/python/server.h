// ThriftServer: serves one service over TCP from Python handlers.
#pragma once

#include <Python.h>

namespace quillwire::python {

PyTypeObject* thrift_server_type() noexcept;

}  // namespace quillwire::python

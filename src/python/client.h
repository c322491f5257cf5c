// The two client classes.
#pragma once

#include <Python.h>

namespace quillwire::python {

/// ThriftClient and AsyncThriftClient (borrowed), created on first use;
/// null with an exception on failure.
PyTypeObject* thrift_client_type() noexcept;
PyTypeObject* async_thrift_client_type() noexcept;

}  // namespace quillwire::python

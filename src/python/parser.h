// ThriftParser: the Python entry to the IDL front end.
#pragma once

#include <Python.h>

#include <memory>

#include "python/errors.h"
#include "python/core.h"

namespace quillwire::python {

PyTypeObject* thrift_parser_type() noexcept;

/// A fresh registry from a ThriftParser's current document, taken under
/// shared use (refused while a parse is in progress).
Result<std::shared_ptr<const StructRegistry>> parser_struct_map(PyObject* parser);

}  // namespace quillwire::python

// The read-only definition classes: ThriftStruct, ThriftField,
// PyThriftService and PyThriftMethod.
#pragma once

#include <Python.h>

#include <string>
#include <vector>

#include "python/errors.h"
#include "codec/service.h"
#include "python/core.h"

namespace quillwire::python {

PyTypeObject* thrift_struct_type() noexcept;
PyTypeObject* thrift_field_type() noexcept;
PyTypeObject* thrift_service_type() noexcept;
PyTypeObject* thrift_method_type() noexcept;

Result<Ref> make_thrift_struct(StructDef def);
Result<Ref> make_thrift_field(ast::ThriftField field);
Result<Ref> make_thrift_service(ServiceDef service);
Result<Ref> make_thrift_method(MethodDef method);

/// A new list of ThriftField objects.
Result<Ref> field_list(const std::vector<ast::ThriftField>& fields);

/// The definition held by a ThriftStruct / PyThriftService, or null.
const StructDef* struct_def_of(PyObject* o) noexcept;
const ServiceDef* service_def_of(PyObject* o) noexcept;

}  // namespace quillwire::python

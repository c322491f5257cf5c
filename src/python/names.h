// Interned Python strings for a definition's field names, made once per
// definition and shared by every encode, decode and to_dict.
#pragma once

#include <Python.h>

#include <vector>

#include "python/core.h"

namespace quillwire::python {

struct FieldNameObjects {
    std::vector<PyObject*> names;  // owned, parallel to StructShape::fields
};

/// Lets definitions release their field-name strings; called once at import.
void install_field_name_release() noexcept;

/// The shape's field-name strings; null with an exception set on failure.
const FieldNameObjects* field_name_objects(const StructShape& shape) noexcept;

}  // namespace quillwire::python

// ThriftStructInstance: one struct value whose fields are Python objects
// or typed values converted on first read.
#pragma once

#include <Python.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "python/borrow.h"
#include "python/errors.h"
#include "python/ref.h"
#include "python/registry.h"

namespace quillwire::python {

using ValueMap = std::map<std::string, ast::ThriftValue, std::less<>>;
using PyValueMap = std::map<std::string, Ref, std::less<>>;

struct InstanceState {
    BorrowFlag guard;
    std::string struct_name;
    std::shared_ptr<const std::vector<std::string>> field_names;
    std::shared_ptr<const StructShape> shape;  // the definition's field tables; null when free-standing
    std::shared_ptr<const StructRegistry> registry;
    ValueMap values;       // typed values not read yet
    PyValueMap py_values;  // Python values; they take precedence

    /// A name is a field: by the definition's map, else by the name list.
    bool is_valid_field(std::string_view name) const noexcept;
};

PyTypeObject* struct_instance_type() noexcept;

/// The state of an instance, or null when `o` is none.
InstanceState* instance_state(PyObject* o) noexcept;

/// An instance of a definition: its name, field tables and registry, with
/// the given values and no Python values.
Result<Ref> make_instance(const StructDef& def, ValueMap values = {});

/// An instance with every member given.
Result<Ref> make_instance(InstanceState state);

/// An instance of a definition with declared defaults as typed values.
Result<Ref> new_instance_with_defaults(const StructDef& def);

}  // namespace quillwire::python

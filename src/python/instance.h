// ThriftStructInstance: one struct value whose fields are Python objects,
// typed values, or checked wire bytes that become Python objects on first
// read.
#pragma once

#include <Python.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/types.h"
#include "python/borrow.h"
#include "python/errors.h"
#include "python/ref.h"
#include "python/registry.h"

namespace quillwire::python {

using ValueMap = std::map<std::string, ast::ThriftValue, std::less<>>;

/// One field's storage. A Python value takes precedence; otherwise a typed
/// value (a declared default or converted data) or the field's checked wire
/// bytes, both turned into a Python value when first read.
struct FieldSlot {
    Ref py;
    std::shared_ptr<const ast::ThriftValue> typed;
    protocol::Bytes raw;  // points into the instance's `source`
    bool has_raw = false;

    bool has_lazy() const noexcept { return typed || has_raw; }
};

struct InstanceState {
    BorrowFlag guard;
    std::string struct_name;
    std::shared_ptr<const std::vector<std::string>> field_names;
    std::shared_ptr<const StructShape> shape;  // the definition's field tables; null when free-standing
    std::shared_ptr<const StructRegistry> registry;
    /// Parallel to `*field_names`; a repeated name uses the slot of its last occurrence.
    std::vector<FieldSlot> slots;
    Ref source;                  // bytes object that raw slots point into
    std::uint8_t protocol = 0;  // protocol of the raw slots

    /// Slot of a field name: by the definition's map, else by the name list.
    std::optional<std::size_t> slot_index(std::string_view name) const noexcept;
    bool is_valid_field(std::string_view name) const noexcept { return slot_index(name).has_value(); }
};

PyTypeObject* struct_instance_type() noexcept;

/// The state of an instance, or null when `o` is none.
InstanceState* instance_state(PyObject* o) noexcept;

/// A state for a definition: its name, field tables, registry and empty slots.
InstanceState instance_of(const StructDef& def);

/// An instance holding `state`.
Result<Ref> make_instance(InstanceState state);

/// An instance of a definition with typed values by field name.
Result<Ref> make_instance(const StructDef& def, ValueMap values);

/// An instance of a definition with declared defaults as typed values.
Result<Ref> new_instance_with_defaults(const StructDef& def);

}  // namespace quillwire::python

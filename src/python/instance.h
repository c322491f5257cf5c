// ThriftStructInstance: one struct value whose fields are Python objects,
// typed values, or checked wire bytes that become Python objects on first
// read.
#pragma once

#include <Python.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/types.h"
#include "python/borrow.h"
#include "python/errors.h"
#include "python/ref.h"
#include "python/core.h"

namespace quillwire::python {

using ValueMap = std::map<std::string, ast::ThriftValue, std::less<>>;

/// One field's storage: a Python value, which takes precedence, or the
/// offset and length of its checked wire bytes in the instance's source.
struct FieldSlot {
    static constexpr std::uint32_t kNoRaw = UINT32_MAX;
    Ref py;
    std::uint32_t raw_offset = 0;
    std::uint32_t raw_size = kNoRaw;
};

struct InstanceState {
    BorrowFlag guard;
    std::string struct_name;
    std::shared_ptr<const std::vector<std::string>> field_names;
    std::shared_ptr<const StructShape> shape;  // the definition's field tables; null when free-standing
    std::shared_ptr<const StructRegistry> registry;
    /// Parallel to `*field_names`; a repeated name uses the slot of its last occurrence.
    std::vector<FieldSlot> slots;
    /// Typed values (declared defaults, converted data): empty, or parallel to `slots`.
    std::vector<std::shared_ptr<const ast::ThriftValue>> typed_values;
    Ref source;                  // bytes object that raw slots point into
    std::uint8_t protocol = 0;  // protocol of the raw slots

    /// Slot of a field name: by the definition's map, else by the name list.
    std::optional<std::size_t> slot_index(std::string_view name) const noexcept;
    bool is_valid_field(std::string_view name) const noexcept { return slot_index(name).has_value(); }

    const ast::ThriftValue* typed(std::size_t i) const noexcept {
        return typed_values.empty() ? nullptr : typed_values[i].get();
    }
    void set_typed(std::size_t i, std::shared_ptr<const ast::ThriftValue> v) {
        if (typed_values.empty()) typed_values.resize(slots.size());
        typed_values[i] = std::move(v);
    }
    bool has_raw(std::size_t i) const noexcept { return slots[i].raw_size != FieldSlot::kNoRaw; }
    protocol::Bytes raw(std::size_t i) const noexcept {
        auto* base = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(source.get()));
        return {base + slots[i].raw_offset, slots[i].raw_size};
    }
    /// Drops the typed value and wire bytes of slot i.
    void clear_lazy(std::size_t i) noexcept {
        if (!typed_values.empty()) typed_values[i].reset();
        slots[i].raw_size = FieldSlot::kNoRaw;
    }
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

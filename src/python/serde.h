// The Python-facing value codec: Python objects written against declared
// types, values read into Python objects, typed values turned into Python.
#pragma once

#include <Python.h>

#include <limits>
#include <memory>
#include <string>

#include "protocol/binary.h"
#include "protocol/compact.h"
#include "protocol/json.h"
#include "protocol/types.h"
#include "protocol/wire.h"
#include "python/args.h"
#include "codec/check.h"
#include "codec/codec.h"
#include "python/errors.h"
#include "python/instance.h"
#include "python/names.h"
#include "python/ref.h"
#include "python/core.h"

namespace quillwire::python {

/// A typed value as a Python object; structs become instances that
/// resolve names through `registry`.
Result<Ref> thrift_value_to_py(const ast::ThriftValue& v, const std::shared_ptr<const StructRegistry>& registry);

/// Where lazily decoded fields come from: a bytes object, the start of
/// the span the current reader reads, and the protocol code.
struct LazySource {
    PyObject* bytes;
    const std::uint8_t* base;
    std::uint8_t protocol;
};

/// Which registry a struct read through read_value_with_structs resolves
/// its own body through: the definition's own, or the caller's.
enum class BodyRegistry { Definition, Caller };

/// The Python value of slot i from its checked wire bytes.
Result<Ref> decode_raw_field(const InstanceState& s, std::size_t i);

/// The typed value of slot i from its checked wire bytes.
Result<ast::ThriftValue> raw_field_value(const InstanceState& s, std::size_t i);

/// OSError with a protocol error's display text, optionally prefixed.
Error protocol_os_error(const protocol::ProtocolError& e, const char* prefix = "");
/// Errors of write_thrift_value: depth becomes ValueError, the rest OSError "Write error: {}".
Error write_error(const WriteError& e);
/// ValueError "Maximum nesting depth exceeded".
Error depth_error();

/// "'{}' object is not an instance of '{}'" for numpy-style bools aside.
Result<bool> bool_value(PyObject* v);

/// Bytes of a Binary value: bytes, bytearray, or a sequence of ints 0..255.
/// `scratch` holds the bytes when they are not already contiguous.
Result<protocol::Bytes> binary_value(PyObject* v, std::vector<std::uint8_t>& scratch);

template <protocol::TOutputProtocol W>
Result<void> serialize_struct_any(W& w, std::span<const ast::ThriftField> fields, PyObject* data,
                                  const StructRegistry& registry, Depth& depth,
                                  const FieldNameObjects* names = nullptr);
template <protocol::TOutputProtocol W>
Result<void> write_value_with_structs(W& w, const ast::ThriftType& t, PyObject* value,
                                      const StructRegistry& registry, Depth& depth);

namespace detail {

template <class T>
Result<void> check(protocol::PResult<T>&& r) {
    if (!r) [[unlikely]] {
        if (std::holds_alternative<protocol::DepthExceeded>(r.error().v)) return fail(depth_error());
        return fail(protocol_os_error(r.error()));
    }
    return {};
}

// Walks a dict being written, handing out strong references: writing an
// entry may run Python code that changes the dict.
struct DictCursor {
    PyObject* dict;
    Py_ssize_t pos = 0;
    Py_ssize_t size0;
    Py_ssize_t remaining;

    explicit DictCursor(PyObject* d) : dict(d), size0(PyDict_GET_SIZE(d)), remaining(size0) {}

    /// 1 with the next entry, 0 at the end, -1 with `err` for a changed dict.
    int next(Ref& key, Ref& value, Error& err) {
        if (PyDict_GET_SIZE(dict) != size0) [[unlikely]] {
            err = Error::runtime("dictionary changed size during iteration");
            return -1;
        }
        PyObject *k = nullptr, *v = nullptr;
        int more;
        Py_BEGIN_CRITICAL_SECTION(dict);
        more = PyDict_Next(dict, &pos, &k, &v);
        if (more) {
            Py_INCREF(k);
            Py_INCREF(v);
        }
        Py_END_CRITICAL_SECTION();
        if (!more) return 0;
        key = Ref::steal(k);
        value = Ref::steal(v);
        if (remaining-- == 0) [[unlikely]] {
            err = Error::runtime("dictionary keys changed during iteration");
            return -1;
        }
        return 1;
    }
};

}  // namespace detail

/// Writes a nested struct value of definition `def`.
template <protocol::TOutputProtocol W>
Result<void> write_struct_value(W& w, const StructDef& def, PyObject* value, const StructRegistry& registry,
                                Depth& depth) {
    DepthGuard guard(depth);
    if (!guard) return fail(depth_error());
    if (auto r = detail::check(w.write_struct_begin()); !r) return r;
    const FieldNameObjects* names = field_name_objects(*def.shape);
    if (!names) return fail_raised();
    if (auto r = serialize_struct_any(w, def.shape->fields, value, registry, depth, names); !r) return r;
    if (auto r = detail::check(w.write_field_stop()); !r) return r;
    return detail::check(w.write_struct_end());
}

namespace detail {

// Integer conversion with the interpreter's rules, then the narrower range.
template <class T>
[[gnu::always_inline]] inline Result<T> int_value(PyObject* v) {
    long x = PyLong_AsLong(v);
    if (x == -1 && PyErr_Occurred()) [[unlikely]]
        return fail_raised();
    if constexpr (!std::is_same_v<T, long>) {
        if (!std::in_range<T>(x)) [[unlikely]]
            return fail(out_of_range());
    }
    return static_cast<T>(x);
}

}  // namespace detail

/// Writes a value of a scalar declared type (Bool to Binary).
template <protocol::TOutputProtocol W>
[[gnu::always_inline]] inline Result<void> write_scalar(W& w, ast::TypeKind kind, PyObject* value) {
    using ast::TypeKind;
    switch (kind) {
        case TypeKind::Bool: {
            if (value == Py_True) return detail::check(w.write_bool(true));
            if (value == Py_False) return detail::check(w.write_bool(false));
            auto b = bool_value(value);
            if (!b) return fail(b.error());
            return detail::check(w.write_bool(*b));
        }
        case TypeKind::Byte: {
            auto x = detail::int_value<std::int8_t>(value);
            if (!x) return fail(x.error());
            return detail::check(w.write_byte(*x));
        }
        case TypeKind::I16: {
            auto x = detail::int_value<std::int16_t>(value);
            if (!x) return fail(x.error());
            return detail::check(w.write_i16(*x));
        }
        case TypeKind::I32: {
            auto x = detail::int_value<std::int32_t>(value);
            if (!x) return fail(x.error());
            return detail::check(w.write_i32(*x));
        }
        case TypeKind::I64: {
            auto x = detail::int_value<long>(value);
            if (!x) return fail(x.error());
            return detail::check(w.write_i64(*x));
        }
        case TypeKind::Double: {
            if (PyFloat_CheckExact(value)) return detail::check(w.write_double(PyFloat_AS_DOUBLE(value)));
            auto x = to_double(value);
            if (!x) return fail(x.error());
            return detail::check(w.write_double(*x));
        }
        case TypeKind::String: {
            auto s = to_str(value);
            if (!s) return fail(s.error());
            return detail::check(w.write_string(*s));
        }
        case TypeKind::Binary: {
            if (PyBytes_Check(value))
                return detail::check(w.write_binary(protocol::Bytes(
                    reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(value)),
                    static_cast<std::size_t>(PyBytes_GET_SIZE(value)))));
            std::vector<std::uint8_t> scratch;
            auto b = binary_value(value, scratch);
            if (!b) return fail(b.error());
            return detail::check(w.write_binary(*b));
        }
        default: return fail(Error::value("not a scalar type"));
    }
}

/// Writes a list or set value.
template <protocol::TOutputProtocol W>
Result<void> write_list(W& w, const ast::ThriftType& t, PyObject* value, const StructRegistry& registry,
                        Depth& depth) {
    using ast::TypeKind;
    if (!PyList_Check(value)) return fail(type_mismatch(value, "list"));
    auto n = static_cast<std::size_t>(PyList_GET_SIZE(value));
    auto count = protocol::check_wire_length(n, protocol::WireItem::Container);
    if (!count) return fail(protocol_os_error(count.error()));
    DepthGuard guard(depth);
    if (!guard) return fail(depth_error());
    const ast::ThriftType& elem = t.element();
    if (auto r = detail::check(w.write_list_begin({ttype_of(elem), *count})); !r) return r;
    // Struct elements resolve once for the whole list.
    const StructDef* elem_def = nullptr;
    if (elem.kind == TypeKind::Struct && n > 0) {
        elem_def = registry.find(elem.name);
        if (!elem_def) return fail(Error::value("Unknown struct in schema: " + elem.name));
    }
    const bool scalar = elem.kind <= TypeKind::Binary;
#ifndef Py_GIL_DISABLED
    if (scalar) {
        for (std::size_t i = 0; i < n; ++i) {
            if (static_cast<Py_ssize_t>(i) >= PyList_GET_SIZE(value)) [[unlikely]]
                return fail(Error::runtime("list changed size during iteration"));
            PyObject* item = PyList_GET_ITEM(value, static_cast<Py_ssize_t>(i));
            // Exact builtins convert without running Python code, so the
            // list's own reference is enough; anything else is held.
            Ref held;
            if (!PyLong_CheckExact(item) && !PyFloat_CheckExact(item) && !PyUnicode_CheckExact(item) &&
                !PyBytes_CheckExact(item) && !PyBool_Check(item))
                held = Ref::borrow(item);
            if (auto r = write_scalar(w, elem.kind, item); !r) [[unlikely]]
                return r;
        }
        return detail::check(w.write_list_end());
    }
#endif
    for (std::size_t i = 0; i < n; ++i) {
        // Python code run by a conversion may change the list: a list that
        // shrinks below the count already written is refused.
        Ref item = Ref::steal(PyList_GetItemRef(value, static_cast<Py_ssize_t>(i)));
        if (!item) [[unlikely]] {
            if (!PyErr_ExceptionMatches(PyExc_IndexError)) return fail_raised();
            PyErr_Clear();
            return fail(Error::runtime("list changed size during iteration"));
        }
        auto r = scalar     ? write_scalar(w, elem.kind, item.get())
                 : elem_def ? write_struct_value(w, *elem_def, item.get(), registry, depth)
                            : write_value_with_structs(w, elem, item.get(), registry, depth);
        if (!r) [[unlikely]]
            return r;
    }
    return detail::check(w.write_list_end());
}

/// Writes a map value.
template <protocol::TOutputProtocol W>
Result<void> write_map(W& w, const ast::ThriftType& t, PyObject* value, const StructRegistry& registry,
                       Depth& depth) {
    if (!PyDict_Check(value)) return fail(type_mismatch(value, "dict"));
    auto count = protocol::check_wire_length(static_cast<std::size_t>(PyDict_GET_SIZE(value)),
                                             protocol::WireItem::Container);
    if (!count) return fail(protocol_os_error(count.error()));
    DepthGuard guard(depth);
    if (!guard) return fail(depth_error());
    const ast::ThriftType& kt = t.key();
    const ast::ThriftType& vt = t.value();
    if (auto r = detail::check(w.write_map_begin({ttype_of(kt), ttype_of(vt), *count})); !r) return r;
    auto write = [&](const ast::ThriftType& type, PyObject* v) -> Result<void> {
        if (type.kind <= ast::TypeKind::Binary) return write_scalar(w, type.kind, v);
        return write_value_with_structs(w, type, v, registry, depth);
    };
    detail::DictCursor cursor(value);
    Ref key, item;
    Error err;
    for (;;) {
        int more = cursor.next(key, item, err);
        if (more < 0) return fail(std::move(err));
        if (more == 0) break;
        if (auto r = write(kt, key.get()); !r) return r;
        if (auto r = write(vt, item.get()); !r) return r;
    }
    if (PyDict_GET_SIZE(value) != cursor.size0) return fail(Error::runtime("dictionary changed size during iteration"));
    return detail::check(w.write_map_end());
}

/// Writes `value` under the declared type `t` (no field header).
template <protocol::TOutputProtocol W>
Result<void> write_value_with_structs(W& w, const ast::ThriftType& t, PyObject* value,
                                      const StructRegistry& registry, Depth& depth) {
    using ast::TypeKind;
    switch (t.kind) {
        case TypeKind::List:
        case TypeKind::Set: return write_list(w, t, value, registry, depth);
        case TypeKind::Map: return write_map(w, t, value, registry, depth);
        case TypeKind::Struct: {
            const StructDef* def = registry.find(t.name);
            if (!def) return fail(Error::value("Unknown struct in schema: " + t.name));
            return write_struct_value(w, *def, value, registry, depth);
        }
        default: return write_scalar(w, t.kind, value);
    }
}

/// Writes the fields of an instance or a dict against `fields` (no struct
/// begin, stop or end).
template <protocol::TOutputProtocol W>
Result<void> serialize_struct_any(W& w, std::span<const ast::ThriftField> fields, PyObject* data,
                                  const StructRegistry& registry, Depth& depth, const FieldNameObjects* names) {
    auto field_begin = [&](const ast::ThriftField& f) -> Result<void> {
        auto r = w.write_field_begin({f.id, ttype_of(f.field_type)});
        if (!r) return fail(write_error(WriteError::from(std::move(r.error()))));
        return {};
    };
    auto typed = [&](const ast::ThriftField& f, const ast::ThriftValue& v) -> Result<void> {
        if (auto r = field_begin(f); !r) return r;
        auto r = write_thrift_value(w, v, registry, depth);
        if (!r) return fail(write_error(r.error()));
        return {};
    };
    if (InstanceState* inst = instance_state(data)) {
        auto use = inst->guard.shared();
        if (!use) return fail(use.error());
        for (const ast::ThriftField& f : fields) {
            auto i = inst->slot_index(f.name);
            if (!i) continue;
            const FieldSlot& slot = inst->slots[*i];
            if (slot.py) {
                if (slot.py.get() == Py_None) continue;
                Ref obj = slot.py.copy();
                if (auto r = field_begin(f); !r) return r;
                if (auto r = write_value_with_structs(w, f.field_type, obj.get(), registry, depth); !r) return r;
            } else if (const ast::ThriftValue* tv = inst->typed(*i)) {
                if (auto r = typed(f, *tv); !r) return r;
            } else if (inst->has_raw(*i)) {
                auto v = raw_field_value(*inst, *i);
                if (!v) return fail(v.error());
                if (auto r = typed(f, *v); !r) return r;
            }
        }
        return {};
    }
    if (!PyDict_Check(data)) return fail(type_mismatch(data, "dict"));
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const ast::ThriftField& f = fields[i];
        PyObject* raw = nullptr;
        int found = names ? PyDict_GetItemRef(data, names->names[i], &raw)
                          : PyDict_GetItemStringRef(data, f.name.c_str(), &raw);
        if (found < 0) return fail_raised();
        Ref obj = Ref::steal(raw);
        if (found == 0) {
            if (f.default_value)
                if (auto r = typed(f, *f.default_value); !r) return r;
            continue;
        }
        if (obj.get() == Py_None) {
            if (f.required) return fail(Error::type("Required field '" + f.name + "' cannot be None"));
            continue;
        }
        if (auto r = field_begin(f); !r) return r;
        if (auto r = write_value_with_structs(w, f.field_type, obj.get(), registry, depth); !r) return r;
    }
    return {};
}

namespace detail {
template <class R>
inline constexpr bool kLazy = !std::is_same_v<R, protocol::JSONProtocolReader>;

// A compact bool header's value still unread: the next bool read takes it
// instead of a byte.
template <class R>
bool bool_pending(const R& r) noexcept {
    if constexpr (requires { r.bool_pending(); }) return r.bool_pending();
    else return false;
}
}

/// Reads a struct body into a new instance of `def` whose nested types
/// resolve through `registry`. Binary and compact bodies are checked whole
/// and each field keeps its wire bytes until read; JSON bodies become
/// typed values. The body is read at the caller's level.
template <protocol::TInputProtocol R>
Result<Ref> read_instance(R& r, const StructDef& def, const std::shared_ptr<const StructRegistry>& registry,
                          Depth& depth, const LazySource* src) {
    const StructShape& shape = *def.shape;
    InstanceState state = instance_of(def);
    state.registry = registry;
    if constexpr (detail::kLazy<R>) {
        if (src) {
            auto read_error = [](const IoError& e) { return Error::os("Read error: " + e.to_string()); };
            state.source = Ref::borrow(src->bytes);
            state.protocol = src->protocol;
            auto* source_start = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(src->bytes));
            for (;;) {
                auto h = r.read_field_begin();
                if (!h) return fail(read_error(IoError::invalid_data(h.error().to_string())));
                if (h->field_ttype == protocol::TType::STOP) break;
                auto pos = shape.field_index_by_id.find(h->field_id);
                if (!pos) {
                    if (auto sk = skip_value(r, h->field_ttype, depth); !sk)
                        return fail(read_error(IoError::invalid_data(sk.error().to_string())));
                    continue;
                }
                const ast::ThriftField& field = shape.fields[*pos];
                const std::size_t index = shape.canonical[*pos];
                FieldSlot& slot = state.slots[index];
                slot.py.reset();
                state.clear_lazy(index);  // a repeated id reads over the earlier value
                if (index != *pos || (detail::bool_pending(r) && field.field_type.kind != ast::TypeKind::Bool)) {
                    // Wire bytes are read again later by the slot's field type and
                    // with no bool pending; a field whose slot belongs to a later
                    // field of the same name, or whose value starts while a bool
                    // is pending, is read now.
                    auto v = read_rust_value(r, field.field_type, *registry, depth);
                    if (!v) return fail(read_error(v.error()));
                    state.set_typed(index, std::make_shared<const ast::ThriftValue>(std::move(*v)));
                    continue;
                }
                if (field.field_type.kind == ast::TypeKind::Bool) {
                    // Kept as a Python bool: a compact bool lives in its field header.
                    auto b = r.read_bool();
                    if (!b) return fail(read_error(IoError::invalid_data(b.error().to_string())));
                    slot.py = Ref::borrow(*b ? Py_True : Py_False);
                    continue;
                }
                std::size_t start = r.position();
                if (auto c = check_value(r, field.field_type, *registry, depth); !c) return fail(read_error(c.error()));
                slot.raw_offset = static_cast<std::uint32_t>(src->base + start - source_start);
                slot.raw_size = static_cast<std::uint32_t>(r.position() - start);
            }
            return make_instance(std::move(state));
        }
    }
    {
        auto values = read_struct_fields(r, std::span<const ast::ThriftField>(shape.fields), shape.field_index_by_id,
                                         *registry, depth);
        if (!values) return fail(Error::os("Read error: " + values.error().to_string()));
        for (auto& [name, value] : *values)
            state.set_typed(*state.slot_index(name), std::make_shared<const ast::ThriftValue>(std::move(value)));
    }
    return make_instance(std::move(state));
}

/// Reads a struct body into a new instance of `def`, resolving through the
/// definition's own registry.
template <protocol::TInputProtocol R>
Result<Ref> deserialize_struct_fields_as_instance(R& r, const StructDef& def, Depth& depth, const LazySource* src) {
    return read_instance(r, def, def.registry, depth, src);
}

/// Reads a nested struct value of definition `def` into a new instance.
template <protocol::TInputProtocol R>
Result<Ref> read_struct_value(R& r, const StructDef& def, const std::shared_ptr<const StructRegistry>& registry,
                              Depth& depth, const LazySource* src, BodyRegistry rule) {
    if (auto b = r.read_struct_begin(); !b) return fail(protocol_os_error(b.error()));
    DepthGuard guard(depth);
    if (!guard) return fail(Error::os("Read error: " + depth_exceeded_error().to_string()));
    auto inst = read_instance(r, def, rule == BodyRegistry::Definition ? def.registry : registry, depth, src);
    if (!inst) return inst;
    if (auto e = r.read_struct_end(); !e) return fail(protocol_os_error(e.error()));
    return inst;
}

/// Reads one value of declared type `t` straight into a Python object.
template <protocol::TInputProtocol R>
Result<Ref> read_value_with_structs(R& r, const ast::ThriftType& t, const std::shared_ptr<const StructRegistry>& registry,
                                    Depth& depth, const LazySource* src, BodyRegistry rule = BodyRegistry::Definition) {
    using ast::TypeKind;
    auto value = [](auto&& res, auto make) -> Result<Ref> {
        if (!res) return fail(protocol_os_error(res.error()));
        Ref o = make(*res);
        if (!o) return fail_raised();
        return o;
    };
    switch (t.kind) {
        case TypeKind::Bool: return value(r.read_bool(), [](bool b) { return Ref::borrow(b ? Py_True : Py_False); });
        case TypeKind::Byte: return value(r.read_byte(), [](auto x) { return Ref::steal(PyLong_FromLong(x)); });
        case TypeKind::I16: return value(r.read_i16(), [](auto x) { return Ref::steal(PyLong_FromLong(x)); });
        case TypeKind::I32: return value(r.read_i32(), [](auto x) { return Ref::steal(PyLong_FromLong(x)); });
        case TypeKind::I64: return value(r.read_i64(), [](auto x) { return Ref::steal(PyLong_FromLongLong(x)); });
        case TypeKind::Double: return value(r.read_double(), [](double x) { return Ref::steal(PyFloat_FromDouble(x)); });
        case TypeKind::String: return value(r.read_string(), [](std::string_view s) { return make_str(s); });
        case TypeKind::Binary:
            return value(r.read_binary(), [](protocol::Bytes b) {
                return Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()),
                                                            static_cast<Py_ssize_t>(b.size())));
            });
        case TypeKind::List:
        case TypeKind::Set: {
            DepthGuard guard(depth);
            if (!guard) return fail(Error::os(std::string(kDepthExceeded)));
            auto h = r.read_list_begin();
            if (!h) return fail(protocol_os_error(h.error()));
            // Sized up front only as far as the remaining input could fill.
            Py_ssize_t n = h->count > 0 ? static_cast<Py_ssize_t>(codec::detail::bounded_reserve(r, h->count)) : 0;
            Ref list = Ref::steal(PyList_New(n));
            if (!list) return fail_raised();
            const ast::ThriftType& elem = t.element();
            // Struct elements resolve once for the whole list.
            const StructDef* elem_def = nullptr;
            if (elem.kind == TypeKind::Struct && h->count > 0) {
                elem_def = registry->find(elem.name);
                if (!elem_def) return fail(Error::value("Unknown struct type: " + elem.name));
            }
            for (std::int32_t i = 0; i < h->count; ++i) {
                auto item = elem_def ? read_struct_value(r, *elem_def, registry, depth, src, rule)
                                     : read_value_with_structs(r, elem, registry, depth, src, rule);
                if (!item) return item;
                if (i < n) {
                    PyList_SET_ITEM(list.get(), i, item->release());
                } else if (PyList_Append(list.get(), item->get()) < 0) {
                    return fail_raised();
                }
            }
            if (auto e = r.read_list_end(); !e) return fail(protocol_os_error(e.error()));
            return list;
        }
        case TypeKind::Map: {
            DepthGuard guard(depth);
            if (!guard) return fail(Error::os(std::string(kDepthExceeded)));
            auto h = r.read_map_begin();
            if (!h) return fail(protocol_os_error(h.error()));
            Ref dict = Ref::steal(PyDict_New());
            if (!dict) return fail_raised();
            for (std::int32_t i = 0; i < h->count; ++i) {
                auto k = read_value_with_structs(r, t.key(), registry, depth, src, rule);
                if (!k) return k;
                auto v = read_value_with_structs(r, t.value(), registry, depth, src, rule);
                if (!v) return v;
                if (PyDict_SetItem(dict.get(), k->get(), v->get()) < 0) return fail_raised();
            }
            if (auto e = r.read_map_end(); !e) return fail(protocol_os_error(e.error()));
            return dict;
        }
        case TypeKind::Struct: {
            const StructDef* def = registry->find(t.name);
            if (!def) return fail(Error::value("Unknown struct type: " + t.name));
            return read_struct_value(r, *def, registry, depth, src, rule);
        }
    }
    return fail(Error::value("unsupported type"));
}

/// Encodes a whole struct (a bare body) with the protocol of `code`.
Result<Ref> serialize_with_protocol(const StructDef& def, PyObject* data, std::uint8_t code);

/// Decodes a whole struct from a bytes object with the protocol of `code`.
Result<Ref> deserialize_with_protocol(const StructDef& def, PyObject* bytes, std::uint8_t code);

}  // namespace quillwire::python

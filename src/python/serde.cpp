/*
 * Converts between Python objects and Thrift wire data in the binary, compact and JSON protocols,
 * for struct definitions looked up in a StructRegistry. serialize_with_protocol writes a struct
 * into a per-thread reused buffer and copies the result into a bytes object.
 * deserialize_with_protocol reads binary or compact input into an instance and lets fields keep
 * their wire bytes when the input is small enough; any other code goes to the JSON path. The JSON
 * path accepts a document with a payload object keyed by field name or one keyed by field ids,
 * optionally after a 4-byte length prefix. decode_raw_field and raw_field_value later decode a
 * slot's kept wire bytes on demand, and thrift_value_to_py turns typed values into Python objects.
 */
#include "python/serde.h"

#include <cstring>

#include "protocol/binary.h"
#include "protocol/compact.h"
#include "protocol/json.h"
#include "protocol/json_value.h"
#include "protocol/select.h"

namespace quillwire::python {

namespace {
// Protocol code of the compact protocol, the same value that deserialize_with_protocol handles in
// its case 1.
constexpr std::uint8_t kProtocolCompactCode = 1;
}

using protocol::JsonArray;
using protocol::JsonObject;
using protocol::JsonValue;

// Turns a protocol error into an OSError whose message is the prefix followed by the error's text.
Error protocol_os_error(const protocol::ProtocolError& e, const char* prefix) {
    return Error::os(prefix + e.to_string());
}

Error depth_error() { return Error::value("Maximum nesting depth exceeded"); }

// Depth overflows while writing become the same ValueError as depth_error; every other write
// failure becomes an OSError carrying the I/O error's text.
Error write_error(const WriteError& e) {
    if (e.kind == WriteError::Kind::Depth) return depth_error();
    return Error::os("Write error: " + e.io.to_string());
}

Result<bool> bool_value(PyObject* v) {
    // Exact Python bools are decided by identity with Py_True; anything else fails as a type
    // mismatch unless it passes the numpy test below.
    if (PyBool_Check(v)) return v == Py_True;
    // numpy's bool scalars convert through __bool__.
    PyTypeObject* tp = Py_TYPE(v);
    // Compares only the part of tp_name after the last dot, so a dotted and an undotted type name
    // match alike; the module test then decides.
    const char* dot = std::strrchr(tp->tp_name, '.');
    const char* name = dot ? dot + 1 : tp->tp_name;
    if (std::strcmp(name, "bool_") == 0 || std::strcmp(name, "bool") == 0) {
        Ref module = Ref::steal(PyType_GetModuleName(tp));
        const char* m = module ? PyUnicode_AsUTF8(module.get()) : nullptr;
        // If the module name can't be read or decoded, the Python error is cleared and the value
        // counts as not coming from numpy, ending in the type mismatch.
        if (!m) PyErr_Clear();
        if (m && std::strcmp(m, "numpy") == 0) {
            if (!tp->tp_as_number || !tp->tp_as_number->nb_bool)
                return fail(Error::type("object of type '" + type_qualname(v) +
                                        "' does not define a '__bool__' conversion"));
            // nb_bool returns 1, 0, or a negative value with a Python error already raised.
            int t = tp->tp_as_number->nb_bool(v);
            if (t < 0) return fail_raised();
            return t != 0;
        }
    }
    return fail(type_mismatch(v, "bool"));
}

// Returns a view into the object itself for bytes, valid while that object lives, and a view over
// scratch for bytearray and other sequences, so scratch must outlive the result.
Result<protocol::Bytes> binary_value(PyObject* v, std::vector<std::uint8_t>& scratch) {
    if (PyBytes_Check(v))
        return protocol::Bytes(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(v)),
                               static_cast<std::size_t>(PyBytes_GET_SIZE(v)));
    if (PyByteArray_Check(v)) {
        // Copied under the object's lock: another thread may resize it.
        Py_BEGIN_CRITICAL_SECTION(v);
        auto* p = reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(v));
        scratch.assign(p, p + PyByteArray_GET_SIZE(v));
        Py_END_CRITICAL_SECTION();
        return protocol::Bytes(scratch);
    }
    // A str is also a sequence, so it is rejected here before the generic path would iterate its
    // characters.
    if (PyUnicode_Check(v)) return fail(Error::type("Can't extract `str` to `Vec`"));
    if (!PySequence_Check(v)) return fail(type_mismatch(v, "Sequence"));
    Ref it = Ref::steal(PyObject_GetIter(v));
    if (!it) return fail_raised();
    // Each item goes through to_int<std::uint8_t>, and the first item it rejects ends the
    // conversion with that error.
    while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
        auto b = to_int<std::uint8_t>(item.get());
        if (!b) return fail(b.error());
        // An endless sequence stops where no wire length could hold it.
        if (scratch.size() == protocol::kMaxWireLength)
            return fail(Error::overflow("binary value longer than 2147483647 bytes"));
        scratch.push_back(*b);
    }
    // PyIter_Next returns null both at the end and on error; only a pending Python error makes it
    // a failure.
    if (PyErr_Occurred()) return fail_raised();
    return protocol::Bytes(scratch);
}

// ---- typed values to Python

Result<Ref> thrift_value_to_py(const ast::ThriftValue& v, const std::shared_ptr<const StructRegistry>& registry) {
    // made turns a null result from a CPython constructor into the raised Python error and
    // otherwise owns the new reference.
    auto made = [](PyObject* o) -> Result<Ref> {
        if (!o) return fail_raised();
        return Ref::steal(o);
    };
    // Creates a list of the final length up front and fills it in place; when an item fails, the
    // list is dropped with its unfilled null slots, which list deallocation tolerates.
    auto list_of = [&](const std::vector<ast::ThriftValue>& items) -> Result<Ref> {
        Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
        if (!list) return fail_raised();
        for (std::size_t i = 0; i < items.size(); ++i) {
            auto item = thrift_value_to_py(items[i], registry);
            if (!item) return item;
            // PyList_SET_ITEM steals the reference, so the item is released from its Ref rather
            // than copied.
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item->release());
        }
        return list;
    };
    return std::visit(
        [&](const auto& x) -> Result<Ref> {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, bool>) {
                return Ref::borrow(x ? Py_True : Py_False);
            } else if constexpr (std::is_same_v<T, std::int8_t> || std::is_same_v<T, std::int16_t> ||
                                 std::is_same_v<T, std::int32_t>) {
                return made(PyLong_FromLong(x));
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                return made(PyLong_FromLongLong(x));
            } else if constexpr (std::is_same_v<T, double>) {
                return made(PyFloat_FromDouble(x));
            } else if constexpr (std::is_same_v<T, std::string>) {
                return made(PyUnicode_DecodeUTF8(x.data(), static_cast<Py_ssize_t>(x.size()), nullptr));
            } else if constexpr (std::is_same_v<T, ast::Binary>) {
                return made(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(x.data()),
                                                      static_cast<Py_ssize_t>(x.size())));
            } else if constexpr (std::is_same_v<T, ast::ListValue> || std::is_same_v<T, ast::SetValue>) {
                // Sets become Python lists as well, keeping the stored item order.
                return list_of(x.items);
            } else if constexpr (std::is_same_v<T, ast::MapValue>) {
                Ref dict = Ref::steal(PyDict_New());
                if (!dict) return fail_raised();
                // Keys and values are converted recursively; a later entry whose key compares
                // equal to an earlier one overwrites it in the dict.
                for (const auto& [key, value] : x.entries) {
                    auto k = thrift_value_to_py(key, registry);
                    if (!k) return k;
                    auto val = thrift_value_to_py(value, registry);
                    if (!val) return val;
                    if (PyDict_SetItem(dict.get(), k->get(), val->get()) < 0) return fail_raised();
                }
                return dict;
            } else {
                static_assert(std::is_same_v<T, ast::StructValue>);
                // The instance built here holds typed values rather than Python objects, and the
                // registry pointer is shared into it.
                InstanceState state;
                state.struct_name = x.name.value_or(std::string());
                // A struct the registry knows takes its shape and declared field names; otherwise
                // the names come from the value's own fields in that map's order, and the instance
                // has no shape.
                if (const StructDef* def = registry->find(state.struct_name)) {
                    state.shape = def->shape;
                    state.field_names = def->shape->field_names;
                } else {
                    auto names = std::make_shared<std::vector<std::string>>();
                    for (const auto& [name, _] : x.fields) names->push_back(name);
                    state.field_names = std::move(names);
                }
                state.registry = registry;
                // One slot per field name; a field of the value whose name has no slot is skipped,
                // and each kept value is copied into a shared_ptr.
                state.slots.resize(state.field_names->size());
                for (const auto& [name, value] : x.fields)
                    if (auto i = state.slot_index(name))
                        state.set_typed(*i, std::make_shared<const ast::ThriftValue>(value));
                return make_instance(std::move(state));
            }
        },
        v.v);
}

// ---- JSON struct decoding

namespace {

Error expected_integer() { return Error::value("expected JSON integer"); }

// Accepts a JSON integer or a decimal string, so "-42" gives -42; any other kind, or text
// parse_decimal rejects, gives no value.
std::optional<std::int64_t> json_i64_of(const JsonValue& v) {
    if (auto i = v.as_i64()) return i;
    if (const std::string* s = v.as_string()) return protocol::parse_decimal<std::int64_t>(*s);
    return std::nullopt;
}

Result<std::int64_t> json_i64(const JsonValue& v) {
    if (auto i = json_i64_of(v)) return *i;
    return fail(expected_integer());
}

// Integer number as bool: true when non-zero; a u64 above 2^63-1 is false.
bool json_truthy(const JsonValue& v) {
    if (const bool* b = v.as_bool()) return *b;
    if (auto i = v.as_i64()) return *i != 0;
    // Anything that is neither a bool nor an integer, such as a string or a float, counts as
    // false.
    return false;
}

// Keeps the low bits of x as T in two's complement: low_bits<std::int8_t>(300) is 44,
// low_bits<std::int16_t>(70000) is 4464, and -1 stays -1.
template <class T>
T low_bits(std::int64_t x) {
    return static_cast<T>(static_cast<std::make_unsigned_t<T>>(static_cast<std::uint64_t>(x)));
}

// Map key from a member name, by the declared key type.
ast::ThriftValue key_from_name(const ast::ThriftType& kt, const std::string& name) {
    using ast::ThriftValue;
    using ast::TypeKind;
    // Only "1" and "true" give a true bool key; a numeric key parse_decimal or parse_float_text
    // rejects, such as "abc", becomes 0, and every other key type keeps the member name as a
    // string.
    switch (kt.kind) {
        case TypeKind::Bool: return ThriftValue::boolean(name == "1" || name == "true");
        case TypeKind::Byte: return ThriftValue::byte(protocol::parse_decimal<std::int8_t>(name).value_or(0));
        case TypeKind::I16: return ThriftValue::i16(protocol::parse_decimal<std::int16_t>(name).value_or(0));
        case TypeKind::I32: return ThriftValue::i32(protocol::parse_decimal<std::int32_t>(name).value_or(0));
        case TypeKind::I64: return ThriftValue::i64(protocol::parse_decimal<std::int64_t>(name).value_or(0));
        case TypeKind::Double: return ThriftValue::dbl(protocol::parse_float_text(name).value_or(0.0));
        default: return ThriftValue::string(name);
    }
}

// Builds a typed value from the payload form, leniently: a mismatched JSON kind yields a default
// (false, 0.0, an empty string, or an empty list, map or binary) instead of an error. Integer
// kinds alone fail, with expected_integer, when the value is neither a JSON integer nor a decimal
// string.
Result<ast::ThriftValue> json_payload_to_thrift_value(const ast::ThriftType& t, const JsonValue& v,
                                                      const StructRegistry& registry) {
    using ast::ThriftValue;
    using ast::TypeKind;
    switch (t.kind) {
        case TypeKind::Bool: return ThriftValue::boolean(json_truthy(v));
        case TypeKind::Byte:
        case TypeKind::I16:
        case TypeKind::I32:
        case TypeKind::I64: {
            auto i = json_i64(v);
            if (!i) return fail(i.error());
            // Integers are cut to the declared width with low_bits rather than range-checked, so
            // 128 for a byte field becomes -128.
            if (t.kind == TypeKind::Byte) return ThriftValue::byte(low_bits<std::int8_t>(*i));
            if (t.kind == TypeKind::I16) return ThriftValue::i16(low_bits<std::int16_t>(*i));
            if (t.kind == TypeKind::I32) return ThriftValue::i32(low_bits<std::int32_t>(*i));
            return ThriftValue::i64(*i);
        }
        case TypeKind::Double: return ThriftValue::dbl(v.as_double().value_or(0.0));
        case TypeKind::String: {
            const std::string* s = v.as_string();
            return ThriftValue::string(s ? *s : std::string());
        }
        // A non-string gives empty binary; a string base64_decode accepts becomes its decoded
        // bytes, and any other string is kept as its raw characters.
        case TypeKind::Binary: {
            const std::string* s = v.as_string();
            if (!s) return ThriftValue::binary({});
            std::vector<std::uint8_t> out;
            if (protocol::base64_decode(*s, out)) return ThriftValue::binary(std::move(out));
            return ThriftValue::binary(ast::Binary(s->begin(), s->end()));
        }
        case TypeKind::List:
        case TypeKind::Set: {
            std::vector<ThriftValue> items;
            // A non-array gives an empty list or set; any failing element ends the whole
            // conversion with its error.
            if (const JsonArray* a = v.as_array()) {
                items.reserve(a->size());
                for (const JsonValue& e : *a) {
                    auto item = json_payload_to_thrift_value(t.element(), e, registry);
                    if (!item) return item;
                    items.push_back(std::move(*item));
                }
            }
            return t.kind == TypeKind::List ? ThriftValue::list(std::move(items)) : ThriftValue::set(std::move(items));
        }
        case TypeKind::Map: {
            std::vector<std::pair<ThriftValue, ThriftValue>> entries;
            // Member names become map keys through key_from_name, in the object's iteration order;
            // a non-object gives an empty map.
            if (const JsonObject* o = v.as_object()) {
                for (const auto& [name, member] : *o) {
                    auto value = json_payload_to_thrift_value(t.value(), member, registry);
                    if (!value) return fail(value.error());
                    entries.emplace_back(key_from_name(t.key(), name), std::move(*value));
                }
            }
            return ThriftValue::map(std::move(entries));
        }
        // Fields follow the declared order: present members are converted, absent ones with a
        // default take it, and absent ones without one are left out. An unknown struct name or a
        // non-object value gives a struct with no fields.
        case TypeKind::Struct: {
            std::map<std::string, ThriftValue, std::less<>> fields;
            const StructDef* def = registry.find(t.name);
            const JsonObject* o = v.as_object();
            if (def && o) {
                for (const ast::ThriftField& f : def->shape->fields) {
                    if (auto m = o->find(f.name); m != o->end()) {
                        auto fv = json_payload_to_thrift_value(f.field_type, m->second, registry);
                        if (!fv) return fv;
                        fields.insert_or_assign(f.name, std::move(*fv));
                    } else if (f.default_value) {
                        fields.insert_or_assign(f.name, *f.default_value);
                    }
                }
            }
            return ThriftValue::structure(t.name, std::move(fields));
        }
    }
    // Reached only when the kind matches none of the cases above.
    return fail(Error::value("unsupported type"));
}

Result<Ref> py_int(long long x) {
    Ref r = Ref::steal(PyLong_FromLongLong(x));
    if (!r) return fail_raised();
    return r;
}

// Declared ahead because json_value_to_py and struct_document_instance call each other for nested
// structs.
Result<Ref> struct_document_instance(const StructDef& def, const JsonValue& v, const StructRegistry& registry);

// Converts one value of the field-id JSON form straight to a Python object. Unlike the payload
// path, a wrong container kind, bad base64 or unknown struct name is an error here.
Result<Ref> json_value_to_py(const JsonValue& v, const ast::ThriftType& t, const StructRegistry& registry) {
    using ast::TypeKind;
    switch (t.kind) {
        case TypeKind::Bool: return Ref::borrow(json_truthy(v) ? Py_True : Py_False);
        case TypeKind::Byte:
        case TypeKind::I16:
        case TypeKind::I32: {
            // Byte, i16 and i32 accept only JSON integers, with any other kind read as 0, and are
            // cut with low_bits; i64 also accepts a decimal string.
            std::int64_t i = v.as_i64().value_or(0);
            if (t.kind == TypeKind::Byte) return py_int(low_bits<std::int8_t>(i));
            if (t.kind == TypeKind::I16) return py_int(low_bits<std::int16_t>(i));
            return py_int(low_bits<std::int32_t>(i));
        }
        case TypeKind::I64: return py_int(json_i64_of(v).value_or(0));
        // Doubles accept a JSON number or a string that parse_float_text reads; anything else
        // becomes 0.0.
        case TypeKind::Double: {
            double d = 0.0;
            if (auto x = v.as_double()) d = *x;
            else if (const std::string* s = v.as_string()) d = protocol::parse_float_text(*s).value_or(0.0);
            Ref r = Ref::steal(PyFloat_FromDouble(d));
            if (!r) return fail_raised();
            return r;
        }
        case TypeKind::String: {
            const std::string* s = v.as_string();
            Ref r = make_str(s ? std::string_view(*s) : std::string_view());
            if (!r) return fail_raised();
            return r;
        }
        case TypeKind::Binary: {
            // A non-string is decoded as empty text; a base64 failure becomes a ValueError
            // carrying the decoder's message.
            const std::string* s = v.as_string();
            std::vector<std::uint8_t> out;
            if (auto ok = protocol::base64_decode(s ? *s : std::string(), out); !ok)
                return fail(Error::value("Base64 error: " + ok.error()));
            Ref r = Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(out.data()),
                                                         static_cast<Py_ssize_t>(out.size())));
            if (!r) return fail_raised();
            return r;
        }
        case TypeKind::List:
        case TypeKind::Set: {
            const JsonArray* a = v.as_array();
            if (!a) return fail(Error::type("Expected JSON array"));
            Ref list = Ref::steal(PyList_New(0));
            if (!list) return fail_raised();
            // The array starts with two header entries (in Thrift's JSON protocol, the element
            // type and the count), so items are read from index 2: ["i32", 3, 1, 2, 3] yields [1,
            // 2, 3].
            for (std::size_t i = 2; i < a->size(); ++i) {
                auto item = json_value_to_py((*a)[i], t.element(), registry);
                if (!item) return item;
                if (PyList_Append(list.get(), item->get()) < 0) return fail_raised();
            }
            return list;
        }
        case TypeKind::Map: {
            const JsonArray* a = v.as_array();
            if (!a) return fail(Error::type("Expected JSON array for map"));
            // A map array carries the key type, value type and count before the object of entries,
            // so at least four elements are needed and the entries are read from index 3.
            if (a->size() < 4) return fail(Error::type("Map array too short"));
            const JsonObject* o = (*a)[3].as_object();
            if (!o) return fail(Error::type("Expected JSON object in map"));
            Ref dict = Ref::steal(PyDict_New());
            if (!dict) return fail_raised();
            for (const auto& [name, member] : *o) {
                Ref key;
                // Keys follow the same rules as key_from_name but are built as Python objects
                // directly.
                switch (t.key().kind) {
                    case TypeKind::Bool: key = Ref::borrow(name == "1" || name == "true" ? Py_True : Py_False); break;
                    case TypeKind::Byte:
                        key = Ref::steal(PyLong_FromLong(protocol::parse_decimal<std::int8_t>(name).value_or(0)));
                        break;
                    case TypeKind::I16:
                        key = Ref::steal(PyLong_FromLong(protocol::parse_decimal<std::int16_t>(name).value_or(0)));
                        break;
                    case TypeKind::I32:
                        key = Ref::steal(PyLong_FromLong(protocol::parse_decimal<std::int32_t>(name).value_or(0)));
                        break;
                    case TypeKind::I64:
                        key = Ref::steal(
                            PyLong_FromLongLong(protocol::parse_decimal<std::int64_t>(name).value_or(0)));
                        break;
                    case TypeKind::Double:
                        key = Ref::steal(PyFloat_FromDouble(protocol::parse_float_text(name).value_or(0.0)));
                        break;
                    default: key = make_str(name); break;
                }
                // Covers a failed number constructor and a failed make_str alike.
                if (!key) return fail_raised();
                auto value = json_value_to_py(member, t.value(), registry);
                if (!value) return value;
                if (PyDict_SetItem(dict.get(), key.get(), value->get()) < 0) return fail_raised();
            }
            return dict;
        }
        case TypeKind::Struct: {
            const StructDef* def = registry.find(t.name);
            if (!def) return fail(Error::value("Unknown struct: " + t.name));
            return struct_document_instance(*def, v, registry);
        }
    }
    return fail(Error::value("unsupported type"));
}

// Members named by decimal field ids holding [type name, value] arrays.
Result<Ref> struct_document_instance(const StructDef& def, const JsonValue& v, const StructRegistry& registry) {
    const JsonObject* o = v.as_object();
    if (!o) return fail(Error::type("Expected JSON object for struct"));
    InstanceState state = instance_of(def);
    for (const auto& [name, member] : *o) {
        // A member name that is not a decimal int16 maps to id 0, which is then looked up like any
        // other id.
        std::int16_t id = protocol::parse_decimal<std::int16_t>(name).value_or(0);
        const JsonArray* a = member.as_array();
        // Members that are not arrays of at least two elements, or whose id the shape doesn't
        // declare, are skipped; the value is the array's second element.
        if (!a || a->size() < 2) continue;
        auto pos = def.shape->field_index_by_id.find(id);
        if (!pos) continue;
        const ast::ThriftField& f = def.shape->fields[*pos];
        auto value = json_value_to_py((*a)[1], f.field_type, registry);
        if (!value) return value;
        // The Python object goes straight into the field's slot, replacing whatever instance_of
        // put there.
        state.slots[*state.slot_index(f.name)].py = std::move(*value);
    }
    return make_instance(std::move(state));
}

// Tries an object whose payload member is an object of fields by name, decoded to typed values
// through the definition's registry; failing that, it reads a document of fields by id.
Result<Ref> deserialize_json(const StructDef& def, protocol::Bytes data) {
    std::string_view all(reinterpret_cast<const char*>(data.data()), data.size());
    std::string_view view = all;
    // A leading big-endian length is removed only when it equals the rest of the input: for 20
    // bytes starting 00 00 00 10, n is 16, which is 20 - 4, so parsing starts at byte 4.
    if (data.size() >= 4) {
        std::uint32_t n = (std::uint32_t{data[0]} << 24) | (std::uint32_t{data[1]} << 16) |
                          (std::uint32_t{data[2]} << 8) | std::uint32_t{data[3]};
        if (n == data.size() - 4) view = all.substr(4);
    }
    // A failed parse, a non-object document or a missing or non-object payload member falls
    // through to the field-id form below instead of failing here.
    if (auto parsed = protocol::parse_json(view)) {
        if (const JsonObject* o = parsed->as_object()) {
            auto p = o->find("payload");
            if (p != o->end() && p->second.as_object()) {
                const JsonObject& payload = *p->second.as_object();
                ValueMap values;
                // A field missing from the payload takes its declared default when it has one;
                // otherwise it is left out.
                for (const ast::ThriftField& f : def.shape->fields) {
                    if (auto m = payload.find(f.name); m != payload.end()) {
                        auto tv = json_payload_to_thrift_value(f.field_type, m->second, *def.registry);
                        if (!tv) return fail(tv.error());
                        values.insert_or_assign(f.name, std::move(*tv));
                    } else if (f.default_value) {
                        values.insert_or_assign(f.name, *f.default_value);
                    }
                }
                return make_instance(def, std::move(values));
            }
        }
    }
    // When the field-id parse fails too, its error is the one reported.
    auto doc = protocol::parse_json(all);
    if (!doc) return fail(Error::value("JSON parse error: " + doc.error()));
    return struct_document_instance(def, *doc, *def.registry);
}

// Copies the encoded bytes into a new Python bytes object, so the reused output buffer can be
// cleared afterwards.
Result<Ref> bytes_of(const protocol::ByteBuffer& out) {
    Ref b = Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(out.data()),
                                                 static_cast<Py_ssize_t>(out.size())));
    if (!b) return fail_raised();
    return b;
}

}  // namespace

namespace {
// One output buffer per thread, reused so that large encodings do not grow
// a fresh buffer each time; a nested encoding (from Python code run by a
// conversion) gets a buffer of its own.
struct ScratchBuffer {
    protocol::ByteBuffer buffer;
    // Marks the buffer as taken by an OutputBuffer on this thread, so a nested OutputBuffer won't
    // share it.
    bool in_use = false;
};
// Capacity kept between calls: 4 << 20 bytes, 4 MiB; a buffer grown beyond this is freed when
// released.
constexpr std::size_t kKeptScratch = std::size_t{4} << 20;

// Scoped owner of an output buffer: the outermost OutputBuffer on a thread takes the thread's
// scratch buffer, while one created while it is taken uses its own member buffer.
class OutputBuffer {
public:
    OutputBuffer() {
        thread_local ScratchBuffer scratch;
        if (!scratch.in_use) {
            scratch_ = &scratch;
            scratch.in_use = true;
            // Cleared so that a new encoding never starts after bytes left by the previous one.
            scratch.buffer.clear();
        }
    }
    ~OutputBuffer() {
        if (!scratch_) return;
        // Replacing the buffer releases its memory; smaller capacities are kept for the next
        // encoding.
        if (scratch_->buffer.capacity() > kKeptScratch) scratch_->buffer = protocol::ByteBuffer();
        scratch_->in_use = false;
    }
    OutputBuffer(const OutputBuffer&) = delete;
    OutputBuffer& operator=(const OutputBuffer&) = delete;
    // Valid only while this OutputBuffer lives, since the scratch buffer passes to the next one
    // once this one releases it.
    protocol::ByteBuffer& get() noexcept { return scratch_ ? scratch_->buffer : own_; }

private:
    ScratchBuffer* scratch_ = nullptr;
    protocol::ByteBuffer own_;
};
}  // namespace

// Writes one struct: begin, the fields from data through serialize_struct_any, a field stop, end,
// then a copy to bytes, all inside with_writer for the given code. The first failing step returns
// its error, and the output is discarded.
Result<Ref> serialize_with_protocol(const StructDef& def, PyObject* data, std::uint8_t code) {
    OutputBuffer buffer;
    protocol::ByteBuffer& out = buffer.get();
    // A capacity guess of 16 bytes per field plus 128, so a 10-field struct reserves 288 bytes.
    out.reserve(16 * def.shape->fields.size() + 128);
    return protocol::with_writer(code, out, [&](auto& w) -> Result<Ref> {
        Depth depth;  // the body is no level, as when it is read
        if (auto r = detail::check(w.write_struct_begin()); !r) return fail(r.error());
        // field_name_objects can fail with a Python error set, which is then reported.
        const FieldNameObjects* names = field_name_objects(*def.shape);
        if (!names) return fail_raised();
        if (auto r = serialize_struct_any(w, def.shape->fields, data, *def.registry, depth, names); !r)
            return fail(r.error());
        if (auto r = detail::check(w.write_field_stop()); !r) return fail(r.error());
        // write_struct_end's protocol error is mapped to OSError here, while the earlier steps go
        // through detail::check.
        if (auto r = w.write_struct_end(); !r) return fail(protocol_os_error(r.error(), "Write error: "));
        return bytes_of(out);
    });
}

// bytes must be a bytes object, since its buffer is read with PyBytes_AS_STRING without a type
// check; src pairs that object with the buffer start and the protocol code for lazily decoded
// fields.
Result<Ref> deserialize_with_protocol(const StructDef& def, PyObject* bytes, std::uint8_t code) {
    protocol::Bytes data(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(bytes)),
                         static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
    Depth depth;
    LazySource src{bytes, data.data(), code};
    // Wire offsets are 32-bit; larger inputs are decoded into typed values.
    const LazySource* lazy = data.size() < FieldSlot::kNoRaw ? &src : nullptr;
    // Code 0 reads binary, code 1 reads compact after a struct begin, and any other code takes the
    // JSON path, which never receives the lazy source.
    switch (code) {
        case 0: {
            protocol::BinaryProtocolReader r(data);
            return deserialize_struct_fields_as_instance(r, def, depth, lazy);
        }
        case 1: {
            protocol::CompactProtocolReader r(data);
            if (auto b = r.read_struct_begin(); !b) return fail(protocol_os_error(b.error(), "Read error: "));
            return deserialize_struct_fields_as_instance(r, def, depth, lazy);
        }
        default: return deserialize_json(def, data);
    }
}

namespace {
// Runs f with a reader of the slot's protocol over its wire bytes.
template <class F>
auto with_raw_reader(const InstanceState& s, std::size_t i, F&& f) {
    // Pairs the slot's kept wire bytes with the instance's source object and protocol; code 1
    // picks the compact reader and every other code the binary one, so f must return the same type
    // for both readers.
    protocol::Bytes raw = s.raw(i);
    LazySource src{s.source.get(), raw.data(), s.protocol};
    if (s.protocol == kProtocolCompactCode) {
        protocol::CompactProtocolReader r(raw);
        return f(r, src);
    }
    protocol::BinaryProtocolReader r(raw);
    return f(r, src);
}
}  // namespace

// Decodes slot i's kept wire bytes to a Python object with a fresh depth count and the field's
// declared type, passing the same source on so nested data can again be decoded lazily.
Result<Ref> decode_raw_field(const InstanceState& s, std::size_t i) {
    const ast::ThriftType& type = s.shape->fields[i].field_type;
    return with_raw_reader(s, i, [&](auto& r, const LazySource& src) {
        Depth depth;
        return read_value_with_structs(r, type, s.registry, depth, &src, BodyRegistry::Caller);
    });
}

// Decodes the same kept bytes to a typed value instead of a Python object, reporting read errors
// as OSError.
Result<ast::ThriftValue> raw_field_value(const InstanceState& s, std::size_t i) {
    const ast::ThriftType& type = s.shape->fields[i].field_type;
    return with_raw_reader(s, i, [&](auto& r, const LazySource&) -> Result<ast::ThriftValue> {
        Depth depth;
        auto v = read_rust_value(r, type, *s.registry, depth);
        if (!v) return fail(Error::os("Write error: " + v.error().to_string()));
        return std::move(*v);
    });
}

}  // namespace quillwire::python

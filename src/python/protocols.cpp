// BinaryProtocol, CompactProtocol and JSONProtocol: stateless classes whose
// static methods encode and decode a struct with one fixed protocol.
#include "python/protocols.h"

#include "python/args.h"
#include "python/definitions.h"
#include "python/enums.h"
#include "python/method.h"
#include "python/serde.h"
#include "python/typeobj.h"

namespace quillwire::python {

namespace {

// Instances of the protocol classes carry no state; both of their methods are static.
struct Empty {};

// Accepts only objects that struct_def_of recognises and reports any other object as a struct_def
// argument that is not a ThriftStruct.
Result<const StructDef*> struct_def_arg(PyObject* o) {
    if (const StructDef* def = struct_def_of(o)) return def;
    return fail(argument_error("struct_def", type_mismatch(o, "ThriftStruct")));
}

// Static method body: self is unused, and Code, fixed for each class, picks the protocol handed to
// serialize_with_protocol.
template <std::uint8_t Code>
Result<Ref> serialize_struct(PyObject*, const Args& args) {
    auto def = struct_def_arg(args[0]);
    if (!def) return fail(def.error());
    return serialize_with_protocol(**def, args[1], Code);
}

template <std::uint8_t Code>
Result<Ref> deserialize_struct(PyObject*, const Args& args) {
    auto def = struct_def_arg(args[0]);
    if (!def) return fail(def.error());
    // to_bytes here only rejects a data argument it can't convert, naming the data parameter; the
    // original object is what gets decoded.
    auto data = to_bytes(args[1]);
    if (!data) return fail(argument_error("data", data.error()));
    return deserialize_with_protocol(**def, args[1], Code);
}

// One class per protocol code: QW_PROTOCOL_CLASS below specialises the static members, and build
// turns them into a Python type.
template <std::uint8_t Code>
struct ProtocolClass {
    static const char* const name;
    static const char* const spec_name;
    static const char* const doc;
    static const Signature ctor_sig;
    static const Signature serialize_sig;
    static const Signature deserialize_sig;

    // Construction takes no arguments and yields an object holding an Empty state.
    static PyObject* create(PyTypeObject* tp, PyObject* args, PyObject* kwargs) noexcept {
        return guarded([&]() -> PyObject* {
            auto parsed = parse_args(ctor_sig, args, kwargs);
            if (!parsed) return raise(parsed.error());
            return to_python(new_object(tp, Empty{}));
        });
    }

    static PyTypeObject* build() {
        // Static so the type keeps a valid method table. Each instantiation of build has its own
        // tables, so the three classes never share them; METH_STATIC lets callers use both methods
        // on the class without an instance.
        static PyMethodDef methods[] = {
            method_def<serialize_sig, serialize_struct<Code>>(
                "serialize_struct", "serialize_struct(struct_def, data)\n--\n\n", METH_STATIC),
            method_def<deserialize_sig, deserialize_struct<Code>>(
                "deserialize_struct", "deserialize_struct(struct_def, data)\n--\n\n", METH_STATIC),
            {nullptr, nullptr, 0, nullptr},
        };
        static PyType_Slot slots[] = {
            {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc<Empty>)},
            {Py_tp_new, reinterpret_cast<void*>(&create)},
            {Py_tp_methods, methods},
            {Py_tp_doc, const_cast<char*>(doc)},
            {0, nullptr},
        };
        static PyType_Spec spec = {spec_name, sizeof(Object<Empty>), 0, kClassFlags, slots};
        return type_from_spec(spec);
    }
};

// Defines the six per-class constants from one name by literal concatenation: for "BinaryProtocol"
// the spec name becomes "builtins.BinaryProtocol" and the methods report as
// "BinaryProtocol.serialize_struct" and "BinaryProtocol.deserialize_struct".
#define QW_PROTOCOL_CLASS(CODE, NAME)                                                                       \
    template <>                                                                                             \
    const char* const ProtocolClass<CODE>::name = NAME;                                                     \
    template <>                                                                                             \
    const char* const ProtocolClass<CODE>::spec_name = "builtins." NAME;                                    \
    template <>                                                                                             \
    const char* const ProtocolClass<CODE>::doc = NAME "()\n--\n\n";                                         \
    template <>                                                                                             \
    const Signature ProtocolClass<CODE>::ctor_sig{NAME, {}, 0};                                             \
    template <>                                                                                             \
    const Signature ProtocolClass<CODE>::serialize_sig{NAME ".serialize_struct", {"struct_def", "data"}, 2}; \
    template <>                                                                                             \
    const Signature ProtocolClass<CODE>::deserialize_sig{NAME ".deserialize_struct", {"struct_def", "data"}, 2};

// Each protocol code used by the accessors below gets exactly one specialisation, giving every
// member of that class a definition.
QW_PROTOCOL_CLASS(kProtocolBinary, "BinaryProtocol")
QW_PROTOCOL_CLASS(kProtocolCompact, "CompactProtocol")
QW_PROTOCOL_CLASS(kProtocolJson, "JSONProtocol")
#undef QW_PROTOCOL_CLASS

}  // namespace

// Each accessor builds its class once, on first use, through a function-local static cell holding
// the matching build function.
PyTypeObject* binary_protocol_type() noexcept {
    static TypeCell cell{&ProtocolClass<kProtocolBinary>::build};
    return cell.get();
}
PyTypeObject* compact_protocol_type() noexcept {
    static TypeCell cell{&ProtocolClass<kProtocolCompact>::build};
    return cell.get();
}
PyTypeObject* json_protocol_type() noexcept {
    static TypeCell cell{&ProtocolClass<kProtocolJson>::build};
    return cell.get();
}

}  // namespace quillwire::python

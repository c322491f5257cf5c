/*
 * Defines the ProtocolType and TransportType classes, whose objects each hold a one-byte code.
 * When each class is built, one member per name is created, stored as a class attribute and kept
 * for the process. protocol_member and transport_member return those shared members by code, and
 * protocol_code and transport_code read the code back from an object of the class. ProtocolType
 * cannot be instantiated from Python. TransportType() makes a new object, and TransportType values
 * compare by code with each other and with integers.
 */
#include "python/enums.h"

#include <array>

#include "python/args.h"
#include "python/typeobj.h"

namespace quillwire::python {

namespace {

// The whole state of an enum object. For the built members, the code is also the index into the
// name and member arrays.
struct EnumValue {
    std::uint8_t value = 0;
};
using EnumObject = Object<EnumValue>;

// A member's code is its position in these arrays, so Binary is 0, Compact 1 and JSON 2, and
// Framed is 0 and Buffered 1.
constexpr std::array<const char*, 3> kProtocolNames = {"Binary", "Compact", "JSON"};
constexpr std::array<const char*, 2> kTransportNames = {"Framed", "Buffered"};

// Shared members, filled when each class is built and kept for the process.
std::array<PyObject*, 3> protocol_members{};
std::array<PyObject*, 2> transport_members{};

std::uint8_t value_of(PyObject* self) noexcept { return EnumObject::from(self)->state.value; }

// int(member) gives its code; for example, int(TransportType.Buffered) is 1.
PyObject* enum_int(PyObject* self) noexcept { return PyLong_FromLong(value_of(self)); }

PyObject* protocol_repr(PyObject* self) noexcept {
    return PyUnicode_FromFormat("ProtocolType.%s", kProtocolNames[value_of(self)]);
}

PyObject* transport_repr(PyObject* self) noexcept {
    return PyUnicode_FromFormat("TransportType.%s", kTransportNames[value_of(self)]);
}

// Takes no arguments and always creates a new object holding kTransportFramed, not the shared
// member, so an `is` test against a member is False.
PyObject* transport_new(PyTypeObject* tp, PyObject* args, PyObject* kwargs) noexcept {
    return guarded([&]() -> PyObject* {
        static const Signature sig{"TransportType", {}, 0};
        auto parsed = parse_args(sig, args, kwargs);
        if (!parsed) return raise(parsed.error());
        return to_python(new_object(tp, EnumValue{kTransportFramed}));
    });
}

// Equality is by code, against another TransportType or any object with an integer index
// conversion, so TransportType.Buffered == 1 is True. Ordering operators, other types, and
// integers too large for a long return NotImplemented, and any conversion error is cleared rather
// than raised.
PyObject* transport_richcompare(PyObject* self, PyObject* other, int op) noexcept {
    PyTypeObject* tp = transport_type_type();
    // Also clears an exception left by a failed type build before returning NotImplemented.
    if (!tp || !PyObject_TypeCheck(self, tp)) {
        PyErr_Clear();
        Py_RETURN_NOTIMPLEMENTED;
    }
    long mine = value_of(self);
    long theirs;
    if (PyObject_TypeCheck(other, tp)) {
        theirs = value_of(other);
    } else {
        // Only objects with an integer index conversion compare by number.
        if (!PyIndex_Check(other)) Py_RETURN_NOTIMPLEMENTED;
        theirs = PyLong_AsLong(other);
        if (theirs == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            Py_RETURN_NOTIMPLEMENTED;
        }
    }
    if (op == Py_EQ) return PyBool_FromLong(mine == theirs);
    if (op == Py_NE) return PyBool_FromLong(mine != theirs);
    Py_RETURN_NOTIMPLEMENTED;
}

// Python code cannot create ProtocolType objects. With no richcompare slot, two ProtocolType
// objects are equal only if they are the same object, which works for the shared members that
// protocol_member returns.
PyTypeObject* build_protocol_type() {
    static PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc<EnumValue>)},
        {Py_tp_repr, reinterpret_cast<void*>(&protocol_repr)},
        {Py_tp_str, reinterpret_cast<void*>(&protocol_repr)},
        {Py_nb_int, reinterpret_cast<void*>(&enum_int)},
        {Py_tp_doc, const_cast<char*>("Wire protocol used to encode and decode Thrift data.")},
        {0, nullptr},
    };
    static PyType_Spec spec = {"builtins.ProtocolType", sizeof(EnumObject), 0,
                               kClassFlags | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
    Ref tp = Ref::steal(reinterpret_cast<PyObject*>(type_from_spec(spec)));
    if (!tp) return nullptr;
    auto* type = reinterpret_cast<PyTypeObject*>(tp.get());
    for (std::uint8_t i = 0; i < kProtocolNames.size(); ++i) {
        auto m = new_object(type, EnumValue{i});
        // Each member becomes a class attribute, and protocol_members keeps its reference for the
        // process. That is why protocol_member can hand out borrowed references.
        if (!m || !set_class_attr(type, kProtocolNames[i], m->get())) return nullptr;
        protocol_members[i] = m->release();
    }
    return reinterpret_cast<PyTypeObject*>(tp.release());
}

PyTypeObject* build_transport_type() {
    static PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc<EnumValue>)},
        {Py_tp_new, reinterpret_cast<void*>(&transport_new)},
        {Py_tp_repr, reinterpret_cast<void*>(&transport_repr)},
        {Py_tp_str, reinterpret_cast<void*>(&transport_repr)},
        {Py_tp_richcompare, reinterpret_cast<void*>(&transport_richcompare)},
        {Py_tp_hash, reinterpret_cast<void*>(&PyObject_HashNotImplemented)},
        {Py_nb_int, reinterpret_cast<void*>(&enum_int)},
        {Py_tp_doc, const_cast<char*>(
             "TransportType()\n--\n\n"
             "Transport layer to use when reading/writing Thrift messages over TCP.\n\n"
             "* `Framed`   \u2013 each message is prefixed by a 4-byte big-endian frame length.\n"
             "* `Buffered` \u2013 messages are written directly to the socket with no framing.")},
        {0, nullptr},
    };
    // Unlike ProtocolType, TransportType can be instantiated. Its tp_hash is
    // PyObject_HashNotImplemented, so its objects are unhashable and cannot be dict keys or set
    // items.
    static PyType_Spec spec = {"builtins.TransportType", sizeof(EnumObject), 0, kClassFlags, slots};
    Ref tp = Ref::steal(reinterpret_cast<PyObject*>(type_from_spec(spec)));
    if (!tp) return nullptr;
    auto* type = reinterpret_cast<PyTypeObject*>(tp.get());
    for (std::uint8_t i = 0; i < kTransportNames.size(); ++i) {
        auto m = new_object(type, EnumValue{i});
        if (!m || !set_class_attr(type, kTransportNames[i], m->get())) return nullptr;
        transport_members[i] = m->release();
    }
    return reinterpret_cast<PyTypeObject*>(tp.release());
}

// Namespace-scope cells. The two public type getters call get(), while the code readers below call
// peek().
TypeCell protocol_cell{&build_protocol_type};
TypeCell transport_cell{&build_transport_type};

}  // namespace

PyTypeObject* protocol_type_type() noexcept { return protocol_cell.get(); }
PyTypeObject* transport_type_type() noexcept { return transport_cell.get(); }

// Returns an empty Ref when the class cannot be built or the code is past the member array, for
// example protocol_member(3).
Ref protocol_member(std::uint8_t code) noexcept {
    if (!protocol_type_type() || code >= protocol_members.size()) return {};
    return Ref::borrow(protocol_members[code]);
}

Ref transport_member(std::uint8_t code) noexcept {
    if (!transport_type_type() || code >= transport_members.size()) return {};
    return Ref::borrow(transport_members[code]);
}

// Gives no code for any object that state_of does not match to ProtocolType.
std::optional<std::uint8_t> protocol_code(PyObject* o) noexcept {
    if (auto* s = state_of<EnumValue>(o, protocol_cell.peek())) return s->value;
    return std::nullopt;
}

std::optional<std::uint8_t> transport_code(PyObject* o) noexcept {
    if (auto* s = state_of<EnumValue>(o, transport_cell.peek())) return s->value;
    return std::nullopt;
}

// Codes past the array give "Unknown" instead of reading out of bounds.
const char* transport_name(std::uint8_t code) noexcept {
    return code < kTransportNames.size() ? kTransportNames[code] : "Unknown";
}

}  // namespace quillwire::python

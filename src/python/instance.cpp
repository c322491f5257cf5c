/*
 * Implements the ThriftStructInstance Python type, whose state keeps each field in a slot as a
 * Python object or lazily as a typed value or wire bytes. get_field converts a lazy value on its
 * first read and caches the result in the slot. Attribute access, to_dict and repr find slots
 * through slot_index and hold the instance's BorrowFlag. They take it exclusively when they may
 * convert a field and shared when they only read. The class's attribute names are collected once,
 * when the type is built, so attribute lookup can tell methods from fields. Instances come from
 * Python through instance_new with keyword fields, or from C++ through make_instance with a
 * definition's shape.
 */
#include "python/instance.h"

#include <algorithm>

#include "python/args.h"
#include "python/method.h"
#include "python/names.h"
#include "python/serde.h"
#include "python/typeobj.h"

namespace quillwire::python {

// Uses the shape's name map when it has one; otherwise it scans the name list and returns the
// first match, e.g. names ["x","y"] and "y" give 1.
std::optional<std::size_t> InstanceState::slot_index(std::string_view name) const noexcept {
    // A shape with an empty map falls through to the name list.
    if (shape && !shape->fields_by_name.empty()) {
        auto it = shape->fields_by_name.find(name);
        if (it == shape->fields_by_name.end()) return std::nullopt;
        return it->second;
    }
    if (!field_names) return std::nullopt;
    auto it = std::ranges::find(*field_names, name);
    if (it == field_names->end()) return std::nullopt;
    return static_cast<std::size_t>(it - field_names->begin());
}

namespace {

using InstanceObject = Object<InstanceState>;

// Does no type check: `self` must be an InstanceObject.
InstanceState& st(PyObject* self) { return InstanceObject::from(self)->state; }

/// The value of slot i, converting and storing a lazy value on first read;
/// the caller holds exclusive use.
Result<Ref> get_field(InstanceState& s, std::size_t i) {
    // A stored Python value already wins over any lazy data, so it is returned as a new reference.
    if (s.slots[i].py) return s.slots[i].py.copy();
    Ref value;
    const ast::ThriftValue* typed = s.typed(i);
    // A typed value is converted in preference to the wire bytes.
    if (typed || s.has_raw(i)) {
        auto converted = typed ? thrift_value_to_py(*typed, s.registry) : decode_raw_field(s, i);
        if (converted) {
            value = std::move(*converted);
        } else {
            // A value that cannot be converted reads (and encodes) as None.
            PyErr_Clear();
        }
        // The lazy data is dropped even when conversion failed, so a bad value is converted once
        // and later reads return the cached None.
        s.clear_lazy(i);
    }
    if (!value) value = Ref::borrow(Py_None);
    // One reference stays in the slot as the cache and the other goes to the caller.
    s.slots[i].py = value.copy();
    return value;
}

Error no_attribute(const InstanceState& s, PyObject* name) {
    // The message reads, for example, "'Point' object has no attribute 'z'".
    return Error::attribute("'" + s.struct_name + "' object has no attribute '" + PyUnicode_AsUTF8(name) + "'");
}

// Names the normal attribute lookup can find: the class's and object's own.
// Both types are immutable, so the set is made once.
PyObject* class_attribute_names = nullptr;

// Gathers the keys of this type's dict and of object's dict into one frozenset. On any failure it
// returns false with an exception set and leaves the global null.
bool build_class_attribute_names(PyTypeObject* tp) {
    Ref names = Ref::steal(PySet_New(nullptr));
    if (!names) return false;
    for (PyTypeObject* t : {tp, &PyBaseObject_Type}) {
        Ref dict = Ref::steal(PyType_GetDict(t));
        if (!dict) return false;
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(dict.get(), &pos, &key, &value))
            if (PySet_Add(names.get(), key) < 0) return false;
    }
    class_attribute_names = PyFrozenSet_New(names.get());
    return class_attribute_names != nullptr;
}

PyObject* instance_getattro(PyObject* self, PyObject* name) noexcept {
    return guarded([&]() -> PyObject* {
        // The normal lookup wins; it is skipped for names it cannot find.
        int known = PySet_Contains(class_attribute_names, name);
        if (known < 0) return nullptr;
        if (known) {
            PyObject* found = PyObject_GenericGetAttr(self, name);
            // Only an AttributeError from a known name falls through to the fields; other errors
            // propagate.
            if (found || !PyErr_ExceptionMatches(PyExc_AttributeError)) return found;
            PyErr_Clear();
        }
        InstanceState& s = st(self);
        // The lock is exclusive because get_field may convert a lazy value and write the slot.
        auto use = s.guard.exclusive();
        if (!use) return raise(use.error());
        auto key = to_str(name);
        if (!key) return raise(key.error());
        auto i = s.slot_index(*key);
        if (!i) return raise(no_attribute(s, name));
        return to_python(get_field(s, *i));
    });
}

// Only existing fields can be assigned: deletion is refused and unknown names raise
// AttributeError, so no new attributes appear.
int instance_setattro(PyObject* self, PyObject* name, PyObject* value) noexcept {
    return guarded([&]() -> int {
        if (!value) {
            set_error(Error::attribute("can't delete attribute"));
            return -1;
        }
        InstanceState& s = st(self);
        Ref old;  // released after the use below ends: its finaliser may touch this instance
        auto use = s.guard.exclusive();
        if (!use) {
            set_error(use.error());
            return -1;
        }
        auto key = to_str(name);
        if (!key) {
            set_error(key.error());
            return -1;
        }
        auto i = s.slot_index(*key);
        if (!i) {
            set_error(no_attribute(s, name));
            return -1;
        }
        // The instance takes a new strong reference to `value`. The displaced value stays in `old`
        // until after the use guard is released, because `old` is declared before it.
        old = std::exchange(s.slots[*i].py, Ref::borrow(value));
        // The field's typed value and wire bytes are discarded, so only the assigned Python object
        // remains for the field.
        s.clear_lazy(*i);
        return 0;
    });
}

Result<Ref> struct_name_getter(PyObject* self) {
    // A shared use is enough because only the name is read.
    auto use = st(self).guard.shared();
    if (!use) return fail(use.error());
    Ref s = make_str(st(self).struct_name);
    if (!s) return fail_raised();
    return s;
}

const Signature field_names_sig{"ThriftStructInstance.field_names", {}, 0};
const Signature to_dict_sig{"ThriftStructInstance.to_dict", {}, 0};

Result<Ref> field_names(PyObject* self, const Args&) {
    auto use = st(self).guard.shared();
    if (!use) return fail(use.error());
    const InstanceState& s = st(self);
    const auto& names = *s.field_names;
    const FieldNameObjects* objects = nullptr;
    // With a shape, each name object comes from the shape's interned strings at the same index.
    // Without one, a fresh string is made for each name.
    if (s.shape && !(objects = field_name_objects(*s.shape))) return fail_raised();
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(names.size())));
    if (!list) return fail_raised();
    for (std::size_t i = 0; i < names.size(); ++i) {
        Ref n = objects ? Ref::borrow(objects->names[i]) : make_str(names[i]);
        if (!n) return fail_raised();
        // PyList_SET_ITEM steals the reference, hence release().
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), n.release());
    }
    return list;
}

Result<Ref> to_dict(PyObject* self, const Args&) {
    InstanceState& s = st(self);
    // The lock is exclusive because each get_field may convert and store a lazy value.
    auto use = s.guard.exclusive();
    if (!use) return fail(use.error());
    auto names = s.field_names;  // keep the list alive while iterating
    const FieldNameObjects* objects = nullptr;
    if (s.shape && !(objects = field_name_objects(*s.shape))) return fail_raised();
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return fail_raised();
    for (std::size_t i = 0; i < names->size(); ++i) {
        // With a shape, the slot comes from the shape's canonical table. Otherwise it is looked up
        // by name, which always succeeds because the name comes from this instance's own list.
        auto v = get_field(s, objects ? s.shape->canonical[i] : *s.slot_index((*names)[i]));
        if (!v) return v;
        Ref key = objects ? Ref::borrow(objects->names[i]) : make_str((*names)[i]);
        if (!key || PyDict_SetItem(dict.get(), key.get(), v->get()) < 0) return fail_raised();
    }
    return dict;
}

// repr of a field value; a failure is reported as unraisable and shown as
// "<unprintable {type} object>".
std::string field_repr(PyObject* value) {
    Ref r = Ref::steal(PyObject_Repr(value));
    if (r) {
        Py_ssize_t n = 0;
        if (const char* s = PyUnicode_AsUTF8AndSize(r.get(), &n)) return std::string(s, static_cast<std::size_t>(n));
    }
    // Reporting through the unraisable hook lets the whole repr still succeed when one field's
    // repr fails.
    PyErr_WriteUnraisable(value);
    Ref name = Ref::steal(PyType_GetName(Py_TYPE(value)));
    const char* s = name ? PyUnicode_AsUTF8(name.get()) : nullptr;
    // If even the type name is unavailable, the error is cleared and a fixed text is returned.
    if (!s) {
        PyErr_Clear();
        return "<unprintable object>";
    }
    return std::string("<unprintable ") + s + " object>";
}

Result<Ref> instance_repr(PyObject* self) {
    InstanceState& s = st(self);
    auto use = s.guard.exclusive();
    if (!use) return fail(use.error());
    // Builds text such as "Point(x=1, y=2)", with fields in name-list order.
    std::string out = s.struct_name + "(";
    // The name list is copied as a shared pointer to keep it alive while the loop runs.
    auto names = s.field_names;
    bool first = true;
    for (const std::string& name : *names) {
        auto v = get_field(s, *s.slot_index(name));
        if (!v) return v;
        if (!first) out += ", ";
        first = false;
        out += name;
        out += '=';
        out += field_repr(v->get());
    }
    out += ')';
    Ref r = make_str(out);
    if (!r) return fail_raised();
    return r;
}

PyObject* instance_new(PyTypeObject* tp, PyObject* args, PyObject* kwargs) noexcept {
    return guarded([&]() -> PyObject* {
        // struct_name is the only declared parameter; the trailing true lets other keyword
        // arguments through as extra_kwargs, and each becomes a field.
        static const Signature sig{"ThriftStructInstance", {"struct_name"}, 1, true};
        auto parsed = parse_args(sig, args, kwargs);
        if (!parsed) return raise(parsed.error());
        auto name = to_str((*parsed)[0]);
        if (!name) return raise(argument_error("struct_name", name.error()));
        InstanceState state;
        state.struct_name = std::string(*name);
        auto names = std::make_shared<std::vector<std::string>>();
        if (PyObject* extra = parsed->extra_kwargs.get()) {
            Py_ssize_t pos = 0;
            PyObject *key, *value;
            // Fields follow the keyword order. ThriftStructInstance("Point", x=1, y=2) gives names
            // ["x","y"] with slots holding 1 and 2.
            while (PyDict_Next(extra, &pos, &key, &value)) {
                auto k = to_str(key);
                if (!k) return raise(k.error());
                names->emplace_back(*k);
                // The slot holds only the Python value, because raw_size defaults to kNoRaw.
                state.slots.emplace_back().py = Ref::borrow(value);
            }
        }
        state.field_names = std::move(names);
        // The instance has no shape, and an empty registry still gives later conversions one to
        // use.
        state.registry = std::make_shared<const StructRegistry>();
        return to_python(new_object(tp, std::move(state)));
    });
}

int instance_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    // A heap-type instance must visit its type, and each slot's Python value is visited too.
    Py_VISIT(Py_TYPE(self));
    for (const FieldSlot& slot : st(self).slots) Py_VISIT(slot.py.get());
    return 0;
}

int instance_clear(PyObject* self) noexcept {
    // Each value leaves its slot before it is dropped, since dropping it may
    // run finalisers; nothing is allocated, so nothing can throw here.
    for (FieldSlot& slot : st(self).slots) Ref doomed = std::move(slot.py);
    return 0;
}

PyTypeObject* build_instance_type() {
    // The tables are static because the built type keeps pointers into them.
    static PyMethodDef methods[] = {
        method_def<field_names_sig, field_names>("field_names", "field_names($self)\n--\n\n"),
        method_def<to_dict_sig, to_dict>("to_dict", "to_dict($self)\n--\n\n"),
        {nullptr, nullptr, 0, nullptr},
    };
    static PyGetSetDef getset[] = {
        getter_def<struct_name_getter>("struct_name"),
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    static PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc<InstanceState>)},
        {Py_tp_new, reinterpret_cast<void*>(&instance_new)},
        {Py_tp_getattro, reinterpret_cast<void*>(&instance_getattro)},
        {Py_tp_setattro, reinterpret_cast<void*>(&instance_setattro)},
        {Py_tp_repr, reinterpret_cast<void*>(&unary<instance_repr>)},
        {Py_tp_traverse, reinterpret_cast<void*>(&instance_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(&instance_clear)},
        {Py_tp_methods, methods},
        {Py_tp_getset, getset},
        {Py_tp_doc, const_cast<char*>("ThriftStructInstance(struct_name, **kwargs)\n--\n\n"
                                      "A live instance of a Thrift struct.\n\n"
                                      "Fields are accessible as Python attributes (``instance.field_name``).\n"
                                      "Unknown attribute names raise ``AttributeError``.")},
        {0, nullptr},
    };
    // Instances hold arbitrary Python objects, so the type takes part in GC through the traverse
    // and clear slots.
    static PyType_Spec spec = {"builtins.ThriftStructInstance", sizeof(InstanceObject), 0,
                               kClassFlags | Py_TPFLAGS_HAVE_GC, slots};
    Ref tp = Ref::steal(reinterpret_cast<PyObject*>(type_from_spec(spec)));
    // Attribute names are gathered from the finished type. If that fails, the Ref frees the type
    // and null is returned.
    if (!tp || !build_class_attribute_names(reinterpret_cast<PyTypeObject*>(tp.get()))) return nullptr;
    return reinterpret_cast<PyTypeObject*>(tp.release());
}

}  // namespace

PyTypeObject* struct_instance_type() noexcept {
    // The type is built on the first call through the cell, and later calls return the same type.
    static TypeCell cell{&build_instance_type};
    return cell.get();
}

InstanceState* instance_state(PyObject* o) noexcept {
    PyTypeObject* tp = struct_instance_type();
    // If the type cannot be built, the error is cleared, so callers see only a null result.
    if (!tp) {
        PyErr_Clear();
        return nullptr;
    }
    return state_of<InstanceState>(o, tp);
}

Result<Ref> make_instance(InstanceState state) {
    PyTypeObject* tp = struct_instance_type();
    if (!tp) return fail_raised();
    // Supplies an empty registry if none was given, and sizes the slots to the name list, e.g.
    // three names give three slots.
    if (!state.registry) state.registry = std::make_shared<const StructRegistry>();
    state.slots.resize(state.field_names ? state.field_names->size() : 0);
    return new_object(tp, std::move(state));
}

InstanceState instance_of(const StructDef& def) {
    InstanceState state;
    state.struct_name = def.shape->name;
    state.field_names = def.shape->field_names;
    state.shape = def.shape;
    state.registry = def.registry;
    // There is one empty slot per declared field, ready for set_typed.
    state.slots.resize(def.shape->fields.size());
    return state;
}

Result<Ref> make_instance(const StructDef& def, ValueMap values) {
    InstanceState state = instance_of(def);
    // Names in `values` that match no field are skipped without error.
    for (auto& [name, value] : values)
        if (auto i = state.slot_index(name))
            state.set_typed(*i, std::make_shared<const ast::ThriftValue>(std::move(value)));
    return make_instance(std::move(state));
}

Result<Ref> new_instance_with_defaults(const StructDef& def) {
    InstanceState state = instance_of(def);
    for (const auto& f : def.shape->fields)
        if (f.default_value) state.set_typed(*state.slot_index(f.name), f.default_value);
    return make_instance(std::move(state));
}

}  // namespace quillwire::python

#include "python/instance.h"

#include <algorithm>

#include "python/args.h"
#include "python/method.h"
#include "python/serde.h"
#include "python/typeobj.h"

namespace quillwire::python {

bool InstanceState::is_valid_field(std::string_view name) const noexcept {
    if (shape && !shape->fields_by_name.empty()) return shape->fields_by_name.contains(name);
    return field_names && std::ranges::find(*field_names, name) != field_names->end();
}

namespace {

using InstanceObject = Object<InstanceState>;

InstanceState& st(PyObject* self) { return InstanceObject::from(self)->state; }

/// The field's value, converting and storing a typed value on first read;
/// the caller holds exclusive use.
Result<Ref> get_field(InstanceState& s, const std::string& name) {
    if (auto it = s.py_values.find(name); it != s.py_values.end()) return it->second.copy();
    Ref value;
    if (auto it = s.values.find(name); it != s.values.end()) {
        auto converted = thrift_value_to_py(it->second, s.registry);
        if (converted) {
            value = std::move(*converted);
        } else {
            // A typed value that cannot be converted reads (and encodes) as None.
            PyErr_Clear();
        }
        s.values.erase(it);
    }
    if (!value) value = Ref::borrow(Py_None);
    s.py_values.insert_or_assign(name, value.copy());
    return value;
}

Error no_attribute(const InstanceState& s, PyObject* name) {
    return Error::attribute("'" + s.struct_name + "' object has no attribute '" + PyUnicode_AsUTF8(name) + "'");
}

PyObject* instance_getattro(PyObject* self, PyObject* name) noexcept {
    return guarded([&]() -> PyObject* {
        PyObject* found = PyObject_GenericGetAttr(self, name);
        if (found || !PyErr_ExceptionMatches(PyExc_AttributeError)) return found;
        PyErr_Clear();
        InstanceState& s = st(self);
        auto use = s.guard.exclusive();
        if (!use) return raise(use.error());
        auto key = to_str(name);
        if (!key) return raise(key.error());
        if (!s.is_valid_field(*key)) return raise(no_attribute(s, name));
        return to_python(get_field(s, std::string(*key)));
    });
}

int instance_setattro(PyObject* self, PyObject* name, PyObject* value) noexcept {
    return guarded([&]() -> int {
        if (!value) {
            set_error(Error::attribute("can't delete attribute"));
            return -1;
        }
        InstanceState& s = st(self);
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
        if (!s.is_valid_field(*key)) {
            set_error(no_attribute(s, name));
            return -1;
        }
        s.py_values.insert_or_assign(std::string(*key), Ref::borrow(value));
        return 0;
    });
}

Result<Ref> struct_name_getter(PyObject* self) {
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
    const auto& names = *st(self).field_names;
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(names.size())));
    if (!list) return fail_raised();
    for (std::size_t i = 0; i < names.size(); ++i) {
        Ref n = make_str(names[i]);
        if (!n) return fail_raised();
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), n.release());
    }
    return list;
}

Result<Ref> to_dict(PyObject* self, const Args&) {
    InstanceState& s = st(self);
    auto use = s.guard.exclusive();
    if (!use) return fail(use.error());
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return fail_raised();
    auto names = s.field_names;  // keep the list alive while iterating
    for (const std::string& name : *names) {
        auto v = get_field(s, name);
        if (!v) return v;
        Ref key = make_str(name);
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
    PyErr_WriteUnraisable(value);
    Ref name = Ref::steal(PyType_GetName(Py_TYPE(value)));
    const char* s = name ? PyUnicode_AsUTF8(name.get()) : nullptr;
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
    std::string out = s.struct_name + "(";
    auto names = s.field_names;
    bool first = true;
    for (const std::string& name : *names) {
        auto v = get_field(s, name);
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
            while (PyDict_Next(extra, &pos, &key, &value)) {
                auto k = to_str(key);
                if (!k) return raise(k.error());
                names->emplace_back(*k);
                state.py_values.insert_or_assign(std::string(*k), Ref::borrow(value));
            }
        }
        state.field_names = std::move(names);
        state.registry = std::make_shared<const StructRegistry>();
        return to_python(new_object(tp, std::move(state)));
    });
}

int instance_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    Py_VISIT(Py_TYPE(self));
    for (auto& [name, value] : st(self).py_values) Py_VISIT(value.get());
    return 0;
}

int instance_clear(PyObject* self) noexcept {
    // Moved out first: dropping the values may run arbitrary finalisers.
    PyValueMap doomed = std::move(st(self).py_values);
    st(self).py_values.clear();
    return 0;
}

PyTypeObject* build_instance_type() {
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
    static PyType_Spec spec = {"builtins.ThriftStructInstance", sizeof(InstanceObject), 0,
                               kClassFlags | Py_TPFLAGS_HAVE_GC, slots};
    return type_from_spec(spec);
}

}  // namespace

PyTypeObject* struct_instance_type() noexcept {
    static TypeCell cell{&build_instance_type};
    return cell.get();
}

InstanceState* instance_state(PyObject* o) noexcept {
    PyTypeObject* tp = struct_instance_type();
    if (!tp) {
        PyErr_Clear();
        return nullptr;
    }
    return state_of<InstanceState>(o, tp);
}

Result<Ref> make_instance(InstanceState state) {
    PyTypeObject* tp = struct_instance_type();
    if (!tp) return fail_raised();
    if (!state.registry) state.registry = std::make_shared<const StructRegistry>();
    return new_object(tp, std::move(state));
}

Result<Ref> make_instance(const StructDef& def, ValueMap values) {
    InstanceState state;
    state.struct_name = def.shape->name;
    state.field_names = def.shape->field_names;
    state.shape = def.shape;
    state.registry = def.registry;
    state.values = std::move(values);
    return make_instance(std::move(state));
}

Result<Ref> new_instance_with_defaults(const StructDef& def) {
    ValueMap defaults;
    for (const auto& f : def.shape->fields)
        if (f.default_value) defaults.insert_or_assign(f.name, *f.default_value);
    return make_instance(def, std::move(defaults));
}

}  // namespace quillwire::python

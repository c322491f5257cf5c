/*
 * Builds the four read-only Python classes for parsed Thrift definitions: ThriftStruct,
 * ThriftField, PyThriftService and PyThriftMethod. Each class comes from a PyType_Spec with
 * instantiation from Python disallowed, so its objects are made here by the make_thrift_*
 * functions, which move a definition into the new object's state. Each type is created through its
 * own function-local TypeCell. struct_def_of and service_def_of use those same types to get the
 * C++ definition back from a Python object. ThriftStruct also creates instances, by call or from a
 * dict, and serializes and deserializes through the serde helpers, using the binary protocol
 * unless a protocol is given.
 */
#include "python/definitions.h"

#include "parser/text.h"
#include "python/args.h"
#include "python/enums.h"
#include "python/instance.h"
#include "python/serde.h"
#include "python/method.h"
#include "python/typeobj.h"

namespace quillwire::python {

namespace {

// The result of PyBool_FromLong is stolen, so the Ref owns the new reference.
Ref bool_ref(bool b) { return Ref::steal(PyBool_FromLong(b)); }

// A null Ref means the Python call that made it failed and set an exception. fail_raised passes
// that exception on instead of creating a new error.
Result<Ref> ok_or_raised(Ref r) {
    if (!r) return fail_raised();
    return r;
}

// ---- ThriftStruct

const StructDef& sdef(PyObject* self) { return Object<StructDef>::from(self)->state; }

Result<Ref> struct_name(PyObject* self) { return ok_or_raised(make_str(sdef(self).shape->name)); }
Result<Ref> struct_fields(PyObject* self) { return field_list(sdef(self).shape->fields); }

// Builds the text by hand: the name in the form append_debug_str gives, then each field in its
// debug form, separated by commas. A struct with no fields gives `fields=[]`.
Result<Ref> struct_repr(PyObject* self) {
    const StructShape& s = *sdef(self).shape;
    std::string out = "ThriftStruct(name=";
    parser::append_debug_str(out, s.name);
    out += ", fields=[";
    for (std::size_t i = 0; i < s.fields.size(); ++i) {
        if (i) out += ", ";
        ast::append_debug(out, s.fields[i]);
    }
    out += "])";
    return ok_or_raised(make_str(out));
}

// Each Signature names the method for error messages and lists its parameters with a required
// count. Every Signature here requires all the parameters it lists.
const Signature new_instance_sig{"ThriftStruct.new_instance", {}, 0};
const Signature new_instance_from_dict_sig{"ThriftStruct.new_instance_from_dict", {"items"}, 1};
const Signature serialize_sig{"ThriftStruct.serialize", {"data"}, 1};
const Signature serialize_with_protocol_sig{"ThriftStruct.serialize_with_protocol", {"data", "protocol"}, 2};
const Signature deserialize_sig{"ThriftStruct.deserialize", {"data"}, 1};
const Signature deserialize_with_protocol_sig{"ThriftStruct.deserialize_with_protocol", {"data", "protocol"}, 2};

Result<Ref> new_instance(PyObject* self, const Args&) { return new_instance_with_defaults(sdef(self)); }

/// An instance with defaults, then each str key of `items` that names a
/// field as a Python value.
Result<Ref> instance_from_items(const StructDef& def, PyObject* items) {
    // Defaults are set first, so fields missing from `items` keep their default values.
    auto inst = new_instance_with_defaults(def);
    if (!inst) return inst;
    InstanceState& s = *instance_state(inst->get());
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    // On free-threaded builds the critical section keeps the dict from changing while PyDict_Next
    // walks it. With the GIL these macros do no locking.
    Py_BEGIN_CRITICAL_SECTION(items);
    while (PyDict_Next(items, &pos, &key, &value)) {
        // Keys that are not str, and keys that name no field, are skipped without raising. For a
        // struct with a field `id`, {"id": 1, 2: "x", "nope": 0} sets only `id`.
        if (!PyUnicode_Check(key)) continue;
        Py_ssize_t n = 0;
        const char* k = PyUnicode_AsUTF8AndSize(key, &n);
        if (!k) {
            PyErr_Clear();  // a key that is no valid text names no field
            continue;
        }
        std::string_view name(k, static_cast<std::size_t>(n));
        if (auto i = s.slot_index(name)) {
            // The slot holds the caller's object itself, with its reference count raised, not a
            // converted copy. clear_lazy is then called for that same slot index.
            s.slots[*i].py = Ref::borrow(value);
            s.clear_lazy(*i);
        }
    }
    Py_END_CRITICAL_SECTION();
    return inst;
}

Result<Ref> new_instance_from_dict(PyObject* self, const Args& args) {
    // Only a dict or a subclass of dict is accepted, because instance_from_items walks it with
    // PyDict_Next.
    if (!PyDict_Check(args[0])) return fail(argument_error("items", type_mismatch(args[0], "dict")));
    return instance_from_items(sdef(self), args[0]);
}

// Calling a ThriftStruct takes no positional arguments; the trailing true in the Signature lets
// keyword arguments through as extra_kwargs. With no keywords the instance has only defaults.
// Otherwise the keywords fill fields as new_instance_from_dict does: if Point has fields x and y
// only, Point(x=1, z=2) sets x and ignores z.
PyObject* struct_call(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    return guarded([&]() -> PyObject* {
        static const Signature sig{"ThriftStruct.__call__", {}, 0, true};
        auto parsed = parse_args(sig, args, kwargs);
        if (!parsed) return raise(parsed.error());
        if (!parsed->extra_kwargs) return to_python(new_instance_with_defaults(sdef(self)));
        return to_python(instance_from_items(sdef(self), parsed->extra_kwargs.get()));
    });
}

// Only an object that protocol_code recognises yields a code. Anything else becomes a type
// mismatch reported on `protocol`.
Result<std::uint8_t> protocol_arg(PyObject* p) {
    if (auto code = protocol_code(p)) return *code;
    return fail(argument_error("protocol", type_mismatch(p, "ProtocolType")));
}

// Reports a failed bytes conversion as an error on the `data` argument.
Result<protocol::Bytes> data_arg(PyObject* d) {
    auto b = to_bytes(d);
    if (!b) return fail(argument_error("data", b.error()));
    return *b;
}

// serialize and deserialize always use kProtocolBinary, while the _with variants read the protocol
// from the second argument.
Result<Ref> serialize(PyObject* self, const Args& args) {
    return serialize_with_protocol(sdef(self), args[0], kProtocolBinary);
}

Result<Ref> serialize_with(PyObject* self, const Args& args) {
    auto code = protocol_arg(args[1]);
    if (!code) return fail(code.error());
    return serialize_with_protocol(sdef(self), args[0], *code);
}

Result<Ref> deserialize(PyObject* self, const Args& args) {
    auto data = data_arg(args[0]);
    if (!data) return fail(data.error());
    return deserialize_with_protocol(sdef(self), args[0], kProtocolBinary);
}

// data is checked before protocol, so when both are wrong the error names data.
Result<Ref> deserialize_with(PyObject* self, const Args& args) {
    auto data = data_arg(args[0]);
    if (!data) return fail(data.error());
    auto code = protocol_arg(args[1]);
    if (!code) return fail(code.error());
    return deserialize_with_protocol(sdef(self), args[0], *code);
}

// ---- ThriftField

const ast::ThriftField& fdef(PyObject* self) { return Object<ast::ThriftField>::from(self)->state; }

Result<Ref> field_id(PyObject* self) { return ok_or_raised(Ref::steal(PyLong_FromLong(fdef(self).id))); }
Result<Ref> field_name(PyObject* self) { return ok_or_raised(make_str(fdef(self).name)); }
Result<Ref> field_required(PyObject* self) { return bool_ref(fdef(self).required); }

// Writes required in lowercase (true/false) rather than Python's True/False.
Result<Ref> field_repr(PyObject* self) {
    const ast::ThriftField& f = fdef(self);
    std::string out = "ThriftField(id=" + std::to_string(f.id) + ", name=";
    parser::append_debug_str(out, f.name);
    out += f.required ? ", required=true, field_type=" : ", required=false, field_type=";
    ast::append_debug(out, f.field_type);
    out += ")";
    return ok_or_raised(make_str(out));
}

// ---- PyThriftService

const ServiceDef& svdef(PyObject* self) { return Object<ServiceDef>::from(self)->state; }

Result<Ref> service_name(PyObject* self) { return ok_or_raised(make_str(svdef(self).name)); }

// Each MethodDef is wrapped in a new PyThriftMethod. PyList_SET_ITEM takes the released reference
// without increasing it. If one wrapper fails, the error is returned and the Ref drops the partly
// filled list.
Result<Ref> service_methods(PyObject* self) {
    const auto& methods = svdef(self).methods;
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(methods.size())));
    if (!list) return fail_raised();
    for (std::size_t i = 0; i < methods.size(); ++i) {
        auto m = make_thrift_method(methods[i]);
        if (!m) return m;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), m->release());
    }
    return list;
}

const Signature get_method_sig{"PyThriftService.get_method", {"name"}, 1};

// A name with no matching method returns None instead of raising. A name that is not a str raises
// an error on `name`.
Result<Ref> service_get_method(PyObject* self, const Args& args) {
    auto name = to_str(args[0]);
    if (!name) return fail(argument_error("name", name.error()));
    if (const MethodDef* m = svdef(self).find(*name)) return make_thrift_method(*m);
    return Ref::borrow(Py_None);
}

// Lists only the method names, not their arguments or types.
Result<Ref> service_repr(PyObject* self) {
    const ServiceDef& s = svdef(self);
    std::string out = "ThriftService(name=";
    parser::append_debug_str(out, s.name);
    out += ", methods=[";
    for (std::size_t i = 0; i < s.methods.size(); ++i) {
        if (i) out += ", ";
        parser::append_debug_str(out, s.methods[i].method.name);
    }
    out += "])";
    return ok_or_raised(make_str(out));
}

// ---- PyThriftMethod

const MethodDef& mdef(PyObject* self) { return Object<MethodDef>::from(self)->state; }

Result<Ref> method_name(PyObject* self) { return ok_or_raised(make_str(mdef(self).method.name)); }
Result<Ref> method_arguments(PyObject* self) { return field_list(mdef(self).method.arguments); }
Result<Ref> method_exceptions(PyObject* self) { return field_list(mdef(self).method.exceptions); }
Result<Ref> method_oneway(PyObject* self) { return bool_ref(mdef(self).method.oneway); }

// Shows only the name and return type; arguments, exceptions and oneway are available through
// their getters.
Result<Ref> method_repr(PyObject* self) {
    const ast::ThriftMethod& m = mdef(self).method;
    std::string out = "ThriftMethod(name=";
    parser::append_debug_str(out, m.name);
    out += ", return_type=";
    ast::append_debug(out, m.return_type);
    out += ")";
    return ok_or_raised(make_str(out));
}

// ---- types

template <class State>
PyTypeObject* build(const char* name, const char* doc, PyMethodDef* methods, PyGetSetDef* getset,
                    reprfunc repr, ternaryfunc call = nullptr) {
    // The slots are kept in a vector because Py_tp_call is added only when `call` is given, and
    // the {0, nullptr} terminator must be pushed last. The methods and getset arrays are static in
    // the callers because the type keeps pointing at them after it is created.
    std::vector<PyType_Slot> slots = {
        {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc<State>)},
        {Py_tp_repr, reinterpret_cast<void*>(repr)},
        {Py_tp_doc, const_cast<char*>(doc)},
        {Py_tp_methods, methods},
        {Py_tp_getset, getset},
    };
    if (call) slots.push_back({Py_tp_call, reinterpret_cast<void*>(call)});
    slots.push_back({0, nullptr});
    PyType_Spec spec = {name, sizeof(Object<State>), 0, kClassFlags | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                        slots.data()};
    return type_from_spec(spec);
}

// method_def pairs each function with its Signature. Each docstring begins with a `name($self,
// ...)` line followed by `--` and a blank line, which Python reads as the text signature.
PyTypeObject* build_struct_type() {
    static PyMethodDef methods[] = {
        method_def<new_instance_sig, new_instance>("new_instance", "new_instance($self)\n--\n\n"),
        method_def<new_instance_from_dict_sig, new_instance_from_dict>("new_instance_from_dict",
                                                                       "new_instance_from_dict($self, items)\n--\n\n"),
        method_def<serialize_sig, serialize>(
            "serialize", "serialize($self, data)\n--\n\n"
                         "Serialize a struct from either a `ThriftStructInstance` or a plain `dict`."),
        method_def<serialize_with_protocol_sig, serialize_with>(
            "serialize_with_protocol",
            "serialize_with_protocol($self, data, protocol)\n--\n\n"
            "Serialize a struct from either a `ThriftStructInstance` or a plain `dict` using specific protocol."),
        method_def<deserialize_sig, deserialize>(
            "deserialize", "deserialize($self, data)\n--\n\nDeserialize bytes into a `ThriftStructInstance`."),
        method_def<deserialize_with_protocol_sig, deserialize_with>(
            "deserialize_with_protocol", "deserialize_with_protocol($self, data, protocol)\n--\n\n"),
        {nullptr, nullptr, 0, nullptr},
    };
    static PyGetSetDef getset[] = {
        getter_def<struct_name>("name"),
        getter_def<struct_fields>("fields"),
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    // Only ThriftStruct gets a call slot; struct_call lets the class be called to make an
    // instance.
    return build<StructDef>("builtins.ThriftStruct", "A Thrift struct definition.", methods, getset,
                            &unary<struct_repr>, &struct_call);
}

PyTypeObject* build_field_type() {
    static PyMethodDef methods[] = {{nullptr, nullptr, 0, nullptr}};
    static PyGetSetDef getset[] = {
        getter_def<field_id>("id"),
        getter_def<field_name>("name"),
        getter_def<field_required>("required"),
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    return build<ast::ThriftField>("builtins.ThriftField", "A field of a Thrift struct or method.", methods,
                                   getset, &unary<field_repr>);
}

PyTypeObject* build_service_type() {
    static PyMethodDef methods[] = {
        method_def<get_method_sig, service_get_method>("get_method", "get_method($self, name)\n--\n\n"),
        {nullptr, nullptr, 0, nullptr},
    };
    static PyGetSetDef getset[] = {
        getter_def<service_name>("name"),
        getter_def<service_methods>("methods"),
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    return build<ServiceDef>("builtins.PyThriftService", "A Thrift service definition.", methods, getset,
                             &unary<service_repr>);
}

PyTypeObject* build_method_type() {
    static PyMethodDef methods[] = {{nullptr, nullptr, 0, nullptr}};
    static PyGetSetDef getset[] = {
        getter_def<method_name>("name"),
        getter_def<method_arguments>("arguments"),
        getter_def<method_exceptions>("exceptions"),
        getter_def<method_oneway>("oneway"),
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    return build<MethodDef>("builtins.PyThriftMethod", "A method of a Thrift service.", methods, getset,
                            &unary<method_repr>);
}

}  // namespace

// Each TypeCell is a function-local static, so it is constructed on the first call. make treats a
// null result as a failed build with an exception already set.
PyTypeObject* thrift_struct_type() noexcept {
    static TypeCell cell{&build_struct_type};
    return cell.get();
}
PyTypeObject* thrift_field_type() noexcept {
    static TypeCell cell{&build_field_type};
    return cell.get();
}
PyTypeObject* thrift_service_type() noexcept {
    static TypeCell cell{&build_service_type};
    return cell.get();
}
PyTypeObject* thrift_method_type() noexcept {
    static TypeCell cell{&build_method_type};
    return cell.get();
}

namespace {
// A null type means building the class failed with an exception set, and fail_raised passes that
// on. Otherwise the definition is moved into the new object's state.
template <class State>
Result<Ref> make(PyTypeObject* tp, State&& s) {
    if (!tp) return fail_raised();
    return new_object(tp, std::move(s));
}
}  // namespace

Result<Ref> make_thrift_struct(StructDef def) { return make(thrift_struct_type(), std::move(def)); }
Result<Ref> make_thrift_field(ast::ThriftField field) { return make(thrift_field_type(), std::move(field)); }
Result<Ref> make_thrift_service(ServiceDef service) { return make(thrift_service_type(), std::move(service)); }
Result<Ref> make_thrift_method(MethodDef method) { return make(thrift_method_type(), std::move(method)); }

// Each field is copied into its own ThriftField object, so the list shares nothing with `fields`.
// The error handling matches service_methods.
Result<Ref> field_list(const std::vector<ast::ThriftField>& fields) {
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(fields.size())));
    if (!list) return fail_raised();
    for (std::size_t i = 0; i < fields.size(); ++i) {
        auto f = make_thrift_field(fields[i]);
        if (!f) return f;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), f->release());
    }
    return list;
}

// state_of checks `o` against the class and gives null for anything else. client_common relies on
// this to reject a `service` argument that is not a PyThriftService.
const StructDef* struct_def_of(PyObject* o) noexcept { return state_of<StructDef>(o, thrift_struct_type()); }
const ServiceDef* service_def_of(PyObject* o) noexcept { return state_of<ServiceDef>(o, thrift_service_type()); }

}  // namespace quillwire::python

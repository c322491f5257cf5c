/*
 * Defines the Python exception ThriftApplicationException as a heap type derived from Exception,
 * storing a C++ message string and a 32-bit type code after the base exception's layout. The type
 * is built once, on demand, through a TypeCell. app_error_new parses and converts both arguments
 * before the base object exists, then placement-constructs the state; dealloc destroys that state
 * before Exception's own dealloc frees the memory. raise_application_exception creates an instance
 * by calling the type, as Python code would, and sets it as the current exception. It stops at the
 * first step that yields null.
 */
#include "python/app_exception.h"

#include <new>
#include <string>

#include "parser/text.h"
#include "python/args.h"
#include "python/method.h"
#include "python/typeobj.h"

namespace quillwire::python {

namespace {

struct AppError {
    std::string message;
    // Defaults to 0 until app_error_new fills in the parsed value.
    std::int32_t type = 0;
};

// Exception's own layout first, then ours.
struct AppErrorObject {
    PyBaseExceptionObject base;
    AppError state;
};

// Valid only for instances of this type, whose memory follows the AppErrorObject layout.
AppError& st(PyObject* self) { return reinterpret_cast<AppErrorObject*>(self)->state; }

PyTypeObject* exception_base() { return reinterpret_cast<PyTypeObject*>(PyExc_Exception); }

// Exception's initialiser runs after this with the same arguments, so
// `args` is the tuple of the positional arguments as given.
PyObject* app_error_new(PyTypeObject* tp, PyObject* args, PyObject* kwargs) noexcept {
    return guarded([&]() -> PyObject* {
        static const Signature sig{"ThriftApplicationException", {"message", "type_"}, 2};
        auto parsed = parse_args(sig, args, kwargs);
        if (!parsed) return raise(parsed.error());
        // Both conversions happen before tp_new, so a bad argument allocates nothing and dealloc
        // never meets an unconstructed AppError.
        auto message = to_str((*parsed)[0]);
        if (!message) return raise(argument_error("message", message.error()));
        auto type = to_int<std::int32_t>((*parsed)[1]);
        if (!type) return raise(argument_error("type_", type.error()));
        AppError state{std::string(*message), *type};
        // The spec's basicsize makes this allocation large enough for the state; that memory stays
        // raw until the placement new below.
        PyObject* self = exception_base()->tp_new(tp, args, kwargs);
        if (!self) return nullptr;
        new (&st(self)) AppError(std::move(state));
        return self;
    });
}

void app_error_dealloc(PyObject* self) noexcept {
    PyTypeObject* tp = Py_TYPE(self);
    // The state must be destroyed while the memory still exists, that is, before the base dealloc
    // frees it.
    st(self).~AppError();
    exception_base()->tp_dealloc(self);
    Py_DECREF(tp);  // instances of a heap type hold their type
}

Result<Ref> app_error_message(PyObject* self) {
    Ref s = make_str(st(self).message);
    if (!s) return fail_raised();
    return s;
}

Result<Ref> app_error_type(PyObject* self) {
    Ref i = Ref::steal(PyLong_FromLong(st(self).type));
    if (!i) return fail_raised();
    return i;
}

Result<Ref> app_error_repr(PyObject* self) {
    // For example, type 3 gives "ThriftApplicationException(type=3, message=", followed by the
    // message in append_debug_str's form and a closing parenthesis.
    std::string out = "ThriftApplicationException(type=" + std::to_string(st(self).type) + ", message=";
    parser::append_debug_str(out, st(self).message);
    out += ")";
    Ref s = make_str(out);
    if (!s) return fail_raised();
    return s;
}

PyTypeObject* build_app_error_type() {
    static PyGetSetDef getset[] = {
        getter_def<app_error_message>("message"),
        getter_def<app_error_type>("type_"),
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    static PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(&app_error_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&app_error_dealloc)},
        {Py_tp_str, reinterpret_cast<void*>(&unary<app_error_message>)},
        {Py_tp_repr, reinterpret_cast<void*>(&unary<app_error_repr>)},
        {Py_tp_getset, getset},
        {Py_tp_doc, const_cast<char*>("ThriftApplicationException(message, type_)\n--\n\n"
                                      "A Thrift application-level exception returned by the remote server.")},
        {0, nullptr},
    };
    // GC support, traverse and clear come from Exception.
    static PyType_Spec spec = {"builtins.ThriftApplicationException", sizeof(AppErrorObject), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};
    // Null with a Python exception set when building the type fails.
    return reinterpret_cast<PyTypeObject*>(PyType_FromSpecWithBases(&spec, PyExc_Exception));
}

TypeCell app_error_cell{&build_app_error_type};

}  // namespace

PyTypeObject* application_exception_type() noexcept { return app_error_cell.get(); }

void raise_application_exception(std::string_view message, std::int32_t type) noexcept {
    PyTypeObject* tp = application_exception_type();
    if (!tp) return;
    Ref text = make_str(message);
    if (!text) return;
    // The arguments go in positionally, so they pass through the same parsing and conversion as a
    // call from Python.
    Ref args = Ref::steal(Py_BuildValue("(Oi)", text.get(), static_cast<int>(type)));
    if (!args) return;
    Ref exc = Ref::steal(PyObject_Call(reinterpret_cast<PyObject*>(tp), args.get(), nullptr));
    // The exception value is the instance itself, so the message and type_ attributes reach the
    // handler.
    if (exc) PyErr_SetObject(reinterpret_cast<PyObject*>(tp), exc.get());
}

}  // namespace quillwire::python

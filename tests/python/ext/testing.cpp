// Test-only module that drives the binding layer directly.
#include <Python.h>

#include <stdexcept>

#include "python/args.h"
#include "python/borrow.h"
#include "python/errors.h"
#include "python/ref.h"

namespace {

using namespace quillwire::python;

// Builds an (n+1)-tuple: the n parsed slots, each null slot shown as None, then the extra keyword
// dict or None last. Each item takes a new reference because PyTuple_SET_ITEM steals one. If
// PyTuple_New fails, the empty Ref goes back, and its release gives the caller null with Python's
// error already set.
Ref slots_tuple(const Args& a, std::size_t n) {
    Ref t = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(n + 1)));
    if (!t) return t;
    for (std::size_t i = 0; i < n; ++i) {
        PyObject* v = a[i] ? a[i] : Py_None;
        PyTuple_SET_ITEM(t.get(), static_cast<Py_ssize_t>(i), Py_NewRef(v));
    }
    PyObject* extra = a.extra_kwargs ? a.extra_kwargs.get() : Py_None;
    PyTuple_SET_ITEM(t.get(), static_cast<Py_ssize_t>(n), Py_NewRef(extra));
    return t;
}

// signature: Probe.method(a, b, c=None)
PyObject* method3(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&]() -> PyObject* {
        // Static, so the signature is built once and reused on every call.
        static const Signature sig{"Probe.method", {"a", "b", "c"}, 2};
        auto a = parse_args(sig, args, nargs, kwnames);
        if (!a) return raise(a.error());
        return slots_tuple(*a, 3).release();
    });
}

// signature: Probe.call(method_name, **kwargs)
PyObject* varkw(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&]() -> PyObject* {
        // The tuple's last item carries whatever keywords parse_args left beyond `method_name`.
        static const Signature sig{"Probe.call", {"method_name"}, 1, true};
        auto a = parse_args(sig, args, nargs, kwnames);
        if (!a) return raise(a.error());
        return slots_tuple(*a, 1).release();
    });
}

// signature: Probe.convert(kind, value): converts `value` as argument 'value'
PyObject* convert(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&]() -> PyObject* {
        static const Signature sig{"Probe.convert", {"kind", "value"}, 2};
        auto a = parse_args(sig, args, nargs, kwnames);
        if (!a) return raise(a.error());
        auto kind = to_str((*a)[0]);
        if (!kind) return raise(argument_error("kind", kind.error()));
        PyObject* v = (*a)[1];
        // Any conversion failure is reported against argument 'value'; otherwise `make` turns the
        // converted value into a new Python object.
        auto wrap = [](auto r, auto make) -> PyObject* {
            if (!r) return raise(argument_error("value", r.error()));
            return make(*r);
        };
        // Both 16-bit kinds widen to long, which holds every value of either type, so
        // PyLong_FromLong never truncates.
        if (*kind == "i16") return wrap(to_int<std::int16_t>(v), [](long x) { return PyLong_FromLong(x); });
        if (*kind == "u16") return wrap(to_int<std::uint16_t>(v), [](long x) { return PyLong_FromLong(x); });
        if (*kind == "str")
            return wrap(to_str(v), [](std::string_view s) { return make_str(s).release(); });
        if (*kind == "bytes")
            return wrap(to_bytes(v), [](auto b) { return PyLong_FromSize_t(b.size()); });
        if (*kind == "bool") return wrap(to_bool(v), [](bool b) { return PyBool_FromLong(b); });
        return raise(Error::value("unknown kind"));
    });
}

// Lets a test reach both exception paths of `guarded`: a true argument throws bad_alloc, any other
// throws runtime_error.
PyObject* throw_cpp(PyObject*, PyObject* arg) noexcept {
    return guarded([&]() -> PyObject* {
        if (PyObject_IsTrue(arg)) throw std::bad_alloc();
        throw std::runtime_error("boom from C++");
    });
}

// Holds shared or exclusive use of one flag while calling back into Python.
BorrowFlag flag;

PyObject* with_use(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&]() -> PyObject* {
        static const Signature sig{"Probe.with_use", {"exclusive", "callback"}, 2};
        auto a = parse_args(sig, args, nargs, kwnames);
        if (!a) return raise(a.error());
        // Only the True object itself asks for exclusive use; any other value takes shared use.
        // `use` lives until the lambda returns, so the flag stays held while the callback runs,
        // and a callback that calls with_use again meets the held flag.
        auto use = (*a)[0] == Py_True ? flag.exclusive() : flag.shared();
        if (!use) return raise(use.error());
        // The callback's result, or null with its exception set, goes back unchanged.
        return PyObject_CallNoArgs((*a)[1]);
    });
}

// The fastcall functions are cast through a generic function pointer to fit PyCFunction; Python
// calls each one in the form its METH flags name. The all-null entry ends the table.
PyMethodDef methods[] = {
    {"method", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&method3)),
     METH_FASTCALL | METH_KEYWORDS, "method(a, b, c=None)\n--\n\n"},
    {"call", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&varkw)), METH_FASTCALL | METH_KEYWORDS,
     nullptr},
    {"convert", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&convert)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"with_use", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&with_use)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"throw_cpp", &throw_cpp, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Declares that the module can run without the GIL.
PyModuleDef_Slot slots[] = {
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

// m_size 0: the module keeps no per-module state.
PyModuleDef def = {PyModuleDef_HEAD_INIT, "_quillwire_testing", nullptr, 0, methods, slots,
                   nullptr, nullptr, nullptr};

}  // namespace

// Python finds this function by module name, so it must be PyInit_ followed by the name in `def`;
// PyModuleDef_Init hands back the definition for multi-phase initialisation.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__quillwire_testing() {
    return PyModuleDef_Init(&def);
}

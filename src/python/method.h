// Adapters from typed implementations to CPython method and getter entries.
#pragma once

#include <Python.h>

#include "python/args.h"
#include "python/errors.h"
#include "python/ref.h"

namespace quillwire::python {

using MethodImpl = Result<Ref> (*)(PyObject* self, const Args& args);
using GetterImpl = Result<Ref> (*)(PyObject* self);

/// METH_FASTCALL | METH_KEYWORDS entry: parses `Sig`, then calls `Fn`.
template <const Signature& Sig, MethodImpl Fn>
PyObject* fastcall(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&]() -> PyObject* {
        auto parsed = parse_args(Sig, args, nargs, kwnames);
        if (!parsed) return raise(parsed.error());
        return to_python(Fn(self, *parsed));
    });
}

template <GetterImpl Fn>
PyObject* getter(PyObject* self, void*) noexcept {
    return guarded([&]() -> PyObject* { return to_python(Fn(self)); });
}

template <GetterImpl Fn>
PyObject* unary(PyObject* self) noexcept {
    return guarded([&]() -> PyObject* { return to_python(Fn(self)); });
}

/// A method table row for fastcall<Sig, Fn>.
template <const Signature& Sig, MethodImpl Fn>
PyMethodDef method_def(const char* name, const char* doc, int extra_flags = 0) {
    return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fastcall<Sig, Fn>)),
            METH_FASTCALL | METH_KEYWORDS | extra_flags, doc};
}

/// A getset row for getter<Fn>.
template <GetterImpl Fn>
PyGetSetDef getter_def(const char* name, const char* doc = nullptr) {
    return {name, &getter<Fn>, nullptr, doc, nullptr};
}

}  // namespace quillwire::python

// Argument extraction for METH_FASTCALL | METH_KEYWORDS methods and for
// constructors, with one consistent set of TypeError texts.
#pragma once

#include <Python.h>

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "python/errors.h"
#include "python/ref.h"

namespace quillwire::python {

/// A function's parameters: all positional-or-keyword, the first
/// `required` of them required. `fname` is "Class.method" or "Class".
struct Signature {
    const char* fname;
    std::initializer_list<const char*> names;
    std::size_t required;
    bool varkw = false;  // collect unknown keywords instead of refusing them
};

/// Parsed arguments: borrowed slots (null when absent) and, with varkw,
/// a dict of the remaining keywords (null when there are none).
struct Args {
    static constexpr std::size_t kMax = 8;
    PyObject* slot[kMax] = {};
    Ref extra_kwargs;
    PyObject* operator[](std::size_t i) const noexcept { return slot[i]; }
};

/// Vectorcall-style arguments.
Result<Args> parse_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames);
/// Tuple/dict arguments (tp_new, tp_init, tp_call).
Result<Args> parse_args(const Signature& sig, PyObject* args, PyObject* kwargs);

/// "'{T}' object is not an instance of '{E}'" ("'None' is not ..." for None).
Error type_mismatch(PyObject* value, std::string_view expected);

/// Re-raises a TypeError from converting one argument as
/// "argument '{name}': {text}"; other errors pass unchanged.
Error argument_error(const char* name, Error e);

/// Qualified name of an object's type.
std::string type_qualname(PyObject* value);

// Conversions (the error texts are the binding layer's).
Result<std::string_view> to_str(PyObject* v);          // str, as UTF-8
Result<std::span<const std::uint8_t>> to_bytes(PyObject* v);  // bytes only
Result<bool> to_bool(PyObject* v);                     // bool only
Result<long> to_long(PyObject* v);                     // via PyLong_AsLong
Result<double> to_double(PyObject* v);                 // via PyFloat_AsDouble

inline Error out_of_range() {
    return Error::overflow("out of range integral type conversion attempted");
}

/// PyLong_AsLong then a range check to T.
template <class T>
Result<T> to_int(PyObject* v) {
    auto l = to_long(v);
    if (!l) return fail(l.error());
    if (!std::in_range<T>(*l)) return fail(out_of_range());
    return static_cast<T>(*l);
}

/// Builds a str from UTF-8 (replacing invalid sequences, which our own
/// validated data never has).
Ref make_str(std::string_view s) noexcept;

}  // namespace quillwire::python

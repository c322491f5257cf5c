/*
 * Turns a Python call's arguments into an Args table driven by a Signature, and converts single
 * arguments to C++ values with the binding's own error texts. Both parse_args overloads work the
 * same way. Positionals fill the first slots in order. Each keyword then goes through
 * place_keyword, which finds its parameter, refuses duplicates and collects unknown names when
 * varkw is set. Finally check_missing reports any required slot that is still empty. Slots hold
 * borrowed references, valid only while the caller's arguments live.
 */
#include "python/args.h"

#include <vector>

namespace quillwire::python {

namespace {

// 'a' / 'a' and 'b' / 'a', 'b', and 'c'
std::string join_names(const std::vector<const char*>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            // Exactly two names get " and " with no comma; from three names on, only the separator
            // before the last one is ", and ".
            if (names.size() == 2) out += " and ";
            else if (i + 1 == names.size()) out += ", and ";
            else out += ", ";
        }
        out += '\'';
        out += names[i];
        out += '\'';
    }
    return out;
}

// With names {a, b, c} and required 1, passing 4 gives "f() takes from 1 to 3 positional arguments
// but 4 were given".
Error too_many_positional(const Signature& sig, std::size_t given) {
    std::string f = std::string(sig.fname) + "()";
    std::size_t n = sig.names.size();
    std::string takes = sig.required == n
                            ? std::to_string(n)
                            : "from " + std::to_string(sig.required) + " to " + std::to_string(n);
    return Error::type(f + " takes " + takes + " positional arguments but " + std::to_string(given) +
                       (given == 1 ? " was" : " were") + " given");
}

// Index of the parameter named like `key`, or -1.
Result<long> find_param(const Signature& sig, PyObject* key) {
    Py_ssize_t len = 0;
    // This fails, leaving the conversion error raised, for a str that cannot be encoded as UTF-8;
    // the match is a linear scan, and the index is also the slot index.
    const char* k = PyUnicode_AsUTF8AndSize(key, &len);
    if (!k) return fail_raised();
    std::string_view kv(k, static_cast<std::size_t>(len));
    long i = 0;
    for (const char* n : sig.names) {
        if (kv == n) return i;
        ++i;
    }
    return -1;
}

// Shared tail of both entry points: keyword `key` with value `value`.
Result<void> place_keyword(const Signature& sig, Args& out, std::size_t nargs, PyObject* key,
                           PyObject* value) {
    auto idx = find_param(sig, key);
    if (!idx) return fail(idx.error());
    if (*idx < 0) {
        if (!sig.varkw) {
            return fail(Error::type(std::string(sig.fname) + "() got an unexpected keyword argument '" +
                                    PyUnicode_AsUTF8(key) + "'"));
        }
        // The dict is created only for the first unknown keyword, so extra_kwargs stays null when
        // there is none, as Args promises.
        if (!out.extra_kwargs) {
            out.extra_kwargs = Ref::steal(PyDict_New());
            if (!out.extra_kwargs) return fail_raised();
        }
        if (PyDict_SetItem(out.extra_kwargs.get(), key, value) < 0) return fail_raised();
        return {};
    }
    auto i = static_cast<std::size_t>(*idx);
    // An index below nargs was already filled positionally; a set slot was filled by an earlier
    // keyword.
    if (i < nargs || out.slot[i]) {
        return fail(Error::type(std::string(sig.fname) + "() got multiple values for argument '" +
                                PyUnicode_AsUTF8(key) + "'"));
    }
    out.slot[i] = value;
    return {};
}

// Only the first `required` names are checked; optional slots stay null. With names {a, b, c},
// required 2 and only c given, the text is "f() missing 2 required positional arguments: 'a' and
// 'b'".
Result<void> check_missing(const Signature& sig, const Args& out) {
    std::vector<const char*> missing;
    std::size_t i = 0;
    for (const char* n : sig.names) {
        if (i < sig.required && !out.slot[i]) missing.push_back(n);
        ++i;
    }
    if (missing.empty()) return {};
    return fail(Error::type(std::string(sig.fname) + "() missing " + std::to_string(missing.size()) +
                            " required positional argument" + (missing.size() == 1 ? "" : "s") + ": " +
                            join_names(missing)));
}

}  // namespace

Result<Args> parse_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs_in,
                        PyObject* kwnames) {
    Args out;
    // PyVectorcall_NARGS strips the flag bit a vectorcaller may set in the count. The check
    // against names.size() keeps slot writes in bounds only while a signature has at most
    // Args::kMax names.
    auto nargs = static_cast<std::size_t>(PyVectorcall_NARGS(static_cast<std::size_t>(nargs_in)));
    if (nargs > sig.names.size()) return fail(too_many_positional(sig, nargs));
    for (std::size_t i = 0; i < nargs; ++i) out.slot[i] = args[i];
    if (kwnames) {
        Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nk; ++k) {
            auto r = place_keyword(sig, out, nargs, PyTuple_GET_ITEM(kwnames, k),
                                   args[nargs + static_cast<std::size_t>(k)]);
            if (!r) return fail(r.error());
        }
    }
    if (auto r = check_missing(sig, out); !r) return fail(r.error());
    return out;
}

Result<Args> parse_args(const Signature& sig, PyObject* args, PyObject* kwargs) {
    Args out;
    // A null tuple counts as no positional arguments.
    auto nargs = args ? static_cast<std::size_t>(PyTuple_GET_SIZE(args)) : 0;
    if (nargs > sig.names.size()) return fail(too_many_positional(sig, nargs));
    for (std::size_t i = 0; i < nargs; ++i) out.slot[i] = PyTuple_GET_ITEM(args, static_cast<Py_ssize_t>(i));
    if (kwargs) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        // Keys of a **kwargs dict are always str.
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            auto r = place_keyword(sig, out, nargs, key, value);
            if (!r) return fail(r.error());
        }
    }
    if (auto r = check_missing(sig, out); !r) return fail(r.error());
    return out;
}

std::string type_qualname(PyObject* value) {
    Ref name = Ref::steal(PyType_GetQualName(Py_TYPE(value)));
    const char* s = name ? PyUnicode_AsUTF8(name.get()) : nullptr;
    // If the qualified name is unavailable, the error is cleared and tp_name is used, so building
    // a message never raises.
    if (!s) {
        PyErr_Clear();
        return Py_TYPE(value)->tp_name;
    }
    return s;
}

Error type_mismatch(PyObject* value, std::string_view expected) {
    if (value == Py_None) return Error::type("'None' is not an instance of '" + std::string(expected) + "'");
    return Error::type("'" + type_qualname(value) + "' object is not an instance of '" + std::string(expected) +
                       "'");
}

Error argument_error(const char* name, Error e) {
    // PyErr_GetRaisedException takes the pending TypeError out of the interpreter, so only the
    // rebuilt Type error remains. If str() of it fails, the text after the prefix is empty.
    if (e.kind == ErrorKind::Raised && PyErr_ExceptionMatches(PyExc_TypeError)) {
        Ref exc = Ref::steal(PyErr_GetRaisedException());
        Ref text = Ref::steal(PyObject_Str(exc.get()));
        const char* s = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
        if (!s) PyErr_Clear();
        return Error::type(std::string("argument '") + name + "': " + (s ? s : ""));
    }
    // Other errors, such as overflow or a raised non-TypeError, pass through unchanged.
    if (e.kind == ErrorKind::Type) e.message = std::string("argument '") + name + "': " + e.message;
    return e;
}

Result<std::string_view> to_str(PyObject* v) {
    if (!PyUnicode_Check(v)) return fail(type_mismatch(v, "str"));
    Py_ssize_t len = 0;
    const char* s = PyUnicode_AsUTF8AndSize(v, &len);
    if (!s) return fail_raised();
    // The view points into the str's own UTF-8 buffer and is valid only while v lives.
    return std::string_view(s, static_cast<std::size_t>(len));
}

Result<std::span<const std::uint8_t>> to_bytes(PyObject* v) {
    // PyBytes_Check accepts bytes and its subclasses but not bytearray or memoryview; the span
    // borrows v's storage.
    if (!PyBytes_Check(v)) return fail(type_mismatch(v, "bytes"));
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(v)),
                                         static_cast<std::size_t>(PyBytes_GET_SIZE(v)));
}

Result<bool> to_bool(PyObject* v) {
    if (!PyBool_Check(v)) return fail(type_mismatch(v, "bool"));
    // Only True and False pass; 0 and 1 are refused.
    return v == Py_True;
}

Result<long> to_long(PyObject* v) {
    long l = PyLong_AsLong(v);
    // -1 is also a valid result, so only a pending error marks a failure (TypeError for a
    // non-integer, OverflowError beyond long).
    if (l == -1 && PyErr_Occurred()) return fail_raised();
    return l;
}

Result<double> to_double(PyObject* v) {
    double d = PyFloat_AsDouble(v);
    // PyFloat_AsDouble also accepts ints, so to_double is looser than the other converters.
    if (d == -1.0 && PyErr_Occurred()) return fail_raised();
    return d;
}

Ref make_str(std::string_view s) noexcept {
    // "replace" puts U+FFFD in place of each invalid sequence; the Ref is null, with an error set,
    // if the str cannot be made.
    return Ref::steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
}

}  // namespace quillwire::python

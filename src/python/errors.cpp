/*
 * Turns Error values into Python exceptions, and turns Python exceptions back into text. set_error
 * maps each ErrorKind to an exception class; for Raised it leaves the current exception alone.
 * error_text sets the exception and then reads it back through describe_and_clear_exception, so a
 * C++ error and a Python one are formatted the same way. The internal-fault exception type is made
 * on first use and then reused for the rest of the process by raise_panic.
 */
#include "python/errors.h"

#include <atomic>
#include <optional>

namespace quillwire::python {

void set_error(const Error& e) noexcept {
    PyObject* type = nullptr;
    switch (e.kind) {
        case ErrorKind::Raised:
            // A Raised error with nothing set still becomes SystemError, so a caller that returns
            // nullptr never leaves the interpreter without an exception.
            if (!PyErr_Occurred())
                PyErr_SetString(PyExc_SystemError, "error reported without an exception set");
            return;
        case ErrorKind::Memory: PyErr_NoMemory(); return;
        case ErrorKind::Value: type = PyExc_ValueError; break;
        case ErrorKind::Type: type = PyExc_TypeError; break;
        case ErrorKind::Overflow: type = PyExc_OverflowError; break;
        case ErrorKind::Attribute: type = PyExc_AttributeError; break;
        case ErrorKind::Runtime: type = PyExc_RuntimeError; break;
        case ErrorKind::OS: type = PyExc_OSError; break;
    }
    // Invalid UTF-8 bytes are replaced, not rejected; if decoding fails anyway, the decoder's own
    // exception stays set in place of the intended one.
    Ref msg = Ref::steal(PyUnicode_DecodeUTF8(e.message.data(), static_cast<Py_ssize_t>(e.message.size()),
                                              "replace"));
    if (msg) PyErr_SetObject(type, msg.get());
}

namespace {

// The whole text of a str, NUL bytes included; characters UTF-8 cannot
// carry (lone surrogates) become "?". Nothing when `str` is not text.
std::optional<std::string> utf8_text(PyObject* str) {
    Py_ssize_t n = 0;
    // This fast path fails on lone surrogates, and the encode with "replace" below handles that
    // case.
    if (const char* s = PyUnicode_AsUTF8AndSize(str, &n)) return std::string(s, static_cast<std::size_t>(n));
    PyErr_Clear();
    Ref bytes = Ref::steal(PyUnicode_AsEncodedString(str, "utf-8", "replace"));
    if (!bytes) {
        PyErr_Clear();
        return std::nullopt;
    }
    return std::string(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
}

}  // namespace

std::string describe_exception(PyObject* exc) {
    std::string out;
    if (Ref name = Ref::steal(PyType_GetQualName(Py_TYPE(exc)))) {
        if (auto s = utf8_text(name.get())) out = std::move(*s);
    }
    // A failed qualname lookup is dropped, so the text can begin with just ": ".
    PyErr_Clear();
    out += ": ";
    Ref text = Ref::steal(PyObject_Str(exc));
    auto s = text ? utf8_text(text.get()) : std::nullopt;
    if (s) {
        out += *s;
    } else {
        PyErr_Clear();
        out += "<exception str() failed>";
    }
    return out;
}

std::string describe_and_clear_exception() {
    // Takes the exception and clears it, so the interpreter is left with none set; with none set
    // the result is an empty string.
    Ref exc = Ref::steal(PyErr_GetRaisedException());
    if (!exc) return {};
    return describe_exception(exc.get());
}

std::string error_text(const Error& e) {
    set_error(e);
    return describe_and_clear_exception();
}

PyObject* panic_exception_type() noexcept {
    // Created once per process and kept for its lifetime. No lock is held
    // while it is made: a caller that loses the race drops its own.
    static std::atomic<PyObject*> made{nullptr};
    // The acquire load pairs with the acq_rel exchange, so a thread that sees the pointer sees a
    // fully built type.
    if (PyObject* type = made.load(std::memory_order_acquire)) return type;
    PyObject* type = PyErr_NewExceptionWithDoc(
        "quillwire.PanicException",
        "An internal fault of quillwire that escaped to Python.\n\n"
        "It derives from BaseException so that ordinary `except Exception` "
        "handlers do not swallow it.",
        PyExc_BaseException, nullptr);
    if (!type) return nullptr;
    PyObject* expected = nullptr;
    if (made.compare_exchange_strong(expected, type, std::memory_order_acq_rel)) return type;
    Py_DECREF(type);
    // The exchange failed, so expected now holds the winner's type.
    return expected;
}

void raise_panic(const char* what) noexcept {
    PyObject* type = panic_exception_type();
    if (!type) return;  // creation failed and set its own error
    PyErr_SetString(type, what ? what : "internal error");
}

}  // namespace quillwire::python

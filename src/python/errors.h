// Errors of the Python-facing code, as values, and the one place where
// they become Python exceptions.
#pragma once

#include <Python.h>

#include <expected>
#include <new>
#include <string>
#include <type_traits>

#include "python/ref.h"

namespace quillwire::python {

enum class ErrorKind {
    Value,      // ValueError
    Type,       // TypeError
    Overflow,   // OverflowError
    Attribute,  // AttributeError
    Runtime,    // RuntimeError
    OS,         // OSError
    Memory,     // MemoryError
    Raised,     // a Python exception is already set
};

/// An error on its way to the Python boundary.
struct Error {
    ErrorKind kind = ErrorKind::Raised;
    std::string message;

    /// The exception currently set in the interpreter (stays set).
    static Error raised() { return {ErrorKind::Raised, {}}; }
    static Error value(std::string m) { return {ErrorKind::Value, std::move(m)}; }
    static Error type(std::string m) { return {ErrorKind::Type, std::move(m)}; }
    static Error overflow(std::string m) { return {ErrorKind::Overflow, std::move(m)}; }
    static Error attribute(std::string m) { return {ErrorKind::Attribute, std::move(m)}; }
    static Error runtime(std::string m) { return {ErrorKind::Runtime, std::move(m)}; }
    static Error os(std::string m) { return {ErrorKind::OS, std::move(m)}; }
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }
/// The error for an interpreter call that returned failure.
inline std::unexpected<Error> fail_raised() { return std::unexpected(Error::raised()); }

/// Sets the Python exception for e (unless already set).
void set_error(const Error& e) noexcept;

/// Sets the exception and returns nullptr, for method returns.
inline PyObject* raise(const Error& e) noexcept {
    set_error(e);
    return nullptr;
}

/// "QualName: str()" of an exception object, "<exception str() failed>"
/// standing in for a str() that raises.
std::string describe_exception(PyObject* exc);

/// Text of the current exception's type qualname and str(), then clears it.
std::string describe_and_clear_exception();

/// The text that describe_exception gives for the exception `e` stands for.
std::string error_text(const Error& e);

/// The internal-fault exception (a BaseException subclass), created once.
PyObject* panic_exception_type() noexcept;

/// Raises the internal-fault exception with the given text.
void raise_panic(const char* what) noexcept;

namespace detail {
template <class R>
R failure_value() noexcept {
    if constexpr (std::is_pointer_v<R>) return nullptr;
    else return static_cast<R>(-1);
}
}  // namespace detail

/// Runs f at a method or slot boundary: C++ exceptions that escape become
/// MemoryError or the internal-fault exception, never a crash.
template <class F>
auto guarded(F&& f) noexcept -> decltype(f()) {
    using R = decltype(f());
    try {
        return f();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        raise_panic(e.what());
    } catch (...) {
        raise_panic("unknown internal error");
    }
    return detail::failure_value<R>();
}

/// Unwraps a Result<Ref> into a method return value.
inline PyObject* to_python(Result<Ref>&& r) noexcept {
    if (!r) return raise(r.error());
    return r->release();
}

}  // namespace quillwire::python

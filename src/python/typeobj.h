// Heap types from PyType_Spec, created once per process, and the object
// layout that puts a C++ state record after the Python header.
#pragma once

#include <Python.h>

#include <atomic>
#include <new>
#include <type_traits>
#include <utility>

#include "python/errors.h"
#include "python/interp.h"
#include "python/ref.h"

namespace quillwire::python {

/// A Python object whose C++ state follows the header.
template <class State>
struct Object {
    PyObject_HEAD
    State state;

    static Object* from(PyObject* o) noexcept { return reinterpret_cast<Object*>(o); }
};

/// Allocates an object of type tp and moves `state` into it.
template <class State>
Result<Ref> new_object(PyTypeObject* tp, State&& state) {
    static_assert(std::is_nothrow_move_constructible_v<std::remove_cvref_t<State>>);
    PyObject* o = tp->tp_alloc(tp, 0);
    if (!o) return fail_raised();
    new (&Object<std::remove_cvref_t<State>>::from(o)->state) std::remove_cvref_t<State>(std::move(state));
    return Ref::steal(o);
}

/// tp_dealloc for Object<State>.
template <class State>
void dealloc(PyObject* o) noexcept {
    PyTypeObject* tp = Py_TYPE(o);
    if (PyType_HasFeature(tp, Py_TPFLAGS_HAVE_GC)) PyObject_GC_UnTrack(o);
    Object<State>::from(o)->state.~State();
    tp->tp_free(o);
    Py_DECREF(tp);
}

/// The state of `o` when it is an instance of tp, else null.
template <class State>
State* state_of(PyObject* o, PyTypeObject* tp) noexcept {
    if (!tp || !PyObject_TypeCheck(o, tp)) return nullptr;
    return &Object<State>::from(o)->state;
}

/// One type object per process, made by `build` on first use.
class TypeCell {
public:
    using Builder = PyTypeObject* (*)();  // new reference, or null with an exception

    explicit constexpr TypeCell(Builder build) noexcept : build_(build) {}

    /// Borrowed type object; null with an exception set when creation failed.
    PyTypeObject* get() noexcept {
        if (PyTypeObject* t = type_.load(std::memory_order_acquire)) return t;
        MutexLock lock(lock_);
        PyTypeObject* t = type_.load(std::memory_order_relaxed);
        if (!t) {
            t = guarded([&] { return build_(); });
            type_.store(t, std::memory_order_release);
        }
        return t;
    }
    /// The type if it was created, without creating it.
    PyTypeObject* peek() const noexcept { return type_.load(std::memory_order_acquire); }

private:
    Builder build_;
    std::atomic<PyTypeObject*> type_{nullptr};
    PyMutex lock_{};
};

/// PyType_FromSpec plus Py_TPFLAGS_IMMUTABLETYPE-safe class attributes.
PyTypeObject* type_from_spec(PyType_Spec& spec) noexcept;

/// Sets a class attribute on a type that is still being set up.
bool set_class_attr(PyTypeObject* tp, const char* name, PyObject* value) noexcept;

/// Flags every class uses: not subclassable, immutable.
inline constexpr unsigned kClassFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;

}  // namespace quillwire::python

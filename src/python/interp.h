// Attaching threads to the interpreter and releasing it, and references
// that may be dropped on any thread.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <utility>

#include "python/ref.h"

namespace quillwire::python {

/// True once the interpreter has begun to finalize: a thread of ours must
/// then touch no Python object (attaching would hang it).
inline bool interpreter_finalizing() noexcept { return Py_IsFinalizing() != 0; }

/// True when the calling thread holds the interpreter. (PyGILState_Check
/// answers true for every thread once finalization has begun.)
inline bool attached_here() noexcept { return PyThreadState_GetUnchecked() != nullptr; }

/// Whether a thread of ours that is not attached may attach. The exit hook
/// closes it for good before the interpreter finalizes, once no thread is
/// between deciding to attach and holding the interpreter: after that, no
/// thread of ours makes or drops a thread state, so none races the
/// finalization (a thread already attached, or holding a thread state,
/// waits for the interpreter as Python's own threads do).
class AttachGate {
public:
    /// Counts the caller in; false once closed.
    bool enter() noexcept {
        if (state_.fetch_add(1) & kClosed) {
            leave();
            return false;
        }
        return true;
    }
    void leave() noexcept {
        if (state_.fetch_sub(1) == (kClosed | 1)) state_.notify_all();
    }
    /// Closes the gate and waits until every thread counted in has left;
    /// the caller must not hold the interpreter.
    void close_and_wait() noexcept {
        std::uint64_t s = state_.fetch_or(kClosed) | kClosed;
        while (s != kClosed) {
            state_.wait(s);
            s = state_.load();
        }
    }
    bool closed() const noexcept { return (state_.load() & kClosed) != 0; }

private:
    static constexpr std::uint64_t kClosed = std::uint64_t{1} << 63;
    std::atomic<std::uint64_t> state_{0};
};

/// The process's gate; never destroyed.
AttachGate& attach_gate() noexcept;

/// Registers the fork hook that gives a child a gate with nobody in it; 0,
/// or the error number. Once per process.
int register_gate_fork_hook() noexcept;

/// A new function object for atexit, the exit hook: it waits for the runs
/// that are ending and closes the gate. However many of them are
/// registered, that is done once. Null with an exception set when it cannot
/// be made.
Ref make_exit_hook() noexcept;

/// Holds a PyMutex for its lifetime; while it waits for the lock it lets
/// the interpreter go.
class MutexLock {
public:
    explicit MutexLock(PyMutex& m) noexcept : m_(m) { PyMutex_Lock(&m_); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;
    ~MutexLock() { PyMutex_Unlock(&m_); }

private:
    PyMutex& m_;
};

/// Releases the interpreter for its lifetime; the calling thread is attached.
class Detach {
public:
    Detach() noexcept : state_(PyEval_SaveThread()) {}
    Detach(const Detach&) = delete;
    Detach& operator=(const Detach&) = delete;
    ~Detach() { PyEval_RestoreThread(state_); }

    /// Runs `f` attached again, on the same thread and inside this Detach,
    /// then releases the interpreter once more.
    template <class F>
    decltype(auto) attached(F&& f) {
        struct Again {
            Detach& d;
            ~Again() { d.state_ = PyEval_SaveThread(); }
        };
        PyEval_RestoreThread(state_);
        Again again{*this};
        return std::forward<F>(f)();
    }

private:
    PyThreadState* state_;
};

/// Attaches the calling thread (one of ours, or already attached) for its
/// lifetime. Nothing is attached when the interpreter is finalizing: check
/// `ok()` before touching any Python object.
class Attach {
public:
    Attach() noexcept {
        // Attached already: nested, and the finalization cannot be running.
        if (attached_here()) {
            state_ = PyGILState_Ensure();
            ok_ = true;
            return;
        }
        if (interpreter_finalizing() || !attach_gate().enter()) return;
        state_ = PyGILState_Ensure();
        attach_gate().leave();
        ok_ = true;
    }
    Attach(const Attach&) = delete;
    Attach& operator=(const Attach&) = delete;
    ~Attach() {
        if (ok_) PyGILState_Release(state_);
    }
    bool ok() const noexcept { return ok_; }

private:
    bool ok_ = false;
    PyGILState_STATE state_{};
};

/// Keeps a thread state for the calling thread of ours for its lifetime, so
/// that each Attach on it is cheap. Create it at thread start, not attached.
class ThreadStateKeeper {
public:
    ThreadStateKeeper() noexcept {
        if (interpreter_finalizing() || !attach_gate().enter()) return;
        state_ = PyGILState_Ensure();
        saved_ = PyEval_SaveThread();
        attach_gate().leave();
    }
    ThreadStateKeeper(const ThreadStateKeeper&) = delete;
    ThreadStateKeeper& operator=(const ThreadStateKeeper&) = delete;
    ~ThreadStateKeeper() {
        // Once the gate is closed the thread state is leaked rather than re-attached.
        if (!saved_ || interpreter_finalizing() || !attach_gate().enter()) return;
        PyEval_RestoreThread(saved_);
        attach_gate().leave();
        PyGILState_Release(state_);
    }

private:
    PyGILState_STATE state_{};
    PyThreadState* saved_ = nullptr;
};

/// A strong reference that may be dropped on any thread: it attaches to
/// release, and leaks when the interpreter is finalizing.
class AnyThreadRef {
public:
    AnyThreadRef() noexcept = default;
    explicit AnyThreadRef(Ref r) noexcept : p_(r.release()) {}
    AnyThreadRef(AnyThreadRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    AnyThreadRef& operator=(AnyThreadRef&& o) noexcept {
        if (this != &o) {
            reset();
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }
    AnyThreadRef(const AnyThreadRef&) = delete;
    AnyThreadRef& operator=(const AnyThreadRef&) = delete;
    ~AnyThreadRef() { reset(); }

    PyObject* get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    /// A new strong reference; the caller must be attached.
    Ref ref() const noexcept { return Ref::borrow(p_); }
    /// Hands the reference over; the caller must be attached.
    Ref take() noexcept { return Ref::steal(std::exchange(p_, nullptr)); }

    void reset() noexcept {
        PyObject* p = std::exchange(p_, nullptr);
        if (!p) return;
        if (attached_here()) {
            Py_DECREF(p);
            return;
        }
        Attach attach;
        if (attach.ok()) Py_DECREF(p);
    }

private:
    PyObject* p_ = nullptr;
};

}  // namespace quillwire::python

#include "python/interp.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <new>

#include "rpc/server.h"

namespace quillwire::python {

namespace {

// Reached only through attach_gate(): a function-local static would be
// destroyed at exit while threads of ours may still use it.
AttachGate* const g_gate = new AttachGate;

// How long the exit waits for stopped servers to send the replies of
// their running plain handlers.
constexpr std::chrono::seconds kExitWait{3};

// Set by the first call: two executions of the module that overlap may
// each have registered the hook.
std::atomic<bool> g_exit_hook_ran{false};

PyObject* exit_hook(PyObject*, PyObject*) noexcept {
    if (!g_exit_hook_ran.exchange(true)) {
        Py_BEGIN_ALLOW_THREADS
        rpc::wait_for_ending_runs(kExitWait);
        g_gate->close_and_wait();
        Py_END_ALLOW_THREADS
    }
    Py_RETURN_NONE;
}

PyMethodDef exit_hook_def{"_quillwire_exit", exit_hook, METH_NOARGS, nullptr};

// A forked child has only the thread that forked, which was not between
// entering and leaving: the gate starts with nobody in it.
void reset_gate_in_child() noexcept {
    const bool closed = g_gate->closed();
    g_gate->~AttachGate();
    new (g_gate) AttachGate;
    if (closed) g_gate->close_and_wait();
}

}  // namespace

AttachGate& attach_gate() noexcept { return *g_gate; }

int register_gate_fork_hook() noexcept { return ::pthread_atfork(nullptr, nullptr, &reset_gate_in_child); }

Ref make_exit_hook() noexcept { return Ref::steal(PyCFunction_New(&exit_hook_def, nullptr)); }

}  // namespace quillwire::python

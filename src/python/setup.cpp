#include "python/setup.h"

#include <Python.h>

#include <atomic>
#include <cstddef>
#include <cstring>

#include "protocol/wire.h"
#include "python/aio.h"
#include "python/interp.h"
#include "python/names.h"
#include "python/ref.h"
#include "rpc/bridge.h"
#include "rpc/control.h"
#include "rpc/process.h"
#include "rpc/server.h"

namespace quillwire::python {

namespace {

struct ForkHook {
    const char* what;
    int (*register_hook)() noexcept;  // 0, or an error number
};

// In order of the layers, lowest first, the process id's first: a child
// runs them in this order, so each layer's state is reset before the
// state of the layers above it, and all of it knows the child's id.
constexpr ForkHook kForkHooks[] = {
    {"process id fork hook", &rpc::register_pid_fork_hook},
    {"server run list fork hook", &rpc::register_run_list_fork_hook},
    {"SIGINT handler fork hooks", &rpc::SigintWatch::register_fork_hooks},
    {"client bridge fork hook", &rpc::register_bridge_fork_hook},
    {"client outbox fork hook", &register_outbox_fork_hook},
    {"interpreter gate fork hook", &register_gate_fork_hook},
};

// Fork hooks cannot be unregistered: a retried import registers only those
// still missing. The lock keeps two executions of the module apart while
// they make what runs no Python code (it lets the interpreter go while it
// waits); the exit hook's registration, which runs Python code that may
// execute the module again, is outside it.
PyMutex g_lock{};
// The UTF-8 validator and Asio's error categories, statics otherwise made
// on first use, and the release of field-name strings.
bool g_statics_made = false;              // under g_lock
std::size_t g_fork_hooks_registered = 0;  // under g_lock
// Set once atexit has taken the exit hook; a fork inherits it along with
// the parent's registration.
std::atomic<bool> g_exit_hook_registered{false};

// Runs no Python code; the caller holds g_lock.
bool make_statics_and_fork_hooks() noexcept {
    if (!g_statics_made) {
        // Cannot fail.
        protocol::pick_utf8_validator();
        rpc::make_error_categories();
        install_field_name_release();
        g_statics_made = true;
    }
    for (; g_fork_hooks_registered < std::size(kForkHooks); ++g_fork_hooks_registered) {
        const ForkHook& hook = kForkHooks[g_fork_hooks_registered];
        if (const int code = hook.register_hook(); code != 0) {
            PyErr_Format(PyExc_ImportError, "quillwire: process set-up failed (%s): %s (os error %d)", hook.what,
                         std::strerror(code), code);
            return false;
        }
    }
    return true;
}

// Whatever the Python code here raises is the caller's exception. That
// code (the import of atexit, a replaced register, signal handlers) may
// execute the module again: the nested execution registers the hook and
// this one finds it registered after the import. Two registrations that
// overlap both go in; the hook does its work once.
bool register_exit_hook() noexcept {
    Ref atexit_register = Ref::steal(PyImport_ImportModuleAttrString("atexit", "register"));
    if (!atexit_register) return false;
    if (g_exit_hook_registered.load()) return true;
    Ref hook = make_exit_hook();
    if (!hook || !Ref::steal(PyObject_CallOneArg(atexit_register.get(), hook.get()))) return false;
    g_exit_hook_registered.store(true);
    return true;
}

}  // namespace

bool set_up_process() noexcept {
    {
        MutexLock lock(g_lock);
        if (!make_statics_and_fork_hooks()) return false;
    }
    return g_exit_hook_registered.load() || register_exit_hook();
}

}  // namespace quillwire::python

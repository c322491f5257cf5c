#include "python/setup.h"

#include <Python.h>

#include <cstddef>
#include <cstring>

#include "protocol/wire.h"
#include "python/aio.h"
#include "python/interp.h"
#include "python/names.h"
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

// Fork hooks cannot be unregistered and the exit hook must run once: a
// retried import registers only what is still missing. The lock keeps two
// executions of the module apart (it lets the interpreter go while it
// waits).
std::size_t g_fork_hooks = 0;
bool g_exit_hook = false;
PyMutex g_lock{};

bool set_up_locked() noexcept {
    // Cannot fail, and harmless to repeat.
    protocol::pick_utf8_validator();
    rpc::make_error_categories();
    install_field_name_release();

    for (; g_fork_hooks < std::size(kForkHooks); ++g_fork_hooks) {
        const ForkHook& hook = kForkHooks[g_fork_hooks];
        if (const int code = hook.register_hook(); code != 0) {
            PyErr_Format(PyExc_ImportError, "quillwire: process set-up failed (%s): %s (os error %d)", hook.what,
                         std::strerror(code), code);
            return false;
        }
    }
    // Runs Python code (the first import of atexit): what it raises, a
    // signal handler's exception included, is the import's, unchanged.
    if (!g_exit_hook) {
        if (!register_exit_hook()) return false;
        g_exit_hook = true;
    }
    return true;
}

}  // namespace

bool set_up_process() noexcept {
    PyMutex_Lock(&g_lock);
    const bool done = set_up_locked();
    PyMutex_Unlock(&g_lock);
    return done;
}

}  // namespace quillwire::python

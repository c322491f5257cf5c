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

// Fork hooks cannot be unregistered: a retried import registers only those
// still missing. The lock keeps two executions of the module apart while
// they make what runs no Python code (it lets the interpreter go while it
// waits); the exit hook's registration, which runs Python code that may
// execute the module again, is outside it.
PyMutex g_lock{};
bool g_eager_state_made = false;          // under g_lock
std::size_t g_fork_hooks_registered = 0;  // under g_lock

// Runs no Python code; the caller holds g_lock.
bool make_state_and_fork_hooks() noexcept {
    if (!g_eager_state_made) {
        // Cannot fail.
        protocol::pick_utf8_validator();
        rpc::make_error_categories();
        install_field_name_release();
        g_eager_state_made = true;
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

}  // namespace

bool set_up_process() noexcept {
    PyMutex_Lock(&g_lock);
    const bool made = make_state_and_fork_hooks();
    PyMutex_Unlock(&g_lock);
    return made && register_exit_hook();
}

}  // namespace quillwire::python

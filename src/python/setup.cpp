#include "python/setup.h"

#include <Python.h>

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

struct Step {
    const char* what;
    int (*run)() noexcept;  // 0, or an error number
};

int name_release() noexcept {
    install_field_name_release();
    return 0;
}

// In order of the layers, lowest first, and the process id's fork hook
// first of the hooks: a child runs them in this order, so each layer's
// state is reset before the state of the layers above it, and all of it
// knows the child's id.
constexpr Step kSteps[] = {
    {"UTF-8 validation", &protocol::pick_utf8_validator},
    {"socket error categories", &rpc::make_error_categories},
    {"process id fork hook", &rpc::register_pid_fork_hook},
    {"server run list fork hook", &rpc::register_run_list_fork_hook},
    {"SIGINT handler fork hooks", &rpc::SigintWatch::register_fork_hooks},
    {"client bridge fork hook", &rpc::register_bridge_fork_hook},
    {"client outbox fork hook", &register_outbox_fork_hook},
    {"interpreter gate fork hook", &register_gate_fork_hook},
    {"field name release", &name_release},
};

// Steps done so far; the exit hook comes after all of them. A fork hook
// cannot be unregistered, so one that was made is never made again. The
// lock keeps two executions of the module apart (it lets the interpreter
// go while it waits).
std::size_t g_done = 0;
bool g_exit_hook = false;
PyMutex g_lock{};

void set_import_error(const char* what, int code) noexcept {
    PyErr_Format(PyExc_ImportError, "quillwire: process set-up failed (%s): %s (os error %d)", what,
                 std::strerror(code), code);
}

bool set_up_locked() noexcept {
    for (; g_done < std::size(kSteps); ++g_done) {
        if (const int rc = kSteps[g_done].run(); rc != 0) {
            set_import_error(kSteps[g_done].what, rc);
            return false;
        }
    }
    if (g_exit_hook) return true;
    if (!register_exit_hook()) {
        Ref cause = Ref::steal(PyErr_GetRaisedException());
        PyErr_SetString(PyExc_ImportError, "quillwire: process set-up failed (exit hook)");
        Ref raised = Ref::steal(PyErr_GetRaisedException());
        if (raised && cause) {
            PyException_SetContext(raised.get(), Py_NewRef(cause.get()));
            PyException_SetCause(raised.get(), cause.release());
        }
        PyErr_SetRaisedException(raised.release());
        return false;
    }
    g_exit_hook = true;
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

// The Python side of every thread of a server run: a kept thread state,
// and the asyncio loop that coroutines started from that thread run on.
// Each runtime thread starts a loop thread of its own when it starts and
// stops and joins it when it ends.
#pragma once

#include <Python.h>

#include <expected>
#include <memory>
#include <string>

#include "python/errors.h"
#include "python/interp.h"

namespace quillwire::python {

/// The asyncio loop paired with one runtime thread, and the context
/// coroutines run in there.
struct TaskLocals;

/// Work for a loop thread. `begin` and `end` run there, attached; the
/// outcome is handed on by `deliver`, called once after the work finished
/// (or was dropped): without the interpreter, but for work a closing or
/// closed loop drops. Destroyed attached where it can be.
class LoopWork {
public:
    virtual ~LoopWork() = default;
    /// The awaitable to run as a task, or null when the work is finished already.
    virtual Ref begin() = 0;
    /// What the awaitable ended with: its value, or null with the exception set.
    virtual void end(PyObject* value) = 0;
    /// The work will not run to its end: `text` is its outcome. Any thread.
    virtual void drop(std::string text) noexcept = 0;
    /// Hands the outcome on; no interpreter needed.
    virtual void deliver() noexcept = 0;
};

/// A module the threads of a run use: imported by serve on the program's
/// thread, since a first import made on a thread of the run would hold
/// the interpreter's import lock at moments the program cannot see, and a
/// child forked then would wait for it for ever. When the import failed,
/// the text of its error, which the thread that needs the module reports.
using ImportedModule = std::expected<AnyThreadRef, std::string>;

/// Imports `name` for the threads of a run. An ImportError is kept as its
/// text; any other exception (what a signal handler raised during the
/// import, Ctrl+C's KeyboardInterrupt among them) is left raised, for the
/// caller to raise. The caller is attached.
Result<ImportedModule> import_for_threads(const char* name);

/// import_for_threads("asyncio"), with asyncio's event loop policy set up.
Result<ImportedModule> import_asyncio_for_loops();

/// Start hook of every worker and pool thread: keeps a thread state so that
/// attaching is cheap, and starts the thread's loop thread with `asyncio`.
void on_worker_thread_start(const ImportedModule& asyncio) noexcept;

/// Stop hook: stops and joins the thread's loop thread and drops its
/// thread state.
void on_worker_thread_stop() noexcept;

/// The task locals of the calling runtime thread's loop, starting the loop
/// with `asyncio` first when the thread has none; or the text of why there
/// is none.
std::expected<std::shared_ptr<const TaskLocals>, std::string> current_worker_python_locals(const ImportedModule& asyncio);

/// Queues `work` for the loop of `locals`, waking the loop thread once for
/// all the work queued meanwhile. A loop that has ended drops it at once.
/// Attached or not.
void post_to_loop(const std::shared_ptr<const TaskLocals>& locals, std::unique_ptr<LoopWork> work) noexcept;

/// Closes `object` when it is a coroutine that will never be awaited, so
/// Python does not report it as forgotten. The caller is attached.
void close_unawaited(Ref object) noexcept;

}  // namespace quillwire::python

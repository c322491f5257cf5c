// The Python side of every thread of a server run: a kept thread state,
// and the asyncio loop that coroutines awaited on that thread run on. Each
// runtime thread starts a loop thread of its own when it starts and stops
// and joins it when it ends.
#pragma once

#include <Python.h>

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "python/interp.h"

namespace quillwire::python {

/// The asyncio loop paired with one runtime thread, and the context
/// coroutines run in there.
struct TaskLocals;

/// Start hook of every worker and pool thread: keeps a thread state so that
/// attaching is cheap, and starts the thread's loop thread.
void on_worker_thread_start() noexcept;

/// Stop hook: stops and joins the thread's loop thread and drops its
/// thread state.
void on_worker_thread_stop() noexcept;

/// The task locals of the calling runtime thread's loop, starting the loop
/// first when the thread has none; or the text of why there is none.
std::expected<std::shared_ptr<const TaskLocals>, std::string> current_worker_python_locals();

/// Receives what a scheduled awaitable ended with: its value, or null with
/// the exception set. Called attached, on the loop thread or, when the loop
/// refuses the awaitable, on the scheduling thread; dropped uncalled when
/// the loop drops the task before it finishes.
using LoopFinish = std::move_only_function<void(PyObject* value)>;

/// Runs `awaitable` as a task on the loop of `locals`, scheduled from
/// outside the loop thread in the loop's context. The caller is attached.
void schedule_on_loop(std::shared_ptr<const TaskLocals> locals, Ref awaitable, LoopFinish finish);

/// Closes `object` when it is a coroutine that will never be awaited, so
/// Python does not report it as forgotten. The caller is attached.
void close_unawaited(Ref object) noexcept;

}  // namespace quillwire::python

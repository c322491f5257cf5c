// The Python side of every thread of a server run: a kept thread state,
// and the asyncio loop that coroutines awaited on that thread run on. Each
// runtime thread starts a loop thread of its own when it starts and stops
// and joins it when it ends.
#pragma once

#include <Python.h>

#include <expected>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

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

/// Runs `awaitable` as a task on the loop of `locals` and waits for it
/// without holding a thread or the interpreter: its result, or the text of
/// the exception it raised (or of why it could not run).
asio::awaitable<std::expected<AnyThreadRef, std::string>> await_on_worker_loop(
    std::shared_ptr<const TaskLocals> locals, AnyThreadRef awaitable);

/// Closes `object` when it is a coroutine that will never be awaited, so
/// Python does not report it as forgotten. The caller is attached.
void close_unawaited(Ref object) noexcept;

}  // namespace quillwire::python

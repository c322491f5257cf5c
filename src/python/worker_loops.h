// The Python side of every thread of a server run: a kept thread state,
// and the asyncio loop that coroutines awaited on that thread run on.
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
/// attaching is cheap, and pairs the thread with its loop.
void on_worker_thread_start() noexcept;

/// Stop hook: ends the thread's loop and drops its thread state.
void on_worker_thread_stop() noexcept;

/// The task locals of the calling runtime thread's loop, or the text of
/// why there is none.
std::expected<std::shared_ptr<const TaskLocals>, std::string> current_worker_python_locals();

/// Runs `awaitable` on the loop of `locals` and waits for it without
/// holding a thread: its result, or the text of the exception it raised.
asio::awaitable<std::expected<AnyThreadRef, std::string>> await_on_worker_loop(
    std::shared_ptr<const TaskLocals> locals, AnyThreadRef awaitable);

}  // namespace quillwire::python

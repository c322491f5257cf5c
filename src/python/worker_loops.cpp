#include "python/worker_loops.h"

#include <optional>

namespace quillwire::python {

namespace {

constexpr const char* kNotBound = "python asyncio loop is not bound to the current tokio worker thread";

thread_local std::optional<ThreadStateKeeper> kept_state;

}  // namespace

struct TaskLocals {};

void on_worker_thread_start() noexcept { kept_state.emplace(); }

void on_worker_thread_stop() noexcept { kept_state.reset(); }

std::expected<std::shared_ptr<const TaskLocals>, std::string> current_worker_python_locals() {
    // No loop is paired with runtime threads yet.
    return std::unexpected(std::string(kNotBound));
}

asio::awaitable<std::expected<AnyThreadRef, std::string>> await_on_worker_loop(std::shared_ptr<const TaskLocals>,
                                                                              AnyThreadRef) {
    co_return std::unexpected(std::string(kNotBound));
}

}  // namespace quillwire::python

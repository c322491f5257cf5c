// The blocking pool of a server run: threads for calls that must not
// occupy a worker, started on demand and retired when idle.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "protocol/types.h"
#include "rpc/thread.h"

namespace quillwire::rpc {

/// Run on every thread of a server run, worker and pool thread alike: the
/// start hook first thing on the new thread, the stop hook last thing.
class ThreadHooks {
public:
    virtual void on_thread_start() noexcept = 0;
    virtual void on_thread_stop() noexcept = 0;

protected:
    ~ThreadHooks() = default;
};

class BlockingPool {
public:
    using Job = std::move_only_function<void()>;

    static constexpr std::size_t kMaxThreads = 512;
    static constexpr std::chrono::milliseconds kIdleTimeout{10'000};

    explicit BlockingPool(ThreadHooks& hooks, std::size_t max_threads = kMaxThreads,
                          std::chrono::milliseconds idle_timeout = kIdleTimeout);
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;
    ~BlockingPool();

    /// Queues `job`, starting a thread when none is free. When no thread
    /// can take it (shut down, or the system refused a new thread) the job
    /// is left with the caller and the error returned.
    std::expected<void, protocol::IoError> submit(Job& job);

    /// Drops the queued jobs, lets running ones finish and joins every thread.
    void shutdown();

    /// Threads alive now.
    std::size_t threads() const;

private:
    void thread_main();
    void join_retired(std::unique_lock<std::mutex>& lock);

    ThreadHooks& hooks_;
    const std::size_t max_threads_;
    const std::chrono::milliseconds idle_timeout_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> queue_;
    std::vector<std::thread> threads_;
    std::vector<std::thread::id> retired_;
    std::size_t idle_ = 0;
    bool shutting_down_ = false;
};

namespace detail {

// One run_blocking call: the function and the handler of the awaiting coroutine.
template <class Out, class F, class Handler, class Executor>
struct BlockingTask {
    F fn;
    Handler handler;
    Executor executor;

    void run() {
        Out out = fn();
        complete(std::move(out));
    }
    void complete(Out out) {
        asio::post(executor, [h = std::move(handler), out = std::move(out)]() mutable { std::move(h)(std::move(out)); });
    }
};

}  // namespace detail

/// Runs `fn` on a pool thread and resumes the awaiting coroutine on its own
/// executor (a worker), never on the pool thread. The result is `fn`'s, or
/// the error of a job no thread could take. A job dropped at shutdown never
/// resumes its coroutine: the coroutine is destroyed with the runtime.
template <class T, class F>
asio::awaitable<std::expected<T, protocol::IoError>> run_blocking(BlockingPool& pool, F fn) {
    using Out = std::expected<T, protocol::IoError>;
    auto executor = co_await asio::this_coro::executor;
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Out)>(
        [&pool, executor](auto handler, F f) {
            using Task = detail::BlockingTask<Out, F, decltype(handler), decltype(executor)>;
            auto task = std::make_unique<Task>(Task{std::move(f), std::move(handler), executor});
            Task* raw = task.get();
            BlockingPool::Job job = [t = std::move(task)]() mutable { t->run(); };
            if (auto queued = pool.submit(job); !queued) raw->complete(std::unexpected(std::move(queued.error())));
        },
        asio::use_awaitable, std::move(fn));
}

}  // namespace quillwire::rpc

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
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "protocol/types.h"
#include "rpc/foreign.h"
#include "rpc/thread.h"

namespace quillwire::rpc {

/// Empties `queue`, taking its items out one at a time under `mutex` and
/// destroying each once the lock is released (what an item holds may take
/// other locks). It allocates nothing, where a swap with a new deque would.
template <class Queue>
void drop_all(std::mutex& mutex, Queue& queue) noexcept {
    for (;;) {
        typename Queue::value_type item;
        {
            std::lock_guard lock(mutex);
            if (queue.empty()) return;
            item = std::move(queue.front());
            queue.pop_front();
        }
    }
}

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
    void shutdown() noexcept;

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

/// Runs `work(done)` on a pool thread, where `done` is a completion that
/// the job, or a thread it hands `done` on to, delivers; waits for the
/// delivery without holding the calling worker, which resumes on its own
/// executor. A job no thread can take is delivered `refused(error)`; a job
/// dropped at shutdown, or a `done` dropped undelivered, gives nothing.
template <class T, class Work, class Refused>
asio::awaitable<std::optional<T>> run_on_pool(BlockingPool& pool, Work work, Refused refused) {
    co_return co_await await_foreign<T>([&](std::shared_ptr<ForeignCompletion<T>> done) {
        BlockingPool::Job job = [work = std::move(work), done]() mutable { work(done); };
        if (auto queued = pool.submit(job); !queued) done->deliver(refused(std::move(queued.error())));
    });
}

}  // namespace quillwire::rpc

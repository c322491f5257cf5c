#include "rpc/pool.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <system_error>

namespace quillwire::rpc {

BlockingPool::BlockingPool(ThreadHooks& hooks, std::size_t max_threads, std::chrono::milliseconds idle_timeout)
    : hooks_(hooks), max_threads_(max_threads), idle_timeout_(idle_timeout) {
    // Room for every thread up front: a started thread is always recorded.
    threads_.reserve(max_threads_);
    retired_.reserve(max_threads_);
}

BlockingPool::~BlockingPool() { shutdown(); }

std::size_t BlockingPool::threads() const {
    std::lock_guard lock(mutex_);
    return threads_.size() - retired_.size();
}

std::expected<void, protocol::IoError> BlockingPool::submit(Job& job) {
    std::unique_lock lock(mutex_);
    if (shutting_down_) return std::unexpected(protocol::IoError::other("blocking pool is shut down"));
    join_retired(lock);
    if (queue_.size() >= idle_ && threads_.size() < max_threads_) {
        auto t = start_thread([this] { thread_main(); }, SignalMask::Inherited);
        if (!t) {
            // Without a free thread the job could wait for one indefinitely.
            if (idle_ == 0) return std::unexpected(std::move(t.error()));
        } else {
            threads_.push_back(std::move(*t));
        }
    }
    queue_.push_back(std::move(job));
    wake_.notify_one();
    return {};
}

void BlockingPool::thread_main() {
    hooks_.on_thread_start();
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        const bool got = wake_.wait_for(lock, idle_timeout_, [&] { return shutting_down_ || !queue_.empty(); });
        --idle_;
        if (shutting_down_ || !got) break;
        Job job = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        try {
            job();
        } catch (...) {
            // A job that fails to complete drops its coroutine; the thread goes on.
        }
        job = nullptr;  // what the job held goes before the next wait
        lock.lock();
    }
    const bool retiring = !shutting_down_;
    lock.unlock();
    hooks_.on_thread_stop();
    if (retiring) {
        lock.lock();
        // Joined by the next submit, or at shutdown.
        if (!shutting_down_) retired_.push_back(std::this_thread::get_id());
    }
}

void BlockingPool::join_retired(std::unique_lock<std::mutex>& lock) {
    if (retired_.empty()) return;
    std::vector<std::thread> done;
    for (auto id : retired_) {
        auto it = std::find_if(threads_.begin(), threads_.end(), [&](const std::thread& t) { return t.get_id() == id; });
        if (it != threads_.end()) {
            done.push_back(std::move(*it));
            threads_.erase(it);
        }
    }
    retired_.clear();
    lock.unlock();
    for (auto& t : done) t.join();  // each has left its loop; only its exit remains
    lock.lock();
}

void BlockingPool::shutdown() noexcept {
    std::vector<std::thread> all;
    {
        std::lock_guard lock(mutex_);
        shutting_down_ = true;  // no thread takes a job from now on
        all.swap(threads_);
        retired_.clear();
    }
    wake_.notify_all();
    drop_all(mutex_, queue_);
    for (auto& t : all)
        if (t.joinable()) t.join();
}

}  // namespace quillwire::rpc

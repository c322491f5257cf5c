// An asynchronous mutex for Asio: one holder at a time, waiters served in
// arrival order, a waiter cancelled through its cancellation slot leaving
// the queue.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include <asio/any_completion_handler.hpp>
#include <asio/async_result.hpp>

namespace quillwire::rpc {

class AsyncMutex {
public:
    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    /// Completes with no error once the caller holds the lock, or with
    /// operation_aborted when cancelled while waiting. The completion runs
    /// on the handler's executor, never inside this call.
    template <class Token>
    auto async_lock(Token&& token) {
        return asio::async_initiate<Token, void(std::error_code)>(
            [this](asio::any_completion_handler<void(std::error_code)> handler) { enqueue(std::move(handler)); },
            token);
    }

    /// Takes the lock if it is free; never waits. Respects arrival order:
    /// the lock is never free while someone waits for it.
    bool try_lock() noexcept;

    /// Releases the lock, handing it straight to the first waiter if any.
    void unlock() noexcept;

    /// Releases a lock already held when it goes out of scope.
    class Guard {
    public:
        explicit Guard(AsyncMutex& m) noexcept : m_(&m) {}
        Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (m_) m_->unlock();
        }

    private:
        AsyncMutex* m_;
    };

private:
    struct Waiter {
        asio::any_completion_handler<void(std::error_code)> handler;
        bool done = false;  // granted or cancelled; guarded by the mutex
    };

    void enqueue(asio::any_completion_handler<void(std::error_code)> handler);
    void cancel(const std::shared_ptr<Waiter>& waiter) noexcept;

    std::mutex mutex_;
    bool locked_ = false;
    std::deque<std::shared_ptr<Waiter>> queue_;
};

}  // namespace quillwire::rpc

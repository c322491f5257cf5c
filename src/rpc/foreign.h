// Results that threads outside a run (the asyncio loop threads) deliver to
// coroutines waiting on the run's io_context: the value crosses as a value,
// posted to the waiting coroutine's executor.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace quillwire::rpc {

template <class T>
class ForeignCompletion;

namespace detail {

// The completions of one io_context that are still waiting. It closes when
// the context shuts down: the waiting coroutines are handed back to the
// context to be destroyed with it, and later deliveries are dropped.
template <class T>
struct ForeignGate {
    std::mutex mutex;
    bool open = true;
    ForeignCompletion<T>* head = nullptr;
};

template <class T>
class ForeignGateService final : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;

    explicit ForeignGateService(asio::execution_context& ctx)
        : asio::execution_context::service(ctx), gate(std::make_shared<ForeignGate<T>>()) {}

    const std::shared_ptr<ForeignGate<T>> gate;

private:
    // Runs before the context destroys its queued handlers (services shut
    // down newest first), so the frames posted here are destroyed with them.
    void shutdown() override {
        std::lock_guard lock(gate->mutex);
        gate->open = false;
        for (ForeignCompletion<T>* c = gate->head; c; c = c->next_) c->handler_ = nullptr;
    }
};

}  // namespace detail

/// One wait of a coroutine for a result from a thread outside the run.
/// Shared between the waiting side and the thread that delivers; dropping
/// the last reference without a delivery resumes the waiter with nothing.
template <class T>
class ForeignCompletion {
public:
    using Handler = std::move_only_function<void(std::optional<T>)>;

    ForeignCompletion(asio::any_io_executor executor, Handler handler)
        : executor_(std::move(executor)), handler_(std::move(handler)) {
        auto& service = asio::use_service<detail::ForeignGateService<T>>(
            asio::query(executor_, asio::execution::context));
        gate_ = service.gate;
        std::lock_guard lock(gate_->mutex);
        if (!gate_->open) handler_ = nullptr;  // resumed with the context's other waiters: never
        next_ = gate_->head;
        if (next_) next_->prev_ = this;
        gate_->head = this;
    }
    ForeignCompletion(const ForeignCompletion&) = delete;
    ForeignCompletion& operator=(const ForeignCompletion&) = delete;

    ~ForeignCompletion() {
        std::lock_guard lock(gate_->mutex);
        (prev_ ? prev_->next_ : gate_->head) = next_;
        if (next_) next_->prev_ = prev_;
        if (gate_->open && handler_) post_locked(std::nullopt);
    }

    /// Resumes the waiting coroutine with `value` on its executor. Any
    /// thread; only the first delivery counts, and none after the run's
    /// context has shut down. Takes no lock that a caller may hold.
    void deliver(T value) {
        std::lock_guard lock(gate_->mutex);
        if (gate_->open && handler_) post_locked(std::optional<T>(std::move(value)));
    }

private:
    friend class detail::ForeignGateService<T>;

    void post_locked(std::optional<T> value) {
        asio::post(executor_, [h = std::move(handler_), v = std::move(value)]() mutable { h(std::move(v)); });
        handler_ = nullptr;
    }

    asio::any_io_executor executor_;
    Handler handler_;  // guarded by the gate's mutex
    std::shared_ptr<detail::ForeignGate<T>> gate_;
    ForeignCompletion* prev_ = nullptr;
    ForeignCompletion* next_ = nullptr;
};

/// Calls `start` with a new completion, on the calling thread, and waits
/// without holding the thread until it is delivered: the value, or nothing
/// when the completion was dropped undelivered. A wait still pending when
/// the context shuts down is destroyed with the context.
template <class T, class Start>
asio::awaitable<std::optional<T>> await_foreign(Start start) {
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::optional<T>)>(
        [](auto handler, Start begin) {
            asio::any_io_executor executor = asio::get_associated_executor(handler);
            begin(std::make_shared<ForeignCompletion<T>>(std::move(executor), std::move(handler)));
        },
        asio::use_awaitable, std::move(start));
}

}  // namespace quillwire::rpc

// The asyncio bridge: work that runs on the shared bridge context settles a
// future of the caller's running event loop. The result reaches the loop
// through call_soon_threadsafe, in the caller's copied context, and is set
// only if the future is not done by then; a closed loop is ignored.
// Cancelling the future cancels the work at its next wait.
#pragma once

#include <Python.h>

#include <atomic>
#include <exception>
#include <memory>
#include <new>
#include <utility>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include "python/errors.h"
#include "python/interp.h"
#include "python/ref.h"

namespace quillwire::python {

/// The shared bridge context; its threads keep a thread state each.
asio::io_context& bridge_io();

/// One piece of bridge work and the future it settles.
class BridgeCall : public std::enable_shared_from_this<BridgeCall> {
public:
    /// A future on the calling thread's running loop (asyncio's RuntimeError
    /// without one), with the caller's context copied. Attached.
    static Result<std::shared_ptr<BridgeCall>> create();

    explicit BridgeCall(asio::io_context& io) : strand_(asio::make_strand(io)) {}

    /// The future (a new reference). Attached.
    Ref future() const noexcept { return future_.ref(); }

    /// Runs `work` on the bridge. When it ends, `finish(result)` runs on the
    /// bridge thread, attached, and its value or error settles the future;
    /// nothing runs when the future was cancelled.
    template <class T, class Finish>
    void start(asio::awaitable<T> work, Finish finish) {
        auto done = [self = shared_from_this(), finish = std::move(finish)](std::exception_ptr e,
                                                                            auto&&... value) mutable {
            self->finished_ = true;
            self->settle(e, [&] { return finish(std::move(value)...); });
        };
        asio::co_spawn(strand_, std::move(work), asio::bind_cancellation_slot(signal_.slot(), std::move(done)));
    }

    /// The future was cancelled: stop the work at its next wait. Any thread.
    void cancel();

private:
    template <class Make>
    void settle(std::exception_ptr e, Make&& make) noexcept {
        Attach attach;
        if (!attach.ok()) return;  // finalizing: leave every Python object alone
        if (!cancelled_.load(std::memory_order_acquire)) deliver(e ? fault(e) : made(make));
        release();
    }

    template <class Make>
    static Result<Ref> made(Make& make) noexcept {
        try {
            return make();
        } catch (...) {
            return fault(std::current_exception());
        }
    }

    /// An escaped C++ exception as MemoryError or the internal-fault exception.
    static Result<Ref> fault(std::exception_ptr e) noexcept;
    /// Hands the outcome to the loop. Attached.
    void deliver(Result<Ref> outcome) noexcept;
    /// Drops the Python references. Attached.
    void release() noexcept;

    asio::strand<asio::io_context::executor_type> strand_;
    asio::cancellation_signal signal_;  // emitted and cleared on strand_ only
    bool finished_ = false;             // strand_ only
    std::atomic<bool> cancelled_{false};
    AnyThreadRef loop_, future_, context_, hook_;
};

}  // namespace quillwire::python

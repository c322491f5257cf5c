// The asyncio bridge: work that runs on one of the bridge contexts settles a
// future of the caller's running event loop. A finished work joins its
// loop's queue of finished works; the first to join an empty queue asks the
// loop, with call_soon_threadsafe, to drain it. The loop's thread then turns
// each result into Python objects and sets the future, in the caller's
// copied context, unless the future is done by then; a closed loop is
// ignored. Bridge threads take the interpreter only to ask for a drain.
// Cancelling the future cancels the work at its next wait.
#pragma once

#include <Python.h>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <utility>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "python/errors.h"
#include "python/interp.h"
#include "python/ref.h"

namespace quillwire::python {

/// Registers the fork hook that gives a child an empty queue of finished
/// works; 0, or the error number. Once per process.
int register_outbox_fork_hook() noexcept;

/// Which bridge context a client's work runs on: fixed by the running loop
/// of its first work, so that the clients of one loop share one thread.
class BridgeSeat {
public:
    BridgeSeat() = default;
    BridgeSeat(BridgeSeat&& o) noexcept : index_(o.index_.load(std::memory_order_relaxed)) {}

    /// The context, choosing it now when none is yet; OSError when the
    /// bridge threads cannot be started.
    Result<asio::io_context*> for_loop(PyObject* loop);

private:
    static constexpr std::size_t kUnset = ~std::size_t{0};
    std::atomic<std::size_t> index_{kUnset};
};

/// One piece of bridge work and the future it settles.
class BridgeCall : public std::enable_shared_from_this<BridgeCall> {
public:
    /// A future on the calling thread's running loop (asyncio's RuntimeError
    /// without one), with the caller's context copied, for work on the
    /// seat's context. Attached.
    static Result<std::shared_ptr<BridgeCall>> create(BridgeSeat& seat);

    explicit BridgeCall(asio::io_context& io) : io_(io) {}

    /// The future (a new reference). Attached.
    Ref future() const noexcept { return future_.ref(); }

    /// The bridge context the work runs on.
    asio::io_context& io() const noexcept { return io_; }

    /// Runs `work` on the bridge. Its result is kept as a C++ value; on the
    /// loop's thread `finish(result)` turns it into the future's value or
    /// error. Nothing is finished for a future that is done by then.
    template <class T, class Finish>
    void start(asio::awaitable<T> work, Finish finish) {
        auto done = [self = shared_from_this(), finish = std::move(finish)](std::exception_ptr e,
                                                                            auto&&... value) mutable {
            self->finished_ = true;
            if (e) {
                self->result_ = [e] { return fault(e); };
            } else {
                self->result_ = [finish = std::move(finish), ... value = std::move(value)]() mutable {
                    return finish(std::move(value)...);
                };
            }
            queue_for_loop(std::move(self));
        };
        asio::co_spawn(io_, std::move(work), asio::bind_cancellation_slot(signal_.slot(), std::move(done)));
    }

    /// The future was cancelled: stop the work at its next wait. Any thread.
    void cancel();

    /// Sets the future from the result, unless it is done. The loop's thread.
    void settle() noexcept;

private:
    /// Adds a finished work to its loop's queue. A bridge thread, detached.
    static void queue_for_loop(std::shared_ptr<BridgeCall> call) noexcept;
    /// Asks the loop to drain its queue. A bridge thread, detached.
    static void ask_for_drain(PyObject* loop) noexcept;
    /// An escaped C++ exception as MemoryError or the internal-fault exception.
    static Result<Ref> fault(std::exception_ptr e) noexcept;

    asio::io_context& io_;              // run by one thread
    asio::cancellation_signal signal_;  // emitted and cleared on io_'s thread only
    bool finished_ = false;             // io_'s thread only
    std::move_only_function<Result<Ref>()> result_;
    AnyThreadRef loop_, future_, context_, hook_;
};

}  // namespace quillwire::python

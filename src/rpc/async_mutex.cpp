#include "rpc/async_mutex.h"

#include <algorithm>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/error.hpp>
#include <asio/execution/blocking.hpp>
#include <asio/prefer.hpp>

namespace quillwire::rpc {

namespace {

using Handler = asio::any_completion_handler<void(std::error_code)>;

// Completes on the handler's own executor. The cancellation slot is
// cleared there too: that is where cancellation is emitted, so the two
// never race.
void complete(Handler handler, std::error_code ec) noexcept {
    auto executor = asio::prefer(asio::get_associated_executor(handler), asio::execution::blocking.never);
    executor.execute([h = std::move(handler), ec]() mutable {
        auto slot = asio::get_associated_cancellation_slot(h);
        if (slot.is_connected()) slot.clear();
        std::move(h)(ec);
    });
}

}  // namespace

void AsyncMutex::enqueue(Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    std::unique_lock lock(mutex_);
    if (!locked_) {
        locked_ = true;
        lock.unlock();
        complete(std::move(handler), {});
        return;
    }
    auto waiter = std::make_shared<Waiter>(std::move(handler));
    queue_.push_back(waiter);
    lock.unlock();
    // Initiation runs on the handler's executor, and so does the completion
    // that clears this slot: it cannot run before the assignment.
    if (slot.is_connected())
        slot.assign([this, weak = std::weak_ptr<Waiter>(waiter)](asio::cancellation_type) {
            if (auto w = weak.lock()) cancel(w);
        });
}

bool AsyncMutex::try_lock() noexcept {
    std::lock_guard lock(mutex_);
    if (locked_) return false;
    locked_ = true;
    return true;
}

void AsyncMutex::unlock() noexcept {
    std::unique_lock lock(mutex_);
    if (queue_.empty()) {
        locked_ = false;
        return;
    }
    std::shared_ptr<Waiter> next = std::move(queue_.front());
    queue_.pop_front();
    next->done = true;
    lock.unlock();
    complete(std::move(next->handler), {});
}

void AsyncMutex::cancel(const std::shared_ptr<Waiter>& waiter) noexcept {
    std::unique_lock lock(mutex_);
    if (waiter->done) return;
    waiter->done = true;
    queue_.erase(std::ranges::find(queue_, waiter));
    lock.unlock();
    complete(std::move(waiter->handler), asio::error::operation_aborted);
}

}  // namespace quillwire::rpc

// Per-object use guard: many shared users or one exclusive user, refused
// at once on conflict. Atomic, so it holds without the interpreter lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include "python/errors.h"

namespace quillwire::python {

class BorrowFlag {
public:
    BorrowFlag() noexcept = default;
    // A moved-into object starts unused; flags are never moved while in use.
    BorrowFlag(BorrowFlag&&) noexcept {}
    BorrowFlag& operator=(BorrowFlag&&) = delete;

    /// RAII holder of one use; releases on destruction.
    class Use {
    public:
        Use(Use&& o) noexcept : flag_(std::exchange(o.flag_, nullptr)), exclusive_(o.exclusive_) {}
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;
        Use& operator=(Use&&) = delete;
        ~Use() {
            if (!flag_) return;
            if (exclusive_) flag_->state_.store(0, std::memory_order_release);
            else flag_->state_.fetch_sub(1, std::memory_order_release);
        }

    private:
        friend class BorrowFlag;
        Use(BorrowFlag* f, bool exclusive) noexcept : flag_(f), exclusive_(exclusive) {}
        BorrowFlag* flag_;
        bool exclusive_;
    };

    /// Shared use; refused with "Already mutably borrowed" while exclusive use is held.
    Result<Use> shared() {
        std::int64_t cur = state_.load(std::memory_order_relaxed);
        do {
            if (cur < 0) return fail(Error::runtime("Already mutably borrowed"));
        } while (!state_.compare_exchange_weak(cur, cur + 1, std::memory_order_acquire,
                                               std::memory_order_relaxed));
        return Use(this, false);
    }

    /// Exclusive use; refused with "Already borrowed" while any use is held.
    Result<Use> exclusive() {
        std::int64_t expected = 0;
        if (!state_.compare_exchange_strong(expected, -1, std::memory_order_acquire,
                                            std::memory_order_relaxed))
            return fail(Error::runtime("Already borrowed"));
        return Use(this, true);
    }

private:
    std::atomic<std::int64_t> state_{0};  // -1 exclusive, n > 0 shared users
};

}  // namespace quillwire::python

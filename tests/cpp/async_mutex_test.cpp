/*
 * Tests AsyncMutex with coroutines on one asio io_context. Fixture spawns waiters that lock,
 * append an event and unlock. The tests use poll() to let waiters queue behind a held lock, then
 * run() to drain them after the unlock. They check hand-over in arrival order, an uncontended lock
 * completing at once, a cancelled waiter leaving the queue, cancellation after hand-over leaving
 * the lock free, and mutual exclusion under four threads.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <asio.hpp>

#include "rpc/async_mutex.h"

using quillwire::rpc::AsyncMutex;

namespace {

struct Fixture {
    asio::io_context io;
    AsyncMutex mutex;
    std::vector<std::string> events;

    // A coroutine that takes the lock, notes it, and releases it.
    void spawn_waiter(std::string name, asio::cancellation_slot slot = {}) {
        asio::co_spawn(
            io,
            [this, name]() -> asio::awaitable<void> {
                co_await mutex.async_lock(asio::use_awaitable);
                events.push_back(name + " locked");
                mutex.unlock();
            },
            asio::bind_cancellation_slot(slot, [this, name](std::exception_ptr e) {
                if (e) events.push_back(name + " cancelled");
            }));
    }
};

TEST(AsyncMutex, WaitersAreServedInArrivalOrder) {
    Fixture f;
    ASSERT_TRUE(f.mutex.try_lock());
    for (const char* name : {"a", "b", "c", "d"}) f.spawn_waiter(name);
    // poll() runs each waiter up to its suspension in async_lock; the test holds the lock, so none
    // may record anything yet.
    f.io.poll();
    EXPECT_TRUE(f.events.empty());
    EXPECT_FALSE(f.mutex.try_lock());
    f.mutex.unlock();
    f.io.run();
    EXPECT_EQ(f.events, (std::vector<std::string>{"a locked", "b locked", "c locked", "d locked"}));
    EXPECT_TRUE(f.mutex.try_lock());
}

TEST(AsyncMutex, FreeLockIsTakenWithoutWaiting) {
    Fixture f;
    f.spawn_waiter("a");
    f.io.run();
    EXPECT_EQ(f.events, (std::vector<std::string>{"a locked"}));
    EXPECT_TRUE(f.mutex.try_lock());
    EXPECT_FALSE(f.mutex.try_lock());
}

TEST(AsyncMutex, CancelledWaiterLeavesTheQueue) {
    Fixture f;
    asio::cancellation_signal cancel_b;
    ASSERT_TRUE(f.mutex.try_lock());
    f.spawn_waiter("a");
    f.spawn_waiter("b", cancel_b.slot());
    f.spawn_waiter("c");
    f.io.poll();
    // b is cancelled while still queued, so its handler reports the cancellation before anyone is
    // handed the lock.
    cancel_b.emit(asio::cancellation_type::terminal);
    f.io.poll();
    EXPECT_EQ(f.events, (std::vector<std::string>{"b cancelled"}));
    f.mutex.unlock();
    f.io.run();
    EXPECT_EQ(f.events, (std::vector<std::string>{"b cancelled", "a locked", "c locked"}));
    EXPECT_TRUE(f.mutex.try_lock());
}

TEST(AsyncMutex, CancellationAfterTheHandOverKeepsTheLockUsable) {
    Fixture f;
    asio::cancellation_signal cancel_a;
    ASSERT_TRUE(f.mutex.try_lock());
    f.spawn_waiter("a", cancel_a.slot());
    f.io.poll();
    f.mutex.unlock();  // hands the lock to a; its completion is not run yet
    cancel_a.emit(asio::cancellation_type::terminal);
    f.io.run();
    // a still locks and unlocks, so the late cancellation has no effect once the lock was handed
    // over.
    EXPECT_EQ(f.events, (std::vector<std::string>{"a locked"}));
    EXPECT_TRUE(f.mutex.try_lock());
}

TEST(AsyncMutex, ManyThreadsNeverHoldItTogether) {
    asio::io_context io;
    AsyncMutex mutex;
    int inside = 0, most = 0, total = 0;
    for (int i = 0; i < 2000; ++i) {
        asio::co_spawn(
            asio::make_strand(io),
            [&]() -> asio::awaitable<void> {
                co_await mutex.async_lock(asio::use_awaitable);
                AsyncMutex::Guard guard(mutex);
                most = std::max(most, ++inside);
                ++total;
                co_await asio::post(asio::use_awaitable);  // hold it across a suspension
                --inside;
            },
            asio::detached);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run(); });
    for (auto& t : threads) t.join();
    // most is the peak value of inside; any overlap between holders would push it above 1.
    EXPECT_EQ(most, 1);
    EXPECT_EQ(total, 2000);
}

}  // namespace

/*
 * Tests rpc::await_foreign, which hands a shared ForeignCompletion to a start callback and
 * suspends the calling coroutine. The coroutine resumes with the first value delivered, or with
 * nothing once every copy of the completion is dropped undelivered. The first test checks the
 * value and that the coroutine resumes on a thread running its io_context. The second checks that
 * destroying the context frees the suspended frame, and that a later delivery is let go at once.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>

#include "rpc/foreign.h"

using namespace quillwire;

namespace {

using Completion = rpc::ForeignCompletion<std::shared_ptr<int>>;
using Start = std::function<void(std::shared_ptr<Completion>)>;

std::shared_ptr<int> boxed(int v) { return std::make_shared<int>(v); }

TEST(ForeignCompletion, ResumesTheWaiterOnItsExecutorWithTheFirstDelivery) {
    struct Case {
        const char* name;
        Start start;
        std::optional<int> want;
    };
    const Case cases[] = {
        {"from another thread",
         [](std::shared_ptr<Completion> c) {
             std::thread([c] {
                 std::this_thread::sleep_for(std::chrono::milliseconds(5));
                 c->deliver(boxed(7));
             }).detach();
         },
         7},
        {"inside start", [](std::shared_ptr<Completion> c) { c->deliver(boxed(7)); }, 7},
        {"twice", [](std::shared_ptr<Completion> c) { c->deliver(boxed(7)), c->deliver(boxed(8)); }, 7},
        {"dropped undelivered", [](std::shared_ptr<Completion>) {}, std::nullopt},
        {"dropped on another thread", [](std::shared_ptr<Completion> c) { std::thread([c] {}).detach(); },
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io(2);
        // The outer optional tells a missing resume apart from a resume with no value.
        std::optional<std::optional<int>> got;
        std::thread::id resumed_on;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                auto r = co_await rpc::await_foreign<std::shared_ptr<int>>(c.start);
                resumed_on = std::this_thread::get_id();
                got = r ? std::optional<int>(**r) : std::nullopt;
            },
            asio::detached);
        auto guard = asio::make_work_guard(io);
        // Two threads run the context, so the resume may land on either one. The main loop stops
        // after about 5 seconds, 1000 runs of 5 ms each.
        std::thread other([&] { io.run_for(std::chrono::seconds(5)); });
        for (int i = 0; i < 1000 && !got; ++i) io.run_for(std::chrono::milliseconds(5));
        guard.reset();
        io.stop();
        // Both ids are taken before join, because a joined std::thread reports a default id.
        const std::set<std::thread::id> io_threads{std::this_thread::get_id(), other.get_id()};
        other.join();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, c.want);
        EXPECT_TRUE(io_threads.contains(resumed_on));
    }
}

TEST(ForeignCompletion, ContextShutdownDestroysTheWaiterAndDropsLateDeliveries) {
    auto io = std::make_unique<asio::io_context>(1);
    std::shared_ptr<Completion> held;
    auto frame_alive = std::make_shared<int>(0);
    std::weak_ptr<int> frame_watch = frame_alive;
    bool resumed = false;
    asio::co_spawn(
        *io,
        [&, keep = std::move(frame_alive)]() -> asio::awaitable<void> {
            auto alive = keep;  // lives in the coroutine frame
            co_await rpc::await_foreign<std::shared_ptr<int>>([&](std::shared_ptr<Completion> c) { held = c; });
            resumed = true;
        },
        asio::detached);
    io->poll();  // runs the coroutine up to its wait
    ASSERT_TRUE(held);
    ASSERT_FALSE(frame_watch.expired());
    io.reset();
    EXPECT_TRUE(frame_watch.expired());  // the frame went with the context

    auto late = boxed(5);
    std::weak_ptr<int> late_watch = late;
    // The expired weak pointer shows the late value is released by deliver itself, with nothing
    // left to resume.
    held->deliver(std::move(late));
    EXPECT_TRUE(late_watch.expired());  // dropped, not kept or posted
    held.reset();
    EXPECT_FALSE(resumed);
}

}  // namespace

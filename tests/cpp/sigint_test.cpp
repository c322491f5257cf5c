// The servers' SIGINT handler: put back in place by every registration
// when the program has replaced it, chaining to the handler in place then,
// never to itself, and never round and round with a handler that in turn
// runs the one it replaced. Each test runs in a process of its own.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <cstdlib>

#include "rpc/control.h"

using namespace quillwire::rpc;

namespace {

std::atomic<int> a_calls{0}, b_calls{0}, c_calls{0};
void handler_a(int) { a_calls.fetch_add(1); }
void handler_b(int) { b_calls.fetch_add(1); }

// Installs `h` as the process-level handler, as a program (or Python's
// signal.signal) does.
void install(void (*h)(int)) {
    struct sigaction a {};
    a.sa_handler = h;
    sigemptyset(&a.sa_mask);
    ASSERT_EQ(::sigaction(SIGINT, &a, nullptr), 0);
}

// A handler that runs the one it replaced, whatever that was.
struct sigaction before_c {};
void handler_c(int sig, siginfo_t* info, void* context) {
    c_calls.fetch_add(1);
    if (before_c.sa_flags & SA_SIGINFO) before_c.sa_sigaction(sig, info, context);
    else if (before_c.sa_handler != SIG_DFL && before_c.sa_handler != SIG_IGN) before_c.sa_handler(sig);
}

struct Watched {
    Waker waker = *Waker::create();
    SigintWatch watch = SigintWatch::watch(waker, *SigintWatch::install());
};

TEST(Sigint, EveryRegistrationPutsTheHandlerBackInPlace) {
    install(&handler_a);
    Watched first;
    ::raise(SIGINT);
    EXPECT_TRUE(first.watch.seen());
    EXPECT_EQ(a_calls.load(), 1);

    install(&handler_b);  // the program replaces the handler
    Watched second;       // a new registration puts ours back, chaining to b
    EXPECT_FALSE(second.watch.seen());
    ::raise(SIGINT);
    EXPECT_TRUE(second.watch.seen());
    EXPECT_EQ(a_calls.load(), 1);
    EXPECT_EQ(b_calls.load(), 1);

    Watched third;  // ours is in place: nothing changes, and ours never chains to itself
    ::raise(SIGINT);
    EXPECT_TRUE(third.watch.seen());
    EXPECT_EQ(b_calls.load(), 2);
}

// A run puts the handler in place when it starts and registers its loop
// later: a Ctrl+C in between is seen by the loop, one before is not.
TEST(Sigint, AWatchCountsFromTheInstallNotFromItsRegistration) {
    install(&handler_a);
    ::raise(SIGINT);  // the program's own handler only
    const auto since = SigintWatch::install();
    ASSERT_TRUE(since);
    Waker waker = *Waker::create();
    EXPECT_FALSE(SigintWatch::watch(waker, *since).seen());
    ::raise(SIGINT);
    SigintWatch late = SigintWatch::watch(waker, *since);
    EXPECT_TRUE(late.seen());
    EXPECT_EQ(a_calls.load(), 2);
}

TEST(Sigint, ALoopRegisteredBeforeTheReplacementSeesCtrlCAgainAfterTheNext) {
    install(&handler_a);
    Watched first;
    install(&handler_b);
    ::raise(SIGINT);
    EXPECT_FALSE(first.watch.seen());  // replaced: the README says so
    Watched second;
    ::raise(SIGINT);
    EXPECT_TRUE(first.watch.seen());
    EXPECT_TRUE(second.watch.seen());
    EXPECT_EQ(b_calls.load(), 2);
    EXPECT_EQ(a_calls.load(), 0);
}

TEST(Sigint, AHandlerThatRunsOursInTurnDoesNotLoop) {
    install(&handler_a);
    Watched first;
    struct sigaction c {};
    c.sa_sigaction = &handler_c;
    c.sa_flags = SA_SIGINFO;
    sigemptyset(&c.sa_mask);
    ASSERT_EQ(::sigaction(SIGINT, &c, &before_c), 0);  // c runs ours, which runs a
    ::raise(SIGINT);
    EXPECT_EQ(c_calls.load(), 1);
    EXPECT_EQ(a_calls.load(), 1);
    EXPECT_TRUE(first.watch.seen());

    Watched second;  // ours again, now chaining to c, which runs ours in turn
    for (int i = 1; i <= 3; ++i) {
        ::raise(SIGINT);
        EXPECT_EQ(c_calls.load(), 1 + i);
        EXPECT_EQ(a_calls.load(), 1);  // the inner call of ours stops there
    }
    EXPECT_TRUE(second.watch.seen());
}

// With the default disposition in place before ours, Ctrl+C wakes the
// loops and then ends the process by SIGINT, as it would without ours; an
// ignored SIGINT only wakes them.
TEST(SigintDeathTest, TheDefaultDispositionStillEndsTheProcess) {
    EXPECT_EXIT(
        {
            install(SIG_DFL);
            Watched w;
            ::raise(SIGINT);
            std::_Exit(w.watch.seen() ? 3 : 4);  // not reached
        },
        testing::KilledBySignal(SIGINT), "");
}

TEST(Sigint, AnIgnoredCtrlCOnlyWakesTheLoops) {
    // Ignored with SA_SIGINFO set: the same disposition, never called.
    for (const int flags : {0, SA_SIGINFO}) {
        struct sigaction ign {};
        ign.sa_handler = SIG_IGN;
        ign.sa_flags = flags;
        sigemptyset(&ign.sa_mask);
        ASSERT_EQ(::sigaction(SIGINT, &ign, nullptr), 0);
        Watched w;
        ::raise(SIGINT);
        EXPECT_TRUE(w.watch.seen());
    }
}

// Ours replaced the default, then a handler that runs the one it replaced
// (ours) was installed: that handler, not ours, decides, and stays in place.
TEST(Sigint, AHandlerInstalledOverOursKeepsTheProcessAlive) {
    install(SIG_DFL);
    Watched first;
    struct sigaction c {};
    c.sa_sigaction = &handler_c;
    c.sa_flags = SA_SIGINFO;
    sigemptyset(&c.sa_mask);
    ASSERT_EQ(::sigaction(SIGINT, &c, &before_c), 0);
    ::raise(SIGINT);
    EXPECT_EQ(c_calls.load(), 1);
    EXPECT_TRUE(first.watch.seen());
    struct sigaction now {};
    ASSERT_EQ(::sigaction(SIGINT, nullptr, &now), 0);
    EXPECT_EQ(now.sa_sigaction, &handler_c);
}

}  // namespace

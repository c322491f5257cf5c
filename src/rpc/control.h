// What wakes a server's accept loop: stop requests from the object that
// started it, and Ctrl+C (SIGINT), both kept until the loop has seen them.
#pragma once

#include <algorithm>
#include <atomic>
#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "protocol/framing.h"
#include "protocol/types.h"
#include "rpc/process.h"

namespace quillwire::rpc {

/// An eventfd that wakes one accept loop; closed on destruction.
class Waker {
public:
    /// A new non-blocking, close-on-exec eventfd.
    static std::expected<Waker, protocol::IoError> create();
    Waker(Waker&& o) noexcept;
    Waker& operator=(Waker&&) = delete;
    Waker(const Waker&) = delete;
    ~Waker();

    int fd() const noexcept { return fd_; }

private:
    explicit Waker(int fd) noexcept : fd_(fd) {}
    int fd_;
};

/// The state a server object shares with its runs: which run holds the
/// object, whether that run has bound its address, and the stop requests.
///
/// A run claims the object before it starts and clears only its own claim
/// when it ends, so a run that ends late never clears a newer run's flag.
/// Claims, releases and stops change which run holds the object under one
/// lock, so a stop bound to a claim never reaches the run claimed after it.
/// mark_bound() takes no lock: it only sets the bound bit of a claim that
/// still holds the object, in one compare-and-swap that fails once the
/// claim is gone.
///
/// The state belongs to the process that made it: in a forked child the
/// object has no run (the parent's threads are not there), so it is not
/// running, stop() touches none of the parent's listeners and wakers, and
/// a claim starts a run of the child's own.
class ServerControl {
public:
    /// One run's claim, and the stop count it started with.
    struct Claim {
        std::uint64_t run = 0;
        std::uint64_t stops = 0;
    };

    /// Claims the object for a new run; nothing while another run of this
    /// process holds it. Throws std::bad_alloc when a forked child cannot
    /// make its state.
    std::optional<Claim> claim();
    /// True while the claiming run has bound its address.
    bool running() const noexcept;
    /// Marks the claim bound; false when the claim was lost to a stop.
    bool mark_bound(const Claim& c) noexcept;
    /// Clears the claim if it is still this run's.
    void release(const Claim& c) noexcept;
    /// True once stop() was called after the claim was made.
    bool stop_requested(const Claim& c) const noexcept;

    /// Clears the running flag and the claim, wakes every loop that waits
    /// and shuts the listeners down, so that the address is free when it returns.
    void stop() noexcept;
    /// stop(), only while the claim `c` still holds the object.
    void stop(const Claim& c) noexcept;

    /// Opens a run's listener with `open` unless a stop came after the
    /// claim, and registers it for stop(); nothing when stopped first. A
    /// stop() meanwhile waits for it, so it never returns with a listener
    /// still bound.
    std::optional<protocol::IoResult<int>> open_listener(const Claim& c,
                                                         const std::function<protocol::IoResult<int>()>& open);
    /// Unregisters a listener that is gone (closed from outside): stop()
    /// no longer shuts its number down.
    void drop_listener(int fd) noexcept;
    /// Ends a run's hold on the object and on its listener in one step under
    /// the lock a bind takes: clears the claim `c` (so running() is false),
    /// unregisters the listener `fd` and closes it with `close`. A connect
    /// refused by the closed listener never meets running() true, and a new
    /// run binds only once the listener is closed.
    template <std::invocable Close>
    void retire_listener(const Claim& c, int fd, Close&& close) noexcept {
        State* s = here();
        if (!s) return close();
        std::lock_guard lock(s->mutex);
        release_locked(*s, c);
        std::erase(s->listeners, fd);
        close();
    }

    /// Registers the waker of a loop for stop(); unregistered before it closes.
    void add_waker(const Waker& w);
    void remove_waker(const Waker& w) noexcept;

private:
    struct State {
        // 0: free; run << 1: claimed; (run << 1) | 1: claimed and bound.
        std::atomic<std::uint64_t> word{0};
        std::atomic<std::uint64_t> next_run{1};
        std::atomic<std::uint64_t> stops{0};
        std::mutex mutex;
        std::vector<int> wakers;
        std::vector<int> listeners;
        // The descriptors are the parent's to close and shut down.
        void abandon() noexcept {}
    };
    /// This process's state; none in a forked child that has not served.
    State* here() const noexcept { return state_.find(); }
    /// stop() with the state's lock held.
    static void stop_locked(State& s) noexcept;
    /// release() with the state's lock held.
    static void release_locked(State& s, const Claim& c) noexcept;

    mutable PerProcess<State> state_;
};

/// A loop's registration with the process-wide SIGINT handler. Every
/// install() (each run makes one before serve() returns) makes that
/// handler the process-level one again when the program has replaced it
/// since (Python's signal.signal, which asyncio.run calls, installs the
/// interpreter's own): every registered loop then sees Ctrl+C again. The
/// handler calls the one it replaced last, when that is
/// a function, so the host program still sees Ctrl+C (when that was the
/// default disposition, the process ends at once by SIGINT, as it would
/// without ours; an ignored SIGINT only wakes the loops); it never calls
/// itself, and stops a handler that calls the one it replaced (ours) from
/// calling ours again without end. While the program's replacement is in
/// place, no loop sees Ctrl+C.
class SigintWatch {
public:
    /// Puts the handler in place as described above and returns how many
    /// SIGINTs it has seen in this process so far: the mark from which a
    /// watch made later counts, so that no Ctrl+C between the two is lost.
    static std::expected<std::uint64_t, protocol::IoError> install();
    /// Registers `w` to be woken on SIGINT; seen() once a SIGINT came after
    /// `since`. Counts only while the handler is in place (install()).
    static SigintWatch watch(const Waker& w, std::uint64_t since);
    SigintWatch(SigintWatch&& o) noexcept;
    SigintWatch& operator=(SigintWatch&&) = delete;
    SigintWatch(const SigintWatch&) = delete;
    /// Unregisters; once it returns the handler no longer touches the waker.
    ~SigintWatch();

    /// True once SIGINT arrived after the registration.
    bool seen() const noexcept;
    /// How many SIGINTs the handler has seen in this process so far.
    static std::uint64_t count() noexcept;

    /// Registers the fork hooks that give a child the install lock free and
    /// no count of handler calls in progress; 0, or the error number. Once
    /// per process, before install() is first called.
    static int register_fork_hooks() noexcept;

    /// One registration in the handler's list (defined in the source).
    struct Slot;

private:
    SigintWatch(Slot* slot, std::uint64_t baseline) noexcept : slot_(slot), baseline_(baseline) {}
    Slot* slot_;
    std::uint64_t baseline_;
};

}  // namespace quillwire::rpc

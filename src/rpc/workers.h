// The worker threads of a server run and the epoll set of its connections.
//
// One worker at a time, the leader, waits on the set (two while each
// wake-up brings a single item, so that the next request finds a waiting
// thread while the last one finishes); the others wait on a bench of their
// own. The leader takes every ready connection at once, reads and decodes
// their requests and runs their handlers, and only then waits again: a
// request is served by the thread the kernel woke, and under load one
// thread serves many requests per wake-up instead of every thread waking
// for one. A follower takes the lead when there is none, when the leader
// finds a great many ready at once, or when the watchdog sees a thread
// stay inside handlers: a worker held by a slow handler never keeps the
// others' connections waiting for more than a tick or two.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "protocol/framing.h"
#include "protocol/types.h"
#include "rpc/pool.h"

namespace quillwire::rpc {

/// What a worker runs when a registered descriptor is ready, or when it
/// was posted. Runs on one thread at a time: the report is disarmed until
/// the owner arms it again.
class Ready {
public:
    /// `events` holds the epoll events, or 0 for a posted item.
    virtual void on_ready(std::uint32_t events) noexcept = 0;

protected:
    ~Ready() = default;
};

/// What the workers ask of the run between their waits.
class Scheduling {
public:
    /// How long the leader may wait for the next report (-1: no limit).
    virtual int idle_wait_ms() noexcept = 0;
    /// Called when the leader's wait timed out, or a watchdog tick found
    /// handlers holding their threads.
    virtual void on_idle() noexcept = 0;
    /// Called around one wake-up's ready items: work they queue for the
    /// interpreter runs at the end, all at once.
    virtual void begin_batch() noexcept = 0;
    virtual void end_batch() noexcept = 0;

protected:
    ~Scheduling() = default;
};

/// The epoll set of a run, shared by everything registered in it so that a
/// late re-arm never reaches a closed (or reused) descriptor.
class EventSet {
public:
    /// Most ready items the leader takes per wake-up.
    static constexpr int kMaxEvents = 64;
    /// A wake-up with this many ready items hands the lead on at once.
    static constexpr int kShareAt = kMaxEvents;
    /// The watchdog's period: a follower looks at the threads inside handlers.
    static constexpr std::chrono::microseconds kWatchdog{1000};

    static std::expected<std::shared_ptr<EventSet>, protocol::IoError> create();
    EventSet(const EventSet&) = delete;
    EventSet& operator=(const EventSet&) = delete;
    ~EventSet();

    /// Registers `fd` for one report of reading (or writing) readiness.
    protocol::IoResult<void> add(int fd, Ready* ready, bool write);
    /// Arms the next report for a registered descriptor.
    protocol::IoResult<void> arm(int fd, Ready* ready, bool write);
    void remove(int fd) noexcept;

    /// Runs `item` on a worker soon (on_ready(0)), keeping it alive until then.
    void post(std::shared_ptr<Ready> item);

    /// Makes every wait return nothing, now and from then on.
    void stop() noexcept;
    bool stopped() const noexcept { return stopped_.load(); }
    /// Drops the posted items no worker took.
    void drop_posted() noexcept;

    /// Marks the calling thread as inside handlers for its lifetime. While
    /// threads enter handlers the watchdog ticks, and a tick that finds
    /// threads inside handlers and no call finished since the last one
    /// brings a follower to the lead if nobody leads.
    class Blocking {
    public:
        explicit Blocking(EventSet& set) noexcept;
        Blocking(const Blocking&) = delete;
        Blocking& operator=(const Blocking&) = delete;
        ~Blocking();
        /// One handler call inside the section finished.
        void progress() noexcept { set_.progress_.fetch_add(1, std::memory_order_relaxed); }

    private:
        EventSet& set_;
    };

    /// One worker's ready items.
    struct Batch {
        struct Item {
            Ready* ready;
            std::uint32_t events;
        };
        std::vector<Item> items;
        std::vector<std::shared_ptr<Ready>> posted;  // held while they run
        bool timed_out = false;
        bool stopped = false;
    };
    /// Waits, as the leader or on the bench, for the calling worker's next
    /// items; `lead_wait_ms` bounds a leader's wait.
    void next(Batch& out, int lead_wait_ms);

private:
    EventSet(int epoll, int bench, int stop, int post, int promote, int watchdog) noexcept
        : epoll_(epoll), bench_(bench), stop_(stop), post_(post), promote_(promote), watchdog_(watchdog) {}

    /// Wakes one follower to take the lead, if any waits.
    void promote() noexcept;
    void take_posted(Batch& out);
    /// How many may lead at once now.
    int max_leaders() const noexcept { return singles_.load() >= kLightAfter ? 2 : 1; }
    void start_ticking() noexcept;
    void arm_watchdog() noexcept;
    struct Tick {
        bool stuck = false;  // threads inside handlers finished no call for a whole tick
        bool lead = false;   // a second lead is wanted and free
    };
    /// A look at a tick, by the one waiter that read it. The watchdog rests
    /// once a whole tick went by without anybody inside or entering handlers.
    Tick on_tick() noexcept;

    int epoll_;     // the connections, the posted items, the stop and the watchdog
    int bench_;     // what followers wait for: the stop, a promotion, the watchdog
    int stop_;      // eventfd, level-triggered: once readable, every wait sees it
    int post_;      // eventfd, one report per posted item
    int promote_;   // eventfd, edge-triggered: one follower per write
    int watchdog_;  // timerfd, edge-triggered
    std::atomic<bool> stopped_ = false;
    std::atomic<int> leaders_ = 0;      // workers waiting on the set, or about to
    static constexpr int kLightAfter = 8;
    std::atomic<int> singles_ = 0;      // wake-ups in a row that brought one item
    std::atomic<int> followers_ = 0;
    std::atomic<int> blocking_ = 0;     // threads inside handlers
    std::atomic<std::uint64_t> entries_ = 0;   // into handler sections
    std::atomic<std::uint64_t> progress_ = 0;  // handler calls finished
    std::atomic<bool> ticking_ = false;
    std::uint64_t seen_entries_ = 0, seen_progress_ = 0;  // at the last tick, under the mutex
    std::mutex mutex_;
    std::deque<std::shared_ptr<Ready>> posted_;
};

/// The worker threads: each runs the hooks' start, then serves the set
/// until it stops, then the hooks' stop.
class Workers {
public:
    Workers(std::shared_ptr<EventSet> events, ThreadHooks& hooks, Scheduling& scheduling) noexcept
        : events_(std::move(events)), hooks_(hooks), scheduling_(scheduling) {}
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;
    ~Workers() { join(); }

    /// Starts `count` threads; on failure those started are stopped and joined.
    std::expected<void, protocol::IoError> start(std::size_t count);
    /// Waits for every thread (stop the event set first).
    void join() noexcept;

private:
    void thread_main();

    std::shared_ptr<EventSet> events_;
    ThreadHooks& hooks_;
    Scheduling& scheduling_;
    std::vector<std::thread> threads_;
};

}  // namespace quillwire::rpc

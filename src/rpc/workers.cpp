#include "rpc/workers.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "rpc/thread.h"

namespace quillwire::rpc {

using protocol::IoError;
using protocol::IoResult;

namespace {

constexpr std::uint32_t kRead = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
constexpr std::uint32_t kWrite = EPOLLOUT | EPOLLONESHOT;

// Markers for the descriptors of our own; never dereferenced.
char stop_marker, post_marker, promote_marker, watchdog_marker;

IoResult<void> control(int epoll, int op, int fd, std::uint32_t events, void* data) {
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = data;
    if (::epoll_ctl(epoll, op, fd, &ev) == 0) return {};
    return std::unexpected(IoError::from_errno(errno));
}

void bump(int fd) noexcept {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

// True when the counter held something (another waiter may have read it first).
bool drain(int fd) noexcept {
    std::uint64_t count;
    return ::read(fd, &count, sizeof count) == sizeof count;
}

}  // namespace

std::expected<std::shared_ptr<EventSet>, IoError> EventSet::create() {
    int fds[6] = {
        ::epoll_create1(EPOLL_CLOEXEC),
        ::epoll_create1(EPOLL_CLOEXEC),
        ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC),
        ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC),
        ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC),
        ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC),
    };
    IoResult<void> made;
    for (int fd : fds)
        if (fd < 0 && made) made = std::unexpected(IoError::from_errno(errno));
    auto [epoll, bench, stop, post, promote, watchdog] = fds;
    if (made) made = control(epoll, EPOLL_CTL_ADD, stop, EPOLLIN, &stop_marker);
    if (made) made = control(epoll, EPOLL_CTL_ADD, post, EPOLLIN | EPOLLET, &post_marker);
    // A tick wakes one waiter, a leader or a follower, whichever waits.
    if (made) made = control(epoll, EPOLL_CTL_ADD, watchdog, EPOLLIN | EPOLLET | EPOLLEXCLUSIVE, &watchdog_marker);
    if (made) made = control(bench, EPOLL_CTL_ADD, stop, EPOLLIN, &stop_marker);
    if (made) made = control(bench, EPOLL_CTL_ADD, promote, EPOLLIN | EPOLLET, &promote_marker);
    if (made) made = control(bench, EPOLL_CTL_ADD, watchdog, EPOLLIN | EPOLLET | EPOLLEXCLUSIVE, &watchdog_marker);
    if (made) {
        EventSet* set = nullptr;
        try {
            set = new EventSet(epoll, bench, stop, post, promote, watchdog);
            return std::shared_ptr<EventSet>(set);
        } catch (const std::bad_alloc&) {
            // A set that was made was deleted, and closed the descriptors.
            if (set) return std::unexpected(IoError::out_of_memory());
            made = std::unexpected(IoError::out_of_memory());
        }
    }
    for (int fd : fds)
        if (fd >= 0) ::close(fd);
    return std::unexpected(std::move(made.error()));
}

EventSet::~EventSet() {
    for (int fd : {epoll_, bench_, stop_, post_, promote_, watchdog_}) ::close(fd);
}

IoResult<void> EventSet::add(int fd, Ready* ready, bool write) {
    return control(epoll_, EPOLL_CTL_ADD, fd, write ? kWrite : kRead, ready);
}

IoResult<void> EventSet::arm(int fd, Ready* ready, bool write) {
    return control(epoll_, EPOLL_CTL_MOD, fd, write ? kWrite : kRead, ready);
}

void EventSet::remove(int fd) noexcept { ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr); }

void EventSet::post(std::shared_ptr<Ready> item) {
    {
        std::lock_guard lock(mutex_);
        posted_.push_back(std::move(item));
    }
    bump(post_);
}

void EventSet::stop() noexcept {
    stopped_.store(true);
    bump(stop_);
}

void EventSet::drop_posted() noexcept { drop_all(mutex_, posted_); }

void EventSet::take_posted(Batch& out) {
    std::lock_guard lock(mutex_);
    // Emptied under the lock with the counter: an item posted after this
    // counts again, and reports again.
    drain(post_);
    while (!posted_.empty()) {
        out.posted.push_back(std::move(posted_.front()));
        posted_.pop_front();
    }
}

void EventSet::promote() noexcept {
    if (followers_.load() > 0) bump(promote_);
}

void EventSet::start_ticking() noexcept {
    if (!ticking_.exchange(true)) arm_watchdog();
}

void EventSet::arm_watchdog() noexcept {
    itimerspec every{};
    every.it_value.tv_nsec = every.it_interval.tv_nsec =
        std::chrono::duration_cast<std::chrono::nanoseconds>(kWatchdog).count();
    ::timerfd_settime(watchdog_, 0, &every, nullptr);
}

EventSet::Tick EventSet::on_tick() noexcept {
    std::lock_guard lock(mutex_);
    const std::uint64_t entries = entries_.load();
    const std::uint64_t progress = progress_.load();
    const int inside = blocking_.load();
    // Threads inside handlers and no call finished for a whole tick: the
    // reader rescues stalled calls, then leads if nobody does. A follower
    // also fills a second lead while wake-ups bring single items.
    const bool stuck = inside > 0 && progress == seen_progress_;
    const bool idle = inside == 0 && entries == seen_entries_;
    seen_entries_ = entries;
    seen_progress_ = progress;
    if (!idle) return {stuck, max_leaders() > 1 && leaders_.load() < max_leaders()};
    // Nobody entered handlers for a whole tick: the watchdog rests until
    // somebody does. Stopped first, then looked at again, so that an entry
    // meanwhile either sees it stopped (and starts it) or is seen here, and
    // then armed again here: that entry may have armed it before the stop.
    ticking_.store(false);
    const itimerspec off{};
    ::timerfd_settime(watchdog_, 0, &off, nullptr);
    if (blocking_.load() != 0 || entries_.load() != entries) {
        ticking_.store(true);
        arm_watchdog();
    }
    return {};
}

EventSet::Blocking::Blocking(EventSet& set) noexcept : set_(set) {
    set_.entries_.fetch_add(1);
    set_.blocking_.fetch_add(1);
    set_.start_ticking();
}

EventSet::Blocking::~Blocking() {
    set_.blocking_.fetch_sub(1);
    progress();
}

void EventSet::next(Batch& out, int lead_wait_ms) {
    out.items.clear();
    out.posted.clear();
    out.timed_out = out.stopped = false;
    bool try_lead = true;
    for (;;) {
        if (stopped_.load()) {
            out.stopped = true;
            return;
        }
        if (try_lead && leaders_.fetch_add(1) < max_leaders()) {
            epoll_event evs[kMaxEvents];
            const int n = ::epoll_wait(epoll_, evs, kMaxEvents, lead_wait_ms);
            leaders_.fetch_sub(1);
            if (n < 0) {
                if (errno == EINTR) continue;
                out.stopped = true;  // the set is gone: nothing more to serve
                return;
            }
            if (n == 0) {
                out.timed_out = true;
                return;
            }
            bool posted = false, ticked = false;
            for (int i = 0; i < n; ++i) {
                void* p = evs[i].data.ptr;
                if (p == &stop_marker) {
                    out.stopped = true;
                    return;
                }
                if (p == &post_marker) posted = true;
                else if (p == &watchdog_marker) ticked = true;
                else out.items.push_back({static_cast<Ready*>(p), evs[i].events});
            }
            if (posted) take_posted(out);
            const std::size_t got = out.items.size() + out.posted.size();
            // A tick read by a leader: stalled calls are its to rescue (at
            // once when it brought nothing else, else at the batch's end).
            if (ticked && drain(watchdog_) && on_tick().stuck && got == 0) {
                out.timed_out = true;
                return;
            }
            if (got == 0) continue;
            // Light while wake-ups keep bringing single items.
            if (got == 1) {
                if (singles_.load() < kLightAfter) singles_.fetch_add(1);
            } else {
                singles_.store(0);
            }
            // A great many ready at once: another worker takes the lead while this one works.
            if (got >= static_cast<std::size_t>(kShareAt)) promote();
            return;
        }
        if (try_lead) leaders_.fetch_sub(1);
        followers_.fetch_add(1);
        // The leaders may have left in the meantime: then this worker leads.
        if (try_lead && leaders_.load() < max_leaders()) {
            followers_.fetch_sub(1);
            continue;
        }
        epoll_event ev{};
        const int n = ::epoll_wait(bench_, &ev, 1, -1);
        followers_.fetch_sub(1);
        try_lead = true;
        if (n <= 0) continue;
        if (ev.data.ptr == &promote_marker) {
            drain(promote_);
        } else if (ev.data.ptr == &watchdog_marker && drain(watchdog_)) {
            const Tick tick = on_tick();
            // Held up: back to the worker, which rescues stalled calls, then leads if it can.
            if (tick.stuck) {
                out.timed_out = true;
                return;
            }
            try_lead = tick.lead;
        } else if (ev.data.ptr == &watchdog_marker) {
            try_lead = false;  // the leader took this tick
        }
    }
}

std::expected<void, IoError> Workers::start(std::size_t count) {
    // Room for every handle up front: a started thread is always recorded.
    try {
        threads_.reserve(count);
    } catch (const std::exception&) {  // bad_alloc, or length_error for an absurd count
        return std::unexpected(IoError::out_of_memory());
    }
    for (std::size_t i = 0; i < count; ++i) {
        auto t = start_thread([this] { thread_main(); }, SignalMask::Inherited);
        if (!t) {
            events_->stop();
            join();
            return std::unexpected(std::move(t.error()));
        }
        threads_.push_back(std::move(*t));
    }
    return {};
}

void Workers::join() noexcept {
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
}

void Workers::thread_main() {
    hooks_.on_thread_start();
    EventSet::Batch batch;
    try {
        batch.items.reserve(EventSet::kMaxEvents);
        for (;;) {
            events_->next(batch, scheduling_.idle_wait_ms());
            if (batch.stopped) break;
            if (batch.timed_out) {
                scheduling_.on_idle();
                continue;
            }
            scheduling_.begin_batch();
            for (const auto& item : batch.items) item.ready->on_ready(item.events);
            for (const auto& item : batch.posted) item->on_ready(0);
            batch.posted.clear();
            scheduling_.end_batch();
        }
    } catch (const std::bad_alloc&) {
        // Out of memory for its list of ready items: this worker stops serving.
    }
    hooks_.on_thread_stop();
}

}  // namespace quillwire::rpc

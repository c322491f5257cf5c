#include "rpc/control.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

namespace quillwire::rpc {

// ---------------------------------------------------------------- Waker

std::expected<Waker, protocol::IoError> Waker::create() {
    int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) return std::unexpected(protocol::IoError::from_errno(errno));
    return Waker(fd);
}

Waker::Waker(Waker&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

Waker::~Waker() {
    if (fd_ >= 0) ::close(fd_);
}

namespace {

// Makes a waker's descriptor readable; async-signal-safe.
void wake_fd(int fd) noexcept {
    const std::uint64_t one = 1;
    // A full counter still leaves the descriptor readable: nothing to do.
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

}  // namespace

// ---------------------------------------------------------------- ServerControl

std::optional<ServerControl::Claim> ServerControl::claim() {
    State& s = state_.get();
    // Under the lock that stops take, so a stop never falls between the
    // stop count read here and the claim.
    std::lock_guard lock(s.mutex);
    Claim c{s.next_run.fetch_add(1), s.stops.load()};
    std::uint64_t expected = 0;
    if (!s.word.compare_exchange_strong(expected, c.run << 1)) return std::nullopt;
    return c;
}

bool ServerControl::running() const noexcept {
    const State* s = here();
    return s && (s->word.load() & 1) != 0;
}

bool ServerControl::mark_bound(const Claim& c) noexcept {
    State* s = here();
    std::uint64_t expected = c.run << 1;
    return s && s->word.compare_exchange_strong(expected, expected | 1);
}

void ServerControl::release(const Claim& c) noexcept {
    State* s = here();
    if (!s) return;
    std::lock_guard lock(s->mutex);
    release_locked(*s, c);
}

void ServerControl::release_locked(State& s, const Claim& c) noexcept {
    std::uint64_t expected = c.run << 1;
    if (!s.word.compare_exchange_strong(expected, 0)) {
        expected = (c.run << 1) | 1;
        s.word.compare_exchange_strong(expected, 0);
    }
}

bool ServerControl::stop_requested(const Claim& c) const noexcept {
    const State* s = here();
    return !s || s->stops.load() != c.stops;
}

void ServerControl::stop() noexcept {
    State* s = here();
    if (!s) return;  // a forked child that never served: no run of its own to stop
    std::lock_guard lock(s->mutex);
    stop_locked(*s);
}

void ServerControl::stop(const Claim& c) noexcept {
    State* s = here();
    if (!s) return;
    std::lock_guard lock(s->mutex);
    if ((s->word.load() >> 1) == c.run) stop_locked(*s);
}

void ServerControl::stop_locked(State& s) noexcept {
    s.stops.fetch_add(1);
    s.word.store(0);
    for (int fd : s.wakers) wake_fd(fd);
    // A shut-down listener leaves its port to the next bind at once; its
    // run closes it when the accept loop ends.
    for (int fd : s.listeners) ::shutdown(fd, SHUT_RDWR);
}

std::optional<protocol::IoResult<int>> ServerControl::open_listener(
    const Claim& c, const std::function<protocol::IoResult<int>()>& open) {
    State* s = here();
    if (!s) return std::nullopt;
    std::lock_guard lock(s->mutex);
    if (s->stops.load() != c.stops) return std::nullopt;
    auto fd = open();
    if (fd) {
        try {
            s->listeners.push_back(*fd);
        } catch (const std::bad_alloc&) {
            ::close(*fd);
            return protocol::IoResult<int>(std::unexpected(protocol::IoError::out_of_memory()));
        }
    }
    return fd;
}

void ServerControl::drop_listener(int fd) noexcept {
    State* s = here();
    if (!s) return;
    std::lock_guard lock(s->mutex);
    std::erase(s->listeners, fd);
}

void ServerControl::add_waker(const Waker& w) {
    State* s = here();
    if (!s) return;
    std::lock_guard lock(s->mutex);
    s->wakers.push_back(w.fd());
}

void ServerControl::remove_waker(const Waker& w) noexcept {
    State* s = here();
    if (!s) return;
    std::lock_guard lock(s->mutex);
    std::erase(s->wakers, w.fd());
}

// ---------------------------------------------------------------- SIGINT

// Registered wakers live in a list of slots that only grows; a slot is
// reused once its registration ends. The handler walks the list with
// lock-free atomics only, so it is async-signal-safe.
// A slot names the process that registered it: a forked child inherits the
// list, but the descriptors in it wake its parent's loops, not its own.
struct SigintWatch::Slot {
    std::atomic<int> fd{-1};  // -1: free; -2: being taken
    std::atomic<pid_t> pid{0};
    Slot* next = nullptr;
};

namespace {

// The handler that ours runs after its own work: the process-level SIGINT
// handler that ours replaced when it was last put in place. Records are
// never freed (the handler may be reading one at any time) and an equal
// one is reused, so replacing ours again and again does not grow the list.
struct Chained {
    enum class Kind : std::uint8_t { Default, Ignore, Handler, Action };
    Kind kind;
    void (*handler)(int);                     // Kind::Handler
    void (*action)(int, siginfo_t*, void*);  // Kind::Action
    int flags;
    Chained* next;
};

std::atomic<SigintWatch::Slot*> g_slots{nullptr};
std::atomic<int> g_in_handler{0};
std::atomic<std::uint64_t> g_sigints{0};
std::atomic<const Chained*> g_previous{nullptr};
Chained* g_records = nullptr;  // every record made; under g_install_mutex
std::mutex g_install_mutex;

void lock_install_for_fork() noexcept { g_install_mutex.lock(); }
void unlock_install_after_fork() noexcept { g_install_mutex.unlock(); }
// A forked child gets the install lock free, and no count of handler calls
// made by the parent's threads, which are not there to end them.
void reset_install_in_child() noexcept {
    g_in_handler.store(0);
    g_install_mutex.unlock();
}

// Threads inside a call of the chained handler made by ours, each with a
// stack address of that call of ours: ours entered again on the same
// thread, deeper on its stack, was reached through the chain (a handler
// that in turn runs the one it replaced, which was ours) and must not run
// the chain again, or the two would call each other without end. An entry
// whose call is no longer on the stack (the chained handler jumped out of
// it) is stale and taken back. Without a free entry the chain runs
// unguarded.
struct Chaining {
    std::atomic<pid_t> tid{0};
    std::atomic<std::uintptr_t> sp{0};
};
constexpr int kChainers = 16;
Chaining g_chaining[kChainers];

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<std::uint64_t>::is_always_lock_free &&
              std::atomic<const Chained*>::is_always_lock_free && std::atomic<pid_t>::is_always_lock_free &&
              std::atomic<std::uintptr_t>::is_always_lock_free);

void on_sigint(int sig, siginfo_t* info, void* context);

bool is_ours(const struct sigaction& a) noexcept {
    return (a.sa_flags & SA_SIGINFO) != 0 && a.sa_sigaction == &on_sigint;
}

// True when the calling thread, at stack address `sp` in ours, is inside a
// call of the chained handler made by ours further up its stack. Entries
// of this thread whose call is no longer on its stack are taken back.
bool inside_own_chain(pid_t tid, std::uintptr_t sp) noexcept {
    bool inside = false;
    for (auto& c : g_chaining) {
        if (c.tid.load() != tid) continue;
        if (sp < c.sp.load()) inside = true;
        else c.tid.store(0);
    }
    return inside;
}

// Ends the process by the signal's default action, as it would have ended
// without ours: the signal is blocked while its handler runs, so the one
// raised here is delivered, to the default disposition, once ours returns.
void take_default_action(int sig) noexcept {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    ::raise(sig);
}

// Runs the chained handler, when it is a function, marked as called by ours.
void run_chained(const Chained& prev, int sig, siginfo_t* info, void* context, pid_t tid,
                 std::uintptr_t sp) noexcept {
    if (prev.kind != Chained::Kind::Handler && prev.kind != Chained::Kind::Action) return;
    Chaining* mine = nullptr;
    for (auto& c : g_chaining) {
        pid_t none = 0;
        if (c.tid.compare_exchange_strong(none, tid)) {
            c.sp.store(sp);
            mine = &c;
            break;
        }
    }
    if (prev.kind == Chained::Kind::Action) prev.action(sig, info, context);
    else prev.handler(sig);
    if (mine) mine->tid.store(0);
}

// True when ours is the process-level handler, so the system called it
// rather than a handler installed since, which runs ours in turn.
bool called_by_the_system() noexcept {
    struct sigaction current {};
    return ::sigaction(SIGINT, nullptr, &current) == 0 && is_ours(current);
}

// Async-signal-safe: lock-free atomics, write(2), getpid(2), gettid(2), sigaction(2) and raise(3) only.
void on_sigint(int sig, siginfo_t* info, void* context) {
    const int saved_errno = errno;
    // The frame's own address: a local's may lie elsewhere (a sanitizer's fake stack).
    const auto sp = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    const pid_t tid = ::gettid();
    // Reached again through the chain: the outer call does the work.
    if (!inside_own_chain(tid, sp)) {
        const Chained* prev = g_previous.load();
        // Ours in place of the default disposition: the process ends at
        // once, as it would have without ours (waking the loops would only
        // let them print). A handler installed since that runs ours keeps
        // its own disposition.
        if (prev && prev->kind == Chained::Kind::Default && called_by_the_system()) {
            take_default_action(sig);
            errno = saved_errno;
            return;
        }
        g_sigints.fetch_add(1);
        g_in_handler.fetch_add(1);
        const pid_t me = this_process();
        for (auto* s = g_slots.load(); s; s = s->next) {
            if (const int fd = s->fd.load(); fd >= 0 && s->pid.load() == me) wake_fd(fd);
        }
        g_in_handler.fetch_sub(1);
        if (prev) run_chained(*prev, sig, info, context, tid, sp);
    }
    errno = saved_errno;
}

// The record for `a`: an equal one made before, or a new one. The handler
// and the action share their storage, so SIG_DFL and SIG_IGN are told by
// value whatever the flags say.
const Chained* record(const struct sigaction& a) {
    using Kind = Chained::Kind;
    const Kind kind = a.sa_handler == SIG_DFL           ? Kind::Default
                      : a.sa_handler == SIG_IGN         ? Kind::Ignore
                      : (a.sa_flags & SA_SIGINFO) != 0  ? Kind::Action
                                                        : Kind::Handler;
    auto* handler = kind == Kind::Handler ? a.sa_handler : nullptr;
    auto* action = kind == Kind::Action ? a.sa_sigaction : nullptr;
    for (const Chained* r = g_records; r; r = r->next) {
        if (r->kind == kind && r->flags == a.sa_flags && r->handler == handler && r->action == action) return r;
    }
    auto* r = new Chained{kind, handler, action, a.sa_flags, g_records};
    g_records = r;
    return r;
}

// Makes ours the process-level handler, chaining to whatever is in place
// now, unless ours is in place already. The program may have replaced it
// since (Python's signal.signal, which asyncio.run calls, installs the
// interpreter's own), so every registration checks.
std::expected<void, protocol::IoError> ensure_installed() {
    std::lock_guard lock(g_install_mutex);
    struct sigaction current {};
    if (::sigaction(SIGINT, nullptr, &current) != 0) return std::unexpected(protocol::IoError::from_errno(errno));
    if (is_ours(current)) return {};  // never recorded as the one to chain to: ours would call itself
    // The handler to chain to is published before ours is in place, so a
    // Ctrl+C that arrives as ours takes over is still passed on.
    g_previous.store(record(current));
    struct sigaction action {};
    action.sa_sigaction = &on_sigint;
    // Blocking calls are interrupted exactly as they were before: a host
    // that relies on EINTR to notice Ctrl+C keeps doing so.
    action.sa_flags = SA_SIGINFO | (current.sa_flags & (SA_RESTART | SA_ONSTACK));
    sigemptyset(&action.sa_mask);
    if (::sigaction(SIGINT, &action, nullptr) != 0) return std::unexpected(protocol::IoError::from_errno(errno));
    return {};
}

}  // namespace

int SigintWatch::register_fork_hooks() noexcept {
    return ::pthread_atfork(&lock_install_for_fork, &unlock_install_after_fork, &reset_install_in_child);
}

std::expected<std::uint64_t, protocol::IoError> SigintWatch::install() {
    if (auto r = ensure_installed(); !r) return std::unexpected(std::move(r.error()));
    return g_sigints.load();
}

SigintWatch SigintWatch::watch(const Waker& w, std::uint64_t since) {
    const pid_t me = this_process();
    // The owner is set before the descriptor, which the handler reads first.
    for (Slot* s = g_slots.load(); s; s = s->next) {
        int expected = -1;
        if (s->fd.compare_exchange_strong(expected, -2)) {
            s->pid.store(me);
            s->fd.store(w.fd());
            return SigintWatch(s, since);
        }
    }
    auto* s = new Slot;  // never freed: the handler may walk it at any time
    s->pid.store(me);
    s->fd.store(w.fd());
    s->next = g_slots.load();
    while (!g_slots.compare_exchange_weak(s->next, s)) {
    }
    return SigintWatch(s, since);
}

SigintWatch::SigintWatch(SigintWatch&& o) noexcept
    : slot_(std::exchange(o.slot_, nullptr)), baseline_(o.baseline_) {}

SigintWatch::~SigintWatch() {
    if (!slot_) return;
    slot_->fd.store(-1);
    // A handler that read the descriptor before the store is still
    // writing to it; wait until none is inside.
    while (g_in_handler.load() != 0) sched_yield();
}

bool SigintWatch::seen() const noexcept { return g_sigints.load() != baseline_; }

std::uint64_t SigintWatch::count() noexcept { return g_sigints.load(); }

}  // namespace quillwire::rpc

#include "rpc/control.h"

#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

std::optional<ServerControl::Claim> ServerControl::claim() noexcept {
    // The stop count is read before claiming, so a stop racing with the
    // claim is seen by the run.
    Claim c{next_run_.fetch_add(1), stops_.load()};
    std::uint64_t expected = 0;
    if (!word_.compare_exchange_strong(expected, c.run << 1)) return std::nullopt;
    return c;
}

bool ServerControl::mark_bound(const Claim& c) noexcept {
    std::uint64_t expected = c.run << 1;
    return word_.compare_exchange_strong(expected, expected | 1);
}

void ServerControl::release(const Claim& c) noexcept {
    std::uint64_t expected = c.run << 1;
    if (!word_.compare_exchange_strong(expected, 0)) {
        expected = (c.run << 1) | 1;
        word_.compare_exchange_strong(expected, 0);
    }
}

void ServerControl::stop() noexcept {
    std::lock_guard lock(mutex_);
    stops_.fetch_add(1);
    word_.store(0);
    for (int fd : wakers_) wake_fd(fd);
    // A shut-down listener leaves its port to the next bind at once; its
    // run closes it when the accept loop ends.
    for (int fd : listeners_) ::shutdown(fd, SHUT_RDWR);
}

std::optional<protocol::IoResult<int>> ServerControl::open_listener(
    const Claim& c, const std::function<protocol::IoResult<int>()>& open) {
    std::lock_guard lock(mutex_);
    if (stop_requested(c)) return std::nullopt;
    auto fd = open();
    if (fd) {
        try {
            listeners_.push_back(*fd);
        } catch (const std::bad_alloc&) {
            ::close(*fd);
            return protocol::IoResult<int>(std::unexpected(protocol::IoError::out_of_memory()));
        }
    }
    return fd;
}

void ServerControl::close_listener(int fd) noexcept {
    std::lock_guard lock(mutex_);
    std::erase(listeners_, fd);
}

void ServerControl::add_waker(const Waker& w) {
    std::lock_guard lock(mutex_);
    wakers_.push_back(w.fd());
}

void ServerControl::remove_waker(const Waker& w) noexcept {
    std::lock_guard lock(mutex_);
    std::erase(wakers_, w.fd());
}

// ---------------------------------------------------------------- SIGINT

// Registered wakers live in a list of slots that only grows; a slot is
// reused once its registration ends. The handler walks the list with
// lock-free atomics only, so it is async-signal-safe.
struct SigintWatch::Slot {
    std::atomic<int> fd{-1};
    Slot* next = nullptr;
};

namespace {

std::atomic<SigintWatch::Slot*> g_slots{nullptr};
std::atomic<int> g_in_handler{0};
std::atomic<std::uint64_t> g_sigints{0};
struct sigaction g_previous {};
std::mutex g_install_mutex;
bool g_installed = false;

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<std::uint64_t>::is_always_lock_free);

void on_sigint(int sig, siginfo_t* info, void* context) {
    const int saved_errno = errno;
    g_sigints.fetch_add(1);
    g_in_handler.fetch_add(1);
    for (auto* s = g_slots.load(); s; s = s->next) {
        if (const int fd = s->fd.load(); fd >= 0) wake_fd(fd);
    }
    g_in_handler.fetch_sub(1);
    if (g_previous.sa_flags & SA_SIGINFO) {
        if (g_previous.sa_sigaction) g_previous.sa_sigaction(sig, info, context);
    } else if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN && g_previous.sa_handler) {
        g_previous.sa_handler(sig);
    }
    errno = saved_errno;
}

std::expected<void, protocol::IoError> install_once() {
    std::lock_guard lock(g_install_mutex);
    if (g_installed) return {};
    // The previous handler is recorded before ours is in place, so a Ctrl+C
    // that arrives as ours takes over is still passed on.
    if (::sigaction(SIGINT, nullptr, &g_previous) != 0)
        return std::unexpected(protocol::IoError::from_errno(errno));
    struct sigaction action {};
    action.sa_sigaction = &on_sigint;
    // Blocking calls are interrupted exactly as they were before: a host
    // that relies on EINTR to notice Ctrl+C keeps doing so.
    action.sa_flags = SA_SIGINFO | (g_previous.sa_flags & (SA_RESTART | SA_ONSTACK));
    sigemptyset(&action.sa_mask);
    if (::sigaction(SIGINT, &action, nullptr) != 0) return std::unexpected(protocol::IoError::from_errno(errno));
    g_installed = true;
    return {};
}

}  // namespace

std::expected<SigintWatch, protocol::IoError> SigintWatch::watch(const Waker& w) {
    if (auto r = install_once(); !r) return std::unexpected(std::move(r.error()));
    const std::uint64_t baseline = g_sigints.load();
    for (Slot* s = g_slots.load(); s; s = s->next) {
        int expected = -1;
        if (s->fd.compare_exchange_strong(expected, w.fd())) return SigintWatch(s, baseline);
    }
    auto* s = new Slot;  // never freed: the handler may walk it at any time
    s->fd.store(w.fd());
    s->next = g_slots.load();
    while (!g_slots.compare_exchange_weak(s->next, s)) {
    }
    return SigintWatch(s, baseline);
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

}  // namespace quillwire::rpc

#include "rpc/process.h"

#include <pthread.h>
#include <unistd.h>

#include <asio/error.hpp>

namespace quillwire::rpc {

namespace {

// 0 until the fork hook that keeps it up to date is registered.
std::atomic<pid_t> g_pid{0};

// Runs in a forked child before fork() returns there; getpid is async-signal-safe.
void refresh_pid() noexcept { g_pid.store(::getpid(), std::memory_order_relaxed); }

}  // namespace

pid_t this_process() noexcept {
    const pid_t pid = g_pid.load(std::memory_order_relaxed);
    return pid != 0 ? pid : ::getpid();
}

int register_pid_fork_hook() noexcept {
    const int rc = ::pthread_atfork(nullptr, nullptr, &refresh_pid);
    if (rc == 0) refresh_pid();
    return rc;
}

void make_error_categories() noexcept {
    (void)asio::system_category();
    (void)asio::error::get_netdb_category();
    (void)asio::error::get_addrinfo_category();
    (void)asio::error::get_misc_category();
}

}  // namespace quillwire::rpc

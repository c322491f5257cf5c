#include "rpc/process.h"

#include <pthread.h>
#include <unistd.h>

#include <asio/error.hpp>

namespace quillwire::rpc {

namespace {

std::atomic<pid_t> g_pid{0};

// Runs in a forked child before fork() returns there; getpid is async-signal-safe.
void refresh_pid() noexcept { g_pid.store(::getpid(), std::memory_order_relaxed); }

const bool g_registered = [] {
    refresh_pid();
    return ::pthread_atfork(nullptr, nullptr, &refresh_pid) == 0;
}();

// Asio's error categories are function-local statics made on first use:
// made here, as the library loads, so that a fork never finds one half made.
[[maybe_unused]] const bool g_categories_made = [] {
    (void)asio::system_category();
    (void)asio::error::get_netdb_category();
    (void)asio::error::get_addrinfo_category();
    (void)asio::error::get_misc_category();
    return true;
}();

}  // namespace

pid_t this_process() noexcept {
    // Before static initialisation has run (or if the fork hook could not
    // be registered) the system is asked.
    if (!g_registered) return ::getpid();
    const pid_t pid = g_pid.load(std::memory_order_relaxed);
    return pid != 0 ? pid : ::getpid();
}

}  // namespace quillwire::rpc

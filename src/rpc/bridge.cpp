#include "rpc/bridge.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include <asio/executor_work_guard.hpp>

#include "rpc/thread.h"

namespace quillwire::rpc {

unsigned bridge_thread_count() noexcept {
    cpu_set_t set;
    unsigned cpus = 1;
    if (sched_getaffinity(0, sizeof(set), &set) == 0) cpus = static_cast<unsigned>(CPU_COUNT(&set));
    return std::clamp(cpus, 1u, 4u);
}

namespace {

// Leaked on purpose, with each context's work guard that keeps run() from
// returning: the threads are detached and end with the process (or are
// absent in a forked child, which builds a bridge of its own).
struct Bridge {
    std::atomic<bool> ready{false};
    std::mutex mutex;
    asio::io_context* contexts = nullptr;
    unsigned count = 0;
    unsigned started = 0;
};

std::atomic<Bridge*> g_bridge{nullptr};

// A forked child has none of the parent's threads: it starts a bridge of
// its own on first use, leaving the parent's (and its locks) untouched.
void forget_bridge_in_child() noexcept { g_bridge.store(nullptr); }

Bridge& bridge() {
    Bridge* b = g_bridge.load();
    if (!b) {
        auto* fresh = new Bridge;
        if (g_bridge.compare_exchange_strong(b, fresh)) b = fresh;
        else delete fresh;
    }
    return *b;
}

}  // namespace

int register_bridge_fork_hook() noexcept { return ::pthread_atfork(nullptr, nullptr, &forget_bridge_in_child); }

std::expected<asio::io_context*, protocol::IoError> bridge_context(std::size_t index, BridgeThreadBody body) {
    Bridge& b = bridge();
    if (!b.ready.load(std::memory_order_acquire)) {
        std::lock_guard lock(b.mutex);
        if (!b.contexts) {
            b.count = bridge_thread_count();
            b.contexts = new asio::io_context[b.count]{};
            for (unsigned i = 0; i < b.count; ++i)
                new asio::executor_work_guard<asio::io_context::executor_type>(b.contexts[i].get_executor());
        }
        for (; b.started < b.count; ++b.started) {
            auto t = start_thread([body, io = &b.contexts[b.started]] { body(*io); });
            if (!t) return std::unexpected(std::move(t.error()));
            t->detach();
        }
        b.ready.store(true, std::memory_order_release);
    }
    return &b.contexts[index % b.count];
}

}  // namespace quillwire::rpc

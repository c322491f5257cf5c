#include "rpc/bridge.h"

#include <sched.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include <asio/executor_work_guard.hpp>

namespace quillwire::rpc {

unsigned bridge_thread_count() noexcept {
    cpu_set_t set;
    unsigned cpus = 2;
    if (sched_getaffinity(0, sizeof(set), &set) == 0) cpus = static_cast<unsigned>(CPU_COUNT(&set));
    return std::clamp(cpus, 2u, 4u);
}

asio::io_context& bridge_context(BridgeThreadBody body) {
    static std::once_flag once;
    static asio::io_context* io = nullptr;
    std::call_once(once, [&] {
        const unsigned threads = bridge_thread_count();
        // Leaked on purpose, with a work guard that keeps run() from returning.
        io = new asio::io_context(static_cast<int>(threads));
        new asio::executor_work_guard<asio::io_context::executor_type>(io->get_executor());
        for (unsigned i = 0; i < threads; ++i) std::thread([body] { body(*io); }).detach();
    });
    return *io;
}

}  // namespace quillwire::rpc

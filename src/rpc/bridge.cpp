#include "rpc/bridge.h"

#include <sched.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include <asio/executor_work_guard.hpp>

namespace quillwire::rpc {

unsigned bridge_thread_count() noexcept {
    cpu_set_t set;
    unsigned cpus = 1;
    if (sched_getaffinity(0, sizeof(set), &set) == 0) cpus = static_cast<unsigned>(CPU_COUNT(&set));
    return std::clamp(cpus, 1u, 4u);
}

asio::io_context& bridge_context(std::size_t index, BridgeThreadBody body) {
    static std::once_flag once;
    static asio::io_context* contexts = nullptr;
    static unsigned count = 0;
    std::call_once(once, [&] {
        count = bridge_thread_count();
        // Leaked on purpose, each with a work guard that keeps run() from returning.
        contexts = new asio::io_context[count]{};
        for (unsigned i = 0; i < count; ++i) {
            new asio::executor_work_guard<asio::io_context::executor_type>(contexts[i].get_executor());
            std::thread([body, io = &contexts[i]] { body(*io); }).detach();
        }
    });
    return contexts[index % count];
}

}  // namespace quillwire::rpc

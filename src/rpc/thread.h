// Starting the threads of ours: they block asynchronous signals, so Ctrl+C
// and the like reach the host program's own threads.
#pragma once

#include <expected>
#include <functional>
#include <thread>

#include "protocol/types.h"

namespace quillwire::rpc {

/// Starts the native thread `body`; the system's error when it cannot.
std::expected<std::thread, protocol::IoError> start_thread(std::function<void()> body);

}  // namespace quillwire::rpc

// Starting the threads of ours. Threads that run none of the program's
// code block asynchronous signals, so Ctrl+C and the like reach the host
// program's own threads; threads that run its handlers keep the mask of
// the thread that starts them, which the handlers' own threads and child
// processes inherit in turn.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <thread>

#include "protocol/types.h"

namespace quillwire::rpc {

/// The signal mask a new thread starts with.
enum class SignalMask : std::uint8_t {
    Blocked,    // asynchronous signals blocked
    Inherited,  // the starting thread's
};

/// Starts the native thread `body`; the system's error when it cannot.
std::expected<std::thread, protocol::IoError> start_thread(std::function<void()> body,
                                                           SignalMask mask = SignalMask::Blocked);

}  // namespace quillwire::rpc

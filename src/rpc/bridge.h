// The process-wide contexts that run the asynchronous client's work: a few,
// each run by one thread of its own, so that a client's work never passes
// between threads. Built on first use and never torn down: their threads
// are detached and end with the process.
#pragma once

#include <cstddef>
#include <expected>

#include <asio/io_context.hpp>

#include "protocol/types.h"

namespace quillwire::rpc {

/// Runs one bridge thread: sets the thread up, then calls `io.run()`.
using BridgeThreadBody = void (*)(asio::io_context& io);

/// Bridge context number `index` (taken modulo their count); the first call
/// builds them all and starts their threads, each running `body` (later
/// calls' bodies are ignored). Fails with the system's error when a thread
/// cannot be started; the next call tries again.
std::expected<asio::io_context*, protocol::IoError> bridge_context(std::size_t index, BridgeThreadBody body);

/// Number of bridge contexts: the usable CPUs, from 1 to 4.
unsigned bridge_thread_count() noexcept;

/// Registers the fork hook that has a child build a bridge of its own; 0,
/// or the error number. Once per process.
int register_bridge_fork_hook() noexcept;

}  // namespace quillwire::rpc

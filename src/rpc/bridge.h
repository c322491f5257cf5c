// The process-wide context that runs the asynchronous client's work, with a
// few threads of its own. Built on first use and never torn down: its
// threads are detached and end with the process.
#pragma once

#include <asio/io_context.hpp>

namespace quillwire::rpc {

/// Runs one bridge thread: sets the thread up, then calls `io.run()`.
using BridgeThreadBody = void (*)(asio::io_context& io);

/// The shared context; the first call builds it and starts its threads,
/// each running `body` (later calls' bodies are ignored).
asio::io_context& bridge_context(BridgeThreadBody body);

/// Number of bridge threads: the usable CPUs, from 2 to 4.
unsigned bridge_thread_count() noexcept;

}  // namespace quillwire::rpc

// Connecting a client: literal addresses as they are, host names resolved,
// every resolved address tried in turn and the last failure kept.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "protocol/framing.h"

namespace quillwire::rpc {

using protocol::IoError;
using protocol::IoResult;

/// "{host}:{port}", the address named by connect errors.
std::string address_text(std::string_view host, std::uint16_t port);

/// Connects a socket of `executor`'s context, blocking the calling thread
/// (name resolution included); the context's run loop is not used. A
/// signal that interrupts the wait asks `check` whether to go on: the
/// connect then goes on as the system carries it on; given up, it fails
/// with the interruption's error and no other address is tried.
IoResult<asio::ip::tcp::socket> connect_blocking(const asio::any_io_executor& executor, std::string_view host,
                                                 std::uint16_t port, const protocol::InterruptCheck& check = {});

/// The same as an awaitable: resolution runs on the resolver's own thread,
/// never on one that runs the context. The socket belongs to `executor`.
asio::awaitable<IoResult<asio::ip::tcp::socket>> connect_async(asio::any_io_executor executor, std::string host,
                                                               std::uint16_t port);

}  // namespace quillwire::rpc

// The request loop: one accepted connection served as Thrift, request
// after request.
#pragma once

#include <memory>
#include <span>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "codec/registry.h"
#include "codec/service.h"
#include "protocol/framing.h"
#include "rpc/handler_side.h"
#include "rpc/pool.h"

namespace quillwire::rpc {

/// What every connection of one run shares, read-only.
struct RunShared {
    std::shared_ptr<const codec::ServiceDef> service;
    std::shared_ptr<const codec::StructRegistry> registry;
    protocol::TransportType transport = protocol::TransportType::Framed;
    protocol::ProtocolType protocol = protocol::ProtocolType::Binary;
    std::shared_ptr<HandlerSide> side;
    BlockingPool* pool = nullptr;
};

/// One request read from a message.
struct DecodedRequest {
    Request request;
    bool oneway = false;
    HandlerKind kind = HandlerKind::None;
    /// The reply already decided (unknown method, no handler); empty otherwise.
    protocol::ByteBuffer reply;
};

/// Reads the header and, for a known method, the argument struct. A
/// failure is the error that ends the connection.
protocol::IoResult<DecodedRequest> decode_request(std::span<const std::uint8_t> message, const RunShared& run);

/// Runs the handler of a decoded request: the reply, or the text of its
/// INTERNAL_ERROR reply.
asio::awaitable<CallResult> run_handler(DecodedRequest& decoded, const RunShared& run);

/// Serves `socket` until the peer closes between requests (success) or an
/// error ends the connection.
asio::awaitable<protocol::IoResult<void>> handle_connection(asio::ip::tcp::socket socket, const RunShared& run);

/// True for the error kinds that end a connection without a line:
/// unexpected end of input, connection reset, broken pipe.
bool is_quiet(const protocol::IoError& e) noexcept;

}  // namespace quillwire::rpc

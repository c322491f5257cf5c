// The HTTP hand-off: connections that open like an HTTP request go to the
// run's HTTP callback instead of the request loop.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "protocol/framing.h"
#include "rpc/request_loop.h"

namespace quillwire::rpc {

/// What the opening bytes of a connection say.
enum class HttpProbe : std::uint8_t {
    Http,     // they start with a whole method token and its space
    NotHttp,  // no token starts with them
    Partial,  // a proper beginning of a token: look again
};

/// Compares up to 8 opening bytes with the HTTP method tokens.
HttpProbe classify_opening(std::span<const std::uint8_t> bytes) noexcept;

/// Most re-peeks of a connection whose bytes stay a proper beginning of a
/// token (1 ms apart); it is then served as Thrift.
inline constexpr int kMaxRepeeks = 1000;

/// Peeks at the opening bytes without consuming any: true for HTTP.
asio::awaitable<protocol::IoResult<bool>> stream_starts_with_http_method(asio::ip::tcp::socket& socket);

/// Hands the socket to the HTTP callback, blocking for a plain callback and
/// non-blocking for a coroutine function: a worker starts the hand-off,
/// and a failure is printed as a connection error.
protocol::IoResult<void> hand_to_http_callback(asio::ip::tcp::socket socket, bool is_async,
                                               std::shared_ptr<const RunShared> run);

}  // namespace quillwire::rpc

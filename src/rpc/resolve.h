// Host names to socket addresses, for clients and servers alike, with one
// set of error texts.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include <asio/ip/tcp.hpp>

#include "protocol/types.h"

namespace quillwire::rpc {

/// An address literal (dotted IPv4, or IPv6, bracketed or not) as an
/// endpoint; nothing for a host name.
std::optional<asio::ip::tcp::endpoint> literal_endpoint(std::string_view host, std::uint16_t port);

/// The addresses of host:port in the resolver's order: a literal as it is,
/// a name through the system resolver on the calling thread. No address at
/// all is "could not resolve to any address"; a NUL inside the name is
/// refused rather than cut.
std::expected<std::vector<asio::ip::tcp::endpoint>, protocol::IoError> resolve(std::string_view host,
                                                                             std::uint16_t port);

/// The I/O error for a failure of Asio's own resolver, with the texts that
/// resolve() gives.
protocol::IoError resolve_error(const std::error_code& ec);

}  // namespace quillwire::rpc

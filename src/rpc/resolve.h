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

using Endpoints = std::vector<asio::ip::tcp::endpoint>;

/// "could not resolve to any address": no address at all to try.
protocol::IoError no_address_error();

/// What host:port resolves to without a lookup: an address literal (dotted
/// IPv4, or IPv6, bracketed or not) as it is, or the error for a host no
/// lookup can find (empty, or with a NUL inside, refused rather than cut).
/// Nothing when the name must be looked up.
std::optional<std::expected<Endpoints, protocol::IoError>> resolve_without_lookup(std::string_view host,
                                                                                  std::uint16_t port);

/// The addresses of host:port in the resolver's order: as above, or a name
/// through the system resolver on the calling thread.
std::expected<Endpoints, protocol::IoError> resolve(std::string_view host, std::uint16_t port);

/// The I/O error for a failure of Asio's own resolver, with the texts that
/// resolve() gives.
protocol::IoError resolve_error(const std::error_code& ec);

}  // namespace quillwire::rpc

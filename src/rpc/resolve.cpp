/*
 * Turns a host and port into TCP endpoints. resolve_without_lookup answers address literals, and
 * names that no lookup can find, without a lookup. resolve otherwise calls getaddrinfo on the
 * calling thread and copies each returned socket address into an endpoint that carries the given
 * port. lookup_error and resolve_error give getaddrinfo failures and Asio resolver failures the
 * same error texts.
 */
#include "rpc/resolve.h"

#include <netdb.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <asio/error.hpp>
#include <asio/ip/address.hpp>

#include "protocol/framing.h"

namespace quillwire::rpc {

using asio::ip::tcp;
using protocol::IoError;

namespace {

IoError lookup_error(int eai) {
    return IoError::other(std::string("failed to lookup address information: ") + ::gai_strerror(eai));
}

}  // namespace

IoError no_address_error() { return IoError::invalid_input("could not resolve to any address"); }

std::optional<std::expected<Endpoints, IoError>> resolve_without_lookup(std::string_view host, std::uint16_t port) {
    if (host.find('\0') != std::string_view::npos)
        return std::unexpected(IoError::invalid_input("host name contains a NUL byte"));
    // The system resolver answers an empty name with the local addresses.
    if (host.empty()) return std::unexpected(lookup_error(EAI_NONAME));
    std::string_view bare = host;
    // Strips one pair of brackets, so "[::1]" parses as ::1; a lone "[" is too short and goes on
    // to fail the parse.
    if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    asio::error_code ec;
    auto address = asio::ip::make_address(std::string(bare), ec);
    // Not a literal: nullopt tells resolve to look the name up.
    if (ec) return std::nullopt;
    return Endpoints{tcp::endpoint(address, port)};
}

std::expected<Endpoints, IoError> resolve(std::string_view host, std::uint16_t port) {
    if (auto known = resolve_without_lookup(host, port)) return std::move(*known);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string name(host);
    const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
    // With EAI_SYSTEM, errno holds the actual cause.
    if (rc == EAI_SYSTEM) return std::unexpected(IoError::from_errno(errno));
    if (rc != 0) return std::unexpected(lookup_error(rc));
    Endpoints out;
    for (addrinfo* a = found; a; a = a->ai_next) {
        tcp::endpoint e;
        // An address too large for the endpoint is skipped rather than truncated.
        if (a->ai_addrlen > e.capacity()) continue;
        std::memcpy(e.data(), a->ai_addr, a->ai_addrlen);
        e.resize(a->ai_addrlen);
        e.port(port);
        out.push_back(e);
    }
    ::freeaddrinfo(found);
    // Reached when every entry was skipped.
    if (out.empty()) return std::unexpected(no_address_error());
    return out;
}

IoError resolve_error(const std::error_code& ec) {
    // Asio folds the resolver's codes into its own; unfold the common ones.
    if (ec == asio::error::host_not_found) return lookup_error(EAI_NONAME);
    if (ec == asio::error::host_not_found_try_again) return lookup_error(EAI_AGAIN);
    if (ec == asio::error::no_recovery) return lookup_error(EAI_FAIL);
    if (ec == asio::error::service_not_found) return lookup_error(EAI_SERVICE);
    if (ec == asio::error::socket_type_not_supported) return lookup_error(EAI_SOCKTYPE);
    // Any other code keeps the generic I/O error mapping.
    return protocol::io_error_from(ec);
}

}  // namespace quillwire::rpc

#include "rpc/connect.h"

#include <format>
#include <optional>
#include <vector>

#include <asio/as_tuple.hpp>
#include <asio/ip/address.hpp>
#include <asio/use_awaitable.hpp>

namespace quillwire::rpc {

using asio::ip::tcp;
using protocol::io_error_from;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The port is a number: no service database lookup. No AI_ADDRCONFIG, so a
// host with only a loopback interface still resolves "localhost".
constexpr auto kResolveFlags = tcp::resolver::numeric_service;

// A host text that names an address without resolution: dotted IPv4, or
// IPv6 in brackets (as it stands in the address text).
std::optional<tcp::endpoint> literal_endpoint(std::string_view host, std::uint16_t port) {
    asio::error_code ec;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        auto v6 = asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
        if (!ec) return tcp::endpoint(v6, port);
        return std::nullopt;
    }
    auto v4 = asio::ip::make_address_v4(std::string(host), ec);
    if (!ec) return tcp::endpoint(v4, port);
    return std::nullopt;
}

IoError no_address() { return IoError::invalid_input("could not resolve to any address"); }

std::vector<tcp::endpoint> endpoints_of(const tcp::resolver::results_type& results) {
    std::vector<tcp::endpoint> out;
    out.reserve(results.size());
    for (const auto& entry : results) out.push_back(entry.endpoint());
    return out;
}

}  // namespace

std::string address_text(std::string_view host, std::uint16_t port) { return std::format("{}:{}", host, port); }

IoResult<tcp::socket> connect_blocking(const asio::any_io_executor& executor, std::string_view host,
                                       std::uint16_t port) {
    std::vector<tcp::endpoint> endpoints;
    if (auto literal = literal_endpoint(host, port)) {
        endpoints.push_back(*literal);
    } else {
        tcp::resolver resolver(executor);
        asio::error_code ec;
        auto results = resolver.resolve(host, std::to_string(port), kResolveFlags, ec);
        if (ec) return std::unexpected(io_error_from(ec));
        endpoints = endpoints_of(results);
    }
    IoError last = no_address();
    for (const auto& endpoint : endpoints) {
        tcp::socket socket(executor);
        asio::error_code ec;
        socket.connect(endpoint, ec);
        if (!ec) return socket;
        last = io_error_from(ec);
    }
    return std::unexpected(std::move(last));
}

asio::awaitable<IoResult<tcp::socket>> connect_async(asio::any_io_executor executor, std::string host,
                                                     std::uint16_t port) {
    std::vector<tcp::endpoint> endpoints;
    if (auto literal = literal_endpoint(host, port)) {
        endpoints.push_back(*literal);
    } else {
        tcp::resolver resolver(executor);
        auto [ec, results] = co_await resolver.async_resolve(host, std::to_string(port), kResolveFlags, use_tuple);
        if (ec) co_return std::unexpected(io_error_from(ec));
        endpoints = endpoints_of(results);
    }
    IoError last = no_address();
    for (const auto& endpoint : endpoints) {
        tcp::socket socket(executor);
        auto [ec] = co_await socket.async_connect(endpoint, use_tuple);
        if (!ec) co_return std::move(socket);
        last = io_error_from(ec);
    }
    co_return std::unexpected(std::move(last));
}

}  // namespace quillwire::rpc

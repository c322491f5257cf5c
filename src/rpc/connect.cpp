#include "rpc/connect.h"

#include <format>
#include <optional>
#include <vector>

#include <asio/as_tuple.hpp>
#include <asio/ip/address.hpp>
#include <asio/use_awaitable.hpp>

#include "rpc/resolve.h"

namespace quillwire::rpc {

using asio::ip::tcp;
using protocol::io_error_from;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The port is a number: no service database lookup. No AI_ADDRCONFIG, so a
// host with only a loopback interface still resolves "localhost".
constexpr auto kResolveFlags = tcp::resolver::numeric_service;

Endpoints endpoints_of(const tcp::resolver::results_type& results) {
    Endpoints out;
    out.reserve(results.size());
    for (const auto& entry : results) out.push_back(entry.endpoint());
    return out;
}

}  // namespace

std::string address_text(std::string_view host, std::uint16_t port) { return std::format("{}:{}", host, port); }

IoResult<tcp::socket> connect_blocking(const asio::any_io_executor& executor, std::string_view host,
                                       std::uint16_t port) {
    auto endpoints = resolve(host, port);
    if (!endpoints) return std::unexpected(std::move(endpoints.error()));
    IoError last = no_address_error();
    for (const auto& endpoint : *endpoints) {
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
    Endpoints endpoints;
    if (auto known = resolve_without_lookup(host, port)) {
        if (!*known) co_return std::unexpected(std::move(known->error()));
        endpoints = std::move(**known);
    } else {
        tcp::resolver resolver(executor);
        auto [ec, results] = co_await resolver.async_resolve(host, std::to_string(port), kResolveFlags, use_tuple);
        if (ec) co_return std::unexpected(resolve_error(ec));
        endpoints = endpoints_of(results);
    }
    IoError last = no_address_error();
    for (const auto& endpoint : endpoints) {
        tcp::socket socket(executor);
        auto [ec] = co_await socket.async_connect(endpoint, use_tuple);
        if (!ec) co_return std::move(socket);
        last = io_error_from(ec);
    }
    co_return std::unexpected(std::move(last));
}

}  // namespace quillwire::rpc

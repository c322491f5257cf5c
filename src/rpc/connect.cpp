#include "rpc/connect.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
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

namespace {

// Connects a blocking socket: 0, or the errno of the failure. A connect
// that a signal interrupts goes on in the system; as Python's sockets do
// (PEP 475), the wait for it goes on too unless `check` gives it up.
int connect_fd(int fd, const tcp::endpoint& endpoint, const protocol::InterruptCheck& check) {
    if (::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0) return 0;
    if (errno != EINTR) return errno;
    for (;;) {
        if (!check.keep_waiting()) return EINTR;
        pollfd p{fd, POLLOUT, 0};
        const int ready = ::poll(&p, 1, -1);
        if (ready > 0) break;
        if (ready < 0 && errno != EINTR) return errno;
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    return err;
}

}  // namespace

IoResult<tcp::socket> connect_blocking(const asio::any_io_executor& executor, std::string_view host,
                                       std::uint16_t port, const protocol::InterruptCheck& check) {
    auto endpoints = resolve(host, port);
    if (!endpoints) return std::unexpected(std::move(endpoints.error()));
    IoError last = no_address_error();
    for (const auto& endpoint : *endpoints) {
        tcp::socket socket(executor);
        asio::error_code ec;
        socket.open(endpoint.protocol(), ec);
        if (ec) {
            last = io_error_from(ec);
            continue;
        }
        const int err = connect_fd(socket.native_handle(), endpoint, check);
        if (err == 0) return socket;
        last = IoError::from_errno(err);
        if (err == EINTR) break;  // given up on a signal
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

#include "rpc/link.h"

#include <exception>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include "protocol/wire.h"
#include "rpc/connect.h"

namespace quillwire::rpc {

namespace {

// Drops the stored connection unless the exchange came to a clean end,
// whichever way the caller leaves (error, cancellation, exception).
class InFlight {
public:
    explicit InFlight(std::unique_ptr<Connection>& slot) noexcept : slot_(slot) {}
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
    ~InFlight() {
        if (!in_step_) slot_.reset();
    }
    void in_step() noexcept { in_step_ = true; }

private:
    std::unique_ptr<Connection>& slot_;
    bool in_step_ = false;
};

CallOutcome finish(std::expected<ByteBuffer, ExchangeError>&& r, InFlight& flight) {
    if (r || !r.error().broken) flight.in_step();
    if (!r) return std::unexpected(std::move(r.error().error));
    return std::move(*r);
}

// Runs op to completion on io from the calling thread.
template <class T>
T run_here(asio::io_context& io, asio::awaitable<T> op) {
    std::optional<T> out;
    std::exception_ptr failure;
    asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T value) {
        if (e) failure = std::move(e);
        else out.emplace(std::move(value));
    });
    io.restart();
    io.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
}

// Waits for the lock unless it is free now.
asio::awaitable<void> lock(AsyncMutex& m) {
    if (!m.try_lock()) co_await m.async_lock(asio::use_awaitable);
}

}  // namespace

asio::awaitable<std::expected<ByteBuffer, ExchangeError>> exchange(Connection& conn,
                                                                   std::span<const std::uint8_t> request,
                                                                   TransportType transport, ProtocolType protocol,
                                                                   bool oneway) {
    if (!oneway && !protocol::can_receive(transport, protocol))
        co_return std::unexpected(ExchangeError{protocol::buffered_compact_error(), false});
    if (transport == TransportType::Framed)
        if (auto len = protocol::check_wire_length(request.size(), protocol::WireItem::Message); !len)
            co_return std::unexpected(ExchangeError{std::move(len.error()).to_io_error(), false});
    auto sent = co_await protocol::conn_send_frame(conn.writer(), request, transport);
    if (!sent) co_return std::unexpected(ExchangeError{std::move(sent.error()), true});
    if (oneway) co_return ByteBuffer{};
    auto reply = co_await protocol::conn_recv_frame(conn.reader(), transport, protocol);
    if (!reply) co_return std::unexpected(ExchangeError{std::move(reply.error()), true});
    co_return std::move(*reply);
}

// ---------------------------------------------------------------- blocking

IoResult<void> BlockingLink::open(std::string_view host, std::uint16_t port) {
    auto socket = connect_blocking(io_.get_executor(), host, port);
    if (!socket) return std::unexpected(std::move(socket.error()));
    // Calls hold the lock while they wait, so they wait in the system calls.
    auto fresh = std::make_unique<Connection>(std::move(*socket), protocol::Waiting::InCall);
    std::unique_ptr<Connection> old;
    {
        std::lock_guard lock(mutex_);
        old = std::exchange(conn_, std::move(fresh));
    }
    return {};
}

void BlockingLink::close() {
    std::unique_ptr<Connection> old;
    std::lock_guard lock(mutex_);
    old = std::move(conn_);
}

std::optional<bool> BlockingLink::try_is_open() {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock) return std::nullopt;
    return conn_ != nullptr;
}

bool BlockingLink::is_open() {
    std::lock_guard lock(mutex_);
    return conn_ != nullptr;
}

CallOutcome BlockingLink::call(std::span<const std::uint8_t> request, TransportType transport,
                               ProtocolType protocol, bool oneway) {
    std::lock_guard lock(mutex_);
    if (!conn_) return std::unexpected(NotOpen{});
    InFlight flight(conn_);
    return finish(run_here(io_, exchange(*conn_, request, transport, protocol, oneway)), flight);
}

// ---------------------------------------------------------------- asynchronous

bool AsyncLink::is_open_now() {
    if (!lock.try_lock()) return true;
    AsyncMutex::Guard guard(lock);
    return conn != nullptr;
}

asio::awaitable<IoResult<void>> open_link(std::shared_ptr<AsyncLink> link, asio::any_io_executor io,
                                          std::string host, std::uint16_t port) {
    auto socket = co_await connect_async(std::move(io), std::move(host), port);
    if (!socket) co_return std::unexpected(std::move(socket.error()));
    auto fresh = std::make_unique<Connection>(std::move(*socket));
    co_await lock(link->lock);
    AsyncMutex::Guard guard(link->lock);
    fresh.swap(link->conn);  // the old connection, if any, closes with `fresh`
    co_return IoResult<void>{};
}

asio::awaitable<void> close_link(std::shared_ptr<AsyncLink> link) {
    co_await lock(link->lock);
    AsyncMutex::Guard guard(link->lock);
    link->conn.reset();
}

asio::awaitable<CallOutcome> call_link(std::shared_ptr<AsyncLink> link, ByteBuffer request, TransportType transport,
                                       ProtocolType protocol, bool oneway) {
    co_await lock(link->lock);
    AsyncMutex::Guard guard(link->lock);
    if (!link->conn) co_return std::unexpected(NotOpen{});
    InFlight flight(link->conn);
    co_return finish(co_await exchange(*link->conn, request.span(), transport, protocol, oneway), flight);
}

}  // namespace quillwire::rpc

#include "rpc/link.h"

#include <exception>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/this_coro.hpp>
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
    if (!m.try_lock()) co_await m.async_lock(co_await asio::this_coro::executor, asio::use_awaitable);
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
    const std::uint64_t before = conn.writer().bytes_sent();
    auto sent = co_await protocol::conn_send_frame(conn.writer(), request, transport);
    if (!sent) {
        // A send given up on a signal before any byte of it left the writer
        // (whose buffer it emptied) leaves the stream in step.
        const bool broken = !protocol::is_interrupted(sent.error()) || conn.writer().bytes_sent() != before;
        co_return std::unexpected(ExchangeError{std::move(sent.error()), broken});
    }
    if (oneway) co_return ByteBuffer{};
    auto reply = co_await protocol::conn_recv_frame(conn.reader(), transport, protocol);
    if (!reply) co_return std::unexpected(ExchangeError{std::move(reply.error()), true});
    co_return std::move(*reply);
}

// ---------------------------------------------------------------- blocking

namespace {

// Marks the calling thread as the holder of a locked Local for its lifetime.
class Holding {
public:
    explicit Holding(std::atomic<std::thread::id>& holder) noexcept : holder_(holder) {
        holder_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    Holding(const Holding&) = delete;
    Holding& operator=(const Holding&) = delete;
    ~Holding() { holder_.store(std::thread::id(), std::memory_order_relaxed); }

private:
    std::atomic<std::thread::id>& holder_;
};

// Lets the connection's waits ask `check` for as long as it lives, unless
// the connection is dropped first.
class Checking {
public:
    Checking(std::unique_ptr<Connection>& slot, const protocol::InterruptCheck& check) noexcept : slot_(slot) {
        slot_->set_interrupt_check(&check);
    }
    Checking(const Checking&) = delete;
    Checking& operator=(const Checking&) = delete;
    ~Checking() {
        if (slot_) slot_->set_interrupt_check(nullptr);
    }

private:
    std::unique_ptr<Connection>& slot_;
};

}  // namespace

void BlockingLink::Local::abandon() noexcept {
    // The context is left as it is too: its reactor's epoll instance is the
    // owner's, and its descriptors stay open in this process.
    if (conn) conn->abandon();
}

IoResult<void> BlockingLink::open(std::string_view host, std::uint16_t port, const protocol::InterruptCheck& check) {
    Local& local = local_.get();
    auto socket = connect_blocking(local.io.get_executor(), host, port, check);
    if (!socket) return std::unexpected(std::move(socket.error()));
    // Calls hold the lock while they wait, so they wait in the system calls.
    auto fresh = std::make_unique<Connection>(std::move(*socket), protocol::Waiting::InCall);
    std::unique_ptr<Connection> old;
    {
        std::lock_guard lock(local.mutex);
        old = std::exchange(local.conn, std::move(fresh));
    }
    return {};
}

void BlockingLink::close() {
    Local& local = local_.get();
    std::unique_ptr<Connection> old;
    std::lock_guard lock(local.mutex);
    old = std::move(local.conn);
}

std::optional<bool> BlockingLink::try_is_open() {
    Local* local = local_.find();
    if (!local) return false;
    std::unique_lock lock(local->mutex, std::try_to_lock);
    if (!lock) return std::nullopt;
    return local->conn != nullptr;
}

bool BlockingLink::is_open() {
    Local* local = local_.find();
    if (!local) return false;
    std::lock_guard lock(local->mutex);
    return local->conn != nullptr;
}

bool BlockingLink::busy_here() noexcept {
    Local* local = local_.find();
    return local && local->holder.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

CallOutcome BlockingLink::call(std::span<const std::uint8_t> request, TransportType transport,
                               ProtocolType protocol, bool oneway, const protocol::InterruptCheck& check) {
    Local* local = local_.find();
    if (!local) return std::unexpected(NotOpen{});
    std::lock_guard lock(local->mutex);
    Holding holding(local->holder);
    if (!local->conn) return std::unexpected(NotOpen{});
    // A signal handler that forks during the wait: the child gives the wait
    // up and leaves the connection, which is the parent's, as it is.
    const pid_t owner = this_process();
    auto in_owner = [&] { return check.keep_waiting() && this_process() == owner; };
    const protocol::InterruptCheck guarded(in_owner);
    Checking checking(local->conn, guarded);
    InFlight flight(local->conn);  // destroyed first: a dropped connection needs no unhooking
    auto outcome = run_here(local->io, exchange(*local->conn, request, transport, protocol, oneway));
    if (this_process() != owner) {
        local->conn.release()->abandon();  // its memory is the parent's too
        return std::unexpected(NotOpen{});
    }
    return finish(std::move(outcome), flight);
}

// ---------------------------------------------------------------- asynchronous

void AsyncLink::Local::abandon() noexcept {
    // The lock and its waiters are left as they are: a thread of the owner
    // may have held it, and its waiters belong to the owner's contexts.
    if (conn) conn->abandon();
}

bool AsyncLink::is_open_now() {
    Local* local = local_.find();
    if (!local) return false;
    if (!local->lock.try_lock()) return true;
    AsyncMutex::Guard guard(local->lock);
    return local->conn != nullptr;
}

asio::awaitable<IoResult<void>> open_link(std::shared_ptr<AsyncLink> link, asio::any_io_executor io,
                                          std::string host, std::uint16_t port) {
    auto socket = co_await connect_async(std::move(io), std::move(host), port);
    if (!socket) co_return std::unexpected(std::move(socket.error()));
    auto fresh = std::make_unique<Connection>(std::move(*socket));
    AsyncLink::Local& local = link->here();
    co_await lock(local.lock);
    AsyncMutex::Guard guard(local.lock);
    fresh.swap(local.conn);  // the old connection, if any, closes with `fresh`
    co_return IoResult<void>{};
}

asio::awaitable<void> close_link(std::shared_ptr<AsyncLink> link) {
    AsyncLink::Local& local = link->here();
    co_await lock(local.lock);
    AsyncMutex::Guard guard(local.lock);
    local.conn.reset();
}

asio::awaitable<CallOutcome> call_link(std::shared_ptr<AsyncLink> link, ByteBuffer request, TransportType transport,
                                       ProtocolType protocol, bool oneway) {
    AsyncLink::Local& local = link->here();
    co_await lock(local.lock);
    AsyncMutex::Guard guard(local.lock);
    // A cancellation that arrived while the lock was being handed over ends
    // the call as one cancelled while waiting: nothing sent, the stream kept.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
        asio::detail::throw_error(asio::error::operation_aborted);
    if (!local.conn) co_return std::unexpected(NotOpen{});
    InFlight flight(local.conn);
    co_return finish(co_await exchange(*local.conn, request.span(), transport, protocol, oneway), flight);
}

}  // namespace quillwire::rpc

// A client's hold on its connection: the lock around an optional
// Connection, opening and closing it, and the one request/reply exchange
// per call. A call that fails or is cancelled after its request began to go
// out and before its whole reply came back drops the connection, so that
// no later call reads the rest of that exchange as its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "protocol/framing.h"
#include "rpc/async_mutex.h"
#include "rpc/connection.h"
#include "rpc/process.h"

namespace quillwire::rpc {

using protocol::ByteBuffer;
using protocol::IoError;
using protocol::IoResult;
using protocol::ProtocolType;
using protocol::TransportType;

/// Failure of one exchange; `broken` when the stream may be left inside a
/// message (the request began to go out, the reply did not come whole).
struct ExchangeError {
    IoError error;
    bool broken = true;
};

/// Sends one request and, unless `oneway`, receives one reply message
/// (empty when the peer closed first). A reply that could never be
/// received (buffered compact) is refused before anything is sent.
asio::awaitable<std::expected<ByteBuffer, ExchangeError>> exchange(Connection& conn,
                                                                   std::span<const std::uint8_t> request,
                                                                   TransportType transport, ProtocolType protocol,
                                                                   bool oneway);

/// A call made while no connection is stored.
struct NotOpen {};

/// The reply of one call (empty for oneway), or why there is none.
using CallOutcome = std::expected<ByteBuffer, std::variant<NotOpen, IoError>>;

/// The blocking client's link: a private context that only the thread
/// holding the lock runs, so a connect in `open` (made with blocking calls
/// outside the lock) never shares its run loop with a waiting call. Every
/// method blocks: call them with the interpreter released. A wait that a
/// signal interrupts asks `check` whether to go on (see InterruptCheck).
///
/// The link belongs to the process that made it: in a forked child it is
/// not open, and none of its methods takes the parent's lock (which a
/// thread of the parent may have held at the fork) or touches the parent's
/// connection beyond closing the child's descriptor of it (see PerProcess).
class BlockingLink {
public:
    BlockingLink() = default;
    BlockingLink(const BlockingLink&) = delete;
    BlockingLink& operator=(const BlockingLink&) = delete;

    /// Connects, then swaps the new connection in; a failure leaves the
    /// stored one as it is.
    IoResult<void> open(std::string_view host, std::uint16_t port,
                        const protocol::InterruptCheck& check = {});
    /// Drops the stored connection, if any.
    void close();
    /// Whether a connection is stored; nothing when the lock is held.
    std::optional<bool> try_is_open();
    /// Whether a connection is stored, waiting for the lock.
    bool is_open();
    /// True when the lock is held by a call of the calling thread: the
    /// thread is running a signal handler from inside that call, and any
    /// method that takes the lock would wait for itself.
    bool busy_here() noexcept;
    /// One exchange under the lock. A signal that interrupts it and that
    /// `check` gives up on ends it with the interruption's error; the
    /// connection is dropped unless nothing of the request had gone out.
    CallOutcome call(std::span<const std::uint8_t> request, TransportType transport, ProtocolType protocol,
                     bool oneway, const protocol::InterruptCheck& check = {});

    /// One process's part of the link.
    struct Local {
        asio::io_context io;
        std::mutex mutex;
        std::atomic<std::thread::id> holder{};  // the thread of the call holding `mutex`
        std::unique_ptr<Connection> conn;       // declared after io: dropped first
        void abandon() noexcept;
    };

private:
    PerProcess<Local> local_;
};

/// The asynchronous client's link, shared by the client and its pending
/// works; `conn` is touched only by the holder of `lock`. Like the blocking
/// link it belongs to the process that made it: a forked child has a lock
/// and connection of its own, empty until it opens one.
class AsyncLink {
public:
    struct Local {
        AsyncMutex lock;
        std::unique_ptr<Connection> conn;
        void abandon() noexcept;
    };

    /// This process's lock and connection.
    Local& here() { return local_.get(); }

    /// True while anyone holds the lock; else whether a connection is stored.
    bool is_open_now();

private:
    PerProcess<Local> local_;
};

/// Connects a socket of `io`, then swaps it in under the lock.
asio::awaitable<IoResult<void>> open_link(std::shared_ptr<AsyncLink> link, asio::any_io_executor io,
                                          std::string host, std::uint16_t port);
/// Drops the stored connection under the lock.
asio::awaitable<void> close_link(std::shared_ptr<AsyncLink> link);
/// One exchange under the lock; the lock is released before this returns.
asio::awaitable<CallOutcome> call_link(std::shared_ptr<AsyncLink> link, ByteBuffer request, TransportType transport,
                                       ProtocolType protocol, bool oneway);

}  // namespace quillwire::rpc

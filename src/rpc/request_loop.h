// The request loop: one accepted connection served as Thrift, request
// after request.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "codec/registry.h"
#include "codec/service.h"
#include "protocol/framing.h"
#include "rpc/handler_side.h"
#include "rpc/pool.h"

namespace quillwire::rpc {

/// The connections a run serves as Thrift, so that its shutdown can end
/// them before it waits for the threads: a handler waiting on another
/// connection of the same run then sees it close. A connection whose plain
/// handler is running is ended once its reply is sent.
class LiveConnections {
public:
    /// A socket's registration, from its accept until just before the
    /// socket closes or is handed over: held after, and dropped before,
    /// what owns the socket. Once the run is shutting down, a socket is
    /// shut down as it registers.
    class Entry {
    public:
        Entry() noexcept = default;
        Entry(LiveConnections* live, int fd) noexcept;
        Entry(Entry&& o) noexcept : live_(std::exchange(o.live_, nullptr)), fd_(o.fd_), busy_(o.busy_) {}
        Entry& operator=(Entry&&) = delete;
        ~Entry() { reset(); }

        void reset() noexcept;
        /// Marks the span from a plain handler's start to its reply sent;
        /// ending it during a shutdown ends the connection.
        void set_busy(bool busy) noexcept;

    private:
        LiveConnections* live_ = nullptr;
        int fd_ = -1;
        std::atomic<bool>* busy_ = nullptr;  // the flag in the registry, stable until erased
    };

    /// Shuts both directions of every registered socket down, except those
    /// that are busy.
    void shut_all_down() noexcept;

private:
    std::mutex mutex_;  // guards the map; the flags are read and set without it
    std::unordered_map<int, std::atomic<bool>> fds_;  // descriptor: busy
    std::atomic<bool> shutting_down_ = false;
};

/// What every connection of one run shares, read-only.
struct RunShared {
    std::shared_ptr<const codec::ServiceDef> service;
    std::shared_ptr<const codec::StructRegistry> registry;
    protocol::TransportType transport = protocol::TransportType::Framed;
    protocol::ProtocolType protocol = protocol::ProtocolType::Binary;
    std::shared_ptr<HandlerSide> side;
    BlockingPool* pool = nullptr;
    LiveConnections* live = nullptr;
};

/// One request read from a message.
struct DecodedRequest {
    Request request;
    bool oneway = false;
    HandlerKind kind = HandlerKind::None;
    /// The reply already decided (unknown method, no handler); empty otherwise.
    protocol::ByteBuffer reply;
};

/// Reads the header and, for a known method, the argument struct. A
/// failure is the error that ends the connection.
protocol::IoResult<DecodedRequest> decode_request(std::span<const std::uint8_t> message, const RunShared& run);

/// Runs the handler of a decoded request: the reply, or the text of its
/// INTERNAL_ERROR reply.
asio::awaitable<CallResult> run_handler(DecodedRequest& decoded, const RunShared& run);

/// Serves `socket`, registered by `entry`, until the peer closes between
/// requests (success) or an error ends the connection.
asio::awaitable<protocol::IoResult<void>> handle_connection(asio::ip::tcp::socket socket, LiveConnections::Entry entry,
                                                            const RunShared& run);

/// True for the error kinds that end a connection without a line:
/// unexpected end of input, connection reset, broken pipe.
bool is_quiet(const protocol::IoError& e) noexcept;

}  // namespace quillwire::rpc

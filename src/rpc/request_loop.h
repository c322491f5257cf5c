// The request loop: one accepted connection served as Thrift, request
// after request, by whichever worker its socket wakes.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "codec/registry.h"
#include "codec/service.h"
#include "protocol/assembler.h"
#include "protocol/framing.h"
#include "rpc/handler_side.h"
#include "rpc/pool.h"
#include "rpc/workers.h"

namespace quillwire::rpc {

class ServerConnection;

/// The connections a run serves as Thrift, so that its shutdown can end
/// them: at once, except one whose plain handler is running, which ends
/// once its reply is out.
class ConnectionTable {
public:
    /// Registers a new connection; false once the run is shutting down.
    bool add(const std::shared_ptr<ServerConnection>& c);
    /// Unregisters; called before the connection's socket closes.
    void remove(ServerConnection* c) noexcept;
    bool shutting_down() const noexcept { return shutting_down_.load(); }
    /// Shuts both directions of every registered socket down, except those
    /// whose plain handler is running or whose reply is going out.
    void shut_all_down() noexcept;
    using Live = std::unordered_map<ServerConnection*, std::shared_ptr<ServerConnection>>;
    /// Takes the connections still registered, for the last clean-up
    /// (after shut_all_down(), so none is added later).
    Live take_remaining() noexcept;

private:
    std::mutex mutex_;
    Live live_;
    std::atomic<bool> shutting_down_ = false;
};

class PlainCalls;

/// What every connection of one run shares, read-only.
struct RunShared {
    std::shared_ptr<const codec::ServiceDef> service;
    std::shared_ptr<const codec::StructRegistry> registry;
    protocol::TransportType transport = protocol::TransportType::Framed;
    protocol::ProtocolType protocol = protocol::ProtocolType::Binary;
    std::shared_ptr<HandlerSide> side;
    std::shared_ptr<BlockingPool> pool;
    std::shared_ptr<EventSet> events;
    std::shared_ptr<ConnectionTable> table;
    std::shared_ptr<PlainCalls> plain;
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

/// One plain handler call, from its queueing to its reply.
struct PlainJob {
    std::shared_ptr<ServerConnection> conn;
    DecodedRequest decoded;
    CallResult result;
    bool ran = false;
};

/// The plain handler calls of a run, queued for the interpreter. The
/// worker that queued calls runs them once it has read everything its
/// wake-up brought, all under one hold of the interpreter, and with it
/// every call other workers queued meanwhile: they go back to their
/// sockets instead of waiting for the interpreter in turn. Each reply goes
/// out as soon as its handler returns. A worker that sees the queue stand
/// still for kRescueAfter (its runner held by a slow handler), at the end of
/// a wake-up or on a watchdog tick, runs it too, so no call waits long
/// behind a handler it does not depend on.
class PlainCalls final : public Scheduling, private PlainBatch {
public:
    static constexpr std::size_t kMaxBatch = 64;
    static constexpr std::chrono::milliseconds kRescueAfter{1};

    PlainCalls(HandlerSide& side, ConnectionTable& table, EventSet& events) noexcept
        : side_(side), table_(table), events_(events) {}

    /// Queues a call; runs the queue unless another worker does, or this
    /// one will at the end of its wake-up.
    void submit(std::unique_ptr<PlainJob> job);

    int idle_wait_ms() noexcept override;
    void on_idle() noexcept override;
    void begin_batch() noexcept override;
    void end_batch() noexcept override;
    /// Drops the calls still queued once no worker is left.
    void drop_queued() noexcept;

private:
    /// Runs the queue until it is empty, or until another worker runs it.
    void run() noexcept;
    const Request* next() override;
    void done(CallResult result) override;
    static std::int64_t now_ns() noexcept;
    /// The queue's runner has taken nothing for kRescueAfter; under the mutex.
    bool stalled() const noexcept;

    HandlerSide& side_;
    ConnectionTable& table_;
    EventSet& events_;
    std::mutex mutex_;
    std::deque<std::unique_ptr<PlainJob>> queue_;
    int runners_ = 0;
    std::atomic<bool> queued_ = false;  // the queue is not empty
    std::int64_t last_take_ns_ = 0;  // under the mutex
};

/// True for the error kinds that end a connection without a line:
/// unexpected end of input, connection reset, broken pipe.
bool is_quiet(const protocol::IoError& e) noexcept;

/// How long the last reply at shutdown may go without the peer taking
/// any of it before the connection is closed anyway.
inline constexpr std::chrono::milliseconds kShutdownStall{3000};

/// One accepted connection served as Thrift. Its socket is non-blocking
/// and registered in the run's event set; whoever handles its next step
/// (a worker, or the loop thread finishing a coroutine) owns it until it
/// arms the next report.
class ServerConnection final : public Ready, public std::enable_shared_from_this<ServerConnection> {
public:
    /// Takes the connected socket `fd`, switched to non-blocking mode.
    ServerConnection(int fd, std::shared_ptr<const RunShared> run) noexcept;
    ServerConnection(const ServerConnection&) = delete;
    ServerConnection& operator=(const ServerConnection&) = delete;
    ~ServerConnection();

    /// Registers the connection and starts serving it; ends it at once when
    /// the run's transport cannot carry its protocol.
    void start() noexcept;
    void on_ready(std::uint32_t events) noexcept override;

    int fd() const noexcept { return fd_; }
    /// True while a plain handler runs or a reply goes out that a shutdown waits for.
    bool busy() const noexcept { return busy_.load(); }

    /// Sends the reply of a plain call a batch ran, or ends the connection
    /// when the run's shutdown came first, and goes on serving it.
    void finish_plain(std::unique_ptr<PlainJob> job) noexcept;

    /// Last clean-up of a shut-down run, once none of its threads is left:
    /// a reply still going out gets kShutdownStall without progress to
    /// finish, then the connection ends.
    static void finish_all(ConnectionTable::Live conns) noexcept;

private:
    // What a step leaves the connection waiting for: the next request,
    // its socket (to read, or to write the rest of a reply), a coroutine
    // call, or nothing.
    enum class Step : std::uint8_t { Next, Wait, Parked, Ended };
    enum class Co : std::uint8_t { Idle, Dispatching, Parked, Finished };

    /// Reads and serves requests until the socket has nothing more.
    void serve_input() noexcept;
    /// Goes on after a step taken on a worker.
    void continue_after(Step step) noexcept;
    Step handle(protocol::ByteBuffer message);
    /// Sends a reply (nothing for a oneway request), and goes on.
    Step reply(protocol::ByteBuffer message, bool oneway);
    /// Writes what is left of the reply; Next once it is all out.
    Step write_out();
    /// After a reply: the next request, unless the run is ending this connection.
    Step after_reply();
    Step dispatch_coroutine(DecodedRequest decoded);
    /// A coroutine call's outcome, from whichever thread finished it.
    void complete(CallResult result) noexcept;
    /// Resumes after a step taken off a worker: arms the socket, or hands
    /// buffered input to a worker.
    void resume_elsewhere(Step step) noexcept;
    /// Arms the socket for reading, or for writing the rest of a reply.
    void arm() noexcept;
    /// Writes without waiting; true once the reply is all out.
    protocol::IoResult<bool> send_some() noexcept;
    void end(protocol::IoResult<void> result) noexcept;

    int fd_;
    std::shared_ptr<const RunShared> run_;
    protocol::MessageAssembler in_;
    protocol::ByteBuffer pending_;  // bytes read past the last message
    std::size_t pending_at_ = 0;
    protocol::ByteBuffer out_;      // the reply going out, after its length for framed
    std::size_t out_at_ = 0;
    std::uint8_t head_[4]{};
    std::size_t head_at_ = 4;
    bool writing_ = false;          // waiting to write the rest of a reply
    bool eof_ = false;              // the peer closed its direction
    std::atomic<bool> busy_ = false;
    std::atomic<Co> co_ = Co::Idle;
    std::optional<CallResult> early_;  // an outcome that came before the call was parked
    // The call being answered, for an INTERNAL_ERROR reply.
    std::string name_;
    std::int32_t seqid_ = 0;
    bool oneway_ = false;
    // Taken by whoever owns the connection off the workers: a finished
    // coroutine, and the last clean-up.
    std::mutex mutex_;
    bool ended_ = false;
};

}  // namespace quillwire::rpc

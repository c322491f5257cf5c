// Framed and buffered transports: whole messages over one TCP connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "protocol/types.h"

namespace quillwire::protocol {

/// How messages are delimited on a connection.
enum class TransportType : std::uint8_t { Framed = 0, Buffered = 1 };

/// Protocol code: 0 binary, 1 compact, 2 JSON.
enum class ProtocolType : std::uint8_t { Binary = 0, Compact = 1, JSON = 2 };

/// Which end receives; only the unknown-type text of a buffered capture differs.
enum class Side : std::uint8_t { Client, Server };

template <class T>
using IoResult = std::expected<T, IoError>;

/// Size of each half's buffer.
inline constexpr std::size_t kStreamBufferSize = 64 * 1024;

/// Most that a declared length reserves before its bytes arrive.
inline constexpr std::size_t kMaxUpfrontReserve = 1024 * 1024;

/// How the halves wait for the socket: through the executor's reactor, or
/// in the system call itself (for a blocking socket whose thread has
/// nothing else to do: one call per read or write, no readiness wait).
enum class Waiting : std::uint8_t { Reactor, InCall };

/// What a wait in the system call does when a signal interrupts it (EINTR):
/// asked on the waiting thread, true to go on waiting, false to give the
/// wait up, which then fails with the interruption's error. Holds a
/// reference to a callable that must outlive it. Empty: always go on.
class InterruptCheck {
public:
    InterruptCheck() noexcept = default;
    template <class F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, InterruptCheck>)
    explicit InterruptCheck(F& f) noexcept
        : ctx_(&f), ask_([](void* ctx) -> bool { return (*static_cast<F*>(ctx))(); }) {}

    bool keep_waiting() const { return ask_ == nullptr || ask_(ctx_); }

private:
    void* ctx_ = nullptr;
    bool (*ask_)(void*) = nullptr;
};

/// True for the error of a system call interrupted by a signal.
bool is_interrupted(const IoError& e) noexcept;

/// Read half of a TCP connection behind a 64 KiB buffer.
class BufferedReader {
public:
    explicit BufferedReader(asio::ip::tcp::socket& socket, Waiting waiting = Waiting::Reactor);

    /// Bytes buffered and not yet consumed.
    std::span<const std::uint8_t> buffered() const noexcept { return {buf_.get() + pos_, end_ - pos_}; }
    /// Marks n buffered bytes as consumed.
    void consume(std::size_t n) noexcept { pos_ += n; }
    /// Refills an empty buffer from the socket; 0 means end of stream.
    asio::awaitable<IoResult<std::size_t>> fill();
    /// Up to n bytes into dst, buffered bytes first; 0 means end of stream.
    asio::awaitable<IoResult<std::size_t>> read_some(std::uint8_t* dst, std::size_t n);
    /// What an interrupted wait does (Waiting::InCall); none: go on.
    void set_interrupt_check(const InterruptCheck* check) noexcept { check_ = check; }

private:
    /// One receive into b; 0 with eof_ set at the end of stream.
    asio::awaitable<IoResult<std::size_t>> receive(asio::mutable_buffer b);

    asio::ip::tcp::socket* socket_;
    Waiting waiting_;
    const InterruptCheck* check_ = nullptr;
    std::unique_ptr<std::uint8_t[]> buf_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
    // The end of stream is final: later reads answer it without asking the
    // socket, whose readiness was already consumed.
    bool eof_ = false;
};

/// Write half of a TCP connection behind a 64 KiB buffer.
class BufferedWriter {
public:
    explicit BufferedWriter(asio::ip::tcp::socket& socket, Waiting waiting = Waiting::Reactor);

    /// Buffers data, writing through when it does not fit.
    asio::awaitable<IoResult<void>> write(std::span<const std::uint8_t> data);
    /// Buffers a then b, writing both through in one gather when they do not fit.
    asio::awaitable<IoResult<void>> write(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
    /// Writes out everything buffered.
    asio::awaitable<IoResult<void>> flush();
    /// What an interrupted wait does (Waiting::InCall); none: go on.
    void set_interrupt_check(const InterruptCheck* check) noexcept { check_ = check; }
    /// Bytes written to the socket so far.
    std::uint64_t bytes_sent() const noexcept { return sent_; }

private:
    /// Writes all of `buffers`.
    template <class Buffers>
    asio::awaitable<IoResult<void>> send_all(const Buffers& buffers);

    asio::ip::tcp::socket* socket_;
    Waiting waiting_;
    const InterruptCheck* check_ = nullptr;
    std::unique_ptr<std::uint8_t[]> buf_;
    std::size_t len_ = 0;
    std::uint64_t sent_ = 0;
};

/// Captures one buffered binary message from bytes fed as they arrive,
/// taking exactly the message's bytes; iterative, with its own frame stack.
class BinaryCapture {
public:
    explicit BinaryCapture(Side side);

    /// Takes bytes from in up to the end of the message; returns how many.
    IoResult<std::size_t> feed(std::span<const std::uint8_t> in);
    /// True once the body's STOP byte has been taken.
    bool done() const noexcept { return step_ == Step::Done; }
    /// The error for a stream that ends before the message does.
    IoError eof_error() const;
    /// The bytes taken so far.
    ByteBuffer take() noexcept { return std::move(out_); }

private:
    enum class Step : std::uint8_t {
        Version, NameLen, Name, Seqid, FieldType, FieldId, Scalar, StringLen, StringBody,
        MapHead, ListHead, Done,
    };
    enum class Kind : std::uint8_t { Struct, List, Map };
    struct Frame {
        Kind kind;
        std::uint8_t a;  // element type, or key type
        std::uint8_t b;  // value type
        std::int64_t left;  // elements to go; for maps keys and values counted apart
    };

    IoResult<void> complete_step();
    /// Enters a struct body or a non-empty container; nesting deeper than
    /// any reader accepts ends the capture instead of growing the stack.
    IoResult<void> push(Frame f);
    IoResult<void> begin_value(std::uint8_t ttype);
    IoResult<void> next_item();
    void expect(Step s, std::size_t n, bool single);
    const std::uint8_t* tail(std::size_t n) const noexcept { return out_.data() + out_.size() - n; }

    Side side_;
    Step step_ = Step::Version;
    std::size_t need_ = 4;
    bool single_ = false;  // the pending read is a one-byte read
    std::uint8_t field_type_ = 0;
    std::vector<Frame> frames_;
    ByteBuffer out_;
};

/// Captures one buffered JSON message from bytes fed as they arrive:
/// leading whitespace is skipped, then one bracketed value is taken.
class JsonCapture {
public:
    /// Takes bytes from in up to the end of the message; returns how many.
    IoResult<std::size_t> feed(std::span<const std::uint8_t> in);
    bool done() const noexcept { return state_ == State::Done; }
    /// True once the opening bracket has been taken.
    bool started() const noexcept { return state_ != State::Skipping; }
    /// The bytes taken so far.
    ByteBuffer take() noexcept { return std::move(out_); }

private:
    enum class State : std::uint8_t { Skipping, Inside, Done };
    State state_ = State::Skipping;
    bool in_string_ = false;
    bool escaped_ = false;
    std::int64_t depth_ = 0;
    ByteBuffer out_;
};

/// Sends one message (framed: after its 4-byte big-endian length) and flushes.
asio::awaitable<IoResult<void>> conn_send_frame(BufferedWriter& writer, std::span<const std::uint8_t> message,
                                                TransportType transport);

/// False for the one pairing whose messages cannot be received: buffered compact.
constexpr bool can_receive(TransportType transport, ProtocolType protocol) noexcept {
    return transport == TransportType::Framed || protocol != ProtocolType::Compact;
}

/// The refusal of a buffered compact receive.
IoError buffered_compact_error();

/// Receives one whole message; empty when the peer closed or a framed length was not positive.
asio::awaitable<IoResult<ByteBuffer>> conn_recv_frame(BufferedReader& reader, TransportType transport,
                                                      ProtocolType protocol, Side side = Side::Client);

/// The server's send: the same as conn_send_frame.
asio::awaitable<IoResult<void>> send_response_async(BufferedWriter& writer, std::span<const std::uint8_t> message,
                                                    TransportType transport);

/// The server's receive: conn_recv_frame with the server's unknown-type text.
asio::awaitable<IoResult<ByteBuffer>> recv_request_frame_async(BufferedReader& reader, TransportType transport,
                                                               ProtocolType protocol);

/// The I/O error of a failed socket operation ("{message} (os error {errno})").
IoError io_error_from(const std::error_code& ec);

/// The unexpected-end errors of exact and single-byte reads.
IoError early_eof();
IoError unexpected_eof();

}  // namespace quillwire::protocol

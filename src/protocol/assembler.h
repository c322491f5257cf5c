// Whole messages cut out of a byte stream that arrives in pieces, for a
// reader that waits for the socket itself (the server's connections).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "protocol/framing.h"

namespace quillwire::protocol {

/// Cuts one message after another out of the bytes fed to it, exactly as
/// conn_recv_frame receives them: framed by length, or buffered binary and
/// JSON captured by their structure.
class MessageAssembler {
public:
    MessageAssembler(TransportType transport, ProtocolType protocol, Side side);

    /// The refusal of a pairing whose messages cannot be received, before any byte.
    std::optional<IoError> refusal() const;

    /// Takes bytes of the current message from `in`, stopping at its end;
    /// returns how many it took.
    IoResult<std::size_t> feed(std::span<const std::uint8_t> in);
    /// True once the current message is complete.
    bool done() const noexcept;
    /// The complete message, starting over for the next one; empty for a
    /// framed length that is not positive (the peer is done).
    ByteBuffer take();
    /// What the end of the stream means now: an empty message (closed
    /// between messages) or the error of a message cut short.
    IoResult<ByteBuffer> at_eof() const;

    /// Room for the rest of a framed body, to receive it in place, at most
    /// `limit` bytes; empty when no body is pending. Commit with commit().
    std::span<std::uint8_t> body_room(std::size_t limit);
    void commit(std::size_t n) noexcept;

private:
    struct Framed {
        std::uint8_t head[4];
        std::size_t head_got = 0;
        std::size_t total = 0;  // body length once the head is in
        bool closed = false;    // the length was not positive
        ByteBuffer body;
    };
    using State = std::variant<Framed, BinaryCapture, JsonCapture, IoError>;

    State fresh() const;

    TransportType transport_;
    ProtocolType protocol_;
    Side side_;
    State state_;
};

}  // namespace quillwire::protocol

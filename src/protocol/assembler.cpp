/*
 * Cuts whole messages out of a byte stream, keeping one state per message. That state is a
 * length-prefixed Framed reader, a BinaryCapture or JsonCapture chosen by protocol, or a stored
 * IoError for buffered compact. The caller feeds bytes, checks done(), then calls take(), which
 * hands over the message and builds a fresh state. at_eof() says what a stream end means at that
 * point. body_room() and commit() let a framed body be received directly into its buffer.
 */
#include "protocol/assembler.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "protocol/wire.h"

namespace quillwire::protocol {

MessageAssembler::MessageAssembler(TransportType transport, ProtocolType protocol, Side side)
    : transport_(transport), protocol_(protocol), side_(side), state_(fresh()) {}

MessageAssembler::State MessageAssembler::fresh() const {
    if (transport_ == TransportType::Framed) return Framed{};
    switch (protocol_) {
        case ProtocolType::Binary: return BinaryCapture(side_);
        case ProtocolType::JSON: return JsonCapture{};
        case ProtocolType::Compact: break;
    }
    return buffered_compact_error();
}

std::optional<IoError> MessageAssembler::refusal() const {
    if (auto* e = std::get_if<IoError>(&state_)) return *e;
    return std::nullopt;
}

IoResult<std::size_t> MessageAssembler::feed(std::span<const std::uint8_t> in) {
    if (auto* f = std::get_if<Framed>(&state_)) {
        std::size_t used = 0;
        if (f->head_got < 4) {
            // The four-byte big-endian length may arrive split across calls, so it is gathered in
            // head before it is decoded.
            const std::size_t n = std::min(in.size(), 4 - f->head_got);
            std::memcpy(f->head + f->head_got, in.data(), n);
            f->head_got += n;
            used = n;
            if (f->head_got < 4) return used;
            const auto len = static_cast<std::int32_t>(load_be32(f->head));
            // A length of zero or less ends the message with no body, and only the head bytes are
            // counted as used.
            if (len <= 0) {
                f->closed = true;
                return used;
            }
            f->total = static_cast<std::size_t>(len);
            try {
                // The reserve is capped by kMaxUpfrontReserve, so a large declared length does not
                // allocate everything at once; the body grows as bytes arrive.
                f->body.reserve(std::min(f->total, kMaxUpfrontReserve));
            } catch (const std::bad_alloc&) {
                return std::unexpected(IoError::out_of_memory());
            }
        }
        // Only bytes up to the end of the body are taken. The returned count can be less than
        // in.size(), and the remaining bytes belong to the next message after take().
        const std::size_t n = std::min(in.size() - used, f->total - f->body.size());
        try {
            f->body.append(in.data() + used, n);
        } catch (const std::bad_alloc&) {
            return std::unexpected(IoError::out_of_memory());
        }
        return used + n;
    }
    if (auto* b = std::get_if<BinaryCapture>(&state_)) return b->feed(in);
    if (auto* j = std::get_if<JsonCapture>(&state_)) return j->feed(in);
    return std::unexpected(std::get<IoError>(state_));
}

bool MessageAssembler::done() const noexcept {
    if (auto* f = std::get_if<Framed>(&state_))
        return f->closed || (f->head_got == 4 && f->body.size() == f->total);
    if (auto* b = std::get_if<BinaryCapture>(&state_)) return b->done();
    if (auto* j = std::get_if<JsonCapture>(&state_)) return j->done();
    return false;
}

ByteBuffer MessageAssembler::take() {
    ByteBuffer out;
    if (auto* f = std::get_if<Framed>(&state_)) out = std::move(f->body);
    else if (auto* b = std::get_if<BinaryCapture>(&state_)) out = b->take();
    else if (auto* j = std::get_if<JsonCapture>(&state_)) out = j->take();
    // Resetting here readies the next message and, for buffered compact, re-creates the stored
    // refusal.
    state_ = fresh();
    return out;
}

IoResult<ByteBuffer> MessageAssembler::at_eof() const {
    if (auto* f = std::get_if<Framed>(&state_)) {
        // A stream that ends inside the length ends cleanly; inside the body it is cut short.
        if (f->head_got < 4 || f->closed) return ByteBuffer{};
        return std::unexpected(early_eof());
    }
    if (auto* b = std::get_if<BinaryCapture>(&state_)) return std::unexpected(b->eof_error());
    if (auto* j = std::get_if<JsonCapture>(&state_)) {
        if (!j->started()) return ByteBuffer{};
        return std::unexpected(unexpected_eof());
    }
    return std::unexpected(std::get<IoError>(state_));
}

std::span<std::uint8_t> MessageAssembler::body_room(std::size_t limit) {
    auto* f = std::get_if<Framed>(&state_);
    if (!f || f->head_got < 4 || f->closed) return {};
    const std::size_t n = std::min(f->total - f->body.size(), limit);
    if (n == 0) return {};
    // prepare gives writable room past the body's end, and the caller must commit() exactly the
    // bytes it received. An allocation failure looks the same as having no room.
    try {
        return {f->body.prepare(n), n};
    } catch (const std::bad_alloc&) {
        return {};
    }
}

void MessageAssembler::commit(std::size_t n) noexcept {
    if (auto* f = std::get_if<Framed>(&state_)) f->body.commit(n);
}

}  // namespace quillwire::protocol

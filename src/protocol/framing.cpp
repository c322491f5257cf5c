/*
 * Moves whole messages over a TCP socket. BufferedReader and BufferedWriter put a fixed-size
 * buffer in front of the socket, and either block inside the socket call or co_await it, depending
 * on their Waiting mode. With framed transport a message is a four-byte big-endian length followed
 * by the body. Unframed messages have no length, so their end is found by incremental scanners:
 * BinaryCapture walks the binary encoding step by step, and JsonCapture counts bracket depth
 * outside strings. capture_message refills the reader and feeds the scanner until it reports done,
 * and unframed compact messages are refused with an error.
 */
#include "protocol/framing.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <format>
#include <new>
#include <span>
#include <tuple>

#include <asio/as_tuple.hpp>
#include <asio/error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "protocol/wire.h"

namespace quillwire::protocol {

namespace {

// Makes awaited socket operations return an (error_code, value) tuple instead of throwing, so
// errors flow into IoResult.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The ASCII whitespace bytes: tab, line feed, form feed, carriage return and space.
bool is_json_space(std::uint8_t b) { return b == 9 || b == 10 || b == 12 || b == 13 || b == 32; }

}  // namespace

IoError buffered_compact_error() {
    return IoError::invalid_input("buffered RPC transport currently supports Binary and JSON protocols");
}

// Both errors have kind UnexpectedEof and differ only in text; BinaryCapture chooses between them
// by the step it was in.
IoError early_eof() { return {IoErrorKind::UnexpectedEof, "early eof"}; }
IoError unexpected_eof() { return {IoErrorKind::UnexpectedEof, "unexpected end of file"}; }

bool is_interrupted(const IoError& e) noexcept { return e.kind == IoErrorKind::Os && e.os_code == EINTR; }

// End of stream becomes the UnexpectedEof error. Errors in neither the eof nor the socket category
// keep their original error code.
IoError io_error_from(const std::error_code& ec) {
    if (ec == asio::error::eof) return unexpected_eof();
    // Socket errors come in Asio's own category, which still carries errno.
    if (ec.category() == asio::error::get_system_category()) return IoError::from_errno(ec.value());
    return IoError::from_error_code(ec);
}

// ---------------------------------------------------------------- halves

BufferedReader::BufferedReader(asio::ip::tcp::socket& socket, Waiting waiting)
    : socket_(&socket), waiting_(waiting), buf_(new std::uint8_t[kStreamBufferSize]) {}

// Returns 0 and sets eof_ at end of stream. InCall mode blocks in read_some; any other mode
// co_awaits async_read_some.
asio::awaitable<IoResult<std::size_t>> BufferedReader::receive(asio::mutable_buffer b) {
    asio::error_code ec;
    std::size_t n = 0;
    if (waiting_ == Waiting::InCall) {
        // A signal handled on this thread interrupts the call; the wait goes
        // on unless the check gives it up.
        do n = socket_->read_some(b, ec);
        while (ec == asio::error::interrupted && (!check_ || check_->keep_waiting()));
    } else {
        std::tie(ec, n) = co_await socket_->async_read_some(b, use_tuple);
    }
    if (ec == asio::error::eof) {
        // The end of stream is final: the socket's readiness was consumed.
        eof_ = true;
        co_return 0;
    }
    if (ec) co_return std::unexpected(io_error_from(ec));
    co_return n;
}

asio::awaitable<IoResult<std::size_t>> BufferedReader::fill() {
    // The buffer is emptied before reading, so a failed or zero-byte read leaves nothing stale in
    // it.
    pos_ = end_ = 0;
    // Once end of stream has been seen, the socket is not touched again.
    if (eof_) co_return 0;
    auto n = co_await receive(asio::buffer(buf_.get(), kStreamBufferSize));
    if (n) end_ = *n;
    co_return n;
}

// Returns between 1 and n bytes, or 0 at end of stream. Example: with 10 unread bytes buffered and
// n=4, it copies 4 and advances pos_ by 4.
asio::awaitable<IoResult<std::size_t>> BufferedReader::read_some(std::uint8_t* dst, std::size_t n) {
    if (n == 0) co_return 0;
    if (pos_ == end_) {
        // Large reads bypass the buffer.
        if (n >= kStreamBufferSize && !eof_) co_return co_await receive(asio::buffer(dst, n));
        auto filled = co_await fill();
        // A failure or a zero-byte fill is passed straight to the caller.
        if (!filled || *filled == 0) co_return filled;
    }
    const std::size_t k = std::min(n, end_ - pos_);
    std::memcpy(dst, buf_.get() + pos_, k);
    pos_ += k;
    co_return k;
}

BufferedWriter::BufferedWriter(asio::ip::tcp::socket& socket, Waiting waiting)
    : socket_(&socket), waiting_(waiting), buf_(new std::uint8_t[kStreamBufferSize]) {}

// The completion condition returns the most bytes to try next, and 0 to stop. The interrupted case
// therefore keeps writing only while the check allows it.
template <class Buffers>
asio::awaitable<IoResult<void>> BufferedWriter::send_all(const Buffers& buffers) {
    asio::error_code ec;
    std::size_t n = 0;
    if (waiting_ == Waiting::InCall) {
        // A signal handled on this thread interrupts the call; the write goes
        // on unless the check gives it up.
        n = asio::write(
            *socket_, buffers,
            [this](const asio::error_code& e, std::size_t) -> std::size_t {
                if (!e) return kStreamBufferSize;
                if (e == asio::error::interrupted && (!check_ || check_->keep_waiting())) return kStreamBufferSize;
                return 0;
            },
            ec);
    } else {
        std::tie(ec, n) = co_await asio::async_write(*socket_, buffers, use_tuple);
    }
    // sent_ counts bytes written before an error as well.
    sent_ += n;
    if (ec) co_return std::unexpected(io_error_from(ec));
    co_return IoResult<void>{};
}

asio::awaitable<IoResult<void>> BufferedWriter::write(std::span<const std::uint8_t> data) {
    // Flushing first keeps bytes in order when data is then sent directly or appended.
    if (len_ + data.size() > kStreamBufferSize) {
        auto flushed = co_await flush();
        if (!flushed) co_return flushed;
    }
    // Data at least as large as the buffer goes straight to the socket; by this point the buffer
    // has already been flushed.
    if (data.size() >= kStreamBufferSize) co_return co_await send_all(asio::buffer(data.data(), data.size()));
    if (!data.empty()) std::memcpy(buf_.get() + len_, data.data(), data.size());
    len_ += data.size();
    co_return IoResult<void>{};
}

// Used for a frame header plus its body. If both fit they are copied; otherwise the buffer is
// flushed and both go out in one gather write without being copied.
asio::awaitable<IoResult<void>> BufferedWriter::write(std::span<const std::uint8_t> a,
                                                      std::span<const std::uint8_t> b) {
    if (len_ + a.size() + b.size() <= kStreamBufferSize) {
        if (!a.empty()) std::memcpy(buf_.get() + len_, a.data(), a.size());
        len_ += a.size();
        if (!b.empty()) std::memcpy(buf_.get() + len_, b.data(), b.size());
        len_ += b.size();
        co_return IoResult<void>{};
    }
    auto flushed = co_await flush();
    if (!flushed) co_return flushed;
    const std::array<asio::const_buffer, 2> parts = {asio::buffer(a.data(), a.size()), asio::buffer(b.data(), b.size())};
    co_return co_await send_all(parts);
}

asio::awaitable<IoResult<void>> BufferedWriter::flush() {
    if (len_ == 0) co_return IoResult<void>{};
    // len_ is cleared before sending, so the buffer starts empty afterwards whether or not the
    // send succeeds.
    const std::size_t n = std::exchange(len_, 0);
    co_return co_await send_all(asio::buffer(buf_.get(), n));
}

// ---------------------------------------------------------------- binary capture

BinaryCapture::BinaryCapture(Side side) : side_(side) { out_.reserve(256); }

// Steps expected with single set (one-byte items and the field id) report unexpected_eof; all
// others report early_eof.
IoError BinaryCapture::eof_error() const { return single_ ? unexpected_eof() : early_eof(); }

// Sets the next step and the number of bytes it must collect before complete_step runs.
void BinaryCapture::expect(Step s, std::size_t n, bool single) {
    step_ = s;
    need_ = n;
    single_ = single;
    // A declared length reserves at most 1 MiB up front; the rest grows as bytes come.
    if (n > 1) out_.reserve(out_.size() + std::min(n, kMaxUpfrontReserve));
}

// Copies input into out_ until the current step has its bytes, then lets complete_step choose the
// next one. It returns the bytes used, so anything after the message stays in the reader. A step
// needing 0 bytes, such as an empty name, completes without input.
IoResult<std::size_t> BinaryCapture::feed(std::span<const std::uint8_t> in) {
    try {
        std::size_t used = 0;
        while (step_ != Step::Done) {
            if (need_ > 0) {
                if (used == in.size()) break;
                const std::size_t k = std::min(need_, in.size() - used);
                out_.append(in.data() + used, k);
                used += k;
                need_ -= k;
                if (need_ > 0) break;
            }
            auto r = complete_step();
            if (!r) return std::unexpected(std::move(r.error()));
        }
        return used;
    } catch (const std::bad_alloc&) {
        return std::unexpected(IoError::out_of_memory());
    }
}

// Each step reads the header bytes it just collected through tail, then sets up what comes next.
// The message prefix is version, name length, name and seqid; after that comes the body struct.
IoResult<void> BinaryCapture::complete_step() {
    switch (step_) {
        case Step::Version:
            expect(Step::NameLen, 4, false);
            return {};
        case Step::NameLen: {
            const auto n = static_cast<std::int32_t>(load_be32(tail(4)));
            // Negative name lengths are rejected here.
            if (n < 0)
                return std::unexpected(
                    IoError::invalid_data(std::format("negative method name length {} in buffered message", n)));
            expect(Step::Name, static_cast<std::size_t>(n), false);
            return {};
        }
        case Step::Name:
            expect(Step::Seqid, 4, false);
            return {};
        case Step::Seqid:
            // The body struct's frame goes on the stack, and its fields are then read like those
            // of any struct.
            if (auto r = push({Kind::Struct, 0, 0, 0}); !r) return r;
            return next_item();
        case Step::FieldType: {
            const std::uint8_t t = *tail(1);
            if (t == TType::STOP) {
                // STOP closes the innermost struct, and next_item resumes whatever encloses it.
                frames_.pop_back();
                return next_item();
            }
            field_type_ = t;
            expect(Step::FieldId, 2, true);
            return {};
        }
        case Step::FieldId:
            return begin_value(field_type_);
        case Step::Scalar:
        case Step::StringBody:
            return next_item();
        case Step::StringLen:
            expect(Step::StringBody, load_be32(tail(4)), false);
            return {};
        case Step::MapHead: {
            // Six bytes: key type, value type, then a four-byte count.
            const std::uint8_t* h = tail(6);
            const auto count = static_cast<std::int32_t>(load_be32(h + 2));
            if (count > 0)
                if (auto r = push({Kind::Map, h[0], h[1], std::int64_t{count} * 2}); !r) return r;
            return next_item();
        }
        case Step::ListHead: {
            // Five bytes: element type, then a four-byte count. A count of zero or less pushes
            // nothing.
            const std::uint8_t* h = tail(5);
            const auto count = static_cast<std::int32_t>(load_be32(h + 1));
            if (count > 0)
                if (auto r = push({Kind::List, h[0], 0, count}); !r) return r;
            return next_item();
        }
        case Step::Done:
            break;
    }
    return {};
}

// Sets how many bytes each scalar takes. Strings, structs and containers first collect their
// headers. Any other type byte is an error, and on the server side its message also names the
// buffered stream.
IoResult<void> BinaryCapture::begin_value(std::uint8_t ttype) {
    switch (ttype) {
        case TType::BOOL:
        case TType::BYTE: expect(Step::Scalar, 1, true); return {};
        case TType::I16: expect(Step::Scalar, 2, false); return {};
        case TType::I32: expect(Step::Scalar, 4, false); return {};
        case TType::DOUBLE:
        case TType::I64: expect(Step::Scalar, 8, false); return {};
        case TType::STRING: expect(Step::StringLen, 4, false); return {};
        case TType::STRUCT:
            if (auto r = push({Kind::Struct, 0, 0, 0}); !r) return r;
            expect(Step::FieldType, 1, true);
            return {};
        case TType::MAP: expect(Step::MapHead, 6, false); return {};
        case TType::SET:
        case TType::LIST: expect(Step::ListHead, 5, false); return {};
        default:
            break;
    }
    const char* where = side_ == Side::Server ? " in buffered stream" : "";
    return std::unexpected(IoError::invalid_data(std::format("Unknown field type byte 0x{:02x}{}", ttype, where)));
}

IoResult<void> BinaryCapture::push(Frame f) {
    // The message body's own frame is no level, as for the readers.
    if (frames_.size() > static_cast<std::size_t>(kMaxNesting))
        return std::unexpected(IoError::invalid_data("Maximum nesting depth exceeded"));
    frames_.push_back(f);
    return {};
}

// Walks outward through the frames. A struct wants another field type byte, a container with items
// left starts the next one, and an exhausted container is popped. With no frames left, the message
// is complete.
IoResult<void> BinaryCapture::next_item() {
    while (!frames_.empty()) {
        Frame& f = frames_.back();
        if (f.kind == Kind::Struct) {
            expect(Step::FieldType, 1, true);
            return {};
        }
        if (f.left > 0) {
            // Map entries alternate key then value: an even count left means a key is next.
            const std::uint8_t t = (f.kind == Kind::Map && f.left % 2 == 1) ? f.b : f.a;
            // For example, a map with two entries starts at left 4 and reads key, value, key,
            // value as left goes 4, 3, 2, 1.
            --f.left;
            return begin_value(t);
        }
        frames_.pop_back();
    }
    step_ = Step::Done;
    need_ = 0;
    return {};
}

// ---------------------------------------------------------------- JSON capture

IoResult<std::size_t> JsonCapture::feed(std::span<const std::uint8_t> in) {
    try {
        std::size_t i = 0;
        // Leading whitespace is consumed and counted as used. The first other byte must open an
        // object or an array.
        if (state_ == State::Skipping) {
            while (i < in.size() && is_json_space(in[i])) ++i;
            // Only whitespace so far; the scanner stays in Skipping and waits for more input.
            if (i == in.size()) return i;
            if (in[i] != '[' && in[i] != '{')
                return std::unexpected(
                    IoError::invalid_data("expected JSON object or array at start of buffered message"));
            out_.push(in[i++]);
            depth_ = 1;
            state_ = State::Inside;
        }
        // Once Done, no further bytes are taken.
        if (state_ != State::Inside) return i;
        const std::size_t start = i;
        // Brackets count only outside strings, and a backslash hides the next byte. In {"a":"}"}
        // the quoted brace is ignored, and depth reaches 0 at the final brace.
        for (; i < in.size(); ++i) {
            const std::uint8_t b = in[i];
            if (in_string_) {
                if (escaped_) escaped_ = false;
                else if (b == '"') in_string_ = false;
                else if (b == '\\') escaped_ = true;
            } else if (b == '"') {
                in_string_ = true;
            } else if (b == '[' || b == '{') {
                ++depth_;
            } else if ((b == ']' || b == '}') && --depth_ == 0) {
                state_ = State::Done;
                // The loop stops just past the closing bracket, so the next message's bytes are
                // left unconsumed.
                ++i;
                break;
            }
        }
        out_.append(in.data() + start, i - start);
        return i;
    } catch (const std::bad_alloc&) {
        return std::unexpected(IoError::out_of_memory());
    }
}

// ---------------------------------------------------------------- send and receive

namespace {

template <class Capture, class OnEof>
asio::awaitable<IoResult<ByteBuffer>> capture_message(BufferedReader& reader, Capture& cap, OnEof on_eof) {
    for (;;) {
        if (reader.buffered().empty()) {
            auto n = co_await reader.fill();
            if (!n) co_return std::unexpected(std::move(n.error()));
            if (*n == 0) co_return on_eof();
        }
        auto used = cap.feed(reader.buffered());
        if (!used) co_return std::unexpected(std::move(used.error()));
        reader.consume(*used);
        if (cap.done()) co_return cap.take();
    }
}

// An end of stream before all four header bytes arrive (even partway through) returns an empty
// buffer rather than an error, and so does a length of zero or less.
asio::awaitable<IoResult<ByteBuffer>> recv_framed(BufferedReader& reader) {
    std::uint8_t head[4];
    std::size_t got = 0;
    while (got < 4) {
        auto n = co_await reader.read_some(head + got, 4 - got);
        if (!n) {
            if (n.error().kind == IoErrorKind::UnexpectedEof) co_return ByteBuffer{};
            co_return std::unexpected(std::move(n.error()));
        }
        if (*n == 0) co_return ByteBuffer{};
        got += *n;
    }
    const auto len = static_cast<std::int32_t>(load_be32(head));
    if (len <= 0) co_return ByteBuffer{};
    const auto total = static_cast<std::size_t>(len);
    ByteBuffer msg;
    try {
        msg.reserve(std::min(total, kMaxUpfrontReserve));
        // Reads in chunks of at most kMaxUpfrontReserve, so memory grows with the bytes that
        // actually arrive rather than with the declared length.
        while (msg.size() < total) {
            const std::size_t want = std::min(total - msg.size(), kMaxUpfrontReserve);
            std::uint8_t* dst = msg.prepare(want);
            auto n = co_await reader.read_some(dst, want);
            if (!n) co_return std::unexpected(std::move(n.error()));
            if (*n == 0) co_return std::unexpected(early_eof());
            msg.commit(*n);
        }
    } catch (const std::bad_alloc&) {
        co_return std::unexpected(IoError::out_of_memory());
    }
    co_return msg;
}

}  // namespace

// Framed messages get a length header written together with the body. Unframed ones go out as raw
// bytes. Both paths flush before returning.
asio::awaitable<IoResult<void>> conn_send_frame(BufferedWriter& writer, std::span<const std::uint8_t> message,
                                                TransportType transport) {
    if (transport == TransportType::Framed) {
        auto len = check_wire_length(message.size(), WireItem::Message);
        if (!len) co_return std::unexpected(std::move(len.error()).to_io_error());
        std::uint8_t head[4];
        store_be32(head, static_cast<std::uint32_t>(*len));
        auto r = co_await writer.write(head, message);
        if (!r) co_return r;
        co_return co_await writer.flush();
    }
    auto r = co_await writer.write(message);
    if (!r) co_return r;
    co_return co_await writer.flush();
}

asio::awaitable<IoResult<ByteBuffer>> conn_recv_frame(BufferedReader& reader, TransportType transport,
                                                      ProtocolType protocol, Side side) {
    // Framed transport ignores the protocol; unframed transport needs a scanner for the protocol
    // to find where the message ends.
    if (transport == TransportType::Framed) co_return co_await recv_framed(reader);
    switch (protocol) {
        case ProtocolType::Binary: {
            BinaryCapture cap(side);
            co_return co_await capture_message(
                reader, cap, [&]() -> IoResult<ByteBuffer> { return std::unexpected(cap.eof_error()); });
        }
        case ProtocolType::JSON: {
            JsonCapture cap;
            // An end of stream before any opening bracket returns an empty buffer; once a message
            // has started, it is an error.
            co_return co_await capture_message(reader, cap, [&]() -> IoResult<ByteBuffer> {
                if (!cap.started()) return ByteBuffer{};
                return std::unexpected(unexpected_eof());
            });
        }
        // No scanner exists for unframed compact, so it falls through to the error below.
        case ProtocolType::Compact:
            break;
    }
    co_return std::unexpected(buffered_compact_error());
}

asio::awaitable<IoResult<void>> send_response_async(BufferedWriter& writer, std::span<const std::uint8_t> message,
                                                    TransportType transport) {
    co_return co_await conn_send_frame(writer, message, transport);
}

asio::awaitable<IoResult<ByteBuffer>> recv_request_frame_async(BufferedReader& reader, TransportType transport,
                                                               ProtocolType protocol) {
    // Server side of conn_recv_frame, which affects the wording of unknown-type errors.
    co_return co_await conn_recv_frame(reader, transport, protocol, Side::Server);
}

}  // namespace quillwire::protocol

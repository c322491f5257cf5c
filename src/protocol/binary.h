// Strict binary protocol: big-endian integers, version word on every message.
#pragma once

#include <bit>
#include <cstdint>
#include <format>
#include <span>
#include <string_view>

#include "protocol/types.h"
#include "protocol/wire.h"

namespace quillwire::protocol {

/// Reads one binary-encoded message or struct held in memory.
class BinaryProtocolReader {
public:
    // The reader views the input without copying it. begin_ anchors position(), p_ advances with
    // each read, and end_ bounds every read.
    explicit BinaryProtocolReader(std::span<const std::uint8_t> input) noexcept
        : begin_(input.data()), p_(input.data()), end_(input.data() + input.size()) {}

    /// Bytes not yet consumed.
    std::size_t remaining() const noexcept { return static_cast<std::size_t>(end_ - p_); }
    /// Bytes consumed so far.
    std::size_t position() const noexcept { return static_cast<std::size_t>(p_ - begin_); }

    PResult<MessageHeader> read_message_begin() {
        if (remaining() < 4) return fail_eof();
        const std::uint32_t word = load_be32(p_);
        p_ += 4;
        // The top 16 bits must be 0x8001 and the lowest byte is the message type, so 0x80010001 is
        // type 1. Bits 8 to 15 are not examined. The name and the seqid follow the word.
        if ((word >> 16) != 0x8001)
            return fail(IoError::invalid_data(std::format("Bad version: 0x{:08x}", word)));
        MessageHeader h;
        h.message_type = static_cast<std::uint8_t>(word & 0xff);
        auto name = read_string();
        if (!name) return fail(std::move(name.error()));
        h.name = *name;
        auto seqid = read_i32();
        if (!seqid) return fail(std::move(seqid.error()));
        h.seqid = *seqid;
        return h;
    }

    // The binary encoding has no struct markers, so these calls and the other end calls read
    // nothing.
    PResult<void> read_struct_begin() { return {}; }
    PResult<void> read_struct_end() { return {}; }

    PResult<FieldHeader> read_field_begin() {
        if (p_ == end_) return fail_eof();
        const std::uint8_t t = *p_++;
        // STOP carries no field id, so it returns at once with id 0. Any other type is checked
        // before its two id bytes are read.
        if (t == TType::STOP) return FieldHeader{0, TType::STOP};
        if (!is_known_ttype(t)) return fail(InvalidType{t});
        if (remaining() < 2) return fail_eof();
        const auto id = static_cast<std::int16_t>(load_be16(p_));
        p_ += 2;
        return FieldHeader{id, t};
    }

    PResult<ListHeader> read_list_begin() {
        // A list header is one element-type byte followed by a four-byte count. When fewer than
        // five bytes remain, short_or_bad_type reports a bad type byte in preference to short
        // input.
        if (remaining() < 5) return short_or_bad_type(1);
        const std::uint8_t t = p_[0];
        if (!is_known_ttype(t)) return fail(InvalidFieldType{});
        const auto count = static_cast<std::int32_t>(load_be32(p_ + 1));
        p_ += 5;
        return ListHeader{t, count};
    }
    PResult<void> read_list_end() { return {}; }

    PResult<MapHeader> read_map_begin() {
        // A map header is the key type, the value type, then the count, six bytes in all. Both
        // type bytes get the same short-input handling.
        if (remaining() < 6) return short_or_bad_type(2);
        const std::uint8_t k = p_[0], v = p_[1];
        if (!is_known_ttype(k) || !is_known_ttype(v)) return fail(InvalidFieldType{});
        const auto count = static_cast<std::int32_t>(load_be32(p_ + 2));
        p_ += 6;
        return MapHeader{k, v, count};
    }
    PResult<void> read_map_end() { return {}; }

    PResult<bool> read_bool() {
        if (p_ == end_) return fail_eof();
        return *p_++ != 0;
    }
    PResult<std::int8_t> read_byte() {
        if (p_ == end_) return fail_eof();
        return static_cast<std::int8_t>(*p_++);
    }
    PResult<std::int16_t> read_i16() {
        if (remaining() < 2) return fail_eof();
        const auto v = static_cast<std::int16_t>(load_be16(p_));
        p_ += 2;
        return v;
    }
    PResult<std::int32_t> read_i32() {
        if (remaining() < 4) return fail_eof();
        const auto v = static_cast<std::int32_t>(load_be32(p_));
        p_ += 4;
        return v;
    }
    PResult<std::int64_t> read_i64() {
        if (remaining() < 8) return fail_eof();
        const auto v = static_cast<std::int64_t>(load_be64(p_));
        p_ += 8;
        return v;
    }
    PResult<double> read_double() {
        if (remaining() < 8) return fail_eof();
        // The eight big-endian bytes are the IEEE 754 bit pattern and are reinterpreted as they
        // are.
        const auto v = std::bit_cast<double>(load_be64(p_));
        p_ += 8;
        return v;
    }

    /// Text viewing the input; valid as long as the input is.
    PResult<std::string_view> read_string() {
        // read_binary does the length and bounds checks, and then the bytes go through as_utf8.
        auto b = read_binary();
        if (!b) return fail(std::move(b.error()));
        return as_utf8(b->data(), b->size());
    }

    PResult<void> skip_string() {
        auto b = read_binary();
        if (!b) return fail(std::move(b.error()));
        return {};
    }

    /// Bytes viewing the input; valid as long as the input is.
    PResult<Bytes> read_binary() {
        if (remaining() < 4) return fail_eof();
        const auto len = static_cast<std::int32_t>(load_be32(p_));
        // A negative length or one past the end is short input; nothing is sized by it.
        if (len < 0 || static_cast<std::size_t>(len) > remaining() - 4) return fail_eof();
        const std::uint8_t* s = p_ + 4;
        p_ = s + len;
        return Bytes(s, static_cast<std::size_t>(len));
    }

private:
    // The type bytes are checked before the count is read.
    std::unexpected<ProtocolError> short_or_bad_type(std::size_t type_bytes) const {
        // Having fewer bytes than the type bytes is plain short input. If all the type bytes are
        // present, an unknown one is reported ahead of the short count.
        if (remaining() < type_bytes) return fail_eof();
        for (std::size_t i = 0; i < type_bytes; ++i)
            if (!is_known_ttype(p_[i])) return fail(InvalidFieldType{});
        return fail_eof();
    }

    const std::uint8_t* begin_;
    const std::uint8_t* p_;
    const std::uint8_t* end_;
};

/// Appends binary-encoded items to a caller-owned buffer.
class BinaryProtocolWriter {
public:
    // The writer holds a pointer to the caller's buffer, which must outlive it. Each write appends
    // by calling prepare and then commit.
    explicit BinaryProtocolWriter(ByteBuffer& out) noexcept : out_(&out) {}

    PResult<void> write_message_begin(const MessageHeader& h) {
        // The name length is checked before any byte is prepared, so a failed call leaves the
        // buffer unchanged.
        auto len = check_wire_length(h.name.size(), WireItem::String);
        if (!len) return fail(std::move(len.error()));
        // The layout is the version/type word, the name length, the name bytes, then the seqid: 12
        // bytes plus the name. Example: "ping" as type 1 writes 80 01 00 01, then 00 00 00 04,
        // then the name and the seqid, 16 bytes in all.
        std::uint8_t* p = out_->prepare(12 + h.name.size());
        store_be32(p, 0x80010000u | h.message_type);
        store_be32(p + 4, static_cast<std::uint32_t>(*len));
        // memcpy needs a valid pointer even when copying zero bytes, and an empty view's data may
        // be null, so the copy is skipped.
        if (!h.name.empty()) std::memcpy(p + 8, h.name.data(), h.name.size());
        store_be32(p + 8 + h.name.size(), static_cast<std::uint32_t>(h.seqid));
        out_->commit(12 + h.name.size());
        return {};
    }
    PResult<void> write_message_end() { return {}; }
    PResult<void> write_struct_begin() { return {}; }
    PResult<void> write_struct_end() { return {}; }

    PResult<void> write_field_begin(const FieldHeader& h) {
        std::uint8_t* p = out_->prepare(3);
        p[0] = h.field_ttype;
        // The id's bits are stored as an unsigned 16-bit value, so an id of -1 is written as FF FF
        // after the type byte.
        store_be16(p + 1, static_cast<std::uint16_t>(h.field_id));
        out_->commit(3);
        return {};
    }
    PResult<void> write_field_stop() {
        out_->push(TType::STOP);
        return {};
    }

    PResult<void> write_list_begin(const ListHeader& h) {
        std::uint8_t* p = out_->prepare(5);
        p[0] = h.element_ttype;
        // The signed count is stored as its 32-bit two's-complement pattern, matching the signed
        // read in read_list_begin.
        store_be32(p + 1, static_cast<std::uint32_t>(h.count));
        out_->commit(5);
        return {};
    }
    PResult<void> write_list_end() { return {}; }

    PResult<void> write_map_begin(const MapHeader& h) {
        std::uint8_t* p = out_->prepare(6);
        p[0] = h.key_ttype;
        p[1] = h.value_ttype;
        store_be32(p + 2, static_cast<std::uint32_t>(h.count));
        out_->commit(6);
        return {};
    }
    PResult<void> write_map_end() { return {}; }

    PResult<void> write_bool(bool v) {
        out_->push(v ? 1 : 0);
        return {};
    }
    PResult<void> write_byte(std::int8_t v) {
        out_->push(static_cast<std::uint8_t>(v));
        return {};
    }
    PResult<void> write_i16(std::int16_t v) {
        store_be16(out_->prepare(2), static_cast<std::uint16_t>(v));
        out_->commit(2);
        return {};
    }
    PResult<void> write_i32(std::int32_t v) {
        store_be32(out_->prepare(4), static_cast<std::uint32_t>(v));
        out_->commit(4);
        return {};
    }
    PResult<void> write_i64(std::int64_t v) {
        store_be64(out_->prepare(8), static_cast<std::uint64_t>(v));
        out_->commit(8);
        return {};
    }
    PResult<void> write_double(double v) {
        // The double's bit pattern goes out big-endian, the inverse of read_double.
        store_be64(out_->prepare(8), std::bit_cast<std::uint64_t>(v));
        out_->commit(8);
        return {};
    }
    PResult<void> write_string(std::string_view s) {
        return write_bytes(s.data(), s.size(), WireItem::String);
    }
    PResult<void> write_binary(Bytes b) { return write_bytes(b.data(), b.size(), WireItem::Binary); }

private:
    // Strings and binaries share this layout: a checked four-byte length followed by the raw
    // bytes. The WireItem tag tells check_wire_length which kind it is sizing.
    PResult<void> write_bytes(const void* data, std::size_t n, WireItem what) {
        auto len = check_wire_length(n, what);
        if (!len) return fail(std::move(len.error()));
        std::uint8_t* p = out_->prepare(4 + n);
        store_be32(p, static_cast<std::uint32_t>(*len));
        if (n) std::memcpy(p + 4, data, n);
        out_->commit(4 + n);
        return {};
    }

    ByteBuffer* out_;
};

// These compile-time checks confirm that the reader and the writer satisfy the TInputProtocol and
// TOutputProtocol concepts.
static_assert(TInputProtocol<BinaryProtocolReader>);
static_assert(TOutputProtocol<BinaryProtocolWriter>);

}  // namespace quillwire::protocol

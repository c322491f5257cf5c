// Compact protocol: 4-bit type codes, field-id deltas, zigzag varints.
// Sequence ids, lengths and counts are zigzag varints; a long-form field
// id is two big-endian bytes; a double is eight big-endian bytes.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "protocol/types.h"
#include "protocol/wire.h"

namespace quillwire::protocol {

// First byte of every compact message header; read_message_begin rejects any other value there.
inline constexpr std::uint8_t COMPACT_PROTOCOL_ID = 0x82;
// Sits in the low five bits of the second header byte, with the message type in the top three
// bits.
inline constexpr std::uint8_t COMPACT_VERSION = 1;

/// Four-bit compact type codes.
namespace CompactType {
// Codes fit in four bits so they can share a byte with a field-id delta, a short list count or a
// second code; the two bool codes also carry the bool's value.
inline constexpr std::uint8_t BOOLEAN_TRUE = 1;
inline constexpr std::uint8_t BOOLEAN_FALSE = 2;
inline constexpr std::uint8_t BYTE = 3;
inline constexpr std::uint8_t I16 = 4;
inline constexpr std::uint8_t I32 = 5;
inline constexpr std::uint8_t I64 = 6;
inline constexpr std::uint8_t DOUBLE = 7;
inline constexpr std::uint8_t BINARY = 8;
inline constexpr std::uint8_t LIST = 9;
inline constexpr std::uint8_t SET = 10;
inline constexpr std::uint8_t MAP = 11;
inline constexpr std::uint8_t STRUCT = 12;
}  // namespace CompactType

namespace compact_detail {

// kCodeToTType is indexed by compact code up to STRUCT and gives the TType. kTTypeToCode maps the
// other way over all 16 TType values, with kNoCode where a TType has no compact code.
inline constexpr std::array<std::uint8_t, 13> kCodeToTType = {0, 2, 2, 3, 6, 8, 10, 4, 11, 15, 14, 13, 12};
inline constexpr std::uint8_t kNoCode = 0xff;
inline constexpr std::array<std::uint8_t, 16> kTTypeToCode = {
    0, kNoCode, 1, 3, 7, kNoCode, 4, kNoCode, 5, kNoCode, 6, 8, 12, 11, 10, 9};

/// The compact code of a TType, or kNoCode.
constexpr std::uint8_t code_of(std::uint8_t ttype) noexcept {
    // A TType of 16 or more has no table entry, so it also yields kNoCode.
    return ttype < 16 ? kTTypeToCode[ttype] : kNoCode;
}

// Zigzag maps small magnitudes of either sign to small unsigned values so varints stay short: 0→0,
// -1→1, 1→2, -2→3. For -1, n<<1 is 0xFFFFFFFE, n>>31 is all ones, and their xor is 1.
constexpr std::uint32_t zigzag32(std::int32_t n) noexcept {
    return (static_cast<std::uint32_t>(n) << 1) ^ static_cast<std::uint32_t>(n >> 31);
}
constexpr std::uint64_t zigzag64(std::int64_t n) noexcept {
    return (static_cast<std::uint64_t>(n) << 1) ^ static_cast<std::uint64_t>(n >> 63);
}
// Inverse of zigzag. For u=3: u>>1 is 1, 0u-(u&1) is all ones, and 1 xor all ones is 0xFFFFFFFE,
// which is -2.
constexpr std::int32_t unzigzag32(std::uint32_t u) noexcept {
    return static_cast<std::int32_t>((u >> 1) ^ (0u - (u & 1)));
}
constexpr std::int64_t unzigzag64(std::uint64_t u) noexcept {
    return static_cast<std::int64_t>((u >> 1) ^ (0ull - (u & 1)));
}

// Shared by reader and writer when a field header arrives while FieldIdStack is empty.
inline IoError field_outside_struct() {
    return IoError::invalid_input("compact field header outside any struct");
}

/// Last field id of each open struct; starts holding one entry 0.
class FieldIdStack {
public:
    bool empty() const noexcept { return empty_; }
    std::int16_t top() const noexcept { return top_; }
    void set_top(std::int16_t id) noexcept { top_ = id; }
    // Saves the current top (if any) and starts the new struct at last id 0. Trace: the initial
    // state is top 0 with nothing saved; push gives saved [0] and top 0.
    void push() {
        if (!empty_) saved_.push_back(top_);
        empty_ = false;
        top_ = 0;
    }
    // Restores the enclosing struct's last id. With nothing saved, it marks the stack empty
    // instead, so a second pop in the trace above makes empty() true.
    void pop() noexcept {
        if (!saved_.empty()) {
            top_ = saved_.back();
            saved_.pop_back();
        } else {
            empty_ = true;
        }
    }

private:
    // The top entry lives apart so flat structs never allocate.
    std::int16_t top_ = 0;
    // Becomes true only after more pops than pushes. Field headers then fail until the next push
    // clears it.
    bool empty_ = false;
    std::vector<std::int16_t> saved_;
};

}  // namespace compact_detail

/// Reads one compact-encoded message or struct held in memory.
class CompactProtocolReader {
public:
    // Keeps raw pointers into input, so the input must outlive the reader and every view it hands
    // out.
    explicit CompactProtocolReader(std::span<const std::uint8_t> input) noexcept
        : begin_(input.data()), p_(input.data()), end_(input.data() + input.size()) {}

    /// Bytes not yet consumed.
    std::size_t remaining() const noexcept { return static_cast<std::size_t>(end_ - p_); }
    /// Bytes consumed so far.
    std::size_t position() const noexcept { return static_cast<std::size_t>(p_ - begin_); }
    /// True while the value of a bool field header waits for read_bool.
    bool bool_pending() const noexcept { return pending_bool_ >= 0; }

    // Reads in fixed order: id byte, version/type byte, seqid varint, then the name as a
    // length-prefixed string.
    PResult<MessageHeader> read_message_begin() {
        if (p_ == end_) return fail_eof();
        if (*p_++ != COMPACT_PROTOCOL_ID) return fail(IoError::invalid_data("Bad protocol id"));
        if (p_ == end_) return fail_eof();
        const std::uint8_t vt = *p_++;
        if ((vt & 0x1f) != COMPACT_VERSION) return fail(IoError::invalid_data("Bad protocol version"));
        MessageHeader h;
        // The message type is the top three bits of the byte. For example, 0x41 gives type 2 and
        // version 1.
        h.message_type = static_cast<std::uint8_t>(vt >> 5);
        auto seqid = read_varint32();
        if (!seqid) return fail(std::move(seqid.error()));
        h.seqid = compact_detail::unzigzag32(*seqid);
        auto name = read_string();
        if (!name) return fail(std::move(name.error()));
        h.name = *name;
        return h;
    }

    // A fresh last-id of 0 makes field deltas inside the nested struct count from 0;
    // read_struct_end brings back the outer struct's last id.
    PResult<void> read_struct_begin() {
        ids_.push();
        return {};
    }
    PResult<void> read_struct_end() {
        ids_.pop();
        return {};
    }

    // The low nibble is the type code and the high nibble the id delta. Code 0 is STOP whatever
    // the high nibble holds, and no further bytes follow it.
    PResult<FieldHeader> read_field_begin() {
        if (ids_.empty()) return fail(compact_detail::field_outside_struct());
        if (p_ == end_) return fail_eof();
        const std::uint8_t b = *p_++;
        const std::uint8_t code = b & 0x0f;
        if (code == 0) return FieldHeader{0, TType::STOP};
        std::int16_t id;
        // A zero delta means the absolute id follows as two big-endian bytes. For example, 0x05
        // 0x00 0x14 is an I32-coded field with id 20.
        if ((b >> 4) == 0) {
            if (remaining() < 2) return fail_eof();
            id = static_cast<std::int16_t>(load_be16(p_));
            p_ += 2;
        } else {
            // Adds in uint16 so a large last id wraps rather than overflowing int16. For example,
            // last id 3 with byte 0x25 gives id 5.
            id = static_cast<std::int16_t>(static_cast<std::uint16_t>(ids_.top()) + (b >> 4));
        }
        // Every header, whether long or short form, becomes the base for the next delta.
        ids_.set_top(id);
        if (code > CompactType::STRUCT) return fail(InvalidFieldType{});
        // The bool value lives in the type code, so it is stored here and read_bool returns it
        // without consuming a byte.
        if (code == CompactType::BOOLEAN_TRUE) pending_bool_ = 1;
        if (code == CompactType::BOOLEAN_FALSE) pending_bool_ = 0;
        return FieldHeader{id, compact_detail::kCodeToTType[code]};
    }

    // Sets use this same header. The high nibble holds counts 0 to 14 directly; 15 means a zigzag
    // varint count follows. For example, 0x35 is three elements of code 5.
    PResult<ListHeader> read_list_begin() {
        if (p_ == end_) return fail_eof();
        const std::uint8_t b = *p_++;
        const std::uint8_t code = b & 0x0f;
        if (code > CompactType::STRUCT) return fail(InvalidFieldType{});
        std::int32_t count = b >> 4;
        if (b >= 0xf0) {
            auto u = read_varint32();
            if (!u) return fail(std::move(u.error()));
            count = compact_detail::unzigzag32(*u);
        }
        return ListHeader{compact_detail::kCodeToTType[code], count};
    }
    PResult<void> read_list_end() { return {}; }

    // The count comes first. A zero count has no type byte after it and yields an all-zero header.
    PResult<MapHeader> read_map_begin() {
        auto u = read_varint32();
        if (!u) return fail(std::move(u.error()));
        const std::int32_t count = compact_detail::unzigzag32(*u);
        if (count == 0) return MapHeader{0, 0, 0};
        if (p_ == end_) return fail_eof();
        const std::uint8_t b = *p_++;
        // Key code is the high nibble, value code the low nibble, matching write_map_begin.
        const std::uint8_t k = b >> 4, v = b & 0x0f;
        if (k > CompactType::STRUCT || v > CompactType::STRUCT) return fail(InvalidFieldType{});
        return MapHeader{compact_detail::kCodeToTType[k], compact_detail::kCodeToTType[v], count};
    }
    PResult<void> read_map_end() { return {}; }

    // Takes the value stored by a bool field header if one is waiting. Otherwise it reads one
    // byte, as for list, set or map elements.
    PResult<bool> read_bool() {
        if (pending_bool_ >= 0) {
            const bool v = pending_bool_ == 1;
            pending_bool_ = -1;
            return v;
        }
        if (p_ == end_) return fail_eof();
        // Any byte other than BOOLEAN_TRUE reads as false.
        return *p_++ == CompactType::BOOLEAN_TRUE;
    }
    PResult<std::int8_t> read_byte() {
        if (p_ == end_) return fail_eof();
        return static_cast<std::int8_t>(*p_++);
    }
    PResult<std::int16_t> read_i16() {
        auto u = read_varint32();
        if (!u) return fail(std::move(u.error()));
        // Decoded as a 32-bit zigzag varint and then narrowed to 16 bits.
        return static_cast<std::int16_t>(compact_detail::unzigzag32(*u));
    }
    PResult<std::int32_t> read_i32() {
        auto u = read_varint32();
        if (!u) return fail(std::move(u.error()));
        return compact_detail::unzigzag32(*u);
    }
    PResult<std::int64_t> read_i64() {
        auto u = read_varint64();
        if (!u) return fail(std::move(u.error()));
        return compact_detail::unzigzag64(*u);
    }
    PResult<double> read_double() {
        if (remaining() < 8) return fail_eof();
        // load_be64 gives the value's bits in host order; bit_cast reinterprets them as a double
        // without conversion.
        const auto v = std::bit_cast<double>(load_be64(p_));
        p_ += 8;
        return v;
    }

    /// Text viewing the input; valid as long as the input is.
    PResult<std::string_view> read_string() {
        auto b = read_binary();
        if (!b) return fail(std::move(b.error()));
        return as_utf8(b->data(), b->size());
    }

    // Consumes the length and bytes just as read_string does, but skips the as_utf8 step.
    PResult<void> skip_string() {
        auto b = read_binary();
        if (!b) return fail(std::move(b.error()));
        return {};
    }

    /// Bytes viewing the input; valid as long as the input is.
    PResult<Bytes> read_binary() {
        auto u = read_varint32();
        if (!u) return fail(std::move(u.error()));
        const std::int32_t len = compact_detail::unzigzag32(*u);
        // A negative length, or one longer than what is left, fails before the cursor moves.
        if (len < 0 || static_cast<std::size_t>(len) > remaining()) return fail_eof();
        const std::uint8_t* s = p_;
        p_ += len;
        return Bytes(s, static_cast<std::size_t>(len));
    }

private:
    // Varints have no length limit; group k lands at bit 7k modulo the width.
    PResult<std::uint32_t> read_varint32() {
        // Fast path for single-byte varints. Otherwise groups accumulate low first: 0xAC 0x02
        // gives 0x2C | (2<<7) = 300.
        if (p_ != end_ && *p_ < 0x80) return *p_++;
        std::uint32_t acc = 0;
        unsigned shift = 0;
        for (;;) {
            if (p_ == end_) return fail_eof();
            const std::uint8_t b = *p_++;
            acc |= static_cast<std::uint32_t>(b & 0x7f) << shift;
            if (!(b & 0x80)) return acc;
            shift = (shift + 7) & 31;
        }
    }
    PResult<std::uint64_t> read_varint64() {
        if (p_ != end_ && *p_ < 0x80) return *p_++;
        std::uint64_t acc = 0;
        unsigned shift = 0;
        for (;;) {
            if (p_ == end_) return fail_eof();
            const std::uint8_t b = *p_++;
            acc |= static_cast<std::uint64_t>(b & 0x7f) << shift;
            if (!(b & 0x80)) return acc;
            shift = (shift + 7) & 63;
        }
    }

    // Tracks the last field id per open struct, for delta decoding.
    compact_detail::FieldIdStack ids_;
    const std::uint8_t* begin_;
    const std::uint8_t* p_;
    const std::uint8_t* end_;
    std::int8_t pending_bool_ = -1;  // -1 none, else the value of the last bool field header
};

/// Appends compact-encoded items to a caller-owned buffer.
class CompactProtocolWriter {
public:
    // Keeps a pointer to out, so the buffer must outlive the writer.
    explicit CompactProtocolWriter(ByteBuffer& out) noexcept : out_(&out) {}

    PResult<void> write_message_begin(const MessageHeader& h) {
        // The name length is checked before any byte is written, so a failure leaves out
        // unchanged.
        auto len = check_wire_length(h.name.size(), WireItem::String);
        if (!len) return fail(std::move(len.error()));
        std::uint8_t* p = out_->prepare(2);
        p[0] = COMPACT_PROTOCOL_ID;
        p[1] = static_cast<std::uint8_t>((h.message_type << 5) | COMPACT_VERSION);
        out_->commit(2);
        put_varint32(compact_detail::zigzag32(h.seqid));
        put_varint32(compact_detail::zigzag32(*len));
        out_->append(h.name);
        return {};
    }
    PResult<void> write_message_end() { return {}; }

    // Must pair with write_struct_end so later field deltas are computed against the right struct.
    PResult<void> write_struct_begin() {
        ids_.push();
        return {};
    }
    PResult<void> write_struct_end() {
        ids_.pop();
        return {};
    }

    PResult<void> write_field_begin(const FieldHeader& h) {
        if (ids_.empty()) return fail(compact_detail::field_outside_struct());
        // The bool value becomes the header's type code, so the header is held back until
        // write_bool supplies it. write_bool must therefore be the next call after a bool field
        // header.
        if (h.field_ttype == TType::BOOL) {
            pending_bool_ = true;
            pending_id_ = h.field_id;
            return {};
        }
        const std::uint8_t code = compact_detail::code_of(h.field_ttype);
        // A code-less type, or STOP, would be read back as something else.
        if (code == compact_detail::kNoCode || code == 0) return fail(InvalidType{h.field_ttype});
        // Code 0 and kNoCode were rejected just above, so only codes 3 to 12 reach the header.
        put_field_header(h.field_id, code);
        return {};
    }
    PResult<void> write_field_stop() {
        // A single zero byte, which read_field_begin takes as STOP. The struct's ids are left
        // alone until write_struct_end.
        out_->push(0);
        return {};
    }

    PResult<void> write_list_begin(const ListHeader& h) {
        // BOOL elements get BOOLEAN_TRUE as their element code; each element is then a full byte
        // written by write_bool.
        const std::uint8_t code = element_code(h.element_ttype);
        if (code == compact_detail::kNoCode) return fail(InvalidType{h.element_ttype});
        // Negative counts take the long form too, so they read back as written.
        if (h.count >= 0 && h.count <= 14) {
            // For example, count 3 with code 5 packs into 0x35.
            out_->push(static_cast<std::uint8_t>((h.count << 4) | code));
        } else {
            out_->push(static_cast<std::uint8_t>(0xf0 | code));
            put_varint32(compact_detail::zigzag32(h.count));
        }
        return {};
    }
    PResult<void> write_list_end() { return {}; }

    PResult<void> write_map_begin(const MapHeader& h) {
        // A zero count is a single zero byte with no type byte, which read_map_begin turns back
        // into an all-zero header.
        if (h.count == 0) {
            out_->push(0);
            return {};
        }
        const std::uint8_t k = element_code(h.key_ttype), v = element_code(h.value_ttype);
        if (k == compact_detail::kNoCode) return fail(InvalidType{h.key_ttype});
        if (v == compact_detail::kNoCode) return fail(InvalidType{h.value_ttype});
        put_varint32(compact_detail::zigzag32(h.count));
        out_->push(static_cast<std::uint8_t>((k << 4) | v));
        return {};
    }
    PResult<void> write_map_end() { return {}; }

    PResult<void> write_bool(bool v) {
        const std::uint8_t code = v ? CompactType::BOOLEAN_TRUE : CompactType::BOOLEAN_FALSE;
        // With a held-back header, the header byte itself carries the value. Otherwise (list, set
        // or map element) one code byte is written.
        if (pending_bool_) {
            pending_bool_ = false;
            put_field_header(pending_id_, code);
        } else {
            out_->push(code);
        }
        return {};
    }
    PResult<void> write_byte(std::int8_t v) {
        out_->push(static_cast<std::uint8_t>(v));
        return {};
    }
    PResult<void> write_i16(std::int16_t v) {
        // The int16 sign-extends into zigzag32, so -1 encodes as 1, exactly as for write_i32.
        put_varint32(compact_detail::zigzag32(v));
        return {};
    }
    PResult<void> write_i32(std::int32_t v) {
        put_varint32(compact_detail::zigzag32(v));
        return {};
    }
    PResult<void> write_i64(std::int64_t v) {
        put_varint64(compact_detail::zigzag64(v));
        return {};
    }
    PResult<void> write_double(double v) {
        // Writes straight into eight prepared bytes, then commits them.
        store_be64(out_->prepare(8), std::bit_cast<std::uint64_t>(v));
        out_->commit(8);
        return {};
    }
    PResult<void> write_string(std::string_view s) {
        return write_bytes(s.data(), s.size(), WireItem::String);
    }
    PResult<void> write_binary(Bytes b) { return write_bytes(b.data(), b.size(), WireItem::Binary); }

private:
    static std::uint8_t element_code(std::uint8_t ttype) noexcept {
        return ttype == TType::BOOL ? CompactType::BOOLEAN_TRUE : compact_detail::code_of(ttype);
    }

    // Trace: last id 3 and id 5 give gap 1, written as one byte ((1+1)<<4)|code. An id not above
    // the last id wraps gap to a large value, so it takes the three-byte long form. The largest
    // short-form delta is 15 (gap 14).
    void put_field_header(std::int16_t id, std::uint8_t code) {
        const std::int16_t last = ids_.top();
        const auto gap = static_cast<std::uint16_t>(static_cast<std::uint16_t>(id) -
                                                    static_cast<std::uint16_t>(last) - 1);
        if (gap <= 14) {
            out_->push(static_cast<std::uint8_t>(((gap + 1) << 4) | code));
        } else {
            std::uint8_t* p = out_->prepare(3);
            p[0] = code;
            store_be16(p + 1, static_cast<std::uint16_t>(id));
            out_->commit(3);
        }
        // Updated in both forms, mirroring read_field_begin, so reader and writer agree on every
        // later delta.
        ids_.set_top(id);
    }

    void put_varint32(std::uint32_t v) {
        // Five bytes cover a 32-bit value in 7-bit groups; only the n bytes used are committed.
        // Example: 300 becomes 0xAC 0x02.
        std::uint8_t* p = out_->prepare(5);
        std::size_t n = 0;
        while (v >= 0x80) {
            p[n++] = static_cast<std::uint8_t>(v | 0x80);
            v >>= 7;
        }
        p[n++] = static_cast<std::uint8_t>(v);
        out_->commit(n);
    }
    void put_varint64(std::uint64_t v) {
        // Ten 7-bit groups cover 64 bits.
        std::uint8_t* p = out_->prepare(10);
        std::size_t n = 0;
        while (v >= 0x80) {
            p[n++] = static_cast<std::uint8_t>(v | 0x80);
            v >>= 7;
        }
        p[n++] = static_cast<std::uint8_t>(v);
        out_->commit(n);
    }

    PResult<void> write_bytes(const void* data, std::size_t n, WireItem what) {
        // The length is validated before anything is written, so a too-long string or binary
        // leaves out unchanged.
        auto len = check_wire_length(n, what);
        if (!len) return fail(std::move(len.error()));
        put_varint32(compact_detail::zigzag32(*len));
        out_->append(data, n);
        return {};
    }

    compact_detail::FieldIdStack ids_;
    ByteBuffer* out_;
    // Id of the bool field whose header waits for write_bool; it is meaningful only while
    // pending_bool_ is set.
    std::int16_t pending_id_ = 0;
    bool pending_bool_ = false;
};

// Compile-time check that each class provides everything the generic protocol concepts require.
static_assert(TInputProtocol<CompactProtocolReader>);
static_assert(TOutputProtocol<CompactProtocolWriter>);

}  // namespace quillwire::protocol

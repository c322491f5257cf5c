// Wire vocabulary shared by the three protocols: type ids, header records,
// errors, the output buffer and the reader/writer concepts.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

namespace quillwire::protocol {

/// One-byte wire type identifiers.
namespace TType {
inline constexpr std::uint8_t STOP = 0;
inline constexpr std::uint8_t BOOL = 2;
inline constexpr std::uint8_t BYTE = 3;
inline constexpr std::uint8_t DOUBLE = 4;
inline constexpr std::uint8_t I16 = 6;
inline constexpr std::uint8_t I32 = 8;
inline constexpr std::uint8_t I64 = 10;
inline constexpr std::uint8_t STRING = 11;
inline constexpr std::uint8_t STRUCT = 12;
inline constexpr std::uint8_t MAP = 13;
inline constexpr std::uint8_t SET = 14;
inline constexpr std::uint8_t LIST = 15;
}  // namespace TType

/// True for the ids a reader accepts as a type byte: 0-4, 6, 8, 10-15.
constexpr bool is_known_ttype(std::uint8_t t) noexcept {
    return t <= 15 && t != 5 && t != 7 && t != 9;
}

namespace MessageType {
inline constexpr std::uint8_t CALL = 1;
inline constexpr std::uint8_t REPLY = 2;
inline constexpr std::uint8_t EXCEPTION = 3;
inline constexpr std::uint8_t ONEWAY = 4;
}  // namespace MessageType

struct MessageHeader {
    std::string name;
    std::uint8_t message_type = 0;
    std::int32_t seqid = 0;
    bool operator==(const MessageHeader&) const = default;
};

struct FieldHeader {
    std::int16_t field_id = 0;
    std::uint8_t field_ttype = 0;
    bool operator==(const FieldHeader&) const = default;
};

struct ListHeader {
    std::uint8_t element_ttype = 0;
    std::int32_t count = 0;
    bool operator==(const ListHeader&) const = default;
};

struct MapHeader {
    std::uint8_t key_ttype = 0;
    std::uint8_t value_ttype = 0;
    std::int32_t count = 0;
    bool operator==(const MapHeader&) const = default;
};

/// Kinds of I/O error that the system distinguishes.
enum class IoErrorKind {
    UnexpectedEof,
    InvalidData,
    InvalidInput,
    OutOfMemory,
    Os,     // from the operating system; os_code holds errno
    Other,
};

/// An I/O error: a kind and a message; OS errors also carry errno.
struct IoError {
    IoErrorKind kind = IoErrorKind::Other;
    std::string message;
    int os_code = 0;

    /// The message, with " (os error N)" appended for OS errors.
    std::string to_string() const {
        if (kind == IoErrorKind::Os)
            return message + " (os error " + std::to_string(os_code) + ")";
        return message;
    }

    static IoError eof() { return {IoErrorKind::UnexpectedEof, "failed to fill whole buffer"}; }
    static IoError invalid_data(std::string m) { return {IoErrorKind::InvalidData, std::move(m)}; }
    static IoError invalid_input(std::string m) { return {IoErrorKind::InvalidInput, std::move(m)}; }
    static IoError other(std::string m) { return {IoErrorKind::Other, std::move(m)}; }
    static IoError out_of_memory() { return {IoErrorKind::OutOfMemory, "memory allocation failed"}; }
    static IoError from_errno(int code) {
        return {IoErrorKind::Os, std::generic_category().message(code), code};
    }
    static IoError from_error_code(const std::error_code& ec) {
        if (ec.category() == std::generic_category() || ec.category() == std::system_category())
            return from_errno(ec.value());
        return other(ec.message());
    }
};

struct InvalidType {
    std::uint8_t byte;
};
struct InvalidFieldType {};
/// A value nested deeper than the writer's format can be read back.
struct DepthExceeded {};

/// Text of the errors for nesting past a bound.
inline constexpr std::string_view kDepthExceeded = "Maximum nesting depth exceeded";

/// Failure of one protocol step.
struct ProtocolError {
    std::variant<IoError, InvalidType, InvalidFieldType, DepthExceeded> v;

    ProtocolError(IoError e) : v(std::move(e)) {}
    ProtocolError(InvalidType e) : v(e) {}
    ProtocolError(InvalidFieldType e) : v(e) {}
    ProtocolError(DepthExceeded e) : v(e) {}

    /// Display text: "IO error: {}", "Invalid type: {}", "Invalid field type"
    /// or kDepthExceeded.
    std::string to_string() const {
        if (auto* io = std::get_if<IoError>(&v)) return "IO error: " + io->to_string();
        if (auto* t = std::get_if<InvalidType>(&v)) return "Invalid type: " + std::to_string(t->byte);
        if (std::holds_alternative<DepthExceeded>(v)) return std::string(kDepthExceeded);
        return "Invalid field type";
    }

    /// The I/O error form: Io unchanged, DepthExceeded invalid input, the
    /// others invalid data with their text.
    IoError to_io_error() const& {
        if (auto* io = std::get_if<IoError>(&v)) return *io;
        if (std::holds_alternative<DepthExceeded>(v)) return IoError::invalid_input(to_string());
        return IoError::invalid_data(to_string());
    }
    IoError to_io_error() && {
        if (auto* io = std::get_if<IoError>(&v)) return std::move(*io);
        if (std::holds_alternative<DepthExceeded>(v)) return IoError::invalid_input(to_string());
        return IoError::invalid_data(to_string());
    }
};

template <class T>
using PResult = std::expected<T, ProtocolError>;

inline std::unexpected<ProtocolError> fail(ProtocolError e) { return std::unexpected(std::move(e)); }
inline std::unexpected<ProtocolError> fail_eof() { return fail(IoError::eof()); }

/// Deepest nesting of structs, lists, sets and maps that is ever read, below
/// a message body (the deepest container type the IDL accepts).
inline constexpr int kMaxNesting = 64;

/// Largest length or count that fits the signed 32-bit wire field.
inline constexpr std::size_t kMaxWireLength = 0x7fffffff;

/// Growable output buffer; appends do not zero-fill.
class ByteBuffer {
public:
    ByteBuffer() = default;
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;
    ByteBuffer(ByteBuffer&& o) noexcept
        : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)),
          cap_(std::exchange(o.cap_, 0)) {}
    ByteBuffer& operator=(ByteBuffer&& o) noexcept {
        if (this != &o) {
            std::free(data_);
            data_ = std::exchange(o.data_, nullptr);
            size_ = std::exchange(o.size_, 0);
            cap_ = std::exchange(o.cap_, 0);
        }
        return *this;
    }
    ~ByteBuffer() { std::free(data_); }

    const std::uint8_t* data() const noexcept { return data_; }
    std::uint8_t* data() noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return cap_; }
    bool empty() const noexcept { return size_ == 0; }
    std::span<const std::uint8_t> span() const noexcept { return {data_, size_}; }
    std::string_view view() const noexcept { return {reinterpret_cast<const char*>(data_), size_}; }
    void clear() noexcept { size_ = 0; }

    void reserve(std::size_t n) {
        if (n > cap_) grow_to(n);
    }
    /// Room for n more bytes; returns where they go. Commit with commit(n).
    std::uint8_t* prepare(std::size_t n) {
        if (cap_ - size_ < n) grow_to(size_ + n);
        return data_ + size_;
    }
    void commit(std::size_t n) noexcept { size_ += n; }
    void push(std::uint8_t b) {
        if (size_ == cap_) grow_to(size_ + 1);
        data_[size_++] = b;
    }
    void append(const void* p, std::size_t n) {
        if (n == 0) return;
        std::memcpy(prepare(n), p, n);
        size_ += n;
    }
    void append(std::string_view s) { append(s.data(), s.size()); }
    void append(std::span<const std::uint8_t> s) { append(s.data(), s.size()); }
    /// Drops bytes from the end (used to undo a partial write).
    void truncate(std::size_t n) noexcept {
        if (n < size_) size_ = n;
    }

private:
    void grow_to(std::size_t need) {
        std::size_t cap = cap_ ? cap_ : 64;
        while (cap < need) cap = cap > (SIZE_MAX / 2) ? need : cap * 2;
        void* p = std::realloc(data_, cap);
        if (!p) throw std::bad_alloc();
        data_ = static_cast<std::uint8_t*>(p);
        cap_ = cap;
    }

    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t cap_ = 0;
};

/// Bytes as read from the input. Binary and compact readers return views
/// into the message; the JSON reader returns views into its own scratch
/// storage. A view stays valid until the next read on the same reader.
using Bytes = std::span<const std::uint8_t>;

/// Reader of one whole message held in memory.
template <class R>
concept TInputProtocol = requires(R& r) {
    { r.read_message_begin() } -> std::same_as<PResult<MessageHeader>>;
    { r.read_struct_begin() } -> std::same_as<PResult<void>>;
    { r.read_struct_end() } -> std::same_as<PResult<void>>;
    { r.read_field_begin() } -> std::same_as<PResult<FieldHeader>>;
    { r.read_list_begin() } -> std::same_as<PResult<ListHeader>>;
    { r.read_list_end() } -> std::same_as<PResult<void>>;
    { r.read_map_begin() } -> std::same_as<PResult<MapHeader>>;
    { r.read_map_end() } -> std::same_as<PResult<void>>;
    { r.read_bool() } -> std::same_as<PResult<bool>>;
    { r.read_byte() } -> std::same_as<PResult<std::int8_t>>;
    { r.read_i16() } -> std::same_as<PResult<std::int16_t>>;
    { r.read_i32() } -> std::same_as<PResult<std::int32_t>>;
    { r.read_i64() } -> std::same_as<PResult<std::int64_t>>;
    { r.read_double() } -> std::same_as<PResult<double>>;
    { r.read_string() } -> std::same_as<PResult<std::string_view>>;  // UTF-8 checked
    { r.read_binary() } -> std::same_as<PResult<Bytes>>;
    /// Consumes a STRING value without checking its text: an unknown field may hold any bytes.
    { r.skip_string() } -> std::same_as<PResult<void>>;
    /// Bytes not yet consumed: a bound for counts read from the data.
    { r.remaining() } -> std::same_as<std::size_t>;
};

/// Writer appending to a caller-owned ByteBuffer.
template <class W>
concept TOutputProtocol = requires(W& w, const MessageHeader& mh, const FieldHeader& fh,
                                   const ListHeader& lh, const MapHeader& mph, std::string_view s,
                                   Bytes b) {
    { w.write_message_begin(mh) } -> std::same_as<PResult<void>>;
    { w.write_message_end() } -> std::same_as<PResult<void>>;
    { w.write_struct_begin() } -> std::same_as<PResult<void>>;
    { w.write_struct_end() } -> std::same_as<PResult<void>>;
    { w.write_field_begin(fh) } -> std::same_as<PResult<void>>;
    { w.write_field_stop() } -> std::same_as<PResult<void>>;
    { w.write_list_begin(lh) } -> std::same_as<PResult<void>>;
    { w.write_list_end() } -> std::same_as<PResult<void>>;
    { w.write_map_begin(mph) } -> std::same_as<PResult<void>>;
    { w.write_map_end() } -> std::same_as<PResult<void>>;
    { w.write_bool(true) } -> std::same_as<PResult<void>>;
    { w.write_byte(std::int8_t{}) } -> std::same_as<PResult<void>>;
    { w.write_i16(std::int16_t{}) } -> std::same_as<PResult<void>>;
    { w.write_i32(std::int32_t{}) } -> std::same_as<PResult<void>>;
    { w.write_i64(std::int64_t{}) } -> std::same_as<PResult<void>>;
    { w.write_double(0.0) } -> std::same_as<PResult<void>>;
    { w.write_string(s) } -> std::same_as<PResult<void>>;
    { w.write_binary(b) } -> std::same_as<PResult<void>>;
};

}  // namespace quillwire::protocol

// Byte-level helpers shared by the binary and compact protocols.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "protocol/types.h"

namespace quillwire::protocol {

/// Big-endian loads from unaligned memory.
inline std::uint16_t load_be16(const std::uint8_t* p) noexcept {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return std::byteswap(v);
}
inline std::uint32_t load_be32(const std::uint8_t* p) noexcept {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return std::byteswap(v);
}
inline std::uint64_t load_be64(const std::uint8_t* p) noexcept {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return std::byteswap(v);
}

/// Big-endian stores to unaligned memory.
inline void store_be16(std::uint8_t* p, std::uint16_t v) noexcept {
    v = std::byteswap(v);
    std::memcpy(p, &v, 2);
}
inline void store_be32(std::uint8_t* p, std::uint32_t v) noexcept {
    v = std::byteswap(v);
    std::memcpy(p, &v, 4);
}
inline void store_be64(std::uint8_t* p, std::uint64_t v) noexcept {
    v = std::byteswap(v);
    std::memcpy(p, &v, 8);
}

/// What a length or count measures, for the over-length error text.
enum class WireItem : std::uint8_t { String, Binary, Container, Message };

/// The invalid-input error for an item too long for a signed 32-bit length.
IoError length_overflow_error(WireItem what, std::size_t n);

/// n as a wire length, or an error when it exceeds 2,147,483,647.
inline PResult<std::int32_t> check_wire_length(std::size_t n, WireItem what) {
    if (n > kMaxWireLength) [[unlikely]]
        return fail(length_overflow_error(what, n));
    return static_cast<std::int32_t>(n);
}

/// The first UTF-8 fault in s, with its index and length, or nothing.
std::optional<IoError> utf8_error(const std::uint8_t* s, std::size_t n);

/// Has simdutf pick its implementation for this CPU now, which it does on
/// first use inside function-local statics that a fork from another
/// thread could catch half made.
void pick_utf8_validator() noexcept;

/// True when the n bytes at s are all ASCII; meant for short strings.
inline bool short_ascii(const std::uint8_t* s, std::size_t n) noexcept {
    std::uint8_t acc = 0;
    for (std::size_t i = 0; i < n; ++i) acc |= s[i];
    return acc < 0x80;
}

/// s as text when it is valid UTF-8, else an invalid-data error.
inline PResult<std::string_view> as_utf8(const std::uint8_t* s, std::size_t n) {
    // Short ASCII text, the common case, skips the library call.
    if (!(n <= 32 && short_ascii(s, n)))
        if (auto e = utf8_error(s, n)) [[unlikely]]
            return fail(std::move(*e));
    return std::string_view(reinterpret_cast<const char*>(s), n);
}

}  // namespace quillwire::protocol

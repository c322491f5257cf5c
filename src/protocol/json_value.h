// JSON value tree, parser, compact writer and base64: the one place that
// knows which JSON and base64 libraries are in use.
#pragma once

#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/types.h"

namespace quillwire::protocol {

struct JsonValue;
using JsonArray = std::vector<JsonValue>;
/// Members sorted byte-wise by name; a repeated name keeps the last value.
using JsonObject = std::map<std::string, JsonValue, std::less<>>;

/// One JSON value. Numbers keep how they were written: a non-negative
/// integer is u64, a negative one i64, anything else (fraction, exponent,
/// an integer beyond the 64-bit range) f64.
struct JsonValue {
    using Storage = std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double,
                                 std::string, JsonArray, JsonObject>;
    Storage v = nullptr;

    JsonValue() = default;
    JsonValue(std::nullptr_t) {}
    JsonValue(bool b) : v(b) {}
    JsonValue(std::uint64_t n) : v(n) {}
    JsonValue(std::int64_t n) : v(n) {}
    JsonValue(double d) : v(d) {}
    JsonValue(std::string s) : v(std::move(s)) {}
    JsonValue(const char* s) : v(std::string(s)) {}
    JsonValue(JsonArray a) : v(std::move(a)) {}
    JsonValue(JsonObject o) : v(std::move(o)) {}

    /// A signed integer held the way the parser would hold it (u64 when >= 0).
    static JsonValue integer(std::int64_t n) {
        return n >= 0 ? JsonValue(static_cast<std::uint64_t>(n)) : JsonValue(n);
    }

    bool is_null() const noexcept { return std::holds_alternative<std::nullptr_t>(v); }
    bool is_integer() const noexcept {
        return std::holds_alternative<std::uint64_t>(v) || std::holds_alternative<std::int64_t>(v);
    }
    bool is_number() const noexcept { return is_integer() || std::holds_alternative<double>(v); }
    const bool* as_bool() const noexcept { return std::get_if<bool>(&v); }
    const std::string* as_string() const noexcept { return std::get_if<std::string>(&v); }
    const JsonArray* as_array() const noexcept { return std::get_if<JsonArray>(&v); }
    const JsonObject* as_object() const noexcept { return std::get_if<JsonObject>(&v); }
    /// The integer as i64 when it is one in [-2^63, 2^63-1].
    std::optional<std::int64_t> as_i64() const noexcept {
        if (auto* i = std::get_if<std::int64_t>(&v)) return *i;
        if (auto* u = std::get_if<std::uint64_t>(&v); u && *u <= 0x7fffffffffffffffULL)
            return static_cast<std::int64_t>(*u);
        return std::nullopt;
    }
    /// Any number converted to the nearest double.
    std::optional<double> as_double() const noexcept {
        if (auto* d = std::get_if<double>(&v)) return *d;
        if (auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
        if (auto* u = std::get_if<std::uint64_t>(&v)) return static_cast<double>(*u);
        return std::nullopt;
    }

    bool operator==(const JsonValue&) const = default;
};

/// Deepest nesting of arrays and objects that parse_json accepts.
inline constexpr std::size_t kJsonMaxDepth = 128;

/// Parses exactly one JSON value; only space, tab, LF and CR may follow it.
/// A NUL byte or a leading byte-order mark is refused. The error is a short
/// text ending in "at line L column C".
std::expected<JsonValue, std::string> parse_json(std::string_view text);

/// Appends the compact JSON text of v. Doubles use the shortest digits that
/// read back the same (1.0, 0.1, 1e16, 1.5e-7, -0.0); a non-finite double is
/// written as null.
void append_json(std::string& out, const JsonValue& v);
void append_json(ByteBuffer& out, const JsonValue& v);
/// The compact JSON text of v.
std::string to_json_text(const JsonValue& v);

/// Standard base64 with "=" padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);
/// Strict standard base64 (padding required, unused trailing bits zero, no
/// whitespace) into out, replacing its contents. The error names the fault,
/// e.g. "Invalid symbol 32, offset 3.", "Invalid padding",
/// "Invalid last symbol 66, offset 3.".
std::expected<void, std::string> base64_decode(std::string_view text,
                                               std::vector<std::uint8_t>& out);

/// Signed decimal: optional + or -, then one or more digits only, in range.
template <std::signed_integral T>
std::optional<T> parse_decimal(std::string_view s) noexcept {
    bool neg = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        neg = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    // Accumulate the magnitude as unsigned so that the minimum value fits.
    using U = std::make_unsigned_t<T>;
    const U limit = neg ? U(U(std::numeric_limits<T>::max()) + 1) : U(std::numeric_limits<T>::max());
    U mag = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const U d = U(c - '0');
        if (mag > U((limit - d) / 10)) return std::nullopt;
        mag = U(mag * 10 + d);
    }
    if (neg) return static_cast<T>(U(0) - mag);
    return static_cast<T>(mag);
}

/// Floating-point text: optional sign, then decimal digits with an optional
/// fraction and exponent, or inf, infinity or nan in any case. Out-of-range
/// magnitudes give infinity or zero.
std::optional<double> parse_float_text(std::string_view s) noexcept;

}  // namespace quillwire::protocol

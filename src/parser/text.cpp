#include "parser/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace quillwire::parser {
namespace {

struct CodeRange {
    char32_t first;
    char32_t last;
};

#include "unicode_tables.inc"

template <std::size_t N>
bool in_ranges(const CodeRange (&table)[N], char32_t c) noexcept {
    // upper_bound finds the first range starting after c. The range before it is the last one
    // starting at or before c, and c matches only if it is no greater than that range's last. The
    // tables must be sorted by first and must not overlap.
    auto it = std::upper_bound(std::begin(table), std::end(table), c,
                               [](char32_t v, const CodeRange& r) { return v < r.first; });
    return it != std::begin(table) && c <= std::prev(it)->last;
}

constexpr char kHex[] = "0123456789abcdef";

// Hex digits are collected least significant first and emitted in reverse, so 0x1F becomes "1f".
// The do-while makes 0 print as "0".
void append_hex(std::string& out, std::uint32_t v) {
    char buf[8];
    int n = 0;
    do {
        buf[n++] = kHex[v & 0xF];
        v >>= 4;
    } while (v != 0);
    while (n > 0) out.push_back(buf[--n]);
}

}  // namespace

bool is_unicode_alnum(char32_t c) noexcept {
    if (c < 0x80) return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
    return in_ranges(kAlnumRanges, c);
}

bool is_printable(char32_t c) noexcept {
    if (c < 0x80) return c >= 0x20 && c < 0x7F;
    return !in_ranges(kUnprintableRanges, c);
}

bool is_unicode_whitespace(char32_t c) noexcept {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
        case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view unicode_version() noexcept { return kUnicodeVersion; }

// The lead byte gives the sequence length and its payload bits, and each continuation byte shifts
// in six more bits: E2 82 AC goes 0x2, then 0x82, then 0x20AC. A bad lead byte, truncation, a
// non-continuation byte, an overlong form, a value past U+10FFFF or a surrogate all give U+FFFD of
// size 1, so decoding resumes at the next byte.
Utf8Char decode_utf8(std::string_view s, std::size_t i) noexcept {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned b0 = byte(i);
    if (b0 < 0x80) return {b0, 1};
    std::size_t n;
    char32_t c;
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        n = 2, c = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        n = 3, c = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        n = 4, c = b0 & 0x07, min = 0x10000;
    } else {
        return {0xFFFD, 1};
    }
    if (s.size() - i < n) return {0xFFFD, 1};
    for (std::size_t k = 1; k < n; ++k) {
        const unsigned b = byte(i + k);
        if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
        c = (c << 6) | (b & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {0xFFFD, 1};
    return {c, n};
}

void append_debug_str(std::string& out, std::string_view s) {
    out.push_back('"');
    std::size_t i = 0;
    while (i < s.size()) {
        // Copy the run of plain printable ASCII in one go.
        std::size_t j = i;
        while (j < s.size()) {
            const auto b = static_cast<unsigned char>(s[j]);
            if (b < 0x20 || b >= 0x7F || b == '"' || b == '\\') break;
            ++j;
        }
        out.append(s.substr(i, j - i));
        i = j;
        if (i == s.size()) break;
        const Utf8Char ch = decode_utf8(s, i);
        switch (ch.code) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case 0: out += "\\0"; break;
            default:
                if (is_printable(ch.code)) {
                    // An invalid byte also decodes to U+FFFD, so the three-byte encoding of U+FFFD
                    // is written instead of the raw byte. A real U+FFFD in the input has size 3
                    // and is copied.
                    if (ch.code == 0xFFFD && ch.size == 1)
                        out += "\xEF\xBF\xBD";  // stands in for an invalid byte
                    else
                        out.append(s.substr(i, ch.size));
                } else {
                    out += "\\u{";
                    append_hex(out, ch.code);
                    out.push_back('}');
                }
        }
        i += ch.size;
    }
    out.push_back('"');
}

std::string debug_str(std::string_view s) {
    std::string out;
    append_debug_str(out, s);
    return out;
}

// The sign bit is written before the special cases are tested, so -0.0 prints as "-0.0" and
// negative infinity as "-inf".
void append_debug_double(std::string& out, double d) {
    if (std::isnan(d)) {
        out += "NaN";
        return;
    }
    if (std::signbit(d)) out.push_back('-');
    const double a = std::fabs(d);
    if (std::isinf(a)) {
        out += "inf";
        return;
    }
    if (a == 0) {
        out += "0.0";
        return;
    }
    // Shortest round-trip digits and decimal exponent: d.ddd e±x.
    char buf[64];
    // Scientific to_chars without a precision gives the shortest digits that round-trip, e.g. 2.5
    // as "2.5e+00".
    const auto res = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    const std::size_t epos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, epos))
        if (c != '.') digits.push_back(c);
    const int exp = std::atoi(std::string(sci.substr(epos + 1)).c_str());

    if (a >= 1e16 || a < 1e-4) {
        out.push_back(digits[0]);
        if (digits.size() > 1) {
            out.push_back('.');
            out.append(digits, 1);
        }
        out.push_back('e');
        out += std::to_string(exp);
        return;
    }
    const auto n = static_cast<int>(digits.size());
    // Example: 100 gives digits "1" and exp 2, so it is padded with zeros to "100.0". 2.5 gives
    // "25" and exp 0, so it is split after one digit as "2.5".
    if (exp >= 0) {
        if (n <= exp + 1) {
            out += digits;
            out.append(static_cast<std::size_t>(exp + 1 - n), '0');
            out += ".0";
        } else {
            out.append(digits, 0, static_cast<std::size_t>(exp + 1));
            out.push_back('.');
            out.append(digits, static_cast<std::size_t>(exp + 1));
        }
    } else {
        // Example: 0.00123 gives digits "123" and exp -3, so the output is "0." followed by two
        // zeros and then the digits.
        out += "0.";
        out.append(static_cast<std::size_t>(-exp - 1), '0');
        out += digits;
    }
}

}  // namespace quillwire::parser

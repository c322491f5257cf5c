// Text helpers of the IDL front end: Unicode character classes, UTF-8
// decoding and the debug forms of strings and doubles.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillwire::parser {

/// True for a letter or a number of any script (general categories L* and N*).
bool is_unicode_alnum(char32_t c) noexcept;

/// True for a character that debug text shows as itself.
bool is_printable(char32_t c) noexcept;

/// True for a Unicode White_Space character.
bool is_unicode_whitespace(char32_t c) noexcept;

/// The Unicode version the character tables follow.
std::string_view unicode_version() noexcept;

/// One decoded character and the number of bytes it took.
struct Utf8Char {
    char32_t code = 0;
    std::size_t size = 0;
};

/// Decodes the character at s[i] (i < s.size()); an invalid byte reads as U+FFFD of size 1.
Utf8Char decode_utf8(std::string_view s, std::size_t i) noexcept;

/// Appends s in double quotes with backslash escapes.
void append_debug_str(std::string& out, std::string_view s);

/// s in double quotes with backslash escapes.
std::string debug_str(std::string_view s);

/// Appends d in its shortest round-trip form: 1.0, 2.5, 1e16, 1.5e-7, NaN, inf.
void append_debug_double(std::string& out, double d);

}  // namespace quillwire::parser

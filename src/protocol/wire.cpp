/*
 * Builds the text of over-length errors and reports UTF-8 faults. utf8_error runs simdutf's fast
 * validator first. Only when that validator fails does describe_utf8_fault walk the bytes again,
 * to name the index and length of the first bad sequence. pick_utf8_validator makes one throwaway
 * validation call so that simdutf makes its first-use implementation choice at that moment.
 */
#include "protocol/wire.h"

#include <format>

#include <simdutf.h>

namespace quillwire::protocol {

IoError length_overflow_error(WireItem what, std::size_t n) {
    const char* name = "message";
    const char* unit = "bytes";
    switch (what) {
        case WireItem::String: name = "string"; break;
        case WireItem::Binary: name = "binary"; break;
        // Containers are measured in elements, not bytes; Message keeps both defaults.
        case WireItem::Container: name = "container"; unit = "elements"; break;
        case WireItem::Message: break;
    }
    return IoError::invalid_input(
        std::format("{} length {} exceeds {} {}", name, n, kMaxWireLength, unit));
}

// The result is discarded; only the call's first-use side effect matters.
void pick_utf8_validator() noexcept { [[maybe_unused]] const bool valid = simdutf::validate_utf8("", 0); }

namespace {

bool is_cont(std::uint8_t b) { return (b & 0xc0) == 0x80; }

// Walks s from the start and describes the first bad sequence. The length
// of a broken sequence is its maximal well-formed prefix (at least 1).
IoError describe_utf8_fault(const std::uint8_t* s, std::size_t n) {
    std::size_t i = 0;
    auto bad = [&](std::size_t len) {
        return IoError::invalid_data(
            std::format("invalid utf-8 sequence of {} bytes from index {}", len, i));
    };
    auto incomplete = [&] {
        return IoError::invalid_data(std::format("incomplete utf-8 byte sequence from index {}", i));
    };
    while (i < n) {
        const std::uint8_t b0 = s[i];
        if (b0 < 0x80) {
            ++i;
            continue;
        }
        std::size_t width = 0;
        std::uint8_t lo = 0x80, hi = 0xbf;  // range of the second byte
        if (b0 >= 0xc2 && b0 <= 0xdf) {
            width = 2;
        } else if (b0 >= 0xe0 && b0 <= 0xef) {
            width = 3;
            // These narrowed second-byte ranges reject overlong forms, surrogates and code points
            // above U+10FFFF, per the UTF-8 standard.
            if (b0 == 0xe0) lo = 0xa0;
            if (b0 == 0xed) hi = 0x9f;
        } else if (b0 >= 0xf0 && b0 <= 0xf4) {
            width = 4;
            if (b0 == 0xf0) lo = 0x90;
            if (b0 == 0xf4) hi = 0x8f;
        } else {
            return bad(1);
        }
        if (i + 1 >= n) return incomplete();
        // A lead byte with a bad second byte has no well-formed prefix beyond itself, so the
        // length is 1.
        if (s[i + 1] < lo || s[i + 1] > hi) return bad(1);
        for (std::size_t k = 2; k < width; ++k) {
            if (i + k >= n) return incomplete();
            // For example, E2 82 41 passes the second byte, then fails at k=2, giving a sequence
            // of 2 bytes from index i.
            if (!is_cont(s[i + k])) return bad(k);
        }
        i += width;
    }
    // simdutf and this walk disagree only if one of them is wrong.
    return IoError::invalid_data("invalid utf-8");
}

}  // namespace

std::optional<IoError> utf8_error(const std::uint8_t* s, std::size_t n) {
    const simdutf::result r = simdutf::validate_utf8_with_errors(reinterpret_cast<const char*>(s), n);
    if (r.error == simdutf::error_code::SUCCESS) [[likely]]
        return std::nullopt;
    // The walk restarts at index 0, so the cost of the second pass falls only on invalid input.
    return describe_utf8_fault(s, n);
}

}  // namespace quillwire::protocol

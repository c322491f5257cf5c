// Test helpers: read results and buffers as short text, hex input.
#pragma once

#include <cstdint>
#include <format>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "protocol/types.h"

namespace quillwire::protocol::testing {

/// Bytes from hex text; spaces are ignored.
inline std::vector<std::uint8_t> hex(std::string_view s) {
    std::vector<std::uint8_t> out;
    int hi = -1;
    for (char c : s) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else continue;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(hi << 4 | v));
            hi = -1;
        }
    }
    return out;
}

/// Buffer contents as upper-case hex pairs separated by spaces.
inline std::string to_hex(std::span<const std::uint8_t> b) {
    std::string s;
    for (std::size_t i = 0; i < b.size(); ++i) s += std::format("{}{:02X}", i ? " " : "", b[i]);
    return s;
}

/// A read result as text: the value, or the error's display text.
template <class T>
std::string show(const PResult<T>& r) {
    if (!r) return r.error().to_string();
    if constexpr (std::is_void_v<T>) {
        return "ok";
    } else {
        const T& v = *r;
        if constexpr (std::is_same_v<T, MessageHeader>)
            return std::format("msg {:?} type {} seqid {}", v.name, v.message_type, v.seqid);
        else if constexpr (std::is_same_v<T, FieldHeader>)
            return std::format("field {} type {}", v.field_id, v.field_ttype);
        else if constexpr (std::is_same_v<T, ListHeader>)
            return std::format("list {} x{}", v.element_ttype, v.count);
        else if constexpr (std::is_same_v<T, MapHeader>)
            return std::format("map {}->{} x{}", v.key_ttype, v.value_ttype, v.count);
        else if constexpr (std::is_same_v<T, bool>)
            return v ? "true" : "false";
        else if constexpr (std::is_same_v<T, std::string_view>)
            return std::format("{:?}", v);
        else if constexpr (std::is_same_v<T, Bytes>)
            return "bytes " + to_hex(v);
        else
            return std::format("{}", v);
    }
}

}  // namespace quillwire::protocol::testing

// The one place where a runtime protocol code becomes a static reader or
// writer type.
#pragma once

#include <cstdint>
#include <span>

#include "protocol/binary.h"
#include "protocol/compact.h"
#include "protocol/json.h"

namespace quillwire::protocol {

/// Calls f with a writer of protocol `code` appending to `out`: 0 binary,
/// 1 compact, any other value JSON.
template <class F>
decltype(auto) with_writer(std::uint8_t code, ByteBuffer& out, F&& f) {
    switch (code) {
        case 0: {
            BinaryProtocolWriter w(out);
            return f(w);
        }
        case 1: {
            CompactProtocolWriter w(out);
            return f(w);
        }
        default: {
            JSONProtocolWriter w(out);
            return f(w);
        }
    }
}

/// Calls f with a reader of protocol `code` over `input`, chosen as above.
template <class F>
decltype(auto) with_reader(std::uint8_t code, std::span<const std::uint8_t> input, F&& f) {
    switch (code) {
        case 0: {
            BinaryProtocolReader r(input);
            return f(r);
        }
        case 1: {
            CompactProtocolReader r(input);
            return f(r);
        }
        default: {
            JSONProtocolReader r(input);
            return f(r);
        }
    }
}

}  // namespace quillwire::protocol

// Buffered captures over an in-memory stream: fed whole and in chunks, they
// must agree, take exactly the message's bytes, and a captured binary message
// must never leave the binary reader short of input.
#include <algorithm>
#include <optional>
#include <string>

#include "ops.h"
#include "protocol/binary.h"
#include "protocol/framing.h"

namespace {

using namespace quillwire::protocol;
using fuzz::check;

// Whole-input and chunked feeding are compared with the defaulted ==, so all four fields must
// match exactly.
struct Outcome {
    bool done = false;
    std::size_t used = 0;
    std::optional<std::string> error;
    std::string bytes;
    bool operator==(const Outcome&) const = default;
};

template <class Capture>
Outcome feed(Capture cap, std::span<const std::uint8_t> in, std::size_t chunk) {
    Outcome o;
    // Feeding stops when the input runs out or once the capture reports a complete message. Bytes
    // after that point are never offered.
    while (o.used < in.size() && !cap.done()) {
        const auto part = in.subspan(o.used, std::min(chunk, in.size() - o.used));
        auto n = cap.feed(part);
        if (!n) {
            // Where a failure stops depends on the chunking; only its text must agree.
            Outcome failed;
            failed.error = n.error().to_string();
            return failed;
        }
        // A capture may never claim more bytes than it was offered.
        check(*n <= part.size());
        o.used += *n;
        // Taking less than the whole part is allowed only when the message ends inside it. The
        // leftover bytes would belong to whatever follows.
        if (*n < part.size()) check(cap.done());
    }
    o.done = cap.done();
    // take() is called even when the capture is not done, so a partial capture's bytes also have
    // to agree across chunkings.
    o.bytes = std::string(cap.take().view());
    return o;
}

// Skips one value; gives up with a non-EOF error beyond a fixed depth.
PResult<void> skip(BinaryProtocolReader& r, std::uint8_t t, int depth) {
    // The non-EOF error on deep nesting lets the caller's no-EOF check accept deep nesting, while
    // any short-input failure still aborts the run.
    if (depth > 64) return fail(IoError::other("too deep to check"));
    // ok turns the result of any typed read into a PResult<void> and passes through only its
    // error.
    auto ok = [](auto res) -> PResult<void> {
        if (!res) return fail(res.error());
        return {};
    };
    switch (t) {
        case TType::BOOL: return ok(r.read_bool());
        case TType::BYTE: return ok(r.read_byte());
        case TType::I16: return ok(r.read_i16());
        case TType::I32: return ok(r.read_i32());
        case TType::I64: return ok(r.read_i64());
        case TType::DOUBLE: return ok(r.read_double());
        case TType::STRING: return ok(r.read_binary());
        case TType::STRUCT:
            for (;;) {
                auto h = r.read_field_begin();
                if (!h) return fail(h.error());
                if (h->field_ttype == TType::STOP) return {};
                if (auto s = skip(r, h->field_ttype, depth + 1); !s) return s;
            }
        case TType::MAP: {
            auto h = r.read_map_begin();
            if (!h) return fail(h.error());
            for (std::int32_t i = 0; i < h->count; ++i) {
                if (auto s = skip(r, h->key_ttype, depth + 1); !s) return s;
                if (auto s = skip(r, h->value_ttype, depth + 1); !s) return s;
            }
            return {};
        }
        case TType::SET:
        case TType::LIST: {
            auto h = r.read_list_begin();
            if (!h) return fail(h.error());
            for (std::int32_t i = 0; i < h->count; ++i)
                if (auto s = skip(r, h->element_ttype, depth + 1); !s) return s;
            return {};
        }
        // An unrecognised type id reads nothing and counts as skipped.
        default: return {};
    }
}

bool is_eof(const ProtocolError& e) {
    // Only an IoError of kind UnexpectedEof counts. Other ProtocolError alternatives and other I/O
    // kinds return false.
    auto* io = std::get_if<IoError>(&e.v);
    return io && io->kind == IoErrorKind::UnexpectedEof;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The chunk size runs from 1 to 128. For example, a first byte of 0x07 gives (7 >> 1) + 1 =
    // 4-byte chunks and picks the JSON branch, since its low bit is set.
    const std::size_t chunk = (data[0] >> 1) + 1;
    const std::span<const std::uint8_t> in(data + 1, size - 1);
    const std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
    if (data[0] & 1) {
        // A chunk one byte larger than the input always offers everything in a single call, which
        // gives the reference outcome.
        const Outcome whole = feed(JsonCapture{}, in, in.size() + 1);
        check(feed(JsonCapture{}, in, chunk) == whole);
        if (whole.done) {
            // The captured JSON starts after leading whitespace, yet that whitespace still counts
            // in used. Bytes between start and used must equal the captured text.
            const std::size_t start = text.find_first_not_of(" \t\n\f\r");
            check(start != std::string_view::npos);
            check(text.substr(start, whole.used - start) == whole.bytes);
        }
        return 0;
    }
    const Outcome whole = feed(BinaryCapture(Side::Client), in, in.size() + 1);
    check(feed(BinaryCapture(Side::Client), in, chunk) == whole);
    // A successful binary capture is exactly the prefix it consumed, with nothing skipped or
    // rewritten.
    if (!whole.error) check(text.substr(0, whole.used) == whole.bytes);
    if (whole.done) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(whole.bytes.data());
        BinaryProtocolReader r(std::span(p, whole.bytes.size()));
        auto h = r.read_message_begin();
        if (!h) {
            // A captured message may be malformed, but it must never run out of bytes while its
            // header is read.
            check(!is_eof(h.error()));
            return 0;
        }
        auto body = skip(r, TType::STRUCT, 0);
        // A body that skips cleanly must use the whole capture, so the capture neither cut the
        // message short nor kept extra bytes.
        if (body) check(r.remaining() == 0);
        else check(!is_eof(body.error()));
    }
    return 0;
}

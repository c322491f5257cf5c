// Decodes arbitrary bytes as a struct body that uses every type, in binary
// or compact (the first byte picks), then writes the result back and checks
// that the written form reads and writes again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string_view>

#include "parser/parser.h"
#include "protocol/binary.h"
#include "protocol/compact.h"
#include "codec/check.h"
#include "codec/codec.h"
#include "codec/registry.h"

using namespace quillwire;
using namespace quillwire::codec;

namespace {

// All draws on every scalar, containers nested several levels, recursive and struct-keyed types,
// and a type taken through the include. Field 21 names a type this text does not declare.
constexpr std::string_view kIdl = R"(
include "shared.thrift"
struct Point { 1: i32 x, 2: i32 y }
struct Node { 1: i32 value, 2: list<Node> children, 3: Node next, 4: map<string, Node> named }
struct All {
  1: bool t, 2: byte y, 3: i16 s, 4: i32 i, 5: i64 l, 6: double d, 7: string str,
  8: binary bin, 9: list<i32> li, 10: set<string> ss, 11: map<string, list<Point>> m,
  12: Point p, 13: shared.Point sp, 14: map<list<i32>, set<i64>> weird, 15: Node node,
  16: list<bool> bools, 17: map<bool, double> bd, 18: list<list<byte>> nested,
  19: map<Point, Node> by_point, 20: set<list<map<i16, binary>>> deep, 21: Missing missing
}
)";

const StructRegistry& registry() {
    // The registry is parsed and built once, on the first call. A schema that fails to parse
    // aborts at once, since nothing could be checked without it.
    static const std::shared_ptr<const StructRegistry> reg = [] {
        auto doc = parser::parse_document(kIdl);
        if (!doc) std::abort();
        return build_struct_registry(&*doc);
    }();
    return *reg;
}

template <class Reader>
std::expected<RustStructValue, protocol::IoError> decode(std::span<const std::uint8_t> data) {
    // Every call decodes against the registry's "All" shape, whatever bytes arrive.
    const StructShape& shape = *registry().find("All")->shape;
    Reader r(data);
    Depth depth;
    auto body = deserialize_rust_struct(r, std::span<const parser::ast::ThriftField>(shape.fields),
                                        shape.field_index_by_id, registry(), depth);
    // Depth must return to zero on success and on failure alike. A read that errors out of a
    // nested value must still unwind its depth count.
    if (depth.level() != 0) std::abort();
    return body;
}

template <class Writer>
protocol::ByteBuffer encode(const RustStructValue& body) {
    // The decoded field values are rewrapped as an "All" struct value so they can go through the
    // ordinary struct writer.
    const parser::ast::StructValue value{"All", body.values};
    protocol::ByteBuffer out;
    Writer w(out);
    Depth depth;
    // Whatever was read as a body nests no deeper than a body is written.
    if (!write_struct_body(w, value, registry(), depth)) std::abort();
    // As with decoding, a finished write must leave the depth counter balanced.
    if (depth.level() != 0) std::abort();
    return out;
}

// Checking without building must accept exactly what reading accepts, with
// the same error, and stop at the same byte.
template <class Reader>
void same_as_check(std::span<const std::uint8_t> data,
                   const std::expected<RustStructValue, protocol::IoError>& body) {
    const StructShape& shape = *registry().find("All")->shape;
    // Two readers over the same bytes let the building path and the checking-only path advance
    // independently, each with its own depth counter.
    Reader built(data), checked(data);
    Depth d1, d2;
    auto values = read_struct_fields(built, std::span<const parser::ast::ThriftField>(shape.fields),
                                     shape.field_index_by_id, registry(), d1);
    auto ok = check_struct_fields(checked, std::span<const parser::ast::ThriftField>(shape.fields),
                                  shape.field_index_by_id, registry(), d2);
    // Building, checking and the earlier decode must all accept or all reject the same input.
    if (values.has_value() != ok.has_value() || values.has_value() != body.has_value()) std::abort();
    if (!ok && ok.error().to_string() != values.error().to_string()) std::abort();
    // Positions are compared only on success. On failure only the error text has to agree.
    if (ok && built.position() != checked.position()) std::abort();
}

template <class Reader, class Writer>
void round_trip(std::span<const std::uint8_t> data) {
    auto body = decode<Reader>(data);
    same_as_check<Reader>(data, body);
    // Rejected input ends the round here, after its error has been cross-checked.
    if (!body) return;
    auto first = encode<Writer>(*body);
    auto again = decode<Reader>(first.span());
    if (!again) std::abort();
    auto second = encode<Writer>(*again);
    // The second write is compared with the first, not with the fuzz input. This checks that
    // write-then-read is stable.
    if (first.view() != second.view()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    // The lowest bit of the first byte picks the compact protocol when set and the binary protocol
    // when clear.
    if (data[0] & 1) round_trip<protocol::CompactProtocolReader, protocol::CompactProtocolWriter>(rest);
    else round_trip<protocol::BinaryProtocolReader, protocol::BinaryProtocolWriter>(rest);
    return 0;
}

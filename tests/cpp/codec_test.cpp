// ThriftValue codec: a typed round-trip suite over the protocols, then byte
// tables for what each protocol's wire form decides.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "parser/parser.h"
#include "protocol/binary.h"
#include "protocol/compact.h"
#include "codec/codec.h"
#include "codec/registry.h"
#include "wire_show.h"

using namespace quillwire;
using namespace quillwire::codec;
using protocol::testing::hex;
using protocol::testing::to_hex;
using ast::ThriftType;
using ast::ThriftValue;
using ast::TypeKind;

namespace quillwire::parser::ast {
// gtest looks this PrintTo up by argument-dependent lookup in the value's namespace and uses it to
// print ThriftValues in failure messages.
void PrintTo(const ThriftValue& v, std::ostream* os) { *os << debug_text(v); }
}  // namespace quillwire::parser::ast

namespace {

// The IDL covers every base type, nested and keyed containers, recursive structs through Node, the
// included alias shared.Point, and a field id of 300. Some definitions exist only for particular
// tests: Narrow and Wide read bodies written for other structs, Wide's field 5 names a struct type
// the registry does not know, Dup repeats a field name, and B holds a single bool.
constexpr std::string_view kIdl = R"(
include "inc/shared.thrift"
struct Point { 1: i32 x, 2: i32 y }
struct Node { 1: i32 value, 2: list<Node> children, 3: Node next }
struct All {
  1: bool t, 2: bool f, 3: byte y, 4: i16 s, 5: i32 i, 6: i64 l, 7: double d,
  8: string str, 9: binary bin, 10: list<i32> li, 11: set<string> ss,
  12: map<string, list<Point>> m, 13: Point p, 14: shared.Point sp,
  15: map<list<i32>, set<i64>> weird, 16: Node node, 17: list<bool> bools,
  18: map<bool, double> bd, 300: list<list<byte>> nested,
  19: list<i32> empty_list, 20: map<i32, i32> empty_map, 21: set<Point> points
}
struct Narrow { 5: i32 i, 13: Point p }
struct Wide { 1: i64 a, 2: list<i32> li, 3: i32 c, 4: shared.Point sp, 5: Missing m }
struct Dup { 1: i32 a, 2: i32 a }
struct B { 1: bool t }
)";

// Built once, on first use, from kIdl and shared by every test; a parse failure is recorded as a
// test failure and nullptr is passed on to build_struct_registry.
std::shared_ptr<const StructRegistry> registry() {
    static const auto reg = [] {
        auto doc = parser::parse_document(kIdl);
        if (!doc) ADD_FAILURE() << doc.error().to_string();
        return build_struct_registry(doc ? &*doc : nullptr);
    }();
    return reg;
}

// Throws on an unknown name instead of dereferencing a null definition, so a mistyped struct name
// fails the test at once.
const StructShape& shape(std::string_view name) {
    const StructDef* def = registry()->find(name);
    if (!def) throw std::runtime_error("no struct " + std::string(name));
    return *def->shape;
}

ThriftValue i32(std::int32_t v) { return ThriftValue::i32(v); }
ThriftValue str(std::string s) { return ThriftValue::string(std::move(s)); }
ThriftValue named(std::string name, FieldValues f) { return ThriftValue::structure(std::move(name), std::move(f)); }
// The name defaults to Point; passing "shared.Point" gives the same fields under the alias name.
ThriftValue point(std::int32_t x, std::int32_t y, std::string name = "Point") {
    return named(std::move(name), {{"x", i32(x)}, {"y", i32(y)}});
}

// A value of struct All using every field with awkward contents.
FieldValues all_fields() {
    using V = ThriftValue;
    FieldValues f;
    f.emplace("t", V::boolean(true));
    f.emplace("f", V::boolean(false));
    // Extreme integers exercise sign handling and the full width of every integer encoding.
    f.emplace("y", V::byte(-128));
    f.emplace("s", V::i16(std::numeric_limits<std::int16_t>::min()));
    f.emplace("i", i32(std::numeric_limits<std::int32_t>::max()));
    f.emplace("l", V::i64(std::numeric_limits<std::int64_t>::min()));
    f.emplace("d", V::dbl(-1.5e300));
    f.emplace("str", str("h\xC3\xA9llo"));
    f.emplace("bin", V::binary({0xff, 0x00, 0x80}));
    f.emplace("li", V::list({i32(1), i32(-1), i32(1)}));
    // The set and the map repeat members, and the round trips expect them back exactly as built.
    f.emplace("ss", V::set({str("b"), str("a"), str("b")}));
    f.emplace("m", V::map({{str("k"), V::list({point(1, 2), point(3, 4)})}, {str("k"), V::list({})}}));
    f.emplace("p", point(-7, 8));
    f.emplace("sp", point(5, 6, "shared.Point"));
    f.emplace("weird", V::map({{V::list({i32(1)}), V::set({V::i64(2), V::i64(2)})}}));
    FieldValues leaf{{"value", i32(3)}};
    // Node nests through both children and next; named("Node", {}) is a Node with no field set.
    FieldValues mid{{"value", i32(2)}, {"children", V::list({named("Node", leaf), named("Node", {})})}};
    f.emplace("node", named("Node", {{"value", i32(1)}, {"next", named("Node", mid)}}));
    f.emplace("bools", V::list({V::boolean(true), V::boolean(false), V::boolean(true)}));
    f.emplace("bd", V::map({{V::boolean(false), V::dbl(0.25)}}));
    f.emplace("nested", V::list({V::list({V::byte(1), V::byte(-1)}), V::list({})}));
    f.emplace("empty_list", V::list({}));
    f.emplace("empty_map", V::map({}));
    f.emplace("points", V::set({point(0, 0)}));
    return f;
}

// nested_lists(3) is list<list<list<i32>>>: each pass wraps the previous type in one more list.
ThriftType nested_lists(int levels) {
    ThriftType t = ThriftType::base(TypeKind::I32);
    for (int i = 0; i < levels; ++i) t = ThriftType::list(std::move(t));
    return t;
}

// nested_list_value(3) is [[[]]]: the innermost empty list is the first level, so the loop runs
// levels-1 times.
ThriftValue nested_list_value(int levels) {
    ThriftValue v = ThriftValue::list({});
    for (int i = 1; i < levels; ++i) v = ThriftValue::list({std::move(v)});
    return v;
}

// Pairs one protocol's reader and writer, so the typed suite runs each test once for binary and
// once for compact.
struct BinaryPair {
    using Reader = protocol::BinaryProtocolReader;
    using Writer = protocol::BinaryProtocolWriter;
};
struct CompactPair {
    using Reader = protocol::CompactProtocolReader;
    using Writer = protocol::CompactProtocolWriter;
};

template <class P>
class CodecRoundTrip : public ::testing::Test {
protected:
    using Reader = typename P::Reader;
    using Writer = typename P::Writer;

    // Encodes with the shared registry, which supplies field ids for named structs, and checks
    // that the depth counter is back at zero afterwards.
    static protocol::ByteBuffer encode(const ThriftValue& v) {
        protocol::ByteBuffer out;
        Writer w(out);
        Depth depth;
        auto r = write_thrift_value(w, v, *registry(), depth);
        EXPECT_TRUE(r.has_value()) << r.error().io.message;
        EXPECT_EQ(depth.level(), 0);
        return out;
    }

    // A struct body through the full calling order: begin, fields, end.
    static std::expected<RustStructValue, protocol::IoError> decode_body(Reader& r, const StructShape& s) {
        // deserialize_rust_struct reads only the fields and their stop, so the caller supplies
        // struct begin and end; the end is read only after a successful body.
        EXPECT_TRUE(r.read_struct_begin().has_value());
        Depth depth;
        auto v = deserialize_rust_struct(r, std::span<const ast::ThriftField>(s.fields), s.field_index_by_id,
                                         *registry(), depth);
        EXPECT_EQ(depth.level(), 0);
        if (v) {
            EXPECT_TRUE(r.read_struct_end().has_value());
        }
        return v;
    }

    // n nested lists, the innermost an empty list of i32, written op by op.
    static protocol::ByteBuffer nested_list_wire(int levels) {
        // Writes levels-1 list headers, each claiming one LIST element, then an innermost header
        // of STRING with count 0. STRING matches what write_thrift_value emits for an empty list,
        // so the writer's output can be compared with these bytes. Both reads accept it as the i32
        // list the type declares, since no element is read.
        protocol::ByteBuffer out;
        Writer w(out);
        for (int i = 1; i < levels; ++i) (void)w.write_list_begin({protocol::TType::LIST, 1});
        (void)w.write_list_begin({protocol::TType::STRING, 0});
        for (int i = 0; i < levels; ++i) (void)w.write_list_end();
        return out;
    }
};

using Protocols = ::testing::Types<BinaryPair, CompactPair>;
TYPED_TEST_SUITE(CodecRoundTrip, Protocols);

TYPED_TEST(CodecRoundTrip, EveryTypeThroughReadRustValue) {
    const ThriftValue all = named("All", all_fields());
    auto wire = this->encode(all);
    typename TestFixture::Reader r(wire.span());
    Depth depth;
    // Given a struct type, read_rust_value reads the struct begin, body and end itself; the
    // remaining() check shows it consumed the whole encoding.
    auto back = read_rust_value(r, ThriftType::structure("All"), *registry(), depth);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, all);
    EXPECT_EQ(r.remaining(), 0u);
    EXPECT_EQ(depth.level(), 0);
}

TYPED_TEST(CodecRoundTrip, StructBodyKeepsEveryFieldName) {
    auto wire = this->encode(named("All", all_fields()));
    typename TestFixture::Reader r(wire.span());
    const StructShape& s = shape("All");
    auto body = this->decode_body(r, s);
    ASSERT_TRUE(body.has_value()) << body.error().message;
    // The body reports the shape's field names next to the values keyed by name.
    EXPECT_EQ(body->field_names, *s.field_names);
    EXPECT_EQ(body->values, all_fields());
    EXPECT_EQ(r.remaining(), 0u);
}

TYPED_TEST(CodecRoundTrip, UnknownFieldsOfEveryTypeAreSkipped) {
    // An unknown binary field may hold any bytes: skipping does not check text.
    FieldValues fields = all_fields();
    fields.insert_or_assign("bin", ThriftValue::binary({0xff, 0xfe, 0x80}));
    auto wire = this->encode(named("All", std::move(fields)));
    {
        SCOPED_TRACE("narrow definition");
        typename TestFixture::Reader r(wire.span());
        // Narrow knows only fields 5 and 13, so every other field of All, of every type, goes
        // through the skip path.
        auto body = this->decode_body(r, shape("Narrow"));
        ASSERT_TRUE(body.has_value()) << body.error().message;
        const FieldValues expected{{"i", all_fields().at("i")}, {"p", point(-7, 8)}};
        EXPECT_EQ(body->values, expected);
        EXPECT_EQ(r.remaining(), 0u);
    }
    {
        SCOPED_TRACE("no fields at all");
        typename TestFixture::Reader r(wire.span());
        Depth depth;
        // With an empty field list and index every field is unknown, so the whole body is skipped
        // up to its stop.
        auto body = deserialize_rust_struct(r, {}, FieldIdIndex{}, *registry(), depth);
        ASSERT_TRUE(body.has_value()) << body.error().message;
        EXPECT_TRUE(body->field_names.empty());
        EXPECT_TRUE(body->values.empty());
        EXPECT_EQ(r.remaining(), 0u);
    }
    {
        SCOPED_TRACE("skip_value over the whole struct");
        typename TestFixture::Reader r(wire.span());
        Depth depth;
        // skip_value over STRUCT consumes the struct begin, all fields, the stop and the end.
        auto s = skip_value(r, protocol::TType::STRUCT, depth);
        ASSERT_TRUE(s.has_value()) << s.error().message;
        EXPECT_EQ(r.remaining(), 0u);
    }
}

TYPED_TEST(CodecRoundTrip, EveryTruncationFailsAsInvalidData) {
    auto wire = this->encode(named("All", all_fields()));
    // Every prefix, from empty to one byte short, must fail. Through the struct readers a short
    // input surfaces as InvalidData, while skip_value alone keeps UnexpectedEof, as SkipByType
    // shows.
    for (std::size_t n = 0; n < wire.size(); ++n) {
        SCOPED_TRACE(n);
        typename TestFixture::Reader r(wire.span().first(n));
        auto body = this->decode_body(r, shape("All"));
        ASSERT_FALSE(body.has_value());
        EXPECT_EQ(body.error().kind, protocol::IoErrorKind::InvalidData);
    }
}

TYPED_TEST(CodecRoundTrip, LaterFieldWinsAndNegativeCountsAreEmpty) {
    // Wide body written by hand: field 1 twice, with 1 then 2, and field 2 as an i32 list with
    // count -1.
    protocol::ByteBuffer out;
    typename TestFixture::Writer w(out);
    (void)w.write_struct_begin();
    (void)w.write_field_begin({1, protocol::TType::I64});
    (void)w.write_i64(1);
    (void)w.write_field_begin({2, protocol::TType::LIST});
    (void)w.write_list_begin({protocol::TType::I32, -1});
    (void)w.write_list_end();
    (void)w.write_field_begin({1, protocol::TType::I64});
    (void)w.write_i64(2);
    (void)w.write_field_stop();
    (void)w.write_struct_end();
    typename TestFixture::Reader r(out.span());
    auto body = this->decode_body(r, shape("Wide"));
    ASSERT_TRUE(body.has_value()) << body.error().message;
    // The later value of field 1 replaces the earlier one, and the count of -1 reads as an empty
    // list.
    const FieldValues expected{{"a", ThriftValue::i64(2)}, {"li", ThriftValue::list({})}};
    EXPECT_EQ(body->values, expected);
}

TYPED_TEST(CodecRoundTrip, UnknownStructTypeReadsNothing) {
    // The Point bytes only show that nothing is consumed: the unknown type is refused before any
    // read.
    auto wire = this->encode(point(1, 2));
    typename TestFixture::Reader r(wire.span());
    Depth depth;
    auto v = read_rust_value(r, ThriftType::structure("Nope"), *registry(), depth);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().message, "Unknown struct type: Nope");
    EXPECT_EQ(v.error().kind, protocol::IoErrorKind::InvalidData);
    EXPECT_EQ(r.remaining(), wire.size());
    // Without a registry no struct type is known.
    auto none = read_rust_value(r, ThriftType::structure("Point"), StructRegistry{}, depth);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().message, "Unknown struct type: Point");
}

TYPED_TEST(CodecRoundTrip, NestingStopsAfter64Levels) {
    // Each routine gets exactly kMaxDepth levels, which must succeed, and one level more, which
    // must fail with the depth error.
    for (int levels : {kMaxDepth, kMaxDepth + 1}) {
        SCOPED_TRACE(levels);
        const bool ok = levels <= kMaxDepth;
        auto wire = this->nested_list_wire(levels);
        {
            typename TestFixture::Reader r(wire.span());
            Depth depth;
            auto v = read_rust_value(r, nested_lists(levels), *registry(), depth);
            EXPECT_EQ(v.has_value(), ok);
            if (ok) {
                EXPECT_EQ(*v, nested_list_value(levels));
            } else {
                EXPECT_EQ(v.error().message, "Maximum nesting depth exceeded");
            }
            // depth is back at zero even after the failure, so an error on the way down leaves the
            // counter balanced.
            EXPECT_EQ(depth.level(), 0);
        }
        {
            typename TestFixture::Reader r(wire.span());
            Depth depth;
            auto s = skip_value(r, protocol::TType::LIST, depth);
            EXPECT_EQ(s.has_value(), ok);
            if (ok) {
                EXPECT_EQ(r.remaining(), 0u);
            } else {
                EXPECT_EQ(s.error().message, "Maximum nesting depth exceeded");
            }
        }
        {
            protocol::ByteBuffer out;
            typename TestFixture::Writer w(out);
            Depth depth;
            // On success the writer must give the same bytes as nested_list_wire; on overflow its
            // error kind is Depth rather than an I/O kind.
            auto s = write_thrift_value(w, nested_list_value(levels), *registry(), depth);
            EXPECT_EQ(s.has_value(), ok);
            if (ok) {
                EXPECT_EQ(to_hex(out.span()), to_hex(wire.span()));
            } else {
                EXPECT_EQ(s.error().kind, WriteError::Kind::Depth);
            }
            EXPECT_EQ(depth.level(), 0);
        }
    }
}

TYPED_TEST(CodecRoundTrip, StructValuesCountAsLevelsBodiesDoNot) {
    // A chain of Node.next, `values` struct values deep.
    auto chain = [](int values) {
        ThriftValue v = named("Node", {});
        for (int i = 1; i < values; ++i) v = named("Node", {{"next", std::move(v)}});
        return v;
    };
    // A body holding 64 levels (65 struct bodies on the wire) is written and
    // read at the caller's level, as a message's arguments and result are.
    const ThriftValue outer = chain(kMaxDepth + 1);
    protocol::ByteBuffer wire;
    typename TestFixture::Writer w(wire);
    Depth depth;
    // write_struct_body writes only outer's fields, so outer itself is not counted as a level;
    // std::get throws if outer.v does not hold a StructValue.
    auto written = write_struct_body(w, std::get<ast::StructValue>(outer.v), *registry(), depth);
    ASSERT_TRUE(written.has_value()) << written.error().io.message;
    EXPECT_EQ(depth.level(), 0);
    {
        typename TestFixture::Reader r(wire.span());
        auto body = this->decode_body(r, shape("Node"));
        ASSERT_TRUE(body.has_value()) << body.error().message;
        // named() rebuilds the outer value around the decoded fields so it can be compared with
        // chain's output.
        EXPECT_EQ(named("Node", body->values), outer);
        EXPECT_EQ(r.remaining(), 0u);
    }

    // As a value the same chain is one level too deep for every routine.
    protocol::ByteBuffer out;
    typename TestFixture::Writer value_writer(out);
    // depth is at zero again, so written as a value the same chain counts outer too and needs one
    // level more than allowed.
    auto s = write_thrift_value(value_writer, outer, *registry(), depth);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().kind, WriteError::Kind::Depth);
    EXPECT_EQ(s.error().io.message, "Maximum nesting depth exceeded");
    {
        typename TestFixture::Reader r(wire.span());
        // Reading the same bytes as a Node value counts the outer struct as well and fails the
        // same way, reported as InvalidData.
        auto v = read_rust_value(r, ThriftType::structure("Node"), *registry(), depth);
        ASSERT_FALSE(v.has_value());
        EXPECT_EQ(v.error().message, "Maximum nesting depth exceeded");
        EXPECT_EQ(v.error().kind, protocol::IoErrorKind::InvalidData);
    }
    {
        typename TestFixture::Reader r(wire.span());
        auto skipped = skip_value(r, protocol::TType::STRUCT, depth);
        ASSERT_FALSE(skipped.has_value());
        EXPECT_EQ(skipped.error().message, "Maximum nesting depth exceeded");
    }
    {
        // A body read one level down is refused alike.
        typename TestFixture::Reader r(wire.span());
        // deeper starts one level in via enter(), so read_struct_fields counts as a value read
        // does and refuses the body too.
        Depth deeper;
        ASSERT_TRUE(deeper.enter());
        const StructShape& node = shape("Node");
        auto v = read_struct_fields(r, std::span<const ast::ThriftField>(node.fields), node.field_index_by_id,
                                    *registry(), deeper);
        ASSERT_FALSE(v.has_value());
        EXPECT_EQ(v.error().message, "Maximum nesting depth exceeded");
    }
    // None of the failures above left the shared counter raised.
    EXPECT_EQ(depth.level(), 0);
}

// Reads `wire` as a body of struct `def`; the values' debug text or the error text.
template <class Reader>
std::string read_body(std::string_view def, std::string_view wire) {
    auto bytes = hex(wire);
    Reader r(bytes);
    const StructShape& s = shape(def);
    Depth depth;
    auto v = deserialize_rust_struct(r, std::span<const ast::ThriftField>(s.fields), s.field_index_by_id,
                                     *registry(), depth);
    // Errors must be InvalidData and return only their message, so the case tables compare error
    // text directly.
    if (!v) {
        EXPECT_EQ(v.error().kind, protocol::IoErrorKind::InvalidData);
        return v.error().message;
    }
    // Values are shown as an unnamed struct; unread bytes after the stop are appended as +N, as in
    // "bytes after stop stay".
    std::string out = ast::debug_text(ThriftValue::structure(std::nullopt, std::move(v->values)));
    if (r.remaining() != 0) out += " +" + std::to_string(r.remaining());
    return out;
}

// Shared by both struct body tables: def names the struct whose shape drives the read of wire.
struct Case {
    const char* name;
    const char* def;
    const char* wire;
    const char* expected;
};

TEST(CodecBinary, StructBodies) {
    // A known field is read as its declared type whatever its header says: an i64 under an i32
    // header takes eight bytes, giving 5·2^32 = 21474836480. Unknown ids are skipped by their
    // header type, type 1 consuming nothing past the id. Huge skipped counts of element types with
    // no bytes finish at once, while a map whose value type has a size must read every entry.
    // Errors raised while skipping have no "IO error:" prefix, unlike errors from reading known
    // fields.
    const Case cases[] = {
        {"only stop", "Wide", "00", "Struct { name: None, fields: {} }"},
        {"empty input", "Wide", "", "IO error: failed to fill whole buffer"},
        {"i64 under an i32 header runs short", "Wide", "08 00 01 00 00 00 05 00",
         "IO error: failed to fill whole buffer"},
        {"i64 under an i32 header takes 8 bytes", "Wide", "08 00 01 00 00 00 05 00 00 00 00 00",
         "Struct { name: None, fields: {\"a\": I64(21474836480)} }"},
        {"fields 3, 1 and unknown 9 of each kind", "Wide",
         "08 00 03 00 00 00 07  0A 00 01 00 00 00 00 00 00 00 01"
         "  0C 00 09 0B 00 01 00 00 00 01 41 00"
         "  0D 00 09 08 0F 00 00 00 01 00 00 00 05 02 00 00 00 01 01"
         "  04 00 09 3F F0 00 00 00 00 00 00  02 00 09 01  03 00 09 FF  06 00 09 00 01"
         "  00",
         "Struct { name: None, fields: {\"a\": I64(1), \"c\": I32(7)} }"},
        {"unknown field of type 1 consumes its id only", "Wide", "01 00 09 08 00 03 00 00 00 07 00",
         "Struct { name: None, fields: {\"c\": I32(7)} }"},
        {"bytes after stop stay", "Wide", "00 00 00", "Struct { name: None, fields: {} } +2"},
        {"list count -1", "Wide", "0F 00 02 08 FF FF FF FF 00",
         "Struct { name: None, fields: {\"li\": List([])} }"},
        {"list element type 0 still reads i32s", "Wide", "0F 00 02 00 00 00 00 02 00 00 00 01 00 00 00 02 00",
         "Struct { name: None, fields: {\"li\": List([I32(1), I32(2)])} }"},
        {"list element type 5", "Wide", "0F 00 02 05 00 00 00 01", "Invalid field type"},
        {"field header type 7", "Wide", "07 00 01", "Invalid type: 7"},
        {"field header type 16", "Wide", "10", "Invalid type: 16"},
        {"field id cut short", "Wide", "08 00", "IO error: failed to fill whole buffer"},
        {"short skip has no prefix", "Wide", "08 00 09 00 00", "failed to fill whole buffer"},
        {"refused type inside a skip", "Wide", "0F 00 09 05 00 00 00 01", "Invalid field type"},
        {"refused field type inside a skipped struct", "Wide", "0C 00 09 09", "Invalid type: 9"},
        {"unknown struct type", "Wide", "0C 00 05 00", "Unknown struct type: Missing"},
        {"alias keeps the dotted name", "Wide", "0C 00 04 08 00 01 00 00 00 03 00 00",
         "Struct { name: None, fields: {\"sp\": Struct { name: Some(\"shared.Point\"), fields: {\"x\": I32(3)} }} }"},
        {"skipped list of nothing, count 2^31-1", "Wide", "0F 00 09 01 7F FF FF FF 00",
         "Struct { name: None, fields: {} }"},
        {"skipped set of stops, count 2^31-1", "Wide", "0E 00 09 00 7F FF FF FF 00",
         "Struct { name: None, fields: {} }"},
        {"skipped map of nothing, count 2^31-1", "Wide", "0D 00 09 00 01 7F FF FF FF 00",
         "Struct { name: None, fields: {} }"},
        {"skipped map of nothing to i32 still reads", "Wide", "0D 00 09 01 08 7F FF FF FF 00",
         "failed to fill whole buffer"},
        {"huge count with a short body", "Wide", "0F 00 02 08 7F FF FF FF 00 00 00 01",
         "IO error: failed to fill whole buffer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The 500 ms limit checks that the huge declared counts in the table are not walked
        // element by element.
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(read_body<protocol::BinaryProtocolReader>(c.def, c.wire), c.expected);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    }
}

TEST(CodecBinary, SkipByType) {
    struct SkipCase {
        const char* name;
        std::uint8_t ttype;
        const char* wire;
        std::size_t left;        // bytes left after a success
        const char* error;       // or the error text
    };
    // Where success is expected the wire ends with bytes that are not part of the value, so left
    // counts what the skip did not consume.
    const SkipCase cases[] = {
        {"stop reads nothing", 0, "FF", 1, nullptr},
        {"type 1 reads nothing", 1, "FF", 1, nullptr},
        {"bool", 2, "01 FF", 1, nullptr},
        {"double", 4, "00 00 00 00 00 00 00 00 FF", 1, nullptr},
        {"i16", 6, "00 01 FF", 1, nullptr},
        {"string bytes need not be UTF-8", 11, "00 00 00 01 FF FF", 1, nullptr},
        {"string short", 11, "00 00 00 02 FF", 0, "failed to fill whole buffer"},
        {"i64 short", 10, "00 00 00", 0, "failed to fill whole buffer"},
        {"list of lists", 15, "0F 00 00 00 02 08 00 00 00 00 02 00 00 00 01 00 FF", 1, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = hex(c.wire);
        protocol::BinaryProtocolReader r(bytes);
        Depth depth;
        // skip_value takes the raw type byte, so codes with no TType name can be passed directly.
        auto s = skip_value(r, c.ttype, depth);
        if (!c.error) {
            ASSERT_TRUE(s.has_value()) << s.error().message;
            EXPECT_EQ(r.remaining(), c.left);
        } else {
            ASSERT_FALSE(s.has_value());
            EXPECT_EQ(s.error().message, c.error);
            EXPECT_EQ(s.error().kind, protocol::IoErrorKind::UnexpectedEof);  // passes unchanged
        }
    }
}

TEST(CodecCompact, StructBodies) {
    // In compact form a bool field's value travels in its field header, so skipping one reads no
    // further byte. After a skipped struct the outer field ids resume from the struct's own id,
    // which lets Narrow still find field 5. An i64 is skipped as one varint, and type code 13 is
    // refused.
    const Case cases[] = {
        {"bool fields carry their value", "All", "11 12 00",
         "Struct { name: None, fields: {\"f\": Bool(false), \"t\": Bool(true)} }"},
        {"skipped bool takes the pending value, not a byte", "Wide", "91 00", "Struct { name: None, fields: {} }"},
        {"skipped i64 is one varint", "Wide", "96 FF FF 01 00", "Struct { name: None, fields: {} }"},
        {"skipped struct pops its field ids", "Narrow", "1C 35 02 00 45 0E 00",
         "Struct { name: None, fields: {\"i\": I32(7)} }"},
        {"skipped list of stops, count 2^31-1", "Wide", "99 F0 FE FF FF FF 0F 00", "Struct { name: None, fields: {} }"},
        {"skipped map of stops, count 2^31-1", "Wide", "9B FE FF FF FF 0F 00 00", "Struct { name: None, fields: {} }"},
        {"type code 13", "Wide", "1D", "Invalid field type"},
        {"short skip has no prefix", "Wide", "97 00 00", "failed to fill whole buffer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(read_body<protocol::CompactProtocolReader>(c.def, c.wire), c.expected);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    }
}

// An empty list, set or map is written with STRING as its element type, and a map with STRING
// keys. A named struct writes its fields in declaration order with ids from the definition and
// drops members the definition lacks. An unnamed or unknown struct writes id 0 for each member,
// and a repeated field name is written once. A list or map takes its wire types from its first
// element or pair.
TEST(CodecWrite, BinaryBytes) {
    using V = ThriftValue;
    struct WriteCase {
        const char* name;
        ThriftValue value;
        const char* expected;
    };
    const WriteCase cases[] = {
        {"empty list", V::list({}), "0B 00 00 00 00"},
        {"empty set", V::set({}), "0B 00 00 00 00"},
        {"empty map", V::map({}), "0B 0B 00 00 00 00"},
        {"struct without members", V::structure(std::nullopt), "00"},
        {"named struct: declaration order, definition ids, unknown member dropped",
         named("Point", {{"z", i32(9)}, {"y", i32(2)}, {"x", i32(1)}}),
         "08 00 01 00 00 00 01 08 00 02 00 00 00 02 00"},
        {"unnamed struct uses id 0", V::structure(std::nullopt, {{"b", V::byte(1)}, {"a", i32(2)}}),
         "08 00 00 00 00 00 02 03 00 00 01 00"},
        {"unknown name uses id 0", named("Nope", {{"x", i32(1)}}), "08 00 00 00 00 00 01 00"},
        {"alias name resolves", named("shared.Point", {{"y", i32(1)}}), "08 00 02 00 00 00 01 00"},
        {"repeated name written once, at its first field", named("Dup", {{"a", i32(5)}}),
         "08 00 01 00 00 00 05 00"},
        {"list takes the first element's type", V::list({i32(1), str("A")}),
         "08 00 00 00 02 00 00 00 01 00 00 00 01 41"},
        {"map takes the first pair's types", V::map({{str("k"), V::boolean(true)}}),
         "0B 02 00 00 00 01 00 00 00 01 6B 01"},
        {"binary", V::binary({0xff}), "00 00 00 01 FF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        protocol::ByteBuffer out;
        protocol::BinaryProtocolWriter w(out);
        Depth depth;
        ASSERT_TRUE(write_thrift_value(w, c.value, *registry(), depth).has_value());
        EXPECT_EQ(to_hex(out.span()), c.expected);
    }
}

// The struct and the list go back to back into one buffer: the bool field carries its value in its
// field header, while each bool in the list takes a byte of its own.
TEST(CodecWrite, CompactBoolsShareTheFieldHeader) {
    using V = ThriftValue;
    protocol::ByteBuffer out;
    protocol::CompactProtocolWriter w(out);
    Depth depth;
    ASSERT_TRUE(write_thrift_value(w, named("B", {{"t", V::boolean(true)}}), *registry(), depth).has_value());
    ASSERT_TRUE(write_thrift_value(w, V::list({V::boolean(true), V::boolean(false)}), *registry(), depth).has_value());
    EXPECT_EQ(to_hex(out.span()), "11 00 21 01 02");
}

}  // namespace

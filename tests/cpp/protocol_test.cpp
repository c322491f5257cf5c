// Round trips shared by every protocol: one typed suite, one row per protocol.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "protocol/binary.h"
#include "protocol/compact.h"
#include "protocol/json.h"
#include "protocol/types.h"

using namespace quillwire::protocol;

namespace {

// A value tree just rich enough to drive every operation of the interfaces.
struct Value {
    // Holds a TType code. The default STOP marks an unset value, which write_value rejects.
    std::uint8_t type = TType::STOP;
    bool is_binary = false;  // STRING written and read as bytes
    // Every integer type and bool (as 0 or 1) is stored widened to int64, so one member compares
    // them all.
    std::int64_t i = 0;
    double d = 0;
    std::string s;
    std::uint8_t t1 = 0, t2 = 0;    // element type, or key and value types
    std::vector<std::int16_t> ids;  // struct field ids
    std::vector<Value> items;       // struct fields, list elements, or keys and values alternating

    // Defaulted equality compares every member, including t1, t2 and ids, so a round trip must
    // also restore container element types.
    bool operator==(const Value&) const = default;
};

// gtest finds this through argument-dependent lookup and uses it to print a Value in failure
// messages. It prints the type code, then the string, double or integer, or the (t1,t2) pair for
// containers and structs, then the items in brackets.
void PrintTo(const Value& v, std::ostream* os) {
    *os << "{t" << int(v.type);
    if (v.type == TType::STRING) *os << " \"" << v.s << '"';
    else if (v.type == TType::DOUBLE) *os << " " << v.d;
    else if (v.type < TType::STRING) *os << " " << v.i;
    else *os << " (" << int(v.t1) << "," << int(v.t2) << ")";
    for (std::size_t k = 0; k < v.items.size(); ++k) {
        *os << (k ? ", " : " [");
        // Only struct items have ids, so list and map items print without a prefix.
        if (k < v.ids.size()) *os << v.ids[k] << ":";
        PrintTo(v.items[k], os);
        if (k + 1 == v.items.size()) *os << "]";
    }
    *os << "}";
}

Value scalar(std::uint8_t type, std::int64_t i) {
    Value v;
    v.type = type;
    v.i = i;
    return v;
}
Value dbl(double d) {
    Value v;
    v.type = TType::DOUBLE;
    v.d = d;
    return v;
}
Value str(std::string s, bool binary = false) {
    Value v;
    v.type = TType::STRING;
    v.is_binary = binary;
    v.s = std::move(s);
    return v;
}
// Used for both LIST and SET, and by map for MAP; t1 is the element type or the key type.
Value list(std::uint8_t type, std::uint8_t et, std::vector<Value> items) {
    Value v;
    v.type = type;
    v.t1 = et;
    v.items = std::move(items);
    return v;
}
// kvs alternates key and value, so the written entry count is half its size.
Value map(std::uint8_t kt, std::uint8_t vt, std::vector<Value> kvs) {
    Value v = list(TType::MAP, kt, std::move(kvs));
    v.t2 = vt;
    return v;
}
// Both expected values and values read back are built here, so fields arriving in a different
// order from a reader still compare equal.
Value record(std::vector<std::pair<std::int16_t, Value>> fields) {
    Value v;
    v.type = TType::STRUCT;
    // Kept in id order: the order in which a reader may hand fields back varies by protocol.
    std::ranges::sort(fields, {}, &std::pair<std::int16_t, Value>::first);
    for (auto& [id, f] : fields) {
        v.ids.push_back(id);
        v.items.push_back(std::move(f));
    }
    return v;
}

// Forward declaration, because write_value and write_fields call each other for nested structs.
template <class W>
void write_fields(W& w, const Value& v);

// ASSERT_TRUE needs a function returning void, so a failed write ends only this call and records a
// fatal failure. The static_casts narrow i to the width of the wire type.
template <class W>
void write_value(W& w, const Value& v) {
    switch (v.type) {
        case TType::BOOL: ASSERT_TRUE(w.write_bool(v.i != 0)); break;
        case TType::BYTE: ASSERT_TRUE(w.write_byte(static_cast<std::int8_t>(v.i))); break;
        case TType::I16: ASSERT_TRUE(w.write_i16(static_cast<std::int16_t>(v.i))); break;
        case TType::I32: ASSERT_TRUE(w.write_i32(static_cast<std::int32_t>(v.i))); break;
        case TType::I64: ASSERT_TRUE(w.write_i64(v.i)); break;
        case TType::DOUBLE: ASSERT_TRUE(w.write_double(v.d)); break;
        case TType::STRING:
            if (v.is_binary) {
                ASSERT_TRUE(w.write_binary(Bytes(reinterpret_cast<const std::uint8_t*>(v.s.data()), v.s.size())));
            } else {
                ASSERT_TRUE(w.write_string(v.s));
            }
            break;
        case TType::STRUCT:
            ASSERT_TRUE(w.write_struct_begin());
            write_fields(w, v);
            ASSERT_TRUE(w.write_struct_end());
            break;
        case TType::LIST:
        case TType::SET:
            // The list header carries the element type and the element count; SET shares this
            // path.
            ASSERT_TRUE(w.write_list_begin({v.t1, static_cast<std::int32_t>(v.items.size())}));
            for (const auto& e : v.items) write_value(w, e);
            ASSERT_TRUE(w.write_list_end());
            break;
        case TType::MAP:
            // A map header counts pairs, which is half the alternating key and value items.
            ASSERT_TRUE(w.write_map_begin({v.t1, v.t2, static_cast<std::int32_t>(v.items.size() / 2)}));
            for (const auto& e : v.items) write_value(w, e);
            ASSERT_TRUE(w.write_map_end());
            break;
        // Reached for STOP or any type code the suite does not build.
        default: FAIL() << "bad type " << int(v.type);
    }
}

template <class W>
void write_fields(W& w, const Value& v) {
    for (std::size_t k = 0; k < v.items.size(); ++k) {
        // Each field header carries the field's id and its own value type, taken from the parallel
        // ids and items vectors.
        ASSERT_TRUE(w.write_field_begin({v.ids[k], v.items[k].type}));
        write_value(w, v.items[k]);
    }
    // Writes the stop marker that ends the field list; write_value writes the struct end
    // afterwards.
    ASSERT_TRUE(w.write_field_stop());
}

// Reads a value shaped like `shape` (which says string or binary, and each field's type).
template <class R>
PResult<Value> read_value(R& r, const Value& shape);

template <class R>
PResult<Value> read_fields(R& r, const Value& shape) {
    std::vector<std::pair<std::int16_t, Value>> got;
    for (;;) {
        auto h = r.read_field_begin();
        if (!h) return fail(h.error());
        if (h->field_ttype == TType::STOP) break;
        auto at = std::ranges::find(shape.ids, h->field_id);
        if (at == shape.ids.end()) return fail(IoError::other("unexpected field " + std::to_string(h->field_id)));
        // The id's position in shape.ids indexes the matching item, because record keeps the two
        // vectors parallel.
        const Value& fs = shape.items[static_cast<std::size_t>(at - shape.ids.begin())];
        if (h->field_ttype != fs.type) return fail(InvalidType{h->field_ttype});
        auto v = read_value(r, fs);
        if (!v) return v;
        got.emplace_back(h->field_id, std::move(*v));
    }
    return record(std::move(got));
}

template <class R>
PResult<Value> read_value(R& r, const Value& shape) {
    // Type and the binary flag come from the shape, because the wire alone does not tell a string
    // from binary.
    Value v;
    v.type = shape.type;
    v.is_binary = shape.is_binary;
    // Unwraps one reader result. On failure it passes the error up; otherwise it stores the value
    // into v and returns v.
    auto take = [&](auto res, auto store) -> PResult<Value> {
        if (!res) return fail(res.error());
        store(*res);
        return v;
    };
    switch (shape.type) {
        case TType::BOOL: return take(r.read_bool(), [&](bool b) { v.i = b; });
        case TType::BYTE: return take(r.read_byte(), [&](auto x) { v.i = x; });
        case TType::I16: return take(r.read_i16(), [&](auto x) { v.i = x; });
        case TType::I32: return take(r.read_i32(), [&](auto x) { v.i = x; });
        case TType::I64: return take(r.read_i64(), [&](auto x) { v.i = x; });
        case TType::DOUBLE: return take(r.read_double(), [&](double x) { v.d = x; });
        case TType::STRING:
            if (shape.is_binary)
                return take(r.read_binary(), [&](Bytes b) { v.s.assign(b.begin(), b.end()); });
            return take(r.read_string(), [&](std::string_view s) { v.s = s; });
        case TType::STRUCT: {
            // The struct's begin and end are read around its fields, and the record from
            // read_fields becomes the result.
            if (auto b = r.read_struct_begin(); !b) return fail(b.error());
            auto f = read_fields(r, shape);
            if (!f) return f;
            if (auto e = r.read_struct_end(); !e) return fail(e.error());
            return f;
        }
        case TType::LIST:
        case TType::SET: {
            auto h = r.read_list_begin();
            if (!h) return fail(h.error());
            v.t1 = h->element_ttype;
            // The count comes from the wire. Element k is read with shape item k, and at() throws
            // rather than indexing past the shape if the wire claims more elements.
            for (std::int32_t k = 0; k < h->count; ++k) {
                auto e = read_value(r, shape.items.at(static_cast<std::size_t>(k)));
                if (!e) return e;
                v.items.push_back(std::move(*e));
            }
            if (auto e = r.read_list_end(); !e) return fail(e.error());
            return v;
        }
        case TType::MAP: {
            auto h = r.read_map_begin();
            if (!h) return fail(h.error());
            // An empty map may come back without its types.
            v.t1 = h->count == 0 ? shape.t1 : h->key_ttype;
            v.t2 = h->count == 0 ? shape.t2 : h->value_ttype;
            // Reads 2*count items, alternating keys and values, each with the matching shape item.
            for (std::int32_t k = 0; k < 2 * h->count; ++k) {
                auto e = read_value(r, shape.items.at(static_cast<std::size_t>(k)));
                if (!e) return e;
                v.items.push_back(std::move(*e));
            }
            if (auto e = r.read_map_end(); !e) return fail(e.error());
            return v;
        }
        default: return fail(InvalidType{shape.type});
    }
}

// One row per protocol: its reader, its writer, and the text of a read past the end.
struct BinaryPair {
    using Reader = BinaryProtocolReader;
    using Writer = BinaryProtocolWriter;
    // The error text expected when a binary or compact reader runs out of input.
    static constexpr const char* short_input = "IO error: failed to fill whole buffer";
};
struct CompactPair {
    using Reader = CompactProtocolReader;
    using Writer = CompactProtocolWriter;
    static constexpr const char* short_input = "IO error: failed to fill whole buffer";
};

// Has no short_input. The truncation test compares error text only for the other protocols, inside
// if constexpr, so this member is never named.
struct JsonPair {
    using Reader = JSONProtocolReader;
    using Writer = JSONProtocolWriter;
    // Truncated JSON fails with the parser's own text, which names the position.
};

// Typed fixture: each TYPED_TEST below runs once for every row in Protocols, with Reader and
// Writer taken from that row.
template <class P>
class ProtocolRoundTrip : public ::testing::Test {
protected:
    using Reader = typename P::Reader;
    using Writer = typename P::Writer;

    // Writes the message header and then the body as the fields of one struct. EXPECT is used here
    // because ASSERT cannot return a value.
    static ByteBuffer write_message(const MessageHeader& h, const Value& body) {
        ByteBuffer out;
        Writer w(out);
        EXPECT_TRUE(w.write_message_begin(h));
        EXPECT_TRUE(w.write_struct_begin());
        write_fields(w, body);
        EXPECT_TRUE(w.write_message_end());
        return out;
    }

    // Returns the header and body as a pair, or the first error from the header or body reads.
    static PResult<std::pair<MessageHeader, Value>> read_message(Bytes wire, const Value& shape) {
        Reader r(wire);
        auto h = r.read_message_begin();
        if (!h) return fail(h.error());
        auto body = read_fields(r, shape);
        if (!body) return fail(body.error());
        return std::pair{std::move(*h), std::move(*body)};
    }
};

using Protocols = ::testing::Types<BinaryPair, CompactPair, JsonPair>;
TYPED_TEST_SUITE(ProtocolRoundTrip, Protocols);

// Every operation and the awkward values of each type, nested two deep.
Value rich_body() {
    // Field values sit at the limits of each type: i64 min and max, byte -128, the i32 minimum,
    // 1e308, empty and multibyte strings, and binary with zero and high bytes.
    constexpr auto i64min = std::numeric_limits<std::int64_t>::min();
    constexpr auto i64max = std::numeric_limits<std::int64_t>::max();
    // Reused as field 20 and as a map value, so a nested struct is tested both as a field and
    // inside a container.
    Value inner = record({{1, scalar(TType::BOOL, 0)}, {2, str("inner")}, {-7, scalar(TType::I32, -1)}});
    return record({
        {1, scalar(TType::BOOL, 1)},
        {2, scalar(TType::BOOL, 0)},
        {3, scalar(TType::BYTE, -128)},
        {4, scalar(TType::I16, -32768)},
        {5, scalar(TType::I32, std::numeric_limits<std::int32_t>::min())},
        {6, scalar(TType::I64, i64min)},
        {7, scalar(TType::I64, i64max)},
        {8, dbl(-0.5)},
        {9, dbl(1e308)},
        {10, str("")},
        {11, str("h\xC3\xA9llo \xF0\x9F\x98\x80")},
        {12, str(std::string("\x00\xff\x80", 3), true)},
        {20, inner},  // a jump past 15 ids
        {21, list(TType::LIST, TType::BOOL, {scalar(TType::BOOL, 1), scalar(TType::BOOL, 0), scalar(TType::BOOL, 1)})},
        {22, list(TType::SET, TType::STRING, {str("a"), str("b")})},
        {23, list(TType::LIST, TType::I32, std::vector<Value>(20, scalar(TType::I32, 300)))},
        {24, map(TType::I32, TType::STRUCT, {scalar(TType::I32, 1), inner, scalar(TType::I32, 2), record({})})},
        {25, map(TType::STRING, TType::BOOL, {})},
        {26, list(TType::LIST, TType::LIST, {list(TType::LIST, TType::I64, {scalar(TType::I64, -1)})})},
        {32767, scalar(TType::I16, 32767)},
        {-32768, scalar(TType::BYTE, 127)},
        {0, scalar(TType::I32, 0)},
    });
}

// A full message round trip. The body also serves as the read shape, and both header and body must
// come back equal.
TYPED_TEST(ProtocolRoundTrip, MessageWithEveryKindOfValue) {
    const MessageHeader h{"method", MessageType::REPLY, -1};
    const Value body = rich_body();
    ByteBuffer wire = this->write_message(h, body);
    auto got = this->read_message(wire.span(), body);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(got->first, h);
    EXPECT_EQ(got->second, body);
}

TYPED_TEST(ProtocolRoundTrip, HeadersAndScalarExtremes) {
    // Every message type is combined with seqids at zero, one, minus one and the int32 extremes.
    // The body echoes the seqid as an i64.
    for (std::uint8_t type : {MessageType::CALL, MessageType::REPLY, MessageType::EXCEPTION, MessageType::ONEWAY}) {
        for (std::int32_t seqid : {0, 1, -1, std::numeric_limits<std::int32_t>::max(),
                                   std::numeric_limits<std::int32_t>::min()}) {
            SCOPED_TRACE(std::to_string(type) + "/" + std::to_string(seqid));
            const MessageHeader h{"m", type, seqid};
            const Value body = record({{1, scalar(TType::I64, seqid)}});
            ByteBuffer wire = this->write_message(h, body);
            auto got = this->read_message(wire.span(), body);
            ASSERT_TRUE(got) << got.error().to_string();
            EXPECT_EQ(got->first, h);
            EXPECT_EQ(got->second, body);
        }
    }
}

// Cutting a message anywhere leaves the reader short: it fails, never reads past the end.
TYPED_TEST(ProtocolRoundTrip, EveryTruncationFailsAsShortInput) {
    const Value body = rich_body();
    ByteBuffer wire = this->write_message({"cut", MessageType::CALL, 3}, body);
    // Every strict prefix of the message, from 0 bytes to one byte short.
    for (std::size_t n = 0; n < wire.size(); ++n) {
        SCOPED_TRACE(n);
        // The Bytes view covers only the first n bytes, so any read beyond them must fail instead
        // of touching the rest of the buffer.
        auto got = this->read_message(Bytes(wire.data(), n), body);
        ASSERT_FALSE(got);
        // JSON reports truncation with its own parser text, so for JSON only the failure itself is
        // checked.
        if constexpr (!std::is_same_v<TypeParam, JsonPair>) {
            EXPECT_EQ(got.error().to_string(), TypeParam::short_input);
        }
    }
}

// Writes the body with write_value and reads only its fields back. remaining() == 0 then shows the
// stop marker was the last thing written.
TYPED_TEST(ProtocolRoundTrip, StructOnItsOwn) {
    // A JSON struct on its own is decoded from its JSON document, not by the reader.
    if constexpr (std::is_same_v<TypeParam, JsonPair>) GTEST_SKIP();
    const Value body = rich_body();
    ByteBuffer out;
    typename TestFixture::Writer w(out);
    write_value(w, body);
    typename TestFixture::Reader r(out.span());
    auto got = read_fields(r, body);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, body);
    EXPECT_EQ(r.remaining(), 0u);
}

// Lengths up to kMaxWireLength are accepted and returned as 2147483647, the int32 maximum; one
// more is refused with InvalidInput. The message names the item kind and its unit: bytes for
// String, elements for Container.
TEST(WireLength, OverlongItemsAreRefusedNotWrapped) {
    // A real 2 GiB value is impractical; the writers share this check.
    auto ok = check_wire_length(kMaxWireLength, WireItem::String);
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, 2147483647);
    auto bad = check_wire_length(kMaxWireLength + 1, WireItem::String);
    ASSERT_FALSE(bad);
    const IoError e = bad.error().to_io_error();
    EXPECT_EQ(e.kind, IoErrorKind::InvalidInput);
    EXPECT_EQ(e.message, "string length 2147483648 exceeds 2147483647 bytes");
    // 1 << 32 would become 0 if cut to 32 bits; it is refused with its full value in the message.
    EXPECT_EQ(check_wire_length(std::size_t{1} << 32, WireItem::Container).error().to_string(),
              "IO error: container length 4294967296 exceeds 2147483647 elements");
}

}  // namespace

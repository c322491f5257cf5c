/*
 * Tests the JSON protocol's writer and reader end to end, using gtest tables and exact-text
 * comparisons. Reader results are flattened to strings by show so that each case is one EXPECT_EQ.
 * FieldReader parses a one-field message and stops at that field's pending value, which lets
 * scalar, list and map reads be fed hand-written JSON. write_chain and read_nested build and walk
 * nested containers, so the writer's depth refusal can be checked against the deepest document the
 * reader parses, both at the exact bound and over a seeded random search.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <format>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "protocol/json.h"

using namespace quillwire::protocol;
using namespace std::string_literals;

namespace {

// Views the string's characters as unsigned bytes with the same length; the string must stay alive
// for as long as the result is used.
Bytes bytes_of(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// Formats a PResult as one comparable string. A failure prints "error: " followed by the error's
// own text, and a success is formatted by a compile-time branch on T. Bytes print as "bytes:"
// followed by lowercase two-digit hex, so {0x00, 0xff} gives "bytes:00ff".
template <class T>
std::string show(const PResult<T>& r) {
    if (!r) return "error: " + r.error().to_string();
    if constexpr (std::is_same_v<T, void>) {
        return "ok";
    } else if constexpr (std::is_same_v<T, bool>) {
        return *r ? "true" : "false";
    } else if constexpr (std::is_same_v<T, double>) {
        // std::format's default double output is the shortest form that reads back exactly, so 1.0
        // prints "1", 1.5 prints "1.5" and infinity prints "inf".
        return std::format("{}", *r);
    } else if constexpr (std::is_same_v<T, std::string_view>) {
        return std::string(*r);
    } else if constexpr (std::is_same_v<T, Bytes>) {
        std::string out;
        for (auto b : *r) out += std::format("{:02x}", b);
        return "bytes:" + out;
    } else if constexpr (std::is_integral_v<T>) {
        return std::to_string(*r);
    } else if constexpr (std::is_same_v<T, MessageHeader>) {
        return std::format("{}/{}/{}", r->name, r->message_type, r->seqid);
    } else if constexpr (std::is_same_v<T, FieldHeader>) {
        return std::format("field {} type {}", r->field_id, r->field_ttype);
    } else if constexpr (std::is_same_v<T, ListHeader>) {
        return std::format("list {} x{}", r->element_ttype, r->count);
    } else if constexpr (std::is_same_v<T, MapHeader>) {
        return std::format("map {}->{} x{}", r->key_ttype, r->value_ttype, r->count);
    }
}

// A message whose body has field 1 of the given JSON value, read up to that value.
struct FieldReader {
    // text is declared before reader, so it is initialized first and already holds the document
    // when reader is built over its bytes.
    std::string text;
    JSONProtocolReader reader;
    explicit FieldReader(std::string_view value)
        : text(std::format(R"([1,"m",1,0,{{"1":["i32",{}]}}])", value)), reader(bytes_of(text)) {
        // After the message header and field 1's header, the field's value is pending for the
        // test's next read.
        EXPECT_TRUE(reader.read_message_begin());
        EXPECT_TRUE(reader.read_field_begin());
    }
};

}  // namespace

// The envelope is [version 1, name, type, seqid, body], and each field is "id": [type tag, value].
// An i64 is written as a quoted decimal string, while an i32 stays a bare number.
TEST(JsonProtocol, WriterProducesTheDocumentedMessage) {
    ByteBuffer out;
    JSONProtocolWriter w(out);
    ASSERT_TRUE(w.write_message_begin({"add", MessageType::CALL, 7}));
    ASSERT_TRUE(w.write_struct_begin());
    ASSERT_TRUE(w.write_field_begin({1, TType::I32}));
    ASSERT_TRUE(w.write_i32(2));
    ASSERT_TRUE(w.write_field_begin({2, TType::I64}));
    ASSERT_TRUE(w.write_i64(-3));
    ASSERT_TRUE(w.write_field_stop());
    ASSERT_TRUE(w.write_message_end());
    EXPECT_EQ(out.view(), R"([1,"add",1,7,{"1":["i32",2],"2":["i64","-3"]}])");
}

TEST(JsonProtocol, MessageBegin) {
    struct Case {
        std::string input;
        std::string expected;
    };
    // The reader is lenient about the header. A non-numeric version is accepted. A message type
    // that is not a non-negative integer reads as 1 (see -1 and 1.0), and 258 keeps its low byte,
    // 2. The seqid keeps its low 32 bits (4294967297 gives 1), and a value past i64 or a string
    // gives 0. A non-string name reads as empty, and array elements after the body are ignored.
    const Case cases[] = {
        {R"([1,"ping",1,0,{}])", "ping/1/0"},
        {R"(["x","ping",2,5,{}])", "ping/2/5"},
        {R"([1,"ping",-1,5,{}])", "ping/1/5"},
        {R"([1,"ping",258,5,{}])", "ping/2/5"},
        {R"([1,"ping",1.0,5,{}])", "ping/1/5"},
        {R"([1,"ping",7,5,{}])", "ping/7/5"},
        {R"([1,42,1,5,{}])", "/1/5"},
        {R"([1,"p",1,-1,{}])", "p/1/-1"},
        {R"([1,"p",1,4294967297,{}])", "p/1/1"},
        {R"([1,"p",1,9223372036854775808,{}])", "p/1/0"},
        {R"([1,"p",1,"5",{}])", "p/1/0"},
        {R"([1,"p",1,5,{},"extra"])", "p/1/5"},
        {" \n[1,\"p\",1,5,{}]  \r\n\t", "p/1/5"},
        {R"({})", "error: Invalid field type"},
        {R"([1,"p",1,5])", "error: IO error: JSON message array too short"},
        {"", "error: IO error: EOF while parsing a value at line 1 column 1"},
        {R"([1,"p",1,5,{}][])", "error: IO error: trailing characters at line 1 column 15"},
        {"[1,\"\xff\",1,5,{}]", "error: IO error: stream did not contain valid UTF-8"},
        {"\xEF\xBB\xBF[1,\"p\",1,5,{}]", "error: IO error: expected value at line 1 column 1"},
        {"[1,\"p\",1,5,{}]\0"s, "error: IO error: unexpected NUL byte at line 1 column 15"},
        {"[1,\"p\",1,5,{\"1\":[\"lst\"," + std::string(126, '[') + std::string(126, ']') + "]}]",
         "error: IO error: recursion limit exceeded at line 1 column 149"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        JSONProtocolReader r(bytes_of(c.input));
        // Errors from anywhere in the document surface at message begin, so the whole input is
        // parsed here. In the recursion case, column 149 is the 126th inner '[', which is the
        // 129th bracket open at once, so 128 is the most the reader takes.
        EXPECT_EQ(show(r.read_message_begin()), c.expected);
    }
}

// Parse failures convert to IoErrorKind::InvalidData, and the writer's stack underflow converts to
// IoErrorKind::Other.
TEST(JsonProtocol, ErrorKinds) {
    JSONProtocolReader bad_utf8(bytes_of("\xc3("));
    auto e = bad_utf8.read_message_begin();
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().to_io_error().kind, IoErrorKind::InvalidData);

    ByteBuffer out;
    JSONProtocolWriter w(out);
    // Ending a struct when no frame is open has nothing to pop.
    auto u = w.write_struct_end();
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().to_io_error().kind, IoErrorKind::Other);
    EXPECT_EQ(u.error().to_string(), "IO error: stack underflow");
}

TEST(JsonProtocol, BodyNotAnObjectHasNoFields) {
    JSONProtocolReader r(bytes_of(R"([1,"ping",1,5,[]])"));
    ASSERT_TRUE(r.read_message_begin());
    // A body that is not an object gives no error: the first field read is already the stop
    // marker, id 0 and type 0.
    EXPECT_EQ(show(r.read_field_begin()), "field 0 type 0");
}

// Object members are visited in byte-wise order of their names, not in document order. '+' sorts
// before '-', which sorts before digits and then 'x'. Ids are parsed leniently: "+4" gives 4,
// while "32768" (past i16) and "x" both give 0.
TEST(JsonProtocol, FieldsComeInMemberOrder) {
    const std::string text =
        R"([1,"m",1,0,{"2":["i32",5],"10":["str","x"],"x":["i8",1],"32768":["i16",2],"-3":["tf",1],"+4":["lst",["i8",0]]}])";
    JSONProtocolReader r(bytes_of(text));
    ASSERT_TRUE(r.read_message_begin());
    // remaining() is the count of unread members, six here, read right after the body was entered.
    EXPECT_EQ(r.remaining(), 6u);
    // Type codes seen here: lst 15, tf 2, str 11, i32 8, i16 6, i8 3. Once the six members are
    // used up, every further read returns the stop marker, not an error.
    const char* expected[] = {"field 4 type 15", "field -3 type 2", "field 10 type 11", "field 2 type 8",
                              "field 0 type 6",  "field 0 type 3", "field 0 type 0", "field 0 type 0"};
    for (const char* e : expected) EXPECT_EQ(show(r.read_field_begin()), e);
}

TEST(JsonProtocol, FieldShapeErrors) {
    // Each body is one bad field value: not an array, missing its value, an unknown tag, the
    // "stop" tag, a numeric tag, or an empty tag. The empty tag is what the writer emits for a
    // type with no name (see WriterCases).
    for (const char* body : {R"({"1":5})", R"({"1":["i32"]})", R"({"1":["xyz",5]})", R"({"1":["stop",5]})",
                             R"({"1":[8,5]})", R"({"1":["",5]})"}) {
        SCOPED_TRACE(body);
        const std::string text = std::format(R"([1,"m",1,0,{}])", body);
        JSONProtocolReader r(bytes_of(text));
        ASSERT_TRUE(r.read_message_begin());
        EXPECT_EQ(show(r.read_field_begin()), "error: Invalid field type");
    }
}

// A JSON value of the wrong kind reads as zero, false or empty, not as an error; among these cases
// only malformed base64 fails. Plain integers wrap to the target width: 300 as a byte is 300-256 =
// 44, and -129 is -129+256 = 127. A value past the i64 range, such as 18446744073709551615, gives
// 0, except as a double, where it rounds to 2^64.
TEST(JsonProtocol, ScalarsReadLeniently) {
    enum Op { Bool, Byte, I16, I32, I64, Double, String, Binary };
    struct Case {
        Op op;
        const char* value;
        const char* expected;
    };
    // i64 also accepts quoted decimal text, with an optional '+' sign. Text that does not fully
    // parse, or that overflows i64, gives 0. A bool is true only for the literal true or a nonzero
    // integer.
    const Case cases[] = {
        {I32, "5", "5"},
        {I32, "5.0", "0"},
        {I32, "\"5\"", "0"},
        {I32, "true", "0"},
        {I32, "-1", "-1"},
        {I32, "4294967297", "1"},
        {I32, "18446744073709551615", "0"},
        {Byte, "300", "44"},
        {Byte, "-129", "127"},
        {I16, "65537", "1"},
        {I64, "\"5\"", "5"},
        {I64, "\"+5\"", "5"},
        {I64, "\"-9223372036854775808\"", "-9223372036854775808"},
        {I64, "\"9223372036854775808\"", "0"},
        {I64, "\"5x\"", "0"},
        {I64, "5", "5"},
        {I64, "5.5", "0"},
        {I64, "18446744073709551615", "0"},
        {Bool, "2", "true"},
        {Bool, "0", "false"},
        {Bool, "true", "true"},
        {Bool, "\"true\"", "false"},
        {Bool, "1.0", "false"},
        {Bool, "18446744073709551615", "false"},
        {Bool, "null", "false"},
        {Double, "1", "1"},
        {Double, "1.5", "1.5"},
        {Double, "\"-2.5\"", "-2.5"},
        {Double, "\"inf\"", "inf"},
        {Double, "\"x\"", "0"},
        {Double, "true", "0"},
        {Double, "18446744073709551615", "18446744073709551616"},
        {String, "\"x\\u00e9\"", "x\xc3\xa9"},
        {String, "5", ""},
        {Binary, "\"AP8=\"", "bytes:00ff"},
        {Binary, "5", "bytes:"},
        {Binary, "\"Zg\"", "error: IO error: Invalid padding"},
        {Binary, "\"Zm9 \"", "error: IO error: Invalid symbol 32, offset 3."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // Each case builds a fresh reader, so one case's consumed value cannot leak into the next.
        FieldReader f(c.value);
        auto& r = f.reader;
        std::string got;
        switch (c.op) {
            case Bool: got = show(r.read_bool()); break;
            case Byte: got = show(r.read_byte()); break;
            case I16: got = show(r.read_i16()); break;
            case I32: got = show(r.read_i32()); break;
            case I64: got = show(r.read_i64()); break;
            case Double: got = show(r.read_double()); break;
            case String: got = show(r.read_string()); break;
            case Binary: got = show(r.read_binary()); break;
        }
        EXPECT_EQ(got, c.expected);
        // The pending value is used up by one read.
        EXPECT_EQ(show(r.read_i32()), "error: Invalid field type");
    }
}

TEST(JsonProtocol, Lists) {
    {
        // The declared count, 3, is reported as given, while remaining() counts the elements
        // actually present, 2. Reading past them fails rather than yielding a third value.
        FieldReader f(R"(["i32",3,1,2])");
        EXPECT_EQ(show(f.reader.read_list_begin()), "list 8 x3");
        EXPECT_EQ(f.reader.remaining(), 2u);
        EXPECT_EQ(show(f.reader.read_i32()), "1");
        EXPECT_EQ(show(f.reader.read_i32()), "2");
        EXPECT_EQ(show(f.reader.read_i32()), "error: Invalid field type");
    }
    {
        // The count says 1 but two elements follow. read_list_end closes the list with the second
        // element unread, and the field loop continues after it.
        FieldReader f(R"(["i32",1,1,2])");
        EXPECT_EQ(show(f.reader.read_list_begin()), "list 8 x1");
        EXPECT_EQ(show(f.reader.read_i32()), "1");
        EXPECT_TRUE(f.reader.read_list_end());
        EXPECT_EQ(show(f.reader.read_field_begin()), "field 0 type 0");
    }
    struct Case {
        const char* value;
        const char* expected;
    };
    // The count is read leniently: non-integer counts give 0, -1 is kept, and 4294967298 keeps its
    // low 32 bits, giving 2. "set" maps to type 14. A value that is not an array of at least a tag
    // and a count, or that has an unknown tag, fails.
    const Case headers[] = {
        {R"(["set","x"])", "list 14 x0"},
        {R"(["str",-1])", "list 11 x-1"},
        {R"(["i8",4294967298])", "list 3 x2"},
        {R"(["str",1.0,"a"])", "list 11 x0"},
        {"5", "error: Invalid field type"},
        {R"(["i32"])", "error: Invalid field type"},
        {R"(["foo",1])", "error: Invalid field type"},
        {R"({"a":1})", "error: Invalid field type"},
    };
    for (const auto& c : headers) {
        SCOPED_TRACE(c.value);
        FieldReader f(c.value);
        EXPECT_EQ(show(f.reader.read_list_begin()), c.expected);
    }
}

// A map value is [key tag, value tag, count, object]. Its keys are the object's member names,
// converted by whichever scalar read follows: "+7" as i32 gives 7, "abc" gives 0, and "-129" as i8
// wraps to 127. For a bool key, "true" and "1" read as true and any other text as false.
TEST(JsonProtocol, Maps) {
    struct Case {
        const char* value;
        const char* header;
        const char* key;  // the first key, read by its key type
    };
    const Case cases[] = {
        {R"(["i32","str",1,{"+7":"a"}])", "map 8->11 x1", "7"},
        {R"(["i32","str",1,{"abc":"a"}])", "map 8->11 x1", "0"},
        {R"(["i8","str",1,{"-129":"a"}])", "map 3->11 x1", "127"},
        {R"(["i16","str",1,{"99999999999999999999":"a"}])", "map 6->11 x1", "0"},
        {R"(["tf","str",1,{"true":"a"}])", "map 2->11 x1", "true"},
        {R"(["tf","str",1,{"1":"a"}])", "map 2->11 x1", "true"},
        {R"(["tf","str",1,{"yes":"a"}])", "map 2->11 x1", "false"},
        {R"(["i64","str",1,{"-5":"a"}])", "map 10->11 x1", "-5"},
        {R"(["dbl","str",1,{"1.5":"a"}])", "map 4->11 x1", "1.5"},
        {R"(["str","str",1,{"k":"a"}])", "map 11->11 x1", "k"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        FieldReader f(c.value);
        auto& r = f.reader;
        auto h = r.read_map_begin();
        ASSERT_EQ(show(h), c.header);
        std::string key;
        // The key read is chosen from the header's key type; every other type falls back to
        // reading a string.
        switch (h->key_ttype) {
            case TType::BOOL: key = show(r.read_bool()); break;
            case TType::BYTE: key = show(r.read_byte()); break;
            case TType::I16: key = show(r.read_i16()); break;
            case TType::I32: key = show(r.read_i32()); break;
            case TType::I64: key = show(r.read_i64()); break;
            case TType::DOUBLE: key = show(r.read_double()); break;
            default: key = show(r.read_string()); break;
        }
        EXPECT_EQ(key, c.key);
        // Each entry yields two pending values, its key and then its value. After the one entry
        // both are used, so a third read finds nothing.
        EXPECT_EQ(show(r.read_string()), "a");
        EXPECT_EQ(show(r.read_string()), "error: Invalid field type");  // exhausted
    }

    // A map header fails when the object is missing, when an array stands in place of the object,
    // when the value tag is unknown, or when the key tag is not a string.
    const Case errors[] = {
        {R"(["i32","str",1])", "error: Invalid field type", ""},
        {R"(["i32","str",1,[]])", "error: Invalid field type", ""},
        {R"(["i32","bad",1,{}])", "error: Invalid field type", ""},
        {R"([8,"str",1,{}])", "error: Invalid field type", ""},
    };
    for (const auto& c : errors) {
        SCOPED_TRACE(c.value);
        FieldReader f(c.value);
        EXPECT_EQ(show(f.reader.read_map_begin()), c.header);
    }

    // Container keys are written as JSON text and cannot be read back.
    FieldReader f(R"(["rec","i32",1,{"{}":1}])");
    ASSERT_TRUE(f.reader.read_map_begin());
    // The pending key is the member name "{}", and reading it as a struct fails with the same
    // error as any non-object.
    EXPECT_EQ(show(f.reader.read_struct_begin()), "error: Invalid field type");
}

TEST(JsonProtocol, ReadingWithoutAMessage) {
    // A struct on its own: the root is taken by the first struct begin, once.
    JSONProtocolReader r(bytes_of(R"({"1":["rec",{"2":["str","x"]}]})"));
    // remaining() is already nonzero before anything has been parsed.
    EXPECT_GT(r.remaining(), 0u);
    // This first struct begin parses the whole input and enters the root object, taking the place
    // of a message header.
    ASSERT_TRUE(r.read_struct_begin());
    EXPECT_EQ(show(r.read_field_begin()), "field 1 type 12");
    // A nested struct begin enters the object held by the pending field value.
    ASSERT_TRUE(r.read_struct_begin());
    EXPECT_EQ(show(r.read_field_begin()), "field 2 type 11");
    EXPECT_EQ(show(r.read_string()), "x");
    EXPECT_EQ(show(r.read_field_begin()), "field 0 type 0");
    ASSERT_TRUE(r.read_struct_end());
    EXPECT_EQ(show(r.read_field_begin()), "field 0 type 0");
    ASSERT_TRUE(r.read_struct_end());
    // Ending with no open struct is a no-op for the reader, whereas the writer reports underflow
    // in the same case.
    ASSERT_TRUE(r.read_struct_end());  // nothing open: no effect
    EXPECT_EQ(r.remaining(), 0u);
    // The root was already taken, so this struct begin parses what is left, which is nothing, and
    // fails the way empty input does.
    EXPECT_EQ(show(r.read_struct_begin()), "error: IO error: EOF while parsing a value at line 1 column 1");
    EXPECT_EQ(show(r.read_i32()), "error: Invalid field type");

    // A scalar read before anything was parsed has nothing to read.
    JSONProtocolReader unparsed(bytes_of("5"));
    // Only message begin and struct begin parse input, so a bare scalar read first has no pending
    // value.
    EXPECT_EQ(show(unparsed.read_i32()), "error: Invalid field type");
    JSONProtocolReader not_object(bytes_of("[1]"));
    // The root parses, but struct begin requires an object.
    EXPECT_EQ(show(not_object.read_struct_begin()), "error: Invalid field type");
}

namespace {

// out is declared before w, so the writer is bound to a buffer that already exists.
struct Written {
    ByteBuffer out;
    JSONProtocolWriter w{out};
};

}  // namespace

TEST(JsonProtocol, WriterCases) {
    {
        Written t;  // a set keeps duplicates and order
        ASSERT_TRUE(t.w.write_list_begin({TType::STRING, 3}));
        for (const char* s : {"b", "a", "b"}) ASSERT_TRUE(t.w.write_string(s));
        ASSERT_TRUE(t.w.write_list_end());
        EXPECT_EQ(t.out.view(), R"(["str",3,"b","a","b"])");
    }
    {
        // Map keys are sorted, and an equal key written later replaces the earlier one. The
        // written count is the number of distinct keys, 2, not the declared 3.
        Written t;  // map keys sort, the later equal key wins
        ASSERT_TRUE(t.w.write_map_begin({TType::STRING, TType::I32, 3}));
        int v = 1;
        for (const char* s : {"b", "a", "b"}) {
            ASSERT_TRUE(t.w.write_string(s));
            ASSERT_TRUE(t.w.write_i32(v++));
        }
        ASSERT_TRUE(t.w.write_map_end());
        EXPECT_EQ(t.out.view(), R"(["str","i32",2,{"a":2,"b":3}])");
    }
    {
        // Bool keys are filed as "1" and "0". The NaN value is written as 0, and the sorted order
        // puts "0" first.
        Written t;  // non-string keys are filed under their JSON text
        ASSERT_TRUE(t.w.write_map_begin({TType::BOOL, TType::DOUBLE, 2}));
        ASSERT_TRUE(t.w.write_bool(true));
        ASSERT_TRUE(t.w.write_double(1.5));
        ASSERT_TRUE(t.w.write_bool(false));
        ASSERT_TRUE(t.w.write_double(std::nan("")));
        ASSERT_TRUE(t.w.write_map_end());
        EXPECT_EQ(t.out.view(), R"(["tf","dbl",2,{"0":0,"1":1.5}])");
    }
    {
        Written t;
        ASSERT_TRUE(t.w.write_map_begin({TType::DOUBLE, TType::I64, 2}));
        ASSERT_TRUE(t.w.write_double(-0.5));
        ASSERT_TRUE(t.w.write_i64(std::numeric_limits<std::int64_t>::min()));
        ASSERT_TRUE(t.w.write_double(1e16));
        ASSERT_TRUE(t.w.write_i64(7));
        ASSERT_TRUE(t.w.write_map_end());
        // Double keys use the double's text ("-0.5", "1e16"), and i64 values stay quoted even
        // inside a map.
        EXPECT_EQ(t.out.view(), R"(["dbl","i64",2,{"-0.5":"-9223372036854775808","1e16":"7"}])");
    }
    {
        Written t;  // non-finite doubles become 0; binary is padded base64
        ASSERT_TRUE(t.w.write_list_begin({TType::DOUBLE, 3}));
        ASSERT_TRUE(t.w.write_double(std::numeric_limits<double>::infinity()));
        ASSERT_TRUE(t.w.write_double(1.5));
        ASSERT_TRUE(t.w.write_double(std::nan("")));
        ASSERT_TRUE(t.w.write_list_end());
        const std::uint8_t b[] = {0x00, 0xff};
        ASSERT_TRUE(t.w.write_binary(b));
        // Two top-level values are written back to back with no separator between them.
        EXPECT_EQ(t.out.view(), R"(["dbl",3,0,1.5,0]"AP8=")");
    }
    {
        Written t;  // struct on its own; ids sort as text; an unannounced value is dropped
        ASSERT_TRUE(t.w.write_struct_begin());
        ASSERT_TRUE(t.w.write_field_begin({10, TType::BYTE}));
        ASSERT_TRUE(t.w.write_byte(-1));
        // No field header precedes this i32, so it does not appear in the output.
        ASSERT_TRUE(t.w.write_i32(99));
        ASSERT_TRUE(t.w.write_field_begin({2, TType::LIST}));
        ASSERT_TRUE(t.w.write_list_begin({TType::I32, 0}));
        ASSERT_TRUE(t.w.write_list_end());
        ASSERT_TRUE(t.w.write_field_begin({-1, TType::BOOL}));
        ASSERT_TRUE(t.w.write_bool(true));
        ASSERT_TRUE(t.w.write_field_begin({3, 200}));  // no type name for 200
        ASSERT_TRUE(t.w.write_string("s"));
        ASSERT_TRUE(t.w.write_field_stop());
        ASSERT_TRUE(t.w.write_struct_end());
        // Ids sort as text, so "-1" comes before "10", and "10" before "2". The byte -1 stays -1,
        // the bool is written as 1, and type 200 gets the empty tag.
        EXPECT_EQ(t.out.view(), R"({"-1":["tf",1],"10":["i8",-1],"2":["lst",["i32",0]],"3":["","s"]})");
    }
    {
        Written t;  // a repeated field id keeps the later value
        ASSERT_TRUE(t.w.write_message_begin({"m", 2, -5}));
        // A value written straight into the message frame, before its body struct, does not appear
        // in the output.
        ASSERT_TRUE(t.w.write_string("dropped into the message frame"));
        ASSERT_TRUE(t.w.write_struct_begin());
        ASSERT_TRUE(t.w.write_field_begin({1, TType::I16}));
        ASSERT_TRUE(t.w.write_i16(1));
        ASSERT_TRUE(t.w.write_field_begin({1, TType::STRING}));
        ASSERT_TRUE(t.w.write_string("later"));
        // Message end closes both the open body struct and the envelope, so no field stop or
        // struct end is needed first.
        ASSERT_TRUE(t.w.write_message_end());
        EXPECT_EQ(t.out.view(), R"([1,"m",2,-5,{"1":["str","later"]}])");
    }
}

TEST(JsonProtocol, WriterStackUnderflow) {
    const std::string underflow = "error: IO error: stack underflow";
    {
        // In every underflow case here out stays empty, so a refused end leaves no partial text
        // behind.
        Written t;  // message end needs the body's struct above the message
        ASSERT_TRUE(t.w.write_message_begin({"m", 1, 0}));
        EXPECT_EQ(show(t.w.write_message_end()), underflow);
        EXPECT_TRUE(t.out.empty());
    }
    // Each of the four end calls, made on a fresh writer with nothing open, reports the same
    // underflow.
    for (int op = 0; op < 4; ++op) {
        SCOPED_TRACE(op);
        Written t;
        PResult<void> r = op == 0 ? t.w.write_message_end()
                        : op == 1 ? t.w.write_struct_end()
                        : op == 2 ? t.w.write_list_end()
                                  : t.w.write_map_end();
        EXPECT_EQ(show(r), underflow);
    }
    {
        Written t;  // a message end over a non-message frame writes nothing
        ASSERT_TRUE(t.w.write_struct_begin());
        ASSERT_TRUE(t.w.write_struct_begin());
        // The message end succeeds and writes nothing, and the struct end that follows finds
        // nothing open. So the message end removed both struct frames.
        EXPECT_EQ(show(t.w.write_message_end()), "ok");
        EXPECT_TRUE(t.out.empty());
        EXPECT_EQ(show(t.w.write_struct_end()), underflow);
    }
}

// Every operation, written then read back.
TEST(JsonProtocol, RoundTrip) {
    // All 256 byte values, written as binary, check that base64 carries every byte.
    std::string all_bytes;
    for (int i = 0; i < 256; ++i) all_bytes.push_back(static_cast<char>(i));
    // The string holds a tab, a quote, an embedded NUL and multi-byte UTF-8, so escaping must
    // preserve each of them.
    const std::string text = "tab\t quote\" nul\0 \xc3\xa9 \xf0\x9f\x98\x80"s;
    // -0.0 tests the sign, -5e-324 is subnormal, and 1e16 is an integral value large enough to
    // need exponent-style text.
    const double doubles[] = {-0.0, 0.1, 1e300, -5e-324, 123456789.125, 1e16};

    ByteBuffer out;
    JSONProtocolWriter w(out);
    ASSERT_TRUE(w.write_message_begin({"méthode", MessageType::REPLY, std::numeric_limits<std::int32_t>::min()}));
    ASSERT_TRUE(w.write_struct_begin());
    ASSERT_TRUE(w.write_field_begin({1, TType::BOOL}));
    ASSERT_TRUE(w.write_bool(true));
    ASSERT_TRUE(w.write_field_begin({2, TType::BYTE}));
    ASSERT_TRUE(w.write_byte(-128));
    ASSERT_TRUE(w.write_field_begin({3, TType::I16}));
    ASSERT_TRUE(w.write_i16(-32768));
    ASSERT_TRUE(w.write_field_begin({4, TType::I32}));
    ASSERT_TRUE(w.write_i32(std::numeric_limits<std::int32_t>::max()));
    ASSERT_TRUE(w.write_field_begin({5, TType::I64}));
    ASSERT_TRUE(w.write_i64(std::numeric_limits<std::int64_t>::min()));
    ASSERT_TRUE(w.write_field_begin({6, TType::STRING}));
    ASSERT_TRUE(w.write_string(text));
    ASSERT_TRUE(w.write_field_begin({7, TType::STRING}));
    // The binary is announced as a STRING field, and it reads back below as type 11.
    ASSERT_TRUE(w.write_binary(bytes_of(all_bytes)));
    ASSERT_TRUE(w.write_field_begin({8, TType::LIST}));
    ASSERT_TRUE(w.write_list_begin({TType::DOUBLE, 6}));
    for (double d : doubles) ASSERT_TRUE(w.write_double(d));
    ASSERT_TRUE(w.write_list_end());
    ASSERT_TRUE(w.write_field_begin({9, TType::MAP}));
    ASSERT_TRUE(w.write_map_begin({TType::I32, TType::SET, 2}));
    for (std::int32_t k : {-7, 300}) {
        ASSERT_TRUE(w.write_i32(k));
        ASSERT_TRUE(w.write_list_begin({TType::I64, 2}));
        ASSERT_TRUE(w.write_i64(k));
        ASSERT_TRUE(w.write_i64(std::numeric_limits<std::int64_t>::max()));
        ASSERT_TRUE(w.write_list_end());
    }
    ASSERT_TRUE(w.write_map_end());
    ASSERT_TRUE(w.write_field_begin({-32768, TType::STRUCT}));
    ASSERT_TRUE(w.write_struct_begin());
    ASSERT_TRUE(w.write_field_begin({1, TType::MAP}));
    ASSERT_TRUE(w.write_map_begin({TType::STRING, TType::BOOL, 1}));
    ASSERT_TRUE(w.write_string("k"));
    ASSERT_TRUE(w.write_bool(false));
    ASSERT_TRUE(w.write_map_end());
    ASSERT_TRUE(w.write_field_stop());
    ASSERT_TRUE(w.write_struct_end());
    ASSERT_TRUE(w.write_field_stop());
    ASSERT_TRUE(w.write_message_end());

    JSONProtocolReader r(out.span());
    // Before parsing, remaining() equals the input's byte count.
    EXPECT_EQ(r.remaining(), out.size());
    auto h = r.read_message_begin();
    ASSERT_TRUE(h);
    EXPECT_EQ(*h, (MessageHeader{"méthode", MessageType::REPLY, std::numeric_limits<std::int32_t>::min()}));
    // Ten fields: ids 1 to 9 and -32768. By byte order, "-32768" is visited first.
    EXPECT_EQ(r.remaining(), 10u);

    // Members come in byte-wise order of the id text.
    EXPECT_EQ(show(r.read_field_begin()), "field -32768 type 12");
    ASSERT_TRUE(r.read_struct_begin());
    EXPECT_EQ(show(r.read_field_begin()), "field 1 type 13");
    EXPECT_EQ(show(r.read_map_begin()), "map 11->2 x1");
    EXPECT_EQ(show(r.read_string()), "k");
    EXPECT_EQ(show(r.read_bool()), "false");
    ASSERT_TRUE(r.read_map_end());
    EXPECT_EQ(show(r.read_field_begin()), "field 0 type 0");
    ASSERT_TRUE(r.read_struct_end());

    EXPECT_EQ(show(r.read_field_begin()), "field 1 type 2");
    EXPECT_EQ(show(r.read_bool()), "true");
    EXPECT_EQ(show(r.read_field_begin()), "field 2 type 3");
    EXPECT_EQ(show(r.read_byte()), "-128");
    EXPECT_EQ(show(r.read_field_begin()), "field 3 type 6");
    EXPECT_EQ(show(r.read_i16()), "-32768");
    EXPECT_EQ(show(r.read_field_begin()), "field 4 type 8");
    EXPECT_EQ(show(r.read_i32()), "2147483647");
    EXPECT_EQ(show(r.read_field_begin()), "field 5 type 10");
    EXPECT_EQ(show(r.read_i64()), "-9223372036854775808");
    EXPECT_EQ(show(r.read_field_begin()), "field 6 type 11");
    auto s = r.read_string();
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, text);
    EXPECT_EQ(show(r.read_field_begin()), "field 7 type 11");
    auto b = r.read_binary();
    ASSERT_TRUE(b);
    EXPECT_EQ(std::string(b->begin(), b->end()), all_bytes);
    EXPECT_EQ(show(r.read_field_begin()), "field 8 type 15");
    EXPECT_EQ(show(r.read_list_begin()), "list 4 x6");
    EXPECT_EQ(r.remaining(), 6u);
    for (double d : doubles) {
        auto got = r.read_double();
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, d);
        // -0.0 == 0.0 in C++, so the sign bit is compared separately to catch a lost minus sign.
        EXPECT_EQ(std::signbit(*got), std::signbit(d));
    }
    ASSERT_TRUE(r.read_list_end());
    EXPECT_EQ(show(r.read_field_begin()), "field 9 type 13");
    // The SET value type from map begin comes back as 14, even though each value was written with
    // write_list_begin.
    EXPECT_EQ(show(r.read_map_begin()), "map 8->14 x2");
    EXPECT_EQ(r.remaining(), 2u);
    // Keys in text order: "-7" before "300".
    for (std::int32_t k : {-7, 300}) {
        EXPECT_EQ(show(r.read_i32()), std::to_string(k));
        EXPECT_EQ(show(r.read_list_begin()), "list 10 x2");
        EXPECT_EQ(show(r.read_i64()), std::to_string(k));
        EXPECT_EQ(show(r.read_i64()), "9223372036854775807");
        ASSERT_TRUE(r.read_list_end());
    }
    ASSERT_TRUE(r.read_map_end());
    EXPECT_EQ(show(r.read_field_begin()), "field 0 type 0");
}

namespace {

// Kinds of container nested by write_chain and read_nested.
enum class Shape { List, Map, Struct };
// What holds the outermost struct: nothing, or a message envelope.
enum class Around { Struct, Message };

// Maps a Shape to the type code a field, list or map header uses to announce it.
std::uint8_t ttype_of(Shape s) {
    return s == Shape::List ? TType::LIST : s == Shape::Map ? TType::MAP : TType::STRUCT;
}

// Writes containers of the given shapes, each holding the next, as field 1
// of a struct on its own or of a message's body; the innermost holds one
// i32 when `leaf` is set, else nothing. Stops at the first refusal.
PResult<void> write_chain(JSONProtocolWriter& w, Around around, const std::vector<Shape>& shapes, bool leaf) {
    // With a message, the outer struct becomes its body; without one, it stands alone as the root.
    if (around == Around::Message)
        if (auto r = w.write_message_begin({"m", MessageType::CALL, 1}); !r) return r;
    if (auto r = w.write_struct_begin(); !r) return r;
    if (auto r = w.write_field_begin({1, ttype_of(shapes.front())}); !r) return r;
    for (std::size_t i = 0; i < shapes.size(); ++i) {
        const bool innermost = i + 1 == shapes.size();
        const std::uint8_t held = innermost ? TType::I32 : ttype_of(shapes[i + 1]);
        // Every outer container holds exactly one entry, the next container. The innermost holds
        // one i32 with leaf set, else none. For {List, Map} with leaf: list_begin({MAP, 1}), then
        // map_begin({STRING, I32, 1}), then "k", then 7.
        const std::int32_t count = !innermost || leaf ? 1 : 0;
        auto r = shapes[i] == Shape::List ? w.write_list_begin({held, count})
               : shapes[i] == Shape::Map  ? w.write_map_begin({TType::STRING, held, count})
                                          : w.write_struct_begin();
        // A map entry needs its key before the value, and a struct needs a field header before its
        // member.
        if (r && count && shapes[i] == Shape::Map) r = w.write_string("k");
        if (r && count && shapes[i] == Shape::Struct) r = w.write_field_begin({1, held});
        if (r && innermost && leaf) r = w.write_i32(7);
        if (!r) return r;
    }
    for (auto shape = shapes.rbegin(); shape != shapes.rend(); ++shape) {
        // Struct frames get a field stop before their end. Its result is ignored, and only the
        // ends' results are returned.
        if (*shape == Shape::Struct) (void)w.write_field_stop();
        auto r = *shape == Shape::List ? w.write_list_end()
               : *shape == Shape::Map  ? w.write_map_end()
                                       : w.write_struct_end();
        if (!r) return r;
    }
    (void)w.write_field_stop();
    // A message closes with message end, which also closes its body struct, as the WriterCases
    // test shows.
    return around == Around::Message ? w.write_message_end() : w.write_struct_end();
}

// Builds a chain of `levels` copies of one shape.
PResult<void> write_nested(JSONProtocolWriter& w, Around around, Shape shape, int levels, bool leaf) {
    return write_chain(w, around, std::vector<Shape>(static_cast<std::size_t>(levels), shape), leaf);
}

// Reads back what write_nested wrote: the count of nested containers found.
PResult<int> read_nested(JSONProtocolReader& r, Around around, Shape shape) {
    // Walks down while each container announces exactly one inner container of the same shape. It
    // stops at the innermost one, which is empty or holds an i32, and returns how many containers
    // it entered.
    const std::uint8_t t = ttype_of(shape);
    if (around == Around::Message) {
        if (auto h = r.read_message_begin(); !h) return fail(h.error());
    } else if (auto b = r.read_struct_begin(); !b) {
        return fail(b.error());
    }
    auto f = r.read_field_begin();
    if (!f) return fail(f.error());
    // The outer field is not of the expected shape, so no level is counted.
    if (f->field_ttype != t) return 0;
    for (int levels = 1;; ++levels) {
        bool inner = false;
        if (shape == Shape::List) {
            auto h = r.read_list_begin();
            if (!h) return fail(h.error());
            inner = h->count == 1 && h->element_ttype == t;
        } else if (shape == Shape::Map) {
            auto h = r.read_map_begin();
            if (!h) return fail(h.error());
            inner = h->count == 1 && h->value_ttype == t;
            // The key must be read first, so that the inner map becomes the pending value.
            if (inner)
                if (auto k = r.read_string(); !k) return fail(k.error());
        } else {
            if (auto b = r.read_struct_begin(); !b) return fail(b.error());
            auto member = r.read_field_begin();
            if (!member) return fail(member.error());
            // An empty innermost struct yields the stop marker, type 0, and a leaf yields I32;
            // either one ends the walk.
            inner = member->field_ttype == t;
        }
        if (!inner) return levels;
    }
}

}  // namespace

// The writer refuses exactly what the reader's bracket limit would: the
// deepest nesting written reads back, one level more is refused unwritten.
TEST(JsonProtocol, WriterNestsNoDeeperThanTheReaderReads) {
    struct Case {
        const char* name;
        Around around;
        Shape shape;
        int deepest_empty;  // the innermost container empty
        int deepest_leaf;   // the innermost holding an i32
    };
    // Inside the outer struct's object and field pair, a list takes one
    // bracket, a map two, a struct two with its field's pair; a message's
    // envelope takes one more. A scalar field takes its pair.
    const Case cases[] = {
        {"lists in a struct", Around::Struct, Shape::List, 126, 126},
        {"maps in a struct", Around::Struct, Shape::Map, 63, 63},
        {"structs in a struct", Around::Struct, Shape::Struct, 63, 63},
        {"lists in a message", Around::Message, Shape::List, 125, 125},
        {"maps in a message", Around::Message, Shape::Map, 62, 62},
        {"structs in a message", Around::Message, Shape::Struct, 63, 62},
    };
    // The bound is 128 open brackets. Example, structs in a message: the envelope, body and field
    // pair take 3, and 62 outer structs take 2 each, 124. An empty innermost struct adds 1, giving
    // 128, so 63 fit. With a leaf the innermost struct also opens its field pair, giving 129, so
    // only 62 fit.
    for (const Case& c : cases) {
        for (const bool leaf : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (leaf ? ", innermost holding an i32" : ", innermost empty"));
            const int deepest = leaf ? c.deepest_leaf : c.deepest_empty;
            Written at;
            // The deepest allowed chain must both write and read back to exactly that many levels.
            ASSERT_EQ(show(write_nested(at.w, c.around, c.shape, deepest, leaf)), "ok");
            JSONProtocolReader r(at.out.span());
            EXPECT_EQ(show(read_nested(r, c.around, c.shape)), std::to_string(deepest));

            Written past;
            // One level deeper must fail with DepthExceeded and leave out empty.
            auto refused = write_nested(past.w, c.around, c.shape, deepest + 1, leaf);
            ASSERT_FALSE(refused);
            EXPECT_TRUE(std::holds_alternative<DepthExceeded>(refused.error().v));
            EXPECT_EQ(refused.error().to_string(), "Maximum nesting depth exceeded");
            EXPECT_TRUE(past.out.empty());
        }
    }
}

// Whatever the writer accepts, the reader parses, for chains of mixed
// containers around the bound.
TEST(JsonProtocol, WhatTheWriterAcceptsTheReaderParses) {
    // A fixed seed makes every run draw the same chains, so a failure repeats.
    std::mt19937 rng(20261213);
    int accepted = 0, refused = 0;
    for (int i = 0; i < 3000; ++i) {
        // Lengths span the bound. 40 containers of the costliest kind take 3 + 80 = 83 brackets,
        // which always fits, while 130 lists alone take 2 + 130 = 132, which never does.
        std::vector<Shape> shapes(std::uniform_int_distribution<std::size_t>(40, 130)(rng));
        for (Shape& s : shapes) s = static_cast<Shape>(std::uniform_int_distribution<int>(0, 2)(rng));
        const Around around = rng() % 2 ? Around::Message : Around::Struct;
        Written w;
        auto written = write_chain(w.w, around, shapes, rng() % 2 == 0);
        if (!written) {
            // Depth is the only refusal allowed; show prints any other error in the failure
            // message.
            ASSERT_TRUE(std::holds_alternative<DepthExceeded>(written.error().v)) << show(written);
            ++refused;
            continue;
        }
        ++accepted;
        JSONProtocolReader r(w.out.span());
        // The header read parses the whole document, so any nesting the reader would refuse fails
        // here.
        if (around == Around::Message) {
            auto h = r.read_message_begin();
            ASSERT_TRUE(h) << show(h);
        } else {
            auto b = r.read_struct_begin();
            ASSERT_TRUE(b) << show(b);
        }
    }
    // Both sides of the bound must be hit often, or the search would prove nothing about the
    // bound.
    EXPECT_GT(accepted, 100);
    EXPECT_GT(refused, 100);
}

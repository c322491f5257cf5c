/*
 * Exercises the protocol layer's JSON value type, together with its base64 and text-number
 * helpers, through table-driven gtest cases. Parsing goes through parse_json, which returns either
 * a JsonValue or an error string. The parse_error helper folds both outcomes into one comparable
 * string, and nested builds bracket towers for the depth limit. Writing is checked through
 * to_json_text and append_json, and most write cases parse their own output again, so layout and
 * value must both survive a round trip. Base64 decoding is held to strict padding and alphabet
 * rules, and the number parsers must match the whole input.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "protocol/json_value.h"

using namespace quillwire::protocol;
using namespace std::string_literals;

namespace {

// Prefixing a successful parse with "parsed: " keeps an unexpected success apart from any error
// message, so one EXPECT_EQ covers both outcomes.
std::string parse_error(std::string_view text) {
    auto r = parse_json(text);
    return r ? "parsed: " + to_json_text(*r) : r.error();
}

// Depth n gives n opening then n closing brackets, e.g. nested(3) is "[[[]]]". Opening bracket
// number n sits at column n, so the columns in the limit errors equal the depth.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

}  // namespace

TEST(JsonParse, NumbersKeepHowTheyWereWritten) {
    struct Case {
        const char* text;
        JsonValue expected;
    };
    // Whole numbers with no fraction or exponent stay unsigned when non-negative and signed when
    // negative, as long as they fit 64 bits. One past either bound, like 18446744073709551616,
    // falls back to a double. Any fraction or exponent forces a double even for a whole value, as
    // with 1e2.
    const Case cases[] = {
        {"0", JsonValue(std::uint64_t{0})},
        {"18446744073709551615", JsonValue(std::numeric_limits<std::uint64_t>::max())},
        {"18446744073709551616", JsonValue(18446744073709551616.0)},
        {"-1", JsonValue(std::int64_t{-1})},
        {"-9223372036854775808", JsonValue(std::numeric_limits<std::int64_t>::min())},
        {"-9223372036854775809", JsonValue(-9223372036854775809.0)},
        {"1.0", JsonValue(1.0)},
        {"1e2", JsonValue(100.0)},
        {"-0.0", JsonValue(-0.0)},
        {"2.5E-3", JsonValue(0.0025)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto v = parse_json(c.text);
        ASSERT_TRUE(v) << v.error();
        // The alternative index is checked on its own, so a wrong number kind (integer versus
        // double) is reported apart from a wrong value.
        EXPECT_EQ(v->v.index(), c.expected.v.index());
        EXPECT_EQ(*v, c.expected);
    }
}

TEST(JsonParse, ObjectsSortByteWiseAndKeepTheLastDuplicate) {
    auto v = parse_json(R"({"b":1,"a":2,"\u00e9":3,"Z":4,"10":5,"2":6,"a":7})");
    ASSERT_TRUE(v) << v.error();
    // Keys are ordered by raw UTF-8 bytes: digits before uppercase before lowercase, "10" before
    // "2", and the two-byte é last. The repeated "a" keeps its later value 7.
    EXPECT_EQ(to_json_text(*v), "{\"10\":5,\"2\":6,\"Z\":4,\"a\":7,\"b\":1,\"\xc3\xa9\":3}");
}

TEST(JsonParse, NestingLimit) {
    EXPECT_TRUE(parse_json(nested(128)));
    // 128 levels is the deepest accepted; the 129th bracket is refused at its own column, 129.
    EXPECT_EQ(parse_error(nested(129)), "recursion limit exceeded at line 1 column 129");
    std::string objects;
    for (int i = 0; i < 129; ++i) objects += "{\"k\":";
    objects += "1" + std::string(129, '}');
    // Each "{\"k\":" prefix is five bytes, so the 129th opening brace sits at column 128*5+1 =
    // 641.
    EXPECT_EQ(parse_error(objects), "recursion limit exceeded at line 1 column 641");
    // Brackets inside strings do not count.
    EXPECT_EQ(parse_error("[\"[[[\",\n" + nested(128) + "]"), "recursion limit exceeded at line 2 column 128");
}

TEST(JsonParse, Errors) {
    struct Case {
        std::string text;
        std::string error;
    };
    // Columns are 1-based. At end of input they point one past the last byte, e.g. the four-byte
    // "[1,2" reports column 5. "01" parses the 0 and refuses the 1 as trailing.
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 1"},
        {"  \n ", "EOF while parsing a value at line 2 column 2"},
        {"[1,2", "EOF while parsing a list at line 1 column 5"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 7"},
        {"[\"abc", "EOF while parsing a string at line 1 column 6"},
        {"[\"a\\\"", "EOF while parsing a string at line 1 column 6"},
        {"[\"a\" tru", "EOF while parsing a list at line 1 column 9"},
        {"[true false]", "expected `,` or `]` at line 1 column 7"},
        {"tru", "EOF while parsing a value at line 1 column 4"},
        {"[1] x", "trailing characters at line 1 column 5"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"\"a]\" {}", "trailing characters at line 1 column 6"},
        {"01", "trailing characters at line 1 column 2"},
        {"[1]\f", "trailing characters at line 1 column 4"},
        {"x", "expected value at line 1 column 1"},
        {"[1,\n x]", "expected value at line 2 column 2"},
        {"[,]", "expected value at line 1 column 2"},
        {"trux", "invalid literal at line 1 column 4"},
        {"[1 22]", "expected `,` or `]` at line 1 column 4"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{\"a\":1 2}", "expected `,` or `}` at line 1 column 8"},
        {"-x", "invalid number at line 1 column 2"},
        {"1e400", "number out of range at line 1 column 5"},
        {"[1, -1e999]", "number out of range at line 1 column 10"},
        {"\"\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
        {"\"\\x\"", "invalid escape at line 1 column 3"},
        {"\"\\ud800\"", "lone surrogate in hex escape at line 1 column 8"},
        {"\"\xff\"", "invalid UTF-8 in string at line 1 column 2"},
        // NUL would end the input for the underlying parser: refused wherever it is.
        {"[1]\0"s, "unexpected NUL byte at line 1 column 4"},
        {"[\"a\0\"]"s, "unexpected NUL byte at line 1 column 4"},
        {"[1,\0"s, "unexpected NUL byte at line 1 column 4"},
        {"x\0"s, "expected value at line 1 column 1"},
        // A byte-order mark is not skipped.
        {"\xEF\xBB\xBF[]", "expected value at line 1 column 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_error(c.text), c.error);
    }
}

TEST(JsonParse, OnlyJsonWhitespaceAroundTheValue) {
    // Space, tab, CR and LF are accepted around the value; form feed is not, as the "[1]\f" error
    // case shows. Output is compact whatever the input spacing.
    auto v = parse_json(" \t\r\n[1, {\"a\" : null}]\n \t\r");
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(to_json_text(*v), "[1,{\"a\":null}]");
}

TEST(JsonWrite, DoubleLayout) {
    struct Case {
        double value;
        const char* text;
    };
    // Doubles are written with the shortest digits that read back exactly. From 1e-5 up to just
    // below 1e16 they are plain decimals with at least one fractional digit. Outside that range
    // they use an exponent with no plus sign or leading zeros, and non-finite values become null.
    const Case cases[] = {
        {1.0, "1.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {0.1, "0.1"},
        {-1.5, "-1.5"},
        {100.0, "100.0"},
        {123.456, "123.456"},
        {1e15, "1000000000000000.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e16"},
        {1.2345e20, "1.2345e20"},
        {0.00001, "0.00001"},
        {0.000123, "0.000123"},
        {1e-6, "1e-6"},
        {1.5e-7, "1.5e-7"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {0.30000000000000004, "0.30000000000000004"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(to_json_text(JsonValue(c.value)), c.text);
        // Only finite values are read back, since NaN and infinity are written as null. signbit is
        // compared because -0.0 == 0.0 would otherwise pass.
        if (std::isfinite(c.value)) {
            auto back = parse_json(c.text);
            ASSERT_TRUE(back);
            ASSERT_TRUE(back->as_double());
            EXPECT_EQ(std::signbit(*back->as_double()), std::signbit(c.value));
            EXPECT_EQ(*back->as_double(), c.value);
        }
    }
}

TEST(JsonWrite, StringEscapes) {
    const std::string s = "q\"b\\n\nr\rt\tb\bf\f\x01\x1f\x7f \xc3\xa9/";
    const std::string text = to_json_text(JsonValue(s));
    EXPECT_EQ(text, "\"q\\\"b\\\\n\\nr\\rt\\tb\\bf\\f\\u0001\\u001f\x7f \xc3\xa9/\"");
    auto back = parse_json(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back->as_string(), s);
}

TEST(JsonWrite, CompactAndRoundTrips) {
    const std::string text =
        R"({"a":[1,-2,3.5,"x",true,false,null,[],{}],"b":{"c":[[["deep"]]]},"n":18446744073709551615})";
    auto v = parse_json(text);
    ASSERT_TRUE(v) << v.error();
    // The output must match the compact input byte for byte: keys already in sorted order, and the
    // largest unsigned integer kept exact.
    EXPECT_EQ(to_json_text(*v), text);
    ByteBuffer buf;
    buf.append(std::string_view("prefix:"));
    // append_json writes after what the buffer already holds rather than replacing it.
    append_json(buf, *v);
    EXPECT_EQ(buf.view(), "prefix:" + text);
}

TEST(Base64, Encode) {
    struct Case {
        std::string bytes;
        const char* text;
    };
    // One input byte gives two symbols and "==", and two bytes give three symbols and "=". The
    // last case needs + and / from the standard alphabet.
    const Case cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
                          {"\x00\xff"s, "AP8="}, {"\xfb\xff", "+/8="}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto* p = reinterpret_cast<const std::uint8_t*>(c.bytes.data());
        EXPECT_EQ(base64_encode({p, c.bytes.size()}), c.text);
    }
}

TEST(Base64, DecodeIsStrict) {
    struct Case {
        std::string text;
        std::string result;  // decoded bytes, or "error: ..." for a refusal
    };
    // Length must be a multiple of four, with padding only at the end. Whitespace, URL-safe
    // symbols, and a final symbol with nonzero unused bits (the 'h' in "Zh==") are refused. The
    // message gives the byte value and zero-based offset.
    const Case cases[] = {
        {"", ""},
        {"Zg==", "f"},
        {"Zm8=", "fo"},
        {"Zm9vYmFy", "foobar"},
        {"+/8=", "\xfb\xff"},
        {"Zg", "error: Invalid padding"},
        {"Zg=", "error: Invalid padding"},
        {"Zm9vY", "error: Invalid padding"},
        {"Z===", "error: Invalid padding"},
        {"====", "error: Invalid padding"},
        {"Zg==Zg==", "error: Invalid padding"},
        {"Zm=v", "error: Invalid padding"},
        {"Zm9 ", "error: Invalid symbol 32, offset 3."},
        {"Zm\n9v", "error: Invalid symbol 10, offset 2."},
        {" Zm9v", "error: Invalid symbol 32, offset 0."},
        {"Zg== ", "error: Invalid symbol 32, offset 4."},
        {"Zm-v", "error: Invalid symbol 45, offset 2."},
        {"Zm_v", "error: Invalid symbol 95, offset 2."},
        {"Zh==", "error: Invalid last symbol 104, offset 1."},
        {"Zm9=", "error: Invalid last symbol 57, offset 2."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The output starts non-empty, so the success cases show that decoding replaces its
        // contents rather than appending.
        std::vector<std::uint8_t> out{9, 9, 9};
        auto r = base64_decode(c.text, out);
        const std::string got = r ? std::string(out.begin(), out.end()) : "error: " + r.error();
        EXPECT_EQ(got, c.result);
    }
}

TEST(TextNumbers, Decimal) {
    // An optional sign and leading zeros are accepted, so "0032767" gives int16 max. Surrounding
    // spaces, fractions and out-of-range values are refused.
    EXPECT_EQ(parse_decimal<std::int16_t>("+7"), 7);
    EXPECT_EQ(parse_decimal<std::int16_t>("-32768"), -32768);
    EXPECT_EQ(parse_decimal<std::int16_t>("0032767"), 32767);
    EXPECT_EQ(parse_decimal<std::int64_t>("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(parse_decimal<std::int64_t>("9223372036854775807"), std::numeric_limits<std::int64_t>::max());
    for (const char* bad : {"32768", "-32769", "", "-", "+", "1a", " 1", "1 ", "+-1", "1.0"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_decimal<std::int16_t>(bad));
    }
    EXPECT_FALSE(parse_decimal<std::int64_t>("9223372036854775808"));
}

TEST(TextNumbers, Float) {
    struct Case {
        const char* text;
        std::optional<double> value;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // Unlike the JSON parser, this accepts a leading plus, a bare leading or trailing point, and
    // inf/Infinity spellings. Overflow gives infinity and underflow zero rather than failing,
    // while hex, partial words and spaces fail.
    const Case cases[] = {
        {"1.5", 1.5},   {"+1.5", 1.5},     {"-2", -2.0},     {".5", 0.5},   {"5.", 5.0},
        {"1e3", 1000.0}, {"1E-2", 0.01},   {"inf", inf},     {"-Infinity", -inf}, {"1e400", inf},
        {"-1e400", -inf}, {"1e-400", 0.0}, {"", std::nullopt}, {".", std::nullopt}, {"e5", std::nullopt},
        {"1e", std::nullopt}, {"0x10", std::nullopt}, {"nan(1)", std::nullopt}, {" 1", std::nullopt},
        {"1..2", std::nullopt}, {"infinit", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_float_text(c.text), c.value);
    }
    // NaN is tested with isnan because it never compares equal, so it cannot sit in the table.
    auto nan = parse_float_text("NaN");
    ASSERT_TRUE(nan);
    EXPECT_TRUE(std::isnan(*nan));
}

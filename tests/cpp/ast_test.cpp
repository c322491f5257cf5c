/*
 * Checks the parser's debug text for doubles, strings, types, values and fields, and checks that
 * cloned records and copied OrderedMaps share nothing with their originals. Most tests walk a
 * table of cases, and SCOPED_TRACE labels each check with its expected text, so a failure names
 * the case that broke.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "parser/ast.h"
#include "parser/text.h"

using namespace quillwire::parser;
using ast::ThriftField;

TEST(DebugText, Doubles) {
    struct Case {
        double value;
        const char* expected;
    };
    // The expected texts keep a trailing .0 on whole numbers and use the fewest digits that read
    // back as the same double (1.0 / 3 gives sixteen threes). They stay plain down to 0.0001 but
    // use an exponent at 0.00001, and stay plain up to 9999999999999998.0 but use an exponent at
    // 1e16.
    const Case cases[] = {
        {1.0, "1.0"},
        {2.5, "2.5"},
        {-3.0, "-3.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {0.1, "0.1"},
        {1.0 / 3, "0.3333333333333333"},
        {0.0001, "0.0001"},
        {0.00001, "1e-5"},
        {1.5e-7, "1.5e-7"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e16"},
        {1.2345678901234568e17, "1.2345678901234568e17"},
        {123456.75, "123456.75"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::nan(""), "NaN"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        // A fresh string for each case, since append_debug_double appends to the string it is
        // given.
        std::string out;
        append_debug_double(out, c.value);
        EXPECT_EQ(out, c.expected);
    }
}

TEST(DebugText, Strings) {
    struct Case {
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {"plain", "\"plain\""},
        {std::string("q\"b\\t\tr\rn\n0\0", 12), "\"q\\\"b\\\\t\\tr\\rn\\n0\\0\""},
        {"it's", "\"it's\""},
        {"\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\""},
        {"caf\u00e9 \u65e5\u672c \U0001F600", "\"caf\u00e9 \u65e5\u672c \U0001F600\""},
        {"e\u0301", "\"e\\u{301}\""},              // combining mark
        {"a\u200bb\u00a0c\u2028", "\"a\\u{200b}b\\u{a0}c\\u{2028}\""},  // format, space, separator
        {"\ue000\U000E0001", "\"\\u{e000}\\u{e0001}\""},  // private use, tag
        {"\u0378", "\"\\u{378}\""},                // unassigned
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(debug_str(c.input), c.expected);
    }
    // Only checks that some Unicode version is reported.
    EXPECT_FALSE(unicode_version().empty());
}

TEST(DebugText, TypesAndValues) {
    const ThriftType shared_error = ThriftType::structure("shared.Error");
    EXPECT_EQ(ast::debug_text(ThriftType::map(ThriftType::base(TypeKind::String), shared_error)),
              "Map(String, Struct(\"shared.Error\"))");
    EXPECT_EQ(ast::debug_text(ThriftType::list(ThriftType::set(ThriftType::base(TypeKind::I64)))),
              "List(Set(I64))");

    struct Case {
        ThriftValue value;
        const char* expected;
    };
    // A set keeps duplicate members, and a struct prints Some or None for its name. Struct fields
    // come out sorted by name, so b, inserted before a, still prints after it.
    const Case cases[] = {
        {ThriftValue::boolean(true), "Bool(true)"},
        {ThriftValue::byte(-1), "Byte(-1)"},
        {ThriftValue::i16(-300), "I16(-300)"},
        {ThriftValue::i64(std::numeric_limits<std::int64_t>::min()), "I64(-9223372036854775808)"},
        {ThriftValue::dbl(1), "Double(1.0)"},
        {ThriftValue::string("a\nb"), "String(\"a\\nb\")"},
        {ThriftValue::binary({104, 105}), "Binary([104, 105])"},
        {ThriftValue::list({}), "List([])"},
        {ThriftValue::set({ThriftValue::i32(1), ThriftValue::i32(1)}), "Set([I32(1), I32(1)])"},
        {ThriftValue::map({{ThriftValue::string("a"), ThriftValue::list({ThriftValue::i32(2)})}}),
         "Map([(String(\"a\"), List([I32(2)]))])"},
        {ThriftValue::structure("Error"), "Struct { name: Some(\"Error\"), fields: {} }"},
        {ThriftValue::structure(std::nullopt, {{"b", ThriftValue::i32(2)}, {"a", ThriftValue::boolean(false)}}),
         "Struct { name: None, fields: {\"a\": Bool(false), \"b\": I32(2)} }"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(ast::debug_text(c.value), c.expected);
        // Also pins each kind's enumerator to the index of its variant alternative, so the two
        // orders must change together.
        EXPECT_EQ(static_cast<std::size_t>(c.value.kind()), c.value.v.index());
    }
}

TEST(DebugText, Fields) {
    // Fields are given in the order id, name, required, type, default; a null default prints as
    // None, a shared value as Some(...).
    ThriftField f{1, "name", true, ThriftType::base(TypeKind::I64), nullptr};
    EXPECT_EQ(ast::debug_text(f),
              "ThriftField { id: 1, name: \"name\", required: true, field_type: I64, default_value: None }");
    ThriftField g{2, "values", false, ThriftType::list(ThriftType::base(TypeKind::String)),
                  std::make_shared<const ThriftValue>(ThriftValue::list({ThriftValue::string("a")}))};
    EXPECT_EQ(ast::debug_text(g),
              "ThriftField { id: 2, name: \"values\", required: false, field_type: List(String), "
              "default_value: Some(List([String(\"a\")])) }");
}

TEST(Records, CopiesAreIndependent) {
    auto original = std::make_unique<ThriftValue>(ThriftValue::map(
        {{ThriftValue::string("k"), ThriftValue::structure("S", {{"f", ThriftValue::list({ThriftValue::i32(7)})}})}}));
    // Resetting the original before comparing shows that the clone holds its own nested map,
    // struct and list.
    const ThriftValue copy = original->clone();
    const std::string text = ast::debug_text(*original);
    original.reset();
    EXPECT_EQ(ast::debug_text(copy), text);

    auto type = std::make_unique<ThriftType>(
        ThriftType::list(ThriftType::map(ThriftType::base(TypeKind::I32), ThriftType::structure("P"))));
    const ThriftType type_copy = type->clone();
    type.reset();
    EXPECT_EQ(ast::debug_text(type_copy), "List(Map(I32, Struct(\"P\")))");
    EXPECT_EQ(type_copy.kind, TypeKind::List);
    EXPECT_EQ(type_copy.element().value().name, "P");
}

TEST(Records, OrderedMapKeepsDeclarationOrder) {
    ast::OrderedMap<int> m;
    m.insert_or_assign("b", 1);
    m.insert_or_assign("a", 2);
    m.insert_or_assign("b", 3);  // replaces in place
    ASSERT_EQ(m.size(), 2u);
    // Reassigning b kept its first position and took the new value 3.
    EXPECT_EQ(m.entries()[0], (std::pair<std::string, int>{"b", 3}));
    EXPECT_EQ(m.entries()[1].first, "a");
    EXPECT_EQ(*m.find("a"), 2);
    EXPECT_EQ(m.find("c"), nullptr);
    // The copy is changed below without touching the original map.
    auto copy = m;
    copy.insert_or_assign("a", 9);
    EXPECT_EQ(*m.find("a"), 2);
    EXPECT_EQ(*copy.find("a"), 9);
}

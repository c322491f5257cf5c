/*
 * Exercises the schema lexer by turning each tokenize result into one string and comparing it with
 * a table. That string is either the tokens' debug texts joined by spaces or the error's display
 * text. The cases cover which words are keywords and how numbers, strings, comments and whitespace
 * split. They also cover the excerpt shown for unexpected input and how ParseError and tokens
 * print. A last test feeds million-byte inputs that must finish, either lexing or failing.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "parser/lexer.h"

using namespace quillwire::parser;

namespace {

// Debug texts of the tokens joined by spaces, or "error: " and the display text.
std::string lex(std::string_view text) {
    // A failed tokenize yields a single error for the whole input, so no partial token list is
    // ever shown.
    auto tokens = tokenize(text);
    if (!tokens) return "error: " + tokens.error().to_string();
    std::string out;
    for (const Token& t : *tokens) {
        if (!out.empty()) out.push_back(' ');
        out += debug_text(t);
    }
    return out;
}

struct Case {
    const char* name;
    std::string input;
    std::string expected;
};

// SCOPED_TRACE names the failing case, since every case shares one EXPECT_EQ.
void run(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lex(c.input), c.expected);
    }
}

}  // namespace

TEST(Lexer, Tokens) {
    run({
        {"empty", "", ""},
        {"only trivia", " \t\r\n// line\n# hash\n/* block */", ""},
        {"keywords", "enum const union struct oneway throws service include typedef extends required optional namespace exception",
         "Keyword(\"enum\") Keyword(\"const\") Keyword(\"union\") Keyword(\"struct\") Keyword(\"oneway\") "
         "Keyword(\"throws\") Keyword(\"service\") Keyword(\"include\") Keyword(\"typedef\") Keyword(\"extends\") "
         "Keyword(\"required\") Keyword(\"optional\") Keyword(\"namespace\") Keyword(\"exception\")"},
        {"not keywords", "Struct STRUCT structure void true i32 list _x9",
         "Identifier(\"Struct\") Identifier(\"STRUCT\") Identifier(\"structure\") Identifier(\"void\") "
         "Identifier(\"true\") Identifier(\"i32\") Identifier(\"list\") Identifier(\"_x9\")"},
        {"punctuation", "(),;<>[]{}:=.*",
         "LeftParen RightParen Comma Semicolon LessThan GreaterThan LeftBracket RightBracket LeftBrace "
         "RightBrace Colon Equal Dot Asterisk"},
        {"minus binds to digits", "a-1 5-3", "Identifier(\"a\") Number(-1) Number(5) Number(-3)"},
        {"no fractions", "1.5", "Number(1) Dot Number(5)"},
        {"no hex", "0x10", "Number(0) Identifier(\"x10\")"},
        {"leading zeros", "007", "Number(7)"},
        {"i64 bounds", "-9223372036854775808 9223372036854775807",
         "Number(-9223372036854775808) Number(9223372036854775807)"},
        {"empty string", "\"\"", "String(\"\")"},
        {"backslash is plain", "\"a\\\"", "String(\"a\\\\\")"},
        {"string keeps breaks and tabs", "\"a\tb\nc\"", "String(\"a\\tb\\nc\")"},
        {"single quotes mean nothing", "\"it's\"", "String(\"it's\")"},
        {"empty block comment", "/**/x", "Identifier(\"x\")"},
        {"trailing comment no newline", "x // end", "Identifier(\"x\")"},
        {"trailing hash comment", "x # end\n", "Identifier(\"x\")"},
        {"trailing form feed", "x\f", "Identifier(\"x\")"},
        {"trailing unicode spaces", "x\u00a0\u3000\u2029", "Identifier(\"x\")"},
        {"unicode letters after first", "na\u00efve x\u0663", "Identifier(\"na\u00efve\") Identifier(\"x\u0663\")"},
        {"dotted name is several tokens", "shared.User", "Identifier(\"shared\") Dot Identifier(\"User\")"},
        {"escaped payloads", "\"\x01\u0301\"", "String(\"\\u{1}\\u{301}\")"},
    });
}

TEST(Lexer, Errors) {
    const std::string forty_a(40, 'a');
    // The excerpt starts where skipping whitespace and comments began before the failure. It is
    // trimmed of trailing whitespace and cut to at most 40 bytes on a character boundary, and
    // overlong numbers are cut the same way. Form feed and vertical tab do not separate tokens,
    // though a trailing form feed is accepted.
    run({
        {"at sign", "x @ y", "error: Syntax error: Unexpected input: \"@ y\""},
        {"minus then space", "- 1", "error: Syntax error: Unexpected input: \"- 1\""},
        {"lone slash", "a / b", "error: Syntax error: Unexpected input: \"/ b\""},
        {"comments do not nest", "/* a /* b */ c */", "error: Syntax error: Unexpected input: \"/\""},
        {"excerpt starts at the pass", "x /* c */ $", "error: Syntax error: Unexpected input: \"/* c */ $\""},
        {"unterminated string", "x \"abc", "error: Syntax error: Unexpected input: \"\\\"abc\""},
        {"unterminated comment", "x /* abc", "error: Syntax error: Unexpected input: \"/* abc\""},
        {"form feed between tokens", "x\fy", "error: Syntax error: Unexpected input: \"y\""},
        {"vertical tab", "x\v+", "error: Syntax error: Unexpected input: \"+\""},
        {"non-ascii first letter", "\u00f1ame", "error: Syntax error: Unexpected input: \"\u00f1ame\""},
        {"byte order mark", "\ufeffstruct", "error: Syntax error: Unexpected input: \"\\u{feff}struct\""},
        {"excerpt trimmed and cut to 40 bytes", "?" + forty_a + " \n",
         "error: Syntax error: Unexpected input: \"?" + forty_a.substr(1) + "\""},
        {"cut never splits a character", "?" + std::string(38, 'a') + "\u00e9zz",
         "error: Syntax error: Unexpected input: \"?" + std::string(38, 'a') + "\""},
        {"control characters escaped", "!\x01\x7f", "error: Syntax error: Unexpected input: \"!\\u{1}\\u{7f}\""},
        {"above i64 max", "9223372036854775808",
         "error: Syntax error: Number out of range: \"9223372036854775808\""},
        {"below i64 min", "-9223372036854775809",
         "error: Syntax error: Number out of range: \"-9223372036854775809\""},
        {"ten thousand digits", std::string(10000, '7'),
         "error: Syntax error: Number out of range: \"" + std::string(40, '7') + "\""},
        {"invalid utf-8", "struct \xff", "error: Syntax error: Input is not valid UTF-8"},
    });
}

TEST(ParseError, DisplayAndDebugText) {
    EXPECT_EQ(ParseError::syntax("m").to_string(), "Syntax error: m");
    // The display text carries the token's debug form, so the quote inside the string appears
    // escaped.
    EXPECT_EQ(ParseError::unexpected(Token::string("a\"b")).to_string(), "Unexpected token: String(\"a\\\"b\")");
    EXPECT_EQ(ParseError::unexpected(Token::num(-5)).to_string(), "Unexpected token: Number(-5)");
    EXPECT_EQ(ParseError::eof().to_string(), "End of input");
    // debug_text gives the variant name wrapping the token's debug text, unlike the sentence form
    // of to_string.
    EXPECT_EQ(debug_text(ParseError::unexpected(Token::punct(TokenKind::Comma))), "UnexpectedToken(Comma)");
}

TEST(Lexer, HugeInputsStayLinear) {
    // Large hostile inputs lex or fail without blowing up.
    EXPECT_EQ(tokenize(std::string(1'000'000, '(')).value().size(), 1'000'000u);
    EXPECT_FALSE(tokenize("/*" + std::string(1'000'000, '*')));
    EXPECT_FALSE(tokenize("\"" + std::string(1'000'000, 'x')));
}

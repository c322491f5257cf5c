/*
 * Tests the Thrift IDL parser by turning each parsed document into one order-preserving text and
 * comparing it with an expected string. describe renders includes, namespaces, enums, structs and
 * services in that order, one line per declaration. parse wraps parse_document and turns a failure
 * into "error: " plus the error's display text. run feeds a table of named cases through parse,
 * and nested builds the deeply repeated inputs used by the nesting, size and hostile-input tests.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "parser/parser.h"

using namespace quillwire::parser;

namespace {

// A compact, order-preserving account of a document.
std::string describe(const ThriftDocument& doc) {
    // Lines are joined by '\n' with no trailing newline, so an empty document describes as "" and
    // a single declaration reads exactly like "struct A:".
    std::string out;
    // Adds the separator before every line except the first, which keeps multi-declaration
    // expectations free of a trailing newline.
    auto line = [&](const std::string& s) {
        if (!out.empty()) out.push_back('\n');
        out += s;
    };
    for (const std::string& inc : doc.includes) line("include " + inc);
    // The namespaces case expects "namespace py y" after "py x" and "py y", so a later namespace
    // for the same scope replaces the earlier one in its original position.
    for (const auto& [scope, name] : doc.namespaces) line("namespace " + scope + " " + name);
    for (const auto& [name, e] : doc.enums) {
        std::string s = "enum " + name + ":";
        // Values go through std::to_string, so a wrapped member keeps its sign, as in
        // "B=-2147483648" after A=2147483647.
        for (const auto& [member, value] : e.values) s += " " + member + "=" + std::to_string(value);
        line(s);
    }
    for (const auto& [name, st] : doc.structs) {
        std::string s = "struct " + name + ":";
        for (const auto& f : st.fields) {
            // A field renders as id:name:type using ast::debug_text, for example "1:id:I32" once a
            // typedef has been resolved.
            s += " " + std::to_string(f.id) + ":" + f.name + ":" + ast::debug_text(f.field_type);
            // A default appears only when the parser kept one, so the Fields cases detect a
            // dropped default by the missing "=..." after the type.
            if (f.default_value) s += "=" + ast::debug_text(*f.default_value);
        }
        line(s);
    }
    for (const auto& [name, svc] : doc.services) {
        std::string s = "service " + name + ":";
        for (const auto& m : svc.methods) {
            // Each method renders as an optional oneway marker, its name, and the counts of
            // arguments and throws entries, then its return type. For example, "add(2,1)->I32" is
            // two arguments and one exception. Only the counts are compared, never argument
            // details.
            s += std::string(" ") + (m.oneway ? "oneway " : "") + m.name + "(" +
                 std::to_string(m.arguments.size()) + "," + std::to_string(m.exceptions.size()) +
                 ")->" + ast::debug_text(m.return_type);
        }
        line(s);
    }
    return out;
}

// The document's description, or "error: " and the error's display text.
std::string parse(std::string_view text) {
    auto doc = parse_document(text);
    // A failed parse returns its message instead of a description, so one string comparison covers
    // both successes and errors.
    if (!doc) return "error: " + doc.error().to_string();
    return describe(*doc);
}

// One table row: the name is shown only in the failure trace, the input is the IDL text, and
// expected is the full output of parse.
struct Case {
    const char* name;
    std::string input;
    std::string expected;
};

void run(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        // EXPECT_EQ lets the loop continue after a mismatch, so the trace is what tells the reader
        // which named row failed.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse(c.input), c.expected);
    }
}

// Repeats open depth times, then inner, then close depth times; nested(2, "list<", "i32", ">")
// gives "list<list<i32>>". An empty close gives the unbalanced openers used by the hostile cases.
std::string nested(int depth, std::string_view open, std::string_view inner, std::string_view close) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    s += inner;
    for (int i = 0; i < depth; ++i) s += close;
    return s;
}

}  // namespace

// Covers top-level declarations: ignored tokens, enum numbering and wrapping, namespaces,
// includes, typedef lookup, replacement of repeated definitions, extends merging, and service
// methods.
TEST(Parser, Declarations) {
    run({
        {"empty", "", ""},
        {"ignored tokens", "cpp_include \"x.h\" senum S { } ; required 5 \"s\" ( ) struct A {} ;", "struct A:"},
        {"enum counting", "enum Color { RED, GREEN = 5, BLUE }", "enum Color: RED=0 GREEN=5 BLUE=6"},
        {"enum wraps", "enum E { A = 2147483647, B }", "enum E: A=2147483647 B=-2147483648"},
        {"enum counts from lower value", "enum E { A = 3, B = 1, C; }", "enum E: A=3 B=1 C=2"},
        {"enum repeated member", "enum E { A, A = 7 }", "enum E: A=7"},
        {"enum value low 32 bits", "enum E { A = 4294967297 } (x = y);", "enum E: A=1"},
        {"namespaces", "namespace * a.b\nnamespace py x; namespace py y\nnamespace java \"com\".struct",
         "namespace * a.b\nnamespace py y\nnamespace java com.struct"},
        {"includes in order", "include \"base.thrift\" include \"b/c.thrift\";",
         "include base.thrift\ninclude b/c.thrift"},
        {"constants leave no trace", "const i32 X = 5; const list<string> L = [a, b] const Foo F = {\"a\": 1}", ""},
        {"typedef resolves", "typedef i32 Id struct S { 1: Id id }", "struct S: 1:id:I32"},
        {"typedef only after declaration", "struct S { 1: Id id } typedef i32 Id", "struct S: 1:id:Struct(\"Id\")"},
        {"typedef by last segment", "typedef list<string> Names struct S { 1: shared.Names n, 2: a.b.Names m }",
         "struct S: 1:n:List(String) 2:m:List(String)"},
        {"typedef names are one word", "typedef i64 x.Id typedef i16 Id struct S { 1: x.Id a }",
         "struct S: 1:a:I16"},
        {"dotted struct names and keywords after dots", "struct S { 1: shared.service x, 2: void v, 3: i8 b }",
         "struct S: 1:x:Struct(\"shared.service\") 2:v:Struct(\"void\") 3:b:Struct(\"i8\")"},
        {"nested containers", "struct S { 1: list<map<string, i32>> m; 2: set<binary> s }",
         "struct S: 1:m:List(Map(String, I32)) 2:s:Set(Binary)"},
        {"later definition replaces in place", "struct S { 1: i32 a } struct T {} struct S { 1: i32 b }",
         "struct S: 1:b:I32\nstruct T:"},
        {"union and exception are structs", "union U { 1: i32 a } exception E { 1: string m } (x)",
         "struct U: 1:a:I32\nstruct E: 1:m:String"},
        {"struct annotations", "struct S (a = \"b\", c) { 1: i32 (x = (y)) v (z) } (q)", "struct S: 1:v:I32"},
        {"extends merges", "struct A { 1: i32 x } struct B extends A { 2: i32 y } struct C extends shared.B { 3: i32 z }",
         "struct A: 1:x:I32\nstruct B: 1:x:I32 2:y:I32\nstruct C: 1:x:I32 2:y:I32 3:z:I32"},
        {"repeats allowed without extends", "struct S { 1: i32 x, 1: i32 y, 2: i32 y }",
         "struct S: 1:x:I32 1:y:I32 2:y:I32"},
        {"services", "service Base { void ping() } service Child extends Base { i32 add(1: i32 a, 2: i32 b,) throws (1: Oops e) }",
         "service Base: ping(0,0)->Struct(\"void\")\n"
         "service Child: ping(0,0)->Struct(\"void\") add(2,1)->I32"},
        {"oneway and separators", "service S { oneway void a(), i32 b(1: i32 x) (ann); string c(); } ;",
         "service S: oneway a(0,0)->Struct(\"void\") b(1,0)->I32 c(0,0)->String"},
        {"repeated methods without extends", "service S { void a() void a() }",
         "service S: a(0,0)->Struct(\"void\") a(0,0)->Struct(\"void\")"},
        {"enum as type", "enum Color { RED } struct S { 1: Color c }", "enum Color: RED=0\nstruct S: 1:c:I32"},
    });
}

// Defaults are converted to the field's type. Byte 300 becomes 44 (300 - 256), 255 becomes -1, and
// i16 -40000 becomes 25536 (-40000 + 65536). A value that cannot be converted is dropped silently
// rather than causing an error.
TEST(Parser, Fields) {
    // Shared prefix, because a qualified default such as Color.GREEN resolves to 7 only when the
    // enum is declared before the struct.
    const std::string color = "enum Color { RED, GREEN = 7 }\n";
    run({
        {"required", "struct S { 1: required string name }", "struct S: 1:name:String"},
        {"optional with default", "struct S { 2: optional i32 age = 5; }", "struct S: 2:age:I32=I32(5)"},
        {"negative id", "struct S { -1: i32 x }", "struct S: -1:x:I32"},
        {"id low 16 bits", "struct S { 65537: i32 x, 32768: i32 y }", "struct S: 1:x:I32 -32768:y:I32"},
        {"byte default wraps", "struct S { 1: byte b = 300, 2: byte c = 255 }",
         "struct S: 1:b:Byte=Byte(44) 2:c:Byte=Byte(-1)"},
        {"i16 and i64 defaults", "struct S { 1: i16 a = -40000, 2: i64 b = -9223372036854775808 }",
         "struct S: 1:a:I16=I16(25536) 2:b:I64=I64(-9223372036854775808)"},
        {"bool defaults", "struct S { 1: bool a = 2, 2: bool b = false, 3: bool c = true, 4: bool d = yes }",
         "struct S: 1:a:Bool=Bool(true) 2:b:Bool=Bool(false) 3:c:Bool=Bool(true) 4:d:Bool"},
        {"double from integer", "struct S { 1: double d = 3 }", "struct S: 1:d:Double=Double(3.0)"},
        {"string defaults", "struct S { 1: string a = \"x y\", 2: string b = abc (ann = x) ; 3: string c = struct }",
         "struct S: 1:a:String=String(\"x y\") 2:b:String=String(\"abc\") 3:c:String=String(\"struct\")"},
        {"binary defaults", "struct S { 1: binary a = \"xyz\", 2: binary b = xyz }",
         "struct S: 1:a:Binary=Binary([120, 121, 122]) 2:b:Binary"},
        {"enum member default", color + "struct S { 1: Color c = Color.GREEN, 2: i32 d = Color.RED }",
         "enum Color: RED=0 GREEN=7\nstruct S: 1:c:I32=I32(7) 2:d:I32=I32(0)"},
        {"unqualified or unknown member dropped",
         color + "struct S { 1: Color c = RED, 2: Color d = Color.BLUE, 3: i32 e = x.Color.RED, 4: i32 f }",
         "enum Color: RED=0 GREEN=7\nstruct S: 1:c:I32 2:d:I32 3:e:I32 4:f:I32"},
        {"enum declared later", "struct S { 1: Color c = Color.RED } enum Color { RED }",
         "enum Color: RED=0\nstruct S: 1:c:Struct(\"Color\")=Struct { name: Some(\"Color\"), fields: {} }"},
        {"struct default never read", "struct S { 1: Point p = {x: 1}, 2: i32 y }",
         "struct S: 1:p:Struct(\"Point\")=Struct { name: Some(\"Point\"), fields: {} } 2:y:I32"},
        {"list and set defaults", "struct S { 1: list<i32> a = [1, 2; 3], 2: set<string> b = [], 3: list<list<i16>> c = [[1], [2, 3]] }",
         "struct S: 1:a:List(I32)=List([I32(1), I32(2), I32(3)]) 2:b:Set(String)=Set([]) "
         "3:c:List(List(I16))=List([List([I16(1)]), List([I16(2), I16(3)])])"},
        {"map default", "struct S { 1: map<string, list<i32>> m = {\"a\": [1], b: []; } }",
         "struct S: 1:m:Map(String, List(I32))=Map([(String(\"a\"), List([I32(1)])), (String(\"b\"), List([]))])"},
        {"bad list item drops the default", "struct S { 1: list<i32> l = [1, x], 2: i32 y = 2 }",
         "struct S: 1:l:List(I32) 2:y:I32=I32(2)"},
        {"skip stops at the map's brace", "struct S { 1: map<i32, i32> m = {1: a}, 2: i32 y }",
         "struct S: 1:m:Map(I32, I32)"},
        {"wrong shape dropped", "struct S { 1: list<i32> l = {}, 2: i32 y } struct T {}",
         "struct S: 1:l:List(I32)\nstruct T:"},
        {"annotation between type and name", "struct S { 1: i32 (a = (b)) x = 5 }", "struct S: 1:x:I32=I32(5)"},
        {"const with bad value still skipped", "const i32 X = [1, 2] struct S {}", "struct S:"},
        {"method arguments are fields", "service S { void f(1: i32 a = 3, 2: required string b) }",
         "service S: f(2,0)->Struct(\"void\")"},
    });
}

// A list or set default whose items are structs used to loop forever once
// the item skip had swallowed the closing bracket; it is now dropped.
TEST(Parser, StructItemDefaultsEnd) {
    // Most rows end with a further declaration, which proves parsing resumed at the right token
    // after the struct-item default was dropped.
    run({
        {"list before closing brace", "struct S { 1: list<Point> ps = [{\"x\": 1}] } struct T { 1: i32 y }",
         "struct S: 1:ps:List(Struct(\"Point\"))\nstruct T: 1:y:I32"},
        {"set of two", "union U { 1: set<Point> ps = [{}, {}] } struct T {}",
         "struct U: 1:ps:Set(Struct(\"Point\"))\nstruct T:"},
        {"inside method arguments", "service V { void f(1: list<P> a = [{}]) }", "service V: f(1,0)->Struct(\"void\")"},
        {"list of structs at end of text", "struct S { 1: list<P> a = [{}", "error: End of input"},
        {"struct items that are only separators", "struct S { 1: list<P> a = [,], 2: i32 y }",
         "struct S: 1:a:List(Struct(\"P\"))=List([Struct { name: Some(\"P\"), fields: {} }]) 2:y:I32"},
    });
}

// Errors take one of three forms: "Unexpected token: " with the token, "End of input", or "Syntax
// error: " for lexing and semantic failures. The last two rows show that a lexing error is
// reported even when a parse error comes earlier in the text.
TEST(Parser, Errors) {
    run({
        {"field without id", "struct S { string name }", "error: Unexpected token: Identifier(\"string\")"},
        {"missing colon", "struct S { 1 i32 x }", "error: Unexpected token: Identifier(\"i32\")"},
        {"keyword as field name", "struct S { 1: i32 required }", "error: Unexpected token: Keyword(\"required\")"},
        {"keyword as type", "struct S { 1: struct x }", "error: Unexpected token: Keyword(\"struct\")"},
        {"truncated", "struct S { 1: i32", "error: End of input"},
        {"truncated after colon", "struct S { 1:", "error: End of input"},
        {"unclosed annotation", "struct S (a = (b) {", "error: End of input"},
        {"fraction for double", "struct S { 1: double d = 1.5, }", "error: Unexpected token: Dot"},
        {"dotted string default", "struct S { 1: string s = a.b }", "error: Unexpected token: Dot"},
        {"annotation inside container", "struct S { 1: list<i32 (a = b)> m }", "error: Unexpected token: LeftParen"},
        {"annotation then default", "struct S { 1: i32 x (a = b) = 5 }", "error: Unexpected token: Equal"},
        {"enum member annotation", "enum E { A (x = 1) }", "error: Unexpected token: LeftParen"},
        {"enum value not a number", "enum E { A = B }", "error: Unexpected token: Identifier(\"B\")"},
        {"enum member keyword", "enum E { A, enum }", "error: Unexpected token: Keyword(\"enum\")"},
        {"struct named with keyword", "struct service {}", "error: Unexpected token: Keyword(\"service\")"},
        {"include needs a string", "include base", "error: Unexpected token: Identifier(\"base\")"},
        {"dotted namespace scope", "namespace py.twisted x", "error: Unexpected token: Dot"},
        {"namespace value", "namespace py 5", "error: Unexpected token: Number(5)"},
        {"typedef name", "typedef i32 5", "error: Unexpected token: Number(5)"},
        {"const name", "const i32 \"X\" = 1", "error: Unexpected token: String(\"X\")"},
        {"path needs a word after dot", "struct S { 1: a.5 x }", "error: Unexpected token: Number(5)"},
        {"extends needs a name", "struct B extends 5 {}", "error: Unexpected token: Number(5)"},
        {"unknown parent struct", "struct B extends A { 2: i32 y } struct A { 1: i32 x }",
         "error: Syntax error: Unknown parent struct: A"},
        {"duplicate inherited id", "struct A { 1: i32 x } struct B extends A { 1: i32 z }",
         "error: Syntax error: Duplicate inherited field 'z' in extends A"},
        {"duplicate inherited name", "struct A { 1: i32 x } struct B extends A { 2: i32 x }",
         "error: Syntax error: Duplicate inherited field 'x' in extends A"},
        {"duplicate own field with extends", "struct A { 1: i32 x } struct B extends s.A { 2: i32 y, 3: i32 y }",
         "error: Syntax error: Duplicate inherited field 'y' in extends A"},
        {"unknown parent service", "service C extends Base { void f() }",
         "error: Syntax error: Unknown parent service: Base"},
        {"duplicate inherited method", "service Base { void ping() } service C extends Base { i32 ping() }",
         "error: Syntax error: Duplicate inherited method 'ping' in extends Base"},
        {"body read before parent", "service C extends Nope { 5 }", "error: Unexpected token: Number(5)"},
        {"struct body read before parent", "struct B extends Nope { x }", "error: Unexpected token: Identifier(\"x\")"},
        {"missing method parens", "service S { void f }", "error: Unexpected token: RightBrace"},
        {"lexing error wins", "struct { } @", "error: Syntax error: Unexpected input: \"@\""},
        {"lexing error after parse error", "struct S { 1 } \"open", "error: Syntax error: Unexpected input: \"\\\"open\""},
    });
}

// The type nesting limit is 64 levels: 64 parses and 65 fails. Typedef expansion adds to the
// depth, so a 40-deep typedef inside 25 sets reaches 65 and is refused.
TEST(Parser, TypeNestingBound) {
    // Builds depth nested list<...> wrappers around i32.
    const auto list_type = [](int depth) { return nested(depth, "list<", "i32", ">"); };
    run({
        {"64 levels", "struct S { 1: " + list_type(64) + " x }", "struct S: 1:x:" + nested(64, "List(", "I32", ")")},
        {"65 levels", "struct S { 1: " + list_type(65) + " x }", "error: Syntax error: Type nesting too deep"},
        {"maps count too", "typedef " + nested(65, "map<i32, ", "i32", ">") + " M",
         "error: Syntax error: Type nesting too deep"},
        {"typedef expansion counts", "typedef " + list_type(40) + " T struct S { 1: " + nested(25, "set<", "T", ">") + " x }",
         "error: Syntax error: Type nesting too deep"},
        {"100000 open lists", "struct S { 1: " + nested(100000, "list<", "", "") + " x }",
         "error: Syntax error: Type nesting too deep"},
        {"64-deep default", "struct S { 1: " + list_type(64) + " x = " + nested(64, "[", "1", "]") + " }",
         "struct S: 1:x:" + nested(64, "List(", "I32", ")") + "=" + nested(64, "List([", "I32(1)", "])")},
        {"doubling typedefs", [] {
             // Each typedef Ti maps Ti-1 to Ti-1, so the expanded size doubles at every step while
             // the depth only reaches about 21. T20 stands for roughly two million leaf types,
             // which the parser refuses by size rather than depth.
             std::string text = "typedef map<i32, i32> T0 ";
             for (int i = 1; i <= 20; ++i)
                 text += "typedef map<T" + std::to_string(i - 1) + ", T" + std::to_string(i - 1) + "> T" +
                         std::to_string(i) + " ";
             return text;
         }(),
         "error: Syntax error: Type too large"},
        {"too deep default dropped", "struct S { 1: " + list_type(3) + " x = " + nested(100000, "[", "1", "]") + ", 2: i32 y }",
         "struct S: 1:x:List(List(List(I32))) 2:y:I32"},
    });
}

// Large or malformed inputs must end with a result or an error instead of exhausting the stack.
// Ten million '(' at top level parse to an empty document.
TEST(Parser, HostileInputs) {
    run({
        {"10 MB of open parens at top level", std::string(10'000'000, '('), ""},
        {"10 MB of open parens in an annotation", "struct S " + std::string(10'000'000, '('), "error: End of input"},
        {"10 MB of brackets in a default", "struct S { 1: Point p = " + std::string(10'000'000, '[') + " }",
         "error: End of input"},
        {"10000-digit field id", "struct S { " + std::string(10000, '9') + ": i32 x }",
         "error: Syntax error: Number out of range: \"" + std::string(40, '9') + "\""},
        {"unterminated comment", "struct S { /* 1: i32 x }", "error: Syntax error: Unexpected input: \"/* 1: i32 x }\""},
        {"unterminated string", "struct S { 1: string s = \"abc }", "error: Syntax error: Unexpected input: \"\\\"abc }\""},
    });

    // A long "extends" chain would copy quadratically many fields.
    std::string chain = "struct S0 { 0: i32 f0 }\n";
    // Each S_i extends S_i-1 and so inherits i fields. Over 5000 structs that is about
    // 5000*5001/2, or roughly 12.5 million copied fields, which the parser refuses with its
    // inheritance limit.
    for (int i = 1; i < 5000; ++i)
        chain += "struct S" + std::to_string(i) + " extends S" + std::to_string(i - 1) + " { " + std::to_string(i) +
                 ": i32 f" + std::to_string(i) + " }\n";
    EXPECT_EQ(parse(chain), "error: Syntax error: Too many inherited fields and methods");

    // Pseudo-random bytes drawn from IDL punctuation and words: never a crash or hang.
    const char* pieces[] = {"struct ", "S", "{", "}", "[", "]", "(", ")", "<", ">", "list", "map", ",", ";", ":",
                            "=", "1", "-2", "\"s\"", "extends ", "service ", "enum ", ".", "i32 ", "typedef ",
                            "const ", "Point", "throws", "oneway", "void", "namespace ", "*", "include ", "/*", "#"};
    // A fixed seed makes every run parse the same 2000 texts, so a failure can be reproduced.
    std::uint64_t state = 12345;
    for (int round = 0; round < 2000; ++round) {
        std::string text;
        for (int i = 0; i < 60; ++i) {
            // A 64-bit linear congruential step. The unsigned arithmetic wraps modulo 2^64.
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            // Picks from the high bits, because the low bits of a power-of-two-modulus LCG repeat
            // with short periods. The result of parse_document is discarded: the test passes as
            // long as each call returns.
            text += pieces[(state >> 33) % std::size(pieces)];
        }
        (void)parse_document(text);
    }
}

// Parses every prefix of a realistic IDL text, from empty to complete, and requires each one to
// return.
TEST(Parser, EveryPrefixEnds) {
    const std::string idl =
        "include \"a.thrift\" namespace py x.y enum E { A = 1, B } typedef map<string, E> M "
        "const list<i32> C = [1, 2] struct P (x) { 1: required M m = {\"k\": E.A}, 2: list<P> ps = [{}] } "
        "exception X extends P { 3: string why } "
        "service Svc { oneway void f(1: i32 a) throws (1: X x), P g() } service T extends Svc { void h() }";
    // rfind("error", 0) == 0 means the text starts with "error". The full IDL must parse, or the
    // prefix counts below would mean nothing.
    ASSERT_NE(parse(idl).rfind("error", 0), 0u) << parse(idl);
    std::size_t errors = 0;
    for (std::size_t n = 0; n <= idl.size(); ++n) {
        auto doc = parse_document(std::string_view(idl).substr(0, n));
        if (!doc) ++errors;
    }
    // More than half of the prefixes must fail, so truncation is mostly reported rather than
    // quietly accepted as a shorter document. The empty prefix, for one, parses.
    EXPECT_GT(errors, idl.size() / 2);
    // Two spot checks: a prefix that stops inside a struct body or after throws reports End of
    // input, not an unexpected token.
    EXPECT_EQ(parse("struct P {"), "error: End of input");
    EXPECT_EQ(parse("service Svc { oneway void f(1: i32 a) throws"), "error: End of input");
}

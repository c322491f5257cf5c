// Fuzzes the IDL lexer and parser: no input may crash, hang or disagree
// between the token list and the parse.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "parser/parser.h"

using namespace quillwire::parser;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    auto tokens = tokenize(text);
    auto doc = parse_document(text);

    // A text that does not lex cannot parse, and fails with the lexer's error.
    if (!tokens && (doc || doc.error() != tokens.error())) std::abort();
    if (tokens)
        for (const Token& t : *tokens) (void)debug_text(t);

    if (!doc) {
        (void)doc.error().to_string();
        return 0;
    }
    for (const auto& [name, s] : doc->structs) (void)ast::debug_text(s);
    for (const auto& [name, s] : doc->services) (void)ast::debug_text(s);
    for (const auto& [name, e] : doc->enums) (void)ast::debug_text(e);
    ThriftDocument copy = *doc;
    if (!(copy == *doc)) std::abort();
    return 0;
}

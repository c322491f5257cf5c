// IDL parser: reads one Thrift IDL text into a ThriftDocument.
#pragma once

#include <expected>
#include <string_view>

#include "parser/ast.h"
#include "parser/lexer.h"

namespace quillwire::parser {

/// Deepest container nesting a type (after typedef expansion) or default value may have.
inline constexpr int kMaxTypeNesting = 64;

/// Most nodes a type may have after typedef expansion.
inline constexpr std::uint64_t kMaxTypeNodes = 1 << 16;

/// Parses one IDL text in a single pass; the document whole, or the first error.
std::expected<ThriftDocument, ParseError> parse_document(std::string_view text);

}  // namespace quillwire::parser

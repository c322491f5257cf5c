/*
 * Parses IDL text into a ThriftDocument by recursive descent. Parser keeps one token of lookahead
 * from its Lexer in next_ and has_next_; advance latches the first lexing error and from then on
 * reports end of input, so every loop stops. parse_document walks top-level keywords and hands
 * each declaration to a parse_ method, which adds to doc_ or to typedefs_. Names are looked up
 * where they are used, so parents, typedefs and enum values must be declared earlier in the text.
 * The free parse_document lets a lexing error anywhere in the text win over the parse result.
 */
#include "parser/parser.h"

#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace quillwire::parser {
namespace {

using ast::StringHash;
using ast::ThriftField;
using ast::ThriftStruct;

template <class T>
using Result = std::expected<T, ParseError>;

// Evaluates expr once and returns its error from the enclosing function, else moves the value into
// var; it also declares var_result, so each var name can be used once per scope.
#define QW_TRY(var, expr)                                                           \
    auto var##_result = (expr);                                                     \
    if (!var##_result) return std::unexpected(std::move(var##_result.error()));     \
    auto var = std::move(*var##_result)

// Like QW_TRY but drops the value; the do-while makes it a single statement.
#define QW_CHECK(expr)                                                              \
    do {                                                                            \
        if (auto check_result_ = (expr); !check_result_)                            \
            return std::unexpected(std::move(check_result_.error()));               \
    } while (0)

// Inherited fields and methods are copies; a long "extends" chain would copy
// quadratically many, so one parse may copy at most this many plus half the
// text's length in bytes.
constexpr std::size_t kInheritBudgetBase = std::size_t{1} << 18;

std::unexpected<ParseError> syntax(std::string message) {
    return std::unexpected(ParseError::syntax(std::move(message)));
}

// Copies the viewed text into an owned Token, since the view points into the input.
std::unexpected<ParseError> unexpected_token(const TokenView& t) {
    return std::unexpected(ParseError::unexpected(t.to_token()));
}

std::unexpected<ParseError> too_deep() { return syntax("Type nesting too deep"); }
// Typedefs share nodes, so a short text can describe a type whose printed
// form is exponentially long; such types are refused.
std::unexpected<ParseError> too_large() { return syntax("Type too large"); }

// A dotted name as read: the parts joined with "." plus the first and last part.
struct Path {
    std::string joined;
    // first and last view the input's token text; with one part both are that part, e.g.
    // "shared.Point" gives first "shared", last "Point", parts 2.
    std::string_view first;
    std::string_view last;
    std::size_t parts = 1;
};

// Container nesting and node count of a type after typedef expansion.
struct TypeSize {
    // Depth of containers, 0 for a base or struct type.
    int nesting = 0;
    // Counts every node: map<i32, list<string>> has nesting 2 and nodes 4 (map, i32, list,
    // string).
    std::uint64_t nodes = 1;
};

// A resolved typedef or enum name, with its size.
struct Alias {
    ThriftType type;
    TypeSize size;
};

class Parser {
public:
    // The budget is 262144 plus half the text's bytes, e.g. 267264 for a 10240-byte text. advance
    // primes next_ so every parse method starts with the first token already in view.
    explicit Parser(std::string_view text)
        : lexer_(text), inherit_budget_(kInheritBudgetBase + text.size() / 2) {
        advance();
    }

    Result<ThriftDocument> parse_document();

    /// Lexes the rest of the text, so that a later lexing error is still seen.
    void drain() {
        while (has_next_) advance();
    }

    /// The lexing error met, if any; it wins over any parse result.
    std::optional<ParseError>& lex_error() { return lex_error_; }

private:
    // Token primitives.
    void advance() {
        // After a lexing error no more lexing happens; has_next_ false ends loops and makes
        // consume_token report end of input, which the latched error later overrides.
        if (lex_error_) {
            has_next_ = false;
            return;
        }
        // On false next_ keeps stale contents; only has_next_ tells whether it holds a token.
        auto more = lexer_.next(next_);
        if (!more) {
            lex_error_ = std::move(more.error());
            has_next_ = false;
            return;
        }
        has_next_ = *more;
    }
    bool next_is(TokenKind k) const noexcept { return has_next_ && next_.kind == k; }
    bool next_is_keyword(std::string_view word) const noexcept {
        return has_next_ && next_.kind == TokenKind::Keyword && next_.text == word;
    }
    bool next_is_separator() const noexcept {
        return next_is(TokenKind::Comma) || next_is(TokenKind::Semicolon);
    }
    void skip_if(TokenKind k) {
        if (next_is(k)) advance_counted();
    }
    // consumed_ counts only tokens the parser took, not the priming advance;
    // parse_default_sequence compares it to detect an item that made no progress.
    void advance_counted() {
        ++consumed_;
        advance();
    }
    // Copies the view before advancing, since advance overwrites next_.
    Result<TokenView> consume_token() {
        if (!has_next_) return std::unexpected(ParseError::eof());
        TokenView t = next_;
        advance_counted();
        return t;
    }
    // The token is consumed even when its kind is wrong.
    Result<TokenView> expect_token(TokenKind k) {
        QW_TRY(t, consume_token());
        if (t.kind != k) return unexpected_token(t);
        return t;
    }
    Result<std::string_view> expect_identifier() {
        QW_TRY(t, expect_token(TokenKind::Identifier));
        return t.text;
    }
    Result<void> skip_annotations();
    Result<Path> finish_path(std::string_view first);

    // Types, fields and defaults.
    Result<ThriftType> parse_type(int depth, TypeSize& size);
    // For callers that need no size; nesting starts at depth 0.
    Result<ThriftType> parse_type() {
        TypeSize size;
        return parse_type(0, size);
    }
    Result<ThriftField> parse_field();
    Result<std::vector<ThriftField>> parse_field_list();
    Result<ThriftValue> parse_default_value(const ThriftType& t, int depth);
    Result<std::int64_t> parse_i64_default();
    Result<std::vector<ThriftValue>> parse_default_sequence(const ThriftType& element, int depth);
    void skip_default_value();

    // Declarations.
    Result<void> parse_enum();
    Result<ThriftStruct> parse_struct();
    Result<void> parse_const();
    Result<void> parse_typedef();
    Result<void> parse_include();
    Result<void> parse_namespace();
    Result<void> parse_service();
    Result<std::optional<std::string_view>> consume_optional_extends();
    Result<std::vector<ThriftField>> merge_parent_fields(std::optional<std::string_view> parent,
                                                         std::vector<ThriftField> own);
    Result<void> charge_inherited(std::size_t n);

    Lexer lexer_;
    TokenView next_;
    bool has_next_ = false;
    std::size_t consumed_ = 0;
    std::optional<ParseError> lex_error_;
    // Remaining units for copying inherited fields and methods, shared by every extends in this
    // parse.
    std::size_t inherit_budget_;

    // Looked up by string_view without copying; holds typedefs and also each enum name mapped to
    // i32.
    std::unordered_map<std::string, Alias, StringHash, std::equal_to<>> typedefs_;
    // Enums and parents are looked up in the document itself: the parser's
    // tables would only ever hold the same entries.
    ThriftDocument doc_;
};

// Skips each parenthesized group in turn, tracking nested parens; end of input inside a group is
// an end-of-input error.
Result<void> Parser::skip_annotations() {
    while (next_is(TokenKind::LeftParen)) {
        advance_counted();
        std::size_t depth = 1;
        while (depth > 0) {
            QW_TRY(t, consume_token());
            if (t.kind == TokenKind::LeftParen) ++depth;
            else if (t.kind == TokenKind::RightParen) --depth;
        }
    }
    return {};
}

// After a dot any keyword or identifier is taken, so "a.service" is a valid path.
Result<Path> Parser::finish_path(std::string_view first) {
    Path p{std::string(first), first, first, 1};
    while (next_is(TokenKind::Dot)) {
        advance_counted();
        QW_TRY(t, consume_token());
        if (t.kind != TokenKind::Keyword && t.kind != TokenKind::Identifier) return unexpected_token(t);
        p.joined.push_back('.');
        p.joined += t.text;
        p.last = t.text;
        ++p.parts;
    }
    return p;
}

Result<ThriftType> Parser::parse_type(int depth, TypeSize& size) {
    QW_TRY(t, consume_token());
    // Base type names and container words lex as identifiers, so a keyword here is an unexpected
    // token.
    if (t.kind != TokenKind::Identifier) return unexpected_token(t);
    const std::string_view name = t.text;
    // Reset first so base types report nesting 0 and one node.
    size = TypeSize{};

    static constexpr std::pair<std::string_view, TypeKind> kBase[] = {
        {"bool", TypeKind::Bool},     {"byte", TypeKind::Byte},     {"i16", TypeKind::I16},
        {"i32", TypeKind::I32},       {"i64", TypeKind::I64},       {"double", TypeKind::Double},
        {"string", TypeKind::String}, {"binary", TypeKind::Binary},
    };
    for (const auto& [word, kind] : kBase)
        if (name == word) return ThriftType::base(kind);

    const bool is_list = name == "list";
    if (is_list || name == "set" || name == "map") {
        // Checked before recursing, so recursion depth stays within kMaxTypeNesting.
        if (depth >= kMaxTypeNesting) return too_deep();
        QW_CHECK(expect_token(TokenKind::LessThan));
        TypeSize inner;
        QW_TRY(first, parse_type(depth + 1, inner));
        if (name == "map") {
            QW_CHECK(expect_token(TokenKind::Comma));
            TypeSize inner_value;
            QW_TRY(second, parse_type(depth + 1, inner_value));
            QW_CHECK(expect_token(TokenKind::GreaterThan));
            // Sizes come from typedef-expanded inners, so a shared typedef is counted at each use:
            // with T = map<i32,i32> (3 nodes), typedef map<T,T> has 7.
            size = {std::max(inner.nesting, inner_value.nesting) + 1, inner.nodes + inner_value.nodes + 1};
            // Checked again because an inner typedef can be deeper than the recursion depth shows:
            // with typedef list<list<i32>> L, list<L> at depth 0 has nesting 3.
            if (size.nesting > kMaxTypeNesting) return too_deep();
            if (size.nodes > kMaxTypeNodes) return too_large();
            return ThriftType::map(std::move(first), std::move(second));
        }
        QW_CHECK(expect_token(TokenKind::GreaterThan));
        size = {inner.nesting + 1, inner.nodes + 1};
        if (size.nesting > kMaxTypeNesting) return too_deep();
        if (size.nodes > kMaxTypeNodes) return too_large();
        return is_list ? ThriftType::list(std::move(first)) : ThriftType::set(std::move(first));
    }

    QW_TRY(path, finish_path(name));
    // Tries the full dotted name, then its last part, so "other.Id" finds a typedef Id declared
    // here.
    auto alias = typedefs_.find(std::string_view(path.joined));
    if (alias == typedefs_.end()) alias = typedefs_.find(path.last);
    if (alias != typedefs_.end()) {
        size = alias->second.size;
        return alias->second.type;
    }
    // An unknown name becomes a struct reference by its full dotted name; the struct need not
    // exist.
    return ThriftType::structure(std::move(path.joined));
}

Result<ThriftField> Parser::parse_field() {
    ThriftField field;
    QW_TRY(id, consume_token());
    if (id.kind != TokenKind::Number) return unexpected_token(id);
    // The id is cut to 16 bits in two's complement: 65535 becomes -1 and 70000 becomes 4464.
    field.id = static_cast<std::int16_t>(static_cast<std::uint16_t>(id.number));
    QW_CHECK(expect_token(TokenKind::Colon));
    if (!has_next_) return std::unexpected(ParseError::eof());
    // "optional" is consumed but sets nothing; only "required" changes the field.
    if (next_is_keyword("required")) {
        advance_counted();
        field.required = true;
    } else if (next_is_keyword("optional")) {
        advance_counted();
    }
    QW_TRY(type, parse_type());
    field.field_type = std::move(type);
    QW_CHECK(skip_annotations());
    QW_TRY(name, expect_identifier());
    field.name = std::string(name);
    // The default is read against the field's type; if reading fails partway, skip_default_value
    // drops whatever of it remains.
    if (next_is(TokenKind::Equal)) {
        advance_counted();
        // A default that cannot be read is dropped, never an error.
        if (auto value = parse_default_value(field.field_type, 0))
            field.default_value = std::make_shared<const ThriftValue>(std::move(*value));
        else
            skip_default_value();
    }
    // Annotations may follow the name or the default; one trailing ',' or ';' is optional.
    QW_CHECK(skip_annotations());
    if (next_is_separator()) advance_counted();
    return field;
}

Result<std::vector<ThriftField>> Parser::parse_field_list() {
    std::vector<ThriftField> fields;
    // At end of input the loop stops and expect_token reports end of input.
    while (has_next_ && !next_is(TokenKind::RightParen)) {
        QW_TRY(field, parse_field());
        fields.push_back(std::move(field));
        // After parse_field took its own separator, one more comma is allowed.
        skip_if(TokenKind::Comma);
    }
    QW_CHECK(expect_token(TokenKind::RightParen));
    return fields;
}

Result<ThriftValue> Parser::parse_default_value(const ThriftType& t, int depth) {
    switch (t.kind) {
        case TypeKind::Bool: {
            QW_TRY(tok, consume_token());
            // Any nonzero number is true; "true" and "false" lex as identifiers, and keyword
            // tokens with that text are allowed too.
            if (tok.kind == TokenKind::Number) return ThriftValue::boolean(tok.number != 0);
            if (tok.kind == TokenKind::Keyword || tok.kind == TokenKind::Identifier) {
                if (tok.text == "true") return ThriftValue::boolean(true);
                if (tok.text == "false") return ThriftValue::boolean(false);
            }
            return unexpected_token(tok);
        }
        case TypeKind::Byte:
        case TypeKind::I16:
        case TypeKind::I32:
        case TypeKind::I64:
        case TypeKind::Double: {
            QW_TRY(n, parse_i64_default());
            // Narrowing goes through unsigned types and wraps: a byte default of 300 becomes 44,
            // and -1 stays -1. Double takes only integers or enum values, converted to double.
            const auto u = static_cast<std::uint64_t>(n);
            switch (t.kind) {
                case TypeKind::Byte: return ThriftValue::byte(static_cast<std::int8_t>(static_cast<std::uint8_t>(u)));
                case TypeKind::I16: return ThriftValue::i16(static_cast<std::int16_t>(static_cast<std::uint16_t>(u)));
                case TypeKind::I32: return ThriftValue::i32(static_cast<std::int32_t>(static_cast<std::uint32_t>(u)));
                case TypeKind::I64: return ThriftValue::i64(n);
                default: return ThriftValue::dbl(static_cast<double>(n));
            }
        }
        case TypeKind::String: {
            QW_TRY(tok, consume_token());
            // A bare word is accepted as a string value as well as a quoted literal.
            if (tok.kind == TokenKind::String || tok.kind == TokenKind::Keyword ||
                tok.kind == TokenKind::Identifier)
                return ThriftValue::string(std::string(tok.text));
            return unexpected_token(tok);
        }
        case TypeKind::Binary: {
            QW_TRY(tok, consume_token());
            if (tok.kind != TokenKind::String) return unexpected_token(tok);
            // The bytes are the literal's text as written, with no escape handling.
            return ThriftValue::binary(ast::Binary(tok.text.begin(), tok.text.end()));
        }
        case TypeKind::List:
        case TypeKind::Set: {
            // Default nesting is bounded like type nesting, so deep literals cannot recurse
            // without limit.
            if (depth >= kMaxTypeNesting) return too_deep();
            QW_TRY(items, parse_default_sequence(t.element(), depth + 1));
            return t.kind == TypeKind::List ? ThriftValue::list(std::move(items))
                                            : ThriftValue::set(std::move(items));
        }
        case TypeKind::Map: {
            if (depth >= kMaxTypeNesting) return too_deep();
            QW_CHECK(expect_token(TokenKind::LeftBrace));
            std::vector<std::pair<ThriftValue, ThriftValue>> entries;
            // End of input inside the braces is an end-of-input error; separators between entries
            // are optional.
            while (!next_is(TokenKind::RightBrace)) {
                if (!has_next_) return std::unexpected(ParseError::eof());
                QW_TRY(key, parse_default_value(t.key(), depth + 1));
                QW_CHECK(expect_token(TokenKind::Colon));
                QW_TRY(value, parse_default_value(t.value(), depth + 1));
                entries.emplace_back(std::move(key), std::move(value));
                if (next_is_separator()) advance_counted();
            }
            // Consumes the '}' the loop stopped at.
            advance_counted();
            return ThriftValue::map(std::move(entries));
        }
        case TypeKind::Struct:
            // Struct values are not read: their tokens are skipped and only the type's name is
            // kept.
            skip_default_value();
            return ThriftValue::structure(t.name);
    }
    // Reached only when t.kind matches none of the cases.
    return syntax("Unreadable default");
}

// Accepts a number, or a two-part Enum.Value path looked up among enums already declared: with
// enum Color {RED = 3}, "Color.RED" gives 3. A single word or a longer path is a syntax error,
// which parse_field turns into a dropped default.
Result<std::int64_t> Parser::parse_i64_default() {
    QW_TRY(tok, consume_token());
    if (tok.kind == TokenKind::Number) return tok.number;
    if (tok.kind != TokenKind::Keyword && tok.kind != TokenKind::Identifier) return unexpected_token(tok);
    QW_TRY(path, finish_path(tok.text));
    if (path.parts == 2) {
        if (const ThriftEnum* e = doc_.enums.find(path.first))
            if (const std::int32_t* v = e->values.find(path.last)) return *v;
    }
    return syntax("Unknown enum value: " + path.joined);
}

Result<std::vector<ThriftValue>> Parser::parse_default_sequence(const ThriftType& element, int depth) {
    QW_CHECK(expect_token(TokenKind::LeftBracket));
    std::vector<ThriftValue> items;
    while (has_next_ && !next_is(TokenKind::RightBracket)) {
        const std::size_t before = consumed_;
        QW_TRY(item, parse_default_value(element, depth));
        items.push_back(std::move(item));
        if (next_is_separator()) advance_counted();
        // A struct item may consume nothing (at a "}" or ")"); with no
        // separator after it the loop would repeat forever, so the sequence
        // ends as unreadable.
        if (consumed_ == before) return syntax("Unreadable default item");
    }
    QW_CHECK(expect_token(TokenKind::RightBracket));
    return items;
}

// Nothing is skipped at a separator or a closing ')' or '}'. Otherwise tokens are taken while any
// bracket is open; with none open, skipping stops before a keyword, number, separator or closer,
// since a field starts with its id number and a declaration with a keyword.
void Parser::skip_default_value() {
    if (!has_next_) return;
    switch (next_.kind) {
        case TokenKind::Comma:
        case TokenKind::Semicolon:
        case TokenKind::RightParen:
        case TokenKind::RightBrace:
            return;
        default:
            break;
    }
    std::size_t parens = 0, braces = 0, brackets = 0;
    // Counts never drop below zero, so a stray closer cannot make the skip end sooner.
    auto count = [&](TokenKind k) {
        switch (k) {
            case TokenKind::LeftParen: ++parens; break;
            case TokenKind::LeftBrace: ++braces; break;
            case TokenKind::LeftBracket: ++brackets; break;
            case TokenKind::RightParen: if (parens > 0) --parens; break;
            case TokenKind::RightBrace: if (braces > 0) --braces; break;
            case TokenKind::RightBracket: if (brackets > 0) --brackets; break;
            default: break;
        }
    };
    // The first token only opens; a closing one there lowers nothing.
    const TokenKind first = next_.kind;
    advance_counted();
    if (first == TokenKind::LeftParen || first == TokenKind::LeftBrace || first == TokenKind::LeftBracket)
        count(first);
    // Example: "= {1: 2} 3: i32 b" opens on '{', skips 1, ':', 2 and '}', then stops before the id
    // 3.
    while (has_next_) {
        if (parens > 0 || braces > 0 || brackets > 0) {
            count(next_.kind);
            advance_counted();
            continue;
        }
        switch (next_.kind) {
            case TokenKind::Keyword:
            case TokenKind::Number:
            case TokenKind::Comma:
            case TokenKind::Semicolon:
            case TokenKind::RightParen:
            case TokenKind::RightBrace:
                return;
            default:
                count(next_.kind);
                advance_counted();
        }
    }
}

Result<ThriftDocument> Parser::parse_document() {
    while (has_next_) {
        // Tokens that are not keywords, and keywords that start no declaration, are skipped
        // silently at the top level.
        if (next_.kind != TokenKind::Keyword) {
            advance_counted();
            continue;
        }
        const std::string_view word = next_.text;
        if (word == "enum") {
            QW_CHECK(parse_enum());
        } else if (word == "struct" || word == "union" || word == "exception") {
            QW_TRY(s, parse_struct());
            // The name is copied first because s is moved in the same call.
            std::string name = s.name;
            // A later declaration of the same name replaces the earlier one; struct, union and
            // exception all go into doc_.structs.
            doc_.structs.insert_or_assign(std::move(name), std::move(s));
        } else if (word == "const") {
            QW_CHECK(parse_const());
        } else if (word == "typedef") {
            QW_CHECK(parse_typedef());
        } else if (word == "include") {
            QW_CHECK(parse_include());
        } else if (word == "namespace") {
            QW_CHECK(parse_namespace());
        } else if (word == "service") {
            QW_CHECK(parse_service());
        } else {
            advance_counted();
        }
    }
    return std::move(doc_);
}

Result<void> Parser::parse_enum() {
    // Consumes the "enum" keyword itself, as each parse_ method does with its opening keyword.
    QW_CHECK(expect_token(TokenKind::Keyword));
    QW_TRY(name, expect_identifier());
    QW_CHECK(expect_token(TokenKind::LeftBrace));
    ThriftEnum e{std::string(name), {}};
    // Values without "=" continue from the last one: {A, B = 5, C} gives 0, 5, 6. Explicit values
    // are cut to 32 bits, and the counter wraps from the int32 maximum to the minimum through
    // unsigned arithmetic.
    std::int32_t counter = 0;
    while (has_next_ && !next_is(TokenKind::RightBrace)) {
        QW_TRY(tok, consume_token());
        // Extra separators are skipped.
        if (tok.kind == TokenKind::Comma || tok.kind == TokenKind::Semicolon) continue;
        if (tok.kind != TokenKind::Identifier) return unexpected_token(tok);
        if (next_is(TokenKind::Equal)) {
            advance_counted();
            QW_TRY(value, expect_token(TokenKind::Number));
            counter = static_cast<std::int32_t>(static_cast<std::uint32_t>(value.number));
        }
        // A repeated name keeps its last value.
        e.values.insert_or_assign(std::string(tok.text), counter);
        if (next_is_separator()) advance_counted();
        counter = static_cast<std::int32_t>(static_cast<std::uint32_t>(counter) + 1u);
    }
    QW_CHECK(expect_token(TokenKind::RightBrace));
    QW_CHECK(skip_annotations());
    skip_if(TokenKind::Semicolon);
    // The enum name resolves as a typedef of i32, so fields of this enum's type become i32; an
    // earlier typedef of the same name is replaced.
    typedefs_.insert_or_assign(std::string(name), Alias{ThriftType::base(TypeKind::I32), TypeSize{}});
    doc_.enums.insert_or_assign(std::string(name), std::move(e));
    return {};
}

// Only the last part of a dotted parent is kept, so "shared.Base" looks up a local Base; the view
// points into the input.
Result<std::optional<std::string_view>> Parser::consume_optional_extends() {
    if (!next_is_keyword("extends")) return std::nullopt;
    advance_counted();
    QW_TRY(tok, consume_token());
    if (tok.kind != TokenKind::Keyword && tok.kind != TokenKind::Identifier) return unexpected_token(tok);
    QW_TRY(path, finish_path(tok.text));
    return path.last;
}

Result<ThriftStruct> Parser::parse_struct() {
    QW_CHECK(expect_token(TokenKind::Keyword));
    QW_TRY(name, expect_identifier());
    QW_TRY(parent, consume_optional_extends());
    QW_CHECK(skip_annotations());
    QW_CHECK(expect_token(TokenKind::LeftBrace));
    std::vector<ThriftField> fields;
    // Fields need no separators here; parse_field already takes one if present.
    while (has_next_ && !next_is(TokenKind::RightBrace)) {
        QW_TRY(field, parse_field());
        fields.push_back(std::move(field));
    }
    QW_CHECK(expect_token(TokenKind::RightBrace));
    QW_CHECK(skip_annotations());
    QW_TRY(merged, merge_parent_fields(parent, std::move(fields)));
    return ThriftStruct{std::string(name), std::move(merged)};
}

Result<void> Parser::charge_inherited(std::size_t n) {
    // Each extends charges its copies against one running budget; once a charge exceeds what
    // remains, the parse fails.
    if (n > inherit_budget_) return syntax("Too many inherited fields and methods");
    inherit_budget_ -= n;
    return {};
}

Result<std::vector<ThriftField>> Parser::merge_parent_fields(std::optional<std::string_view> parent,
                                                             std::vector<ThriftField> own) {
    // Without a parent, own fields are returned with no check for duplicate ids or names.
    if (!parent) return own;
    // Only structs declared earlier are found; the parent's fields already include any it
    // inherited.
    const ThriftStruct* base = doc_.structs.find(*parent);
    if (!base) return syntax("Unknown parent struct: " + std::string(*parent));
    QW_CHECK(charge_inherited(base->fields.size()));
    std::vector<ThriftField> result;
    // Reserved up front so the names seen below stay in place.
    result.reserve(base->fields.size() + own.size());
    result.insert(result.end(), base->fields.begin(), base->fields.end());
    std::unordered_set<std::int16_t> ids;
    std::unordered_set<std::string_view> names;
    for (const ThriftField& f : result) {
        ids.insert(f.id);
        names.insert(f.name);
    }
    for (ThriftField& f : own) {
        // An own field may not repeat an id or name of an inherited field or of an earlier own
        // field.
        if (ids.contains(f.id) || names.contains(f.name))
            return syntax("Duplicate inherited field '" + f.name + "' in extends " + std::string(*parent));
        result.push_back(std::move(f));
        // Inserted from result.back() since f has been moved from.
        ids.insert(result.back().id);
        names.insert(result.back().name);
    }
    return result;
}

// The constant is parsed and then dropped; nothing is added to the document, and an unreadable
// value is skipped.
Result<void> Parser::parse_const() {
    QW_CHECK(expect_token(TokenKind::Keyword));
    QW_TRY(type, parse_type());
    QW_CHECK(expect_identifier());
    if (next_is(TokenKind::Equal)) {
        advance_counted();
        if (!parse_default_value(type, 0)) skip_default_value();
    }
    skip_if(TokenKind::Semicolon);
    return {};
}

Result<void> Parser::parse_typedef() {
    QW_CHECK(expect_token(TokenKind::Keyword));
    TypeSize size;
    // The size is stored with the type so later uses count its expanded form; a redefinition
    // replaces the old entry.
    QW_TRY(type, parse_type(0, size));
    QW_TRY(name, expect_identifier());
    skip_if(TokenKind::Semicolon);
    typedefs_.insert_or_assign(std::string(name), Alias{std::move(type), size});
    return {};
}

Result<void> Parser::parse_include() {
    QW_CHECK(expect_token(TokenKind::Keyword));
    // The path is the literal without quotes; repeated includes are all kept.
    QW_TRY(path, expect_token(TokenKind::String));
    doc_.includes.emplace_back(path.text);
    skip_if(TokenKind::Semicolon);
    return {};
}

Result<void> Parser::parse_namespace() {
    QW_CHECK(expect_token(TokenKind::Keyword));
    QW_TRY(scope_tok, consume_token());
    std::string scope;
    // The scope is a word or '*'; the value may be a string literal, and finish_path appends any
    // dotted parts after it.
    if (scope_tok.kind == TokenKind::Keyword || scope_tok.kind == TokenKind::Identifier)
        scope = std::string(scope_tok.text);
    else if (scope_tok.kind == TokenKind::Asterisk)
        scope = "*";
    else
        return unexpected_token(scope_tok);
    QW_TRY(value_tok, consume_token());
    if (value_tok.kind != TokenKind::Keyword && value_tok.kind != TokenKind::Identifier &&
        value_tok.kind != TokenKind::String)
        return unexpected_token(value_tok);
    QW_TRY(value, finish_path(value_tok.text));
    skip_if(TokenKind::Semicolon);
    // A later namespace for the same scope replaces the earlier one.
    doc_.namespaces.insert_or_assign(std::move(scope), std::move(value.joined));
    return {};
}

Result<void> Parser::parse_service() {
    QW_CHECK(expect_token(TokenKind::Keyword));
    QW_TRY(name, expect_identifier());
    QW_TRY(parent, consume_optional_extends());
    QW_CHECK(skip_annotations());
    QW_CHECK(expect_token(TokenKind::LeftBrace));
    std::vector<ThriftMethod> own;
    while (has_next_ && !next_is(TokenKind::RightBrace)) {
        ThriftMethod m;
        // "oneway" is recorded only when it comes before the return type.
        if (next_is_keyword("oneway")) {
            advance_counted();
            m.oneway = true;
        }
        QW_TRY(ret, parse_type());
        m.return_type = std::move(ret);
        QW_TRY(method_name, expect_identifier());
        m.name = std::string(method_name);
        QW_CHECK(expect_token(TokenKind::LeftParen));
        QW_TRY(args, parse_field_list());
        m.arguments = std::move(args);
        if (next_is_keyword("throws")) {
            advance_counted();
            QW_CHECK(expect_token(TokenKind::LeftParen));
            QW_TRY(exceptions, parse_field_list());
            m.exceptions = std::move(exceptions);
        }
        QW_CHECK(skip_annotations());
        if (next_is_separator()) advance_counted();
        own.push_back(std::move(m));
    }
    QW_CHECK(expect_token(TokenKind::RightBrace));
    QW_CHECK(skip_annotations());

    ThriftService service{std::string(name), {}};
    if (!parent) {
        service.methods = std::move(own);
    } else {
        const ThriftService* base = doc_.services.find(*parent);
        if (!base) return syntax("Unknown parent service: " + std::string(*parent));
        // Each inherited method costs one plus its arguments and exceptions: two methods with
        // three arguments and one exception each cost 10.
        std::size_t cost = 0;
        for (const ThriftMethod& m : base->methods) cost += 1 + m.arguments.size() + m.exceptions.size();
        QW_CHECK(charge_inherited(cost));
        // Reserved so the names viewed below stay in place while own methods are appended.
        service.methods.reserve(base->methods.size() + own.size());
        service.methods.insert(service.methods.end(), base->methods.begin(), base->methods.end());
        std::unordered_set<std::string_view> names;
        for (const ThriftMethod& m : service.methods) names.insert(m.name);
        // As for structs, duplicate names are checked only when there is a parent.
        for (ThriftMethod& m : own) {
            if (names.contains(m.name))
                return syntax("Duplicate inherited method '" + m.name + "' in extends " + std::string(*parent));
            service.methods.push_back(std::move(m));
            names.insert(service.methods.back().name);
        }
    }
    // Copied because service is moved in the same call.
    std::string key = service.name;
    doc_.services.insert_or_assign(std::move(key), std::move(service));
    return {};
}

}  // namespace

std::expected<ThriftDocument, ParseError> parse_document(std::string_view text) {
    Parser parser(text);
    auto doc = parser.parse_document();
    // Lexing errors come first: the whole text must lex before any parse
    // error counts.
    if (!doc) parser.drain();
    // Also catches success: a lexing error ends the token stream, so parse_document can finish
    // normally with the error latched.
    if (auto& lex = parser.lex_error()) return std::unexpected(std::move(*lex));
    return doc;
}

}  // namespace quillwire::parser

// IDL lexer: turns Thrift IDL text into tokens; also the front end's error type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quillwire::parser {

/// Token variants, in declaration order.
enum class TokenKind : std::uint8_t {
    Keyword,
    Identifier,
    Number,
    String,
    Comma,
    Semicolon,
    LeftParen,
    RightParen,
    LeftBrace,
    RightBrace,
    LeftBracket,
    RightBracket,
    LessThan,
    GreaterThan,
    Colon,
    Equal,
    Dot,
    Asterisk,
};

/// The variant name of a token kind, as its debug text shows it.
std::string_view token_kind_name(TokenKind k) noexcept;

/// One owned token: text for Keyword, Identifier and String, number for Number.
struct Token {
    TokenKind kind = TokenKind::Comma;
    std::string text;
    std::int64_t number = 0;

    static Token keyword(std::string t) { return {TokenKind::Keyword, std::move(t), 0}; }
    static Token identifier(std::string t) { return {TokenKind::Identifier, std::move(t), 0}; }
    static Token string(std::string t) { return {TokenKind::String, std::move(t), 0}; }
    static Token num(std::int64_t n) { return {TokenKind::Number, {}, n}; }
    static Token punct(TokenKind k) { return {k, {}, 0}; }

    bool operator==(const Token&) const = default;
};

/// Debug text of a token: Keyword("struct"), Number(-5), Comma.
std::string debug_text(const Token& t);

/// A token whose text points into the lexed input; valid while the input is.
struct TokenView {
    TokenKind kind = TokenKind::Comma;
    std::string_view text;
    std::int64_t number = 0;

    /// The owned token; punctuation and numbers keep no text.
    Token to_token() const {
        const bool has_text = kind == TokenKind::Keyword || kind == TokenKind::Identifier ||
                              kind == TokenKind::String;
        return {kind, has_text ? std::string(text) : std::string(), number};
    }
};

/// Failure of lexing or parsing.
struct ParseError {
    struct Syntax {
        std::string message;
        bool operator==(const Syntax&) const = default;
    };
    struct UnexpectedToken {
        Token token;
        bool operator==(const UnexpectedToken&) const = default;
    };
    struct UnexpectedEof {
        bool operator==(const UnexpectedEof&) const = default;
    };

    std::variant<Syntax, UnexpectedToken, UnexpectedEof> v;

    static ParseError syntax(std::string message) { return {Syntax{std::move(message)}}; }
    static ParseError unexpected(Token t) { return {UnexpectedToken{std::move(t)}}; }
    static ParseError eof() { return {UnexpectedEof{}}; }

    /// "Syntax error: {}", "Unexpected token: {}" or "End of input".
    std::string to_string() const;

    bool operator==(const ParseError&) const = default;
};

/// Debug text of a parse error: Syntax("..."), UnexpectedToken(Comma), UnexpectedEof.
std::string debug_text(const ParseError& e);

/// Pulls tokens from one text, one at a time.
class Lexer {
public:
    explicit Lexer(std::string_view text) noexcept : text_(text) {}

    /// Reads the next token into out; false once the text is used up.
    std::expected<bool, ParseError> next(TokenView& out);

private:
    ParseError unexpected_input(std::size_t pass_start) const;

    std::string_view text_;
    std::size_t pos_ = 0;
    bool checked_utf8_ = false;
};

/// The whole token list of text, or the first lexing error.
std::expected<std::vector<Token>, ParseError> tokenize(std::string_view text);

}  // namespace quillwire::parser

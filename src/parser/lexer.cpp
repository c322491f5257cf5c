/*
 * Lexes Thrift IDL text on demand into tokens that view the input. Lexer::next checks the whole
 * input as UTF-8 on its first call. Each call then skips ASCII whitespace and comments, reads one
 * string, number, identifier or keyword, or punctuation token, and moves pos_ past it. tokenize
 * calls next until it reports the end or an error, copying each view into an owned Token. Errors
 * quote an excerpt of the unread input, trimmed of Unicode whitespace and cut to kExcerptBytes;
 * debug_text and to_string render tokens and errors as text.
 */
#include "parser/lexer.h"

#include <array>
#include <cstring>

#include <simdutf.h>

#include "parser/text.h"

namespace quillwire::parser {
namespace {

// Largest number of input bytes that an error message quotes.
constexpr std::size_t kExcerptBytes = 40;

constexpr std::array<std::string_view, 14> kKeywords = {
    "enum",    "const",   "union",    "struct",   "oneway",    "throws",  "service",
    "include", "typedef", "extends",  "required", "optional",  "namespace", "exception",
};

bool is_keyword(std::string_view w) noexcept {
    // The keywords run from 4 bytes ("enum") to 9 ("namespace", "exception"), so a word of any
    // other length skips the scan.
    if (w.size() < 4 || w.size() > 9) return false;
    for (std::string_view k : kKeywords)
        if (k == w) return true;
    return false;
}

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_ident_start(char c) noexcept {
    // OR-ing 0x20 folds ASCII capitals to lower case, so 'Q' (0x51) tests as 'q' (0x71). Bytes of
    // multi-byte characters land outside 'a'..'z' either way, so an identifier must start with an
    // ASCII letter or underscore.
    return c == '_' || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
}
bool is_ident_ascii(char c) noexcept { return is_ident_start(c) || is_digit(c); }

// Sets ok to whether c is one of the fourteen punctuation characters; when ok is false the
// returned kind means nothing.
TokenKind punct_kind(char c, bool& ok) noexcept {
    ok = true;
    switch (c) {
        case '(': return TokenKind::LeftParen;
        case ')': return TokenKind::RightParen;
        case ',': return TokenKind::Comma;
        case ';': return TokenKind::Semicolon;
        case '<': return TokenKind::LessThan;
        case '>': return TokenKind::GreaterThan;
        case '[': return TokenKind::LeftBracket;
        case ']': return TokenKind::RightBracket;
        case '{': return TokenKind::LeftBrace;
        case '}': return TokenKind::RightBrace;
        case ':': return TokenKind::Colon;
        case '=': return TokenKind::Equal;
        case '.': return TokenKind::Dot;
        case '*': return TokenKind::Asterisk;
        default: ok = false; return TokenKind::Comma;
    }
}

// Start of the trailing run of Unicode whitespace in s.
std::size_t trim_end(std::string_view s) noexcept {
    // Walks back one character at a time from the end and stops at the first character that is not
    // whitespace.
    std::size_t end = s.size();
    while (end > 0) {
        std::size_t start = end - 1;
        // Step back to the first byte of the last character (at most 4 bytes).
        while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
            --start;
        const Utf8Char ch = decode_utf8(s, start);
        // Also stops when the decoded character does not end exactly at end, so a malformed tail
        // is not counted as whitespace.
        if (start + ch.size != end || !is_unicode_whitespace(ch.code)) break;
        end = start;
    }
    return end;
}

// s trimmed of Unicode whitespace and cut to at most max bytes on a character boundary.
std::string_view excerpt(std::string_view s, std::size_t max) noexcept {
    std::size_t begin = 0;
    while (begin < s.size()) {
        const Utf8Char ch = decode_utf8(s, begin);
        if (!is_unicode_whitespace(ch.code)) break;
        begin += ch.size;
    }
    s = s.substr(begin);
    s = s.substr(0, trim_end(s));
    std::size_t cut = 0;
    while (cut < s.size()) {
        const Utf8Char ch = decode_utf8(s, cut);
        // Stops before a character that would pass max: with max 40, 39 ASCII bytes followed by a
        // 3-byte character give a cut of 39, so no character is split.
        if (cut + ch.size > max) break;
        cut += ch.size;
    }
    return s.substr(0, cut);
}

// True for an empty string, since the loop never runs.
bool only_unicode_whitespace(std::string_view s) noexcept {
    std::size_t i = 0;
    while (i < s.size()) {
        const Utf8Char ch = decode_utf8(s, i);
        if (!is_unicode_whitespace(ch.code)) return false;
        i += ch.size;
    }
    return true;
}

}  // namespace

// Indexes by the enum's numeric value, so the 18 names must stay in TokenKind's declaration order.
std::string_view token_kind_name(TokenKind k) noexcept {
    static constexpr std::array<std::string_view, 18> names = {
        "Keyword",   "Identifier", "Number",      "String",       "Comma",    "Semicolon",
        "LeftParen", "RightParen", "LeftBrace",   "RightBrace",   "LeftBracket",
        "RightBracket", "LessThan", "GreaterThan", "Colon",       "Equal",    "Dot",
        "Asterisk",
    };
    return names[static_cast<std::size_t>(k)];
}

// Keyword, Identifier and String show their text through append_debug_str, Number shows its value,
// and punctuation shows only the kind name, e.g. Number(-5) or Comma.
std::string debug_text(const Token& t) {
    std::string out(token_kind_name(t.kind));
    switch (t.kind) {
        case TokenKind::Keyword:
        case TokenKind::Identifier:
        case TokenKind::String:
            out.push_back('(');
            append_debug_str(out, t.text);
            out.push_back(')');
            break;
        case TokenKind::Number:
            out += '(' + std::to_string(t.number) + ')';
            break;
        default:
            break;
    }
    return out;
}

std::string ParseError::to_string() const {
    if (auto* s = std::get_if<Syntax>(&v)) return "Syntax error: " + s->message;
    if (auto* u = std::get_if<UnexpectedToken>(&v)) return "Unexpected token: " + debug_text(u->token);
    return "End of input";
}

std::string debug_text(const ParseError& e) {
    if (auto* s = std::get_if<ParseError::Syntax>(&e.v)) return "Syntax(" + debug_str(s->message) + ")";
    if (auto* u = std::get_if<ParseError::UnexpectedToken>(&e.v))
        return "UnexpectedToken(" + debug_text(u->token) + ")";
    return "UnexpectedEof";
}

// Quotes from pass_start, where this call began, so the excerpt also shows any comments skipped
// just before the bad input; Unicode whitespace at either end is trimmed.
ParseError Lexer::unexpected_input(std::size_t pass_start) const {
    return ParseError::syntax("Unexpected input: " +
                              debug_str(excerpt(text_.substr(pass_start), kExcerptBytes)));
}

std::expected<bool, ParseError> Lexer::next(TokenView& out) {
    // text_ never changes, so one check per Lexer covers every later call; the flag is set before
    // the check, so only the first call can report invalid UTF-8.
    if (!checked_utf8_) {
        checked_utf8_ = true;
        if (!simdutf::validate_utf8(text_.data(), text_.size()))
            return std::unexpected(ParseError::syntax("Input is not valid UTF-8"));
    }
    const std::size_t n = text_.size();
    const char* s = text_.data();
    const std::size_t pass_start = pos_;

    // Trivia: ASCII whitespace and the three comment forms.
    while (pos_ < n) {
        const char c = s[pos_];
        // Only ASCII whitespace is trivia here; other Unicode whitespace is accepted only when
        // nothing else follows it, at the end of this method.
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            ++pos_;
        } else if (c == '#' || (c == '/' && pos_ + 1 < n && s[pos_ + 1] == '/')) {
            const void* nl = std::memchr(s + pos_, '\n', n - pos_);
            pos_ = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - s) : n;
        } else if (c == '/' && pos_ + 1 < n && s[pos_ + 1] == '*') {
            const std::size_t close = text_.find("*/", pos_ + 2);
            if (close == std::string_view::npos) break;  // not a comment: fails below
            pos_ = close + 2;
        } else {
            break;
        }
    }
    // At the end pos_ stays at n, so later calls return false as well.
    if (pos_ == n) return false;

    const std::size_t start = pos_;
    const char c = s[pos_];

    // Strings have no escapes: the token is the text up to the next '"', without the quotes. An
    // unterminated string falls through to the error at the end.
    if (c == '"') {
        const void* q = std::memchr(s + pos_ + 1, '"', n - pos_ - 1);
        if (q) {
            const auto close = static_cast<std::size_t>(static_cast<const char*>(q) - s);
            out = {TokenKind::String, text_.substr(start + 1, close - start - 1), 0};
            pos_ = close + 1;
            return true;
        }
    } else if (is_digit(c) || (c == '-' && pos_ + 1 < n && is_digit(s[pos_ + 1]))) {
        const bool negative = c == '-';
        std::size_t i = negative ? pos_ + 1 : pos_;
        // Accumulate toward the sign so that the most negative value fits.
        std::int64_t value = 0;
        bool overflow = false;
        // The loop keeps consuming digits after an overflow so the error quotes the whole number.
        // Example: "-9223372036854775808" reaches -922337203685477580, and times 10 minus 8 gives
        // the minimum int64, while "9223372036854775808" overflows on the final add.
        for (; i < n && is_digit(s[i]); ++i) {
            const int d = s[i] - '0';
            if (!overflow) {
                if (__builtin_mul_overflow(value, 10, &value) ||
                    (negative ? __builtin_sub_overflow(value, d, &value)
                              : __builtin_add_overflow(value, d, &value)))
                    overflow = true;
            }
        }
        if (overflow)
            return std::unexpected(ParseError::syntax(
                "Number out of range: " + debug_str(excerpt(text_.substr(start, i - start), kExcerptBytes))));
        // The text keeps the sign and digits as written, so "-007" has text "-007" and value -7; a
        // letter right after the digits starts a new token.
        out = {TokenKind::Number, text_.substr(start, i - start), value};
        pos_ = i;
        return true;
    } else if (is_ident_start(c)) {
        std::size_t i = pos_ + 1;
        while (i < n) {
            if (is_ident_ascii(s[i])) {
                ++i;
            } else if (static_cast<unsigned char>(s[i]) >= 0x80) {
                const Utf8Char ch = decode_utf8(text_, i);
                if (!is_unicode_alnum(ch.code)) break;
                i += ch.size;
            } else {
                break;
            }
        }
        const std::string_view word = text_.substr(start, i - start);
        // The whole word is compared, so "structs" is an Identifier.
        out = {is_keyword(word) ? TokenKind::Keyword : TokenKind::Identifier, word, 0};
        pos_ = i;
        return true;
    } else {
        bool ok = false;
        const TokenKind k = punct_kind(c, ok);
        if (ok) {
            out = {k, text_.substr(start, 1), 0};
            ++pos_;
            return true;
        }
    }

    // Reached when nothing matched, including an unterminated string or block comment. Trailing
    // non-ASCII whitespace counts as the end of the text rather than an error.
    if (only_unicode_whitespace(text_.substr(pos_))) {
        pos_ = n;
        return false;
    }
    return std::unexpected(unexpected_input(pass_start));
}

// Returns only the first error, dropping tokens read so far; the returned tokens own their text,
// so they outlive text.
std::expected<std::vector<Token>, ParseError> tokenize(std::string_view text) {
    Lexer lexer(text);
    std::vector<Token> tokens;
    TokenView t;
    while (true) {
        auto more = lexer.next(t);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return tokens;
        tokens.push_back(t.to_token());
    }
}

}  // namespace quillwire::parser

/*
 * Parses JSON text into a JsonValue tree, writes such trees back as compact JSON, and handles
 * strict base64 and floating-point text. The nlohmann SAX parser drives TreeBuilder, which builds
 * the tree and enforces the nesting limit. When parsing fails, syntax_error turns the parser's
 * message and byte count into a short "at line L column C" text, using Scanner to find positions
 * the parser does not report. The writers are iterative and go through Sink adapters, so one
 * template serves both std::string and ByteBuffer. base64 decoding relies on simdutf, and
 * base64_fault names the fault only after simdutf has rejected the input.
 */
#include "protocol/json_value.h"

#include <simdutf.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <nlohmann/json.hpp>

namespace quillwire::protocol {

namespace {

// ------------------------------------------------------------------ parsing

bool is_json_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string at_position(std::string_view text, std::size_t offset, std::string_view what) {
    offset = std::min(offset, text.size());
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    std::string out(what);
    out += " at line ";
    out += std::to_string(line);
    out += " column ";
    out += std::to_string(offset - line_start + 1);
    return out;
}

// Walks a prefix that the parser already accepted, tracking strings and
// bracket depth. Used to place errors that the parser reports without a
// position.
class Scanner {
public:
    // Every query continues from pos_, which starts at 0, so each Scanner serves one query unless
    // seek repositions it.
    explicit Scanner(std::string_view t) : text_(t) {}

    // Offset of the bracket that first opens nesting level `depth`.
    std::size_t find_depth(std::size_t depth) {
        // d counts the brackets open so far, and strings are skipped so brackets inside them do
        // not count. For "[[1]]" with depth 2 this returns 1. It returns the text size if the
        // level is never reached.
        std::size_t d = 0;
        for (; pos_ < text_.size(); ++pos_) {
            const char c = text_[pos_];
            if (c == '"') {
                skip_string();
            } else if (c == '[' || c == '{') {
                if (++d == depth) return pos_;
            } else if (c == ']' || c == '}') {
                --d;
            }
        }
        return text_.size();
    }

    // Offset of the first byte after the one complete top-level value.
    std::size_t end_of_value() {
        // Assumes the text starts with a value the parser already accepted, so literals can be
        // measured by length alone.
        skip_space();
        if (pos_ >= text_.size()) return pos_;
        const char c = text_[pos_];
        if (c == '"') {
            skip_string();
            // skip_string stops on the closing quote, so the value ends one byte later.
            return pos_ + 1;
        }
        if (c == '[' || c == '{') {
            std::size_t d = 0;
            for (; pos_ < text_.size(); ++pos_) {
                const char b = text_[pos_];
                if (b == '"') {
                    skip_string();
                } else if (b == '[' || b == '{') {
                    ++d;
                } else if ((b == ']' || b == '}') && --d == 0) {
                    return pos_ + 1;
                }
            }
            return pos_;
        }
        // true and null are four bytes long, false is five.
        if (c == 't' || c == 'n') return pos_ + 4;
        if (c == 'f') return pos_ + 5;
        // A number, known to be well formed: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
        if (peek('-')) ++pos_;
        if (peek('0')) ++pos_;
        else skip_digits();
        if (peek('.')) {
            ++pos_;
            skip_digits();
        }
        if (peek('e') || peek('E')) {
            ++pos_;
            if (peek('+') || peek('-')) ++pos_;
            skip_digits();
        }
        return pos_;
    }

    // True when the text stops inside an unterminated string.
    bool ends_in_string() {
        // Each quote outside a string opens one, and skip_string consumes the string up to its
        // closing quote. Running past the end therefore means the last string was never closed.
        for (; pos_ < text_.size(); ++pos_) {
            if (text_[pos_] == '"') {
                skip_string();
                if (pos_ >= text_.size()) return true;
            }
        }
        return false;
    }

    std::size_t skip_space() {
        while (pos_ < text_.size() && is_json_space(text_[pos_])) ++pos_;
        return pos_;
    }

    void seek(std::size_t p) { pos_ = p; }

private:
    bool peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
    void skip_digits() {
        while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    }

    // pos_ on the opening quote; leaves it on the closing one.
    void skip_string() {
        // A backslash skips the byte after it, so an escaped quote does not end the string.
        for (++pos_; pos_ < text_.size(); ++pos_) {
            if (text_[pos_] == '\\') ++pos_;
            else if (text_[pos_] == '"') return;
        }
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

using nljson = nlohmann::json;

// Builds the value tree from parser events, holding the nesting limit.
class TreeBuilder {
public:
    // Depth is set by open_container and Syntax by parse_error. A failed parse that leaves None
    // falls through to the generic error in parse_json.
    enum class Failure { None, Depth, Syntax };

    JsonValue root;
    Failure failure = Failure::None;
    // For syntax errors: the parser's description, byte position and token.
    std::string detail;
    std::size_t position = 0;
    std::string token;
    // Innermost open container when the error happened: 0 none, '[' or '{'.
    char open = 0;

    bool null() { return add(JsonValue(nullptr)); }
    bool boolean(bool b) { return add(JsonValue(b)); }
    bool number_integer(nljson::number_integer_t n) { return add(JsonValue(std::int64_t{n})); }
    bool number_unsigned(nljson::number_unsigned_t n) { return add(JsonValue(std::uint64_t{n})); }
    bool number_float(nljson::number_float_t d, const std::string&) { return add(JsonValue(double{d})); }
    bool string(std::string& s) { return add(JsonValue(std::move(s))); }
    bool binary(nljson::binary_t&) { return false; }  // never produced by JSON text
    bool start_object(std::size_t) { return open_container(JsonValue(JsonObject{})); }
    bool key(std::string& k) {
        key_ = std::move(k);
        return true;
    }
    bool end_object() { return close_container(); }
    bool start_array(std::size_t) { return open_container(JsonValue(JsonArray{})); }
    bool end_array() { return close_container(); }

    bool parse_error(std::size_t pos, const std::string& last_token, const nlohmann::detail::exception& ex) {
        failure = Failure::Syntax;
        position = pos;
        token = last_token;
        detail = ex.what();
        // Records whether the innermost open container is an array or an object, which selects the
        // EOF message in syntax_error.
        if (!stack_.empty()) open = std::holds_alternative<JsonArray>(stack_.back()->v) ? '[' : '{';
        return false;
    }

private:
    // A value with no open container becomes the root. Inside an object it takes the key saved by
    // key(), and insert_or_assign makes a repeated name keep its last value.
    bool add(JsonValue v) {
        if (stack_.empty()) {
            root = std::move(v);
            return true;
        }
        JsonValue& top = *stack_.back();
        if (auto* a = std::get_if<JsonArray>(&top.v)) {
            a->push_back(std::move(v));
        } else {
            std::get<JsonObject>(top.v).insert_or_assign(std::move(key_), std::move(v));
            key_.clear();
        }
        return true;
    }

    bool open_container(JsonValue empty) {
        // stack_.size() is the number of containers already open, so at most kJsonMaxDepth levels
        // are built. Returning false stops sax_parse.
        if (stack_.size() >= kJsonMaxDepth) {
            failure = Failure::Depth;
            return false;
        }
        // Pointers stay valid: a parent only grows after its open child closes.
        JsonValue* slot;
        if (stack_.empty()) {
            root = std::move(empty);
            slot = &root;
        } else if (auto* a = std::get_if<JsonArray>(&stack_.back()->v)) {
            a->push_back(std::move(empty));
            slot = &a->back();
        } else {
            auto [it, _] = std::get<JsonObject>(stack_.back()->v).insert_or_assign(std::move(key_), std::move(empty));
            key_.clear();
            slot = &it->second;
        }
        stack_.push_back(slot);
        return true;
    }

    // Pops without checking, relying on the parser to pair each end event with an earlier start
    // event.
    bool close_container() {
        stack_.pop_back();
        return true;
    }

    // Pointers into root for the open containers, innermost last.
    std::vector<JsonValue*> stack_;
    // The object key waiting for its value; it is cleared once used.
    std::string key_;
};

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != hay.npos; }

// Turns the parser's report into this module's short error text.
std::string syntax_error(std::string_view text, const TreeBuilder& b, bool cut_at_nul) {
    const std::string_view detail = b.detail;
    // Detail text containing the last-read marker is treated as a tokenizer error; anything else
    // is a misplaced token.
    const bool lexer_error = contains(detail, "; last read: '");
    // The parser's position counts bytes read, 1-based; size+1 means it hit the end.
    const std::size_t pos = b.position == 0 ? 0 : b.position - 1;

    // Scanner finds where the single value ends and skips the spaces after it, pointing at the
    // first extra byte. For "1 x" that is offset 2, column 3.
    if (contains(detail, "; expected end of input")) {
        Scanner s(text);
        s.seek(s.end_of_value());
        return at_position(text, s.skip_space(), "trailing characters");
    }
    // A well-formed number too large for a double; pos is its last byte.
    if (contains(detail, "number overflow")) return at_position(text, pos, "number out of range");
    // The parser ran off the end of the input. When the input was cut at a NUL, that NUL is the
    // cause, and body.size() equals its offset in the full text.
    if (pos >= text.size()) {
        if (cut_at_nul) return at_position(text, text.size(), "unexpected NUL byte");
        const char* what = "EOF while parsing a value";
        if (lexer_error && Scanner(text).ends_in_string())
            what = "EOF while parsing a string";
        else if (b.open == '[')
            what = "EOF while parsing a list";
        else if (b.open == '{')
            what = "EOF while parsing an object";
        return at_position(text, text.size(), what);
    }
    if (lexer_error) {
        const char* what = "syntax error";
        if (contains(detail, "invalid literal") || contains(detail, "invalid BOM"))
            what = pos > 0 && std::strchr("truefalsn", text[pos - 1]) != nullptr ? "invalid literal"
                                                                                 : "expected value";
        else if (contains(detail, "invalid number"))
            what = "invalid number";
        else if (contains(detail, "control character"))
            what = "control character (\\u0000-\\u001F) found while parsing a string";
        else if (contains(detail, "surrogate"))
            what = "lone surrogate in hex escape";
        else if (contains(detail, "\\u' must be followed") || contains(detail, "after backslash"))
            what = "invalid escape";
        else if (contains(detail, "UTF-8"))
            what = "invalid UTF-8 in string";
        return at_position(text, pos, what);
    }
    // A well-formed token in the wrong place, ending at pos: report where it
    // starts. Only string and number tokens are recorded on their own.
    std::size_t start = pos + 1 >= b.token.size() ? pos + 1 - b.token.size() : 0;
    const char last = text[pos];
    // Structural characters are one byte long. A final 'l' ends null (4 bytes), and a final 'e'
    // ends true (4 bytes) or false (5 bytes).
    if (std::strchr("[]{},:", last) != nullptr) start = pos;
    else if (last == 'l') start = pos >= 3 ? pos - 3 : 0;
    else if (last == 'e') start = pos >= 3 && text.substr(pos - 3, 4) == "true" ? pos - 3 : (pos >= 4 ? pos - 4 : 0);
    const char* what = "expected value";
    // Chooses the message from the parser context named in the detail text; without one the
    // message stays "expected value".
    if (contains(detail, "while parsing object key"))
        what = "key must be a string";
    else if (contains(detail, "while parsing object separator"))
        what = "expected `:`";
    else if (contains(detail, "while parsing array"))
        what = "expected `,` or `]`";
    else if (contains(detail, "while parsing object"))
        what = "expected `,` or `}`";
    return at_position(text, start, what);
}

// ------------------------------------------------------------------ writing

template <class Out>
struct Sink;

// Gives the write templates one put(char)/put(string_view) interface. The sink holds a reference
// and does not own the output.
template <>
struct Sink<std::string> {
    std::string& s;
    void put(char c) { s.push_back(c); }
    void put(std::string_view t) { s.append(t); }
};

template <>
struct Sink<ByteBuffer> {
    ByteBuffer& b;
    void put(char c) { b.push(static_cast<std::uint8_t>(c)); }
    void put(std::string_view t) { b.append(t); }
};

// Runs of bytes that need no escape are copied with one put. Bytes 0x80 and above pass through
// unchanged, so UTF-8 text stays as it is.
template <class S>
void write_string(S& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out.put('"');
    std::size_t run = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.put(s.substr(run, i - run));
        run = i + 1;
        switch (c) {
            case '"': out.put("\\\""); break;
            case '\\': out.put("\\\\"); break;
            case '\n': out.put("\\n"); break;
            case '\r': out.put("\\r"); break;
            case '\t': out.put("\\t"); break;
            case '\b': out.put("\\b"); break;
            case '\f': out.put("\\f"); break;
            default: {
                const char esc[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
                out.put(std::string_view(esc, sizeof esc));
            }
        }
    }
    out.put(s.substr(run));
    out.put('"');
}

template <class S>
void write_double(S& out, double d) {
    // NaN and the infinities have no JSON form and are written as null.
    if (!std::isfinite(d)) {
        out.put("null");
        return;
    }
    char buf[64];
    // Scientific to_chars with no precision gives the shortest digits that read back to the same
    // double. Example: -0.0 gives "-0e+00".
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    if (sci.front() == '-') {
        out.put('-');
        sci.remove_prefix(1);
    }
    // sci is "D[.DDD]e[+-]XX": collect the digits and the decimal exponent.
    const std::size_t epos = sci.find('e');
    char digits[32];
    std::size_t n = 0;
    for (char c : sci.substr(0, epos))
        if (c != '.') digits[n++] = c;
    int exp10 = 0;
    std::string_view es = sci.substr(epos + 1);
    if (es.front() == '+') es.remove_prefix(1);
    std::from_chars(es.data(), es.data() + es.size(), exp10);
    // Example: 100.0 gives digits "1" with exp10 2, so kk is 3.
    const int kk = exp10 + 1;  // value = 0.DIGITS * 10^kk
    const int nd = static_cast<int>(n);
    const std::string_view dv(digits, n);

    // Every digit is in the integer part, so zeros pad it up to kk digits and ".0" follows: 100.0
    // is written as "100.0".
    if (nd <= kk && kk <= 16) {
        out.put(dv);
        for (int i = nd; i < kk; ++i) out.put('0');
        out.put(".0");
    } else if (0 < kk && kk <= 16) {
        out.put(dv.substr(0, static_cast<std::size_t>(kk)));
        out.put('.');
        out.put(dv.substr(static_cast<std::size_t>(kk)));
    } else if (-5 < kk && kk <= 0) {
        out.put("0.");
        for (int i = kk; i < 0; ++i) out.put('0');
        out.put(dv);
    } else {
        out.put(dv.substr(0, 1));
        if (nd > 1) {
            out.put('.');
            out.put(dv.substr(1));
        }
        out.put('e');
        char eb[8];
        auto er = std::to_chars(eb, eb + sizeof eb, kk - 1);
        out.put(std::string_view(eb, static_cast<std::size_t>(er.ptr - eb)));
    }
}

template <class S, class N>
void write_integer(S& out, N n) {
    // 24 bytes hold any 64-bit value: at most 20 digits plus a sign.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    out.put(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

template <class S>
void write_scalar(S& out, const JsonValue& v) {
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::nullptr_t>) out.put("null");
            else if constexpr (std::is_same_v<T, bool>) out.put(x ? "true" : "false");
            else if constexpr (std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::int64_t>)
                write_integer(out, x);
            else if constexpr (std::is_same_v<T, double>) write_double(out, x);
            else if constexpr (std::is_same_v<T, std::string>) write_string(out, x);
        },
        v.v);
}

// Iterative, so that a deep tree cannot exhaust the call stack.
template <class S>
void write_value(S& out, const JsonValue& root) {
    // Exactly one of array or object is set. index or it marks the next child to write.
    struct Level {
        const JsonArray* array = nullptr;
        std::size_t index = 0;
        const JsonObject* object = nullptr;
        JsonObject::const_iterator it{};
    };
    std::vector<Level> stack;
    // next is the value to emit on this pass. Containers emit their opening bracket and push a
    // Level, and the top Level then yields the next child or closes.
    const JsonValue* next = &root;
    for (;;) {
        if (next) {
            if (auto* a = next->as_array()) {
                out.put('[');
                stack.push_back({a, 0, nullptr, {}});
            } else if (auto* o = next->as_object()) {
                out.put('{');
                stack.push_back({nullptr, 0, o, o->begin()});
            } else {
                write_scalar(out, *next);
            }
            next = nullptr;
        }
        if (stack.empty()) return;
        Level& top = stack.back();
        if (top.array) {
            if (top.index == top.array->size()) {
                out.put(']');
                stack.pop_back();
                continue;
            }
            // A comma goes before every element except the first.
            if (top.index > 0) out.put(',');
            next = &(*top.array)[top.index++];
        } else {
            if (top.it == top.object->end()) {
                out.put('}');
                stack.pop_back();
                continue;
            }
            // Members come out in map order, which sorts names byte-wise.
            if (top.it != top.object->begin()) out.put(',');
            write_string(out, top.it->first);
            out.put(':');
            next = &top.it->second;
            // The iterator advances after the child pointer is taken. The child is written on the
            // next pass, before this level is revisited.
            ++top.it;
        }
    }
}

// ------------------------------------------------------------------ base64

int base64_symbol(unsigned char c) noexcept {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// The offending byte is written as its unsigned decimal value, followed by its offset.
std::string symbol_error(const char* what, std::string_view text, std::size_t i) {
    return std::string(what) + std::to_string(static_cast<unsigned char>(text[i])) + ", offset " +
           std::to_string(i) + ".";
}

// Finds the first fault in text, left to right; nullopt when it is strict base64.
std::optional<std::string> base64_fault(std::string_view text) {
    // pad_at is the first '=' or the text size if there is none. Symbols are checked first, so a
    // bad symbol is reported before any padding fault.
    std::size_t pad_at = text.size();
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '=') {
            if (pad_at == text.size()) pad_at = i;
        } else if (base64_symbol(c) < 0) {
            return symbol_error("Invalid symbol ", text, i);
        }
    }
    const std::size_t pad = text.size() - pad_at;
    // The length must be a multiple of 4, with at most two '=' and nothing but '=' after the
    // first.
    if (text.size() % 4 != 0 || pad > 2 ||
        std::any_of(text.begin() + static_cast<std::ptrdiff_t>(pad_at), text.end(), [](char c) { return c != '='; }))
        return "Invalid padding";
    if (pad > 0) {
        const std::size_t last = pad_at - 1;
        const int bits = base64_symbol(static_cast<unsigned char>(text[last]));
        // With two '=' the last symbol's low 4 bits are unused, with one '=' its low 2 bits. Those
        // bits must be zero: in "QR==", 'R' is 17 and 17 & 0x0f is 1, so offset 1 is reported.
        if ((bits & (pad == 2 ? 0x0f : 0x03)) != 0) return symbol_error("Invalid last symbol ", text, last);
    }
    return std::nullopt;
}

}  // namespace

std::expected<JsonValue, std::string> parse_json(std::string_view text) {
    if (text.size() >= 1 && static_cast<unsigned char>(text[0]) == 0xEF)
        return std::unexpected(at_position(text, 0, "expected value"));
    // The parser treats NUL as the end of input; parse only what precedes it,
    // so that anything the parser accepts there still fails.
    const std::size_t nul = text.find('\0');
    const bool cut = nul != text.npos;
    const std::string_view body = cut ? text.substr(0, nul) : text;

    TreeBuilder builder;
    bool ok = false;
    try {
        // Strict mode makes the parser reject anything but whitespace after the one value.
        ok = nljson::sax_parse(body.data(), body.data() + body.size(), &builder,
                               nljson::input_format_t::json, true, false);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        return std::unexpected(std::string("JSON parser failure: ") + e.what());
    }
    if (ok) {
        // The text before the NUL was valid, so the NUL itself is the fault.
        if (cut) return std::unexpected(at_position(text, nul, "unexpected NUL byte"));
        return std::move(builder.root);
    }
    if (builder.failure == TreeBuilder::Failure::Depth) {
        Scanner s(body);
        // Looks for the bracket that would open level kJsonMaxDepth + 1, which is the one
        // open_container refused. body is a prefix of text, so the offset holds for both.
        return std::unexpected(at_position(text, s.find_depth(kJsonMaxDepth + 1), "recursion limit exceeded"));
    }
    if (builder.failure == TreeBuilder::Failure::Syntax) return std::unexpected(syntax_error(body, builder, cut));
    return std::unexpected(at_position(text, 0, "syntax error"));
}

void append_json(std::string& out, const JsonValue& v) {
    Sink<std::string> s{out};
    write_value(s, v);
}

void append_json(ByteBuffer& out, const JsonValue& v) {
    Sink<ByteBuffer> s{out};
    write_value(s, v);
}

std::string to_json_text(const JsonValue& v) {
    std::string out;
    append_json(out, v);
    return out;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    // The string is sized to the encoded length first and trimmed to the count actually written.
    std::string out(simdutf::base64_length_from_binary(bytes.size(), simdutf::base64_default), '\0');
    const std::size_t n = simdutf::binary_to_base64(reinterpret_cast<const char*>(bytes.data()), bytes.size(),
                                                    out.data(), simdutf::base64_default);
    out.resize(n);
    return out;
}

std::expected<void, std::string> base64_decode(std::string_view text, std::vector<std::uint8_t>& out) {
    // out is sized to the decoding upper bound. written carries that capacity in and the decoded
    // byte count out.
    out.resize(simdutf::maximal_binary_length_from_base64(text.data(), text.size()));
    std::size_t written = out.size();
    const auto r = simdutf::base64_to_binary_safe(text.data(), text.size(), reinterpret_cast<char*>(out.data()),
                                                  written, simdutf::base64_default,
                                                  simdutf::last_chunk_handling_options::strict);
    // The decoder skips whitespace; the exact output length shows none was there.
    std::size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    // Strict input decodes to exactly three bytes per four symbols, minus the padding: "QUJD"
    // gives 3 bytes and "QQ==" gives 1. Skipped whitespace breaks this equality.
    const bool exact = text.size() % 4 == 0 && written == text.size() / 4 * 3 - pad;
    if (r.error == simdutf::error_code::SUCCESS && exact) {
        out.resize(written);
        return {};
    }
    // On failure out is emptied, and base64_fault supplies the message, with "Invalid padding" as
    // the fallback when it finds no fault.
    out.clear();
    if (auto fault = base64_fault(text)) return std::unexpected(std::move(*fault));
    return std::unexpected(std::string("Invalid padding"));
}

std::optional<double> parse_float_text(std::string_view s) noexcept {
    bool neg = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        neg = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    auto is = [&](std::string_view word) {
        return s.size() == word.size() && std::equal(s.begin(), s.end(), word.begin(), [](char a, char b) {
                   // OR-ing 0x20 lowers ASCII letters, so "INF" and "Infinity" both match the
                   // lower-case words.
                   return (a | 0x20) == b;
               });
    };
    if (is("inf") || is("infinity")) return neg ? -HUGE_VAL : HUGE_VAL;
    if (is("nan")) return neg ? -std::nan("") : std::nan("");
    // Digits, one optional '.', then an optional exponent; at least one digit before it.
    std::size_t i = 0, digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    }
    // Digits may sit on either side of the point, so ".5" and "5." pass while "." and "e5" do not.
    if (digits == 0) return std::nullopt;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        const std::size_t start = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        if (i == start) return std::nullopt;
    }
    // The grammar must cover the whole text; any leftover byte rejects it.
    if (i != s.size()) return std::nullopt;
    double d = 0.0;
    // Runs on the text after the sign, so from_chars sees an unsigned number and the sign is
    // applied at the end.
    auto r = std::from_chars(s.data(), s.data() + s.size(), d, std::chars_format::general);
    if (r.ec == std::errc::result_out_of_range) {
        // Too large or too small for a double: let strtod pick infinity or zero.
        std::string copy(s);
        d = std::strtod(copy.c_str(), nullptr);
    } else if (r.ec != std::errc{} || r.ptr != s.data() + s.size()) {
        return std::nullopt;
    }
    return neg ? -d : d;
}

}  // namespace quillwire::protocol

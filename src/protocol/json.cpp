/*
 * Implements the JSON protocol as a tree walk in both directions. The reader parses all of its
 * remaining input into `root_` on first use, then keeps a stack of struct, list and map frames
 * that point into that tree; each read asks `pop_scalar` for the next value of the innermost
 * frame. The writer works the other way round: each begin call pushes a frame, scalars go into the
 * innermost frame through `push_value`, and each end call turns its frame into one `JsonValue`
 * with `frame_to_value` and passes it to the frame below. Text reaches `out_` only when the
 * outermost struct or message closes, and every opened container is first checked against
 * `kJsonMaxDepth`.
 */
#include "protocol/json.h"

#include <simdutf.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace quillwire::protocol {

namespace {

std::unexpected<ProtocolError> wrong_shape() { return fail(InvalidFieldType{}); }

// The TType a JSON value names, when it is a string holding a known type name.
std::optional<std::uint8_t> named_ttype(const JsonValue& v) {
    // `json_name_to_ttype` answers 16 for unknown text and also for "stop", so a field typed
    // "stop" is refused as a wrong shape.
    const std::string* s = v.as_string();
    if (!s) return std::nullopt;
    const std::uint8_t t = json_name_to_ttype(*s);
    if (t == 16) return std::nullopt;
    return t;
}

// Low 32 bits of an integer in the i64 range; 0 for anything else.
std::int32_t count_or_zero(const JsonValue& v) {
    // Truncates instead of rejecting: 4294967295 keeps its low 32 bits and reads as -1. An
    // unsigned value beyond the i64 range, a string or a double gives 0.
    if (auto i = v.as_i64()) return static_cast<std::int32_t>(static_cast<std::uint32_t>(*i));
    return 0;
}

// A map member name as the value the key type reads it from.
JsonValue json_key_to_value(const std::string& name, std::uint8_t key_ttype) {
    // Map keys are always JSON member names, so integer key types are parsed back from text: "12"
    // reads as 12 and "x" as 0. Bool keys count only "1" and "true" as true. Other key types stay
    // as text, which `read_i64` and `read_double` parse from strings.
    switch (key_ttype) {
        case TType::BYTE:
        case TType::I16:
        case TType::I32:
            return JsonValue::integer(parse_decimal<std::int64_t>(name).value_or(0));
        case TType::BOOL:
            return JsonValue(std::uint64_t{name == "1" || name == "true" ? 1u : 0u});
        default:
            return JsonValue(name);
    }
}

std::int64_t integer_or_zero(const JsonValue& v) { return v.as_i64().value_or(0); }

// The text a map key is filed under: a string as it is, anything else as JSON.
std::string key_text(JsonValue&& key) {
    // A string key is filed under its own text. Any other key is filed under its JSON text, so
    // keys whose texts match share one entry.
    if (auto* s = std::get_if<std::string>(&key.v)) return std::move(*s);
    return to_json_text(key);
}

}  // namespace

// ------------------------------------------------------------------ reader

PResult<void> JSONProtocolReader::ensure_parsed() {
    // A root that is parsed but not yet taken is reused. Anything else parses the bytes from
    // `pos_` to the end.
    if (root_ && !root_taken_) return {};
    const auto tail = input_.subspan(pos_);
    // The cursor moves to the end before validation, so a failed parse is not retried over the
    // same bytes.
    pos_ = input_.size();
    const std::string_view text(reinterpret_cast<const char*>(tail.data()), tail.size());
    if (!simdutf::validate_utf8(text.data(), text.size()))
        return fail(IoError::invalid_data("stream did not contain valid UTF-8"));
    auto parsed = parse_json(text);
    if (!parsed) return fail(IoError::invalid_data(std::move(parsed.error())));
    // The first parse consumed all input, so a later one sees an empty text
    // and has failed above: the root that frames point into never changes.
    if (root_) return wrong_shape();
    root_.emplace(std::move(*parsed));
    return {};
}

// An empty stack is tolerated, so an end call with no matching begin does nothing.
void JSONProtocolReader::drop_frame() noexcept {
    if (!frames_.empty()) frames_.pop_back();
}

// With no frame open, the whole root is handed out once. In a struct, only the value announced by
// `read_field_begin` can be taken, and only once. In a list, elements are taken in order. In a
// map, keys and values alternate. The converted key lives in `key_`, so a pointer to it stays
// valid only until the next key is read.
PResult<const JsonValue*> JSONProtocolReader::pop_scalar() {
    if (frames_.empty()) {
        if (!root_ || root_taken_) return wrong_shape();
        root_taken_ = true;
        return &*root_;
    }
    return std::visit(
        [&](auto& f) -> PResult<const JsonValue*> {
            using F = std::decay_t<decltype(f)>;
            if constexpr (std::is_same_v<F, StructFrame>) {
                if (!f.pending) return wrong_shape();
                return std::exchange(f.pending, nullptr);
            } else if constexpr (std::is_same_v<F, ListFrame>) {
                if (f.next >= f.items->size()) return wrong_shape();
                return &(*f.items)[f.next++];
            } else {
                if (f.next == f.entries->end()) return wrong_shape();
                if (!f.value_next) {
                    key_ = json_key_to_value(f.next->first, f.key_ttype);
                    f.value_next = true;
                    return &key_;
                }
                const JsonValue* v = &f.next->second;
                ++f.next;
                --f.left;
                f.value_next = false;
                return v;
            }
        },
        frames_.back());
}

// Expects `[version, name, type, seqid, body]`; the version at index 0 is not checked. The message
// type defaults to 1, and a larger number keeps its low 8 bits, so 258 gives 2. A body that is not
// an object pushes no frame, and the first `read_field_begin` then answers STOP.
PResult<MessageHeader> JSONProtocolReader::read_message_begin() {
    if (auto r = ensure_parsed(); !r) return fail(std::move(r.error()));
    const JsonArray* msg = root_->as_array();
    if (!msg) return wrong_shape();
    if (msg->size() < 5) return fail(IoError::invalid_data("JSON message array too short"));
    MessageHeader h;
    if (auto* name = (*msg)[1].as_string()) h.name = *name;
    h.message_type = 1;
    if (auto t = (*msg)[2].as_i64(); t && *t >= 0)
        h.message_type = static_cast<std::uint8_t>(*t);
    else if (auto* u = std::get_if<std::uint64_t>(&(*msg)[2].v))
        h.message_type = static_cast<std::uint8_t>(*u);
    h.seqid = count_or_zero((*msg)[3]);
    if (auto* body = (*msg)[4].as_object()) frames_.push_back(StructFrame{body, body->begin(), body->size()});
    return h;
}

// At top level this takes the parsed root itself. Nested, it takes the next value of the enclosing
// frame. Either way the value must be an object.
PResult<void> JSONProtocolReader::read_struct_begin() {
    const JsonValue* v;
    if (frames_.empty()) {
        if (auto r = ensure_parsed(); !r) return fail(std::move(r.error()));
        root_taken_ = true;
        v = &*root_;
    } else {
        auto p = pop_scalar();
        if (!p) return fail(std::move(p.error()));
        v = *p;
    }
    const JsonObject* obj = v->as_object();
    if (!obj) return wrong_shape();
    frames_.push_back(StructFrame{obj, obj->begin(), obj->size()});
    return {};
}

PResult<void> JSONProtocolReader::read_struct_end() {
    drop_frame();
    return {};
}

// STOP comes back when no struct frame is on top or its members have run out, so a struct ends
// where its object ends. A member is consumed before its shape is checked, so a failure still
// advances. A member name that is not a decimal i16 gives field id 0.
PResult<FieldHeader> JSONProtocolReader::read_field_begin() {
    StructFrame* f = frames_.empty() ? nullptr : std::get_if<StructFrame>(&frames_.back());
    if (!f || f->next == f->members->end()) return FieldHeader{0, TType::STOP};
    const auto& [name, value] = *f->next;
    ++f->next;
    --f->left;
    const JsonArray* pair = value.as_array();
    if (!pair || pair->size() < 2) return wrong_shape();
    const auto t = named_ttype((*pair)[0]);
    if (!t) return wrong_shape();
    f->pending = &(*pair)[1];
    return FieldHeader{parse_decimal<std::int16_t>(name).value_or(0), *t};
}

// Shape is `[elemtype, count, elements...]`. The returned count is the declared one and may differ
// from the elements actually present. Reading starts at index 2.
PResult<ListHeader> JSONProtocolReader::read_list_begin() {
    auto p = pop_scalar();
    if (!p) return fail(std::move(p.error()));
    const JsonArray* a = (*p)->as_array();
    if (!a || a->size() < 2) return wrong_shape();
    const auto t = named_ttype((*a)[0]);
    if (!t) return wrong_shape();
    const ListHeader h{*t, count_or_zero((*a)[1])};
    frames_.push_back(ListFrame{a, 2, *t});
    return h;
}

PResult<void> JSONProtocolReader::read_list_end() {
    drop_frame();
    return {};
}

// Shape is `[keytype, valuetype, count, {entries}]`. The count is again the declared one, while
// `left` counts the real entries.
PResult<MapHeader> JSONProtocolReader::read_map_begin() {
    auto p = pop_scalar();
    if (!p) return fail(std::move(p.error()));
    const JsonArray* a = (*p)->as_array();
    if (!a || a->size() < 4) return wrong_shape();
    const auto k = named_ttype((*a)[0]);
    const auto v = named_ttype((*a)[1]);
    const JsonObject* entries = (*a)[3].as_object();
    if (!k || !v || !entries) return wrong_shape();
    const MapHeader h{*k, *v, count_or_zero((*a)[2])};
    frames_.push_back(MapFrame{entries, entries->begin(), entries->size(), false, *k, *v});
    return h;
}

PResult<void> JSONProtocolReader::read_map_end() {
    drop_frame();
    return {};
}

// Accepts true/false or any integer (nonzero is true); any other kind reads as false.
PResult<bool> JSONProtocolReader::read_bool() {
    auto p = pop_scalar();
    if (!p) return fail(std::move(p.error()));
    if (auto* b = (*p)->as_bool()) return *b;
    if (auto i = (*p)->as_i64()) return *i != 0;
    return false;
}

// 300 keeps its low byte and reads as 44; a non-integer reads as 0.
PResult<std::int8_t> JSONProtocolReader::read_byte() {
    auto p = pop_scalar();
    if (!p) return fail(std::move(p.error()));
    return static_cast<std::int8_t>(static_cast<std::uint8_t>(integer_or_zero(**p)));
}

PResult<std::int16_t> JSONProtocolReader::read_i16() {
    auto p = pop_scalar();
    if (!p) return fail(std::move(p.error()));
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(integer_or_zero(**p)));
}

PResult<std::int32_t> JSONProtocolReader::read_i32() {
    auto p = pop_scalar();
    if (!p) return fail(std::move(p.error()));
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(integer_or_zero(**p)));
}

// Strings are accepted because `write_i64` emits decimal text; unparsable text gives 0.
PResult<std::int64_t> JSONProtocolReader::read_i64() {
    auto p = pop_scalar();
    if (!p) return fail(std::move(p.error()));
    if (auto* s = (*p)->as_string()) return parse_decimal<std::int64_t>(*s).value_or(0);
    return integer_or_zero(**p);
}

// Strings are accepted as well. Non-finite values never come from this writer, which replaces them
// with 0.
PResult<double> JSONProtocolReader::read_double() {
    auto p = pop_scalar();
    if (!p) return fail(std::move(p.error()));
    if (auto* s = (*p)->as_string()) return parse_float_text(*s).value_or(0.0);
    return (*p)->as_double().value_or(0.0);
}

// The view points into the parsed tree, or into `key_` when a map key is read; a later key read
// overwrites `key_`.
PResult<std::string_view> JSONProtocolReader::read_string() {
    auto p = pop_scalar();
    if (!p) return fail(std::move(p.error()));
    if (auto* s = (*p)->as_string()) return std::string_view(*s);
    return std::string_view{};
}

PResult<void> JSONProtocolReader::skip_string() {
    auto p = pop_scalar();
    if (!p) return fail(std::move(p.error()));
    return {};
}

// Decodes into `scratch_`, which is cleared on every call, so the next `read_binary` invalidates
// the returned view. A value that is not a string gives empty bytes.
PResult<Bytes> JSONProtocolReader::read_binary() {
    auto p = pop_scalar();
    if (!p) return fail(std::move(p.error()));
    scratch_.clear();
    if (auto* s = (*p)->as_string()) {
        if (auto r = base64_decode(*s, scratch_); !r) return fail(IoError::invalid_data(std::move(r.error())));
    }
    return Bytes(scratch_.data(), scratch_.size());
}

// For a struct, an announced but untaken value counts too. For a list, the `min` keeps the
// difference from underflowing. For a map, it is the entries whose value is still unread.
std::size_t JSONProtocolReader::remaining() const noexcept {
    if (!root_) return input_.size() - pos_;
    if (frames_.empty()) return root_taken_ ? 0 : 1;
    return std::visit(
        [](const auto& f) -> std::size_t {
            using F = std::decay_t<decltype(f)>;
            if constexpr (std::is_same_v<F, StructFrame>) return f.left + (f.pending ? 1 : 0);
            else if constexpr (std::is_same_v<F, ListFrame>) return f.items->size() - std::min(f.next, f.items->size());
            else return f.left;
        },
        frames_.back());
}

// ------------------------------------------------------------------ writer

namespace {
std::unexpected<ProtocolError> stack_underflow() { return fail(IoError::other("stack underflow")); }
}  // namespace

// Example: a top-level struct opens at depth 1. A list held in one of its fields gets 1, plus 1
// for the `[type, value]` pair, plus 1 for its own bracket, giving 3.
PResult<std::size_t> JSONProtocolWriter::open_depth(std::size_t brackets) const {
    std::size_t depth = brackets;
    if (!frames_.empty()) {
        depth += std::visit([](const auto& f) { return f.depth; }, frames_.back());
        // A struct member's value sits in its [type, value] pair.
        if (std::holds_alternative<StructFrame>(frames_.back())) ++depth;
    }
    if (depth > kJsonMaxDepth) return fail(DepthExceeded{});
    return depth;
}

// With no frame open, a scalar is written out at once. In a struct, the value needs a pending
// header, which it then clears, so a second value without a new header is dropped. A repeated
// field id replaces the earlier one. In a map, the first value waits as the key and the second
// completes the entry.
void JSONProtocolWriter::push_value(JsonValue v) {
    if (frames_.empty()) {
        append_json(out_, v);
        return;
    }
    std::visit(
        [&](auto& f) {
            using F = std::decay_t<decltype(f)>;
            if constexpr (std::is_same_v<F, StructFrame>) {
                if (f.pending_ttype == 16) return;  // no header: the value has nowhere to go
                JsonArray pair;
                pair.reserve(2);
                pair.emplace_back(std::string(json_type_name(f.pending_ttype)));
                pair.push_back(std::move(v));
                f.object.insert_or_assign(std::to_string(f.pending_id), JsonValue(std::move(pair)));
                f.pending_ttype = 16;
            } else if constexpr (std::is_same_v<F, ListFrame>) {
                f.values.push_back(std::move(v));
            } else if constexpr (std::is_same_v<F, MapFrame>) {
                if (!f.pending_key) {
                    f.pending_key = std::move(v);
                    return;
                }
                f.entries.insert_or_assign(key_text(std::move(*f.pending_key)), std::move(v));
                f.pending_key.reset();
            }
            // MessageFrame: the value is dropped.
        },
        frames_.back());
}

// A list's slots 0 and 1 are filled at close with the element type and the count of elements
// actually written, not the declared count. A map's count is taken after duplicate keys have
// merged. A message frame alone becomes a four-element header with no body.
JsonValue JSONProtocolWriter::frame_to_value(WriteFrame&& frame) {
    return std::visit(
        [](auto&& f) -> JsonValue {
            using F = std::decay_t<decltype(f)>;
            if constexpr (std::is_same_v<F, StructFrame>) {
                return JsonValue(std::move(f.object));
            } else if constexpr (std::is_same_v<F, ListFrame>) {
                f.values[0] = JsonValue(std::string(json_type_name(f.element_ttype)));
                f.values[1] = JsonValue(std::uint64_t{f.values.size() - 2});
                return JsonValue(std::move(f.values));
            } else if constexpr (std::is_same_v<F, MapFrame>) {
                JsonArray a;
                a.reserve(4);
                a.emplace_back(std::string(json_type_name(f.key_ttype)));
                a.emplace_back(std::string(json_type_name(f.value_ttype)));
                a.emplace_back(std::uint64_t{f.entries.size()});
                a.emplace_back(std::move(f.entries));
                return JsonValue(std::move(a));
            } else {
                JsonArray a;
                a.reserve(4);
                a.emplace_back(std::uint64_t{1});
                a.emplace_back(std::move(f.name));
                a.emplace_back(std::uint64_t{f.message_type});
                a.push_back(JsonValue::integer(f.seqid));
                return JsonValue(std::move(a));
            }
        },
        std::move(frame));
}

// The message's own bracket sets its depth; the frame collects nothing until the body is closed
// over it by `write_message_end`.
PResult<void> JSONProtocolWriter::write_message_begin(const MessageHeader& h) {
    auto depth = open_depth(1);
    if (!depth) return fail(std::move(depth.error()));
    frames_.push_back(MessageFrame{h.name, h.message_type, h.seqid, *depth});
    return {};
}

// The innermost frame becomes the body, and the frame beneath must be the message frame, giving
// `[1, name, type, seqid, body]`. Any other frame beneath is popped too, and nothing is written.
PResult<void> JSONProtocolWriter::write_message_end() {
    if (frames_.empty()) return stack_underflow();
    JsonValue body = frame_to_value(std::move(frames_.back()));
    frames_.pop_back();
    if (frames_.empty()) return stack_underflow();
    WriteFrame outer = std::move(frames_.back());
    frames_.pop_back();
    if (auto* m = std::get_if<MessageFrame>(&outer)) {
        JsonArray a;
        a.reserve(5);
        a.emplace_back(std::uint64_t{1});
        a.emplace_back(std::move(m->name));
        a.emplace_back(std::uint64_t{m->message_type});
        a.push_back(JsonValue::integer(m->seqid));
        a.push_back(std::move(body));
        append_json(out_, JsonValue(std::move(a)));
    }
    return {};
}

PResult<void> JSONProtocolWriter::write_struct_begin() {
    auto depth = open_depth(1);
    if (!depth) return fail(std::move(depth.error()));
    frames_.emplace_back(StructFrame{*depth, {}});
    return {};
}

// The outermost struct goes straight to `out_`; a nested one is handed to the frame below.
PResult<void> JSONProtocolWriter::write_struct_end() {
    if (frames_.empty()) return stack_underflow();
    JsonValue v = frame_to_value(std::move(frames_.back()));
    frames_.pop_back();
    if (frames_.empty()) append_json(out_, v);
    else push_value(std::move(v));
    return {};
}

// Only records the header for the next value. Outside a struct frame it is ignored. The pair
// bracket is counted here before any value arrives.
PResult<void> JSONProtocolWriter::write_field_begin(const FieldHeader& h) {
    if (!frames_.empty()) {
        if (auto* s = std::get_if<StructFrame>(&frames_.back())) {
            // The field's value sits in a [type, value] pair, a bracket deeper.
            if (s->depth + 1 > kJsonMaxDepth) return fail(DepthExceeded{});
            s->pending_id = h.field_id;
            s->pending_ttype = h.field_ttype;
        }
    }
    return {};
}

// Nothing is needed here: the object closes in `write_struct_end`.
PResult<void> JSONProtocolWriter::write_field_stop() { return {}; }

PResult<void> JSONProtocolWriter::write_list_begin(const ListHeader& h) {
    auto depth = open_depth(1);
    if (!depth) return fail(std::move(depth.error()));
    ListFrame f{*depth, h.element_ttype, {}};
    // The count comes from the caller's data; cap what is reserved up front.
    const std::size_t want = h.count > 0 ? static_cast<std::size_t>(h.count) : 0;
    // The reservation is capped: a declared count of 1000000 reserves only 1026 slots. The
    // `resize(2)` makes the header placeholders that `frame_to_value` fills in.
    f.values.reserve(2 + std::min<std::size_t>(want, 1024));
    f.values.resize(2);
    frames_.emplace_back(std::move(f));
    return {};
}

PResult<void> JSONProtocolWriter::write_list_end() {
    if (frames_.empty()) return stack_underflow();
    JsonValue v = frame_to_value(std::move(frames_.back()));
    frames_.pop_back();
    push_value(std::move(v));
    return {};
}

// Example: a map in a field of a top-level struct gets 1 + 1 (pair) + 2 = 4.
PResult<void> JSONProtocolWriter::write_map_begin(const MapHeader& h) {
    // The entries object inside the header array.
    auto depth = open_depth(2);
    if (!depth) return fail(std::move(depth.error()));
    frames_.emplace_back(MapFrame{*depth, h.key_ttype, h.value_ttype, {}, std::nullopt});
    return {};
}

// List and map ends share one path: pop the frame, convert it, and hand it to the frame below.
PResult<void> JSONProtocolWriter::write_map_end() { return write_list_end(); }

PResult<void> JSONProtocolWriter::write_bool(bool v) {
    // Written as 0 or 1, which `read_bool` accepts through its integer branch.
    push_value(JsonValue(std::uint64_t{v ? 1u : 0u}));
    return {};
}

PResult<void> JSONProtocolWriter::write_byte(std::int8_t v) {
    push_value(JsonValue::integer(v));
    return {};
}

PResult<void> JSONProtocolWriter::write_i16(std::int16_t v) {
    push_value(JsonValue::integer(v));
    return {};
}

PResult<void> JSONProtocolWriter::write_i32(std::int32_t v) {
    push_value(JsonValue::integer(v));
    return {};
}

PResult<void> JSONProtocolWriter::write_i64(std::int64_t v) {
    // Written as decimal text, which `read_i64` parses back.
    push_value(JsonValue(std::to_string(v)));
    return {};
}

PResult<void> JSONProtocolWriter::write_double(double v) {
    // JSON has no NaN or infinity, so those are written as 0.
    push_value(std::isfinite(v) ? JsonValue(v) : JsonValue(std::uint64_t{0}));
    return {};
}

PResult<void> JSONProtocolWriter::write_string(std::string_view text) {
    push_value(JsonValue(std::string(text)));
    return {};
}

PResult<void> JSONProtocolWriter::write_binary(Bytes bytes) {
    // Written as a base64 string, which `read_binary` decodes.
    push_value(JsonValue(base64_encode(bytes)));
    return {};
}

}  // namespace quillwire::protocol

// The JSON protocol: a whole message or struct is one JSON value, parsed in
// one piece before the first read and written in one piece when its
// outermost frame closes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/json_value.h"
#include "protocol/types.h"

namespace quillwire::protocol {

/// JSON type names indexed by TType; 5, 7 and 9 have none.
inline constexpr std::array<std::string_view, 16> JSON_TYPE_NAMES = {
    "stop", "stop", "tf", "i8", "dbl", "", "i16", "", "i32", "", "i64", "str", "rec", "map", "set", "lst"};

/// The JSON type name of a TType; empty for ids without one.
constexpr std::string_view json_type_name(std::uint8_t t) noexcept {
    return t < JSON_TYPE_NAMES.size() ? JSON_TYPE_NAMES[t] : std::string_view{};
}

/// The TType a JSON type name stands for; 16 (unknown) for any other text,
/// "stop" included.
constexpr std::uint8_t json_name_to_ttype(std::string_view name) noexcept {
    for (std::uint8_t t = 2; t < JSON_TYPE_NAMES.size(); ++t)
        if (!JSON_TYPE_NAMES[t].empty() && JSON_TYPE_NAMES[t] == name) return t;
    return 16;
}

/// Reader of one JSON protocol message (or struct) held in memory. Lenient:
/// scalars of an unexpected JSON kind read as zero or empty; containers of
/// the wrong shape fail with InvalidFieldType.
class JSONProtocolReader {
public:
    explicit JSONProtocolReader(std::span<const std::uint8_t> input) noexcept : input_(input) {}

    PResult<MessageHeader> read_message_begin();
    PResult<void> read_struct_begin();
    PResult<void> read_struct_end();
    PResult<FieldHeader> read_field_begin();
    PResult<ListHeader> read_list_begin();
    PResult<void> read_list_end();
    PResult<MapHeader> read_map_begin();
    PResult<void> read_map_end();
    PResult<bool> read_bool();
    PResult<std::int8_t> read_byte();
    PResult<std::int16_t> read_i16();
    PResult<std::int32_t> read_i32();
    PResult<std::int64_t> read_i64();
    PResult<double> read_double();
    /// A view valid until the next read on this reader.
    PResult<std::string_view> read_string();
    /// A view valid until the next read on this reader.
    PResult<Bytes> read_binary();
    PResult<void> skip_string();

    /// Before parsing, the unread input bytes; after it, the values left in
    /// the innermost open container (members, elements or entries), or 1
    /// while the whole parsed value is still to be taken. Never less than
    /// the count of values that can still be read there.
    std::size_t remaining() const noexcept;

private:
    struct StructFrame {
        const JsonObject* members;
        JsonObject::const_iterator next;
        std::size_t left;                    // members not yet announced
        const JsonValue* pending = nullptr;  // value of the field just announced
    };
    struct ListFrame {
        const JsonArray* items;
        std::size_t next;  // index into items; elements start at 2
        std::uint8_t element_ttype;
    };
    struct MapFrame {
        const JsonObject* entries;
        JsonObject::const_iterator next;
        std::size_t left;  // entries whose value is not yet read
        bool value_next;
        std::uint8_t key_ttype;
        std::uint8_t value_ttype;
    };
    using ReadFrame = std::variant<StructFrame, ListFrame, MapFrame>;

    PResult<void> ensure_parsed();
    PResult<const JsonValue*> pop_scalar();
    void drop_frame() noexcept;

    // Frames point into root_, which never changes once parsed.
    std::vector<ReadFrame> frames_;
    std::span<const std::uint8_t> input_;
    std::size_t pos_ = 0;
    std::optional<JsonValue> root_;
    bool root_taken_ = false;
    JsonValue key_;                     // the last map key, converted for its key type
    std::vector<std::uint8_t> scratch_;  // decoded binary
};

/// Writer of one JSON protocol message (or struct) into a caller-owned
/// buffer; output appears when the outermost frame closes. A container
/// whose brackets would nest deeper than kJsonMaxDepth, counted over the
/// whole text as the reader counts them, is refused with DepthExceeded.
class JSONProtocolWriter {
public:
    explicit JSONProtocolWriter(ByteBuffer& out) noexcept : out_(out) {}

    PResult<void> write_message_begin(const MessageHeader& h);
    PResult<void> write_message_end();
    PResult<void> write_struct_begin();
    PResult<void> write_struct_end();
    PResult<void> write_field_begin(const FieldHeader& h);
    PResult<void> write_field_stop();
    PResult<void> write_list_begin(const ListHeader& h);
    PResult<void> write_list_end();
    PResult<void> write_map_begin(const MapHeader& h);
    PResult<void> write_map_end();
    PResult<void> write_bool(bool v);
    PResult<void> write_byte(std::int8_t v);
    PResult<void> write_i16(std::int16_t v);
    PResult<void> write_i32(std::int32_t v);
    PResult<void> write_i64(std::int64_t v);
    PResult<void> write_double(double v);
    PResult<void> write_string(std::string_view text);
    PResult<void> write_binary(Bytes bytes);

private:
    // Each frame's `depth` counts the brackets open around its values; a
    // struct's values sit one deeper, in their [type, value] pairs.
    struct MessageFrame {
        std::string name;
        std::uint8_t message_type;
        std::int32_t seqid;
        std::size_t depth;
    };
    struct StructFrame {
        std::size_t depth;
        JsonObject object;
        std::int16_t pending_id = 0;
        std::uint8_t pending_ttype = 16;  // 16: no field header pending
    };
    struct ListFrame {
        std::size_t depth;
        std::uint8_t element_ttype;
        JsonArray values;  // slots 0 and 1 hold the type name and count at close
    };
    struct MapFrame {
        std::size_t depth;
        std::uint8_t key_ttype;
        std::uint8_t value_ttype;
        JsonObject entries;  // by key text; a later equal key replaces the earlier
        std::optional<JsonValue> pending_key;
    };
    using WriteFrame = std::variant<MessageFrame, StructFrame, ListFrame, MapFrame>;

    /// The depth of a container opened now that takes `brackets` brackets.
    PResult<std::size_t> open_depth(std::size_t brackets) const;
    void push_value(JsonValue v);
    static JsonValue frame_to_value(WriteFrame&& frame);

    std::vector<WriteFrame> frames_;
    ByteBuffer& out_;
};

static_assert(TInputProtocol<JSONProtocolReader>);
static_assert(TOutputProtocol<JSONProtocolWriter>);

}  // namespace quillwire::protocol

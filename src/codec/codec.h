// The interpreter-free half of the value codec: writing ThriftValue trees,
// reading declared types into ThriftValue trees, and skipping values. Every
// routine is written once over the reader or writer concept and never
// touches a Python object.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "parser/ast.h"
#include "parser/parser.h"
#include "protocol/types.h"
#include "protocol/wire.h"
#include "codec/registry.h"

namespace quillwire::codec {

using protocol::IoError;

// ---------------------------------------------------------------------------
// Nesting bound

/// Deepest nesting of structs, lists, sets and maps any codec routine accepts.
inline constexpr int kMaxDepth = protocol::kMaxNesting;
static_assert(kMaxDepth == parser::kMaxTypeNesting, "the deepest type the IDL accepts must fit in a message");

/// Text of the error for nesting past kMaxDepth.
using protocol::kDepthExceeded;

/// Nesting level of one encoding or decoding; pass the same object all the way
/// down. Each struct value, list, set and map counts one level; the body a
/// routine is handed whole (a message's arguments or result, a struct
/// encoded or decoded on its own) is read and written at the caller's level.
class Depth {
public:
    /// Enters one level; false (and no change) when that would pass kMaxDepth.
    [[nodiscard]] bool enter() noexcept {
        if (level_ >= kMaxDepth) [[unlikely]]
            return false;
        ++level_;
        return true;
    }
    /// Leaves a level entered with enter().
    void leave() noexcept { --level_; }
    /// Levels currently entered.
    int level() const noexcept { return level_; }

private:
    int level_ = 0;
};

/// Enters one level for its lifetime; false when the bound was hit.
class [[nodiscard]] DepthGuard {
public:
    explicit DepthGuard(Depth& d) noexcept : depth_(d.enter() ? &d : nullptr) {}
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;
    ~DepthGuard() {
        if (depth_) depth_->leave();
    }
    explicit operator bool() const noexcept { return depth_ != nullptr; }

private:
    Depth* depth_;
};

/// The invalid-data error "Maximum nesting depth exceeded" of reading and skipping.
inline IoError depth_exceeded_error() { return IoError::invalid_data(std::string(kDepthExceeded)); }

/// Failure of write_thrift_value. Kind::Io carries the writer's failure as
/// an I/O error (Python: OSError "Write error: {}"); Kind::Depth means the
/// value nests deeper than kMaxDepth, or deeper than the writer's format
/// reads back (Python: ValueError with the text of `io`, "Maximum nesting
/// depth exceeded").
struct WriteError {
    enum class Kind : std::uint8_t { Io, Depth };
    Kind kind = Kind::Io;
    IoError io;

    static WriteError depth() { return {Kind::Depth, IoError::invalid_input(std::string(kDepthExceeded))}; }
    static WriteError from(protocol::ProtocolError&& e) {
        if (std::holds_alternative<protocol::DepthExceeded>(e.v)) return depth();
        return {Kind::Io, std::move(e).to_io_error()};
    }
};

// ---------------------------------------------------------------------------
// Wire types

namespace detail {
// Indexed by TypeKind; ThriftType and ThriftValue share the order.
inline constexpr std::uint8_t kTTypeOfKind[12] = {
    protocol::TType::BOOL,   protocol::TType::BYTE,   protocol::TType::I16,  protocol::TType::I32,
    protocol::TType::I64,    protocol::TType::DOUBLE, protocol::TType::STRING, protocol::TType::STRING,
    protocol::TType::LIST,   protocol::TType::SET,    protocol::TType::MAP,  protocol::TType::STRUCT,
};
}  // namespace detail

/// The wire type written for a declared type.
constexpr std::uint8_t ttype_of(const ast::ThriftType& t) noexcept {
    return detail::kTTypeOfKind[static_cast<std::size_t>(t.kind)];
}

/// The wire type of a value's own variant.
inline std::uint8_t ttype_of_value(const ast::ThriftValue& v) noexcept {
    return detail::kTTypeOfKind[v.v.index()];
}

// ---------------------------------------------------------------------------
// Interfaces

/// Field name to value, the map type of ast::StructValue::fields.
using FieldValues = std::map<std::string, ast::ThriftValue, std::less<>>;
static_assert(std::is_same_v<FieldValues, decltype(ast::StructValue::fields)>);

/// One struct body read into ThriftValue form.
struct RustStructValue {
    /// Names of all the given field definitions, in the order given.
    std::vector<std::string> field_names;
    /// The value read last for each given field whose id occurred.
    FieldValues values;
};

/// Consumes one value of wire type `ttype`. Protocol failures arrive as
/// their I/O error (short input keeps "failed to fill whole buffer").
template <protocol::TInputProtocol In>
std::expected<void, IoError> skip_value(In& reader, std::uint8_t ttype, Depth& depth);

/// Reads one value of a declared type; every failure is an invalid-data
/// error carrying the protocol error's display text.
template <protocol::TInputProtocol In>
std::expected<ast::ThriftValue, IoError> read_rust_value(In& reader, const ast::ThriftType& type,
                                                        const StructRegistry& registry, Depth& depth);

/// Reads one struct body, from its first field header through STOP, into a
/// field map; unknown ids are skipped. The body is no level of its own (a
/// struct value read by read_rust_value is). The caller opens and closes
/// the struct.
template <protocol::TInputProtocol In>
std::expected<FieldValues, IoError> read_struct_fields(In& reader, std::span<const ast::ThriftField> fields,
                                                       const FieldIdIndex& index, const StructRegistry& registry,
                                                       Depth& depth);

/// read_struct_fields, with the names of `fields` alongside.
template <protocol::TInputProtocol In>
std::expected<RustStructValue, IoError> deserialize_rust_struct(In& reader, std::span<const ast::ThriftField> fields,
                                                               const FieldIdIndex& index,
                                                               const StructRegistry& registry, Depth& depth);

/// Writes a value under its own shape; structs named in the registry follow
/// the definition's order and ids, all others use id 0 in map order.
template <protocol::TOutputProtocol Out>
std::expected<void, WriteError> write_thrift_value(Out& writer, const ast::ThriftValue& value,
                                                   const StructRegistry& registry, Depth& depth);

/// Writes a struct, begin through end, as write_thrift_value does, but
/// with its body at the caller's level: the counterpart of read_struct_fields.
template <protocol::TOutputProtocol Out>
std::expected<void, WriteError> write_struct_body(Out& writer, const ast::StructValue& value,
                                                  const StructRegistry& registry, Depth& depth);

// ---------------------------------------------------------------------------
// Definitions

namespace detail {

inline std::unexpected<IoError> as_io(protocol::ProtocolError&& e) {
    return std::unexpected(std::move(e).to_io_error());
}

// What read_rust_value reports for any protocol failure.
inline std::unexpected<IoError> as_read_error(const protocol::ProtocolError& e) {
    return std::unexpected(IoError::invalid_data(e.to_string()));
}

// True when skipping a value of this wire type reads nothing: STOP, 1, and
// the ids that headers refuse before they get here.
constexpr bool skips_nothing(std::uint8_t t) noexcept { return t <= 1 || !protocol::is_known_ttype(t); }

// A reservation the remaining input could fill: every element of binary
// and compact data takes at least one byte.
template <class In>
std::size_t bounded_reserve(const In& reader, std::int32_t count) noexcept {
    return std::min(static_cast<std::size_t>(count), reader.remaining());
}

template <class T>
std::expected<void, IoError> skip_scalar(protocol::PResult<T>&& r) {
    if (!r) [[unlikely]]
        return std::unexpected(std::move(r.error()).to_io_error());
    return {};
}

}  // namespace detail

template <protocol::TInputProtocol In>
std::expected<void, IoError> skip_value(In& r, std::uint8_t ttype, Depth& depth) {
    using namespace protocol;
    using detail::as_io;
    switch (ttype) {
        case TType::BOOL: return detail::skip_scalar(r.read_bool());
        case TType::BYTE: return detail::skip_scalar(r.read_byte());
        case TType::DOUBLE: return detail::skip_scalar(r.read_double());
        case TType::I16: return detail::skip_scalar(r.read_i16());
        case TType::I32: return detail::skip_scalar(r.read_i32());
        case TType::I64: return detail::skip_scalar(r.read_i64());
        case TType::STRING: return detail::skip_scalar(r.skip_string());
        case TType::STRUCT: {
            DepthGuard guard(depth);
            if (!guard) return std::unexpected(depth_exceeded_error());
            if (auto b = r.read_struct_begin(); !b) return as_io(std::move(b.error()));
            for (;;) {
                auto h = r.read_field_begin();
                if (!h) return as_io(std::move(h.error()));
                if (h->field_ttype == TType::STOP) break;
                if (auto s = skip_value(r, h->field_ttype, depth); !s) return s;
            }
            if (auto e = r.read_struct_end(); !e) return as_io(std::move(e.error()));
            return {};
        }
        case TType::MAP: {
            DepthGuard guard(depth);
            if (!guard) return std::unexpected(depth_exceeded_error());
            auto h = r.read_map_begin();
            if (!h) return as_io(std::move(h.error()));
            // Pairs that read nothing are not walked: a bare header could
            // otherwise spin for 2^31 rounds.
            if (h->count > 0 &&
                !(detail::skips_nothing(h->key_ttype) && detail::skips_nothing(h->value_ttype))) {
                for (std::int32_t i = 0; i < h->count; ++i) {
                    if (auto s = skip_value(r, h->key_ttype, depth); !s) return s;
                    if (auto s = skip_value(r, h->value_ttype, depth); !s) return s;
                }
            }
            if (auto e = r.read_map_end(); !e) return as_io(std::move(e.error()));
            return {};
        }
        case TType::SET:
        case TType::LIST: {
            DepthGuard guard(depth);
            if (!guard) return std::unexpected(depth_exceeded_error());
            auto h = r.read_list_begin();
            if (!h) return as_io(std::move(h.error()));
            if (h->count > 0 && !detail::skips_nothing(h->element_ttype)) {
                for (std::int32_t i = 0; i < h->count; ++i)
                    if (auto s = skip_value(r, h->element_ttype, depth); !s) return s;
            }
            if (auto e = r.read_list_end(); !e) return as_io(std::move(e.error()));
            return {};
        }
        default: return {};  // STOP, 1, and ids no header lets through
    }
}

namespace detail {

// Values are read in place into their final slot (a list element, a map
// entry, a struct member), so no tree is moved after it is built.
template <class In>
std::expected<void, IoError> read_into(In& r, const ast::ThriftType& type, ast::ThriftValue& out,
                                       const StructRegistry& registry, Depth& depth);

// `def` is the registry's entry for `name`, looked up by the caller.
template <class In>
std::expected<void, IoError> read_struct_into(In& r, const std::string& name, const StructDef* def,
                                              ast::ThriftValue& out, const StructRegistry& registry, Depth& depth) {
    if (!def) return std::unexpected(IoError::invalid_data("Unknown struct type: " + name));
    if (auto b = r.read_struct_begin(); !b) return as_read_error(b.error());
    DepthGuard guard(depth);
    if (!guard) return std::unexpected(depth_exceeded_error());
    const StructShape& shape = *def->shape;
    auto fields = read_struct_fields(r, std::span<const ast::ThriftField>(shape.fields), shape.field_index_by_id,
                                     registry, depth);
    if (!fields) return std::unexpected(std::move(fields.error()));
    if (auto e = r.read_struct_end(); !e) return as_read_error(e.error());
    out.v.template emplace<ast::StructValue>(name, std::move(*fields));
    return {};
}

// Reads one element of a container. Struct elements are resolved once per
// container, not once per element.
template <class In>
std::expected<void, IoError> read_element(In& r, const ast::ThriftType& type, const StructDef* def,
                                          ast::ThriftValue& out, const StructRegistry& registry, Depth& depth) {
    if (type.kind == ast::TypeKind::Struct) return read_struct_into(r, type.name, def, out, registry, depth);
    return read_into(r, type, out, registry, depth);
}

inline const StructDef* resolve(const ast::ThriftType& type, const StructRegistry& registry) noexcept {
    return type.kind == ast::TypeKind::Struct ? registry.find(type.name) : nullptr;
}

template <class In>
std::expected<void, IoError> read_into(In& r, const ast::ThriftType& type, ast::ThriftValue& out,
                                       const StructRegistry& registry, Depth& depth) {
    using ast::ThriftValue;
    using ast::TypeKind;
    auto& v = out.v;
    switch (type.kind) {
        case TypeKind::Bool: {
            auto x = r.read_bool();
            if (!x) return as_read_error(x.error());
            v.template emplace<0>(*x);
            return {};
        }
        case TypeKind::Byte: {
            auto x = r.read_byte();
            if (!x) return as_read_error(x.error());
            v.template emplace<1>(*x);
            return {};
        }
        case TypeKind::I16: {
            auto x = r.read_i16();
            if (!x) return as_read_error(x.error());
            v.template emplace<2>(*x);
            return {};
        }
        case TypeKind::I32: {
            auto x = r.read_i32();
            if (!x) return as_read_error(x.error());
            v.template emplace<3>(*x);
            return {};
        }
        case TypeKind::I64: {
            auto x = r.read_i64();
            if (!x) return as_read_error(x.error());
            v.template emplace<4>(*x);
            return {};
        }
        case TypeKind::Double: {
            auto x = r.read_double();
            if (!x) return as_read_error(x.error());
            v.template emplace<5>(*x);
            return {};
        }
        case TypeKind::String: {
            auto x = r.read_string();
            if (!x) return as_read_error(x.error());
            v.template emplace<6>(x->data(), x->size());
            return {};
        }
        case TypeKind::Binary: {
            auto x = r.read_binary();
            if (!x) return as_read_error(x.error());
            v.template emplace<7>(x->begin(), x->end());
            return {};
        }
        case TypeKind::List:
        case TypeKind::Set: {
            DepthGuard guard(depth);
            if (!guard) return std::unexpected(depth_exceeded_error());
            auto h = r.read_list_begin();
            if (!h) return as_read_error(h.error());
            std::vector<ThriftValue> items;
            if (h->count > 0) {
                items.reserve(bounded_reserve(r, h->count));
                const ast::ThriftType& element = type.element();
                const StructDef* def = resolve(element, registry);
                for (std::int32_t i = 0; i < h->count; ++i) {
                    auto s = read_element(r, element, def, items.emplace_back(), registry, depth);
                    if (!s) return s;
                }
            }
            if (auto e = r.read_list_end(); !e) return as_read_error(e.error());
            if (type.kind == TypeKind::List) v.template emplace<ast::ListValue>(std::move(items));
            else v.template emplace<ast::SetValue>(std::move(items));
            return {};
        }
        case TypeKind::Map: {
            DepthGuard guard(depth);
            if (!guard) return std::unexpected(depth_exceeded_error());
            auto h = r.read_map_begin();
            if (!h) return as_read_error(h.error());
            std::vector<std::pair<ThriftValue, ThriftValue>> entries;
            if (h->count > 0) {
                entries.reserve(bounded_reserve(r, h->count));
                const ast::ThriftType& key_type = type.key();
                const ast::ThriftType& value_type = type.value();
                const StructDef* key_def = resolve(key_type, registry);
                const StructDef* value_def = resolve(value_type, registry);
                for (std::int32_t i = 0; i < h->count; ++i) {
                    auto& entry = entries.emplace_back();
                    if (auto s = read_element(r, key_type, key_def, entry.first, registry, depth); !s) return s;
                    if (auto s = read_element(r, value_type, value_def, entry.second, registry, depth); !s) return s;
                }
            }
            if (auto e = r.read_map_end(); !e) return as_read_error(e.error());
            v.template emplace<ast::MapValue>(std::move(entries));
            return {};
        }
        case TypeKind::Struct:
            return read_struct_into(r, type.name, registry.find(type.name), out, registry, depth);
    }
    return {};  // not reached
}

}  // namespace detail

template <protocol::TInputProtocol In>
std::expected<ast::ThriftValue, IoError> read_rust_value(In& r, const ast::ThriftType& type,
                                                        const StructRegistry& registry, Depth& depth) {
    ast::ThriftValue out;
    if (auto s = detail::read_into(r, type, out, registry, depth); !s) return std::unexpected(std::move(s.error()));
    return out;
}

template <protocol::TInputProtocol In>
std::expected<FieldValues, IoError> read_struct_fields(In& r, std::span<const ast::ThriftField> fields,
                                                       const FieldIdIndex& index, const StructRegistry& registry,
                                                       Depth& depth) {
    FieldValues values;
    for (;;) {
        auto h = r.read_field_begin();
        if (!h) return detail::as_read_error(h.error());
        if (h->field_ttype == protocol::TType::STOP) return values;
        if (auto pos = index.find(h->field_id)) {
            const ast::ThriftField& field = fields[*pos];
            // A repeated id reads over the earlier value; on failure the map is dropped whole.
            ast::ThriftValue& slot = values.try_emplace(field.name).first->second;
            if (auto s = detail::read_into(r, field.field_type, slot, registry, depth); !s)
                return std::unexpected(std::move(s.error()));
        } else if (auto s = skip_value(r, h->field_ttype, depth); !s) {
            return std::unexpected(IoError::invalid_data(s.error().to_string()));
        }
    }
}

template <protocol::TInputProtocol In>
std::expected<RustStructValue, IoError> deserialize_rust_struct(In& r, std::span<const ast::ThriftField> fields,
                                                               const FieldIdIndex& index,
                                                               const StructRegistry& registry, Depth& depth) {
    auto values = read_struct_fields(r, fields, index, registry, depth);
    if (!values) return std::unexpected(std::move(values.error()));
    RustStructValue out;
    out.field_names.reserve(fields.size());
    for (const auto& f : fields) out.field_names.push_back(f.name);
    out.values = std::move(*values);
    return out;
}

namespace detail {

template <class Out>
std::expected<void, WriteError> write_member(Out& w, std::int16_t id, const ast::ThriftValue& v,
                                             const StructRegistry& registry, Depth& depth) {
    if (auto h = w.write_field_begin(protocol::FieldHeader{id, ttype_of_value(v)}); !h)
        return std::unexpected(WriteError::from(std::move(h.error())));
    return write_thrift_value(w, v, registry, depth);
}

}  // namespace detail

template <protocol::TOutputProtocol Out>
std::expected<void, WriteError> write_struct_body(Out& w, const ast::StructValue& s, const StructRegistry& registry,
                                                  Depth& depth) {
    if (auto b = w.write_struct_begin(); !b) return std::unexpected(WriteError::from(std::move(b.error())));
    const StructDef* def = s.name ? registry.find(*s.name) : nullptr;
    if (def) {
        const StructShape& shape = *def->shape;
        const auto& fields = shape.fields;
        const bool names_unique = shape.fields_by_name.size() == fields.size();
        for (std::size_t i = 0; i < fields.size(); ++i) {
            const ast::ThriftField& f = fields[i];
            auto it = s.fields.find(f.name);
            if (it == s.fields.end()) continue;
            // A repeated name is written once, at its first field.
            if (!names_unique &&
                std::any_of(fields.begin(), fields.begin() + static_cast<std::ptrdiff_t>(i),
                            [&](const ast::ThriftField& g) { return g.name == f.name; }))
                continue;
            if (auto m = detail::write_member(w, f.id, it->second, registry, depth); !m) return m;
        }
    } else {
        for (const auto& [name, v] : s.fields)
            if (auto m = detail::write_member(w, 0, v, registry, depth); !m) return m;
    }
    if (auto e = w.write_field_stop(); !e) return std::unexpected(WriteError::from(std::move(e.error())));
    if (auto e = w.write_struct_end(); !e) return std::unexpected(WriteError::from(std::move(e.error())));
    return {};
}

namespace detail {

template <class Out>
std::expected<void, WriteError> write_sequence(Out& w, const std::vector<ast::ThriftValue>& items,
                                               const StructRegistry& registry, Depth& depth) {
    auto count = protocol::check_wire_length(items.size(), protocol::WireItem::Container);
    if (!count) return std::unexpected(WriteError::from(std::move(count.error())));
    const std::uint8_t element = items.empty() ? protocol::TType::STRING : ttype_of_value(items.front());
    if (auto b = w.write_list_begin(protocol::ListHeader{element, *count}); !b)
        return std::unexpected(WriteError::from(std::move(b.error())));
    for (const auto& item : items)
        if (auto s = write_thrift_value(w, item, registry, depth); !s) return s;
    if (auto e = w.write_list_end(); !e) return std::unexpected(WriteError::from(std::move(e.error())));
    return {};
}

}  // namespace detail

template <protocol::TOutputProtocol Out>
std::expected<void, WriteError> write_thrift_value(Out& w, const ast::ThriftValue& value,
                                                   const StructRegistry& registry, Depth& depth) {
    using ast::TypeKind;
    auto done = [](protocol::PResult<void>&& r) -> std::expected<void, WriteError> {
        if (!r) [[unlikely]]
            return std::unexpected(WriteError::from(std::move(r.error())));
        return {};
    };
    const auto& v = value.v;
    switch (value.kind()) {
        case TypeKind::Bool: return done(w.write_bool(*std::get_if<0>(&v)));
        case TypeKind::Byte: return done(w.write_byte(*std::get_if<1>(&v)));
        case TypeKind::I16: return done(w.write_i16(*std::get_if<2>(&v)));
        case TypeKind::I32: return done(w.write_i32(*std::get_if<3>(&v)));
        case TypeKind::I64: return done(w.write_i64(*std::get_if<4>(&v)));
        case TypeKind::Double: return done(w.write_double(*std::get_if<5>(&v)));
        case TypeKind::String: return done(w.write_string(*std::get_if<6>(&v)));
        case TypeKind::Binary: {
            const ast::Binary& b = *std::get_if<7>(&v);
            return done(w.write_binary(protocol::Bytes(b.data(), b.size())));
        }
        case TypeKind::List:
        case TypeKind::Set: {
            DepthGuard guard(depth);
            if (!guard) return std::unexpected(WriteError::depth());
            const auto& items = value.kind() == TypeKind::List ? std::get_if<8>(&v)->items : std::get_if<9>(&v)->items;
            return detail::write_sequence(w, items, registry, depth);
        }
        case TypeKind::Map: {
            DepthGuard guard(depth);
            if (!guard) return std::unexpected(WriteError::depth());
            const auto& entries = std::get_if<10>(&v)->entries;
            auto count = protocol::check_wire_length(entries.size(), protocol::WireItem::Container);
            if (!count) return std::unexpected(WriteError::from(std::move(count.error())));
            protocol::MapHeader h{protocol::TType::STRING, protocol::TType::STRING, *count};
            if (!entries.empty()) {
                h.key_ttype = ttype_of_value(entries.front().first);
                h.value_ttype = ttype_of_value(entries.front().second);
            }
            if (auto b = w.write_map_begin(h); !b) return std::unexpected(WriteError::from(std::move(b.error())));
            for (const auto& [k, val] : entries) {
                if (auto s = write_thrift_value(w, k, registry, depth); !s) return s;
                if (auto s = write_thrift_value(w, val, registry, depth); !s) return s;
            }
            return done(w.write_map_end());
        }
        case TypeKind::Struct: {
            DepthGuard guard(depth);
            if (!guard) return std::unexpected(WriteError::depth());
            return write_struct_body(w, *std::get_if<11>(&v), registry, depth);
        }
    }
    return {};  // not reached
}

}  // namespace quillwire::codec

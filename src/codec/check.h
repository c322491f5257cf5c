// Validation of data against declared types without building values: the
// same reads, in the same order and with the same errors, as
// read_rust_value and read_struct_fields, keeping nothing. Lazy decoding
// checks a message once and builds values only for the fields read.
#pragma once

#include "codec/codec.h"

namespace quillwire::codec {

// Declared ahead because check_struct_fields and check_value call each other: struct fields
// recurse into values, and struct values recurse into field bodies.
template <protocol::TInputProtocol In>
std::expected<void, IoError> check_value(In& r, const ast::ThriftType& type, const StructRegistry& registry,
                                         Depth& depth);

/// A struct body from its first field header through STOP, at the caller's level.
template <protocol::TInputProtocol In>
std::expected<void, IoError> check_struct_fields(In& r, std::span<const ast::ThriftField> fields,
                                                 const FieldIdIndex& index, const StructRegistry& registry,
                                                 Depth& depth) {
    for (;;) {
        auto h = r.read_field_begin();
        if (!h) return detail::as_read_error(h.error());
        // STOP ends the body without closing the struct; the caller that opened the struct reads
        // its end.
        if (h->field_ttype == protocol::TType::STOP) return {};
        // Known ids are checked against the declared field type at `index`'s position in `fields`,
        // and a repeated id is checked again each time it occurs. Unknown ids are skipped by wire
        // type, and a skip failure's I/O error is rewrapped as invalid data carrying its text, as
        // read_struct_fields does.
        if (auto pos = index.find(h->field_id)) {
            if (auto c = check_value(r, fields[*pos].field_type, registry, depth); !c) return c;
        } else if (auto s = skip_value(r, h->field_ttype, depth); !s) {
            return std::unexpected(IoError::invalid_data(s.error().to_string()));
        }
    }
}

namespace detail {
// Discards a scalar that was read and keeps only its failure, turned into the same invalid-data
// error read_into reports for that read.
template <class T>
std::expected<void, IoError> check_scalar(protocol::PResult<T>&& r) {
    if (!r) [[unlikely]]
        return as_read_error(r.error());
    return {};
}
}  // namespace detail

template <protocol::TInputProtocol In>
std::expected<void, IoError> check_value(In& r, const ast::ThriftType& type, const StructRegistry& registry,
                                         Depth& depth) {
    using ast::TypeKind;
    using detail::as_read_error;
    using detail::check_scalar;
    switch (type.kind) {
        case TypeKind::Bool: return check_scalar(r.read_bool());
        case TypeKind::Byte: return check_scalar(r.read_byte());
        case TypeKind::I16: return check_scalar(r.read_i16());
        case TypeKind::I32: return check_scalar(r.read_i32());
        case TypeKind::I64: return check_scalar(r.read_i64());
        case TypeKind::Double: return check_scalar(r.read_double());
        case TypeKind::String: return check_scalar(r.read_string());
        case TypeKind::Binary: return check_scalar(r.read_binary());
        case TypeKind::List:
        case TypeKind::Set: {
            // List and set share one wire layout. The level is entered before the header is read,
            // as read_into does, and the guard's destructor leaves it on every return.
            DepthGuard guard(depth);
            if (!guard) return std::unexpected(depth_exceeded_error());
            auto h = r.read_list_begin();
            if (!h) return as_read_error(h.error());
            const ast::ThriftType& element = type.element();
            // A count of zero or less runs no rounds, so only the header and end are read.
            for (std::int32_t i = 0; i < h->count; ++i)
                if (auto c = check_value(r, element, registry, depth); !c) return c;
            if (auto e = r.read_list_end(); !e) return as_read_error(e.error());
            return {};
        }
        case TypeKind::Map: {
            DepthGuard guard(depth);
            if (!guard) return std::unexpected(depth_exceeded_error());
            auto h = r.read_map_begin();
            if (!h) return as_read_error(h.error());
            const ast::ThriftType& key_type = type.key();
            const ast::ThriftType& value_type = type.value();
            for (std::int32_t i = 0; i < h->count; ++i) {
                if (auto c = check_value(r, key_type, registry, depth); !c) return c;
                if (auto c = check_value(r, value_type, registry, depth); !c) return c;
            }
            if (auto e = r.read_map_end(); !e) return as_read_error(e.error());
            return {};
        }
        case TypeKind::Struct: {
            // The name is resolved before read_struct_begin, so an unknown struct fails without
            // consuming input. The level is entered after begin, matching read_struct_into's order
            // so that the same error comes first for the same input.
            const StructDef* def = registry.find(type.name);
            if (!def) return std::unexpected(IoError::invalid_data("Unknown struct type: " + type.name));
            if (auto b = r.read_struct_begin(); !b) return as_read_error(b.error());
            DepthGuard guard(depth);
            if (!guard) return std::unexpected(depth_exceeded_error());
            // The body is checked at this struct's own level, entered just above;
            // check_struct_fields enters none itself.
            const StructShape& shape = *def->shape;
            auto c = check_struct_fields(r, std::span<const ast::ThriftField>(shape.fields), shape.field_index_by_id,
                                         registry, depth);
            if (!c) return c;
            if (auto e = r.read_struct_end(); !e) return as_read_error(e.error());
            return {};
        }
    }
    return std::unexpected(IoError::invalid_data("Invalid field type"));
}

}  // namespace quillwire::codec

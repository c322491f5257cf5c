// Call messages built from Python arguments, and replies decoded into
// Python results: what both clients send and read.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "protocol/select.h"
#include "protocol/types.h"
#include "python/core.h"
#include "python/errors.h"
#include "python/ref.h"
#include "python/serde.h"

namespace quillwire::python {

/// One message: `header`, then the fields `body(w)` writes inside its
/// struct, the stop and the end, with `capacity` reserved up front.
template <class Body>
Result<protocol::ByteBuffer> write_message(std::uint8_t protocol, const protocol::MessageHeader& header,
                                           std::size_t capacity, Body&& body) {
    protocol::ByteBuffer out;
    out.reserve(capacity);
    auto written = protocol::with_writer(protocol, out, [&](auto& w) -> Result<void> {
        using detail::check;
        if (auto r = check(w.write_message_begin(header)); !r) return r;
        if (auto r = check(w.write_struct_begin()); !r) return r;
        if (auto r = body(w); !r) return r;
        if (auto r = check(w.write_field_stop()); !r) return r;
        return check(w.write_message_end());
    });
    if (!written) return fail(std::move(written.error()));
    return out;
}

/// The request message: a CALL (or ONEWAY) header, then the argument
/// struct holding, in declaration order, each argument present in `kwargs`
/// (null: none). Nothing is kept of a failed build.
Result<protocol::ByteBuffer> build_call_frame(std::string_view name, std::uint8_t message_type, std::int32_t seqid,
                                              std::span<const ast::ThriftField> arguments, PyObject* kwargs,
                                              const StructRegistry& registry, std::uint8_t protocol);

/// The result of one reply message: the return value, None, or the error
/// to raise (ThriftApplicationException, RuntimeError for a declared or
/// unknown exception field, OSError for a reply that cannot be read, or the
/// value reader's own error). Sequence id and method name are not checked.
Result<Ref> decode_reply_bytes(protocol::Bytes bytes, const ast::ThriftType& return_type,
                               std::span<const ast::ThriftField> exceptions,
                               const std::shared_ptr<const StructRegistry>& registry, std::uint8_t protocol);

}  // namespace quillwire::python

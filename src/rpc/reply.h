// Reply messages without the interpreter: building the EXCEPTION message a
// server sends, and the start of reading a reply on the client side (the
// message header, then either the application-exception struct or the first
// field header of the result struct; sequence id and method name are not
// looked at).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "codec/codec.h"
#include "protocol/framing.h"
#include "protocol/types.h"

namespace quillwire::rpc {

/// Application exception codes the server sends.
enum class AppErrorCode : std::int32_t {
    UnknownMethod = 1,
    InternalError = 6,
};

/// An EXCEPTION message echoing `name` and `seqid`, whose body holds the
/// message (field 1) and the code (field 2).
protocol::ByteBuffer build_exception_reply(protocol::ProtocolType protocol, std::string_view name,
                                           std::int32_t seqid, AppErrorCode code, std::string_view message);

/// The result struct holds no field.
struct ReplyEmpty {};

/// The result struct's first field; the reader stands at its value.
struct ReplyField {
    std::int16_t id = 0;
    std::uint8_t ttype = 0;
};

/// An EXCEPTION message: the application exception it carries.
struct ApplicationError {
    std::string message;
    std::int32_t type = 0;
};

/// A reply that cannot be read; `text` is the whole error text.
struct ReplyFailure {
    std::string text;
};

using ReplyStart = std::variant<ReplyEmpty, ReplyField, ApplicationError, ReplyFailure>;

/// Reads an application-exception struct body up to its STOP: field 1
/// (STRING) the message, field 2 (I32) the code, anything else skipped; the
/// last occurrence wins. Failures arrive as I/O errors.
template <protocol::TInputProtocol In>
std::expected<ApplicationError, protocol::IoError> read_application_error(In& r) {
    namespace TType = protocol::TType;
    ApplicationError out;
    codec::Depth depth;
    for (;;) {
        auto h = r.read_field_begin();
        if (!h) return std::unexpected(std::move(h.error()).to_io_error());
        if (h->field_ttype == TType::STOP) return out;
        if (h->field_id == 1 && h->field_ttype == TType::STRING) {
            auto s = r.read_string();
            if (!s) return std::unexpected(std::move(s.error()).to_io_error());
            out.message.assign(*s);
        } else if (h->field_id == 2 && h->field_ttype == TType::I32) {
            auto code = r.read_i32();
            if (!code) return std::unexpected(std::move(code.error()).to_io_error());
            out.type = *code;
        } else if (auto s = codec::skip_value(r, h->field_ttype, depth); !s) {
            return std::unexpected(std::move(s.error()));
        }
    }
}

/// Reads the message header and what follows it, as far as a reply can be
/// read without knowing the declared types.
template <protocol::TInputProtocol In>
ReplyStart read_reply_start(In& r) {
    auto header = r.read_message_begin();
    if (!header) return ReplyFailure{header.error().to_string()};
    if (header->message_type == protocol::MessageType::EXCEPTION) {
        auto app = read_application_error(r);
        if (!app) return ReplyFailure{app.error().to_string()};
        return std::move(*app);
    }
    auto field = r.read_field_begin();
    if (!field) return ReplyFailure{field.error().to_string()};
    if (field->field_ttype == protocol::TType::STOP) return ReplyEmpty{};
    return ReplyField{field->field_id, field->field_ttype};
}

}  // namespace quillwire::rpc

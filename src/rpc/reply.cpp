/*
 * Builds a server's EXCEPTION reply: the protocol number picks the writer, which appends the
 * message header, the exception struct (message in field 1, code in field 2), STOP and the message
 * end to one buffer.
 */
#include "rpc/reply.h"

#include "protocol/select.h"

namespace quillwire::rpc {

protocol::ByteBuffer build_exception_reply(protocol::ProtocolType protocol, std::string_view name,
                                           std::int32_t seqid, AppErrorCode code, std::string_view message) {
    using namespace protocol;
    ByteBuffer out;
    // 64 bytes is only a first reservation; a longer name or message makes the buffer grow.
    out.reserve(64);
    with_writer(static_cast<std::uint8_t>(protocol), out, [&](auto& w) {
        // Every step appends to memory; none of them can fail here.
        (void)w.write_message_begin({std::string(name), MessageType::EXCEPTION, seqid});
        (void)w.write_struct_begin();
        (void)w.write_field_begin({1, TType::STRING});
        (void)w.write_string(message);
        (void)w.write_field_begin({2, TType::I32});
        (void)w.write_i32(static_cast<std::int32_t>(code));
        (void)w.write_field_stop();
        (void)w.write_message_end();
    });
    return out;
}

}  // namespace quillwire::rpc

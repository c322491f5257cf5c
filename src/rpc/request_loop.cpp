#include "rpc/request_loop.h"

#include <cerrno>
#include <unistd.h>

#include "protocol/select.h"
#include "rpc/connection.h"
#include "rpc/reply.h"

namespace quillwire::rpc {

using protocol::IoError;
using protocol::IoResult;

void UniqueFd::reset() noexcept {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

bool is_quiet(const IoError& e) noexcept {
    if (e.kind == protocol::IoErrorKind::UnexpectedEof) return true;
    return e.kind == protocol::IoErrorKind::Os && (e.os_code == ECONNRESET || e.os_code == EPIPE);
}

IoResult<DecodedRequest> decode_request(std::span<const std::uint8_t> message, const RunShared& run) {
    return protocol::with_reader(
        static_cast<std::uint8_t>(run.protocol), message, [&](auto& reader) -> IoResult<DecodedRequest> {
            auto header = reader.read_message_begin();
            if (!header) return std::unexpected(std::move(header.error()).to_io_error());
            DecodedRequest d;
            d.request.name = std::move(header->name);
            d.request.seqid = header->seqid;
            d.oneway = header->message_type == protocol::MessageType::ONEWAY;
            const codec::MethodDef* method = run.service->find(d.request.name);
            if (!method) {
                d.reply = build_exception_reply(run.protocol, d.request.name, d.request.seqid,
                                                AppErrorCode::UnknownMethod, "Unknown method: " + d.request.name);
                return d;
            }
            codec::Depth depth;
            auto args = codec::deserialize_rust_struct(reader, std::span<const codec::ast::ThriftField>(method->method.arguments),
                                                       method->argument_index_by_id, *run.registry, depth);
            if (!args) return std::unexpected(std::move(args.error()));
            d.request.method = method;
            d.request.args = std::move(*args);
            d.kind = run.side->handler_kind(d.request.name);
            if (d.kind == HandlerKind::None)
                d.reply = build_exception_reply(run.protocol, d.request.name, d.request.seqid,
                                                AppErrorCode::UnknownMethod,
                                                "No handler registered for: " + d.request.name);
            return d;
        });
}

asio::awaitable<CallResult> run_handler(DecodedRequest& decoded, const RunShared& run) {
    if (decoded.kind == HandlerKind::Plain) co_return run.side->call_plain(decoded.request);
    co_return co_await run.side->call_coroutine(decoded.request, *run.pool);
}

asio::awaitable<IoResult<void>> handle_connection(asio::ip::tcp::socket socket, const RunShared& run) {
    Connection conn(std::move(socket));
    for (;;) {
        auto message = co_await protocol::recv_request_frame_async(conn.reader(), run.transport, run.protocol);
        if (!message) co_return std::unexpected(std::move(message.error()));
        if (message->empty()) co_return IoResult<void>{};
        auto decoded = decode_request(message->span(), run);
        if (!decoded) co_return std::unexpected(std::move(decoded.error()));
        protocol::ByteBuffer reply;
        if (decoded->kind == HandlerKind::None) {
            reply = std::move(decoded->reply);
        } else {
            auto result = co_await run_handler(*decoded, run);
            if (result) {
                reply = std::move(*result);
            } else {
                reply = build_exception_reply(run.protocol, decoded->request.name, decoded->request.seqid,
                                              AppErrorCode::InternalError, result.error());
            }
        }
        if (decoded->oneway) continue;
        auto sent = co_await protocol::send_response_async(conn.writer(), reply.span(), run.transport);
        if (!sent) co_return std::unexpected(std::move(sent.error()));
    }
}

}  // namespace quillwire::rpc

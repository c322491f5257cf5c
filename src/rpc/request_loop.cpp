#include "rpc/request_loop.h"

#include <cerrno>
#include <sys/socket.h>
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

LiveConnections::Entry::Entry(LiveConnections* live, int fd) noexcept : live_(live), fd_(fd) {
    if (!live_) return;
    std::lock_guard lock(live_->mutex_);
    bool registered = false;
    if (!live_->shutting_down_) {
        try {
            auto [it, fresh] = live_->fds_.try_emplace(fd_, false);
            registered = fresh;
            busy_ = &it->second;
        } catch (const std::bad_alloc&) {
            // Unregistered, the connection ends when the run's context is destroyed.
        }
    } else {
        ::shutdown(fd_, SHUT_RDWR);
    }
    if (!registered) live_ = nullptr;
}

void LiveConnections::Entry::reset() noexcept {
    if (!live_) return;
    std::lock_guard lock(live_->mutex_);
    live_->fds_.erase(fd_);
    live_ = nullptr;
}

void LiveConnections::Entry::set_busy(bool busy) noexcept {
    if (!live_) return;
    busy_->store(busy);
    // Either this sees the shutdown or the shutdown sees the flag clear.
    if (!busy && live_->shutting_down_.load()) ::shutdown(fd_, SHUT_RDWR);
}

void LiveConnections::shut_all_down() noexcept {
    std::lock_guard lock(mutex_);
    shutting_down_.store(true);
    // Registered descriptors are open: each is dropped from the set before it closes.
    for (auto& [fd, busy] : fds_)
        if (!busy.load()) ::shutdown(fd, SHUT_RDWR);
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

asio::awaitable<IoResult<void>> handle_connection(asio::ip::tcp::socket socket, LiveConnections::Entry entry,
                                                  const RunShared& run) {
    Connection conn(std::move(socket));
    LiveConnections::Entry live(std::move(entry));  // dropped before the connection closes
    for (;;) {
        auto message = co_await protocol::recv_request_frame_async(conn.reader(), run.transport, run.protocol);
        if (!message) co_return std::unexpected(std::move(message.error()));
        if (message->empty()) co_return IoResult<void>{};
        auto decoded = decode_request(message->span(), run);
        if (!decoded) co_return std::unexpected(std::move(decoded.error()));
        protocol::ByteBuffer reply;
        const bool plain = decoded->kind == HandlerKind::Plain;
        if (plain) live.set_busy(true);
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
        if (!decoded->oneway) {
            auto sent = co_await protocol::send_response_async(conn.writer(), reply.span(), run.transport);
            if (!sent) co_return std::unexpected(std::move(sent.error()));
        }
        if (plain) live.set_busy(false);
    }
}

}  // namespace quillwire::rpc

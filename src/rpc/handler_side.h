// The boundary between the request loop and the code that runs handlers:
// the loop decodes, dispatches and sends; the handler side calls handlers
// and builds their replies.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>

#include "codec/codec.h"
#include "codec/service.h"
#include "protocol/types.h"
#include "rpc/pool.h"

namespace quillwire::rpc {

/// One decoded call.
struct Request {
    const codec::MethodDef* method = nullptr;
    std::string name;
    std::int32_t seqid = 0;
    codec::RustStructValue args;
};

/// The reply to send, or the text of the INTERNAL_ERROR reply that replaces it.
using CallResult = std::expected<protocol::ByteBuffer, std::string>;

/// How a method's handler runs.
enum class HandlerKind : std::uint8_t { None, Plain, Coroutine };

/// A socket descriptor, closed unless released.
class UniqueFd {
public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~UniqueFd() { reset(); }
    int get() const noexcept { return fd_; }
    int release() noexcept { return std::exchange(fd_, -1); }
    void reset() noexcept;

private:
    int fd_ = -1;
};

/// Runs the handlers of one server run. Shared by every connection of the
/// run; calls come from worker and pool threads concurrently.
class HandlerSide : public ThreadHooks {
public:
    virtual ~HandlerSide() = default;

    /// How the handler registered for `method` runs; None without one.
    virtual HandlerKind handler_kind(std::string_view method) const noexcept = 0;

    /// Calls a plain handler on the calling worker thread.
    virtual CallResult call_plain(const Request& request) = 0;

    /// Calls a coroutine-function handler on a pool thread and awaits the
    /// coroutine it returns on the loop of the awaiting worker thread,
    /// which is free meanwhile.
    virtual asio::awaitable<CallResult> call_coroutine(const Request& request, BlockingPool& pool) = 0;

    /// Whether the HTTP callback is a coroutine function; nothing without a callback.
    virtual std::optional<bool> http_callback_is_async() const noexcept = 0;
    /// Hands a connection to the HTTP callback, called on a pool thread that
    /// owns `fd` from then on, and awaits what a coroutine callback
    /// returned: the error text, or nothing.
    virtual asio::awaitable<std::optional<std::string>> call_http(UniqueFd fd, BlockingPool& pool) = 0;
};

}  // namespace quillwire::rpc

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
#include <variant>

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

/// Work a call left to finish on a worker thread (an awaitable object).
/// May be dropped on any thread.
class Pending {
public:
    virtual ~Pending() = default;
};

/// What a call made on the blocking pool produced.
using PoolOutcome = std::variant<CallResult, std::unique_ptr<Pending>>;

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

/// The outcome of an HTTP callback call: done, failed with a text, or an
/// awaitable still to finish.
using HttpOutcome = std::variant<std::monostate, std::string, std::unique_ptr<Pending>>;

/// Runs the handlers of one server run. Shared by every connection of the
/// run; calls come from worker and pool threads concurrently.
class HandlerSide : public ThreadHooks {
public:
    virtual ~HandlerSide() = default;

    /// How the handler registered for `method` runs; None without one.
    virtual HandlerKind handler_kind(std::string_view method) const noexcept = 0;

    /// Calls a plain handler on the calling worker thread.
    virtual CallResult call_plain(const Request& request) = 0;

    /// Calls a coroutine-function handler; runs on a pool thread.
    virtual PoolOutcome start_coroutine(const Request& request) = 0;
    /// Awaits what start_coroutine left, on the worker thread that awaits.
    virtual asio::awaitable<CallResult> finish_coroutine(std::unique_ptr<Pending> pending, const Request& request) = 0;

    /// Whether the HTTP callback is a coroutine function; nothing without a callback.
    virtual std::optional<bool> http_callback_is_async() const noexcept = 0;
    /// Hands a connection to the HTTP callback; runs on a pool thread and owns `fd`.
    virtual HttpOutcome call_http(UniqueFd fd) = 0;
    /// Awaits what call_http left; the error text, or nothing.
    virtual asio::awaitable<std::optional<std::string>> finish_http(std::unique_ptr<Pending> pending) = 0;
};

}  // namespace quillwire::rpc

// The boundary between the request loop and the code that runs handlers:
// the loop decodes, dispatches and sends; the handler side calls handlers
// and builds their replies.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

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

/// The text a call is answered with when what was to finish it was dropped first.
inline constexpr const char* kDroppedText = "the asyncio loop dropped the coroutine before it finished";

/// A one-time completion handed to the code that finishes a call: called
/// once with the outcome, or with kDroppedText when it is dropped uncalled.
template <class T>
class Completion {
public:
    using Fn = std::move_only_function<void(T)>;
    Completion() noexcept = default;
    explicit Completion(Fn fn) noexcept : fn_(std::move(fn)) {}
    // The source is emptied for sure: a moved-from function may keep its target.
    Completion(Completion&& o) noexcept : fn_(std::exchange(o.fn_, nullptr)) {}
    Completion& operator=(Completion&& o) noexcept {
        if (this != &o) {
            drop();
            fn_ = std::exchange(o.fn_, nullptr);
        }
        return *this;
    }
    ~Completion() { drop(); }

    explicit operator bool() const noexcept { return static_cast<bool>(fn_); }
    void operator()(T value) {
        if (Fn fn = std::exchange(fn_, nullptr)) fn(std::move(value));
    }

private:
    void drop() noexcept {
        if (Fn fn = std::exchange(fn_, nullptr)) {
            try {
                fn(dropped());
            } catch (...) {
            }
        }
    }
    static T dropped() {
        if constexpr (std::is_same_v<T, CallResult>) return std::unexpected(std::string(kDroppedText));
        else return std::string(kDroppedText);
    }
    Fn fn_;
};

/// Finishes a coroutine-function call: its reply, or the INTERNAL_ERROR text.
using CallDone = Completion<CallResult>;
/// Finishes an HTTP hand-off: the text of what failed, or nothing.
using HttpDone = Completion<std::optional<std::string>>;

/// Plain calls handed to the handler side to run under one hold of the
/// interpreter.
class PlainBatch {
public:
    /// The next call to run, or null when the batch is complete.
    virtual const Request* next() = 0;
    /// The outcome of the call next() gave last.
    virtual void done(CallResult result) = 0;

protected:
    ~PlainBatch() = default;
};

/// Runs the handlers of one server run. Shared by every connection of the
/// run; calls come from worker and pool threads concurrently.
class HandlerSide : public ThreadHooks {
public:
    virtual ~HandlerSide() = default;

    /// How the handler registered for `method` runs; None without one.
    virtual HandlerKind handler_kind(std::string_view method) const noexcept = 0;

    /// Calls the plain handlers of the calls `batch` gives, on the calling
    /// worker thread, one after another.
    virtual void call_plain(PlainBatch& batch) = 0;

    /// Starts a coroutine-function call from a worker thread: the coroutine
    /// runs on that worker's loop, and `done` is called there, or wherever
    /// the call fails (this thread included), with or without the interpreter.
    virtual void start_coroutine(Request request, BlockingPool& pool, CallDone done) = 0;

    /// Whether the HTTP callback is a coroutine function; nothing without a callback.
    virtual std::optional<bool> http_callback_is_async() const noexcept = 0;
    /// Hands a connection to the HTTP callback from a worker thread: the
    /// callback is called on a pool thread that owns `fd` from then on, and
    /// what a coroutine callback returned runs on this worker's loop.
    virtual void start_http(UniqueFd fd, BlockingPool& pool, HttpDone done) = 0;
};

}  // namespace quillwire::rpc

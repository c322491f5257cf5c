// Handler invocation for the server: Python callables called with a
// request's arguments, their results and declared exceptions written as
// replies, and the HTTP callback.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "codec/codec.h"
#include "codec/service.h"
#include "protocol/types.h"
#include "python/core.h"
#include "python/errors.h"
#include "python/interp.h"
#include "python/ref.h"
#include "rpc/handler_side.h"

namespace quillwire::python {

/// A callable registered for a method or as the HTTP callback.
struct RegisteredHandler {
    AnyThreadRef handler;
    bool is_async = false;
};

using HandlerTable = std::unordered_map<std::string, RegisteredHandler, ast::StringHash, std::equal_to<>>;

/// What invoking a handler produced: the encoded REPLY, or the object a
/// coroutine function returned, still to be awaited.
using CallOutcome = std::variant<protocol::ByteBuffer, Ref>;

/// The REPLY carrying `value` as field 0 (no field for a void method).
Result<protocol::ByteBuffer> build_reply_body(const ast::ThriftType& return_type, PyObject* value,
                                              const StructRegistry& registry, std::uint8_t protocol,
                                              std::string_view name, std::int32_t seqid);

/// Calls `entry` with the request's arguments as keywords (absent ones as
/// None). An exception the call raises becomes the declared-exception
/// REPLY when its class name matches a declared exception of the method.
/// The caller is attached.
Result<CallOutcome> invoke_python_handler(const MethodDef& method, const RegisteredHandler& entry,
                                          const std::shared_ptr<const StructRegistry>& registry, std::uint8_t protocol,
                                          std::string_view name, const RustStructValue& args, std::int32_t seqid);

/// The handler side of one run: the copies serve took, shared by every
/// connection of the run.
class PyHandlerSide final : public rpc::HandlerSide {
public:
    PyHandlerSide(std::shared_ptr<const StructRegistry> registry, std::uint8_t protocol, HandlerTable handlers,
                  std::optional<RegisteredHandler> http) noexcept;

    void on_thread_start() noexcept override;
    void on_thread_stop() noexcept override;

    rpc::HandlerKind handler_kind(std::string_view method) const noexcept override;
    rpc::CallResult call_plain(const rpc::Request& request) override;
    asio::awaitable<rpc::CallResult> call_coroutine(const rpc::Request& request, rpc::BlockingPool& pool) override;

    std::optional<bool> http_callback_is_async() const noexcept override;
    asio::awaitable<std::optional<std::string>> call_http(rpc::UniqueFd fd, rpc::BlockingPool& pool) override;

private:
    /// invoke_python_handler for a request; the caller is attached.
    Result<CallOutcome> invoke(const rpc::Request& request);
    /// Calls the HTTP callback with a socket object owning `fd`: what it
    /// returned, or the text of what failed. The caller is attached.
    std::expected<Ref, std::string> call_http_callback(rpc::UniqueFd fd);

    std::shared_ptr<const StructRegistry> registry_;
    std::uint8_t protocol_;
    HandlerTable handlers_;
    std::optional<RegisteredHandler> http_;
};

}  // namespace quillwire::python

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
#include "python/worker_loops.h"
#include "rpc/handler_side.h"

namespace quillwire::python {

/// A callable registered for a method or as the HTTP callback.
struct RegisteredHandler {
    AnyThreadRef handler;
    bool is_async = false;
    /// A coroutine function whose call runs none of the program's code
    /// (`async def`, plain or bound): called on the loop thread itself.
    bool direct = false;
};

/// True for a callable whose call only makes a coroutine: an `async def`
/// function or a method bound to one. The caller is attached.
bool makes_coroutine_only(PyObject* callable) noexcept;

using HandlerTable = std::unordered_map<std::string, RegisteredHandler, ast::StringHash, std::equal_to<>>;

/// The modules the threads of a run use, imported by serve before it returns.
struct ThreadModules {
    ImportedModule asyncio;  // the loops
    ImportedModule socket;   // the HTTP hand-off

    /// Imports them, and what the loops' default executor imports; what a
    /// signal handler raised during an import is left raised. The caller is
    /// attached.
    static Result<ThreadModules> import();
};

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
                  std::optional<RegisteredHandler> http, ThreadModules modules) noexcept;

    void on_thread_start() noexcept override;
    void on_thread_stop() noexcept override;

    rpc::HandlerKind handler_kind(std::string_view method) const noexcept override;
    void call_plain(rpc::PlainBatch& batch) override;
    void start_coroutine(rpc::Request request, rpc::BlockingPool& pool, rpc::CallDone done) override;

    std::optional<bool> http_callback_is_async() const noexcept override;
    void start_http(rpc::UniqueFd fd, rpc::BlockingPool& pool, rpc::HttpDone done) override;

    /// invoke_python_handler for a request; the caller is attached.
    Result<CallOutcome> invoke(const rpc::Request& request);
    const std::shared_ptr<const StructRegistry>& registry() const noexcept { return registry_; }
    std::uint8_t protocol() const noexcept { return protocol_; }

private:
    /// Calls the HTTP callback with a socket object owning `fd`: what it
    /// returned, or the text of what failed. The caller is attached.
    std::expected<Ref, std::string> call_http_callback(rpc::UniqueFd fd);

    std::shared_ptr<const StructRegistry> registry_;
    std::uint8_t protocol_;
    HandlerTable handlers_;
    std::optional<RegisteredHandler> http_;
    ThreadModules modules_;
};

}  // namespace quillwire::python

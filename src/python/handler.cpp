/*
 * Runs the registered Python handlers for Thrift requests and writes their results as REPLY
 * messages. invoke_python_handler calls a handler with keyword arguments. A return value becomes
 * field 0 through build_reply_body, and a raised exception whose class name matches a declared one
 * becomes that exception's field. PyHandlerSide gets work in three ways. call_plain runs plain
 * handlers in a batch under one attach. start_coroutine either posts an `async def` handler
 * straight to the worker's asyncio loop (DirectCall), or calls the handler on a pool thread and
 * posts the awaitable it returns (AwaitCall). start_http wraps a descriptor in a socket object on
 * a pool thread and, for a coroutine callback, runs the result on the loop (HttpWork).
 */
#include "python/handler.h"

#include "protocol/select.h"
#include "python/args.h"
#include "python/call.h"
#include "python/serde.h"
#include "python/worker_loops.h"

namespace quillwire::python {

namespace {

// The failure text given to a request when attaching to the interpreter fails.
constexpr const char* kFinalizing = "the interpreter is shutting down";

/// Builds one REPLY around the fields `body` writes.
template <class Body>
Result<protocol::ByteBuffer> reply_message(std::uint8_t protocol, std::string_view name, std::int32_t seqid,
                                           std::size_t capacity, Body&& body) {
    // `capacity` is only the starting size passed to write_message; the header carries the
    // request's name and seqid, so the reply matches its call.
    return write_message(protocol, {std::string(name), protocol::MessageType::REPLY, seqid}, capacity,
                         std::forward<Body>(body));
}

/// Writes `value` as field `id` of declared type `type`.
template <class W>
Result<void> write_field(W& w, std::int16_t id, const ast::ThriftType& type, PyObject* value,
                         const StructRegistry& registry) {
    // Each field gets a fresh Depth, so the nesting count for its value starts at zero.
    if (auto r = detail::check(w.write_field_begin({id, ttype_of(type)})); !r) return r;
    Depth depth;
    return write_value_with_structs(w, type, value, registry, depth);
}

// A void return is written as a Struct type named "void"; such methods put no field 0 in their
// reply.
bool is_void(const ast::ThriftType& t) noexcept { return t.kind == ast::TypeKind::Struct && t.name == "void"; }

/// The declared exception of `method` that an exception class named
/// `class_name` stands for: the declared struct name as written, or its
/// last dotted segment.
const ast::ThriftField* matching_exception(const ast::ThriftMethod& method, std::string_view class_name) {
    for (const ast::ThriftField& f : method.exceptions) {
        if (f.field_type.kind != ast::TypeKind::Struct) continue;
        std::string_view declared = f.field_type.name;
        // With no dot, rfind gives npos and npos + 1 wraps to 0, so `last` is the whole name:
        // "shared.NotFound" gives "NotFound", and "NotFound" stays "NotFound".
        std::string_view last = declared.substr(declared.rfind('.') + 1);
        // Declared exceptions are tried in order; the first match wins.
        if (class_name == declared || class_name == last) return &f;
    }
    return nullptr;
}

/// The declared-exception REPLY for `exc`, or `exc` raised again when no
/// declared exception matches.
Result<CallOutcome> declared_exception_reply(const MethodDef& method, Ref exc, const StructRegistry& registry,
                                             std::uint8_t protocol, std::string_view name, std::int32_t seqid) {
    // PyType_GetName gives the unqualified class name, so a Python class NotFound matches a
    // declared "shared.NotFound" through its last segment.
    Ref class_name = Ref::steal(PyType_GetName(Py_TYPE(exc.get())));
    if (!class_name) return fail_raised();
    auto cls = to_str(class_name.get());
    if (!cls) return fail(cls.error());
    const ast::ThriftField* field = matching_exception(method.method, *cls);
    if (!field) {
        // No declared exception matches: ownership of the exception goes back to the interpreter,
        // and the caller sees a Raised error so the exception propagates unchanged.
        PyErr_SetRaisedException(exc.release());
        return fail_raised();
    }
    Ref values = Ref::steal(PyDict_New());
    if (!values) return fail_raised();
    const StructDef* def = registry.find(field->field_type.name);
    // A struct missing from the registry, or one with no fields, is written from an empty dict.
    if (def && !def->shape->fields.empty()) {
        const auto& fields = def->shape->fields;
        for (const ast::ThriftField& f : fields) {
            Ref attr_name = make_str(f.name);
            if (!attr_name) return fail_raised();
            // Only attributes the exception really has are copied; a missing one is left out of
            // the dict rather than set to None.
            const int has = PyObject_HasAttrWithError(exc.get(), attr_name.get());
            if (has < 0) return fail_raised();
            if (has == 0) continue;
            Ref v = Ref::steal(PyObject_GetAttr(exc.get(), attr_name.get()));
            if (!v || PyDict_SetItem(values.get(), attr_name.get(), v.get()) < 0) return fail_raised();
        }
        // An exception carrying none of the fields fills a one-field struct with its text.
        if (PyDict_GET_SIZE(values.get()) == 0 && fields.size() == 1) {
            // For example, a struct whose only field is "message" and an exception
            // ValueError("bad") with no such attribute give message = "ValueError: bad".
            Ref text = make_str(describe_exception(exc.get()));
            if (!text || PyDict_SetItemString(values.get(), fields[0].name.c_str(), text.get()) < 0)
                return fail_raised();
        }
    }
    // The value goes in the declared exception's own field id, not in field 0.
    auto reply = reply_message(protocol, name, seqid, 128, [&](auto& w) {
        return write_field(w, field->id, field->field_type, values.get(), registry);
    });
    if (!reply) return fail(reply.error());
    return CallOutcome(std::move(*reply));
}

/// A coroutine call's work on its loop: what the coroutine ends with
/// becomes the call's reply.
class CallWork : public LoopWork {
public:
    CallWork(PyHandlerSide& side, rpc::Request request, rpc::CallDone done) noexcept
        : side_(side), request_(std::move(request)), done_(std::move(done)) {}

    // A null value means the coroutine raised; its exception text becomes the call's error, and
    // the interpreter's exception is cleared.
    void end(PyObject* value) override {
        if (!value) return set(std::unexpected(describe_and_clear_exception()));
        auto reply = build_reply_body(request_.method->method.return_type, value, *side_.registry(), side_.protocol(),
                                      request_.name, request_.seqid);
        if (!reply) return set(std::unexpected(error_text(reply.error())));
        set(std::move(*reply));
    }
    void drop(std::string text) noexcept override { set(std::unexpected(std::move(text))); }
    void deliver() noexcept override {
        if (!outcome_) return;  // the completion answers as dropped
        try {
            // Anything the completion throws is dropped, because deliver is noexcept.
            done_(std::move(*outcome_));
        } catch (...) {
        }
    }

protected:
    void set(rpc::CallResult r) noexcept { outcome_.emplace(std::move(r)); }

    PyHandlerSide& side_;  // kept alive by the connection the completion holds
    rpc::Request request_;

private:
    rpc::CallDone done_;
    std::optional<rpc::CallResult> outcome_;
};

/// Calls an `async def` handler on its loop thread, then runs its coroutine.
class DirectCall final : public CallWork {
public:
    using CallWork::CallWork;
    // The handler is called here on the loop thread. A synchronous failure, or a reply that is
    // already complete, settles the outcome and returns an empty Ref.
    Ref begin() override {
        auto outcome = side_.invoke(request_);
        if (!outcome) {
            set(std::unexpected(error_text(outcome.error())));
            return {};
        }
        // A call that raised a declared exception yields a finished reply even for an async
        // handler.
        if (auto* reply = std::get_if<protocol::ByteBuffer>(&*outcome)) {
            set(std::move(*reply));
            return {};
        }
        return std::move(std::get<Ref>(*outcome));
    }
};

/// Runs what a handler called on a pool thread returned.
class AwaitCall final : public CallWork {
public:
    AwaitCall(PyHandlerSide& side, rpc::Request request, Ref awaitable, rpc::CallDone done) noexcept
        : CallWork(side, std::move(request), std::move(done)), awaitable_(std::move(awaitable)) {}
    // An awaitable that begin never took is closed under an attach; if attaching fails, it is left
    // to AnyThreadRef.
    ~AwaitCall() override {
        if (!awaitable_) return;
        Attach attach;
        if (attach.ok()) close_unawaited(awaitable_.take());
    }
    // take empties the member, so the destructor then finds nothing to close.
    Ref begin() override { return awaitable_.take(); }

private:
    AnyThreadRef awaitable_;
};

/// Runs what a coroutine HTTP callback returned.
class HttpWork final : public LoopWork {
public:
    HttpWork(Ref awaitable, rpc::HttpDone done) noexcept : awaitable_(std::move(awaitable)), done_(std::move(done)) {}
    ~HttpWork() override {
        if (!awaitable_) return;
        Attach attach;
        if (attach.ok()) close_unawaited(awaitable_.take());
    }
    Ref begin() override { return awaitable_.take(); }
    void end(PyObject* value) override {
        // Success is recorded as an inner nullopt (no error text). The outer optional stays empty
        // only while nothing has settled.
        if (!value) outcome_.emplace(describe_and_clear_exception());
        else outcome_.emplace(std::nullopt);
    }
    void drop(std::string text) noexcept override { outcome_.emplace(std::move(text)); }
    void deliver() noexcept override {
        if (!outcome_) return;
        try {
            done_(std::move(*outcome_));
        } catch (...) {
        }
    }

private:
    AnyThreadRef awaitable_;
    rpc::HttpDone done_;
    // Outer optional: whether the callback has settled; inner optional: its error text, if it
    // failed.
    std::optional<std::optional<std::string>> outcome_;
};

/// Runs `work` on a pool thread, attached; a job no thread takes, or that
/// cannot attach, is answered through `refuse` with the text of why.
template <class Work, class Refuse>
void on_pool(rpc::BlockingPool& pool, Work work, Refuse refuse) {
    // Work and refuse share one heap pair, so refuse can still be reached after submit has taken
    // its copy of the job, or has failed.
    auto shared = std::make_shared<std::pair<Work, Refuse>>(std::move(work), std::move(refuse));
    rpc::BlockingPool::Job job = [shared]() mutable {
        try {
            Attach attach;
            // When attaching fails, the work is not run and refuse gets kFinalizing.
            if (!attach.ok()) return shared->second(std::string(kFinalizing));
            shared->first();
        } catch (const std::exception& e) {
            // Only std::exception is turned into a refusal; its what() text becomes the reason.
            shared->second(std::string(e.what()));
        }
    };
    if (auto queued = pool.submit(job); !queued) {
        job = nullptr;
        // A job the pool would not queue is answered at once with the pool's error text.
        shared->second(queued.error().to_string());
    }
}

}  // namespace

bool makes_coroutine_only(PyObject* callable) noexcept {
    // A bound method is unwrapped to its function. Builtins, partials and instances with __call__
    // fall through to false.
    if (PyMethod_Check(callable)) callable = PyMethod_GET_FUNCTION(callable);
    if (!PyFunction_Check(callable)) return false;
    const auto* code = reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(callable));
    // Only `async def` code carries CO_COROUTINE, so async generators and plain functions that
    // return coroutines give false.
    return (code->co_flags & CO_COROUTINE) != 0;
}

Result<protocol::ByteBuffer> build_reply_body(const ast::ThriftType& return_type, PyObject* value,
                                              const StructRegistry& registry, std::uint8_t protocol,
                                              std::string_view name, std::int32_t seqid) {
    return reply_message(protocol, name, seqid, 64, [&](auto& w) -> Result<void> {
        // A void method's reply has an empty body.
        if (is_void(return_type)) return {};
        return write_field(w, 0, return_type, value, registry);
    });
}

Result<CallOutcome> invoke_python_handler(const MethodDef& method, const RegisteredHandler& entry,
                                          const std::shared_ptr<const StructRegistry>& registry, std::uint8_t protocol,
                                          std::string_view name, const RustStructValue& args, std::int32_t seqid) {
    Ref kwargs = Ref::steal(PyDict_New());
    if (!kwargs) return fail_raised();
    for (const ast::ThriftField& arg : method.method.arguments) {
        Ref value;
        // An argument absent from the decoded request is passed as None, so the handler always
        // receives every declared keyword.
        if (auto it = args.values.find(arg.name); it != args.values.end()) {
            auto v = thrift_value_to_py(it->second, registry);
            if (!v) return fail(v.error());
            value = std::move(*v);
        } else {
            value = Ref::borrow(Py_None);
        }
        if (PyDict_SetItemString(kwargs.get(), arg.name.c_str(), value.get()) < 0) return fail_raised();
    }
    // The call passes keywords only, with no positional arguments.
    Ref result = Ref::steal(PyObject_VectorcallDict(entry.handler.get(), nullptr, 0, kwargs.get()));
    if (!result) {
        // The raised exception is taken out of the interpreter here; if it matches no declared
        // exception, declared_exception_reply sets it again.
        return declared_exception_reply(method, Ref::steal(PyErr_GetRaisedException()), *registry, protocol, name,
                                        seqid);
    }
    // An async handler's result is returned still un-awaited, for the caller to run on a loop.
    if (entry.is_async) return CallOutcome(std::move(result));
    auto reply = build_reply_body(method.method.return_type, result.get(), *registry, protocol, name, seqid);
    if (!reply) return fail(reply.error());
    return CallOutcome(std::move(*reply));
}

// ---------------------------------------------------------------- PyHandlerSide

Result<ThreadModules> ThreadModules::import() {
    auto asyncio = import_asyncio_for_loops();
    if (!asyncio) return fail(asyncio.error());
    auto socket = import_for_threads("socket");
    if (!socket) return fail(socket.error());
    // What a loop's default executor imports when a coroutine first uses
    // it (run_in_executor, asyncio.to_thread); asyncio reports a failure then.
    if (auto executor = import_for_threads("concurrent.futures.thread"); !executor) return fail(executor.error());
    // The executor module is only imported here, not kept; the first failed import ends the whole
    // call.
    return ThreadModules{std::move(*asyncio), std::move(*socket)};
}

PyHandlerSide::PyHandlerSide(std::shared_ptr<const StructRegistry> registry, std::uint8_t protocol,
                             HandlerTable handlers, std::optional<RegisteredHandler> http,
                             ThreadModules modules) noexcept
    : registry_(std::move(registry)),
      protocol_(protocol),
      handlers_(std::move(handlers)),
      http_(std::move(http)),
      modules_(std::move(modules)) {}

void PyHandlerSide::on_thread_start() noexcept { on_worker_thread_start(modules_.asyncio); }
void PyHandlerSide::on_thread_stop() noexcept { on_worker_thread_stop(); }

rpc::HandlerKind PyHandlerSide::handler_kind(std::string_view method) const noexcept {
    auto it = handlers_.find(method);
    // A method with no registered handler reports None.
    if (it == handlers_.end()) return rpc::HandlerKind::None;
    return it->second.is_async ? rpc::HandlerKind::Coroutine : rpc::HandlerKind::Plain;
}

Result<CallOutcome> PyHandlerSide::invoke(const rpc::Request& request) {
    auto it = handlers_.find(request.name);
    // A missing handler is a RuntimeError naming the method.
    if (it == handlers_.end()) return fail(Error::runtime("No handler registered for: " + request.name));
    return invoke_python_handler(*request.method, it->second, registry_, protocol_, request.name, request.args,
                                 request.seqid);
}

void PyHandlerSide::call_plain(rpc::PlainBatch& batch) {
    // One attach for the whole batch; each reply goes out without the
    // interpreter as soon as its handler returned.
    Attach attach;
    while (const rpc::Request* request = batch.next()) {
        rpc::CallResult result;
        // Once attaching fails, every remaining request in the batch gets the kFinalizing text.
        if (!attach.ok()) {
            result = std::unexpected(std::string(kFinalizing));
        } else {
            auto outcome = invoke(*request);
            if (!outcome) {
                result = std::unexpected(error_text(outcome.error()));
            } else if (auto* reply = std::get_if<protocol::ByteBuffer>(&*outcome)) {
                result = std::move(*reply);
            } else {
                close_unawaited(std::move(std::get<Ref>(*outcome)));  // plain handlers never ask for an await
                result = std::unexpected(std::string("handler returned an awaitable"));
            }
        }
        // Without an attach there is nothing to release, so the completion runs directly.
        if (!attach.ok()) {
            batch.done(std::move(result));
            continue;
        }
        // The interpreter is released while the reply goes out, and taken again when the scope
        // ends, before the next request.
        Detach detach;
        batch.done(std::move(result));
    }
}

void PyHandlerSide::start_coroutine(rpc::Request request, rpc::BlockingPool& pool, rpc::CallDone done) {
    // The coroutine runs on the loop of the worker that starts the call.
    auto locals = current_worker_python_locals(modules_.asyncio);
    // Without loop locals for this thread, the call fails at once with their error text.
    if (!locals) return done(std::unexpected(std::move(locals.error())));
    auto it = handlers_.find(request.name);
    // Direct handlers skip the pool: calling them only creates the coroutine on the loop thread.
    if (it != handlers_.end() && it->second.direct)
        return post_to_loop(*locals, std::make_unique<DirectCall>(*this, std::move(request), std::move(done)));
    // Other callables may run code of the program's when called: a pool thread calls them.
    struct Call {
        rpc::Request request;
        rpc::CallDone done;
    };
    // Both the work and the refusal need the request and the completion, so they share one heap
    // Call.
    auto call = std::make_shared<Call>(Call{std::move(request), std::move(done)});
    on_pool(
        pool,
        [this, call, locals = std::move(*locals)] {
            auto outcome = invoke(call->request);
            rpc::CallResult result;
            if (!outcome) {
                result = std::unexpected(error_text(outcome.error()));
            } else if (auto* reply = std::get_if<protocol::ByteBuffer>(&*outcome)) {
                result = std::move(*reply);
            } else {
                // The awaitable, request and completion move into an AwaitCall on the starting
                // worker's loop; the return skips the completion below, which the loop work now
                // handles.
                return post_to_loop(locals, std::make_unique<AwaitCall>(*this, std::move(call->request),
                                                                        std::move(std::get<Ref>(*outcome)),
                                                                        std::move(call->done)));
            }
            // As in call_plain, the completion runs with the interpreter released.
            Detach detach;
            call->done(std::move(result));
        },
        [call](std::string text) { call->done(std::unexpected(std::move(text))); });
}

std::optional<bool> PyHandlerSide::http_callback_is_async() const noexcept {
    if (!http_) return std::nullopt;
    return http_->is_async;
}

std::expected<Ref, std::string> PyHandlerSide::call_http_callback(rpc::UniqueFd fd) {
    // The socket module failed to import when the run began; that stored error text is the result.
    if (!modules_.socket) return std::unexpected(modules_.socket.error());
    Ref socket_class = Ref::steal(PyObject_GetAttrString(modules_.socket->get(), "socket"));
    // Each step runs only if the previous one succeeded, so any failure among the three lands in
    // the single check below.
    Ref kwargs = socket_class ? Ref::steal(PyDict_New()) : Ref();
    Ref fileno = kwargs ? Ref::steal(PyLong_FromLong(fd.get())) : Ref();
    if (!fileno || PyDict_SetItemString(kwargs.get(), "fileno", fileno.get()) < 0)
        return std::unexpected(describe_and_clear_exception());
    Ref sock = Ref::steal(PyObject_VectorcallDict(socket_class.get(), nullptr, 0, kwargs.get()));
    if (!sock) return std::unexpected(describe_and_clear_exception());
    // The descriptor is released only after the socket object exists; on an earlier failure,
    // UniqueFd still closes it.
    fd.release();  // the socket object owns the descriptor now
    // A socket made from a descriptor reports blocking whatever the
    // descriptor's mode; asyncio's operations need it to say non-blocking.
    if (http_->is_async && !Ref::steal(PyObject_CallMethod(sock.get(), "setblocking", "O", Py_False)))
        return std::unexpected(describe_and_clear_exception());
    // The callback gets the socket as its only positional argument.
    Ref result = Ref::steal(PyObject_CallOneArg(http_->handler.get(), sock.get()));
    if (!result) return std::unexpected(describe_and_clear_exception());
    return result;
}

void PyHandlerSide::start_http(rpc::UniqueFd fd, rpc::BlockingPool& pool, rpc::HttpDone done) {
    // A non-async callback never needs loop locals, so they start as a null pointer.
    std::expected<std::shared_ptr<const TaskLocals>, std::string> locals = nullptr;
    if (http_->is_async) locals = current_worker_python_locals(modules_.asyncio);  // the loop of the worker that starts it
    struct Handoff {
        rpc::UniqueFd fd;
        rpc::HttpDone done;
    };
    auto handoff = std::make_shared<Handoff>(Handoff{std::move(fd), std::move(done)});
    on_pool(
        pool,
        [this, handoff, locals = std::move(locals)] {
            // The callback runs on a pool thread, which is attached by on_pool.
            auto returned = call_http_callback(std::move(handoff->fd));
            std::optional<std::string> failed;
            if (!returned) {
                failed = std::move(returned.error());
            } else if (http_->is_async) {
                // The completion moves into HttpWork, and the return skips the one below.
                if (locals)
                    return post_to_loop(*locals, std::make_unique<HttpWork>(std::move(*returned), std::move(handoff->done)));
                // The loop locals could not be found: the returned awaitable is closed and their
                // error becomes the failure.
                close_unawaited(std::move(*returned));
                failed = locals.error();
            }
            Detach detach;
            // A plain callback that returned leaves `failed` empty, meaning success.
            handoff->done(std::move(failed));
        },
        [handoff](std::string text) { handoff->done(std::move(text)); });
}

}  // namespace quillwire::python

#include "python/handler.h"

#include "protocol/select.h"
#include "python/args.h"
#include "python/call.h"
#include "python/serde.h"
#include "python/worker_loops.h"

namespace quillwire::python {

namespace {

constexpr const char* kFinalizing = "the interpreter is shutting down";
constexpr const char* kDropped = "the asyncio loop dropped the coroutine before it finished";

/// Builds one REPLY around the fields `body` writes.
template <class Body>
Result<protocol::ByteBuffer> reply_message(std::uint8_t protocol, std::string_view name, std::int32_t seqid,
                                           std::size_t capacity, Body&& body) {
    return write_message(protocol, {std::string(name), protocol::MessageType::REPLY, seqid}, capacity,
                         std::forward<Body>(body));
}

/// Writes `value` as field `id` of declared type `type`.
template <class W>
Result<void> write_field(W& w, std::int16_t id, const ast::ThriftType& type, PyObject* value,
                         const StructRegistry& registry) {
    if (auto r = detail::check(w.write_field_begin({id, ttype_of(type)})); !r) return r;
    Depth depth;
    return write_value_with_structs(w, type, value, registry, depth);
}

bool is_void(const ast::ThriftType& t) noexcept { return t.kind == ast::TypeKind::Struct && t.name == "void"; }

/// The declared exception of `method` that an exception class named
/// `class_name` stands for: the declared struct name as written, or its
/// last dotted segment.
const ast::ThriftField* matching_exception(const ast::ThriftMethod& method, std::string_view class_name) {
    for (const ast::ThriftField& f : method.exceptions) {
        if (f.field_type.kind != ast::TypeKind::Struct) continue;
        std::string_view declared = f.field_type.name;
        std::string_view last = declared.substr(declared.rfind('.') + 1);
        if (class_name == declared || class_name == last) return &f;
    }
    return nullptr;
}

/// The declared-exception REPLY for `exc`, or `exc` raised again when no
/// declared exception matches.
Result<CallOutcome> declared_exception_reply(const MethodDef& method, Ref exc, const StructRegistry& registry,
                                             std::uint8_t protocol, std::string_view name, std::int32_t seqid) {
    Ref class_name = Ref::steal(PyType_GetName(Py_TYPE(exc.get())));
    if (!class_name) return fail_raised();
    auto cls = to_str(class_name.get());
    if (!cls) return fail(cls.error());
    const ast::ThriftField* field = matching_exception(method.method, *cls);
    if (!field) {
        PyErr_SetRaisedException(exc.release());
        return fail_raised();
    }
    Ref values = Ref::steal(PyDict_New());
    if (!values) return fail_raised();
    const StructDef* def = registry.find(field->field_type.name);
    if (def && !def->shape->fields.empty()) {
        const auto& fields = def->shape->fields;
        for (const ast::ThriftField& f : fields) {
            Ref attr_name = make_str(f.name);
            if (!attr_name) return fail_raised();
            const int has = PyObject_HasAttrWithError(exc.get(), attr_name.get());
            if (has < 0) return fail_raised();
            if (has == 0) continue;
            Ref v = Ref::steal(PyObject_GetAttr(exc.get(), attr_name.get()));
            if (!v || PyDict_SetItem(values.get(), attr_name.get(), v.get()) < 0) return fail_raised();
        }
        // An exception carrying none of the fields fills a one-field struct with its text.
        if (PyDict_GET_SIZE(values.get()) == 0 && fields.size() == 1) {
            Ref text = make_str(describe_exception(exc.get()));
            if (!text || PyDict_SetItemString(values.get(), fields[0].name.c_str(), text.get()) < 0)
                return fail_raised();
        }
    }
    auto reply = reply_message(protocol, name, seqid, 128, [&](auto& w) {
        return write_field(w, field->id, field->field_type, values.get(), registry);
    });
    if (!reply) return fail(reply.error());
    return CallOutcome(std::move(*reply));
}

template <class T>
using Done = std::shared_ptr<rpc::ForeignCompletion<T>>;

/// Runs `work(done)` on a pool thread, where `work` takes the interpreter,
/// and waits for what it, or the loop thread it hands a coroutine to,
/// delivers; any failure to get there is an error text.
template <class T, class Work>
asio::awaitable<T> on_pool(rpc::BlockingPool& pool, Work work) {
    auto result = co_await rpc::run_on_pool<T>(
        pool,
        [work = std::move(work)](Done<T> done) mutable {
            try {
                Attach attach;
                if (!attach.ok()) return done->deliver(std::unexpected(std::string(kFinalizing)));
                work(done);
            } catch (const std::exception& e) {
                done->deliver(std::unexpected(std::string(e.what())));
            }
        },
        [](protocol::IoError e) -> T { return std::unexpected(e.to_string()); });
    if (!result) co_return std::unexpected(std::string(kDropped));
    co_return std::move(*result);
}

}  // namespace

Result<protocol::ByteBuffer> build_reply_body(const ast::ThriftType& return_type, PyObject* value,
                                              const StructRegistry& registry, std::uint8_t protocol,
                                              std::string_view name, std::int32_t seqid) {
    return reply_message(protocol, name, seqid, 64, [&](auto& w) -> Result<void> {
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
        if (auto it = args.values.find(arg.name); it != args.values.end()) {
            auto v = thrift_value_to_py(it->second, registry);
            if (!v) return fail(v.error());
            value = std::move(*v);
        } else {
            value = Ref::borrow(Py_None);
        }
        if (PyDict_SetItemString(kwargs.get(), arg.name.c_str(), value.get()) < 0) return fail_raised();
    }
    Ref result = Ref::steal(PyObject_VectorcallDict(entry.handler.get(), nullptr, 0, kwargs.get()));
    if (!result) {
        return declared_exception_reply(method, Ref::steal(PyErr_GetRaisedException()), *registry, protocol, name,
                                        seqid);
    }
    if (entry.is_async) return CallOutcome(std::move(result));
    auto reply = build_reply_body(method.method.return_type, result.get(), *registry, protocol, name, seqid);
    if (!reply) return fail(reply.error());
    return CallOutcome(std::move(*reply));
}

// ---------------------------------------------------------------- PyHandlerSide

PyHandlerSide::PyHandlerSide(std::shared_ptr<const StructRegistry> registry, std::uint8_t protocol,
                             HandlerTable handlers, std::optional<RegisteredHandler> http) noexcept
    : registry_(std::move(registry)), protocol_(protocol), handlers_(std::move(handlers)), http_(std::move(http)) {}

void PyHandlerSide::on_thread_start() noexcept { on_worker_thread_start(); }
void PyHandlerSide::on_thread_stop() noexcept { on_worker_thread_stop(); }

rpc::HandlerKind PyHandlerSide::handler_kind(std::string_view method) const noexcept {
    auto it = handlers_.find(method);
    if (it == handlers_.end()) return rpc::HandlerKind::None;
    return it->second.is_async ? rpc::HandlerKind::Coroutine : rpc::HandlerKind::Plain;
}

Result<CallOutcome> PyHandlerSide::invoke(const rpc::Request& request) {
    auto it = handlers_.find(request.name);
    if (it == handlers_.end()) return fail(Error::runtime("No handler registered for: " + request.name));
    return invoke_python_handler(*request.method, it->second, registry_, protocol_, request.name, request.args,
                                 request.seqid);
}

rpc::CallResult PyHandlerSide::call_plain(const rpc::Request& request) {
    Attach attach;
    if (!attach.ok()) return std::unexpected(std::string(kFinalizing));
    auto outcome = invoke(request);
    if (!outcome) return std::unexpected(error_text(outcome.error()));
    if (auto* reply = std::get_if<protocol::ByteBuffer>(&*outcome)) return std::move(*reply);
    return std::unexpected(std::string("handler returned an awaitable"));  // plain handlers never do
}

asio::awaitable<rpc::CallResult> PyHandlerSide::call_coroutine(const rpc::Request& request,
                                                               rpc::BlockingPool& pool) {
    // The coroutine runs on the loop of the worker that awaits it.
    auto locals = current_worker_python_locals();
    co_return co_await on_pool<rpc::CallResult>(
        pool, [this, &request, locals = std::move(locals)](Done<rpc::CallResult> done) mutable {
            auto outcome = invoke(request);
            if (!outcome) return done->deliver(std::unexpected(error_text(outcome.error())));
            if (auto* reply = std::get_if<protocol::ByteBuffer>(&*outcome)) return done->deliver(std::move(*reply));
            Ref coroutine = std::move(std::get<Ref>(*outcome));
            if (!locals) {
                close_unawaited(std::move(coroutine));
                return done->deliver(std::unexpected(std::move(locals.error())));
            }
            // The loop thread builds the reply from the value, attached as it
            // is; what it needs is copied, as it may outlive the request.
            schedule_on_loop(std::move(*locals), std::move(coroutine),
                             [done, registry = registry_, protocol = protocol_,
                              type = request.method->method.return_type, name = request.name,
                              seqid = request.seqid](PyObject* value) {
                                 if (!value) return done->deliver(std::unexpected(describe_and_clear_exception()));
                                 auto reply = build_reply_body(type, value, *registry, protocol, name, seqid);
                                 if (!reply) return done->deliver(std::unexpected(error_text(reply.error())));
                                 done->deliver(std::move(*reply));
                             });
        });
}

std::optional<bool> PyHandlerSide::http_callback_is_async() const noexcept {
    if (!http_) return std::nullopt;
    return http_->is_async;
}

std::expected<Ref, std::string> PyHandlerSide::call_http_callback(rpc::UniqueFd fd) {
    Ref module = Ref::steal(PyImport_ImportModule("socket"));
    Ref socket_class = module ? Ref::steal(PyObject_GetAttrString(module.get(), "socket")) : Ref();
    Ref kwargs = socket_class ? Ref::steal(PyDict_New()) : Ref();
    Ref fileno = kwargs ? Ref::steal(PyLong_FromLong(fd.get())) : Ref();
    if (!fileno || PyDict_SetItemString(kwargs.get(), "fileno", fileno.get()) < 0)
        return std::unexpected(describe_and_clear_exception());
    Ref sock = Ref::steal(PyObject_VectorcallDict(socket_class.get(), nullptr, 0, kwargs.get()));
    if (!sock) return std::unexpected(describe_and_clear_exception());
    fd.release();  // the socket object owns the descriptor now
    // A socket made from a descriptor reports blocking whatever the
    // descriptor's mode; asyncio's operations need it to say non-blocking.
    if (http_->is_async && !Ref::steal(PyObject_CallMethod(sock.get(), "setblocking", "O", Py_False)))
        return std::unexpected(describe_and_clear_exception());
    Ref result = Ref::steal(PyObject_CallOneArg(http_->handler.get(), sock.get()));
    if (!result) return std::unexpected(describe_and_clear_exception());
    return result;
}

asio::awaitable<std::optional<std::string>> PyHandlerSide::call_http(rpc::UniqueFd fd, rpc::BlockingPool& pool) {
    using Handed = std::expected<void, std::string>;
    std::expected<std::shared_ptr<const TaskLocals>, std::string> locals = nullptr;
    if (http_->is_async) locals = current_worker_python_locals();  // the loop of the worker that awaits
    auto handed = co_await on_pool<Handed>(
        pool, [this, fd = std::move(fd), locals = std::move(locals)](Done<Handed> done) mutable {
            auto returned = call_http_callback(std::move(fd));
            if (!returned) return done->deliver(std::unexpected(std::move(returned.error())));
            if (!http_->is_async) return done->deliver({});
            if (!locals) {
                close_unawaited(std::move(*returned));
                return done->deliver(std::unexpected(std::move(locals.error())));
            }
            schedule_on_loop(std::move(*locals), std::move(*returned), [done](PyObject* value) {
                if (!value) return done->deliver(std::unexpected(describe_and_clear_exception()));
                done->deliver({});
            });
        });
    if (!handed) co_return std::move(handed.error());
    co_return std::nullopt;
}

}  // namespace quillwire::python

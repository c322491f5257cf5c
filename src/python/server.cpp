/*
 * Implements the Python ThriftServer type, whose instances keep a service definition, transport
 * and protocol codes, a worker count, a struct registry, a shared run control and the registered
 * Python callables. The constructor and the property setters fill that state, and
 * register_handler, register_http_handler, clear_http_handler and set_parser change it under
 * exclusive use of the borrow flag; serve, stop, is_running and the getters take shared use. serve
 * claims the run control, copies the callables into a table usable from any thread, builds the run
 * options, prepares the run without the interpreter, checks for pending signals and only then
 * launches it. The garbage collector reaches the callables through traverse and clear.
 */
#include "python/server.h"

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "python/args.h"
#include "python/borrow.h"
#include "python/definitions.h"
#include "python/enums.h"
#include "python/handler.h"
#include "python/interp.h"
#include "python/method.h"
#include "python/parser.h"
#include "python/typeobj.h"
#include "rpc/server.h"

namespace quillwire::python {

namespace {

/// A registration as the object keeps it; serve copies it for the run.
struct Registered {
    Ref handler;
    // Recorded once, at registration, from inspect.iscoroutinefunction; serve uses the recorded
    // kind even if the callable's nature could now be judged differently.
    bool is_async = false;
};

// Every reader takes shared use of guard and every writer exclusive use, so a registration cannot
// change the maps while serve copies them.
struct ServerState {
    BorrowFlag guard;
    std::shared_ptr<const ServiceDef> service;
    // Defaults for a constructor call that names only the service: framed transport, binary
    // protocol, one worker.
    std::uint8_t transport = kTransportFramed;
    std::uint8_t protocol = kProtocolBinary;
    std::uint64_t workers = 1;
    std::shared_ptr<const StructRegistry> registry;
    // Shared with each run's options, so stop and is_running on this object reach a run that serve
    // has launched, also after serve has returned.
    std::shared_ptr<rpc::ServerControl> control;
    // One callable per method name; the transparent hash and equal_to<> allow lookups without
    // building a std::string.
    std::unordered_map<std::string, Registered, ast::StringHash, std::equal_to<>> handlers;
    std::optional<Registered> http;
};
using ServerObject = Object<ServerState>;

// The cast is unchecked: self must be an instance of this type, which every caller in this file
// receives as its own self.
ServerState& st(PyObject* self) { return ServerObject::from(self)->state; }

// ---- argument conversions shared by the constructor and the setters

Result<std::uint8_t> transport_arg(PyObject* v) {
    if (auto code = transport_code(v)) return *code;
    return fail(argument_error("transport", type_mismatch(v, "TransportType")));
}

Result<std::uint8_t> protocol_arg(PyObject* v) {
    if (auto code = protocol_code(v)) return *code;
    return fail(argument_error("protocol", type_mismatch(v, "ProtocolType")));
}

Result<std::uint64_t> workers_arg(PyObject* v) {
    // PyNumber_Index accepts ints and objects with __index__ and rejects floats, so workers=2.0
    // fails here with the argument named.
    Ref index = Ref::steal(PyNumber_Index(v));
    if (!index) return fail(argument_error("workers", Error::raised()));
    const unsigned long long n = PyLong_AsUnsignedLongLong(index.get());
    // A negative value makes PyLong_AsUnsignedLongLong raise OverflowError and return -1; that
    // exception is passed on as raised, without the argument name.
    if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return fail_raised();
    return static_cast<std::uint64_t>(n);
}

/// inspect.iscoroutinefunction(handler), imported afresh each time.
Result<bool> is_coroutine_function(PyObject* handler) {
    Ref inspect = Ref::steal(PyImport_ImportModule("inspect"));
    if (!inspect) return fail_raised();
    Ref result = Ref::steal(PyObject_CallMethod(inspect.get(), "iscoroutinefunction", "O", handler));
    if (!result) return fail_raised();
    return to_bool(result.get());
}

Ref none() { return Ref::borrow(Py_None); }

// ---- constructor

PyObject* server_new(PyTypeObject* tp, PyObject* args, PyObject* kwargs) noexcept {
    return guarded([&]() -> PyObject* {
        // Only the first name is required; an omitted optional argument leaves its slot null, and
        // the state keeps its default.
        static const Signature sig{"ThriftServer", {"service", "transport", "workers", "protocol"}, 1};
        auto parsed = parse_args(sig, args, kwargs);
        if (!parsed) return raise(parsed.error());
        const ServiceDef* service = service_def_of((*parsed)[0]);
        if (!service) return raise(argument_error("service", type_mismatch((*parsed)[0], "PyThriftService")));
        ServerState state;
        if (PyObject* t = (*parsed)[1]) {
            auto code = transport_arg(t);
            if (!code) return raise(code.error());
            state.transport = *code;
        }
        if (PyObject* w = (*parsed)[2]) {
            auto n = workers_arg(w);
            if (!n) return raise(n.error());
            state.workers = *n;
        }
        if (PyObject* p = (*parsed)[3]) {
            auto code = protocol_arg(p);
            if (!code) return raise(code.error());
            state.protocol = *code;
        }
        // The definition is copied, so each run reads its own unchanging copy, whatever later
        // happens to the Python service object.
        state.service = std::make_shared<const ServiceDef>(*service);
        // Starts from the registry built without a parser; set_parser replaces it for later
        // serves.
        state.registry = build_struct_registry(nullptr);
        state.control = std::make_shared<rpc::ServerControl>();
        // new_object moves the state in, which its static_assert requires to be nothrow.
        return to_python(new_object(tp, std::move(state)));
    });
}

// ---- serve, stop, is_running

const Signature serve_sig{"ThriftServer.serve", {"host", "port"}, 2};
const Signature stop_sig{"ThriftServer.stop", {}, 0};
const Signature is_running_sig{"ThriftServer.is_running", {}, 0};

Result<Ref> serve(PyObject* self, const Args& args) {
    ServerState& s = st(self);
    // Held until serve returns, so a registration re-entered from Python code during serve fails
    // instead of changing the state being copied.
    auto use = s.guard.shared();
    if (!use) return fail(use.error());
    auto host = to_str(args[0]);
    if (!host) return fail(argument_error("host", host.error()));
    // The port must fit 16 bits: 8080 passes, 70000 is refused with the argument named.
    auto port = to_int<std::uint16_t>(args[1]);
    if (!port) return fail(argument_error("port", port.error()));
    // Only one run per control: a second serve while a run holds the claim fails. Until options
    // take the claim, every failure path releases it by hand.
    auto claim = s.control->claim();
    if (!claim) return fail(Error::runtime("server already running"));

    rpc::RunOptions options;
    std::optional<std::uint64_t> mark;
    options.control = s.control;
    options.claim = *claim;
    // Any exception while the options are built (out of memory, for one) releases the claim before
    // it propagates, so the control is not left claimed by a run that never started.
    try {
        auto modules = ThreadModules::import();
        if (!modules) {
            s.control->release(*claim);
            return fail(modules.error());
        }
        HandlerTable handlers;
        // Copied as references usable on any thread; a registration made after serve returns does
        // not reach the running server.
        for (const auto& [name, entry] : s.handlers)
            handlers.emplace(name, RegisteredHandler{AnyThreadRef(entry.handler.copy()), entry.is_async,
                                                     entry.is_async && makes_coroutine_only(entry.handler.get())});
        std::optional<RegisteredHandler> http;
        if (s.http) http.emplace(AnyThreadRef(s.http->handler.copy()), s.http->is_async);
        options.host = std::string(*host);
        options.port = *port;
        options.service = s.service;
        options.registry = s.registry;
        options.transport = static_cast<protocol::TransportType>(s.transport);
        options.protocol = static_cast<protocol::ProtocolType>(s.protocol);
        options.workers = rpc::effective_workers(s.workers);
        // The handler side gets its own protocol code and registry reference, taken from the state
        // as it is now.
        options.side = std::make_shared<PyHandlerSide>(s.registry, s.protocol, std::move(handlers), std::move(http),
                                                       std::move(*modules));
        // A Ctrl+C from here on is counted for the run, which it ends at the
        // loop's first turn.
        if (auto since = rpc::SigintWatch::install()) options.sigints = *since;
        // The SIGINT count at install, or empty when install yields nothing; compared after launch
        // to tell a counted Ctrl+C from any other raised error.
        mark = options.sigints;
    } catch (...) {
        s.control->release(*claim);
        throw;
    }
    auto start_error = [](const rpc::StartError& e) {
        // Both stages become an OSError whose text names the stage that failed before the error
        // itself.
        const char* what = e.stage == rpc::StartError::Stage::Runtime ? "tokio runtime: " : "server thread: ";
        return fail(Error::os(what + e.error.to_string()));
    };
    // Worker threads attach as they start, and a run dropped unlaunched
    // joins them: both happen without the interpreter.
    auto starting = [&] {
        Detach detach;
        return rpc::prepare_run(std::move(options));
    }();
    if (!starting) return start_error(starting.error());
    // What a signal handler raised since serve began (a Ctrl+C, a time-out)
    // ends serve here, before the run prints or binds anything, and the
    // run is dropped.
    if (PyErr_CheckSignals() < 0) {
        // The pending exception is taken out before detaching and put back after the drop, so it
        // survives both and is what serve raises.
        Ref raised = Ref::steal(PyErr_GetRaisedException());
        {
            Detach detach;
            rpc::StartingRun dropped = std::move(*starting);
        }
        PyErr_SetRaisedException(raised.release());
        return fail_raised();
    }
    auto launched = [&] {
        Detach detach;
        return std::move(*starting).launch();
    }();
    // A launch error is reported the same way as a prepare error.
    if (!launched) return start_error(launched.error());
    // A handler that raised while the run started, or while this thread
    // waited for the interpreter again, ends serve too: a Ctrl+C counted
    // for the run ends it as Ctrl+C does, and for anything else the run is
    // stopped, so serve never raises with its run left serving.
    if (PyErr_CheckSignals() < 0) {
        // With mark 3 and the count still 3, the error was not a counted Ctrl+C, so the run is
        // stopped here; with the count at 4, the run ends by itself as for Ctrl+C.
        if (mark && rpc::SigintWatch::count() == *mark) s.control->stop(*claim);
        return fail_raised();
    }
    return none();
}

Result<Ref> stop(PyObject* self, const Args&) {
    auto use = st(self).guard.shared();
    if (!use) return fail(use.error());
    // Shared use suffices, so stop can be called while another call holds shared use, such as a
    // serve that is still starting.
    st(self).control->stop();
    return none();
}

Result<Ref> is_running(PyObject* self, const Args&) {
    auto use = st(self).guard.shared();
    if (!use) return fail(use.error());
    // Read from the shared control, so the answer follows the run itself rather than whether serve
    // is still executing.
    return Ref::borrow(st(self).control->running() ? Py_True : Py_False);
}

// ---- registration

const Signature register_handler_sig{"ThriftServer.register_handler", {"method_name", "handler"}, 2};
const Signature register_http_handler_sig{"ThriftServer.register_http_handler", {"handler"}, 1};
const Signature clear_http_handler_sig{"ThriftServer.clear_http_handler", {}, 0};
const Signature set_parser_sig{"ThriftServer.set_parser", {"parser"}, 1};

Result<Ref> register_handler(PyObject* self, const Args& args) {
    ServerState& s = st(self);
    auto use = s.guard.exclusive();
    if (!use) return fail(use.error());
    auto name = to_str(args[0]);
    if (!name) return fail(argument_error("method_name", name.error()));
    std::string key(*name);
    // The kind is found before the map changes, so a raising inspect call leaves the registration
    // as it was.
    auto is_async = is_coroutine_function(args[1]);
    if (!is_async) return fail(is_async.error());
    Registered entry{Ref::borrow(args[1]), *is_async};
    // The replaced callable is released after the map holds the new one.
    if (auto it = s.handlers.find(key); it != s.handlers.end()) {
        Registered old = std::exchange(it->second, std::move(entry));
        return none();
    }
    s.handlers.emplace(std::move(key), std::move(entry));
    return none();
}

Result<Ref> register_http_handler(PyObject* self, const Args& args) {
    ServerState& s = st(self);
    auto use = s.guard.exclusive();
    if (!use) return fail(use.error());
    auto is_async = is_coroutine_function(args[0]);
    if (!is_async) return fail(is_async.error());
    // The replaced callable is dropped only when old leaves scope, after s.http already holds the
    // new one, so a finaliser it runs sees the new registration.
    std::optional<Registered> old = std::exchange(s.http, Registered{Ref::borrow(args[0]), *is_async});
    return none();
}

Result<Ref> clear_http_handler(PyObject* self, const Args&) {
    ServerState& s = st(self);
    auto use = s.guard.exclusive();
    if (!use) return fail(use.error());
    std::optional<Registered> old = std::exchange(s.http, std::nullopt);
    return none();
}

Result<Ref> set_parser(PyObject* self, const Args& args) {
    ServerState& s = st(self);
    auto use = s.guard.exclusive();
    if (!use) return fail(use.error());
    auto registry = parser_struct_map(args[0]);
    if (!registry) return fail(argument_error("parser", registry.error()));
    // Takes effect at the next serve; a running run keeps the registry pointer copied into its
    // options.
    s.registry = std::move(*registry);
    return none();
}

// ---- properties

Result<Ref> get_workers(PyObject* self) {
    auto use = st(self).guard.shared();
    if (!use) return fail(use.error());
    Ref n = Ref::steal(PyLong_FromUnsignedLongLong(st(self).workers));
    if (!n) return fail_raised();
    return n;
}

Result<Ref> get_transport(PyObject* self) {
    auto use = st(self).guard.shared();
    if (!use) return fail(use.error());
    // Maps the stored code back to its enum member; a null result comes with an exception set.
    Ref m = transport_member(st(self).transport);
    if (!m) return fail_raised();
    return m;
}

Result<Ref> get_protocol(PyObject* self) {
    auto use = st(self).guard.shared();
    if (!use) return fail(use.error());
    Ref m = protocol_member(st(self).protocol);
    if (!m) return fail_raised();
    return m;
}

/// A setter: converts the value first, then stores it under exclusive use.
template <class T, Result<T> (*Convert)(PyObject*), T ServerState::*Member>
int setter(PyObject* self, PyObject* value, void*) noexcept {
    return guarded([&]() -> int {
        // A null value is a del of the property, which these properties do not support.
        if (!value) {
            set_error(Error::attribute("property has no deleter"));
            return -1;
        }
        auto v = Convert(value);
        if (!v) {
            set_error(v.error());
            return -1;
        }
        // Converted before exclusive use is taken, so Python code run by the conversion (an
        // __index__ method) does not run while the guard is held.
        auto use = st(self).guard.exclusive();
        if (!use) {
            set_error(use.error());
            return -1;
        }
        // For workers this is setter<std::uint64_t, workers_arg, &ServerState::workers>; the new
        // value applies from the next serve, which copies it into the run options.
        st(self).*Member = *v;
        return 0;
    });
}

// ---- garbage collection

int server_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    // Instances of a heap type hold a reference to their type (dealloc releases it), so traverse
    // reports it.
    Py_VISIT(Py_TYPE(self));
    for (const auto& [name, entry] : st(self).handlers) Py_VISIT(entry.handler.get());
    if (st(self).http) Py_VISIT(st(self).http->handler.get());
    return 0;
}

int server_clear(PyObject* self) noexcept {
    // Callables leave the object before they are dropped, since dropping
    // them may run finalisers.
    auto handlers = std::exchange(st(self).handlers, {});
    auto http = std::exchange(st(self).http, std::nullopt);
    return 0;
}

constexpr const char* kRegisterHttpHandlerDoc =
    "register_http_handler($self, handler)\n--\n\n"
    "Register a callback for plain HTTP requests arriving on the Thrift port.\n\n"
    "After `accept`, the server peeks at the first bytes of each connection. A\n"
    "connection whose bytes start with a common HTTP method and a space\n"
    "(`GET `, `POST `, `PUT `, `HEAD `, `DELETE `, `OPTIONS `, `CONNECT `,\n"
    "`PATCH `, `TRACE `) is handed to `handler(sock)` as a Python\n"
    "`socket.socket` made with `fileno=`, and is never decoded as Thrift; all\n"
    "other traffic is served as Thrift, unchanged.\n\n"
    "This lets health checks, metrics scrapes and manual checks with an HTTP\n"
    "client share the Thrift port.\n\n"
    "This is not an HTTP server: the callback reads and parses the request,\n"
    "writes the response and closes the socket itself. It may be a plain\n"
    "function or an `async def` function, told apart as for RPC handlers.";

// The arrays are static because the type keeps pointing at them for as long as it lives.
PyTypeObject* build_server_type() {
    static PyMethodDef methods[] = {
        method_def<serve_sig, serve>("serve", "serve($self, host, port)\n--\n\n"),
        method_def<stop_sig, stop>("stop", "stop($self)\n--\n\n"
                                           "Stop the running server (if any). This will notify the accept loop to exit\n"
                                           "and clear the `running` flag."),
        method_def<is_running_sig, is_running>("is_running", "is_running($self)\n--\n\n"),
        method_def<register_handler_sig, register_handler>("register_handler",
                                                           "register_handler($self, method_name, handler)\n--\n\n"),
        method_def<register_http_handler_sig, register_http_handler>("register_http_handler",
                                                                     kRegisterHttpHandlerDoc),
        method_def<clear_http_handler_sig, clear_http_handler>(
            "clear_http_handler",
            "clear_http_handler($self)\n--\n\nRemove the HTTP probe callback so all connections use Thrift only."),
        method_def<set_parser_sig, set_parser>("set_parser", "set_parser($self, parser)\n--\n\n"),
        {nullptr, nullptr, 0, nullptr},
    };
    static PyGetSetDef getset[] = {
        {"workers", &getter<get_workers>, &setter<std::uint64_t, workers_arg, &ServerState::workers>, nullptr,
         nullptr},
        {"transport", &getter<get_transport>, &setter<std::uint8_t, transport_arg, &ServerState::transport>,
         nullptr, nullptr},
        {"protocol", &getter<get_protocol>, &setter<std::uint8_t, protocol_arg, &ServerState::protocol>, nullptr,
         nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    static PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc<ServerState>)},
        {Py_tp_new, reinterpret_cast<void*>(&server_new)},
        {Py_tp_traverse, reinterpret_cast<void*>(&server_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(&server_clear)},
        {Py_tp_methods, methods},
        {Py_tp_getset, getset},
        {Py_tp_doc, const_cast<char*>("ThriftServer(service, transport=..., workers=1, protocol=...)\n--\n\n")},
        {0, nullptr},
    };
    // Py_TPFLAGS_HAVE_GC makes dealloc untrack the object before its state is destroyed and lets
    // the collector use server_traverse and server_clear.
    static PyType_Spec spec = {"builtins.ThriftServer", sizeof(ServerObject), 0, kClassFlags | Py_TPFLAGS_HAVE_GC,
                               slots};
    return type_from_spec(spec);
}

}  // namespace

PyTypeObject* thrift_server_type() noexcept {
    // Built once per process and returned borrowed; a failed build stores null, so the next call
    // tries to build again.
    static TypeCell cell{&build_server_type};
    return cell.get();
}

}  // namespace quillwire::python

// AsyncThriftClient: the asyncio client. Each method's synchronous part
// runs on the caller's thread; the network work runs on the bridge and
// settles a future of the caller's loop. Pending works share the link and
// the registry, never the Python object.
#include "python/client.h"

#include "python/aio.h"
#include "python/clients.h"
#include "rpc/connect.h"
#include "python/method.h"

namespace quillwire::python {

namespace {

// The link is held through shared_ptr so that each started work keeps its own reference to the
// connection.
struct AsyncClient {
    ClientCommon common;
    std::shared_ptr<rpc::AsyncLink> link;
    BridgeSeat bridge;  // runs all of this client's work
};

// Valid only for objects whose type stores an AsyncClient.
AsyncClient& st(PyObject* self) { return Object<AsyncClient>::from(self)->state; }

// Passed to call_result for its report of a call made on a link that is not open.
constexpr std::string_view kNotOpen = "AsyncThriftClient is not open; await client.open() first";

const Signature open_sig{"AsyncThriftClient.open", {}, 0};
const Signature close_sig{"AsyncThriftClient.close", {}, 0};
const Signature is_open_sig{"AsyncThriftClient.is_open", {}, 0};
// varkw is set, so every keyword other than method_name ends up in Args::extra_kwargs.
const Signature call_sig{"AsyncThriftClient.call", {"method_name"}, 1, true};
const Signature set_parser_sig{"AsyncThriftClient.set_parser", {"parser"}, 1};
const Signature aenter_sig{"AsyncThriftClient.__aenter__", {}, 0};
// All three parameters are required and ignored; the future gives None, which does not suppress an
// exception raised in the async with block.
const Signature aexit_sig{"AsyncThriftClient.__aexit__", {"_exc_type", "_exc_value", "_traceback"}, 3};

// Connects and stores the connection; the future gives `result` (None, or
// the client for __aenter__).
Result<Ref> start_open(PyObject* self, Ref result) {
    AsyncClient& c = st(self);
    std::shared_ptr<rpc::AsyncLink> link;
    std::string host, address;
    std::uint16_t port;
    {
        auto use = c.common.guard.shared();
        if (!use) return fail(std::move(use.error()));
        link = c.link;
        host = c.common.host;
        port = c.common.port;
        // The address text is made now because the callback that reports a connect failure runs
        // later, when the open work finishes.
        address = rpc::address_text(host, port);
    }
    // If the call cannot be created, its error becomes the method's exception and nothing starts.
    auto call = BridgeCall::create(c.bridge);
    if (!call) return fail(std::move(call.error()));
    (*call)->start(rpc::open_link(std::move(link), (*call)->io().get_executor(), std::move(host), port),
                   [address = std::move(address), result = AnyThreadRef(std::move(result))](
                       protocol::IoResult<void> opened) -> Result<Ref> {
                       if (!opened) return fail(connect_error(address, opened.error()));
                       // result was kept in an AnyThreadRef for the life of the work and turns
                       // back into a Ref here when the future settles.
                       return result.ref();
                   });
    // Returns the future at once; the connection happens only as the bridge runs the work.
    return (*call)->future();
}

// The close work captures only the link, and its future gives None.
Result<Ref> start_close(PyObject* self) {
    std::shared_ptr<rpc::AsyncLink> link;
    {
        auto use = st(self).common.guard.shared();
        if (!use) return fail(std::move(use.error()));
        link = st(self).link;
    }
    auto call = BridgeCall::create(st(self).bridge);
    if (!call) return fail(std::move(call.error()));
    (*call)->start(rpc::close_link(std::move(link)), []() -> Result<Ref> { return Ref::borrow(Py_None); });
    return (*call)->future();
}

Result<Ref> open_method(PyObject* self, const Args&) { return start_open(self, Ref::borrow(Py_None)); }
// __aenter__ resolves to the client itself, so "async with client as c" binds c to it.
Result<Ref> aenter_method(PyObject* self, const Args&) { return start_open(self, Ref::borrow(self)); }
Result<Ref> close_method(PyObject* self, const Args&) { return start_close(self); }
Result<Ref> aexit_method(PyObject* self, const Args&) { return start_close(self); }

Result<Ref> is_open_method(PyObject* self, const Args&) {
    auto use = st(self).common.guard.shared();
    if (!use) return fail(std::move(use.error()));
    // Answered at once from the link's current state, without the bridge; the docstring counts a
    // call in flight as open.
    return Ref::borrow(st(self).link->is_open_now() ? Py_True : Py_False);
}

Result<Ref> call_method(PyObject* self, const Args& args) {
    AsyncClient& c = st(self);
    std::shared_ptr<rpc::AsyncLink> link;
    Result<PreparedCall> prepared;
    {
        auto use = c.common.guard.shared();
        if (!use) return fail(std::move(use.error()));
        // prepare_call reads the shared client state, so it runs while the shared use is held.
        prepared = prepare_call(c.common, args);
        if (!prepared) return fail(std::move(prepared.error()));
        link = c.link;
    }
    auto call = BridgeCall::create(c.bridge);
    if (!call) return fail(std::move(call.error()));
    // The frame moves into the work; the rest of the call stays for decoding.
    protocol::ByteBuffer frame = std::move(prepared->frame);
    auto work = rpc::call_link(std::move(link), std::move(frame), prepared->transport, prepared->protocol,
                               prepared->method->oneway);
    (*call)->start(std::move(work), [p = std::move(*prepared)](rpc::CallOutcome outcome) -> Result<Ref> {
        return call_result(std::move(outcome), p, kNotOpen);
    });
    return (*call)->future();
}

// Uses the same helper as the blocking client, acting on the common state.
Result<Ref> set_parser_method(PyObject* self, const Args& args) { return set_parser(st(self).common, args); }

PyObject* client_new(PyTypeObject* tp, PyObject* args, PyObject* kwargs) noexcept {
    return guarded([&]() -> PyObject* {
        auto common = client_common("AsyncThriftClient", args, kwargs);
        if (!common) return raise(common.error());
        return to_python(
            new_object(tp, AsyncClient{std::move(*common), std::make_shared<rpc::AsyncLink>(), BridgeSeat()}));
    });
}

PyTypeObject* build_async_client_type() {
    // The tables are static because the type refers to them for as long as it exists.
    static PyMethodDef methods[] = {
        method_def<open_sig, open_method>("open", "open($self)\n--\n\n"),
        method_def<close_sig, close_method>("close", "close($self)\n--\n\n"),
        method_def<is_open_sig, is_open_method>(
            "is_open", "is_open($self)\n--\n\n"
                       "Returns `True` if the client currently holds an open TCP connection.\n"
                       "A concurrent in-flight call is also reported as open."),
        method_def<call_sig, call_method>("call", "call($self, method_name, **kwargs)\n--\n\n"),
        method_def<set_parser_sig, set_parser_method>("set_parser", "set_parser($self, parser)\n--\n\n"),
        method_def<aenter_sig, aenter_method>("__aenter__", "__aenter__($self)\n--\n\n"),
        method_def<aexit_sig, aexit_method>("__aexit__", "__aexit__($self, _exc_type, _exc_value, _traceback)\n--\n\n"),
        {nullptr, nullptr, 0, nullptr},
    };
    // The transport and protocol properties read the AsyncClient state.
    static PyGetSetDef getset[] = {
        transport_property<AsyncClient>(),
        protocol_property<AsyncClient>(),
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    static PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(&client_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc<AsyncClient>)},
        {Py_tp_methods, methods},
        {Py_tp_getset, getset},
        {Py_tp_doc, const_cast<char*>("AsyncThriftClient(service, host, port, transport=..., protocol=...)\n--\n\n"
                                      "An async Thrift client that exposes Python coroutines for `open`, `call`,\n"
                                      "and `close`. Backed by the shared pyo3-async-runtimes Tokio runtime.")},
        {0, nullptr},
    };
    // The instance size is that of Object<AsyncClient>, which holds the state inside the Python
    // object.
    static PyType_Spec spec = {"builtins.AsyncThriftClient", sizeof(Object<AsyncClient>), 0, kClassFlags, slots};
    return type_from_spec(spec);
}

}  // namespace

PyTypeObject* async_thrift_client_type() noexcept {
    // The language initialises the static cell once per process, with the builder; each call
    // returns the type that cell.get() gives.
    static TypeCell cell{&build_async_client_type};
    return cell.get();
}

}  // namespace quillwire::python

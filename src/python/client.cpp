// ThriftClient: the blocking client. Every network step runs on the
// caller's thread with the interpreter released.
#include "python/client.h"

#include <system_error>

#include "python/clients.h"
#include "python/interp.h"
#include "python/method.h"
#include "rpc/connect.h"

namespace quillwire::python {

namespace {

struct BlockingClient {
    ClientCommon common;
    std::unique_ptr<rpc::BlockingLink> link;
};

BlockingClient& st(PyObject* self) { return Object<BlockingClient>::from(self)->state; }

constexpr std::string_view kNotOpen = "ThriftClient is not open; call client.open() first";

// A method that needs the connection's lock, called by a signal handler
// that runs inside a call of the same thread, which holds that lock.
Error busy_error() { return Error::runtime("ThriftClient is busy with a call on this thread"); }

// Runs the program's signal handlers when a wait of the calling thread is
// interrupted by a signal, as Python's own sockets do (PEP 475): the wait
// goes on unless a handler raised, and what it raised is kept for the
// caller, who raises it once attached again.
class SignalHandlers {
public:
    SignalHandlers(Detach& detach, Ref& raised) noexcept : detach_(detach), raised_(raised) {}

    bool operator()() {
        // A thread still waiting while the interpreter finalizes stays out.
        if (interpreter_finalizing()) return true;
        return detach_.attached([&] {
            if (PyErr_CheckSignals() == 0) return true;
            raised_ = Ref::steal(PyErr_GetRaisedException());
            return false;
        });
    }

private:
    Detach& detach_;
    Ref& raised_;
};

// Raises what a signal handler raised during a wait, if anything; attached.
bool reraise(Ref& raised) noexcept {
    if (!raised) return false;
    PyErr_SetRaisedException(raised.release());
    return true;
}

const Signature open_sig{"ThriftClient.open", {}, 0};
const Signature close_sig{"ThriftClient.close", {}, 0};
const Signature is_open_sig{"ThriftClient.is_open", {}, 0};
const Signature call_sig{"ThriftClient.call", {"method_name"}, 1, true};
const Signature set_parser_sig{"ThriftClient.set_parser", {"parser"}, 1};
const Signature enter_sig{"ThriftClient.__enter__", {}, 0};
const Signature exit_sig{"ThriftClient.__exit__", {"_exc_type", "_exc_value", "_traceback"}, 3};

Result<void> open_link(BlockingClient& c) {
    if (c.link->busy_here()) return fail(busy_error());
    protocol::IoResult<void> opened;
    Ref raised;
    {
        Detach detach;
        SignalHandlers handlers(detach, raised);
        opened = c.link->open(c.common.host, c.common.port, protocol::InterruptCheck(handlers));
    }
    if (reraise(raised)) return fail_raised();
    if (!opened) return fail(connect_error(rpc::address_text(c.common.host, c.common.port), opened.error()));
    return {};
}

void close_link(BlockingClient& c) {
    Detach detach;
    c.link->close();
}

Result<Ref> open_method(PyObject* self, const Args&) {
    auto use = st(self).common.guard.shared();
    if (!use) return fail(std::move(use.error()));
    if (auto r = open_link(st(self)); !r) return fail(std::move(r.error()));
    return Ref::borrow(Py_None);
}

Result<Ref> close_method(PyObject* self, const Args&) {
    auto use = st(self).common.guard.shared();
    if (!use) return fail(std::move(use.error()));
    if (st(self).link->busy_here()) return fail(busy_error());
    close_link(st(self));
    return Ref::borrow(Py_None);
}

Result<Ref> is_open_method(PyObject* self, const Args&) {
    auto use = st(self).common.guard.shared();
    if (!use) return fail(std::move(use.error()));
    // A call of this thread holds the connection (this is a signal handler
    // inside it): open, as for the asynchronous client's calls in flight.
    if (st(self).link->busy_here()) return Ref::borrow(Py_True);
    std::optional<bool> open = st(self).link->try_is_open();
    if (!open) {
        Detach detach;  // a call holds the lock: wait for it without the interpreter
        open = st(self).link->is_open();
    }
    return Ref::borrow(*open ? Py_True : Py_False);
}

Result<Ref> call_method(PyObject* self, const Args& args) {
    BlockingClient& c = st(self);
    auto use = c.common.guard.shared();
    if (!use) return fail(std::move(use.error()));
    auto prepared = prepare_call(c.common, args);
    if (!prepared) return fail(std::move(prepared.error()));
    if (c.link->busy_here()) return fail(busy_error());
    rpc::CallOutcome outcome;
    Ref raised;
    {
        Detach detach;
        SignalHandlers handlers(detach, raised);
        outcome = c.link->call(prepared->frame.span(), prepared->transport, prepared->protocol,
                               prepared->method->oneway, protocol::InterruptCheck(handlers));
    }
    if (reraise(raised)) return fail_raised();
    return call_result(std::move(outcome), *prepared, kNotOpen);
}

Result<Ref> set_parser_method(PyObject* self, const Args& args) { return set_parser(st(self).common, args); }

Result<Ref> enter_method(PyObject* self, const Args& args) {
    if (auto r = open_method(self, args); !r) return r;
    return Ref::borrow(self);
}

Result<Ref> exit_method(PyObject* self, const Args& args) { return close_method(self, args); }

PyObject* client_new(PyTypeObject* tp, PyObject* args, PyObject* kwargs) noexcept {
    return guarded([&]() -> PyObject* {
        auto common = client_common("ThriftClient", args, kwargs);
        if (!common) return raise(common.error());
        std::unique_ptr<rpc::BlockingLink> link;
        try {
            link = std::make_unique<rpc::BlockingLink>();
        } catch (const std::system_error& e) {
            return raise(Error::os(std::string("tokio runtime: ") + e.what()));
        }
        return to_python(new_object(tp, BlockingClient{std::move(*common), std::move(link)}));
    });
}

PyTypeObject* build_client_type() {
    static PyMethodDef methods[] = {
        method_def<open_sig, open_method>("open", "open($self)\n--\n\nConnects to the server, replacing any open connection."),
        method_def<close_sig, close_method>("close", "close($self)\n--\n\nCloses the connection, if any."),
        method_def<is_open_sig, is_open_method>("is_open", "is_open($self)\n--\n\nWhether a connection is held."),
        method_def<call_sig, call_method>("call", "call($self, method_name, **kwargs)\n--\n\n"
                                           "Calls a remote method and returns its decoded result."),
        method_def<set_parser_sig, set_parser_method>("set_parser", "set_parser($self, parser)\n--\n\n"),
        method_def<enter_sig, enter_method>("__enter__", "__enter__($self)\n--\n\n"),
        method_def<exit_sig, exit_method>("__exit__", "__exit__($self, _exc_type, _exc_value, _traceback)\n--\n\n"),
        {nullptr, nullptr, 0, nullptr},
    };
    static PyGetSetDef getset[] = {
        transport_property<BlockingClient>(),
        protocol_property<BlockingClient>(),
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    static PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(&client_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc<BlockingClient>)},
        {Py_tp_methods, methods},
        {Py_tp_getset, getset},
        {Py_tp_doc, const_cast<char*>("ThriftClient(service, host, port, transport=..., protocol=...)\n--\n\n"
                                      "A blocking Thrift client over TCP for one service.")},
        {0, nullptr},
    };
    static PyType_Spec spec = {"builtins.ThriftClient", sizeof(Object<BlockingClient>), 0, kClassFlags, slots};
    return type_from_spec(spec);
}

}  // namespace

PyTypeObject* thrift_client_type() noexcept {
    static TypeCell cell{&build_client_type};
    return cell.get();
}

}  // namespace quillwire::python

#include "python/aio.h"

#include <asio/post.hpp>

#include "rpc/bridge.h"

namespace quillwire::python {

namespace {

constexpr const char* kCapsuleName = "quillwire.bridge_call";

// Runs on the loop's thread: sets the future unless it is done already
// (cancelled), after taking the cancel hook off so that it is not called.
// Arguments: future, hook, failed, value.
PyObject* settle_future(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept;
// Called with the future when it is done; a cancelled future cancels the work.
PyObject* cancel_hook(PyObject* capsule, PyObject* future) noexcept;

PyMethodDef settle_def = {"_quillwire_settle", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&settle_future)),
                          METH_FASTCALL, nullptr};
PyMethodDef hook_def = {"_quillwire_cancel", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&cancel_hook)),
                        METH_O, nullptr};

// Objects the bridge calls by name, made once per process and kept.
struct Names {
    PyObject* get_running_loop;
    PyObject* settle;
    PyObject* context_kwnames;  // ("context",)
    PyObject* create_future;
    PyObject* call_soon_threadsafe;
    PyObject* add_done_callback;
    PyObject* remove_done_callback;
    PyObject* done;
    PyObject* cancelled;
    PyObject* set_result;
    PyObject* set_exception;
};

const Names* names() noexcept {
    static std::atomic<const Names*> made{nullptr};
    static PyMutex lock{};
    if (const Names* n = made.load(std::memory_order_acquire)) return n;
    PyMutex_Lock(&lock);
    const Names* n = made.load(std::memory_order_relaxed);
    if (!n) {
        auto* fresh = new (std::nothrow) Names{};
        bool ok = fresh != nullptr;
        auto intern = [&](PyObject*& slot, const char* text) {
            if (ok) ok = (slot = PyUnicode_InternFromString(text)) != nullptr;
        };
        if (ok) ok = (fresh->get_running_loop = PyImport_ImportModuleAttrString("asyncio", "get_running_loop"));
        if (ok) ok = (fresh->settle = PyCFunction_New(&settle_def, nullptr));
        if (ok) ok = (fresh->context_kwnames = Py_BuildValue("(s)", "context"));
        intern(fresh->create_future, "create_future");
        intern(fresh->call_soon_threadsafe, "call_soon_threadsafe");
        intern(fresh->add_done_callback, "add_done_callback");
        intern(fresh->remove_done_callback, "remove_done_callback");
        intern(fresh->done, "done");
        intern(fresh->cancelled, "cancelled");
        intern(fresh->set_result, "set_result");
        intern(fresh->set_exception, "set_exception");
        // A failed attempt leaks what it made; the next call tries again.
        if (ok) made.store(n = fresh, std::memory_order_release);
    }
    PyMutex_Unlock(&lock);
    return n;
}

// True, False, or nothing with an exception set.
std::optional<bool> ask(PyObject* future, PyObject* method) {
    Ref r = Ref::steal(PyObject_CallMethodNoArgs(future, method));
    if (!r) return std::nullopt;
    int t = PyObject_IsTrue(r.get());
    if (t < 0) return std::nullopt;
    return t != 0;
}

PyObject* settle_future(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
    return guarded([&]() -> PyObject* {
        const Names* n = names();
        if (!n || nargs != 4) return nullptr;
        PyObject *future = args[0], *hook = args[1], *value = args[3];
        auto done = ask(future, n->done);
        if (!done) return nullptr;
        if (*done) Py_RETURN_NONE;
        Ref removed = Ref::steal(PyObject_CallMethodOneArg(future, n->remove_done_callback, hook));
        if (!removed) return nullptr;
        PyObject* setter = args[2] == Py_True ? n->set_exception : n->set_result;
        return PyObject_CallMethodOneArg(future, setter, value);
    });
}

PyObject* cancel_hook(PyObject* capsule, PyObject* future) noexcept {
    return guarded([&]() -> PyObject* {
        const Names* n = names();
        if (!n) return nullptr;
        auto cancelled = ask(future, n->cancelled);
        if (!cancelled) return nullptr;
        if (*cancelled) {
            auto* weak = static_cast<std::weak_ptr<BridgeCall>*>(PyCapsule_GetPointer(capsule, kCapsuleName));
            if (!weak) return nullptr;
            if (auto call = weak->lock()) call->cancel();
        }
        Py_RETURN_NONE;
    });
}

void drop_weak(PyObject* capsule) noexcept {
    delete static_cast<std::weak_ptr<BridgeCall>*>(PyCapsule_GetPointer(capsule, kCapsuleName));
}

void bridge_thread(asio::io_context& io) {
    ThreadStateKeeper keep;
    // Handlers do not throw; should one, the thread goes on serving.
    for (;;) {
        try {
            io.run();
            return;
        } catch (...) {
        }
    }
}

}  // namespace

asio::io_context& bridge_io() { return rpc::bridge_context(&bridge_thread); }

Result<std::shared_ptr<BridgeCall>> BridgeCall::create() {
    const Names* n = names();
    if (!n) return fail_raised();
    Ref loop = Ref::steal(PyObject_CallNoArgs(n->get_running_loop));
    if (!loop) return fail_raised();
    Ref future = Ref::steal(PyObject_CallMethodNoArgs(loop.get(), n->create_future));
    if (!future) return fail_raised();
    Ref context = Ref::steal(PyContext_CopyCurrent());
    if (!context) return fail_raised();
    auto call = std::make_shared<BridgeCall>(bridge_io());
    auto weak = std::make_unique<std::weak_ptr<BridgeCall>>(call);
    Ref capsule = Ref::steal(PyCapsule_New(weak.get(), kCapsuleName, &drop_weak));
    if (!capsule) return fail_raised();
    weak.release();  // the capsule owns it now
    Ref hook = Ref::steal(PyCFunction_New(&hook_def, capsule.get()));
    if (!hook) return fail_raised();
    Ref added = Ref::steal(PyObject_CallMethodOneArg(future.get(), n->add_done_callback, hook.get()));
    if (!added) return fail_raised();
    call->loop_ = AnyThreadRef(std::move(loop));
    call->future_ = AnyThreadRef(std::move(future));
    call->context_ = AnyThreadRef(std::move(context));
    call->hook_ = AnyThreadRef(std::move(hook));
    return call;
}

void BridgeCall::cancel() {
    cancelled_.store(true, std::memory_order_release);
    asio::post(strand_, [self = shared_from_this()] {
        if (!self->finished_) self->signal_.emit(asio::cancellation_type::terminal);
    });
}

Result<Ref> BridgeCall::fault(std::exception_ptr e) noexcept {
    try {
        std::rethrow_exception(e);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& x) {
        raise_panic(x.what());
    } catch (...) {
        raise_panic("unknown internal error");
    }
    return fail_raised();
}

void BridgeCall::deliver(Result<Ref> outcome) noexcept {
    const Names* n = names();
    if (!n) {
        PyErr_Clear();
        return;
    }
    bool failed = !outcome;
    Ref value;
    if (outcome) {
        value = std::move(*outcome);
    } else {
        set_error(outcome.error());
        value = Ref::steal(PyErr_GetRaisedException());
    }
    if (!value) {
        PyErr_Clear();
        return;
    }
    PyObject* args[] = {loop_.get(),  n->settle,  future_.get(), hook_.get(),
                        failed ? Py_True : Py_False, value.get(), context_.get()};
    Ref sent = Ref::steal(PyObject_VectorcallMethod(n->call_soon_threadsafe, args, 6, n->context_kwnames));
    // A loop that is closed (or failing) has nobody left to tell.
    if (!sent) PyErr_Clear();
}

void BridgeCall::release() noexcept {
    loop_.reset();
    future_.reset();
    context_.reset();
    hook_.reset();
}

}  // namespace quillwire::python

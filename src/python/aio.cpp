#include "python/aio.h"

#include <pthread.h>
#include <sys/prctl.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include <asio/post.hpp>

#include "rpc/bridge.h"

namespace quillwire::python {

namespace {

constexpr const char* kCapsuleName = "quillwire.bridge_call";

// Runs on a loop's thread: settles the loop's finished works.
PyObject* drain(PyObject*, PyObject* loop) noexcept;
// Called with the future when it is done; a cancelled future cancels the work.
PyObject* cancel_hook(PyObject* capsule, PyObject* future) noexcept;

PyMethodDef drain_def = {"_quillwire_drain", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&drain)),
                         METH_O, nullptr};
PyMethodDef hook_def = {"_quillwire_cancel", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&cancel_hook)),
                        METH_O, nullptr};

// Objects the bridge calls by name, made once per process and kept.
struct Names {
    Ref get_running_loop;
    Ref drain;
    Ref create_future;
    Ref call_soon_threadsafe;
    Ref add_done_callback;
    Ref remove_done_callback;
    Ref done;
    Ref cancelled;
    Ref set_result;
    Ref set_exception;
};

// Made on first use with no lock held (the import may let other threads
// run, and one of them fork): a caller that loses the race to publish
// drops its own set. Null with an exception set when making them failed.
const Names* names() noexcept {
    static std::atomic<const Names*> made{nullptr};
    if (const Names* n = made.load(std::memory_order_acquire)) return n;
    std::unique_ptr<Names> fresh(new (std::nothrow) Names{});
    if (!fresh) {
        PyErr_NoMemory();
        return nullptr;
    }
    fresh->get_running_loop = Ref::steal(PyImport_ImportModuleAttrString("asyncio", "get_running_loop"));
    if (!fresh->get_running_loop) return nullptr;
    fresh->drain = Ref::steal(PyCFunction_New(&drain_def, nullptr));
    if (!fresh->drain) return nullptr;
    for (auto [slot, text] : {std::pair{&Names::create_future, "create_future"},
                              {&Names::call_soon_threadsafe, "call_soon_threadsafe"},
                              {&Names::add_done_callback, "add_done_callback"},
                              {&Names::remove_done_callback, "remove_done_callback"},
                              {&Names::done, "done"},
                              {&Names::cancelled, "cancelled"},
                              {&Names::set_result, "set_result"},
                              {&Names::set_exception, "set_exception"}}) {
        Ref& r = (*fresh).*slot;
        r = Ref::steal(PyUnicode_InternFromString(text));
        if (!r) return nullptr;
    }
    const Names* expected = nullptr;
    if (made.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel)) return fresh.release();
    return expected;
}

// True, False, or nothing with an exception set.
std::optional<bool> ask(PyObject* future, PyObject* method) {
    Ref r = Ref::steal(PyObject_CallMethodNoArgs(future, method));
    if (!r) return std::nullopt;
    const int t = PyObject_IsTrue(r.get());
    if (t < 0) return std::nullopt;
    return t != 0;
}

// Finished works by loop, waiting for that loop's thread. An entry exists
// only while its works hold a reference to the loop, so the key stays valid.
struct Outbox {
    std::mutex mutex;
    std::unordered_map<PyObject*, std::vector<std::shared_ptr<BridgeCall>>> pending;

    std::vector<std::shared_ptr<BridgeCall>> take(PyObject* loop) {
        std::vector<std::shared_ptr<BridgeCall>> batch;
        std::lock_guard lock(mutex);
        if (auto it = pending.find(loop); it != pending.end()) {
            batch = std::move(it->second);
            pending.erase(it);
        }
        return batch;
    }
};

// Never destroyed: bridge threads may outlive everything.
std::atomic<Outbox*> g_outbox{nullptr};

// A forked child starts an empty outbox: the parent's may hold batches that
// no drain will ever be asked for in the child, and a lock a thread of the
// parent held.
void forget_outbox_in_child() noexcept { g_outbox.store(nullptr); }

Outbox& outbox() {
    Outbox* box = g_outbox.load();
    if (!box) {
        auto* fresh = new Outbox;
        if (g_outbox.compare_exchange_strong(box, fresh)) box = fresh;
        else delete fresh;
    }
    return *box;
}

PyObject* drain(PyObject*, PyObject* loop) noexcept {
    return guarded([&]() -> PyObject* {
        for (auto& call : outbox().take(loop)) call->settle();
        Py_RETURN_NONE;
    });
}

PyObject* cancel_hook(PyObject* capsule, PyObject* future) noexcept {
    return guarded([&]() -> PyObject* {
        const Names* n = names();
        if (!n) return nullptr;
        auto cancelled = ask(future, n->cancelled.get());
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
    // Named for itself, not after the thread that happened to start it.
    ::prctl(PR_SET_NAME, "quillwire-io");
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

int register_outbox_fork_hook() noexcept { return ::pthread_atfork(nullptr, nullptr, &forget_outbox_in_child); }

Result<asio::io_context*> BridgeSeat::for_loop(PyObject* loop) {
    std::size_t index = index_.load(std::memory_order_relaxed);
    if (index == kUnset) {
        const std::size_t mine = std::hash<const void*>{}(loop) >> 4;  // heap objects are 16-byte aligned
        index_.compare_exchange_strong(index, mine, std::memory_order_relaxed);
        index = index_.load(std::memory_order_relaxed);
    }
    auto io = rpc::bridge_context(index, &bridge_thread);
    if (!io) return fail(Error::os("tokio runtime: " + io.error().to_string()));
    return *io;
}

Result<std::shared_ptr<BridgeCall>> BridgeCall::create(BridgeSeat& seat) {
    const Names* n = names();
    if (!n) return fail_raised();
    Ref loop = Ref::steal(PyObject_CallNoArgs(n->get_running_loop.get()));
    if (!loop) return fail_raised();
    Ref future = Ref::steal(PyObject_CallMethodNoArgs(loop.get(), n->create_future.get()));
    if (!future) return fail_raised();
    Ref context = Ref::steal(PyContext_CopyCurrent());
    if (!context) return fail_raised();
    auto io = seat.for_loop(loop.get());
    if (!io) return fail(io.error());
    auto call = std::make_shared<BridgeCall>(**io);
    auto weak = std::make_unique<std::weak_ptr<BridgeCall>>(call);
    Ref capsule = Ref::steal(PyCapsule_New(weak.get(), kCapsuleName, &drop_weak));
    if (!capsule) return fail_raised();
    weak.release();  // the capsule owns it now
    Ref hook = Ref::steal(PyCFunction_New(&hook_def, capsule.get()));
    if (!hook) return fail_raised();
    Ref added = Ref::steal(PyObject_CallMethodOneArg(future.get(), n->add_done_callback.get(), hook.get()));
    if (!added) return fail_raised();
    call->loop_ = AnyThreadRef(std::move(loop));
    call->future_ = AnyThreadRef(std::move(future));
    call->context_ = AnyThreadRef(std::move(context));
    call->hook_ = AnyThreadRef(std::move(hook));
    return call;
}

void BridgeCall::cancel() {
    asio::post(io_, [self = shared_from_this()] {
        if (!self->finished_) self->signal_.emit(asio::cancellation_type::terminal);
    });
}

Result<Ref> BridgeCall::fault(std::exception_ptr e) noexcept {
    guarded([&]() -> PyObject* { std::rethrow_exception(e); });  // raises it as the boundary does
    return fail_raised();
}

void BridgeCall::queue_for_loop(std::shared_ptr<BridgeCall> call) noexcept {
    Outbox& box = outbox();
    PyObject* loop = call->loop_.get();
    asio::io_context& io = call->io_;
    bool first = false;
    try {
        std::lock_guard lock(box.mutex);
        auto& batch = box.pending[loop];
        first = batch.empty();
        batch.push_back(std::move(call));
    } catch (const std::bad_alloc&) {
        return;  // out of memory: the work is dropped unsettled, its references released as it goes
    }
    if (!first) return;  // a drain is asked for already
    // Asked after what is already queued on this thread, such as the next
    // call's request, so that waiting for the interpreter overlaps the
    // network. The queued works keep the loop alive until it drains them.
    try {
        asio::post(io, [loop] { ask_for_drain(loop); });
    } catch (const std::bad_alloc&) {
        ask_for_drain(loop);
    }
}

void BridgeCall::ask_for_drain(PyObject* loop) noexcept {
    Attach attach;
    if (!attach.ok()) return;  // finalizing: leave every Python object alone
    if (const Names* n = names()) {
        PyObject* args[] = {loop, n->drain.get(), loop};
        if (Ref asked = Ref::steal(PyObject_VectorcallMethod(n->call_soon_threadsafe.get(), args, 3, nullptr))) return;
    }
    // A closed loop has nobody left to tell: its works are dropped here, attached.
    PyErr_Clear();
    outbox().take(loop);
}

void BridgeCall::settle() noexcept {
    const Names* n = names();
    std::optional<bool> done = n ? ask(future_.get(), n->done.get()) : std::nullopt;
    if (done && !*done) {
        if (PyContext_Enter(context_.get()) == 0) {
            Result<Ref> outcome = [&]() -> Result<Ref> {
                try {
                    return result_();
                } catch (...) {
                    return fault(std::current_exception());
                }
            }();
            Ref value;
            const bool failed = !outcome;
            if (outcome) {
                value = std::move(*outcome);
            } else {
                set_error(outcome.error());
                value = Ref::steal(PyErr_GetRaisedException());
            }
            // The hook comes off first, so that setting the future does not call it.
            Ref removed =
                Ref::steal(PyObject_CallMethodOneArg(future_.get(), n->remove_done_callback.get(), hook_.get()));
            PyObject* setter = (failed ? n->set_exception : n->set_result).get();
            Ref set;
            if (removed && value) set = Ref::steal(PyObject_CallMethodOneArg(future_.get(), setter, value.get()));
            if (!set) PyErr_WriteUnraisable(future_.get());
            if (PyContext_Exit(context_.get()) < 0) PyErr_WriteUnraisable(context_.get());
        }
    }
    if (PyErr_Occurred()) PyErr_WriteUnraisable(future_.get());
    result_ = nullptr;
    loop_.reset();
    future_.reset();
    context_.reset();
    hook_.reset();
}

}  // namespace quillwire::python

#include "python/worker_loops.h"

#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cxxabi.h>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "python/args.h"
#include "python/errors.h"
#include "rpc/handler_side.h"
#include "rpc/status.h"
#include "rpc/thread.h"

namespace quillwire::python {

namespace {
struct Running;
}

struct TaskLocals : std::enable_shared_from_this<TaskLocals> {
    AnyThreadRef loop;
    AnyThreadRef context;               // copied on the loop thread when the loop was made
    AnyThreadRef call_soon_threadsafe;  // the loop's bound method
    AnyThreadRef get_task_factory;      // the loop's bound method
    AnyThreadRef ensure_future;         // asyncio.ensure_future
    AnyThreadRef task_type;             // asyncio.Task
    AnyThreadRef drain;                 // runs the queued work, on the loop thread
    AnyThreadRef context_kwnames;       // ("context",)
    AnyThreadRef loop_kwnames;          // ("loop",)
    // Written once the loop watches it; -1 when the loop cannot watch a
    // descriptor, and work is then announced with call_soon_threadsafe.
    int wake_fd = -1;
    // Set by the stop hook before it asks the loop to stop.
    mutable std::atomic<bool> stop_requested{false};

    // Work queued for the loop, and work whose task runs there.
    mutable std::mutex mutex;
    mutable std::vector<std::unique_ptr<LoopWork>> inbox;
    mutable bool closed = false;
    mutable std::unordered_set<Running*> running;

    TaskLocals() = default;
    TaskLocals(const TaskLocals&) = delete;
    TaskLocals& operator=(const TaskLocals&) = delete;
    ~TaskLocals() {
        if (wake_fd >= 0) ::close(wake_fd);
        // One attach for all of them; once the gate is closed they leak.
        Attach attach;
        if (!attach.ok()) return;
        loop.reset(), context.reset(), call_soon_threadsafe.reset(), get_task_factory.reset();
        ensure_future.reset(), task_type.reset(), drain.reset(), context_kwnames.reset(), loop_kwnames.reset();
    }
};

namespace {

constexpr const char* kLoopThreadName = "quillwire-pyo3-python-loop";  // the OS keeps 15 bytes
constexpr const char* kNotBound = "python asyncio loop is not bound to the current tokio worker thread";
constexpr const char* kExitedEarly = "python loop thread exited before initialization";
constexpr const char* kPanicked = "python loop thread panicked";
constexpr const char* kLoopClosed = "RuntimeError: Event loop is closed";

// Work whose task runs on the loop, held by the task's done callback.
struct Running {
    std::weak_ptr<const TaskLocals> locals;  // a task may outlive its loop's locals
    std::unique_ptr<LoopWork> work;
    bool finished = false;  // delivered already, or dropped with its loop

    Running(const TaskLocals& l, std::unique_ptr<LoopWork> w) : locals(l.weak_from_this()), work(std::move(w)) {
        std::lock_guard lock(l.mutex);
        l.running.insert(this);
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    // Freed with the callback, attached, on whichever thread drops it.
    ~Running() {
        if (auto l = locals.lock()) {
            std::lock_guard lock(l->mutex);
            l->running.erase(this);
        }
    }
};

using LocalsOrError = std::expected<std::shared_ptr<const TaskLocals>, std::string>;

// What a loop thread shares with the runtime thread that started it: the
// capacity-1 hand-over of its task locals at start, and the text of a fault
// that ended it.
class LoopLink {
public:
    void send(LocalsOrError message) {
        std::lock_guard lock(mutex_);
        message_ = std::move(message);
        ready_.notify_all();
    }
    /// The loop thread has ended or will send nothing more.
    void close() noexcept {
        std::lock_guard lock(mutex_);
        closed_ = true;
        ready_.notify_all();
    }
    /// Waits for the message; nothing when the thread ended without one.
    std::optional<LocalsOrError> receive() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return message_ || closed_; });
        return std::exchange(message_, std::nullopt);
    }
    void set_fault(std::string text) {
        std::lock_guard lock(mutex_);
        fault_ = std::move(text);
    }
    std::optional<std::string> fault() {
        std::lock_guard lock(mutex_);
        return fault_;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::optional<LocalsOrError> message_;
    bool closed_ = false;
    std::optional<std::string> fault_;
};

// A runtime thread's loop: its task locals and its loop thread.
struct WorkerPythonAsyncio {
    std::shared_ptr<const TaskLocals> locals;
    std::thread thread;
    std::shared_ptr<LoopLink> link;

    WorkerPythonAsyncio(std::shared_ptr<const TaskLocals> l, std::thread t, std::shared_ptr<LoopLink> k) noexcept
        : locals(std::move(l)), thread(std::move(t)), link(std::move(k)) {}
    WorkerPythonAsyncio(WorkerPythonAsyncio&&) noexcept = default;
    WorkerPythonAsyncio& operator=(WorkerPythonAsyncio&&) = delete;
    // A record dropped without the stop hook leaves its loop thread running.
    ~WorkerPythonAsyncio() {
        if (thread.joinable()) thread.detach();
    }
};

thread_local std::optional<WorkerPythonAsyncio> worker_py_asyncio;
thread_local std::optional<ThreadStateKeeper> kept_state;

Ref call(PyObject* obj, const char* method, PyObject* arg = nullptr) {
    return Ref::steal(arg ? PyObject_CallMethod(obj, method, "O", arg) : PyObject_CallMethod(obj, method, nullptr));
}

/// Prints the current exception with the interpreter's own error printing.
void print_loop_error() noexcept {
    // A SystemExit or KeyboardInterrupt raised by a coroutine is shown, not
    // obeyed: a loop thread never ends the process, nor makes it end as
    // interrupted (the interpreter's printing of a KeyboardInterrupt does).
    if (!PyErr_ExceptionMatches(PyExc_Exception)) {
        Ref exc = Ref::steal(PyErr_GetRaisedException());
        PyErr_DisplayException(exc.get());
        return;
    }
    PyErr_PrintEx(0);
}

// ---------------------------------------------------------------- running work

/// Hands on the outcomes of finished work without the interpreter, then
/// frees the work attached.
void deliver_all(std::vector<std::unique_ptr<LoopWork>>& finished) noexcept {
    if (finished.empty()) return;
    {
        Detach detach;
        for (auto& w : finished) w->deliver();
    }
    finished.clear();
}

constexpr const char* kRunningCapsule = "quillwire.loop_work";

void free_running(PyObject* capsule) {
    delete static_cast<Running*>(PyCapsule_GetPointer(capsule, kRunningCapsule));
}

PyObject* work_done(PyObject* capsule, PyObject* task) noexcept {
    return guarded([&]() -> PyObject* {
        auto* r = static_cast<Running*>(PyCapsule_GetPointer(capsule, kRunningCapsule));
        if (!r || r->finished) Py_RETURN_NONE;
        Ref value = call(task, "result");
        r->work->end(value.get());
        r->finished = true;
        Detach detach;
        r->work->deliver();
        Py_RETURN_NONE;
    });
}

PyMethodDef work_done_def{"quillwire_work_done", work_done, METH_O, nullptr};

/// Runs `awaitable` for `work` as a task in a fresh copy of the loop's
/// context. A coroutine's first step runs at once, so a coroutine that
/// never waits finishes here; true when the work is finished.
bool start_task(const TaskLocals& l, Ref awaitable, std::unique_ptr<LoopWork>& work) {
    Ref task;
    Ref factory = Ref::steal(PyObject_CallNoArgs(l.get_task_factory.get()));
    if (!factory) {
        work->end(nullptr);
        return true;
    }
    if (PyCoro_CheckExact(awaitable.get()) && factory.get() == Py_None) {
        auto* type = reinterpret_cast<PyTypeObject*>(l.task_type.get());
        Ref context = Ref::steal(PyContext_Copy(l.context.get()));
        Ref args = context ? Ref::steal(PyTuple_Pack(1, awaitable.get())) : Ref();
        Ref kwargs = args ? Ref::steal(Py_BuildValue("{sOsOsO}", "loop", l.loop.get(), "context", context.get(),
                                                     "eager_start", Py_True))
                          : Ref();
        auto tp_new = reinterpret_cast<newfunc>(PyType_GetSlot(type, Py_tp_new));
        auto tp_init = reinterpret_cast<initproc>(PyType_GetSlot(type, Py_tp_init));
        if (kwargs && (!tp_new || !tp_init)) PyErr_SetString(PyExc_SystemError, "the loop's task type cannot be made");
        else if (kwargs) task = Ref::steal(tp_new(type, args.get(), kwargs.get()));
        if (!task) {
            close_unawaited(std::move(awaitable));
            work->end(nullptr);
            return true;
        }
        if (tp_init(task.get(), args.get(), kwargs.get()) < 0) {
            // The first step let SystemExit or KeyboardInterrupt through; the
            // task holds it too and is taken as retrieved, not reported.
            Ref raised = Ref::steal(PyErr_GetRaisedException());
            if (!Ref::steal(PyObject_CallMethod(task.get(), "exception", nullptr))) PyErr_Clear();
            close_unawaited(std::move(awaitable));
            PyErr_SetRaisedException(raised.release());
            work->end(nullptr);
            return true;
        }
    } else {
        PyObject* args[] = {awaitable.get(), l.loop.get()};
        task = Ref::steal(PyObject_Vectorcall(l.ensure_future.get(), args, 1, l.loop_kwnames.get()));
        if (!task) {
            close_unawaited(std::move(awaitable));
            work->end(nullptr);
            return true;
        }
    }
    Ref done = call(task.get(), "done");
    if (!done) {
        work->end(nullptr);
        return true;
    }
    if (done.get() == Py_True) {
        Ref value = call(task.get(), "result");
        work->end(value.get());
        return true;
    }
    auto running = std::make_unique<Running>(l, std::move(work));
    Ref capsule = Ref::steal(PyCapsule_New(running.get(), kRunningCapsule, free_running));
    if (!capsule) {
        work = std::move(running->work);
        work->end(nullptr);
        return true;
    }
    Running* r = running.release();  // the capsule's now
    Ref on_done = Ref::steal(PyCFunction_New(&work_done_def, capsule.get()));
    if (!on_done || !call(task.get(), "add_done_callback", on_done.get())) {
        r->work->end(nullptr);
        r->finished = true;
        Detach detach;
        r->work->deliver();
    }
    return false;
}

/// Runs one piece of queued work; true when it finished here.
bool run_work(const TaskLocals& l, std::unique_ptr<LoopWork>& work) {
    Ref awaitable = work->begin();
    if (!awaitable) return true;
    return start_task(l, std::move(awaitable), work);
}

// Runs on the loop thread whenever work was queued: everything queued so
// far, then anything that came meanwhile, before the loop goes on.
PyObject* drain(PyObject* capsule, PyObject*) noexcept {
    return guarded([&]() -> PyObject* {
        const auto& l = *static_cast<const TaskLocals*>(PyCapsule_GetPointer(capsule, nullptr));
        if (l.wake_fd >= 0) {
            std::uint64_t count;
            [[maybe_unused]] ssize_t n = ::read(l.wake_fd, &count, sizeof count);
        }
        // The loop is stopping: what is queued is answered as dropped when it has ended.
        if (l.stop_requested.load()) Py_RETURN_NONE;
        std::vector<std::unique_ptr<LoopWork>> batch, finished;
        for (int round = 0; round < 2; ++round) {
            {
                std::lock_guard lock(l.mutex);
                batch.swap(l.inbox);
            }
            if (batch.empty()) break;
            finished.reserve(finished.size() + batch.size());
            for (auto& work : batch)
                if (run_work(l, work)) finished.push_back(std::move(work));
            batch.clear();
        }
        deliver_all(finished);
        Py_RETURN_NONE;
    });
}

PyMethodDef drain_def{"quillwire_drain", drain, METH_NOARGS, nullptr};

/// Ends the loop's work when its loop has ended: queued work and work
/// whose task never finished are answered as dropped, and later work is
/// refused as by a closed loop.
void close_inbox(const TaskLocals& l) noexcept {
    std::vector<std::unique_ptr<LoopWork>> dropped;
    std::vector<Running*> abandoned;
    {
        std::lock_guard lock(l.mutex);
        l.closed = true;
        dropped.swap(l.inbox);
        for (Running* r : l.running)
            if (!r->finished) abandoned.push_back(r);
    }
    // Attached throughout: a collector on another thread frees Running records only attached.
    for (Running* r : abandoned) {
        r->finished = true;
        r->work->drop(rpc::kDroppedText);
        r->work->deliver();
    }
    for (auto& w : dropped) w->drop(rpc::kDroppedText);
    deliver_all(dropped);
}

// ---------------------------------------------------------------- the loop thread

/// The new loop, set as the thread's event loop, and its task locals.
std::expected<std::shared_ptr<const TaskLocals>, std::string> create_loop(PyObject* asyncio, Ref& loop) {
    loop = call(asyncio, "new_event_loop");
    if (!loop || !call(asyncio, "set_event_loop", loop.get())) return std::unexpected(describe_and_clear_exception());
    auto locals = std::make_shared<TaskLocals>();
    locals->loop = AnyThreadRef(loop.copy());
    locals->context = AnyThreadRef(Ref::steal(PyContext_CopyCurrent()));
    locals->call_soon_threadsafe = AnyThreadRef(Ref::steal(PyObject_GetAttrString(loop.get(), "call_soon_threadsafe")));
    locals->get_task_factory = AnyThreadRef(Ref::steal(PyObject_GetAttrString(loop.get(), "get_task_factory")));
    locals->ensure_future = AnyThreadRef(Ref::steal(PyObject_GetAttrString(asyncio, "ensure_future")));
    locals->task_type = AnyThreadRef(Ref::steal(PyObject_GetAttrString(asyncio, "Task")));
    locals->context_kwnames = AnyThreadRef(Ref::steal(Py_BuildValue("(s)", "context")));
    locals->loop_kwnames = AnyThreadRef(Ref::steal(Py_BuildValue("(s)", "loop")));
    if (!locals->context || !locals->call_soon_threadsafe || !locals->get_task_factory || !locals->ensure_future ||
        !locals->task_type || !locals->context_kwnames || !locals->loop_kwnames)
        return std::unexpected(describe_and_clear_exception());
    if (!PyType_Check(locals->task_type.get()))
        return std::unexpected(std::string("TypeError: asyncio.Task is not a type"));
    Ref capsule = Ref::steal(PyCapsule_New(locals.get(), nullptr, nullptr));
    locals->drain = AnyThreadRef(capsule ? Ref::steal(PyCFunction_New(&drain_def, capsule.get())) : Ref());
    if (!locals->drain) return std::unexpected(describe_and_clear_exception());
    // The loop watches an eventfd of ours, so a worker announces work with
    // one write and without the interpreter. The callback runs in the
    // loop's context.
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd >= 0) {
        Ref fd_obj = Ref::steal(PyLong_FromLong(fd));
        bool watched = false;
        if (fd_obj && PyContext_Enter(locals->context.get()) == 0) {
            Ref added = Ref::steal(PyObject_CallMethod(loop.get(), "add_reader", "OO", fd_obj.get(), locals->drain.get()));
            watched = static_cast<bool>(added);
            if (PyContext_Exit(locals->context.get()) < 0) watched = false;
        }
        if (watched) {
            locals->wake_fd = fd;
        } else {
            PyErr_Clear();
            ::close(fd);
        }
    }
    return locals;
}

/// Shuts the stopped loop down and closes it; the first step that raises
/// is printed and ends the sequence.
void shut_loop_down(PyObject* loop) {
    Ref closed = call(loop, "is_closed");
    if (!closed) return print_loop_error();
    auto is_closed = to_bool(closed.get());
    if (!is_closed) {
        set_error(is_closed.error());
        return print_loop_error();
    }
    if (*is_closed) return;
    Ref asyncgens = call(loop, "shutdown_asyncgens");
    if (!asyncgens || !call(loop, "run_until_complete", asyncgens.get())) return print_loop_error();
    const int has_executor = PyObject_HasAttrStringWithError(loop, "shutdown_default_executor");
    if (has_executor < 0) return print_loop_error();
    if (has_executor) {
        Ref executor = call(loop, "shutdown_default_executor");
        if (!executor || !call(loop, "run_until_complete", executor.get())) return print_loop_error();
    }
    if (!call(loop, "close")) print_loop_error();
}

/// Runs the loop until it is stopped: by the stop hook, or by code of the
/// program. What a handler lets through (SystemExit, KeyboardInterrupt) is
/// printed and the loop runs on.
void run_until_stopped(PyObject* loop, const TaskLocals& l) {
    for (;;) {
        if (call(loop, "run_forever")) return;
        const bool handler_exit = !PyErr_ExceptionMatches(PyExc_Exception);
        print_loop_error();
        if (!handler_exit || l.stop_requested.load()) return;
        Ref closed = call(loop, "is_closed");
        if (!closed || closed.get() != Py_False) {
            PyErr_Clear();
            return;
        }
    }
}

// `module` is asyncio, kept alive by the runtime thread until the handshake.
void run_loop_thread(LoopLink& link, PyObject* module) {
    // Once the gate is closed nothing attaches: the link closes without a message.
    Attach attach;
    if (!attach.ok()) return;
    Ref asyncio = Ref::borrow(module);
    Ref loop;
    auto locals = create_loop(asyncio.get(), loop);
    if (!locals) {
        loop.reset();  // released without being run or closed
        Detach detach;
        link.send(std::unexpected(std::move(locals.error())));
        return;
    }
    {
        Detach detach;
        link.send(*locals);
    }
    run_until_stopped(loop.get(), **locals);
    shut_loop_down(loop.get());
    close_inbox(**locals);
    if (!call(asyncio.get(), "set_event_loop", Py_None)) PyErr_Clear();
    locals->reset();
    loop.reset();
}

void loop_thread_main(const std::shared_ptr<LoopLink>& link, PyObject* asyncio) {
    ::prctl(PR_SET_NAME, kLoopThreadName);
    try {
        run_loop_thread(*link, asyncio);
    } catch (abi::__forced_unwind&) {
        link->close();
        throw;
    } catch (const std::exception& e) {
        link->set_fault(e.what());
    } catch (...) {
        link->set_fault("");
    }
    link->close();
}

// ---------------------------------------------------------------- the runtime thread's side

std::expected<void, std::string> ensure_current_worker_python_asyncio(const ImportedModule& asyncio) {
    if (worker_py_asyncio || interpreter_finalizing() || attach_gate().closed()) return {};
    if (!asyncio) return std::unexpected(asyncio.error());
    auto link = std::make_shared<LoopLink>();
    auto thread = rpc::start_thread([link, module = asyncio->get()] { loop_thread_main(link, module); },
                                    rpc::SignalMask::Inherited);
    if (!thread) return std::unexpected("spawn python loop thread: " + thread.error().to_string());
    std::optional<LocalsOrError> message;
    {
        std::optional<Detach> detach;  // the loop thread needs the interpreter to start
        if (attached_here()) detach.emplace();
        message = link->receive();
    }
    if (!message || !*message) {
        thread->detach();
        // The process is exiting: a thread that could not attach is no fault.
        if (!message && attach_gate().closed()) return {};
        return std::unexpected(message ? std::move(message->error()) : std::string(kExitedEarly));
    }
    worker_py_asyncio.emplace(std::move(**message), std::move(*thread), std::move(link));
    return {};
}

/// Schedules the loop's stop unless it is closed; the text of what raised.
std::optional<std::string> request_stop(PyObject* loop) {
    Ref closed = call(loop, "is_closed");
    if (!closed) return describe_and_clear_exception();
    auto is_closed = to_bool(closed.get());
    if (!is_closed) return error_text(is_closed.error());
    if (*is_closed) return std::nullopt;
    Ref stop = Ref::steal(PyObject_GetAttrString(loop, "stop"));
    if (!stop || !call(loop, "call_soon_threadsafe", stop.get())) return describe_and_clear_exception();
    return std::nullopt;
}

void stop_worker_loop() {
    if (!worker_py_asyncio) return;
    WorkerPythonAsyncio record = std::move(*worker_py_asyncio);
    worker_py_asyncio.reset();
    record.locals->stop_requested.store(true);
    std::optional<std::string> failed;
    {
        // Once the gate is closed the loop thread is left as it is and the locals leak.
        Attach attach;
        if (!attach.ok()) return;
        failed = request_stop(record.locals->loop.get());
    }
    if (failed) {
        rpc::print_problem("python asyncio worker shutdown error: " + *failed);
        return;  // the loop thread is detached, not joined
    }
    record.thread.join();
    if (auto fault = record.link->fault())
        rpc::print_problem("python asyncio worker shutdown error: " + (fault->empty() ? std::string(kPanicked) : *fault));
}

}  // namespace

void close_unawaited(Ref object) noexcept {
    if (!object || !PyCoro_CheckExact(object.get())) return;
    PyObject* pending = PyErr_GetRaisedException();
    if (!call(object.get(), "close")) PyErr_Clear();
    PyErr_SetRaisedException(pending);
}

Result<ImportedModule> import_for_threads(const char* name) {
    Ref module = Ref::steal(PyImport_ImportModule(name));
    if (module) return ImportedModule(AnyThreadRef(std::move(module)));
    // Anything else came from the module's own code or from a signal
    // handler (Ctrl+C, a time-out), and is the caller's to raise.
    if (!PyErr_ExceptionMatches(PyExc_ImportError)) return fail_raised();
    return ImportedModule(std::unexpected(describe_and_clear_exception()));
}

Result<ImportedModule> import_asyncio_for_loops() {
    auto asyncio = import_for_threads("asyncio");
    if (!asyncio || !*asyncio) return asyncio;
    // The process's first loop sets up asyncio's default policy under a
    // lock of asyncio's, which a child forked meanwhile would find held
    // for ever: it is set up here instead. An AttributeError means this
    // asyncio has no such step, and the loops set it up.
    Ref events = Ref::steal(PyObject_GetAttrString((*asyncio)->get(), "events"));
    Ref policy = events ? Ref::steal(PyObject_CallMethod(events.get(), "_get_event_loop_policy", nullptr)) : Ref();
    if (!policy) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return fail_raised();
        PyErr_Clear();
    }
    return asyncio;
}

void on_worker_thread_start(const ImportedModule& asyncio) noexcept {
    try {
        kept_state.emplace();
        if (auto started = ensure_current_worker_python_asyncio(asyncio); !started)
            rpc::print_problem("python asyncio worker init error: " + started.error());
    } catch (...) {
        // Out of memory: the thread runs without a loop until one is needed.
    }
}

void on_worker_thread_stop() noexcept {
    try {
        stop_worker_loop();
    } catch (...) {
        // Out of memory: a loop thread not yet joined is left detached.
    }
    kept_state.reset();
}

std::expected<std::shared_ptr<const TaskLocals>, std::string> current_worker_python_locals(const ImportedModule& asyncio) {
    if (auto started = ensure_current_worker_python_asyncio(asyncio); !started)
        return std::unexpected(std::move(started.error()));
    if (!worker_py_asyncio) return std::unexpected(std::string(kNotBound));
    return worker_py_asyncio->locals;
}

void post_to_loop(const std::shared_ptr<const TaskLocals>& locals, std::unique_ptr<LoopWork> work) noexcept {
    const TaskLocals& l = *locals;
    bool first = false;
    bool refused = false, no_memory = false;
    {
        std::lock_guard lock(l.mutex);
        if (l.closed) {
            refused = true;
        } else {
            try {
                l.inbox.push_back(std::move(work));
                first = l.inbox.size() == 1;
            } catch (const std::bad_alloc&) {
                refused = no_memory = true;
            }
            // Under the lock: the descriptor stays open until the locals go.
            if (first && l.wake_fd >= 0) {
                const std::uint64_t one = 1;
                [[maybe_unused]] ssize_t n = ::write(l.wake_fd, &one, sizeof one);
            }
        }
    }
    if (refused) {
        work->drop(no_memory ? protocol::IoError::out_of_memory().to_string() : std::string(kLoopClosed));
        work->deliver();
        Attach attach;
        work.reset();
        return;
    }
    if (!first || l.wake_fd >= 0) return;
    // A loop that watches no descriptor of ours is asked to drain.
    Attach attach;
    if (!attach.ok()) return;
    PyObject* args[] = {l.drain.get(), l.context.get()};
    if (Ref::steal(PyObject_Vectorcall(l.call_soon_threadsafe.get(), args, 1, l.context_kwnames.get()))) return;
    // A closed loop refuses the callback: everything queued is refused with it.
    std::string text = describe_and_clear_exception();
    std::vector<std::unique_ptr<LoopWork>> dropped;
    {
        std::lock_guard lock(l.mutex);
        l.closed = true;
        dropped.swap(l.inbox);
    }
    {
        Detach detach;
        for (auto& w : dropped) {
            w->drop(text);
            w->deliver();
        }
    }
}

}  // namespace quillwire::python

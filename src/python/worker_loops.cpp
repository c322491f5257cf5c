#include "python/worker_loops.h"

#include <sys/prctl.h>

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
#include "rpc/status.h"
#include "rpc/thread.h"

namespace quillwire::python {

namespace {
struct LoopJob;
}

struct TaskLocals {
    AnyThreadRef loop;
    AnyThreadRef context;               // copied on the loop thread when the loop was made
    AnyThreadRef call_soon_threadsafe;  // the loop's bound method
    AnyThreadRef ensure_future;         // asyncio.ensure_future
    AnyThreadRef context_kwnames;       // ("context",)
    AnyThreadRef loop_kwnames;          // ("loop",)

    // The jobs handed to the loop and not yet freed; what finishes them is
    // taken out under the mutex, so each is finished once.
    mutable std::mutex jobs_mutex;
    mutable std::unordered_set<LoopJob*> jobs;

    TaskLocals() = default;
    TaskLocals(const TaskLocals&) = delete;
    TaskLocals& operator=(const TaskLocals&) = delete;
    ~TaskLocals() {
        // One attach for all of them; at finalization they leak.
        Attach attach;
        if (!attach.ok()) return;
        loop.reset(), context.reset(), call_soon_threadsafe.reset(), ensure_future.reset();
        context_kwnames.reset(), loop_kwnames.reset();
    }
};

namespace {

// One awaitable handed to a loop, held by the callbacks the loop runs.
struct LoopJob {
    std::shared_ptr<const TaskLocals> locals;
    AnyThreadRef awaitable;  // until the loop takes it
    LoopFinish finish;       // until taken, under locals->jobs_mutex

    LoopJob(std::shared_ptr<const TaskLocals> l, AnyThreadRef a, LoopFinish f)
        : locals(std::move(l)), awaitable(std::move(a)), finish(std::move(f)) {
        std::lock_guard lock(locals->jobs_mutex);
        locals->jobs.insert(this);
    }
    LoopJob(const LoopJob&) = delete;
    LoopJob& operator=(const LoopJob&) = delete;
    // Dropped attached; an unfinished job is answered as dropped.
    ~LoopJob() {
        LoopFinish unfinished;
        {
            std::lock_guard lock(locals->jobs_mutex);
            locals->jobs.erase(this);
            unfinished = std::exchange(finish, nullptr);
        }
        unfinished = nullptr;
        close_unawaited(awaitable.take());
    }
    LoopFinish take_finish() {
        std::lock_guard lock(locals->jobs_mutex);
        return std::exchange(finish, nullptr);
    }
    /// Finishes with the exception set, or clears it when the job was finished already.
    void finish_raised() {
        if (LoopFinish f = take_finish()) return f(nullptr);
        PyErr_Clear();
    }
};

constexpr const char* kLoopThreadName = "quillwire-pyo3-python-loop";  // the OS keeps 15 bytes
constexpr const char* kNotBound = "python asyncio loop is not bound to the current tokio worker thread";
constexpr const char* kExitedEarly = "python loop thread exited before initialization";
constexpr const char* kPanicked = "python loop thread panicked";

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

// ---------------------------------------------------------------- the loop thread

/// Prints the current exception with the interpreter's own error printing.
void print_loop_error() noexcept {
    // A SystemExit raised by a coroutine is shown, not obeyed: a loop
    // thread never ends the process.
    if (PyErr_ExceptionMatches(PyExc_SystemExit)) {
        Ref exc = Ref::steal(PyErr_GetRaisedException());
        PyErr_DisplayException(exc.get());
        return;
    }
    PyErr_PrintEx(0);
}

Ref call(PyObject* obj, const char* method, PyObject* arg = nullptr) {
    return Ref::steal(arg ? PyObject_CallMethod(obj, method, "O", arg) : PyObject_CallMethod(obj, method, nullptr));
}

/// The new loop, set as the thread's event loop, and its task locals.
std::expected<std::shared_ptr<const TaskLocals>, std::string> create_loop(Ref& loop) {
    Ref asyncio = Ref::steal(PyImport_ImportModule("asyncio"));
    if (!asyncio) return std::unexpected(describe_and_clear_exception());
    loop = call(asyncio.get(), "new_event_loop");
    if (!loop || !call(asyncio.get(), "set_event_loop", loop.get())) return std::unexpected(describe_and_clear_exception());
    auto locals = std::make_shared<TaskLocals>();
    locals->loop = AnyThreadRef(loop.copy());
    locals->context = AnyThreadRef(Ref::steal(PyContext_CopyCurrent()));
    locals->call_soon_threadsafe = AnyThreadRef(Ref::steal(PyObject_GetAttrString(loop.get(), "call_soon_threadsafe")));
    locals->ensure_future = AnyThreadRef(Ref::steal(PyObject_GetAttrString(asyncio.get(), "ensure_future")));
    locals->context_kwnames = AnyThreadRef(Ref::steal(Py_BuildValue("(s)", "context")));
    locals->loop_kwnames = AnyThreadRef(Ref::steal(Py_BuildValue("(s)", "loop")));
    if (!locals->context || !locals->call_soon_threadsafe || !locals->ensure_future || !locals->context_kwnames ||
        !locals->loop_kwnames)
        return std::unexpected(describe_and_clear_exception());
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

/// Answers, as dropped, every job whose task is still pending once its
/// loop has ended: nothing runs it any more, though the task may live on.
void drop_pending_jobs(const TaskLocals& locals) {
    std::vector<LoopFinish> dropped;
    {
        std::lock_guard lock(locals.jobs_mutex);
        dropped.reserve(locals.jobs.size());
        for (LoopJob* job : locals.jobs)
            if (job->finish) dropped.push_back(std::exchange(job->finish, nullptr));
    }
}

void run_loop_thread(LoopLink& link) {
    // At finalization nothing is attached: the link closes without a message.
    Attach attach;
    if (!attach.ok()) return;
    Ref loop;
    auto locals = create_loop(loop);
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
    if (!call(loop.get(), "run_forever")) print_loop_error();
    shut_loop_down(loop.get());
    drop_pending_jobs(**locals);
    Ref asyncio = Ref::steal(PyImport_ImportModule("asyncio"));
    if (!asyncio || !call(asyncio.get(), "set_event_loop", Py_None)) PyErr_Clear();
    locals->reset();
    loop.reset();
}

void loop_thread_main(const std::shared_ptr<LoopLink>& link) {
    ::prctl(PR_SET_NAME, kLoopThreadName);
    try {
        run_loop_thread(*link);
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

std::expected<void, std::string> ensure_current_worker_python_asyncio() {
    if (worker_py_asyncio || interpreter_finalizing()) return {};
    auto link = std::make_shared<LoopLink>();
    auto thread = rpc::start_thread([link] { loop_thread_main(link); }, rpc::SignalMask::Inherited);
    if (!thread) return std::unexpected("spawn python loop thread: " + thread.error().to_string());
    std::optional<LocalsOrError> message;
    if (PyGILState_Check()) {
        Detach detach;  // the loop thread needs the interpreter to start
        message = link->receive();
    } else {
        message = link->receive();
    }
    if (!message || !*message) {
        thread->detach();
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
    std::optional<std::string> failed;
    {
        // At finalization the loop thread is left as it is and the locals leak.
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

// ---------------------------------------------------------------- tasks on a loop

constexpr const char* kJobCapsule = "quillwire.loop_job";

LoopJob& job_of(PyObject* capsule) { return *static_cast<LoopJob*>(PyCapsule_GetPointer(capsule, kJobCapsule)); }

void free_job(PyObject* capsule) { delete static_cast<LoopJob*>(PyCapsule_GetPointer(capsule, kJobCapsule)); }

PyObject* job_done(PyObject* capsule, PyObject* task) noexcept {
    return guarded([&]() -> PyObject* {
        LoopFinish finish = job_of(capsule).take_finish();
        if (!finish) Py_RETURN_NONE;
        Ref value = call(task, "result");
        finish(value.get());
        Py_RETURN_NONE;
    });
}

PyMethodDef job_done_def{"quillwire_job_done", job_done, METH_O, nullptr};

// Runs on the loop thread, in the locals' context: wraps the awaitable in a
// task (which copies that context) and waits for it to finish.
PyObject* job_start(PyObject* capsule, PyObject*) noexcept {
    return guarded([&]() -> PyObject* {
        LoopJob& job = job_of(capsule);
        Ref awaitable = job.awaitable.take();
        PyObject* args[] = {awaitable.get(), job.locals->loop.get()};
        Ref task = Ref::steal(
            PyObject_Vectorcall(job.locals->ensure_future.get(), args, 1, job.locals->loop_kwnames.get()));
        if (!task) {
            job.finish_raised();
            close_unawaited(std::move(awaitable));
            Py_RETURN_NONE;
        }
        Ref on_done = Ref::steal(PyCFunction_New(&job_done_def, capsule));
        if (!on_done || !call(task.get(), "add_done_callback", on_done.get())) job.finish_raised();
        Py_RETURN_NONE;
    });
}

PyMethodDef job_start_def{"quillwire_job_start", job_start, METH_NOARGS, nullptr};

}  // namespace

void close_unawaited(Ref object) noexcept {
    if (!object || !PyCoro_CheckExact(object.get())) return;
    PyObject* pending = PyErr_GetRaisedException();
    if (!call(object.get(), "close")) PyErr_Clear();
    PyErr_SetRaisedException(pending);
}

void on_worker_thread_start() noexcept {
    try {
        kept_state.emplace();
        if (auto started = ensure_current_worker_python_asyncio(); !started)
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

std::expected<std::shared_ptr<const TaskLocals>, std::string> current_worker_python_locals() {
    if (auto started = ensure_current_worker_python_asyncio(); !started) return std::unexpected(std::move(started.error()));
    if (!worker_py_asyncio) return std::unexpected(std::string(kNotBound));
    return worker_py_asyncio->locals;
}

void schedule_on_loop(std::shared_ptr<const TaskLocals> locals, Ref awaitable, LoopFinish finish) {
    auto job = std::make_unique<LoopJob>(locals, AnyThreadRef(std::move(awaitable)), std::move(finish));
    Ref capsule = Ref::steal(PyCapsule_New(job.get(), kJobCapsule, free_job));
    if (!capsule) return job->finish_raised();
    LoopJob& owned = *job.release();  // the capsule's now
    Ref start = Ref::steal(PyCFunction_New(&job_start_def, capsule.get()));
    if (!start) return owned.finish_raised();
    PyObject* args[] = {start.get(), locals->context.get()};
    Ref handle = Ref::steal(
        PyObject_Vectorcall(locals->call_soon_threadsafe.get(), args, 1, locals->context_kwnames.get()));
    // A closed loop refuses the callback.
    if (!handle) owned.finish_raised();
}

}  // namespace quillwire::python

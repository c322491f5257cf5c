#include "rpc/server.h"

#include <netdb.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <format>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include <asio/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "rpc/http.h"
#include "rpc/request_loop.h"
#include "rpc/resolve.h"
#include "rpc/status.h"
#include "rpc/workers.h"

namespace quillwire::rpc {

using asio::ip::tcp;
using protocol::IoError;
using protocol::IoResult;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr int kBacklog = 128;
constexpr std::chrono::milliseconds kFirstBackoff{5};
constexpr std::chrono::milliseconds kMaxBackoff{1000};

// ---------------------------------------------------------------- binding

std::expected<int, IoError> open_listener(const tcp::endpoint& e) {
    const int fd = ::socket(e.data()->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(IoError::from_errno(errno));
    const int one = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
        ::bind(fd, e.data(), static_cast<socklen_t>(e.size())) == 0 && ::listen(fd, kBacklog) == 0)
        return fd;
    const int err = errno;
    ::close(fd);
    return std::unexpected(IoError::from_errno(err));
}

/// False for the accept errors that say the listener itself is gone (shut
/// down or closed from outside the run): waiting cannot mend those.
/// Exhausted descriptors or memory and a connection that failed before it
/// was taken all pass.
bool accept_error_passes(int err) noexcept {
    return err != EINVAL && err != EBADF && err != ENOTSOCK && err != EFAULT;
}

/// The protocol of a socket opened elsewhere, for Asio to take it over.
tcp protocol_of(int fd) {
    int domain = AF_INET;
    socklen_t len = sizeof domain;
    ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len);
    return domain == AF_INET6 ? tcp::v6() : tcp::v4();
}

// ---------------------------------------------------------------- the run

// The runs of this process that have not ended, for the exit hook. Never
// destroyed: a run may end while the process exits.
class LiveRuns {
public:
    void add(Run* run) {
        std::lock_guard lock(mutex_);
        runs_.push_back(run);
    }
    void remove(Run* run) noexcept {
        {
            std::lock_guard lock(mutex_);
            std::erase(runs_, run);
        }
        ended_.notify_all();
    }
    void wait_for_ending(std::chrono::milliseconds limit) noexcept;

private:
    std::mutex mutex_;
    std::condition_variable ended_;
    std::vector<Run*> runs_;
};

// Made as the library loads: a fork never finds it half made. Never
// destroyed: the exit waits on it while runs may still end.
alignas(LiveRuns) unsigned char g_runs_storage[sizeof(LiveRuns)];
LiveRuns& g_runs = *new (g_runs_storage) LiveRuns;

// A forked child has none of its parent's runs, and no thread that may
// hold the lock.
void forget_runs_in_child() noexcept { new (g_runs_storage) LiveRuns; }

}  // namespace

class Run {
public:
    /// A Ctrl+C after the options' mark ends the run at its loop's first
    /// turn, whatever it is doing.
    explicit Run(RunOptions&& options) noexcept : options_(std::move(options)) {}

    /// Stopped, or past its accept loop: the run is on its way out.
    bool ending() const noexcept {
        return ending_.load() || options_.control->stop_requested(options_.claim) || !options_.sigints ||
               SigintWatch::count() != *options_.sigints;
    }

    /// Builds the event set and the pool, and starts the worker threads; on
    /// failure those started are stopped again.
    std::expected<void, IoError> start_workers() {
        auto events = EventSet::create();
        if (!events) return std::unexpected(std::move(events.error()));
        events_ = std::move(*events);
        table_ = std::make_shared<ConnectionTable>();
        pool_ = std::make_shared<BlockingPool>(*options_.side);
        plain_ = std::make_shared<PlainCalls>(*options_.side, *table_, *events_);
        shared_ = std::make_shared<RunShared>(RunShared{options_.service, options_.registry, options_.transport,
                                                        options_.protocol, options_.side, pool_, events_, table_,
                                                        plain_});
        workers_ = std::make_unique<Workers>(events_, *options_.side, *plain_);
        return workers_->start(options_.workers);
    }

    std::string addr() const { return std::format("{}:{}", options_.host, options_.port); }

    /// The server thread: the accept loop, then the shutdown.
    static void server_main(std::unique_ptr<Run> run) {
        try {
            run->accept_loop();
        } catch (const std::bad_alloc&) {
            print_problem("accept error: " + IoError::out_of_memory().to_string());
        } catch (const std::system_error& e) {  // the loop's event set or a wait could not be set up
            print_problem("accept error: " + protocol::io_error_from(e.code()).to_string());
        }
        run->end();
        auto finished = std::move(run->options_.on_finished);
        // Its threads have ended: the exit need not wait for what is left.
        g_runs.remove(run.get());
        run.reset();
        if (finished) finished();
    }

    /// Marks the run ending, releases its claim and shuts it down: how every
    /// run that started its workers ends, launched or not.
    void end() noexcept {
        ending_.store(true);
        options_.control->release(options_.claim);
        shutdown();
    }

    /// Ends the connections (but for a running plain handler's, which ends
    /// once its reply is out), stops and joins the workers, drops queued
    /// pool jobs, joins the pool, and finishes what is left.
    void shutdown() noexcept {
        if (!workers_) return;  // made last: without it nothing was started
        table_->shut_all_down();
        events_->stop();
        workers_->join();
        pool_->shutdown();
        events_->drop_posted();
        plain_->drop_queued();
        ServerConnection::finish_all(table_->take_remaining());
    }

    const RunOptions& options() const noexcept { return options_; }

private:
    /// Why the accept loop ended.
    enum class End : std::uint8_t { Stop, CtrlC, ListenerFailed };

    void accept_loop();
    asio::awaitable<void> accept_turns(asio::io_context& io, tcp::acceptor& acceptor,
                                       const std::optional<SigintWatch>& sigint, asio::steady_timer& backoff);
    /// Why the run must end now, if it must: a stop, or a Ctrl+C since serve().
    std::optional<End> must_end(const std::optional<SigintWatch>& sigint) const noexcept;
    static void print_end(End end);
    /// Serves an accepted connection: through the HTTP probe when there is a
    /// callback, else straight as Thrift.
    void take(asio::io_context& io, int fd);
    void serve_thrift(int fd);
    asio::awaitable<void> probe(tcp::socket socket, bool is_async);

    RunOptions options_;
    std::atomic<bool> ending_ = false;
    End end_ = End::Stop;
    bool listener_lost_ = false;  // its descriptor was closed from outside
    std::shared_ptr<EventSet> events_;
    std::shared_ptr<ConnectionTable> table_;
    std::shared_ptr<BlockingPool> pool_;
    std::shared_ptr<PlainCalls> plain_;
    std::shared_ptr<const RunShared> shared_;
    std::unique_ptr<Workers> workers_;
};

void Run::serve_thrift(int fd) {
    std::shared_ptr<ServerConnection> c;
    try {
        c = std::make_shared<ServerConnection>(fd, shared_);
        if (!table_->add(c)) return;  // the run is ending: dropped, and closed
    } catch (const std::bad_alloc&) {
        if (!c) ::close(fd);
        return;  // without memory for it the connection is dropped; the loop goes on
    }
    c->start();
}

asio::awaitable<void> Run::probe(tcp::socket socket, bool is_async) {
    IoResult<void> result;
    auto http = co_await stream_starts_with_http_method(socket);
    if (!http) {
        result = std::unexpected(std::move(http.error()));
    } else if (*http) {
        result = hand_to_http_callback(std::move(socket), is_async, shared_);
    } else {
        asio::error_code ec;
        const int fd = socket.release(ec);
        if (ec) result = std::unexpected(protocol::io_error_from(ec));
        else serve_thrift(fd);
    }
    if (!result && !is_quiet(result.error())) print_problem("connection error: " + result.error().to_string());
}

void Run::take(asio::io_context& io, int fd) {
    auto is_async = options_.side->http_callback_is_async();
    if (!is_async) return serve_thrift(fd);
    try {
        tcp::socket socket(io);
        asio::error_code ec;
        socket.assign(protocol_of(fd), fd, ec);
        if (ec) {
            ::close(fd);
            return;
        }
        asio::co_spawn(io, probe(std::move(socket), *is_async), asio::detached);
    } catch (const std::bad_alloc&) {
        // Without memory for its probe the connection is dropped.
    }
}

void Run::accept_loop() {
    ServerControl& control = *options_.control;
    const ServerControl::Claim& claim = options_.claim;
    asio::io_context io(1);

    // One eventfd wakes this loop for a stop and for Ctrl+C; both are kept
    // until a turn sees them. Without it the loop ends as for Ctrl+C.
    auto waker = Waker::create();
    std::optional<SigintWatch> sigint;
    std::optional<asio::posix::stream_descriptor> wake;
    // On every way out, before the waker closes: unregistered, and its
    // descriptor taken back from the wait (the Waker closes it).
    struct Unregister {
        std::optional<SigintWatch>& sigint;
        std::expected<Waker, IoError>& waker;
        std::optional<asio::posix::stream_descriptor>& wake;
        ServerControl& control;
        ~Unregister() {
            if (wake) wake->release();
            sigint.reset();
            if (waker) control.remove_waker(*waker);
        }
    } unregister{sigint, waker, wake, control};

    if (waker) {
        control.add_waker(*waker);
        if (options_.sigints) sigint.emplace(SigintWatch::watch(*waker, *options_.sigints));
    }
    // A stop or a Ctrl+C since serve() ends the run before it binds.
    if (auto end = must_end(sigint)) {
        print_end(*end);
        return;
    }
    // Made before the bind (the first makes the loop's event set), so
    // nothing can fail between the bind and the guard that closes the listener.
    tcp::acceptor acceptor(io);
    asio::steady_timer backoff(io);
    auto endpoints = resolve(options_.host, options_.port);
    std::optional<IoResult<int>> bound;
    if (!endpoints) {
        bound = std::unexpected(std::move(endpoints.error()));
    } else {
        // Bound under the control's lock: a stop() meanwhile returns only
        // once this listener is registered and shut down.
        bound = control.open_listener(claim, [&]() -> IoResult<int> {
            IoError last = no_address_error();
            for (const tcp::endpoint& e : *endpoints) {
                auto fd = open_listener(e);
                if (fd) return fd;
                last = std::move(fd.error());
            }
            return std::unexpected(std::move(last));
        });
    }
    if (!bound) {
        print_status("shutdown requested");
        return;
    }
    if (!*bound) {
        print_problem(std::format("bind error on {}: {}", addr(), bound->error().to_string()));
        return;
    }
    const int listen_fd = **bound;
    // On every way out the claim ends and the listener closes in one step.
    struct Retire {
        Run& run;
        tcp::acceptor& acceptor;
        int fd;
        bool done = false;
        void operator()() noexcept {
            if (std::exchange(done, true)) return;
            run.options_.control->retire_listener(run.options_.claim, fd, [this] {
                asio::error_code ignored;
                if (!acceptor.is_open()) ::close(fd);  // never taken over
                // Closed from outside: the number may be another file's by now.
                else if (run.listener_lost_) acceptor.release(ignored);
                else acceptor.close(ignored);
            });
        }
        ~Retire() { (*this)(); }
    } retire{*this, acceptor, listen_fd};
    {
        asio::error_code ec;
        acceptor.assign(protocol_of(listen_fd), listen_fd, ec);
        if (ec) {
            retire();
            print_problem(std::format("bind error on {}: {}", addr(), protocol::io_error_from(ec).to_string()));
            return;
        }
    }
    // A stop during the bind leaves the flag clear, and a Ctrl+C leaves it
    // so; the first turn sees either.
    if (!must_end(sigint)) control.mark_bound(claim);

    // Both live until io.run() returns: the wait's handler uses them.
    auto stop_seen = [&] { return must_end(sigint).has_value(); };
    std::function<void()> arm;
    if (waker && sigint) {
        wake.emplace(io, waker->fd());
        arm = [&] {
            wake->async_wait(asio::posix::descriptor_base::wait_read, [&](const asio::error_code& ec) {
                if (ec) return;
                // Drained before the check: a wake-up that comes after the
                // check leaves the descriptor readable for the next wait.
                std::uint64_t drained;
                [[maybe_unused]] ssize_t n = ::read(waker->fd(), &drained, sizeof drained);
                if (stop_seen()) {
                    asio::error_code ignored;
                    acceptor.cancel(ignored);
                    backoff.cancel();
                    return;
                }
                arm();
            });
        };
        arm();
    }
    // What the turns throw leaves io.run(), and the guards above clean up.
    asio::co_spawn(io, accept_turns(io, acceptor, sigint, backoff), [](const std::exception_ptr& e) {
        if (e) std::rethrow_exception(e);
    });
    io.run();
    // The line comes while is_running() is still true, as a program that
    // waits for the flag to drop expects.
    print_end(end_);
    retire();
}

std::optional<Run::End> Run::must_end(const std::optional<SigintWatch>& sigint) const noexcept {
    if (options_.control->stop_requested(options_.claim)) return End::Stop;
    if (!sigint || sigint->seen()) return End::CtrlC;
    return std::nullopt;
}

void Run::print_end(End end) {
    if (end == End::Stop) print_status("shutdown requested");
    else if (end == End::CtrlC) print_status("received Ctrl+C, shutting down");
    // A failed listener has printed its accept error already.
}

asio::awaitable<void> Run::accept_turns(asio::io_context& io, tcp::acceptor& acceptor,
                                        const std::optional<SigintWatch>& sigint, asio::steady_timer& backoff) {
    auto delay = kFirstBackoff;
    auto stopped = [&] { return must_end(sigint).has_value(); };
    for (;;) {
        if (auto end = must_end(sigint)) {
            end_ = *end;
            break;
        }
        auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, use_tuple);
        if (ec == asio::error::operation_aborted) continue;
        int err = ec ? protocol::io_error_from(ec).os_code : 0;
        // Every connection waiting is taken before the next wait.
        while (!err && !stopped()) {
            const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd >= 0) {
                delay = kFirstBackoff;
                take(io, fd);
                continue;
            }
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) err = errno;
            break;
        }
        // A stop shuts the listener down, which fails the wait or the accept.
        if (!err || stopped()) continue;
        if (!accept_error_passes(err)) {
            end_ = End::ListenerFailed;
            // Closed from outside: the number may be another file's by now,
            // neither to shut down (stop() no longer sees it) nor to close.
            if (err == EBADF || err == ENOTSOCK) {
                listener_lost_ = true;
                options_.control->drop_listener(acceptor.native_handle());
            }
        }
        print_problem("accept error: " + IoError::from_errno(err).to_string());
        if (end_ == End::ListenerFailed) break;
        // A persistent failure (out of descriptors) repeats at most once a second.
        backoff.expires_after(delay);
        co_await backoff.async_wait(use_tuple);
        delay = std::min(delay * 2, kMaxBackoff);
    }
    // The wait on the waker is still pending: end the loop's context.
    io.stop();
}

void LiveRuns::wait_for_ending(std::chrono::milliseconds limit) noexcept {
    std::unique_lock lock(mutex_);
    ended_.wait_for(lock, limit, [&] { return std::ranges::none_of(runs_, &Run::ending); });
}

void wait_for_ending_runs(std::chrono::milliseconds limit) noexcept { g_runs.wait_for_ending(limit); }

int register_run_list_fork_hook() noexcept { return ::pthread_atfork(nullptr, nullptr, &forget_runs_in_child); }

std::size_t effective_workers(std::uint64_t requested) noexcept {
    if (requested != 0) return static_cast<std::size_t>(requested);
    std::size_t cpus = 0;
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) cpus = static_cast<std::size_t>(CPU_COUNT(&set));
    if (cpus == 0) cpus = std::thread::hardware_concurrency();
    return cpus >= 3 ? cpus : 2;
}

std::expected<StartingRun, StartError> prepare_run(RunOptions options) {
    auto fail = [](IoError e) -> std::expected<StartingRun, StartError> {
        return std::unexpected(StartError{StartError::Stage::Runtime, std::move(e)});
    };
    // When the allocation throws, nothing has moved from `options`, whose
    // claim is released here; once it succeeded, the move cannot throw.
    static_assert(std::is_nothrow_move_constructible_v<RunOptions>);
    std::unique_ptr<Run> run;
    try {
        run = std::make_unique<Run>(std::move(options));
    } catch (const std::bad_alloc&) {  // the options are still whole
        options.control->release(options.claim);
        return fail(IoError::out_of_memory());
    }
    std::optional<IoError> failed;
    try {
        if (auto started = run->start_workers(); !started) failed = std::move(started.error());
    } catch (const std::bad_alloc&) {
        failed = IoError::out_of_memory();
    }
    if (failed) {
        run->end();
        return fail(std::move(*failed));
    }
    return StartingRun(std::move(run));
}

StartingRun::StartingRun(std::unique_ptr<Run> run) noexcept : run_(std::move(run)) {}

StartingRun::StartingRun(StartingRun&& o) noexcept = default;

StartingRun::~StartingRun() {
    if (run_) run_->end();
}

std::expected<void, StartError> StartingRun::launch() && {
    std::unique_ptr<Run> run = std::move(run_);
    auto fail = [&](IoError e) -> std::expected<void, StartError> {
        run->end();
        return std::unexpected(StartError{StartError::Stage::ServerThread, std::move(e)});
    };
    const RunOptions& o = run->options();
    Run* raw = run.get();
    std::string line;
    try {
        line = std::format("ThriftServer ({}, {} workers) listening on {}",
                           o.transport == protocol::TransportType::Framed ? "Framed" : "Buffered", o.workers,
                           run->addr());
        g_runs.add(raw);
    } catch (const std::bad_alloc&) {
        return fail(IoError::out_of_memory());
    }
    // Printed only for a run that is registered, just before its thread starts.
    print_status(line);
    auto thread = start_thread([raw] { Run::server_main(std::unique_ptr<Run>(raw)); });
    if (!thread) {
        auto failed = fail(std::move(thread.error()));
        g_runs.remove(raw);  // once it has ended, as the server thread does
        return failed;
    }
    (void)run.release();  // owned by the server thread now
    thread->detach();
    return {};
}

}  // namespace quillwire::rpc

#include "rpc/server.h"

#include <netdb.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <format>
#include <optional>
#include <thread>
#include <utility>

#include <asio/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "rpc/http.h"
#include "rpc/request_loop.h"
#include "rpc/resolve.h"
#include "rpc/status.h"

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

// ---------------------------------------------------------------- the run

// An accepted socket and its registration, dropped before the socket.
struct Accepted {
    tcp::socket socket;
    LiveConnections::Entry entry;
};

asio::awaitable<void> connection_task(Accepted accepted, std::shared_ptr<const RunShared> run) {
    IoResult<void> result;
    tcp::socket& socket = accepted.socket;
    try {
        if (auto is_async = run->side->http_callback_is_async()) {
            auto http = co_await stream_starts_with_http_method(socket);
            if (!http) {
                result = std::unexpected(std::move(http.error()));
            } else if (*http) {
                accepted.entry.reset();  // the callback owns the socket from here on
                result = co_await handle_http_connection(std::move(socket), *is_async, *run);
            } else {
                result = co_await handle_connection(std::move(socket), std::move(accepted.entry), *run);
            }
        } else {
            result = co_await handle_connection(std::move(socket), std::move(accepted.entry), *run);
        }
    } catch (const std::bad_alloc&) {
        result = std::unexpected(IoError::out_of_memory());
    }
    if (!result && !is_quiet(result.error())) print_problem("connection error: " + result.error().to_string());
}

class Run {
public:
    explicit Run(RunOptions options)
        : options_(std::move(options)),
          io_(std::make_unique<asio::io_context>(static_cast<int>(std::min<std::size_t>(options_.workers, 1 << 16)))),
          guard_(asio::make_work_guard(*io_)),
          pool_(*options_.side) {
        shared_ = std::make_shared<RunShared>(RunShared{options_.service, options_.registry, options_.transport,
                                                        options_.protocol, options_.side, &pool_, &live_});
    }

    /// Starts the worker threads; on failure those started are stopped again.
    std::expected<void, IoError> start_workers() {
        // Room for every handle up front: a started thread is always recorded.
        try {
            workers_.reserve(options_.workers);
        } catch (const std::exception&) {  // bad_alloc, or length_error for an absurd count
            return std::unexpected(IoError::out_of_memory());
        }
        for (std::size_t i = 0; i < options_.workers; ++i) {
            auto t = start_thread([this] { worker_main(); }, SignalMask::Inherited);
            if (!t) {
                shutdown();
                return std::unexpected(std::move(t.error()));
            }
            workers_.push_back(std::move(*t));
        }
        return {};
    }

    std::string addr() const { return std::format("{}:{}", options_.host, options_.port); }

    /// The server thread: the accept loop, then the shutdown.
    static void server_main(std::unique_ptr<Run> run) {
        try {
            run->accept_loop();
        } catch (const std::bad_alloc&) {
            print_problem("accept error: " + IoError::out_of_memory().to_string());
        }
        run->options_.control->release(run->options_.claim);
        run->shutdown();
        auto finished = std::move(run->options_.on_finished);
        run.reset();
        if (finished) finished();
    }

    /// Stops the workers, ends the connections, drops queued pool jobs,
    /// joins every thread and destroys the connection tasks still pending.
    void shutdown() {
        guard_.reset();
        io_->stop();
        live_.shut_all_down();
        for (auto& t : workers_) t.join();
        workers_.clear();
        pool_.shutdown();
        io_.reset();
    }

    const RunOptions& options() const noexcept { return options_; }

private:
    void worker_main() {
        options_.side->on_thread_start();
        io_->run();
        options_.side->on_thread_stop();
    }

    void accept_loop();
    asio::awaitable<void> accept_turns(asio::io_context& loop_io, tcp::acceptor& acceptor,
                                       const std::optional<SigintWatch>& sigint, asio::steady_timer& backoff);

    RunOptions options_;
    LiveConnections live_;  // outlives the context whose tasks register in it
    std::unique_ptr<asio::io_context> io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    BlockingPool pool_;
    std::shared_ptr<const RunShared> shared_;
    std::vector<std::thread> workers_;
};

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
        if (auto w = SigintWatch::watch(*waker)) sigint.emplace(std::move(*w));
    }
    if (control.stop_requested(claim)) {
        print_status("shutdown requested");
        return;
    }
    auto acceptor = bind_listener(io, options_.host, options_.port);
    if (!acceptor) {
        print_problem(std::format("bind error on {}: {}", addr(), acceptor.error().to_string()));
        return;
    }
    // A stop during the bind leaves the flag clear; the first turn sees it.
    control.mark_bound(claim);

    asio::steady_timer backoff(io);
    // Both live until io.run() returns: the wait's handler uses them.
    auto stop_seen = [&] { return control.stop_requested(claim) || sigint->seen(); };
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
                    acceptor->cancel(ignored);
                    backoff.cancel();
                    return;
                }
                arm();
            });
        };
        arm();
    }
    asio::co_spawn(io, accept_turns(io, *acceptor, sigint, backoff), asio::detached);
    io.run();

    asio::error_code ignored;
    acceptor->close(ignored);
}

asio::awaitable<void> Run::accept_turns(asio::io_context& loop_io, tcp::acceptor& acceptor,
                                        const std::optional<SigintWatch>& sigint, asio::steady_timer& backoff) {
    ServerControl& control = *options_.control;
    auto delay = kFirstBackoff;
    for (;;) {
        if (control.stop_requested(options_.claim)) {
            print_status("shutdown requested");
            break;
        }
        if (!sigint || sigint->seen()) {
            print_status("received Ctrl+C, shutting down");
            break;
        }
        auto [ec, socket] = co_await acceptor.async_accept(*io_, use_tuple);
        if (ec == asio::error::operation_aborted) continue;
        if (ec) {
            // A persistent failure (out of descriptors) repeats at most once a second.
            print_problem("accept error: " + protocol::io_error_from(ec).to_string());
            backoff.expires_after(delay);
            co_await backoff.async_wait(use_tuple);
            delay = std::min(delay * 2, kMaxBackoff);
            continue;
        }
        delay = kFirstBackoff;
        try {
            LiveConnections::Entry entry(&live_, socket.native_handle());
            asio::co_spawn(*io_, connection_task(Accepted{std::move(socket), std::move(entry)}, shared_),
                           asio::detached);
        } catch (const std::bad_alloc&) {
            // Without memory for its task the connection is dropped; the loop goes on.
        }
    }
    // The wait on the waker is still pending: end the loop's context.
    loop_io.stop();
}

}  // namespace

std::size_t effective_workers(std::uint64_t requested) noexcept {
    if (requested != 0) return static_cast<std::size_t>(requested);
    std::size_t cpus = 0;
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) cpus = static_cast<std::size_t>(CPU_COUNT(&set));
    if (cpus == 0) cpus = std::thread::hardware_concurrency();
    return cpus >= 3 ? cpus : 2;
}

std::expected<tcp::acceptor, IoError> bind_listener(asio::io_context& io, const std::string& host,
                                                   std::uint16_t port) {
    auto endpoints = resolve(host, port);
    if (!endpoints) return std::unexpected(std::move(endpoints.error()));
    IoError last = no_address_error();
    for (const tcp::endpoint& e : *endpoints) {
        auto fd = open_listener(e);
        if (!fd) {
            last = std::move(fd.error());
            continue;
        }
        tcp::acceptor acceptor(io);
        asio::error_code ec;
        acceptor.assign(e.protocol(), *fd, ec);
        if (ec) {
            ::close(*fd);
            last = protocol::io_error_from(ec);
            continue;
        }
        return acceptor;
    }
    return std::unexpected(std::move(last));
}

std::expected<void, StartError> start_run(RunOptions options) {
    auto control = options.control;
    const auto claim = options.claim;
    auto fail = [&](StartError::Stage stage, IoError e) -> std::expected<void, StartError> {
        control->release(claim);
        return std::unexpected(StartError{stage, std::move(e)});
    };
    std::unique_ptr<Run> run;
    try {
        run = std::make_unique<Run>(std::move(options));
    } catch (const std::bad_alloc&) {
        return fail(StartError::Stage::Runtime, IoError::out_of_memory());
    }
    if (auto started = run->start_workers(); !started) return fail(StartError::Stage::Runtime, std::move(started.error()));
    const RunOptions& o = run->options();
    print_status(std::format("ThriftServer ({}, {} workers) listening on {}",
                             o.transport == protocol::TransportType::Framed ? "Framed" : "Buffered", o.workers,
                             run->addr()));
    Run* raw = run.get();
    auto thread = start_thread([raw] { Run::server_main(std::unique_ptr<Run>(raw)); });
    if (!thread) {
        run->shutdown();
        return fail(StartError::Stage::ServerThread, std::move(thread.error()));
    }
    run.release();  // owned by the server thread now
    thread->detach();
    return {};
}

}  // namespace quillwire::rpc

// Connecting, and the clients' links: one exchange per call, the connection
// dropped when a call leaves the stream inside a message.
#include <gtest/gtest.h>

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>

#include "rpc/connect.h"
#include "rpc/link.h"
#include "wire_show.h"

using namespace quillwire::rpc;
using quillwire::protocol::testing::hex;
using quillwire::protocol::testing::to_hex;
using asio::ip::tcp;

namespace {

// As the module does when it is imported: a child's process id comes from
// the fork hook, not from the system at each use.
const bool pid_hook_registered = register_pid_fork_hook() == 0;

using Script = std::function<void(tcp::socket&)>;

// A peer on 127.0.0.1 that accepts one connection and runs a script on it,
// on a thread of its own.
class Peer {
public:
    explicit Peer(Script script) : port_(acceptor_.local_endpoint().port()) {
        thread_ = std::thread([this, script = std::move(script)] {
            tcp::socket s(io_);
            asio::error_code ec;
            acceptor_.accept(s, ec);
            if (ec) return;  // woken by the destructor: no connection came
            try {
                script(s);
            } catch (const std::exception& e) {
                ADD_FAILURE() << "peer script: " << e.what();
            }
        });
    }
    ~Peer() {
        // A connection still waiting in the backlog is served; otherwise the
        // accept is woken (closing alone does not wake it).
        pollfd listener{acceptor_.native_handle(), POLLIN, 0};
        if (::poll(&listener, 1, 0) != 1) ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
        thread_.join();
    }
    std::uint16_t port() const { return port_; }

private:
    asio::io_context io_;
    tcp::acceptor acceptor_{io_, {asio::ip::make_address("127.0.0.1"), 0}};
    std::uint16_t port_;
    std::thread thread_;
};

std::vector<std::uint8_t> read_frame(tcp::socket& s) {
    std::uint8_t head[4];
    asio::read(s, asio::buffer(head));
    std::vector<std::uint8_t> body((std::size_t{head[0]} << 24) | (head[1] << 16) | (head[2] << 8) | head[3]);
    asio::read(s, asio::buffer(body));
    return body;
}

void send(tcp::socket& s, std::string_view hex_text) { asio::write(s, asio::buffer(hex(hex_text))); }

// Reads until the other side closes; what arrived, in hex.
std::string drain(tcp::socket& s) {
    std::vector<std::uint8_t> all;
    asio::error_code ec;
    asio::read(s, asio::dynamic_buffer(all), ec);
    return to_hex(all);
}

std::string show(const CallOutcome& r) {
    if (r) return r->empty() ? "empty" : to_hex(r->span());
    if (std::holds_alternative<NotOpen>(r.error())) return "not open";
    return std::get<IoError>(r.error()).to_string();
}

std::uint16_t closed_port() {
    asio::io_context io;
    tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

const auto kCall = hex("80 01 00 01 00 00 00 01 66 00 00 00 07 00");   // f(), seqid 7
const auto kReply = "80 01 00 02 00 00 00 01 66 00 00 00 07 08 00 00 00 00 00 2A 00";

TEST(Connect, BlockingAndAsyncReportTheSameFailures) {
    const std::uint16_t refused = closed_port();
    using namespace std::string_view_literals;
    struct Case {
        std::string_view host;
        std::uint16_t port;
        const char* error;
    } cases[] = {
        {"127.0.0.1", refused, "Connection refused (os error 111)"},
        {"nonexistent.invalid", 80, "failed to lookup address information: "},
        {"127.0.0.1\0.example"sv, refused, "host name contains a NUL byte"},
        {"", refused, "failed to lookup address information: "},  // not the local host
    };
    asio::io_context io;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        auto blocking = connect_blocking(io.get_executor(), c.host, c.port);
        ASSERT_FALSE(blocking);
        EXPECT_TRUE(blocking.error().to_string().starts_with(c.error)) << blocking.error().to_string();
        std::optional<IoResult<tcp::socket>> async;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                async.emplace(co_await connect_async(io.get_executor(), std::string(c.host), c.port));
            },
            asio::detached);
        io.restart();
        io.run();
        ASSERT_TRUE(async && !*async);
        EXPECT_EQ(async->error().to_string(), blocking.error().to_string());
    }
    EXPECT_EQ(address_text("::1", 9090), "::1:9090");
}

TEST(Connect, EveryResolvedAddressIsTried) {
    // localhost resolves to ::1 before 127.0.0.1 here; only the latter listens.
    Peer peer([](tcp::socket& s) { EXPECT_EQ(drain(s), ""); });
    asio::io_context io;
    auto s = connect_blocking(io.get_executor(), "localhost", peer.port());
    ASSERT_TRUE(s) << s.error().to_string();
    EXPECT_TRUE(s->remote_endpoint().address().is_v4());
}

TEST(BlockingLink, CallsAndWhatTheyLeave) {
    struct Case {
        const char* name;
        quillwire::protocol::TransportType transport;
        quillwire::protocol::ProtocolType protocol;
        bool oneway;
        Script peer;
        std::vector<std::string> outcomes;  // of two calls in a row
        bool open_after;
    };
    using quillwire::protocol::ProtocolType;
    using quillwire::protocol::TransportType;
    const Case cases[] = {
        {"framed reply", TransportType::Framed, ProtocolType::Binary, false,
         [](tcp::socket& s) {
             read_frame(s);
             send(s, "00 00 00 02 AA BB");
             read_frame(s);
             send(s, "00 00 00 01 CC");
         },
         {"AA BB", "CC"}, true},
        {"buffered binary reply", TransportType::Buffered, ProtocolType::Binary, false,
         [](tcp::socket& s) {
             std::vector<std::uint8_t> call(kCall.size());
             asio::read(s, asio::buffer(call));
             send(s, std::string(kReply) + " " + kReply);
             asio::read(s, asio::buffer(call));
         },
         {kReply, kReply}, true},
        {"oneway reads nothing", TransportType::Framed, ProtocolType::Compact, true,
         [](tcp::socket& s) {
             read_frame(s);
             send(s, "00 00 00 01 CC");
             read_frame(s);
         },
         {"empty", "empty"}, true},
        {"peer closes before replying", TransportType::Framed, ProtocolType::Binary, false,
         [](tcp::socket& s) {
             read_frame(s);
             s.shutdown(tcp::socket::shutdown_send);
             read_frame(s);
         },
         {"empty", "empty"}, true},
        {"reply cut short drops the connection", TransportType::Framed, ProtocolType::Binary, false,
         [](tcp::socket& s) {
             read_frame(s);
             send(s, "00 00 00 0A 01 02 03");
             s.shutdown(tcp::socket::shutdown_send);
             EXPECT_EQ(drain(s), "");
         },
         {"early eof", "not open"}, false},
        {"buffered compact is refused before sending", TransportType::Buffered, ProtocolType::Compact, false,
         [](tcp::socket& s) { EXPECT_EQ(drain(s), ""); },
         {"buffered RPC transport currently supports Binary and JSON protocols",
          "buffered RPC transport currently supports Binary and JSON protocols"},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Peer peer(c.peer);
        BlockingLink link;
        EXPECT_EQ(show(link.call(kCall, c.transport, c.protocol, c.oneway)), "not open");
        ASSERT_TRUE(link.open("127.0.0.1", peer.port()));
        for (const auto& want : c.outcomes) EXPECT_EQ(show(link.call(kCall, c.transport, c.protocol, c.oneway)), want);
        EXPECT_EQ(link.is_open(), c.open_after);
        EXPECT_EQ(link.try_is_open(), std::optional<bool>(c.open_after));
        link.close();
        EXPECT_FALSE(link.is_open());
    }
}

TEST(BlockingLink, FailedOpenKeepsTheStoredConnection) {
    Peer peer([](tcp::socket& s) {
        read_frame(s);
        send(s, "00 00 00 01 AA");
    });
    BlockingLink link;
    ASSERT_TRUE(link.open("127.0.0.1", peer.port()));
    auto failed = link.open("127.0.0.1", closed_port());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "Connection refused (os error 111)");
    EXPECT_EQ(show(link.call(kCall, {}, {}, false)), "AA");
}

// The asynchronous link on a context the test runs; `cancel` is emitted
// once the call is waiting where the case puts it.
struct AsyncCase {
    asio::io_context io;
    std::shared_ptr<AsyncLink> link = std::make_shared<AsyncLink>();
    asio::cancellation_signal cancel;
    std::optional<std::string> outcome;

    void open(std::uint16_t port) {
        bool ok = false;
        asio::co_spawn(io, open_link(link, io.get_executor(), "127.0.0.1", port),
                       [&](std::exception_ptr, IoResult<void> r) { ok = r.has_value(); });
        io.run();
        io.restart();
        ASSERT_TRUE(ok);
    }
    void start_call() {
        asio::co_spawn(io, call_link(link, quillwire::protocol::ByteBuffer(), {}, {}, false),
                       asio::bind_cancellation_slot(cancel.slot(), [this](std::exception_ptr e, CallOutcome r) {
                           outcome = e ? "cancelled" : show(r);
                       }));
    }
    /// Another call, run to its end; its outcome.
    std::optional<std::string> call_again() {
        outcome.reset();
        io.restart();
        start_call();
        io.run();
        return outcome;
    }
};

TEST(AsyncLink, CancelledWhileWaitingForTheReplyDropsTheConnection) {
    std::promise<void> request_seen;
    Peer peer([&](tcp::socket& s) {
        read_frame(s);
        request_seen.set_value();
        EXPECT_EQ(drain(s), "");  // no reply; the client closes
    });
    AsyncCase t;
    t.open(peer.port());
    t.start_call();
    auto seen = request_seen.get_future();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (seen.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline)
        t.io.run_one_for(std::chrono::milliseconds(10));
    ASSERT_EQ(seen.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    t.io.poll();
    t.cancel.emit(asio::cancellation_type::terminal);
    t.io.run();
    EXPECT_EQ(t.outcome, "Operation canceled (os error 125)");
    EXPECT_FALSE(t.link->is_open_now());
}

TEST(AsyncLink, CancelledWhileWaitingForTheLockKeepsTheConnection) {
    Peer peer([](tcp::socket& s) {
        read_frame(s);
        send(s, "00 00 00 01 AA");
    });
    AsyncCase t;
    t.open(peer.port());
    ASSERT_TRUE(t.link->here().lock.try_lock());
    EXPECT_TRUE(t.link->is_open_now());  // held: reported open
    t.start_call();
    t.io.poll();
    t.cancel.emit(asio::cancellation_type::terminal);
    t.io.run();
    EXPECT_EQ(t.outcome, "cancelled");
    t.link->here().lock.unlock();
    EXPECT_TRUE(t.link->is_open_now());
    EXPECT_EQ(t.call_again(), "AA");
}

TEST(AsyncLink, CancelledAsTheLockIsHandedOverSendsNothing) {
    Peer peer([](tcp::socket& s) {
        read_frame(s);  // the next call's request, not the cancelled one's
        send(s, "00 00 00 01 AA");
    });
    AsyncCase t;
    t.open(peer.port());
    ASSERT_TRUE(t.link->here().lock.try_lock());
    t.start_call();
    t.io.poll();
    // The holder releases and the cancellation arrives before the waiter resumes.
    asio::post(t.io, [&] {
        t.link->here().lock.unlock();
        t.cancel.emit(asio::cancellation_type::terminal);
    });
    t.io.run();
    EXPECT_EQ(t.outcome, "cancelled");
    EXPECT_TRUE(t.link->is_open_now());
    EXPECT_EQ(t.call_again(), "AA");
}

// ---------------------------------------------------------------- signals and fork

void do_nothing(int) {}

// SIGUSR1 interrupts this process's blocking system calls (no SA_RESTART)
// and does nothing else.
void interrupt_with_usr1() {
    struct sigaction a {};
    a.sa_handler = &do_nothing;
    sigemptyset(&a.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR1, &a, nullptr), 0);
}

TEST(BlockingLink, AnInterruptedWaitAsksTheCheck) {
    interrupt_with_usr1();
    Peer peer([](tcp::socket& s) {
        read_frame(s);
        EXPECT_EQ(drain(s), "");  // no reply; the client gives up and closes
    });
    BlockingLink link;
    ASSERT_TRUE(link.open("127.0.0.1", peer.port()));
    std::atomic<int> asked{0};
    std::atomic<bool> busy{false};
    auto go_on_once = [&] {
        busy = link.busy_here();
        return asked.fetch_add(1) == 0;
    };
    const quillwire::protocol::InterruptCheck check(go_on_once);
    const pthread_t caller = ::pthread_self();
    std::atomic<bool> done{false};
    std::thread signals([&] {
        while (!done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ::pthread_kill(caller, SIGUSR1);
        }
    });
    auto outcome = link.call(kCall, {}, {}, false, check);
    done = true;
    signals.join();
    EXPECT_EQ(show(outcome), "Interrupted system call (os error 4)");
    EXPECT_EQ(asked.load(), 2);
    EXPECT_TRUE(busy.load());        // asked on the calling thread, which holds the lock
    EXPECT_FALSE(link.busy_here());  // and no longer
    EXPECT_FALSE(link.is_open());    // the request had gone out: dropped
}

// Runs `child` in a forked child and waits at most 10 s for it: its exit
// code, or -1 when it hung and was killed.
int in_child(const std::function<int()>& child) {
    EXPECT_TRUE(pid_hook_registered);
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(this_process() != ::getpid() ? 9 : child());
    for (int i = 0; i < 1000; ++i) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
}

// True while thread `tid` of this process is blocked in a system call that
// waits for I/O, as a blocking call waiting for its reply is.
bool waits_for_io(pid_t tid) {
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
    std::string first;
    if (!(f >> first) || first == "running") return false;
    const long nr = std::stol(first);
    return nr == SYS_read || nr == SYS_recvfrom || nr == SYS_ppoll
#ifdef SYS_poll
           || nr == SYS_poll
#endif
        ;
}

TEST(BlockingLink, AForkedChildNeitherWaitsForNorTouchesTheParentsConnection) {
    std::promise<void> forked;
    Peer peer([children = forked.get_future().share()](tcp::socket& s) {
        read_frame(s);
        children.wait_for(std::chrono::seconds(10));  // the reply waits until both children have run
        send(s, "00 00 00 01 AA");
        read_frame(s);
        send(s, "00 00 00 01 BB");
    });
    BlockingLink link;
    ASSERT_TRUE(link.open("127.0.0.1", peer.port()));
    std::string first;
    std::atomic<pid_t> caller_tid{0};
    std::thread caller([&] {
        caller_tid = ::gettid();
        first = show(link.call(kCall, {}, {}, false));
    });
    bool waiting = false;
    for (int i = 0; i < 5000 && !waiting; ++i) {
        waiting = caller_tid && waits_for_io(caller_tid);
        if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(waiting);
    // A call of the parent holds the lock, waiting for its reply: the child
    // neither waits for it nor sees the parent's connection.
    auto not_open = [&] {
        if (link.try_is_open() != std::optional<bool>(false) || link.is_open() || link.busy_here()) return 1;
        if (show(link.call(kCall, {}, {}, false)) != "not open") return 2;
        return 0;
    };
    EXPECT_EQ(in_child([&] {
                  if (int failed = not_open()) return failed;
                  link.close();  // closes the child's descriptor, nothing more
                  return link.is_open() ? 3 : 0;
              }),
              0);
    EXPECT_EQ(in_child([&] {
                  if (int failed = not_open()) return failed;
                  std::destroy_at(&link);  // the same
                  return 0;
              }),
              0);
    forked.set_value();
    caller.join();
    EXPECT_EQ(first, "AA");
    // Neither closing nor destroying it in a child shut the connection down.
    EXPECT_EQ(show(link.call(kCall, {}, {}, false)), "BB");
}

TEST(AsyncLink, AForkedChildHasALockAndConnectionOfItsOwn) {
    Peer peer([](tcp::socket& s) {
        read_frame(s);
        send(s, "00 00 00 01 AA");
    });
    AsyncCase t;
    t.open(peer.port());
    ASSERT_TRUE(t.link->here().lock.try_lock());  // held, as by a call of the parent at the fork
    EXPECT_EQ(in_child([&] {
                  if (t.link->is_open_now()) return 1;
                  AsyncLink::Local& mine = t.link->here();
                  if (mine.conn || !mine.lock.try_lock()) return 2;
                  mine.lock.unlock();
                  std::destroy_at(&t.link);  // the last reference: closes nothing of the parent's
                  return 0;
              }),
              0);
    t.link->here().lock.unlock();
    EXPECT_EQ(t.call_again(), "AA");
}

}  // namespace

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>

#include "protocol/binary.h"
#include "protocol/wire.h"
#include "rpc/http.h"
#include "rpc/reply.h"
#include "rpc/server.h"
#include "wire_show.h"

using namespace quillwire;
using namespace quillwire::protocol::testing;
using asio::ip::tcp;
using protocol::ByteBuffer;
using protocol::ProtocolType;

namespace {

std::string text_of(const ByteBuffer& b) { return std::string(b.view()); }

// ---------------------------------------------------------------- replies

TEST(ExceptionReply, BytesPerProtocol) {
    const std::string msg = "Unknown method: add";
    const std::string msg_hex = to_hex({reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size()});
    struct Case {
        ProtocolType protocol;
        rpc::AppErrorCode code;
        std::string wire;
    };
    const Case cases[] = {
        {ProtocolType::Binary, rpc::AppErrorCode::UnknownMethod,
         "80 01 00 03 00 00 00 03 61 64 64 00 00 00 07 0B 00 01 00 00 00 13 " + msg_hex + " 08 00 02 00 00 00 01 00"},
        {ProtocolType::Compact, rpc::AppErrorCode::UnknownMethod, "82 61 0E 06 61 64 64 18 26 " + msg_hex + " 15 02 00"},
        {ProtocolType::Compact, rpc::AppErrorCode::InternalError, "82 61 0E 06 61 64 64 18 26 " + msg_hex + " 15 0C 00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.protocol));
        auto out = rpc::build_exception_reply(c.protocol, "add", 7, c.code, msg);
        EXPECT_EQ(to_hex(out.span()), to_hex(hex(c.wire)));
    }
    auto json = rpc::build_exception_reply(ProtocolType::JSON, "add", -7, rpc::AppErrorCode::InternalError, "x\"y");
    EXPECT_EQ(text_of(json), R"([1,"add",3,-7,{"1":["str","x\"y"],"2":["i32",6]}])");
}

// ---------------------------------------------------------------- HTTP probe

TEST(HttpProbe, OpeningBytes) {
    struct Case {
        const char* bytes;
        rpc::HttpProbe want;
    };
    const Case cases[] = {
        {"GET /", rpc::HttpProbe::Http},      {"OPTIONS ", rpc::HttpProbe::Http},
        {"TRACE /x", rpc::HttpProbe::Http},   {"PO", rpc::HttpProbe::Partial},
        {"DELETE", rpc::HttpProbe::Partial},  {"get /", rpc::HttpProbe::NotHttp},
        {"GETX", rpc::HttpProbe::NotHttp},    {"\x80\x01\x00\x01", rpc::HttpProbe::NotHttp},
        {"[1,", rpc::HttpProbe::NotHttp},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        std::string_view s(c.bytes);
        EXPECT_EQ(rpc::classify_opening({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}), c.want);
    }
}

// ---------------------------------------------------------------- a run with a fake handler side

int thread_count() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

/// The thread count once it has dropped to `n` or below (threads that
/// signalled their end may still be exiting), or after 10 s.
int threads_down_to(int n) {
    for (int i = 0; i < 2000 && thread_count() > n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return thread_count();
}

// Handlers by method name: "plain" answers inline, "co" on the pool and
// then the worker, "fail" with an error text. The HTTP callback answers
// and closes the socket.
class FakeSide final : public rpc::HandlerSide {
public:
    std::mutex mutex;
    std::multiset<std::thread::id> started, stopped;
    std::thread::id pool_thread, resumed_thread;
    bool http = false;
    std::promise<void> slow_began;  // set by the first slow call
    std::promise<void> slow_release;  // a slow call returns once this is set
    std::shared_future<void> slow_gate = slow_release.get_future().share();
    std::once_flag slow_once;

    void on_thread_start() noexcept override {
        std::lock_guard lock(mutex);
        started.insert(std::this_thread::get_id());
    }
    void on_thread_stop() noexcept override {
        std::lock_guard lock(mutex);
        stopped.insert(std::this_thread::get_id());
    }
    rpc::HandlerKind handler_kind(std::string_view m) const noexcept override {
        if (m == "plain" || m == "fail" || m == "slow") return rpc::HandlerKind::Plain;
        if (m == "co") return rpc::HandlerKind::Coroutine;
        return rpc::HandlerKind::None;
    }
    static ByteBuffer reply(const rpc::Request& r, std::string text) {
        // An exception message is a reply any client decodes; its text names the path taken.
        return rpc::build_exception_reply(ProtocolType::Binary, r.name, r.seqid, rpc::AppErrorCode::UnknownMethod,
                                          text + ":" + std::to_string(r.args.values.size()));
    }
    void call_plain(rpc::PlainBatch& batch) override {
        while (const rpc::Request* r = batch.next()) {
            if (r->name == "fail") {
                batch.done(std::unexpected(std::string("boom")));
                continue;
            }
            if (r->name == "slow") {
                std::call_once(slow_once, [&] { slow_began.set_value(); });
                slow_gate.wait_for(std::chrono::seconds(10));
            }
            batch.done(reply(*r, "plain"));
        }
    }
    void start_coroutine(rpc::Request r, rpc::BlockingPool& pool, rpc::CallDone done) override {
        // The pool thread hands the completion to another thread, as a loop would.
        auto call = std::make_shared<std::pair<rpc::Request, rpc::CallDone>>(std::move(r), std::move(done));
        rpc::BlockingPool::Job job = [this, call] {
            pool_thread = std::this_thread::get_id();
            std::thread([this, call] {
                resumed_thread = std::this_thread::get_id();
                call->second(reply(call->first, "co"));
            }).detach();
        };
        if (auto queued = pool.submit(job); !queued) call->second(std::unexpected(queued.error().to_string()));
    }
    std::optional<bool> http_callback_is_async() const noexcept override {
        return http ? std::optional<bool>(false) : std::nullopt;
    }
    void start_http(rpc::UniqueFd fd, rpc::BlockingPool& pool, rpc::HttpDone done) override {
        auto handoff = std::make_shared<std::pair<rpc::UniqueFd, rpc::HttpDone>>(std::move(fd), std::move(done));
        rpc::BlockingPool::Job job = [handoff] {
            const char answer[] = "HTTP/1.0 200 OK\r\n\r\n";
            [[maybe_unused]] auto n = ::write(handoff->first.get(), answer, sizeof answer - 1);
            handoff->first.reset();
            handoff->second(std::nullopt);
        };
        if (auto queued = pool.submit(job); !queued) handoff->second(queued.error().to_string());
    }
};

ByteBuffer call_message(std::string_view name, std::uint8_t type = protocol::MessageType::CALL, int args = 1) {
    ByteBuffer out;
    protocol::BinaryProtocolWriter w(out);
    (void)w.write_message_begin({std::string(name), type, 9});
    for (int i = 1; i <= args; ++i) {
        (void)w.write_field_begin({static_cast<std::int16_t>(i), protocol::TType::I32});
        (void)w.write_i32(i);
    }
    (void)w.write_field_stop();
    return out;
}

std::vector<std::uint8_t> framed(const ByteBuffer& m) {
    std::vector<std::uint8_t> out(4);
    protocol::store_be32(out.data(), static_cast<std::uint32_t>(m.size()));
    out.insert(out.end(), m.data(), m.data() + m.size());
    return out;
}

codec::ServiceDef test_service() {
    codec::ServiceDef s{"Svc", {}};
    for (const char* name : {"plain", "co", "fail", "slow", "nohandler"}) {
        parser::ast::ThriftMethod m;
        m.name = name;
        for (std::int16_t id : {1, 2})
            m.arguments.push_back({id, id == 1 ? "a" : "b", false,
                                   parser::ast::ThriftType::base(parser::ast::TypeKind::I32), nullptr});
        s.methods.emplace_back(std::move(m));
    }
    return s;
}

struct Server {
    std::shared_ptr<FakeSide> side = std::make_shared<FakeSide>();
    std::shared_ptr<rpc::ServerControl> control = std::make_shared<rpc::ServerControl>();
    // Owned by the run's callback too, which may outlive a fixture left early.
    std::shared_ptr<std::promise<void>> done = std::make_shared<std::promise<void>>();
    std::shared_future<void> finished = done->get_future().share();
    std::uint16_t port = 0;
    bool started = false;

    Server() = default;
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    /// A test that leaves before stop() (a failed assertion) ends its run here.
    ~Server() {
        if (!started || finished.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return;
        control->stop();
        if (finished.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
            ADD_FAILURE() << "the run did not finish";
    }

    /// A run's options on a free port, with a new claim of the object;
    /// throws when the object is claimed already.
    rpc::RunOptions options(std::size_t workers, std::string host = "127.0.0.1") {
        auto claim = control->claim();
        if (!claim) throw std::logic_error("claim not free");
        if (port == 0) {
            asio::io_context io;
            tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
            port = probe.local_endpoint().port();
        }
        rpc::RunOptions o;
        o.host = std::move(host);
        o.port = port;
        o.service = std::make_shared<const codec::ServiceDef>(test_service());
        o.registry = codec::build_struct_registry(nullptr);
        o.workers = workers;
        o.side = side;
        o.control = control;
        o.claim = *claim;
        o.sigints = *rpc::SigintWatch::install();
        o.on_finished = [done = done] { done->set_value(); };
        return o;
    }

    /// Starts on a free port; waits until it serves unless told not to.
    void start(std::size_t workers = 2, bool wait = true, std::string host = "127.0.0.1") {
        auto starting = rpc::prepare_run(options(workers, std::move(host)));
        ASSERT_TRUE(starting);
        ASSERT_TRUE(std::move(*starting).launch());
        started = true;
        if (wait) {
            for (int i = 0; i < 5000 && !control->running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            ASSERT_TRUE(control->running()) << "the run did not bind in 10 s";
        }
    }
    /// Stops and waits until every thread of the run has ended.
    void stop() {
        control->stop();
        ASSERT_EQ(finished.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    }
};

struct Client {
    asio::io_context io;
    tcp::socket s{io};
    explicit Client(std::uint16_t port) { s.connect({asio::ip::make_address("127.0.0.1"), port}); }
    void send(const std::vector<std::uint8_t>& b) { asio::write(s, asio::buffer(b)); }
    /// One framed reply, as text of its exception message, or "closed".
    std::string reply() {
        std::uint8_t head[4];
        asio::error_code ec;
        asio::read(s, asio::buffer(head), ec);
        if (ec) return "closed";
        std::vector<std::uint8_t> body(protocol::load_be32(head));
        asio::read(s, asio::buffer(body), ec);
        if (ec) return "closed";
        // The message text is the string after "0B 00 01 len".
        std::string all(body.begin(), body.end());
        auto at = all.find(std::string("\x0b\x00\x01", 3));
        if (at == std::string::npos) return "reply";
        const std::uint32_t n = protocol::load_be32(body.data() + at + 3);
        return all.substr(at + 7, n);
    }
};

TEST(Run, DispatchesEveryKindOfRequest) {
    Server server;
    server.start();
    Client c(server.port);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> wire;
        std::string reply;
    };
    const Case cases[] = {
        {"plain handler", framed(call_message("plain")), "plain:1"},
        {"coroutine handler", framed(call_message("co", 1, 2)), "co:2"},
        {"handler failure", framed(call_message("fail")), "boom"},
        {"unknown method", framed(call_message("nope")), "Unknown method: nope"},
        {"no handler", framed(call_message("nohandler")), "No handler registered for: nohandler"},
        {"message type 3 is a call", framed(call_message("plain", 3)), "plain:1"},
        {"oneway is not answered", framed(call_message("plain", 4)), ""},
        {"oneway unknown method", framed(call_message("nope", 4)), ""},
        {"the connection stays usable", framed(call_message("plain", 1, 0)), "plain:0"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        c.send(k.wire);
        if (!k.reply.empty()) {
            EXPECT_EQ(c.reply(), k.reply);
        }
    }
    // Back to back: answered in order.
    auto both = framed(call_message("fail"));
    auto second = framed(call_message("nope"));
    both.insert(both.end(), second.begin(), second.end());
    c.send(both);
    EXPECT_EQ(c.reply(), "boom");
    EXPECT_EQ(c.reply(), "Unknown method: nope");
    // The coroutine handler was called on a pool thread and finished on another.
    EXPECT_NE(server.side->pool_thread, std::thread::id());
    EXPECT_NE(server.side->resumed_thread, server.side->pool_thread);
    c.send(hex("00 00 00 00"));
    EXPECT_EQ(c.reply(), "closed");
    server.stop();
}

TEST(Run, BadInputEndsOnlyItsConnection) {
    Server server;
    testing::internal::CaptureStderr();
    server.start(1);
    const std::vector<std::vector<std::uint8_t>> hostile = {
        hex("00 00 00 03 01 02 03"),  // not a message: no line (short input)
        hex("7F FF FF FF 80 01"),     // claims 2 GB, then closes
    };
    for (const auto& bytes : hostile) {
        Client c(server.port);
        c.send(bytes);
        c.s.shutdown(tcp::socket::shutdown_send);
        EXPECT_EQ(c.reply(), "closed");
    }
    {
        // An unknown field holding 2^31-1 elements of type STOP is skipped at once.
        ByteBuffer m;
        protocol::BinaryProtocolWriter w(m);
        (void)w.write_message_begin({"plain", 1, 1});
        (void)w.write_field_begin({3, protocol::TType::LIST});
        (void)w.write_list_begin({0, 0x7fffffff});
        (void)w.write_field_stop();
        Client c(server.port);
        c.send(framed(m));
        EXPECT_EQ(c.reply(), "plain:0");
    }
    {
        // A declared i32 argument sent as a struct nested far too deep: one line, connection closed.
        ByteBuffer m;
        protocol::BinaryProtocolWriter w(m);
        (void)w.write_message_begin({"plain", 1, 1});
        (void)w.write_field_begin({3, protocol::TType::STRUCT});
        for (int i = 0; i < 100000; ++i) (void)w.write_field_begin({1, protocol::TType::STRUCT});
        Client c(server.port);
        c.send(framed(m));
        EXPECT_EQ(c.reply(), "closed");
    }
    Client ok(server.port);
    ok.send(framed(call_message("plain")));
    EXPECT_EQ(ok.reply(), "plain:1");
    server.stop();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "connection error: Maximum nesting depth exceeded\n") << err;
}

TEST(Run, EveryThreadRunsBothHooksAndNoneRemains) {
    const int before = threads_down_to(1);
    Server server;
    server.start(3);
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(std::make_unique<Client>(server.port));
        clients.back()->send(framed(call_message("co")));
        EXPECT_EQ(clients.back()->reply(), "co:1");
    }
    // Clients stay connected, one in the middle of a slow plain call.
    clients[0]->send(framed(call_message("slow")));
    ASSERT_EQ(server.side->slow_began.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    server.control->stop();
    server.side->slow_release.set_value();  // returns only once the stop is under way
    server.stop();
    EXPECT_EQ(clients[0]->reply(), "plain:1");  // a call in progress finishes first
    EXPECT_EQ(clients[1]->reply(), "closed");
    EXPECT_GE(server.side->started.size(), 4u);  // three workers and at least one pool thread
    EXPECT_EQ(server.side->started, server.side->stopped);
    EXPECT_EQ(threads_down_to(before), before);
}

// A run dropped before its launch (serve() raising on a signal) ends as a
// launched one does: it printed nothing, its workers ran both hooks and are
// gone, the claim is free, and the object serves again.
TEST(Run, ARunDroppedBeforeItsLaunchLeavesNothing) {
    const int before = threads_down_to(1);
    Server server;
    testing::internal::CaptureStdout();
    {
        auto starting = rpc::prepare_run(server.options(3));
        ASSERT_TRUE(starting);
        EXPECT_FALSE(server.control->claim());
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(server.side->started.size(), 3u);
    EXPECT_EQ(server.side->started, server.side->stopped);
    EXPECT_EQ(threads_down_to(before), before);
    auto free = server.control->claim();
    ASSERT_TRUE(free) << "claim not free";
    server.control->release(*free);
    server.start(2);
    Client c(server.port);
    c.send(framed(call_message("plain")));
    EXPECT_EQ(c.reply(), "plain:1");
    server.stop();
}

TEST(Run, StopIsKeptUntilTheLoopSeesIt) {
    Server server;
    server.control->stop();  // before any run: no effect on a later one
    testing::internal::CaptureStdout();
    server.start(1, false);
    server.control->stop();  // most likely before the bind, which it then prevents
    ASSERT_EQ(server.finished.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(out.ends_with("shutdown requested\n")) << out;
    EXPECT_FALSE(server.control->running());
}

TEST(Run, ClaimsAreExclusiveAndClearedOnlyByTheirRun) {
    rpc::ServerControl control;
    auto first = control.claim();
    ASSERT_TRUE(first);
    EXPECT_FALSE(control.claim());
    EXPECT_TRUE(control.mark_bound(*first));
    EXPECT_TRUE(control.running());
    control.stop();
    EXPECT_FALSE(control.running());
    EXPECT_TRUE(control.stop_requested(*first));
    auto second = control.claim();
    ASSERT_TRUE(second);
    EXPECT_FALSE(control.stop_requested(*second));
    EXPECT_TRUE(control.mark_bound(*second));
    control.release(*first);  // the old run ends late
    control.stop(*first);     // and is stopped late
    EXPECT_TRUE(control.running());
    EXPECT_FALSE(control.stop_requested(*second));
    control.stop(*second);
    EXPECT_FALSE(control.running());
    EXPECT_TRUE(control.stop_requested(*second));
    EXPECT_TRUE(control.claim());
}

// One thread stops the old run by its claim while another releases that
// claim and claims again, the two started together and then skewed by a
// few cycles more each round: the stop either ended the old claim or finds
// it gone, and never reaches the new one.
TEST(Run, AClaimBoundStopNeverReachesTheNextClaim) {
    rpc::ServerControl control;
    auto held = control.claim();
    ASSERT_TRUE(held);
    // Fewer rounds when a loaded machine makes them slow.
    constexpr int kRounds = 100000;
    constexpr int kEnd = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    std::atomic<int> go{0}, stopped{0};
    rpc::ServerControl::Claim current = *held;
    auto spin = [](int n) {
        for (int k = 0; k < n; ++k) __builtin_ia32_pause();
    };
    // Spins first, so that the two threads start a round together.
    auto wait_for = [](const std::atomic<int>& a, int v) {
        for (int k = 0; a.load() != v && a.load() != kEnd; ++k) {
            if (k < 4000) __builtin_ia32_pause();
            else std::this_thread::yield();
        }
    };
    std::thread stopper([&] {
        for (int i = 1; i <= kRounds; ++i) {
            wait_for(go, i);
            if (go.load() == kEnd) return;
            spin(i % 64);
            control.stop(current);
            stopped.store(i);
        }
    });
    int lost = 0;
    int rounds = 0;
    while (rounds < kRounds && std::chrono::steady_clock::now() < deadline) {
        const int i = ++rounds;
        go.store(i);
        spin((i / 64) % 16);
        control.release(current);
        auto next = control.claim();
        wait_for(stopped, i);
        if (!next || control.stop_requested(*next) || !control.mark_bound(*next)) {
            ++lost;
            control.stop();  // frees the object for the next round
            next = control.claim();
        }
        current = *next;
    }
    go.store(kEnd);
    stopper.join();
    EXPECT_EQ(lost, 0) << "of " << rounds << " rounds";
}

TEST(Run, BindErrorIsReported) {
    asio::io_context io;
    tcp::acceptor taken(io, {asio::ip::make_address("127.0.0.1"), 0});
    Server server;
    server.port = taken.local_endpoint().port();
    testing::internal::CaptureStderr();
    server.start(1, false);
    server.finished.wait();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "bind error on 127.0.0.1:" + std::to_string(server.port) + ": Address already in use (os error 98)\n");
    EXPECT_FALSE(server.control->running());
    EXPECT_TRUE(server.control->claim());  // the claim was released
}

std::atomic<int> previous_handler_calls{0};
void previous_handler(int) { previous_handler_calls.fetch_add(1); }

// The host's own handler, installed before any server runs (as an
// interpreter installs its handler at start-up).
const bool previous_installed = [] {
    struct sigaction mine {};
    mine.sa_handler = &previous_handler;
    sigemptyset(&mine.sa_mask);
    return ::sigaction(SIGINT, &mine, nullptr) == 0;
}();

TEST(Run, CtrlCStopsEveryRunAndReachesThePreviousHandler) {
    ASSERT_TRUE(previous_installed);
    const int calls = previous_handler_calls.load();
    Server a, b;
    testing::internal::CaptureStdout();
    a.start(1);
    b.start(1);
    ::raise(SIGINT);
    EXPECT_EQ(a.finished.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(b.finished.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(previous_handler_calls.load(), calls + 1);
    EXPECT_NE(out.find("received Ctrl+C, shutting down\n"), out.rfind("received Ctrl+C, shutting down\n")) << out;
    // A run started afterwards is not affected by the earlier Ctrl+C.
    Server c;
    c.start(1);
    EXPECT_TRUE(c.control->running());
    c.stop();
}

// Sent before the run's thread has had a chance to bind: the handler is in
// place once the run has started, and the loop counts from then.
TEST(Run, CtrlCRightAfterTheStartEndsTheRun) {
    ASSERT_TRUE(previous_installed);
    for (int i = 0; i < 2; ++i) {  // the first run of the process, then a later one
        SCOPED_TRACE(i);
        Server server;
        testing::internal::CaptureStdout();
        server.start(1, false);
        ::raise(SIGINT);
        const auto ended = server.finished.wait_for(std::chrono::seconds(10));
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_EQ(ended, std::future_status::ready) << out;
        EXPECT_TRUE(out.ends_with("received Ctrl+C, shutting down\n")) << out;
        EXPECT_FALSE(server.control->running());
    }
}

// The listener a test watches, the control of its run, and whether that
// run still said it was running when the listener was closed (-1: not yet).
std::atomic<int> watched_listener{-1};
std::atomic<rpc::ServerControl*> watched_control{nullptr};
std::atomic<int> running_at_close{-1};

/// The listening TCP socket of this process on `port`, or -1.
int listener_on(std::uint16_t port) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        int listening = 0;
        socklen_t len = sizeof listening;
        sockaddr_in a{};
        socklen_t alen = sizeof a;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &alen) == 0 && a.sin_family == AF_INET &&
            ntohs(a.sin_port) == port)
            return fd;
    }
    return -1;
}

// However a run ends, is_running() is false before its listener closes: a
// program that sees a connect refused is never told the server still runs.
TEST(Run, RunningIsClearedBeforeTheListenerCloses) {
    ASSERT_TRUE(previous_installed);
    struct Case {
        const char* how;
        void (*end)(Server&, int listener);
        const char* out;
        std::string err;
    };
    const Case cases[] = {
        {"stop", [](Server& s, int) { s.control->stop(); }, "shutdown requested\n", ""},
        {"Ctrl+C", [](Server&, int) { ::raise(SIGINT); }, "received Ctrl+C, shutting down\n", ""},
        {"listener shut down from outside", [](Server&, int fd) { ::shutdown(fd, SHUT_RDWR); }, "",
         "accept error: Invalid argument (os error 22)\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.how);
        Server server;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        server.start(1);
        const int fd = listener_on(server.port);
        if (fd < 0) {
            testing::internal::GetCapturedStderr();
            testing::internal::GetCapturedStdout();
            FAIL() << "no listener on " << server.port;
        }
        running_at_close.store(-1);
        watched_control.store(server.control.get());
        watched_listener.store(fd);
        k.end(server, fd);
        const auto ended = server.finished.wait_for(std::chrono::seconds(10));
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string out = testing::internal::GetCapturedStdout();
        if (ended != std::future_status::ready) watched_listener.store(-1);
        ASSERT_EQ(ended, std::future_status::ready) << out << err;
        watched_listener.store(-1);
        watched_control.store(nullptr);
        EXPECT_EQ(running_at_close.load(), 0);
        EXPECT_TRUE(out.ends_with(k.out)) << out;
        EXPECT_EQ(err, k.err);
    }
}

// Set: epoll_create1 fails with EMFILE on every thread but the test's own.
std::atomic<bool> no_event_sets_elsewhere{false};
std::thread::id test_thread;

// A loop that cannot make its event set ends its run with an accept error;
// nothing is left bound and the object can serve again.
TEST(Run, ALoopWithoutAnEventSetEndsItsRun) {
    Server server;
    testing::internal::CaptureStderr();
    test_thread = std::this_thread::get_id();
    no_event_sets_elsewhere.store(true);
    server.start(1, false);
    const auto ended = server.finished.wait_for(std::chrono::seconds(10));
    no_event_sets_elsewhere.store(false);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(ended, std::future_status::ready) << err;
    EXPECT_EQ(err, "accept error: Too many open files (os error 24)\n");
    EXPECT_FALSE(server.control->running());
    EXPECT_EQ(listener_on(server.port), -1);
    Server again;
    again.port = server.port;
    again.start(1);
    EXPECT_TRUE(again.control->running());
    again.stop();
}

TEST(Run, HttpCallbackGetsItsConnectionsOthersStayThrift) {
    Server server;
    server.side->http = true;
    server.start(1);
    {
        Client c(server.port);
        c.send(hex("50 4F"));  // "PO", then the rest a little later
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        c.send(hex("53 54 20 2F 0D 0A 0D 0A"));
        std::string got(64, '\0');
        asio::error_code ec;
        got.resize(asio::read(c.s, asio::buffer(got), ec));
        EXPECT_EQ(got, "HTTP/1.0 200 OK\r\n\r\n");
    }
    Client thrift(server.port);
    thrift.send(framed(call_message("plain")));
    EXPECT_EQ(thrift.reply(), "plain:1");
    server.stop();
}

// ---------------------------------------------------------------- blocking pool

struct CountingHooks final : rpc::ThreadHooks {
    std::atomic<int> starts{0}, stops{0};
    void on_thread_start() noexcept override { starts.fetch_add(1); }
    void on_thread_stop() noexcept override { stops.fetch_add(1); }
};

TEST(BlockingPool, GrowsToItsBoundRetiresIdleThreadsAndDropsQueuedJobsAtShutdown) {
    CountingHooks hooks;
    std::atomic<int> ran{0};
    {
        rpc::BlockingPool pool(hooks, 2, std::chrono::milliseconds(100));
        std::promise<void> release;
        std::shared_future<void> gate = release.get_future().share();
        for (int i = 0; i < 5; ++i) {
            rpc::BlockingPool::Job job = [&, gate] {
                gate.wait();
                ran.fetch_add(1);
            };
            ASSERT_TRUE(pool.submit(job));
        }
        EXPECT_EQ(pool.threads(), 2u);
        release.set_value();
        for (int i = 0; i < 2000 && ran.load() < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(ran.load(), 5);
        for (int i = 0; i < 2000 && hooks.stops.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(hooks.stops.load(), 2);  // both retired after being idle

        std::promise<void> hold;
        std::shared_future<void> held = hold.get_future().share();
        rpc::BlockingPool::Job blocker = [held] { held.wait(); };
        rpc::BlockingPool::Job blocker2 = [held] { held.wait(); };
        rpc::BlockingPool::Job queued = [&] { ran.fetch_add(100); };
        ASSERT_TRUE(pool.submit(blocker));
        ASSERT_TRUE(pool.submit(blocker2));
        ASSERT_TRUE(pool.submit(queued));
        std::thread releaser([&] {
            // No thread left: the shutdown has dropped the queued job.
            while (pool.threads() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            hold.set_value();
        });
        pool.shutdown();
        releaser.join();
    }
    EXPECT_EQ(ran.load(), 5);  // the queued job never ran
    EXPECT_EQ(hooks.starts.load(), hooks.stops.load());
}

TEST(BlockingPool, RunOnPoolResumesWithTheDeliveryTheRefusalOrNothing) {
    using Done = std::shared_ptr<rpc::ForeignCompletion<std::string>>;
    struct Case {
        const char* name;
        bool shut_down;
        std::function<void(Done)> work;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"delivered by the job", false, [](Done d) { d->deliver("done"); }, "done"},
        {"delivered by a thread the job hands it to", false,
         [](Done d) { std::thread([d] { d->deliver("later"); }).detach(); }, "later"},
        {"dropped undelivered", false, [](Done) {}, std::nullopt},
        {"refused", true, [](Done d) { d->deliver("ran"); }, "refused: blocking pool is shut down"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CountingHooks hooks;
        rpc::BlockingPool pool(hooks);
        if (c.shut_down) pool.shutdown();
        asio::io_context io;
        std::optional<std::optional<std::string>> got;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                got = co_await rpc::run_on_pool<std::string>(
                    pool, c.work, [](protocol::IoError e) { return "refused: " + e.to_string(); });
            },
            asio::detached);
        auto guard = asio::make_work_guard(io);
        for (int i = 0; i < 2000 && !got; ++i) io.run_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, c.want);
    }
}

}  // namespace

extern "C" int epoll_create1(int flags) {
    static const auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "epoll_create1"));
    if (no_event_sets_elsewhere.load() && std::this_thread::get_id() != test_thread) {
        errno = EMFILE;
        return -1;
    }
    return real(flags);
}

// Every close(2) of the process passes here: the watched listener's close
// records whether its run still said it was running.
extern "C" int close(int fd) {
    static const auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "close"));
    int watched = fd;
    if (fd >= 0 && watched_listener.compare_exchange_strong(watched, -1))
        running_at_close.store(watched_control.load()->running() ? 1 : 0);
    return real(fd);
}

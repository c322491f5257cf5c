/*
 * Tests framed and buffered receive and send over real loopback TCP sockets. It also checks that
 * MessageAssembler, fed the same bytes 1 byte, 3 bytes or all at once, cuts the same messages.
 * Receive cases list wire bytes and the texts expected from successive receives: the message in
 * hex, "empty" at a clean end of stream, or the error text. Buffered binary and JSON receivers
 * find a message's end by walking its structure. So the cases cover truncation at each byte,
 * nesting limits, unknown type codes and huge declared lengths; memory use is checked in a forked
 * child with a capped address space.
 */
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <asio.hpp>

#include "protocol/assembler.h"
#include "protocol/binary.h"
#include "protocol/framing.h"
#include "wire_show.h"

using namespace quillwire::protocol;
using namespace quillwire::protocol::testing;
using asio::ip::tcp;

namespace {

// Two connected loopback sockets; `peer` plays the remote side with blocking calls.
struct Loopback {
    asio::io_context io;
    tcp::socket peer{io};
    tcp::socket local{io};
    BufferedReader reader{local};
    BufferedWriter writer{local};

    Loopback() {
        // Port 0 lets the system pick a free port. The blocking connect completes into the listen
        // backlog before accept runs.
        tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
        peer.connect(acceptor.local_endpoint());
        acceptor.accept(local);
    }

    /// Sends bytes from the peer, then closes its sending side.
    void send_and_close(std::span<const std::uint8_t> bytes) {
        asio::write(peer, asio::buffer(bytes.data(), bytes.size()));
        peer.shutdown(tcp::socket::shutdown_send);
    }

    template <class T>
    T run(asio::awaitable<T> op) {
        std::optional<T> out;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(op)); }, asio::detached);
        // A run that finished earlier leaves the context stopped, so restart comes first; run then
        // returns once the spawned operation is done.
        io.restart();
        io.run();
        return std::move(*out);
    }

    /// One receive, as text: "empty", the bytes in hex, or the error's text.
    std::string recv(TransportType t, ProtocolType p, Side side = Side::Client) {
        auto r = run(conn_recv_frame(reader, t, p, side));
        if (!r) return r.error().to_string();
        if (r->empty()) return "empty";
        return to_hex(r->span());
    }

    /// Everything the peer receives until the local side closes.
    std::vector<std::uint8_t> peer_read_all() {
        // Shutting our sending side lets the peer's read stop at EOF. asio::read reports that EOF
        // through ec, which is ignored because reaching it is the point.
        local.shutdown(tcp::socket::shutdown_send);
        std::vector<std::uint8_t> all;
        asio::error_code ec;
        asio::read(peer, asio::dynamic_buffer(all), ec);
        return all;
    }
};

struct RecvCase {
    const char* name;
    std::string wire;  // hex, or text when it starts with '='
    std::vector<std::string> receives;
};

std::vector<std::uint8_t> wire_of(const std::string& w) {
    if (!w.empty() && w[0] == '=') return {w.begin() + 1, w.end()};
    return hex(w);
}

/// The same receives through a MessageAssembler fed `chunk` bytes at a
/// time, as a server connection feeds it.
std::vector<std::string> assemble(TransportType t, ProtocolType p, Side side, std::span<const std::uint8_t> wire,
                                  std::size_t chunk, std::size_t count) {
    MessageAssembler in(t, p, side);
    std::vector<std::string> out;
    std::size_t at = 0;
    // Each pass yields one result. It feeds slices of at most chunk bytes until a message is done
    // or the bytes run out, so any unused tail stays for the next message. A feed error ends the
    // list with its text. With no bytes left and no message, at_eof gives either a clean end,
    // recorded as "empty" and repeated on later passes, or an error that stops the loop.
    while (out.size() < count) {
        while (!in.done() && at < wire.size()) {
            auto used = in.feed(wire.subspan(at, std::min(chunk, wire.size() - at)));
            if (!used) return out.push_back(used.error().to_string()), out;
            at += *used;
        }
        if (in.done()) {
            auto m = in.take();
            out.push_back(m.empty() ? "empty" : to_hex(m.span()));
            continue;
        }
        auto last = in.at_eof();
        out.push_back(!last ? last.error().to_string() : "empty");
        if (!last) break;
    }
    return out;
}

void run_cases(TransportType t, ProtocolType p, Side side, std::span<const RecvCase> cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Loopback lb;
        const auto wire = wire_of(c.wire);
        lb.send_and_close(wire);
        for (const auto& want : c.receives) EXPECT_EQ(lb.recv(t, p, side), want);
        // Pushed in pieces of any size, the assembler cuts the same messages.
        for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, wire.size() + 1}) {
            SCOPED_TRACE("assembled " + std::to_string(chunk) + " bytes at a time");
            // Asks for as many results as the socket receives produced.
            auto got = assemble(t, p, side, wire, chunk, c.receives.size());
            // After an error the stream is given up, as the server gives up its connection.
            const auto want = std::span(c.receives).first(got.size());
            EXPECT_EQ(got, std::vector<std::string>(want.begin(), want.end()));
            EXPECT_FALSE(got.empty());
        }
    }
}

std::string text_hex(std::string_view s) {
    return to_hex(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

TEST(Framed, Receive) {
    // A four-byte big-endian length comes first, then that many bytes. A close before or inside
    // the length reads as empty, and so does a negative length. A close inside the body is early
    // eof, even with 0x7FFFFFFF claimed and only 10 bytes sent.
    const RecvCase cases[] = {
        {"zero length reads nothing more", "00 00 00 00 00 00 00 01 AA", {"empty", "AA", "empty"}},
        {"negative length", "FF FF FF FF", {"empty"}},
        {"closed inside the length", "00 00", {"empty"}},
        {"closed before anything", "", {"empty", "empty"}},
        {"closed inside the message", "00 00 00 0A 01 02 03", {"early eof"}},
        {"2 GB claimed, 10 bytes sent", "7F FF FF FF 00 01 02 03 04 05 06 07 08 09", {"early eof"}},
        {"back to back", "00 00 00 02 AA BB 00 00 00 01 CC", {"AA BB", "CC", "empty"}},
    };
    run_cases(TransportType::Framed, ProtocolType::Binary, Side::Client, cases);
}

TEST(Framed, EndOfStreamStaysSeenAfterAWait) {
    // The first receive waits for the socket and meets the end of stream;
    // later receives answer it at once instead of waiting for readiness
    // that already went by.
    Loopback lb;
    std::optional<std::string> first;
    asio::co_spawn(
        lb.io,
        [&]() -> asio::awaitable<void> {
            auto r = co_await conn_recv_frame(lb.reader, TransportType::Framed, ProtocolType::Binary);
            first = r && r->empty() ? "empty" : "other";
        },
        asio::detached);
    // poll runs the receive until it suspends on the socket.
    lb.io.poll();
    ASSERT_FALSE(first);
    lb.peer.shutdown(tcp::socket::shutdown_send);
    lb.io.run();
    EXPECT_EQ(first, "empty");
    // Framed and buffered JSON report the seen end as an empty message. Buffered binary reports it
    // as early eof.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(lb.recv(TransportType::Framed, ProtocolType::Binary), "empty");
    EXPECT_EQ(lb.recv(TransportType::Buffered, ProtocolType::JSON), "empty");
    EXPECT_EQ(lb.recv(TransportType::Buffered, ProtocolType::Binary), "early eof");
}

TEST(Framed, SendWritesLengthThenMessageAndFlushes) {
    Loopback lb;
    std::vector<std::uint8_t> msg(17, 0x5A);
    ASSERT_TRUE(lb.run(conn_send_frame(lb.writer, msg, TransportType::Framed)));
    ASSERT_TRUE(lb.run(send_response_async(lb.writer, hex("01 02"), TransportType::Buffered)));
    // 17 is 0x11, so the framed send starts 00 00 00 11. The buffered response is its bytes alone.
    EXPECT_EQ(to_hex(lb.peer_read_all()), "00 00 00 11 " + to_hex(msg) + " 01 02");
}

TEST(Framed, LargeMessagesBothWays) {
    Loopback lb;
    std::vector<std::uint8_t> msg(300'000);
    for (std::size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<std::uint8_t>(i * 7);
    // Loop the peer's end back to us: send on local, echo from the peer, receive on local.
    ASSERT_TRUE(lb.run(conn_send_frame(lb.writer, msg, TransportType::Framed)));
    ASSERT_TRUE(lb.run(conn_send_frame(lb.writer, msg, TransportType::Framed)));
    std::vector<std::uint8_t> echoed = lb.peer_read_all();
    ASSERT_EQ(echoed.size(), 2 * (4 + msg.size()));
    // The peer can still send: peer_read_all shut only the local side.
    lb.send_and_close(echoed);
    for (int k = 0; k < 2; ++k) {
        auto got = lb.run(conn_recv_frame(lb.reader, TransportType::Framed, ProtocolType::Compact));
        ASSERT_TRUE(got);
        ASSERT_EQ(got->size(), msg.size());
        EXPECT_TRUE(std::equal(msg.begin(), msg.end(), got->data()));
    }
}

TEST(Framed, OverlongSendIsRefused) {
    // Address space only: the pages are never touched.
    const std::size_t n = std::size_t{1} << 31;
    void* p = mmap(nullptr, n, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    const std::span<const std::uint8_t> huge(static_cast<const std::uint8_t*>(p), n);
    Loopback lb;
    // 2^31 is one past the largest length a signed 32-bit prefix can hold, so the framed sender
    // and the binary writer both refuse. Neither writes a byte.
    auto r = lb.run(conn_send_frame(lb.writer, huge, TransportType::Framed));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IoErrorKind::InvalidInput);
    EXPECT_EQ(r.error().message, "message length 2147483648 exceeds 2147483647 bytes");
    ByteBuffer out;
    BinaryProtocolWriter w(out);
    EXPECT_EQ(show(w.write_binary(huge)), "IO error: binary length 2147483648 exceeds 2147483647 bytes");
    EXPECT_TRUE(out.empty());
    munmap(p, n);
    EXPECT_TRUE(lb.peer_read_all().empty());
}

// A call whose arguments hold a list of two strings and a nested struct.
const char* kCall =
    "80 01 00 01 00 00 00 02 68 69 00 00 00 07 "
    "0F 00 01 0B 00 00 00 02 00 00 00 01 61 00 00 00 00 "
    "0C 00 02 02 00 01 01 0D 00 03 08 0B 00 00 00 01 00 00 00 05 00 00 00 01 7A 00 00";

TEST(BufferedBinary, Receive) {
    // The hex round trip puts kCall into to_hex's spacing.
    const std::string call = to_hex(hex(kCall));
    const std::string head = "80 01 00 01 00 00 00 01 6D 00 00 00 00 ";
    // Element and map types are checked only when the count is positive. An empty list of type 7
    // passes, and so does a map with count -1 and types FF; one element of a bad type fails. A cut
    // in the header, an i32 or a string body gives early eof. A cut at a field type, a field id, a
    // byte value or among list elements gives unexpected end of file.
    const RecvCase cases[] = {
        {"call returned byte for byte", kCall, {call, "early eof"}},
        {"back to back", std::string(kCall) + " " + kCall, {call, call}},
        {"field type 7", head + "07 00 01 00", {"Unknown field type byte 0x07"}},
        {"field type 1", head + "01 00 01 00", {"Unknown field type byte 0x01"}},
        {"empty list of type 7 passes", head + "0F 00 01 07 00 00 00 00 00", {to_hex(hex(head + "0F 00 01 07 00 00 00 00 00"))}},
        {"list of one type 7", head + "0F 00 01 07 00 00 00 01 00", {"Unknown field type byte 0x07"}},
        {"negative counts capture nothing", head + "0D 00 01 FF FF FF FF FF FF 00",
         {to_hex(hex(head + "0D 00 01 FF FF FF FF FF FF 00"))}},
        {"map value type checked", head + "0D 00 01 08 09 00 00 00 01 00 00 00 01",
         {"Unknown field type byte 0x09"}},
        {"negative name length", "80 01 00 01 FF FF FF FE", {"negative method name length -2 in buffered message"}},
        {"closed at the version word", "80", {"early eof"}},
        {"closed in the name", "80 01 00 01 00 00 00 05 61", {"early eof"}},
        {"closed at a field type", head, {"unexpected end of file"}},
        {"closed at a field id byte", head + "08 00", {"unexpected end of file"}},
        {"closed in an i32", head + "08 00 01 00 00", {"early eof"}},
        {"closed at a byte value", head + "03 00 01", {"unexpected end of file"}},
        {"string of 4 GiB claimed", head + "0B 00 01 FF FF FF FF 61 62", {"early eof"}},
        {"list of 2^31-1 then 10 bytes", head + "0F 00 01 03 7F FF FF FF 00 01 02 03 04 05 06 07 08 09",
         {"unexpected end of file"}},
    };
    run_cases(TransportType::Buffered, ProtocolType::Binary, Side::Client, cases);
}

TEST(BufferedBinary, NestingStopsWhereReadersStop) {
    // The body is no level: 64 levels below it are taken, as the readers
    // take them; one more is refused before its bytes arrive, however deep
    // the stream claims to go.
    const std::string head = "80 01 00 01 00 00 00 01 6D 00 00 00 00 ";
    // Nests struct fields of id 1, each inside the last. Closing takes levels + 1 stops: one per
    // struct and one for the body.
    auto nested = [&](int levels, bool closed) {
        std::string w = head;
        for (int i = 0; i < levels; ++i) w += "0C 00 01 ";
        if (closed)
            for (int i = 0; i <= levels; ++i) w += "00 ";
        return w;
    };
    // Field 0 holding `levels` lists, the innermost holding one i32.
    auto lists = [&](int levels) {
        // After the field header, each 0F 00 00 00 01 is an element type of list and a count of 1.
        // The innermost list holds one i32, 7, followed by the body's stop.
        std::string w = head + "0F 00 00 ";
        for (int i = 1; i < levels; ++i) w += "0F 00 00 00 01 ";
        return w + "08 00 00 00 01 00 00 00 07 00";
    };
    std::string endless = head + "0F 00 00 ";
    for (int i = 0; i < 100000; ++i) endless += "0F 00 00 00 01 ";
    const RecvCase cases[] = {
        {"64 struct levels", nested(64, true), {to_hex(hex(nested(64, true))), "early eof"}},
        {"65 struct levels", nested(65, true), {"Maximum nesting depth exceeded"}},
        {"63 list levels", lists(63), {to_hex(hex(lists(63))), "early eof"}},
        {"64 list levels", lists(64), {to_hex(hex(lists(64))), "early eof"}},
        {"65 list levels", lists(65), {"Maximum nesting depth exceeded"}},
        {"100,000 struct levels, unfinished", nested(100000, false), {"Maximum nesting depth exceeded"}},
        {"100,000 list levels, unfinished", endless, {"Maximum nesting depth exceeded"}},
    };
    run_cases(TransportType::Buffered, ProtocolType::Binary, Side::Client, cases);
    // Client and server sides share the limit of 64 levels below the body, and the same error
    // text.
    run_cases(TransportType::Buffered, ProtocolType::Binary, Side::Server, cases);
}

TEST(BufferedBinary, ServerNamesTheStream) {
    const RecvCase cases[] = {
        {"field type 7", "80 01 00 01 00 00 00 00 00 00 00 00 07 00 01", {"Unknown field type byte 0x07 in buffered stream"}},
    };
    // On the server side the error text names the buffered stream.
    run_cases(TransportType::Buffered, ProtocolType::Binary, Side::Server, cases);
    Loopback lb;
    lb.send_and_close(hex("80 01 00 01 00 00 00 00 00 00 00 00 10 00 01"));
    auto r = lb.run(recv_request_frame_async(lb.reader, TransportType::Buffered, ProtocolType::Binary));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IoErrorKind::InvalidData);
    EXPECT_EQ(r.error().message, "Unknown field type byte 0x10 in buffered stream");
}

TEST(BufferedJson, Receive) {
    // Leading whitespace (space, tab, CR, LF, form feed) is skipped, and the message must then
    // start with { or [. Brackets outside strings are counted, honoring backslash escapes, until
    // the depth returns to zero. Kinds are not matched, so [1} is a whole message. Whitespace
    // alone before the end reads as empty.
    const RecvCase cases[] = {
        {"whitespace then a bracket inside a string", "=  \n[1,\"a]\",1,0,{}]", {text_hex("[1,\"a]\",1,0,{}]"), "empty"}},
        {"escaped quote", "={\"a\":\"x\\\"}\",\"b\":[{}]}", {text_hex("{\"a\":\"x\\\"}\",\"b\":[{}]}")}},
        {"escaped backslash ends before the quote", "=[\"\\\\\"]", {text_hex("[\"\\\\\"]")}},
        {"back to back", "=[1]\t{\"k\":[]}\r\n", {text_hex("[1]"), text_hex("{\"k\":[]}"), "empty"}},
        {"form feed is whitespace", "=\f[]", {text_hex("[]")}},
        {"nothing sent", "", {"empty"}},
        {"only whitespace", "= \n ", {"empty"}},
        {"not a bracket", "=x[]", {"expected JSON object or array at start of buffered message"}},
        {"closed inside", "=[1,{\"a\":2}", {"unexpected end of file"}},
        {"closed inside a string", "=[\"]", {"unexpected end of file"}},
        {"brackets not matched by kind", "=[1}", {text_hex("[1}")}},
    };
    run_cases(TransportType::Buffered, ProtocolType::JSON, Side::Client, cases);
}

TEST(BufferedCompact, RefusedReadingNothing) {
    Loopback lb;
    lb.send_and_close(hex("00 00 00 01 AA"));
    // Buffered Compact is refused without reading. The assembler refuses with the same text when
    // constructed, and the untouched bytes still read as a framed message of one byte, AA.
    auto r = lb.run(conn_recv_frame(lb.reader, TransportType::Buffered, ProtocolType::Compact));
    ASSERT_FALSE(r);
    MessageAssembler in(TransportType::Buffered, ProtocolType::Compact, Side::Server);
    ASSERT_TRUE(in.refusal());
    EXPECT_EQ(in.refusal()->message, r.error().message);
    EXPECT_EQ(r.error().kind, IoErrorKind::InvalidInput);
    EXPECT_EQ(r.error().message, "buffered RPC transport currently supports Binary and JSON protocols");
    EXPECT_EQ(lb.recv(TransportType::Framed, ProtocolType::Compact), "AA");
}

// The peer closes after every possible prefix: never a hang, a crash or a short message.
TEST(Transports, PeerClosesAtEveryByte) {
    struct Case {
        const char* name;
        TransportType t;
        ProtocolType p;
        std::vector<std::uint8_t> whole;
        std::size_t empty_below;  // prefixes shorter than this give an empty message
    };
    std::vector<std::uint8_t> framed = hex("00 00 00 06");
    framed.insert(framed.end(), {1, 2, 3, 4, 5, 6});
    // Framed prefixes under 4 bytes end inside the length. JSON prefixes of 0 or 1 bytes hold at
    // most the leading space. Buffered binary uses 0, so even an empty prefix is an error.
    const Case cases[] = {
        {"framed", TransportType::Framed, ProtocolType::Binary, framed, 4},
        {"buffered binary", TransportType::Buffered, ProtocolType::Binary, hex(kCall), 0},
        {"buffered json", TransportType::Buffered, ProtocolType::JSON, wire_of("= [1,\"p\",1,0,{\"1\":[\"str\",\"}\\\"\"]}]"), 2},
    };
    for (const auto& c : cases) {
        for (std::size_t n = 0; n <= c.whole.size(); ++n) {
            SCOPED_TRACE(std::string(c.name) + " prefix " + std::to_string(n));
            Loopback lb;
            lb.send_and_close(std::span(c.whole).first(n));
            auto r = lb.run(conn_recv_frame(lb.reader, c.t, c.p));
            if (n == c.whole.size()) {
                ASSERT_TRUE(r) << r.error().to_string();
                // The message leaves out the framed length, or for JSON the leading space, so skip
                // is 4 or the size difference.
                const std::size_t skip = c.t == TransportType::Framed ? 4 : c.whole.size() - r->size();
                EXPECT_EQ(to_hex(r->span()), to_hex(std::span(c.whole).subspan(skip)));
            } else if (n < c.empty_below) {
                ASSERT_TRUE(r) << r.error().to_string();
                EXPECT_TRUE(r->empty());
            } else {
                ASSERT_FALSE(r);
                EXPECT_EQ(r.error().kind, IoErrorKind::UnexpectedEof);
            }
        }
    }
}

TEST(Transports, OsErrorsCarryTheirNumber) {
    Loopback lb;
    // Closing with a zero linger resets the connection.
    lb.peer.set_option(asio::socket_base::linger(true, 0));
    lb.peer.close();
    auto r = lb.run(conn_recv_frame(lb.reader, TransportType::Buffered, ProtocolType::Binary));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IoErrorKind::Os);
    EXPECT_EQ(r.error().to_string(), "Connection reset by peer (os error 104)");
}

#if defined(__SANITIZE_ADDRESS__)
// GCC defines __SANITIZE_ADDRESS__, and Clang reports the sanitizer through __has_feature.
constexpr bool kAsan = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAsan = true;
#else
constexpr bool kAsan = false;
#endif
#else
constexpr bool kAsan = false;
#endif

// Declared lengths and counts that the data cannot back fail at once, in small memory.
// Run in a child whose address space is capped (not under ASan, which reserves terabytes).
TEST(Transports, HugeDeclarationsStaySmall) {
    // The child counts failures instead of using gtest assertions, because only its exit status
    // reaches the parent.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (!kAsan) {
            // Caps the address space at 512 MiB, below any buffer of a declared 2 GiB.
            const rlimit cap{512u << 20, 512u << 20};
            setrlimit(RLIMIT_AS, &cap);
        }
        int failures = 0;
        auto expect = [&](const std::string& got, const std::string& want) {
            if (got != want) {
                std::fprintf(stderr, "got %s, want %s\n", got.c_str(), want.c_str());
                ++failures;
            }
        };
        {
            Loopback lb;
            lb.send_and_close(hex("7F FF FF FF 00 01 02 03 04 05 06 07 08 09"));
            expect(lb.recv(TransportType::Framed, ProtocolType::Binary), "early eof");
        }
        {
            Loopback lb;
            lb.send_and_close(hex("80 01 00 01 00 00 00 00 00 00 00 00 0B 00 01 7F FF FF FF 00 01 02 03 04 05 06 07 08 09"));
            expect(lb.recv(TransportType::Buffered, ProtocolType::Binary), "early eof");
        }
        {
            Loopback lb;
            lb.send_and_close(hex("80 01 7F FF FF FF 41"));
            expect(lb.recv(TransportType::Buffered, ProtocolType::Binary), "early eof");
        }
        {
            const auto wire = hex("00 00 00 00 00 00 00 00 7F FF FF FF 00 01 02 03 04 05 06 07 08 09");
            // Skips 8 zero bytes, so the reader starts at a string length of 0x7FFFFFFF followed
            // by 10 bytes.
            const std::span<const std::uint8_t> body = std::span(wire).subspan(8);
            BinaryProtocolReader r(body);
            expect(show(r.read_string()), "IO error: failed to fill whole buffer");
        }
        std::fflush(stderr);
        // _exit ends the child without exit handlers or static destructors, so the copied test
        // runner does nothing more.
        _exit(failures);
    }
    int status = 0;
    rusage usage{};
    // wait4 also returns the child's resource use. ru_maxrss is its peak resident size in KiB,
    // which must stay under 64 MiB.
    ASSERT_EQ(wait4(pid, &status, 0, &usage), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    if (!kAsan) {
        EXPECT_LT(usage.ru_maxrss, 64 * 1024) << "peak KiB";
    }
}

}  // namespace

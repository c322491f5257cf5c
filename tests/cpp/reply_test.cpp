// The interpreter-free start of reading a reply, over the three protocols.
#include <gtest/gtest.h>

#include <format>
#include <functional>
#include <string>
#include <vector>

#include "protocol/binary.h"
#include "protocol/compact.h"
#include "protocol/json.h"
#include "rpc/reply.h"
#include "wire_show.h"

using namespace quillwire::protocol;
using namespace quillwire::rpc;
using quillwire::protocol::testing::hex;

namespace {

// Turns a ReplyStart into one comparable string: "empty", "field <id> type <ttype>", "app <type>
// <message>" with the message in std::format's escaped debug form, or "failure: " followed by the
// text of whatever alternative remains.
std::string show(const ReplyStart& s) {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, ReplyEmpty>) return "empty";
            else if constexpr (std::is_same_v<T, ReplyField>) return std::format("field {} type {}", v.id, v.ttype);
            else if constexpr (std::is_same_v<T, ApplicationError>) return std::format("app {} {:?}", v.type, v.message);
            else return "failure: " + v.text;
        },
        s);
}

// Each of these structs pairs one protocol's reader with its writer, so one typed test body runs
// over every protocol.
struct BinaryP {
    using Reader = BinaryProtocolReader;
    using Writer = BinaryProtocolWriter;
};
struct CompactP {
    using Reader = CompactProtocolReader;
    using Writer = CompactProtocolWriter;
};
struct JsonP {
    using Reader = JSONProtocolReader;
    using Writer = JSONProtocolWriter;
};

template <class P>
class ReplyStartTest : public ::testing::Test {};
using Protocols = ::testing::Types<BinaryP, CompactP, JsonP>;
// Each TYPED_TEST below runs once for each of the three types in Protocols.
TYPED_TEST_SUITE(ReplyStartTest, Protocols);

// Builds a message named "add" with the given message type and seqid 7, opens its struct, lets
// body write the fields, then writes the stop marker and the message end.
template <class P>
ByteBuffer message(std::uint8_t type, const std::function<void(typename P::Writer&)>& body) {
    ByteBuffer out;
    typename P::Writer w(out);
    EXPECT_TRUE(w.write_message_begin({"add", type, 7}));
    EXPECT_TRUE(w.write_struct_begin());
    // Whatever body writes lands between the struct start and the field stop, so it forms the
    // fields of the reply struct.
    body(w);
    EXPECT_TRUE(w.write_field_stop());
    EXPECT_TRUE(w.write_message_end());
    return out;
}

// Reads only the start of the reply from the buffer and renders it through show.
template <class P>
std::string start_of(const ByteBuffer& m) {
    typename P::Reader r(m.span());
    return show(read_reply_start(r));
}

TYPED_TEST(ReplyStartTest, WhatFollowsTheHeader) {
    using W = typename TypeParam::Writer;
    // ASSERT_TRUE inside a void lambda returns only from that lambda, so a failed write is
    // reported while the rest of the case still runs.
    auto field = [](W& w, std::int16_t id, std::uint8_t t) { ASSERT_TRUE(w.write_field_begin({id, t})); };
    auto text = [&](W& w, std::int16_t id, std::string_view s) {
        field(w, id, TType::STRING);
        ASSERT_TRUE(w.write_string(s));
    };
    auto code = [&](W& w, std::int16_t id, std::int32_t c) {
        field(w, id, TType::I32);
        ASSERT_TRUE(w.write_i32(c));
    };
    struct Case {
        const char* name;
        std::uint8_t type;
        std::function<void(W&)> body;
        const char* want;
    };
    // For REPLY and CALL, the first field header is reported with its id and type code: an I32
    // shows as 8, a STRING as 11 and a STRUCT as 12. For EXCEPTION, the struct is read as an
    // application error, with field 1 as the message and field 2 as the code. These default to 0
    // and "" when absent.
    const Case cases[] = {
        {"result field 0", MessageType::REPLY, [&](W& w) { code(w, 0, 42); }, "field 0 type 8"},
        {"declared exception first", MessageType::REPLY,
         [&](W& w) {
             field(w, 1, TType::STRUCT);
             ASSERT_TRUE(w.write_struct_begin());
             ASSERT_TRUE(w.write_field_stop());
             ASSERT_TRUE(w.write_struct_end());
         },
         "field 1 type 12"},
        {"empty result", MessageType::REPLY, [](W&) {}, "empty"},
        {"a CALL reads as a result", MessageType::CALL, [&](W& w) { text(w, 9, "x"); }, "field 9 type 11"},
        {"application error", MessageType::EXCEPTION,
         [&](W& w) {
             text(w, 1, "Unknown method: add");
             code(w, 2, 1);
         },
         "app 1 \"Unknown method: add\""},
        {"empty application error", MessageType::EXCEPTION, [](W&) {}, "app 0 \"\""},
        {"message of another type is skipped", MessageType::EXCEPTION,
         [&](W& w) {
             // The ids are the expected ones but the types are swapped, so both fields are skipped
             // and the defaults 0 and "" remain.
             code(w, 1, 5);
             text(w, 2, "six");
         },
         "app 0 \"\""},
        {"the last of a repeated field wins", MessageType::EXCEPTION,
         [&](W& w) {
             // Repeated ids overwrite earlier values: the code goes from 1 to -6 and the message
             // from "first" to "second".
             code(w, 2, 1);
             text(w, 1, "first");
             code(w, 2, -6);
             text(w, 1, "second");
         },
         "app -6 \"second\""},
        {"unknown fields are skipped, whatever their bytes", MessageType::EXCEPTION,
         [&](W& w) {
             // Field ids 3 and 4 are unknown, so the non-UTF-8 binary and the two-element list are
             // skipped without being checked.
             field(w, 3, TType::STRING);
             ASSERT_TRUE(w.write_binary(hex("FF FE 00 C3")));
             field(w, 4, TType::LIST);
             ASSERT_TRUE(w.write_list_begin({TType::I64, 2}));
             ASSERT_TRUE(w.write_i64(1));
             ASSERT_TRUE(w.write_i64(2));
             ASSERT_TRUE(w.write_list_end());
             text(w, 1, "kept");
         },
         "app 0 \"kept\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(start_of<TypeParam>(message<TypeParam>(c.type, c.body)), c.want);
    }
}

// The whole message must decode first. After that, every shorter prefix must fail, so no cut is
// taken for a complete or a shorter valid reply.
TYPED_TEST(ReplyStartTest, EveryCutOfAnApplicationErrorFails) {
    using W = typename TypeParam::Writer;
    const ByteBuffer whole = message<TypeParam>(MessageType::EXCEPTION, [](W& w) {
        ASSERT_TRUE(w.write_field_begin({1, TType::STRING}));
        ASSERT_TRUE(w.write_string("boom"));
        ASSERT_TRUE(w.write_field_begin({2, TType::I32}));
        ASSERT_TRUE(w.write_i32(6));
    });
    ASSERT_EQ(start_of<TypeParam>(whole), "app 6 \"boom\"");
    for (std::size_t n = 0; n < whole.size(); ++n) {
        SCOPED_TRACE(n);
        ByteBuffer cut;
        // Copies the first n bytes; with n = 0 the buffer is empty.
        cut.append(whole.data(), n);
        EXPECT_TRUE(start_of<TypeParam>(cut).starts_with("failure: "));
    }
}

// Pins the exact failure texts for the binary protocol. Outside the application-exception struct,
// an I/O error keeps its "IO error: " prefix.
TEST(ReplyStart, ErrorTexts) {
    struct Case {
        const char* name;
        const char* wire;
        const char* want;
    } cases[] = {
        {"empty reply", "", "failure: IO error: failed to fill whole buffer"},
        {"bad version", "80 02 00 02 00 00 00 00 00 00 00 00 00", "failure: IO error: Bad version: 0x80020002"},
        {"result field header cut", "80 01 00 02 00 00 00 00 00 00 00 00 08 00",
         "failure: IO error: failed to fill whole buffer"},
        {"result field of unknown type", "80 01 00 02 00 00 00 00 00 00 00 00 07 00 00", "failure: Invalid type: 7"},
        // Inside the application-exception struct the I/O error's own text is used.
        {"application error cut", "80 01 00 03 00 00 00 00 00 00 00 00 0B 00 01 00 00 00 09 61",
         "failure: failed to fill whole buffer"},
        {"application error field of unknown type", "80 01 00 03 00 00 00 00 00 00 00 00 09 00 01",
         "failure: Invalid type: 9"},
        {"application error message not UTF-8", "80 01 00 03 00 00 00 00 00 00 00 00 0B 00 01 00 00 00 01 FF 00",
         "failure: invalid utf-8 sequence of 1 bytes from index 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each wire string is parsed with hex and read by a fresh reader, so the cases do not
        // share state.
        const auto wire = hex(c.wire);
        BinaryProtocolReader r(wire);
        EXPECT_EQ(show(read_reply_start(r)), c.want);
    }
    // An empty JSON input also fails as an I/O error; only the prefix is checked here.
    JSONProtocolReader json(std::span<const std::uint8_t>{});
    EXPECT_TRUE(show(read_reply_start(json)).starts_with("failure: IO error: "));
}

}  // namespace

/*
 * Checks the bytes that BinaryProtocolWriter produces and what BinaryProtocolReader returns or
 * reports, using hex strings converted by the hex and to_hex helpers. Writer cases run a sequence
 * of writes into a fresh ByteBuffer and compare the hex of the output. Reader cases feed a hex
 * wire to one read call and compare its show() text, which covers values and error messages alike.
 * Further tests pin down where read_string finds a UTF-8 fault, and show that read_list_begin
 * returns an oversized count unchanged while remaining() reports the bytes actually left.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/binary.h"
#include "wire_show.h"

using namespace quillwire::protocol;
using namespace quillwire::protocol::testing;

namespace {

TEST(BinaryWriter, Bytes) {
    struct Case {
        const char* name;
        // A captureless lambda converts to this function pointer, which lets the cases sit in a
        // plain const array.
        void (*write)(BinaryProtocolWriter&);
        const char* expected;
    };
    const Case cases[] = {
        {"empty ping call",
         [](BinaryProtocolWriter& w) {
             (void)w.write_message_begin({"ping", MessageType::CALL, 1});
             (void)w.write_struct_begin();
             (void)w.write_field_stop();
             (void)w.write_message_end();
         },
         "80 01 00 01 00 00 00 04 70 69 6E 67 00 00 00 01 00"},
        {"reply header", [](BinaryProtocolWriter& w) { (void)w.write_message_begin({"add", MessageType::REPLY, -1}); },
         "80 01 00 02 00 00 00 03 61 64 64 FF FF FF FF"},
        {"field and scalars",
         [](BinaryProtocolWriter& w) {
             (void)w.write_field_begin({-2, TType::I16});
             (void)w.write_i16(-2);
             (void)w.write_bool(true);
             (void)w.write_bool(false);
             (void)w.write_byte(-1);
             (void)w.write_i32(0x01020304);
             (void)w.write_i64(-2);
         },
         "06 FF FE FF FE 01 00 FF 01 02 03 04 FF FF FF FF FF FF FF FE"},
        {"double", [](BinaryProtocolWriter& w) { (void)w.write_double(1.0); }, "3F F0 00 00 00 00 00 00"},
        {"containers",
         [](BinaryProtocolWriter& w) {
             (void)w.write_list_begin({TType::STRING, 2});
             (void)w.write_map_begin({TType::I32, TType::LIST, -1});
         },
         "0B 00 00 00 02 08 0F FF FF FF FF"},
        {"string and binary",
         [](BinaryProtocolWriter& w) {
             (void)w.write_string("");
             const std::uint8_t b[] = {0xff, 0x00};
             (void)w.write_binary(b);
         },
         "00 00 00 00 00 00 00 02 FF 00"},
    };
    // SCOPED_TRACE tags any failure with the case name; each case gets its own buffer and writer,
    // so outputs never mix.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ByteBuffer out;
        BinaryProtocolWriter w(out);
        c.write(w);
        EXPECT_EQ(to_hex(out.span()), c.expected);
    }
}

TEST(BinaryReader, Bytes) {
    struct Case {
        const char* name;
        const char* wire;
        std::string (*read)(BinaryProtocolReader&);
        std::string expected;
    };
    // Each helper passes the whole result, success or error, to show(), so one string comparison
    // checks either outcome.
    auto msg = [](BinaryProtocolReader& r) { return show(r.read_message_begin()); };
    auto field = [](BinaryProtocolReader& r) { return show(r.read_field_begin()); };
    auto list = [](BinaryProtocolReader& r) { return show(r.read_list_begin()); };
    auto map = [](BinaryProtocolReader& r) { return show(r.read_map_begin()); };
    auto string = [](BinaryProtocolReader& r) { return show(r.read_string()); };
    // The message produced when a read needs more bytes than remain; several cases share it.
    const std::string eof = "IO error: failed to fill whole buffer";
    // The cases show the reader ignoring the third byte of the version word and keeping unknown
    // message types, rejecting headers without the version word, checking message names as UTF-8,
    // and refusing some field, list and map type codes while keeping negative field ids and list
    // counts exactly as read.
    const Case cases[] = {
        {"call", "80 01 00 01 00 00 00 04 70 69 6E 67 00 00 00 01", msg, "msg \"ping\" type 1 seqid 1"},
        {"third byte ignored", "80 01 7F 04 00 00 00 00 00 00 00 07", msg, "msg \"\" type 4 seqid 7"},
        {"unknown message type kept", "80 01 00 07 00 00 00 00 00 00 00 00", msg, "msg \"\" type 7 seqid 0"},
        {"old unversioned form", "00 00 00 04 70 69 6E 67", msg, "IO error: Bad version: 0x00000004"},
        {"wrong version", "80 02 00 01", msg, "IO error: Bad version: 0x80020001"},
        {"short version word", "80 01 00", msg, eof},
        {"name not utf-8", "80 01 00 01 00 00 00 01 FF 00 00 00 00", msg,
         "IO error: invalid utf-8 sequence of 1 bytes from index 0"},
        {"stop", "00 01 02", field, "field 0 type 0"},
        {"field type 1 accepted", "01 00 05", field, "field 5 type 1"},
        {"field type 9", "09 00 01", field, "Invalid type: 9"},
        {"field type 5 before short id", "05", field, "Invalid type: 5"},
        {"field type 16", "10 00 01", field, "Invalid type: 16"},
        {"field id cut short", "08 00", field, eof},
        {"negative field id", "08 FF FE", field, "field -2 type 8"},
        {"list", "0B 00 00 00 02", list, "list 11 x2"},
        {"list element type 9", "09 00 00 00 01", list, "Invalid field type"},
        {"list negative count kept", "08 FF FF FF FF", list, "list 8 x-1"},
        {"list count cut short", "08 00 00", list, eof},
        {"map", "0B 08 00 00 00 01", map, "map 11->8 x1"},
        {"map key type 7", "07 08 00 00 00 01", map, "Invalid field type"},
        {"map value type 255", "08 FF 00 00 00 01", map, "Invalid field type"},
        {"bool 2 is true", "02", [](BinaryProtocolReader& r) { return show(r.read_bool()); }, "true"},
        {"bool 0 is false", "00", [](BinaryProtocolReader& r) { return show(r.read_bool()); }, "false"},
        {"i32 from 3 bytes", "00 00 01", [](BinaryProtocolReader& r) { return show(r.read_i32()); }, eof},
        {"i64", "FF FF FF FF FF FF FF FE", [](BinaryProtocolReader& r) { return show(r.read_i64()); }, "-2"},
        {"double", "3F F0 00 00 00 00 00 00", [](BinaryProtocolReader& r) { return show(r.read_double()); }, "1"},
        {"empty string reads nothing more", "00 00 00 00 AA",
         [](BinaryProtocolReader& r) {
             // show() runs before remaining(), so the count reflects the finished read; 1 left
             // means a zero length consumed no payload byte.
             const std::string s = show(r.read_string());
             return s + " rest " + std::to_string(r.remaining());
         },
         "\"\" rest 1"},
        {"string length -1", "FF FF FF FF 41", string, eof},
        {"string length 2^31-1", "7F FF FF FF 41 41 41 41 41 41 41 41 41 41", string, eof},
        {"string one past the end", "00 00 00 03 41 41", string, eof},
        {"binary skips utf-8 check", "00 00 00 02 FF FE", [](BinaryProtocolReader& r) { return show(r.read_binary()); },
         "bytes FF FE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // hex() turns the spaced text into bytes, and the reader starts at their first byte.
        const auto wire = hex(c.wire);
        BinaryProtocolReader r(wire);
        EXPECT_EQ(c.read(r), c.expected);
    }
}

// Where the text goes wrong, by index into the string and length of the bad sequence.
TEST(BinaryReader, Utf8Faults) {
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    // The error gives the start index of the bad sequence and how many bytes were taken before the
    // fault. A three-byte sequence broken at its third byte reports 2, and a four-byte one broken
    // at its fourth reports 3. A bad lead, stray continuation, overlong form, surrogate or value
    // above U+10FFFF reports 1. A sequence cut off by the end of the input gets the separate
    // incomplete message, with the index of its lead byte, 102 after a 100-byte run plus one
    // two-byte character.
    const Case cases[] = {
        {"valid mix", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"a\u00e9\u20ac\U0001F600\""},
        {"stray continuation", "ab\x80", "IO error: invalid utf-8 sequence of 1 bytes from index 2"},
        {"bad lead byte", "\xFF", "IO error: invalid utf-8 sequence of 1 bytes from index 0"},
        {"overlong two-byte lead", "x\xC0\x80", "IO error: invalid utf-8 sequence of 1 bytes from index 1"},
        {"overlong three-byte", "\xE0\x80\x80", "IO error: invalid utf-8 sequence of 1 bytes from index 0"},
        {"surrogate", "\xED\xA0\x80", "IO error: invalid utf-8 sequence of 1 bytes from index 0"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", "IO error: invalid utf-8 sequence of 1 bytes from index 0"},
        {"three-byte broken at third", "\xE2\x82x", "IO error: invalid utf-8 sequence of 2 bytes from index 0"},
        {"four-byte broken at fourth", "ok\xF0\x9F\x98x", "IO error: invalid utf-8 sequence of 3 bytes from index 2"},
        {"cut at the end", "a\xE2\x82", "IO error: incomplete utf-8 byte sequence from index 1"},
        {"lone lead at the end", "abc\xC3", "IO error: incomplete utf-8 byte sequence from index 3"},
        {"fault after a long valid run", std::string(100, 'a') + "\xC3\xA9\xC3", "IO error: incomplete utf-8 byte sequence from index 102"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ByteBuffer out;
        BinaryProtocolWriter w(out);
        // write_binary puts the raw text on the wire as is, invalid bytes included, so read_string
        // on the way back performs the check under test.
        ASSERT_TRUE(w.write_binary(Bytes(reinterpret_cast<const std::uint8_t*>(c.text.data()), c.text.size())));
        BinaryProtocolReader r(out.span());
        auto s = r.read_string();
        EXPECT_EQ(show(s), c.expected);
        // Both fault messages must map to InvalidData.
        if (!s) {
            EXPECT_EQ(s.error().to_io_error().kind, IoErrorKind::InvalidData);
        }
    }
}

// A huge declared count is returned as read; remaining() lets the caller see it cannot be met.
TEST(BinaryReader, CountIsBoundedByRemaining) {
    // The list header claims 2^31-1 elements while only ten bytes follow it.
    const auto wire = hex("0F 7F FF FF FF 01 02 03 04 05 06 07 08 09 0A");
    BinaryProtocolReader r(wire);
    auto h = r.read_list_begin();
    ASSERT_TRUE(h);
    EXPECT_EQ(h->count, 0x7fffffff);
    // Fifteen bytes in, ten left: the read consumed only the five header bytes and did not reject
    // the count.
    EXPECT_EQ(r.remaining(), 10u);
}

}  // namespace

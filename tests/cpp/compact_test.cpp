/*
 * Checks the compact protocol writer and reader against exact wire bytes, driven by tables of
 * cases. Each writer case writes into a fresh CompactProtocolWriter over a ByteBuffer and compares
 * the hex dump. Each reader case reads hex bytes with a fresh CompactProtocolReader and compares
 * the text that show gives for the value or the error. Writer and reader both keep a stack of last
 * field ids: one entry for the message body and one for each open struct. The tests cover
 * short-form deltas, struct_end restoring the outer id, and the refusal once that stack is empty,
 * from both sides.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/compact.h"
#include "wire_show.h"

using namespace quillwire::protocol;
using namespace quillwire::protocol::testing;

namespace {

// ASSERT_TRUE returns only from this helper, so a refused header fails the test while the calling
// lambda goes on writing.
void field(CompactProtocolWriter& w, std::int16_t id, std::uint8_t t) { ASSERT_TRUE(w.write_field_begin({id, t})); }

TEST(CompactWriter, Bytes) {
    struct Case {
        const char* name;
        void (*write)(CompactProtocolWriter&);
        const char* expected;
    };
    // List headers put a count from 0 to 14 in the high nibble over the element code: three bools
    // give 31. Any other count, including -1, writes F plus the code, then the zigzag count: 15
    // gives F5 1E and -1 gives F5 01. Maps write the zigzag count and, only when it is nonzero,
    // one byte holding the key and value codes, as in 02 85. Zigzag maps -64 to 127 (7F) and 64 to
    // 128 (80 01). In the message header, 0xFC keeps its low three bits, 4, so 4 in the top three
    // bits over version 1 gives 81.
    const Case cases[] = {
        {"i32, long-form string, bool after it",
         [](CompactProtocolWriter& w) {
             field(w, 1, TType::I32);
             (void)w.write_i32(5);
             // Field 20 follows field 1, a delta of 19, which is over 15. The long form therefore
             // writes the code alone (08), then the id as two big-endian bytes (00 14). The string
             // length is zigzag, so "hi" gets 04.
             field(w, 20, TType::STRING);
             (void)w.write_string("hi");
             field(w, 21, TType::BOOL);
             (void)w.write_bool(true);
             (void)w.write_field_stop();
         },
         "15 0A 08 00 14 04 68 69 11 00"},
        {"decreasing id takes the long form",
         [](CompactProtocolWriter& w) {
             // Going back from 5 to 3 gives no positive delta, so 3 takes the long form 05 00 03
             // although the gap is small.
             field(w, 5, TType::I32);
             (void)w.write_i32(0);
             field(w, 3, TType::I32);
             (void)w.write_i32(0);
         },
         "55 00 05 00 03 00"},
        {"delta 15 short, 16 long",
         [](CompactProtocolWriter& w) {
             // Field 15 after id 0 fits the nibble as F3. write_struct_begin then pushes a last id
             // of 0, so field 16 is a delta of 16 and needs the long form 03 00 10.
             field(w, 15, TType::BYTE);
             (void)w.write_byte(1);
             (void)w.write_struct_begin();
             field(w, 16, TType::BYTE);
             (void)w.write_byte(2);
         },
         "F3 01 03 00 10 02"},
        {"negative id", [](CompactProtocolWriter& w) { field(w, -1, TType::I64); }, "06 FF FF"},
        {"bool fields", [](CompactProtocolWriter& w) {
             // A bool field keeps its value in the header code, 1 for true and 2 for false, and
             // write_bool adds no byte. Outside a field, as in the bool list, write_bool writes 01
             // or 02.
             field(w, 1, TType::BOOL);
             (void)w.write_bool(true);
             field(w, 2, TType::BOOL);
             (void)w.write_bool(false);
         },
         "11 12"},
        {"nested struct restores the outer last id",
         [](CompactProtocolWriter& w) {
             // Inside the struct the last id starts again at 0, so field 7 is 75. write_struct_end
             // pops back to 1, so field 2 is delta 1 (15), not a long form measured from 7.
             field(w, 1, TType::STRUCT);
             (void)w.write_struct_begin();
             field(w, 7, TType::I32);
             (void)w.write_i32(-1);
             (void)w.write_field_stop();
             (void)w.write_struct_end();
             field(w, 2, TType::I32);
             (void)w.write_i32(1);
         },
         "1C 75 01 00 15 02"},
        {"bool list", [](CompactProtocolWriter& w) {
             (void)w.write_list_begin({TType::BOOL, 3});
             (void)w.write_bool(true);
             (void)w.write_bool(false);
             (void)w.write_bool(true);
         },
         "31 01 02 01"},
        {"list of 15", [](CompactProtocolWriter& w) { (void)w.write_list_begin({TType::I32, 15}); }, "F5 1E"},
        {"list of 14, set of strings", [](CompactProtocolWriter& w) {
             (void)w.write_list_begin({TType::I32, 14});
             (void)w.write_list_begin({TType::SET, 0});
         },
         "E5 0A"},
        {"negative count round-trips in the long form",
         [](CompactProtocolWriter& w) { (void)w.write_list_begin({TType::I32, -1}); }, "F5 01"},
        {"empty map", [](CompactProtocolWriter& w) { (void)w.write_map_begin({TType::STRING, TType::I32, 0}); }, "00"},
        {"map string to i32", [](CompactProtocolWriter& w) { (void)w.write_map_begin({TType::STRING, TType::I32, 1}); },
         "02 85"},
        {"map bool to struct", [](CompactProtocolWriter& w) { (void)w.write_map_begin({TType::BOOL, TType::STRUCT, 2}); },
         "04 1C"},
        {"double", [](CompactProtocolWriter& w) { (void)w.write_double(1.0); }, "3F F0 00 00 00 00 00 00"},
        {"zigzag varints", [](CompactProtocolWriter& w) {
             (void)w.write_i16(-1);
             (void)w.write_i32(-64);
             (void)w.write_i32(64);
             (void)w.write_i64(std::numeric_limits<std::int64_t>::min());
         },
         "01 7F 80 01 FF FF FF FF FF FF FF FF FF 01"},
        {"message header", [](CompactProtocolWriter& w) { (void)w.write_message_begin({"ping", MessageType::CALL, 1}); },
         "82 21 02 08 70 69 6E 67"},
        {"message type keeps 3 bits", [](CompactProtocolWriter& w) { (void)w.write_message_begin({"", 0xFC, -1}); },
         "82 81 01 00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ByteBuffer out;
        CompactProtocolWriter w(out);
        c.write(w);
        EXPECT_EQ(to_hex(out.span()), c.expected);
    }
}

// Bad type codes, and headers with no struct open, fail without writing a byte.
TEST(CompactWriter, RefusesWhatCannotBeReadBack) {
    ByteBuffer out;
    CompactProtocolWriter w(out);
    EXPECT_EQ(show(w.write_field_begin({1, 5})), "Invalid type: 5");
    EXPECT_EQ(show(w.write_list_begin({1, 2})), "Invalid type: 1");
    EXPECT_TRUE(w.write_struct_end());  // pops the body's entry: no struct is open now
    EXPECT_EQ(show(w.write_field_begin({1, TType::I32})), "IO error: compact field header outside any struct");
    EXPECT_TRUE(out.empty());
}

TEST(CompactReader, Bytes) {
    struct Case {
        const char* name;
        const char* wire;
        std::string (*read)(CompactProtocolReader&);
        std::string expected;
    };
    auto msg = [](CompactProtocolReader& r) { return show(r.read_message_begin()); };
    // Reads headers until STOP or the first error, so the fields read before a failure still
    // appear in the text.
    auto fields = [](CompactProtocolReader& r) {
        std::string s;
        for (;;) {
            auto h = r.read_field_begin();
            s += show(h);
            if (!h || h->field_ttype == TType::STOP) return s;
            s += "; ";
        }
    };
    auto list = [](CompactProtocolReader& r) { return show(r.read_list_begin()); };
    auto map = [](CompactProtocolReader& r) { return show(r.read_map_begin()); };
    auto i32 = [](CompactProtocolReader& r) { return show(r.read_i32()); };
    const std::string eof = "IO error: failed to fill whole buffer";
    // The message type is the top three bits of the second byte: E1 shifted right by 5 is 7. A
    // long-form id is two big-endian bytes, so 05 7F FF is field 32767; the next short header adds
    // 1, and the 16-bit id wraps to -32768. FE FF 07 is the varint 131070, which is zigzag 65535,
    // and its low 16 bits read as -1. In 80 80 80 80 80 01 the last group lands at shift 35, which
    // wraps to 3, giving 8 and then zigzag 4.
    const Case cases[] = {
        {"call", "82 21 02 08 70 69 6E 67", msg, "msg \"ping\" type 1 seqid 1"},
        {"bad protocol id", "81 21 00 00", msg, "IO error: Bad protocol id"},
        {"bad protocol version", "82 22 00 00", msg, "IO error: Bad protocol version"},
        {"message type from the high bits", "82 E1 00 00", msg, "msg \"\" type 7 seqid 0"},
        {"name not utf-8", "82 21 00 04 C3 28", msg, "IO error: invalid utf-8 sequence of 1 bytes from index 0"},
        {"short and long forms", "15 0A 08 00 14 04 68 69 11 00", [](CompactProtocolReader& r) {
             // One read per statement: operands of + are unsequenced.
             std::string s = show(r.read_field_begin());
             s += " " + show(r.read_i32());
             s += "; " + show(r.read_field_begin());
             s += " " + show(r.read_string());
             s += "; " + show(r.read_field_begin());
             s += " " + show(r.read_bool());
             s += "; " + show(r.read_field_begin());
             return s;
         },
         "field 1 type 8 5; field 20 type 11 \"hi\"; field 21 type 2 true; field 0 type 0"},
        {"stop ignores the high nibble", "F0", fields, "field 0 type 0"},
        {"every code maps", "11 12 13 14 15 16 17 18 19 1A 1B 1C 00", fields,
         "field 1 type 2; field 2 type 2; field 3 type 3; field 4 type 6; field 5 type 8; field 6 type 10; "
         "field 7 type 4; field 8 type 11; field 9 type 15; field 10 type 14; field 11 type 13; field 12 type 12; "
         "field 0 type 0"},
        {"code 13 refused", "1D", fields, "Invalid field type"},
        {"long-form id cut short", "05 00", fields, eof},
        {"delta wraps at 16 bits", "05 7F FF 15", fields, "field 32767 type 8; field -32768 type 8; " + eof},
        {"bool outside a field: 1 true", "01", [](CompactProtocolReader& r) { return show(r.read_bool()); }, "true"},
        {"bool outside a field: 2 false", "02", [](CompactProtocolReader& r) { return show(r.read_bool()); }, "false"},
        {"bool outside a field: 0 false", "00", [](CompactProtocolReader& r) { return show(r.read_bool()); }, "false"},
        {"bool field carries its value", "12 01", [](CompactProtocolReader& r) {
             std::string s = show(r.read_field_begin());
             // Header code 2 stored false, so this read consumes no byte. The next read has no
             // pending field value and reads 01 as true.
             s += " " + show(r.read_bool());
             s += " then " + show(r.read_bool());
             return s;
         },
         "field 1 type 2 false then true"},
        {"short list", "31", list, "list 2 x3"},
        {"long list", "F5 1E", list, "list 8 x15"},
        {"negative long count kept", "F5 01", list, "list 8 x-1"},
        {"list type 14 refused", "3E", list, "Invalid field type"},
        {"long list count cut short", "F8 80", list, eof},
        {"empty map reads no types", "00 FF", map, "map 0->0 x0"},
        {"map", "02 85", map, "map 11->8 x1"},
        {"map key code 13 refused", "02 D5", map, "Invalid field type"},
        {"map types missing", "02", map, eof},
        {"string length -1", "01 41 41", [](CompactProtocolReader& r) { return show(r.read_string()); }, eof},
        {"string length 2^31-1", "FE FF FF FF 0F 41 41", [](CompactProtocolReader& r) { return show(r.read_binary()); },
         eof},
        {"i16 keeps the low 16 bits", "FE FF 07", [](CompactProtocolReader& r) { return show(r.read_i16()); }, "-1"},
        {"i32 min", "FF FF FF FF 0F", i32, "-2147483648"},
        {"varint longer than 5 bytes wraps its shift", "80 80 80 80 80 01", i32, "4"},
        {"varint cut short", "80 80", i32, eof},
        {"i64", "FF FF FF FF FF FF FF FF FF 01", [](CompactProtocolReader& r) { return show(r.read_i64()); },
         "-9223372036854775808"},
        {"double", "3F F0 00 00 00 00 00 00", [](CompactProtocolReader& r) { return show(r.read_double()); }, "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto wire = hex(c.wire);
        // Each case gets a new reader, so no pending bool or last id carries over from the case
        // before.
        CompactProtocolReader r(wire);
        EXPECT_EQ(c.read(r), c.expected);
    }
}

TEST(CompactReader, NestedStructsKeepTheirOwnLastId) {
    const auto wire = hex("1C 75 01 00 15 02 00");
    CompactProtocolReader r(wire);
    EXPECT_EQ(show(r.read_field_begin()), "field 1 type 12");
    // This pushes a last id of 0, so 75 decodes as field 7 rather than 1 + 7.
    ASSERT_TRUE(r.read_struct_begin());
    EXPECT_EQ(show(r.read_field_begin()), "field 7 type 8");
    EXPECT_EQ(show(r.read_i32()), "-1");
    EXPECT_EQ(show(r.read_field_begin()), "field 0 type 0");
    ASSERT_TRUE(r.read_struct_end());
    // The outer last id of 1 is back, so 15 decodes as field 2.
    EXPECT_EQ(show(r.read_field_begin()), "field 2 type 8");
    EXPECT_EQ(show(r.read_i32()), "1");
    EXPECT_EQ(show(r.read_field_begin()), "field 0 type 0");
    // This pops the body's own entry, which leaves no struct for a further header.
    ASSERT_TRUE(r.read_struct_end());
    EXPECT_EQ(show(r.read_field_begin()), "IO error: compact field header outside any struct");
}

}  // namespace

// JSON reader driven by an operation script, plus the plain parser, the
// compact writer and base64 checked against themselves.
//
// Input: byte 0 gives the script length n (mod 64), the next n bytes are the
// operations, the rest is the message.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "protocol/json.h"

using namespace quillwire::protocol;

namespace {

// Stores to a volatile variable cannot be dropped, so results saved here count as used.
volatile std::size_t sink;

void touch(std::string_view s) {
    std::size_t h = 0;
    // Every byte of the view is read, so a view that points outside the message is actually
    // dereferenced.
    for (char c : s) h += static_cast<unsigned char>(c);
    sink = h;
}

void run_reader(std::span<const std::uint8_t> ops, std::span<const std::uint8_t> message) {
    JSONProtocolReader r(message);
    for (std::uint8_t op : ops) {
        // 17 cases cover the reader's operations. The writer uses op % 16, so one script byte
        // means different steps to each.
        switch (op % 17) {
            case 0: if (auto h = r.read_message_begin()) touch(h->name); break;
            case 1: (void)r.read_struct_begin(); break;
            case 2: (void)r.read_struct_end(); break;
            case 3: (void)r.read_field_begin(); break;
            case 4: (void)r.read_list_begin(); break;
            case 5: (void)r.read_list_end(); break;
            case 6: (void)r.read_map_begin(); break;
            case 7: (void)r.read_map_end(); break;
            case 8: (void)r.read_bool(); break;
            case 9: (void)r.read_byte(); break;
            case 10: (void)r.read_i16(); break;
            case 11: (void)r.read_i32(); break;
            case 12: (void)r.read_i64(); break;
            case 13: (void)r.read_double(); break;
            case 14: if (auto s = r.read_string()) touch(*s); break;
            case 15:
                if (auto b = r.read_binary())
                    touch(std::string_view(reinterpret_cast<const char*>(b->data()), b->size()));
                break;
            case 16: sink = r.remaining(); break;
        }
    }
}

// The same script drives a writer; whatever it produces must not crash.
void run_writer(std::span<const std::uint8_t> ops) {
    ByteBuffer out;
    JSONProtocolWriter w(out);
    for (std::uint8_t op : ops) {
        // The high nibble supplies type ids and similar arguments, while the low nibble picks the
        // step. For example, op 0x35 writes a list header of type 3 with count 53.
        const auto t = static_cast<std::uint8_t>(op >> 4);
        switch (op % 16) {
            case 0: (void)w.write_message_begin({"m", t, op}); break;
            case 1: (void)w.write_message_end(); break;
            case 2: (void)w.write_struct_begin(); break;
            case 3: (void)w.write_struct_end(); break;
            // Subtracting 128 spreads field ids from -128 to 127, so negative ids are written too.
            case 4: (void)w.write_field_begin({static_cast<std::int16_t>(op - 128), t}); break;
            case 5: (void)w.write_list_begin({t, op}); break;
            case 6: (void)w.write_list_end(); break;
            // XOR with 3 makes the value type differ from the key type.
            case 7: (void)w.write_map_begin({t, static_cast<std::uint8_t>(t ^ 3), op}); break;
            case 8: (void)w.write_map_end(); break;
            case 9: (void)w.write_bool(op & 16); break;
            case 10: (void)w.write_i32(op * 1000003); break;
            case 11: (void)w.write_i64(-static_cast<std::int64_t>(op) << 40); break;
            case 12: (void)w.write_double(op * 0.37e-3); break;
            // The 8-byte source holds a NUL, a quote, a backslash, a control byte and a two-byte
            // UTF-8 sequence. t % 8 picks a suffix, so different escapes lead the string.
            case 13: (void)w.write_string(std::string_view("k\0\"\\\x1f\xc3\xa9", 8).substr(t % 8)); break;
            // The binary payload is the first t bytes of the script, clamped to its length.
            case 14: (void)w.write_binary(ops.first(std::min<std::size_t>(t, ops.size()))); break;
            case 15: (void)w.write_field_stop(); break;
        }
    }
    sink = out.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The script length is clamped to the bytes left after byte 0. For example, data[0] = 70 with
    // size 5 gives 70 % 64 = 6, clamped to 4, which leaves an empty message.
    const std::size_t n = std::min<std::size_t>(data[0] % 64, size - 1);
    const std::span<const std::uint8_t> ops(data + 1, n);
    const std::span<const std::uint8_t> message(data + 1 + n, size - 1 - n);
    const std::string_view text(reinterpret_cast<const char*>(message.data()), message.size());

    // Parsed text writes back to a fixed point.
    if (auto v = parse_json(text)) {
        // One round of text, parse and text must reach a form that prints identically when parsed
        // again.
        const std::string once = to_json_text(*v);
        auto again = parse_json(once);
        if (!again || to_json_text(*again) != once) std::abort();
    }

    // Strict base64 is canonical: what decodes encodes back to the same text.
    std::vector<std::uint8_t> decoded;
    // The encode check runs only when strict decoding succeeds.
    if (base64_decode(text, decoded) && base64_encode(decoded) != text) std::abort();

    // The reader parses the message under the script, while the writer uses only the script. Both
    // runs see the same op bytes.
    run_reader(ops, message);
    run_writer(ops);
    return 0;
}

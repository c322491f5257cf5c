// Shared fuzz drivers: reader operations in an input-chosen order, and
// input-chosen writes read back with the matching reads.
#pragma once

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include <simdutf.h>

#include "protocol/types.h"

namespace fuzz {

using namespace quillwire::protocol;

inline void check(bool ok) {
    // Unlike assert, this aborts whether or not NDEBUG is defined, so the fuzzer always sees the
    // failure.
    if (!ok) std::abort();
}

/// Bytes of the fuzz input, taken from the front; zeros once it runs out.
struct Source {
    // Each draw shrinks this span from the front. It is empty once every input byte is used.
    std::span<const std::uint8_t> in;
    bool empty() const { return in.empty(); }
    std::uint8_t u8() {
        // After the end, draws return 0 instead of failing, so every generator step always gets a
        // value.
        if (in.empty()) return 0;
        const std::uint8_t b = in[0];
        in = in.subspan(1);
        return b;
    }
    template <class T>
    T take() {
        // The value is built byte by byte in host byte order and zero-padded when input runs
        // short. For example, one byte 0x05 left for an int16 gives bytes {05, 00}, which is 5 on
        // a little-endian host.
        std::uint8_t b[sizeof(T)] = {};
        for (auto& x : b) x = u8();
        T v;
        std::memcpy(&v, b, sizeof(T));
        return v;
    }
    std::string text() {
        // The length byte modulo 16 is clamped to what remains. For example, 0x23 gives 3 bytes,
        // or fewer near the end.
        const std::size_t n = std::min<std::size_t>(u8() % 16, in.size());
        std::string s(reinterpret_cast<const char*>(in.data()), n);
        in = in.subspan(n);
        return s;
    }
};

/// Runs up to 32 read operations, chosen by the input's first bytes, over the rest.
template <class Reader>
void read_ops(std::span<const std::uint8_t> data) {
    if (data.empty()) return;
    // At most 32 operation bytes follow byte 0, clamped to what exists. Every byte after them is
    // the reader's input.
    const std::size_t n = std::min<std::size_t>(data[0] % 33, data.size() - 1);
    const auto ops = data.subspan(1, n);
    const auto input = data.subspan(1 + n);
    Reader r(input);
    // A returned view must lie inside the reader's input, so a read can never hand back memory
    // from elsewhere. Empty views are exempt.
    auto inside = [&](const std::uint8_t* p, std::size_t len) {
        check(len == 0 || (p >= input.data() && p + len <= input.data() + input.size()));
    };
    for (std::uint8_t op : ops) {
        // Reads never increase the remaining count, whether they succeed or fail.
        const std::size_t before = r.remaining();
        switch (op % 16) {
            case 0: {
                auto h = r.read_message_begin();
                // Successfully read message names must be valid UTF-8.
                if (h) check(simdutf::validate_utf8(h->name.data(), h->name.size()));
                break;
            }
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
            case 14: {
                auto s = r.read_string();
                if (s) {
                    inside(reinterpret_cast<const std::uint8_t*>(s->data()), s->size());
                    check(simdutf::validate_utf8(s->data(), s->size()));
                }
                break;
            }
            case 15: {
                auto b = r.read_binary();
                if (b) inside(b->data(), b->size());
                break;
            }
        }
        check(r.remaining() <= before);
    }
}

// Types a writer can carry in a field or container header.
inline constexpr std::uint8_t kTypes[] = {TType::BYTE, TType::DOUBLE, TType::I16, TType::I32, TType::I64,
                                          TType::STRING, TType::STRUCT, TType::MAP, TType::SET, TType::LIST};

/// Writes a sequence of items chosen by the input, then reads it back with the matching reads.
template <class Reader, class Writer>
void write_then_read(std::span<const std::uint8_t> data) {
    // Item keeps exactly what was written for one step. The read phase compares each read against
    // the fields its op used.
    struct Item {
        std::uint8_t op;
        MessageHeader mh;
        FieldHeader fh;
        ListHeader lh;
        MapHeader mph;
        std::int64_t i = 0;
        double d = 0;
        std::string s;
    };
    Source src{data};
    std::vector<Item> items;
    ByteBuffer out;
    Writer w(out);
    // depth counts open structs, so a struct end is written only while one is open.
    int depth = 0;
    // Generation stops at 64 items or when the input is used up, whichever comes first.
    while (!src.empty() && items.size() < 64) {
        Item it;
        it.op = src.u8() % 15;
        switch (it.op) {
            case 0:
                it.mh = {src.text(), static_cast<std::uint8_t>(src.u8() % 8), src.take<std::int32_t>()};
                // Names that are not valid UTF-8 are cleared, because read_message_begin returns
                // only UTF-8 names, as read_ops checks.
                if (!simdutf::validate_utf8(it.mh.name.data(), it.mh.name.size())) it.mh.name.clear();
                // Every write is required to succeed, even for arbitrary headers, so a writer that
                // rejects input aborts the run.
                check(w.write_message_begin(it.mh).has_value());
                break;
            case 1: check(w.write_struct_begin().has_value()); ++depth; break;
            case 2:
                // continue skips the push_back, so no item is recorded and no read is expected for
                // the dropped end.
                if (depth == 0) continue;
                check(w.write_struct_end().has_value());
                --depth;
                break;
            case 3:
                it.fh = {src.take<std::int16_t>(), kTypes[src.u8() % std::size(kTypes)]};
                check(w.write_field_begin(it.fh).has_value());
                break;
            case 4:  // a bool field: header and value together
                it.fh = {src.take<std::int16_t>(), TType::BOOL};
                it.i = src.u8() & 1;
                check(w.write_field_begin(it.fh).has_value());
                check(w.write_bool(it.i != 0).has_value());
                break;
            case 5: {
                const std::uint8_t t = src.u8();
                // The low bit picks BOOL elements, otherwise kTypes[t / 2 % 10]. For example, t =
                // 7 gives BOOL and t = 6 gives kTypes[3], I32. The count is raw, may be negative,
                // and no elements follow.
                it.lh = {t & 1 ? TType::BOOL : kTypes[t / 2 % std::size(kTypes)], src.take<std::int32_t>()};
                check(w.write_list_begin(it.lh).has_value());
                break;
            }
            case 6: {
                const std::uint8_t t = src.u8();
                // The key type is kTypes[t % 10]. The value type is BOOL when the high bit is set,
                // otherwise kTypes[t / 16 % 10]. For example, t = 0x93 (147) gives key kTypes[7],
                // MAP, and value BOOL.
                it.mph = {kTypes[t % std::size(kTypes)], t & 0x80 ? TType::BOOL : kTypes[t / 16 % std::size(kTypes)],
                          src.take<std::int32_t>()};
                check(w.write_map_begin(it.mph).has_value());
                break;
            }
            case 7: it.i = src.u8() & 1; check(w.write_bool(it.i != 0).has_value()); break;
            case 8: it.i = src.take<std::int8_t>(); check(w.write_byte(static_cast<std::int8_t>(it.i)).has_value()); break;
            case 9: it.i = src.take<std::int16_t>(); check(w.write_i16(static_cast<std::int16_t>(it.i)).has_value()); break;
            case 10: it.i = src.take<std::int32_t>(); check(w.write_i32(static_cast<std::int32_t>(it.i)).has_value()); break;
            case 11: it.i = src.take<std::int64_t>(); check(w.write_i64(it.i).has_value()); break;
            case 12: it.d = src.take<double>(); check(w.write_double(it.d).has_value()); break;
            case 13:
                it.s = src.text();
                if (simdutf::validate_utf8(it.s.data(), it.s.size())) {
                    check(w.write_string(it.s).has_value());
                } else {
                    // A string that is not valid UTF-8 goes out as binary, and the op is
                    // relabelled 14 so the read phase uses read_binary to match.
                    it.op = 14;
                    check(w.write_binary(Bytes(reinterpret_cast<const std::uint8_t*>(it.s.data()), it.s.size())).has_value());
                }
                break;
            case 14:
                it.s = src.text();
                check(w.write_binary(Bytes(reinterpret_cast<const std::uint8_t*>(it.s.data()), it.s.size())).has_value());
                break;
        }
        items.push_back(std::move(it));
    }

    // A reader over the written bytes replays the items in the same order with the matching reads.
    Reader r(out.span());
    for (const Item& it : items) {
        switch (it.op) {
            // Comparing the whole result with == requires the read to succeed and to equal the
            // recorded header.
            case 0: check(r.read_message_begin() == it.mh); break;
            case 1: check(r.read_struct_begin().has_value()); break;
            case 2: check(r.read_struct_end().has_value()); break;
            case 3: check(r.read_field_begin() == it.fh); break;
            case 4: check(r.read_field_begin() == it.fh); check(r.read_bool() == (it.i != 0)); break;
            case 5: check(r.read_list_begin() == it.lh); break;
            case 6: {
                auto h = r.read_map_begin();
                check(h.has_value() && h->count == it.mph.count);
                // An empty compact map carries no types.
                check(h->count == 0 || (h->key_ttype == it.mph.key_ttype && h->value_ttype == it.mph.value_ttype));
                break;
            }
            case 7: check(r.read_bool() == (it.i != 0)); break;
            case 8: check(r.read_byte() == it.i); break;
            case 9: check(r.read_i16() == it.i); break;
            case 10: check(r.read_i32() == it.i); break;
            case 11: check(r.read_i64() == it.i); break;
            case 12: {
                auto d = r.read_double();
                // Doubles are compared bit for bit, so NaN payloads and the sign of zero must
                // survive, where == would fail on NaN.
                check(d.has_value() && std::bit_cast<std::uint64_t>(*d) == std::bit_cast<std::uint64_t>(it.d));
                break;
            }
            case 13: check(r.read_string() == std::string_view(it.s)); break;
            case 14: {
                auto b = r.read_binary();
                check(b.has_value() && std::string_view(reinterpret_cast<const char*>(b->data()), b->size()) == it.s);
                break;
            }
        }
    }
    // After all matching reads, no written byte may be left unread.
    check(r.remaining() == 0);
}

}  // namespace fuzz

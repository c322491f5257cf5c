// Write and read speed per protocol beside memcpy of the same byte count.
// One row per protocol pair: add a reader/writer pair to kPairs' list.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <string>
#include <vector>

#include "protocol/binary.h"
#include "protocol/compact.h"
#include "protocol/json.h"

using namespace quillwire::protocol;

namespace {

template <class T>
inline void keep(const T& v) {
    // The empty asm takes v's address and clobbers memory, so the compiler must assume v is read.
    // The work that produced v then cannot be optimised away.
    asm volatile("" : : "g"(&v) : "memory");
}

// Mean ns per call of f: best of 5 batches, each run for about 60 ms.
template <class F>
double time_ns(F&& f) {
    using clock = std::chrono::steady_clock;
    // Calibration doubles reps until one batch takes over 20 ms. For example, if 1,024 calls take
    // 25 ms, reps stays at 1,024.
    std::size_t reps = 1;
    for (;;) {
        const auto t0 = clock::now();
        for (std::size_t i = 0; i < reps; ++i) f();
        if (clock::now() - t0 > std::chrono::milliseconds(20)) break;
        reps *= 2;
    }
    // Tripling the calibrated count gives batches of roughly 60 ms. In the example above, each
    // batch runs 3,072 calls.
    reps *= 3;
    // The fastest of five batches is kept, so a batch slowed by an outside stall does not raise
    // the result.
    double best = 1e300;
    for (int b = 0; b < 5; ++b) {
        const auto t0 = clock::now();
        for (std::size_t i = 0; i < reps; ++i) f();
        // Batch time is divided by the call count, giving the mean nanoseconds of one call of f.
        const double ns = std::chrono::duration<double, std::nano>(clock::now() - t0).count() / double(reps);
        if (ns < best) best = ns;
    }
    return best;
}

// Entry id - 1 gives the wire type of field id. write_scalars and read_scalars both follow this
// table, so the struct always holds these 20 fields in this order.
constexpr std::uint8_t kScalarTypes[20] = {
    TType::I32, TType::I64, TType::DOUBLE, TType::BOOL, TType::I16, TType::BYTE, TType::I32, TType::I64,
    TType::I32, TType::BOOL, TType::DOUBLE, TType::I64, TType::I32, TType::I16, TType::I64, TType::BYTE,
    TType::I32, TType::I64, TType::DOUBLE, TType::BOOL};

template <class W>
void write_scalars(W& w) {
    (void)w.write_struct_begin();
    for (std::int16_t id = 1; id <= 20; ++id) {
        const std::uint8_t t = kScalarTypes[id - 1];
        (void)w.write_field_begin({id, t});
        switch (t) {
            // Odd ids write true and even ids write false.
            case TType::BOOL: (void)w.write_bool(id & 1); break;
            case TType::BYTE: (void)w.write_byte(static_cast<std::int8_t>(id)); break;
            case TType::I16: (void)w.write_i16(static_cast<std::int16_t>(id * 1000)); break;
            // The largest value is 20 * 1,000,003 = 20,000,060, which fits in an i32.
            case TType::I32: (void)w.write_i32(id * 1000003); break;
            // The multiplier does not fit in 32 bits, so every I64 field needs its upper bytes.
            // Field 20 gives about 2.0e13, well inside int64.
            case TType::I64: (void)w.write_i64(std::int64_t{id} * 1'000'000'000'007); break;
            case TType::DOUBLE: (void)w.write_double(id * 1.25); break;
        }
    }
    (void)w.write_field_stop();
    (void)w.write_struct_end();
}

template <class R>
std::int64_t read_scalars(R& r) {
    // Every value read is summed and the sum is returned, so the timed reads have a visible
    // result. Doubles are truncated toward zero first: field 3 reads 3.75 and adds 3.
    std::int64_t sum = 0;
    (void)r.read_struct_begin();
    for (;;) {
        auto h = r.read_field_begin();
        // The loop ends at the STOP header or at the first field header that fails to read.
        if (!h || h->field_ttype == TType::STOP) break;
        switch (h->field_ttype) {
            case TType::BOOL: sum += *r.read_bool(); break;
            case TType::BYTE: sum += *r.read_byte(); break;
            case TType::I16: sum += *r.read_i16(); break;
            case TType::I32: sum += *r.read_i32(); break;
            case TType::I64: sum += *r.read_i64(); break;
            case TType::DOUBLE: sum += static_cast<std::int64_t>(*r.read_double()); break;
        }
    }
    (void)r.read_struct_end();
    return sum;
}

template <class W>
void write_i64_list(W& w) {
    (void)w.write_list_begin({TType::I64, 10'000});
    // The values run from -40,000 up to 9,999 * 7,919 - 40,000 = 79,142,081, so both negative and
    // positive numbers are written.
    for (std::int64_t i = 0; i < 10'000; ++i) (void)w.write_i64(i * 7919 - 40'000);
    (void)w.write_list_end();
}

template <class R>
std::int64_t read_i64_list(R& r) {
    std::int64_t sum = 0;
    auto h = r.read_list_begin();
    // The element count comes from the list header just read, so this loop reads exactly the
    // 10,000 values written.
    for (std::int32_t i = 0; i < h->count; ++i) sum += *r.read_i64();
    (void)r.read_list_end();
    return sum;
}

const std::vector<std::uint8_t>& blob() {
    // The function-local static is built on the first call only. Each later call, including the
    // ones inside timed writes, returns the same 1 MiB vector.
    static const std::vector<std::uint8_t> b = [] {
        std::vector<std::uint8_t> v(1 << 20);
        // Byte i holds i * 131 mod 256, so the bytes vary across the whole buffer.
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>(i * 131);
        return v;
    }();
    return b;
}

template <class Reader, class Writer>
void bench_protocol(const char* name) {
    // The lambdas in the cases table capture nothing, so they convert to these plain function
    // pointers. One Case type can then describe every payload.
    struct Case {
        const char* what;
        std::uint8_t ttype;
        void (*write)(Writer&);
        // sink is used only by the binary case, which copies into it. The other read functions
        // ignore it.
        std::int64_t (*read)(Reader&, std::uint8_t* sink);
    };
    const Case cases[] = {
        {"struct of 20 scalars", TType::STRUCT, [](Writer& w) { write_scalars(w); },
         [](Reader& r, std::uint8_t*) { return read_scalars(r); }},
        {"list of 10,000 i64", TType::LIST, [](Writer& w) { write_i64_list(w); },
         [](Reader& r, std::uint8_t*) { return read_i64_list(r); }},
        // The reader returns a view; the copy out is what a consumer pays.
        {"1 MB binary (read copies out)", TType::STRING, [](Writer& w) { (void)w.write_binary(blob()); },
         [](Reader& r, std::uint8_t* sink) -> std::int64_t {
             auto b = r.read_binary();
             // sink is 2 MiB, so the 1 MiB view always fits. The copy is timed as part of the
             // read.
             std::memcpy(sink, b->data(), b->size());
             return static_cast<std::int64_t>(b->size());
         }},
    };
    // The JSON reader reads whole messages: there each value is field 1 of a message body.
    constexpr bool in_message = std::is_same_v<Reader, JSONProtocolReader>;
    auto write_case = [&](const Case& c, Writer& w) {
        // Each value is wrapped as field 1 of a struct inside a CALL message named "bench" with
        // sequence id 1. The timed write includes this wrapping.
        if constexpr (in_message) {
            (void)w.write_message_begin({"bench", MessageType::CALL, 1});
            (void)w.write_struct_begin();
            (void)w.write_field_begin({1, c.ttype});
            c.write(w);
            (void)w.write_field_stop();
            (void)w.write_message_end();
        } else {
            c.write(w);
        }
    };
    auto read_case = [&](const Case& c, Reader& r, std::uint8_t* sink) -> std::int64_t {
        if constexpr (in_message) {
            // The message and field headers are consumed before the case's own read. If either
            // fails, the run aborts, so no figure is printed for an unread payload.
            if (!r.read_message_begin() || !r.read_field_begin()) std::abort();
        }
        return c.read(r, sink);
    };
    // Both buffers are 2 MiB, larger than any encoded case here. The memcpy baseline copies out of
    // src into sink.
    std::vector<std::uint8_t> sink(2 << 20), src(2 << 20, 1);
    for (const auto& c : cases) {
        // This untimed write produces the encoded bytes that every timed read parses. It also sets
        // the byte count used for the MB/s figures and for the memcpy baseline.
        ByteBuffer out;
        {
            // The writer lives only inside this block, so out.size() is taken after the writer is
            // gone.
            Writer w(out);
            write_case(c, w);
        }
        const std::size_t bytes = out.size();
        ByteBuffer scratch;
        // Room for twice the encoded size is reserved up front, so the timed writes need not grow
        // the buffer from empty.
        scratch.reserve(bytes * 2);
        const double wns = time_ns([&] {
            scratch.clear();
            Writer w(scratch);
            write_case(c, w);
            keep(scratch);
        });
        const double rns = time_ns([&] {
            // Each timed read builds a fresh reader over the same bytes, so every call starts from
            // the first byte.
            Reader r(out.span());
            keep(read_case(c, r, sink.data()));
        });
        const double mns = time_ns([&] {
            // The baseline copies exactly the number of bytes the protocol produced, which makes
            // its row a floor for the same amount of data.
            std::memcpy(sink.data(), src.data(), bytes);
            keep(sink);
        });
        // bytes / ns is GB/s, and * 1e3 turns it into MB/s. For example, 80,000 bytes in 40,000 ns
        // gives 2,000 MB/s.
        auto mbs = [&](double ns) { return double(bytes) / ns * 1e3; };
        std::printf("| %-8s | %-30s | %8zu | %12.0f | %9.0f | %12.0f | %9.0f | %12.0f | %9.0f |\n", name, c.what, bytes,
                    wns, mbs(wns), rns, mbs(rns), mns, mbs(mns));
    }
}

}  // namespace

int main() {
    // The header and separator form a Markdown table. Each bench_protocol call then prints one row
    // per case.
    std::printf("| protocol | case                           |    bytes | write ns/op  | write MB/s | read ns/op   | read MB/s | memcpy ns/op | memcpy MB/s |\n");
    std::printf("|---|---|---:|---:|---:|---:|---:|---:|---:|\n");
    bench_protocol<BinaryProtocolReader, BinaryProtocolWriter>("binary");
    bench_protocol<CompactProtocolReader, CompactProtocolWriter>("compact");
    bench_protocol<JSONProtocolReader, JSONProtocolWriter>("json");
}

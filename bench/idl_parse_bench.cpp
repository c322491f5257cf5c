// Parsing speed on generated IDL of about 1 MB and 2 MB; run by hand.
#include <chrono>
#include <cstdio>
#include <string>

#include "parser/parser.h"

namespace {

std::string generate(std::size_t target_bytes) {
    std::string s = "namespace py bench.idl\ninclude \"shared.thrift\"\n";
    for (int i = 0; s.size() < target_bytes; ++i) {
        const std::string n = std::to_string(i);
        s += "enum Color" + n + " { RED = 1, GREEN, BLUE = 10 } (cpp.name = \"c\")\n";
        s += "typedef map<string, list<i64>> Index" + n + "\n";
        s += "const i32 LIMIT" + n + " = 100;\n";
        s += "/* a block comment */ // and a line comment\n";
        s += "struct Base" + n + " (annotated = \"yes\") {\n"
             "  1: required i64 id = 42,\n"
             "  2: optional string name = \"base\" (doc = \"the name\"),\n"
             "  3: Color" + n + " color = Color" + n + ".GREEN,\n"
             "  4: list<string> tags = [\"a\", \"b\", \"c\"],\n"
             "  5: Index" + n + " index = {\"k\": [1, 2, 3]},\n"
             "  6: double ratio = 3,\n"
             "  7: shared.Error err,\n"
             "}\n";
        s += "struct Child" + n + " extends Base" + n + " { 10: set<i32> ids = [1, 2], 11: binary raw = \"xyz\" }\n";
        s += "exception Oops" + n + " { 1: string message }\n";
        s += "service Svc" + n + " {\n"
             "  void ping(),\n"
             "  Child" + n + " get(1: i64 id, 2: Index" + n + " idx) throws (1: Oops" + n + " oops),\n"
             "  oneway void fire(1: list<Base" + n + "> items)\n"
             "}\n";
        s += "service More" + n + " extends Svc" + n + " { i32 count(1: string q) }\n";
    }
    return s;
}

double seconds_per_parse(const std::string& text) {
    using clock = std::chrono::steady_clock;
    double best = 1e9;
    for (int round = 0; round < 7; ++round) {
        const auto t0 = clock::now();
        // Only the parse call sits between t0 and t1. The document is destroyed at the end of each
        // round, after t1, so freeing it is not timed.
        auto doc = quillwire::parser::parse_document(text);
        const auto t1 = clock::now();
        if (!doc) {
            std::printf("parse failed: %s\n", doc.error().to_string().c_str());
            return 0;
        }
        best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
    }
    return best;
}

}  // namespace

int main() {
    // 1 << 20 is 1,048,576 bytes and 2 << 20 is 2,097,152, so the second text holds about twice as
    // many blocks as the first.
    const std::string one = generate(1 << 20);
    const std::string two = generate(2 << 20);
    const double t1 = seconds_per_parse(one);
    const double t2 = seconds_per_parse(two);
    // The rate is bytes / seconds / 1e6. For example, 1,048,576 bytes parsed in 0.01 s prints
    // 104.9 MB/s and 10.00 ms.
    std::printf("1 MB: %.1f MB/s (%.2f ms)\n", one.size() / t1 / 1e6, t1 * 1e3);
    std::printf("2 MB: %.1f MB/s (%.2f ms)\n", two.size() / t2 / 1e6, t2 * 1e3);
    // A ratio near 2.00 means parse time grows in step with input size. A ratio well above 2 shows
    // cost growing faster than the text.
    std::printf("2 MB / 1 MB time: %.2f\n", t2 / t1);
}

// Reads arbitrary bytes as a client's reply in one of the three protocols
// (the first byte picks it and the declared return type): the message
// header, the application-exception struct or the first result field, then
// that field's value under the declared type, or skipped.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "codec/codec.h"
#include "codec/registry.h"
#include "ops.h"
#include "parser/parser.h"
#include "protocol/select.h"
#include "rpc/reply.h"

using namespace quillwire;
using namespace quillwire::codec;
using fuzz::check;

namespace {

constexpr std::string_view kIdl = R"(
struct Point { 1: i32 x, 2: i32 y }
struct Node { 1: i32 value, 2: list<Node> children, 3: map<string, Node> named }
exception Oops { 1: string why, 2: Point where }
service S {
  i32 a(), string b(), binary c(), list<Point> d(), map<i64, set<double>> e(), Node f(), bool g(),
  void h() throws (1: Oops oops)
}
)";

struct Schema {
    std::shared_ptr<const StructRegistry> registry;
    std::vector<parser::ast::ThriftType> returns;
};

const Schema& schema() {
    static const Schema s = [] {
        auto doc = parser::parse_document(kIdl);
        check(doc.has_value());
        Schema out{build_struct_registry(&*doc), {}};
        for (const auto& m : doc->services.find("S")->methods) out.returns.push_back(m.return_type);
        return out;
    }();
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const auto& returns = schema().returns;
    const parser::ast::ThriftType& declared = returns[(data[0] >> 2) % returns.size()];
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    protocol::with_reader(data[0] & 3, rest, [&](auto& r) {
        auto start = rpc::read_reply_start(r);
        auto* field = std::get_if<rpc::ReplyField>(&start);
        if (!field) return;
        Depth depth;
        if (field->id == 0) (void)read_rust_value(r, declared, *schema().registry, depth);
        else (void)skip_value(r, field->ttype, depth);
        check(depth.level() == 0);
    });
    return 0;
}

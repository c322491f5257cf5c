// Requests as the server decodes them, in every protocol: any bytes end in
// an error or a decoded request, and a reply decided at decoding time reads
// back as an EXCEPTION message echoing the request's name and sequence id.
#include <memory>

#include "ops.h"
#include "parser/parser.h"
#include "protocol/select.h"
#include "rpc/request_loop.h"

namespace {

using namespace quillwire;
using fuzz::check;

constexpr std::string_view kIdl = R"(
struct Point { 1: i32 x, 2: optional Point next, 3: list<string> tags }
service Svc {
  void take(1: Point p, 2: map<string, list<i64>> m, 3: set<binary> s, 4: double d, 5: bool b),
  i32 other(1: i16 a),
}
)";

// Every method has a plain handler except "other".
class Side final : public rpc::HandlerSide {
public:
    void on_thread_start() noexcept override {}
    void on_thread_stop() noexcept override {}
    rpc::HandlerKind handler_kind(std::string_view m) const noexcept override {
        // "other" gets HandlerKind::None. The entry point treats that as a request whose reply was
        // already decided while decoding.
        return m == "other" ? rpc::HandlerKind::None : rpc::HandlerKind::Plain;
    }
    // None of these hooks does any work here, since the fuzz run only decodes and never dispatches
    // a call.
    void call_plain(rpc::PlainBatch&) override {}
    void start_coroutine(rpc::Request, rpc::BlockingPool&, rpc::CallDone) override {}
    std::optional<bool> http_callback_is_async() const noexcept override { return std::nullopt; }
    void start_http(rpc::UniqueFd, rpc::BlockingPool&, rpc::HttpDone) override {}
};

const rpc::RunShared& run_for(std::uint8_t protocol) {
    // The document, service, registry and handler side are built once and shared by all three
    // runs. The runs differ only in protocol.
    static auto doc = parser::parse_document(kIdl);
    static auto service = [] {
        auto s = std::make_shared<codec::ServiceDef>();
        s->name = "Svc";
        // Every method parsed from "Svc" is copied into the service definition, in declaration
        // order.
        for (const auto& m : doc->services.find("Svc")->methods) s->methods.emplace_back(m);
        return s;
    }();
    static auto registry = codec::build_struct_registry(&*doc);
    static auto side = std::make_shared<Side>();
    static rpc::RunShared runs[3] = {
        {service, registry, protocol::TransportType::Framed, protocol::ProtocolType::Binary, side, {}, {}, {}, {}},
        {service, registry, protocol::TransportType::Framed, protocol::ProtocolType::Compact, side, {}, {}, {}, {}},
        {service, registry, protocol::TransportType::Framed, protocol::ProtocolType::JSON, side, {}, {}, {}, {}},
    };
    // The first byte modulo 3 picks the protocol. For example, data[0] = 4 gives 1, which is
    // compact.
    return runs[protocol % 3];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const rpc::RunShared& run = run_for(data[0]);
    // Everything after the first byte is handed over as one request for the chosen protocol.
    auto decoded = rpc::decode_request({data + 1, size - 1}, run);
    if (!decoded) return 0;
    if (decoded->kind != rpc::HandlerKind::None) {
        // A request bound for a handler must carry no ready reply and must resolve to a method.
        check(decoded->reply.empty() && decoded->request.method);
        for (const auto& [name, value] : decoded->request.args.values) {
            bool declared = false;
            // Each decoded argument must match a name in the method's argument list. Unknown field
            // ids must not turn into named arguments.
            for (const auto& f : decoded->request.method->method.arguments) declared |= f.name == name;
            check(declared);
        }
        return 0;
    }
    // The ready reply is read back with the run's own protocol.
    protocol::with_reader(static_cast<std::uint8_t>(run.protocol), decoded->reply.span(), [&](auto& r) {
        auto h = r.read_message_begin();
        // The reply must be an EXCEPTION message that echoes the request's name and sequence id.
        check(h && h->name == decoded->request.name && h->seqid == decoded->request.seqid &&
              h->message_type == protocol::MessageType::EXCEPTION);
        return 0;
    });
    return 0;
}

// What ThriftClient and AsyncThriftClient share: construction, the method
// lookup and call frame of each call, the reply's result, set_parser and
// the transport and protocol properties.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "protocol/framing.h"
#include "python/args.h"
#include "python/borrow.h"
#include "python/definitions.h"
#include "python/errors.h"
#include "python/ref.h"
#include "python/typeobj.h"
#include "rpc/link.h"

namespace quillwire::python {

/// Sequence ids: each call takes the current value and adds one, wrapping
/// from 2147483647 to -2147483648.
class SeqIds {
public:
    SeqIds() = default;
    SeqIds(SeqIds&& o) noexcept : next_(o.next_.load(std::memory_order_relaxed)) {}
    std::int32_t take() noexcept { return next_.fetch_add(1, std::memory_order_relaxed); }

private:
    std::atomic<std::int32_t> next_{0};
};

/// A client's configuration and guard, first in both clients' state.
struct ClientCommon {
    BorrowFlag guard;
    std::shared_ptr<const ServiceDef> service;
    std::unordered_map<std::string, std::size_t, ast::StringHash, std::equal_to<>> method_index;
    std::string host;
    std::uint16_t port = 0;
    std::uint8_t transport = 0;
    std::uint8_t protocol = 0;
    std::shared_ptr<const StructRegistry> registry;
    SeqIds seqids;
};

/// Extracts (service, host, port, transport=..., protocol=...) for `fname`.
Result<ClientCommon> client_common(const char* fname, PyObject* args, PyObject* kwargs);

/// One call, ready to go out: its method and request message, and what
/// the reply is read with.
struct PreparedCall {
    std::shared_ptr<const ServiceDef> service;  // keeps `method` alive
    const ast::ThriftMethod* method;
    protocol::ByteBuffer frame;
    std::shared_ptr<const StructRegistry> registry;
    protocol::TransportType transport;
    protocol::ProtocolType protocol;
};

/// Looks the method up, takes a sequence id and builds the request; the
/// caller holds shared use of the client.
Result<PreparedCall> prepare_call(ClientCommon& c, const Args& args);

/// The Python result of a finished call: None for oneway, the decoded
/// reply, or the not-open or I/O error.
Result<Ref> call_result(rpc::CallOutcome&& outcome, const PreparedCall& call, std::string_view not_open);

/// The OSError of a failed connect to `address` (host:port).
Error connect_error(std::string_view address, const protocol::IoError& e);

/// set_parser(parser): a registry built from the parser's document now.
Result<Ref> set_parser(ClientCommon& c, const Args& args);

// Properties of a client class whose state begins with ClientCommon.
template <class State>
ClientCommon& common_of(PyObject* self) {
    return Object<State>::from(self)->state.common;
}

PyObject* get_transport(ClientCommon& c) noexcept;
PyObject* get_protocol(ClientCommon& c) noexcept;
int set_transport(ClientCommon& c, PyObject* value) noexcept;
int set_protocol(ClientCommon& c, PyObject* value) noexcept;

/// The getset rows of the transport and protocol properties.
template <class State>
PyGetSetDef transport_property() {
    return {"transport", [](PyObject* self, void*) { return get_transport(common_of<State>(self)); },
            [](PyObject* self, PyObject* v, void*) { return set_transport(common_of<State>(self), v); }, nullptr,
            nullptr};
}
template <class State>
PyGetSetDef protocol_property() {
    return {"protocol", [](PyObject* self, void*) { return get_protocol(common_of<State>(self)); },
            [](PyObject* self, PyObject* v, void*) { return set_protocol(common_of<State>(self), v); }, nullptr,
            nullptr};
}

}  // namespace quillwire::python

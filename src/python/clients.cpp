/*
 * Turns the Python arguments of a client constructor into a ClientCommon, and for each call turns
 * a method name and keyword arguments into a PreparedCall whose request frame is ready to send.
 * After the call, call_result maps the link's outcome to None, the decoded reply or an OSError.
 * set_parser and the transport and protocol setters take exclusive use of the client's guard, and
 * the getters take shared use. The service and registry are held by shared_ptr, so a PreparedCall
 * keeps the registry it was built with even if set_parser later replaces the client's.
 */
#include "python/clients.h"

#include <format>

#include "python/call.h"
#include "python/enums.h"
#include "python/parser.h"
#include "rpc/connect.h"

namespace quillwire::python {

// The Signature lists five names with a count of 3, and the code below treats null slots 3 and 4
// as absent, leaving transport and protocol at 0. Arguments are checked in order, and the first
// failure is returned as an error naming that argument.
Result<ClientCommon> client_common(const char* fname, PyObject* args, PyObject* kwargs) {
    const Signature sig{fname, {"service", "host", "port", "transport", "protocol"}, 3};
    auto a = parse_args(sig, args, kwargs);
    if (!a) return fail(std::move(a.error()));
    ClientCommon c;
    const ServiceDef* service = service_def_of((*a)[0]);
    if (!service) return fail(argument_error("service", type_mismatch((*a)[0], "PyThriftService")));
    auto host = to_str((*a)[1]);
    if (!host) return fail(argument_error("host", std::move(host.error())));
    // The port is read as std::uint16_t, and its range check is left to to_int.
    auto port = to_int<std::uint16_t>((*a)[2]);
    if (!port) return fail(argument_error("port", std::move(port.error())));
    if (PyObject* t = (*a)[3]) {
        auto code = transport_code(t);
        if (!code) return fail(argument_error("transport", type_mismatch(t, "TransportType")));
        c.transport = *code;
    }
    if (PyObject* p = (*a)[4]) {
        auto code = protocol_code(p);
        if (!code) return fail(argument_error("protocol", type_mismatch(p, "ProtocolType")));
        c.protocol = *code;
    }
    // The client gets its own shared, const copy of the service definition instead of pointing
    // into the Python object's state. PreparedCall can then share ownership of it.
    c.service = std::make_shared<const ServiceDef>(*service);
    // A name that occurs twice keeps its last position.
    for (std::size_t i = 0; i < c.service->methods.size(); ++i)
        c.method_index.insert_or_assign(c.service->methods[i].method.name, i);
    c.host = *host;
    c.port = *port;
    // Starts with a registry built from no parser, which set_parser can replace later.
    c.registry = build_struct_registry(nullptr);
    return c;
}

// Slot 0 holds the method name, and the remaining keyword arguments (extra_kwargs) become the
// call's arguments. The ThriftMethod is found by its index in method_index; its address stays
// valid because PreparedCall also holds the service shared_ptr.
Result<PreparedCall> prepare_call(ClientCommon& c, const Args& args) {
    auto name = to_str(args[0]);
    if (!name) return fail(argument_error("method_name", std::move(name.error())));
    auto found = c.method_index.find(*name);
    if (found == c.method_index.end()) return fail(Error::value("Unknown method: " + std::string(*name)));
    const ast::ThriftMethod& method = c.service->methods[found->second].method;
    // The sequence id is taken before the frame is built, so a call whose frame fails to build
    // still uses up one id.
    const std::int32_t seqid = c.seqids.take();
    const std::uint8_t type = method.oneway ? protocol::MessageType::ONEWAY : protocol::MessageType::CALL;
    auto frame = build_call_frame(*name, type, seqid, method.arguments, args.extra_kwargs.get(), *c.registry, c.protocol);
    if (!frame) return fail(std::move(frame.error()));
    return PreparedCall{c.service,
                        &method,
                        std::move(*frame),
                        c.registry,
                        static_cast<protocol::TransportType>(c.transport),
                        static_cast<protocol::ProtocolType>(c.protocol)};
}

// A NotOpen outcome becomes an OSError carrying the caller's `not_open` text, and any other error
// is read as an IoError. A oneway method returns None without reading reply bytes. Otherwise the
// reply is decoded with the method's return type and declared exceptions, plus the registry and
// protocol fixed when the call was prepared.
Result<Ref> call_result(rpc::CallOutcome&& outcome, const PreparedCall& call, std::string_view not_open) {
    if (!outcome) {
        if (std::holds_alternative<rpc::NotOpen>(outcome.error())) return fail(Error::os(std::string(not_open)));
        return fail(Error::os("I/O error: " + std::get<protocol::IoError>(outcome.error()).to_string()));
    }
    if (call.method->oneway) return Ref::borrow(Py_None);
    return decode_reply_bytes(outcome->span(), call.method->return_type, call.method->exceptions, call.registry,
                              static_cast<std::uint8_t>(call.protocol));
}

Error connect_error(std::string_view address, const protocol::IoError& e) {
    return Error::os(std::format("connect to {}: {}", address, e.to_string()));
}

// Exclusive use is taken before the new registry is built, so no getter or setter can hold the
// guard while the registry is swapped. A parser that fails to convert leaves the old registry in
// place.
Result<Ref> set_parser(ClientCommon& c, const Args& args) {
    auto use = c.guard.exclusive();
    if (!use) return fail(std::move(use.error()));
    auto registry = parser_struct_map(args[0]);
    if (!registry) return fail(argument_error("parser", std::move(registry.error())));
    c.registry = std::move(*registry);
    return Ref::borrow(Py_None);
}

namespace {

// Reads one uint8_t field of ClientCommon through a pointer to member while holding shared use.
// `member` (transport_member or protocol_member) turns the field into a Ref, and release hands
// that reference to Python.
template <class Member>
PyObject* get_member(ClientCommon& c, std::uint8_t ClientCommon::* field, Member member) noexcept {
    return guarded([&]() -> PyObject* {
        auto use = c.guard.shared();
        if (!use) return raise(use.error());
        return member(c.*field).release();
    });
}

// Deleting the attribute (value null) is refused with an AttributeError. Otherwise exclusive use
// is taken and code_of must recognise the value. For example, setting transport to a plain int
// fails with a type mismatch naming TransportType, because transport_code reads only objects of
// that class.
template <class Code>
int set_member(ClientCommon& c, std::uint8_t ClientCommon::* field, PyObject* value, const char* name,
               const char* type_name, Code code_of) noexcept {
    return guarded([&]() -> int {
        if (!value) {
            set_error(Error::attribute("property has no deleter"));
            return -1;
        }
        auto use = c.guard.exclusive();
        if (!use) {
            set_error(use.error());
            return -1;
        }
        auto code = code_of(value);
        if (!code) {
            set_error(argument_error(name, type_mismatch(value, type_name)));
            return -1;
        }
        c.*field = *code;
        return 0;
    });
}

}  // namespace

// These bind the generic helpers to the transport or protocol field and that enum's conversion
// functions.
PyObject* get_transport(ClientCommon& c) noexcept { return get_member(c, &ClientCommon::transport, transport_member); }
PyObject* get_protocol(ClientCommon& c) noexcept { return get_member(c, &ClientCommon::protocol, protocol_member); }

int set_transport(ClientCommon& c, PyObject* value) noexcept {
    return set_member(c, &ClientCommon::transport, value, "transport", "TransportType", transport_code);
}
int set_protocol(ClientCommon& c, PyObject* value) noexcept {
    return set_member(c, &ClientCommon::protocol, value, "protocol", "ProtocolType", protocol_code);
}

}  // namespace quillwire::python

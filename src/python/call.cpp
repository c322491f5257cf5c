/*
 * Encodes request messages and decodes reply messages for the clients. build_call_frame passes
 * write_message a body that writes each argument found in the kwargs dict, in declaration order.
 * decode_reply_bytes chooses a reader for the protocol, reads the reply start and acts on its
 * case. A read failure becomes OSError and an application error is raised as
 * ThriftApplicationException. Field 0 is the result, any other field is a service exception, and
 * no field gives None. Results holding structs in a non-JSON protocol are read from a bytes copy
 * so their structs can decode lazily.
 */
#include "python/call.h"

#include <algorithm>
#include <string>

#include "parser/text.h"
#include "protocol/select.h"
#include "python/app_exception.h"
#include "python/enums.h"
#include "python/serde.h"
#include "rpc/reply.h"

namespace quillwire::python {

namespace {

// This is only the space reserved up front, not a cap on the message size.
constexpr std::size_t kFrameCapacity = 256;

// True when values of the type can hold structs (which decode lazily).
bool holds_structs(const ast::ThriftType& t) noexcept {
    using ast::TypeKind;
    // The search goes through containers, so map<string, list<S>> with S a struct gives true.
    switch (t.kind) {
        case TypeKind::Struct: return true;
        case TypeKind::List:
        case TypeKind::Set: return holds_structs(t.element());
        case TypeKind::Map: return holds_structs(t.key()) || holds_structs(t.value());
        default: return false;
    }
}

// The RuntimeError of a reply whose first field is not the result.
template <class R>
Error declared_exception(R& r, const rpc::ReplyField& field, std::span<const ast::ThriftField> exceptions,
                         const std::shared_ptr<const StructRegistry>& registry) {
    // The exception is matched by field id against the method's declared exceptions.
    auto declared = std::ranges::find(exceptions, field.id, &ast::ThriftField::id);
    std::string_view name = "unknown";
    Ref value = Ref::borrow(Py_None);
    Depth depth;
    if (declared != exceptions.end()) {
        name = declared->name;
        // A value that cannot be read is shown as None.
        if (auto v = read_value_with_structs(r, declared->field_type, registry, depth, nullptr)) value = std::move(*v);
        else if (v.error().kind == ErrorKind::Raised) PyErr_Clear();
    } else if (auto skipped = skip_value(r, field.ttype, depth); !skipped) {
        // An undeclared field is skipped, not read; if the skip fails, the reply counts as
        // unreadable and becomes an OSError.
        return Error::os(skipped.error().to_string());
    }
    // A declared exception "err" in field 1 gives "Service exception 'err' (field 1): " followed
    // by its repr as append_debug_str adds it; an undeclared one shows 'unknown' and None.
    std::string text = "Service exception '";
    text.append(name);
    text += "' (field " + std::to_string(field.id) + "): ";
    // A repr() that fails, or gives text that is not UTF-8, shows as "".
    std::string_view printed;
    Ref repr = Ref::steal(PyObject_Repr(value.get()));
    if (repr) {
        Py_ssize_t n = 0;
        if (const char* s = PyUnicode_AsUTF8AndSize(repr.get(), &n)) printed = {s, static_cast<std::size_t>(n)};
    }
    // Clears any error left by repr, so the returned RuntimeError is the only outcome.
    if (PyErr_Occurred()) PyErr_Clear();
    parser::append_debug_str(text, printed);
    return Error::runtime(std::move(text));
}

}  // namespace

Result<protocol::ByteBuffer> build_call_frame(std::string_view name, std::uint8_t message_type, std::int32_t seqid,
                                              std::span<const ast::ThriftField> arguments, PyObject* kwargs,
                                              const StructRegistry& registry, std::uint8_t protocol) {
    return write_message(protocol, {std::string(name), message_type, seqid}, kFrameCapacity,
                         [&](auto& w) -> Result<void> {
        Depth depth;  // the argument struct is no level, as when it is read
        // With null kwargs the loop sees an empty span, so only the header, the stop and the
        // message end are written.
        for (const ast::ThriftField& f : kwargs ? arguments : std::span<const ast::ThriftField>{}) {
            PyObject* raw = nullptr;
            // This returns a strong reference: 1 found, 0 absent, -1 error. An absent argument is
            // left out of the struct, not written as null.
            const int found = PyDict_GetItemStringRef(kwargs, f.name.c_str(), &raw);
            if (found < 0) return fail_raised();
            if (found == 0) continue;
            Ref value = Ref::steal(raw);
            // The field header takes its wire type from the declared type of the argument.
            if (auto r = detail::check(w.write_field_begin({f.id, ttype_of(f.field_type)})); !r) return r;
            if (auto r = write_value_with_structs(w, f.field_type, value.get(), registry, depth); !r) return r;
        }
        return {};
    });
}

Result<Ref> decode_reply_bytes(protocol::Bytes bytes, const ast::ThriftType& return_type,
                               std::span<const ast::ThriftField> exceptions,
                               const std::shared_ptr<const StructRegistry>& registry, std::uint8_t protocol) {
    // Structs in a binary or compact result keep their fields as wire bytes
    // until read, as ThriftStruct.deserialize does: the reply is read from a
    // bytes object that the instances hold.
    Ref source;
    // A copy is made only for a non-JSON protocol, a reply shorter than FieldSlot::kNoRaw and a
    // return type that holds structs. bytes is then pointed at the copy, so the reader and the
    // lazy structs share the same memory.
    if (protocol != kProtocolJson && bytes.size() < FieldSlot::kNoRaw && holds_structs(return_type)) {
        source = Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                                      static_cast<Py_ssize_t>(bytes.size())));
        if (!source) return fail_raised();
        bytes = {reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(source.get())), bytes.size()};
    }
    // lazy is passed to the reader only when a copy was made.
    const LazySource lazy{source.get(), bytes.data(), protocol};
    return protocol::with_reader(protocol, bytes, [&](auto& r) -> Result<Ref> {
        rpc::ReplyStart start = rpc::read_reply_start(r);
        if (auto* failure = std::get_if<rpc::ReplyFailure>(&start)) return fail(Error::os(std::move(failure->text)));
        if (auto* app = std::get_if<rpc::ApplicationError>(&start)) {
            raise_application_exception(app->message, app->type);
            return fail_raised();
        }
        auto* field = std::get_if<rpc::ReplyField>(&start);
        // A reply whose struct has no field gives None, as for a method with no return value.
        if (!field) return Ref::borrow(Py_None);
        // Any field id other than 0 carries a service exception, which is returned as a
        // RuntimeError.
        if (field->id != 0) return fail(declared_exception(r, *field, exceptions, registry));
        Depth depth;
        return read_value_with_structs(r, return_type, registry, depth, source ? &lazy : nullptr);
    });
}

}  // namespace quillwire::python

/*
 * Exposes a ThriftParser Python type that holds at most one parsed Thrift document. parse replaces
 * that document under exclusive use of the object's guard, while every query method takes shared
 * use and fails with no_document until a parse has succeeded. The list methods return names, and
 * the get methods return a converted struct, an enum dict or a service object, or None for unknown
 * names. Struct lookups build a fresh struct registry from the current document. parser_struct_map
 * offers the same registry to other code after it checks the object's type.
 */
#include "python/parser.h"

#include <optional>

#include "parser/parser.h"
#include "python/args.h"
#include "python/borrow.h"
#include "python/definitions.h"
#include "python/method.h"
#include "python/typeobj.h"

namespace quillwire::python {

namespace {

// Per-object state: document stays empty until the first successful parse, and guard keeps a parse
// (exclusive use) from overlapping a query (shared use).
struct ParserState {
    BorrowFlag guard;
    std::optional<ast::ThriftDocument> document;
};
using ParserObject = Object<ParserState>;

// Reaches the state without a type check, so it is meant only for self values of this type, such
// as those passed to the methods registered below.
ParserState& st(PyObject* self) { return ParserObject::from(self)->state; }

Error no_document() { return Error::value("No document parsed yet"); }

/// Shared use of the parser and its document, after converting the argument.
struct DocumentUse {
    // Holds the shared use for as long as the caller keeps this value, which keeps doc pointing at
    // a document no parse can replace meanwhile.
    BorrowFlag::Use use;
    const ast::ThriftDocument& doc;
};

// Takes the shared use before it tests document, so the returned reference can't be replaced under
// the caller; fails with the guard's error or with no_document.
Result<DocumentUse> shared_document(PyObject* self) {
    auto use = st(self).guard.shared();
    if (!use) return fail(use.error());
    if (!st(self).document) return fail(no_document());
    return DocumentUse{std::move(*use), *st(self).document};
}

template <class Range, class Name>
Result<Ref> name_list(const Range& r, Name name_of) {
    Ref list = Ref::steal(PyList_New(0));
    if (!list) return fail_raised();
    for (const auto& item : r) {
        Ref s = make_str(name_of(item));
        if (!s || PyList_Append(list.get(), s.get()) < 0) return fail_raised();
    }
    return list;
}

const Signature parse_sig{"ThriftParser.parse", {"content"}, 1};
const Signature none_sig_structs{"ThriftParser.list_structs", {}, 0};
const Signature get_struct_sig{"ThriftParser.get_struct", {"name"}, 1};
const Signature none_sig_enums{"ThriftParser.list_enums", {}, 0};
const Signature get_enum_sig{"ThriftParser.get_enum", {"name"}, 1};
const Signature none_sig_services{"ThriftParser.list_services", {}, 0};
const Signature get_service_sig{"ThriftParser.get_service", {"name"}, 1};
const Signature none_sig_includes{"ThriftParser.list_includes", {}, 0};
const Signature none_sig_namespaces{"ThriftParser.namespaces", {}, 0};

// Takes exclusive use, so it fails while any shared use is held. The document is replaced only
// after a successful parse, so a conversion or parse error leaves the previous document, if any,
// queryable. Returns None.
Result<Ref> parse(PyObject* self, const Args& args) {
    auto use = st(self).guard.exclusive();
    if (!use) return fail(use.error());
    auto content = to_str(args[0]);
    if (!content) return fail(argument_error("content", content.error()));
    auto doc = parser::parse_document(*content);
    if (!doc) return fail(Error::value("Parse error: " + doc.error().to_string()));
    st(self).document = std::move(*doc);
    return Ref::borrow(Py_None);
}

// Converts the single name argument; a non-string is reported against the parameter name.
Result<std::string_view> name_arg(const Args& args) {
    auto name = to_str(args[0]);
    if (!name) return fail(argument_error("name", name.error()));
    return *name;
}

// The shared use in d lasts until the list is built; names follow the order of the document's
// structs container.
Result<Ref> list_structs(PyObject* self, const Args&) {
    auto d = shared_document(self);
    if (!d) return fail(d.error());
    return name_list(d->doc.structs, [](const auto& e) -> const std::string& { return e.first; });
}

// Checks the guard, then the argument, then the document, so a bad name is reported before a
// missing document; an unknown name returns None.
Result<Ref> get_struct(PyObject* self, const Args& args) {
    auto use = st(self).guard.shared();
    if (!use) return fail(use.error());
    auto name = name_arg(args);
    if (!name) return fail(name.error());
    if (!st(self).document) return fail(no_document());
    // A fresh registry on every call: handed-out definitions never change.
    auto registry = build_struct_registry(&*st(self).document);
    const StructDef* def = registry->find(*name);
    if (!def) return Ref::borrow(Py_None);
    return make_thrift_struct(*def);
}

Result<Ref> list_enums(PyObject* self, const Args&) {
    auto d = shared_document(self);
    if (!d) return fail(d.error());
    return name_list(d->doc.enums, [](const auto& e) -> const std::string& { return e.first; });
}

// Returns a new dict from member name to integer value, or None when no enum has that name.
Result<Ref> get_enum(PyObject* self, const Args& args) {
    auto use = st(self).guard.shared();
    if (!use) return fail(use.error());
    auto name = name_arg(args);
    if (!name) return fail(name.error());
    if (!st(self).document) return fail(no_document());
    const ast::ThriftEnum* e = st(self).document->enums.find(*name);
    if (!e) return Ref::borrow(Py_None);
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return fail_raised();
    for (const auto& [member, value] : e->values) {
        Ref k = make_str(member);
        Ref v = Ref::steal(PyLong_FromLong(value));
        if (!k || !v || PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) return fail_raised();
    }
    return dict;
}

Result<Ref> list_services(PyObject* self, const Args&) {
    auto d = shared_document(self);
    if (!d) return fail(d.error());
    return name_list(d->doc.services, [](const auto& e) -> const std::string& { return e.first; });
}

// Builds a ServiceDef with one entry constructed from each method of the found service, reserving
// the count first; unknown names return None.
Result<Ref> get_service(PyObject* self, const Args& args) {
    auto use = st(self).guard.shared();
    if (!use) return fail(use.error());
    auto name = name_arg(args);
    if (!name) return fail(name.error());
    if (!st(self).document) return fail(no_document());
    const ast::ThriftService* s = st(self).document->services.find(*name);
    if (!s) return Ref::borrow(Py_None);
    ServiceDef def{s->name, {}};
    def.methods.reserve(s->methods.size());
    for (const auto& m : s->methods) def.methods.emplace_back(m);
    return make_thrift_service(std::move(def));
}

// Includes are stored as plain strings, so the name function passes each one through unchanged.
Result<Ref> list_includes(PyObject* self, const Args&) {
    auto d = shared_document(self);
    if (!d) return fail(d.error());
    return name_list(d->doc.includes, [](const std::string& s) -> const std::string& { return s; });
}

// Returns a new dict from each namespace scope to its namespace string.
Result<Ref> namespaces(PyObject* self, const Args&) {
    auto d = shared_document(self);
    if (!d) return fail(d.error());
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return fail_raised();
    for (const auto& [scope, ns] : d->doc.namespaces) {
        Ref k = make_str(scope);
        Ref v = make_str(ns);
        if (!k || !v || PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) return fail_raised();
    }
    return dict;
}

// Accepts no positional or keyword arguments; the new object starts with an empty ParserState, so
// queries fail until parse succeeds.
PyObject* parser_new(PyTypeObject* tp, PyObject* args, PyObject* kwargs) noexcept {
    return guarded([&]() -> PyObject* {
        static const Signature sig{"ThriftParser", {}, 0};
        auto parsed = parse_args(sig, args, kwargs);
        if (!parsed) return raise(parsed.error());
        return to_python(new_object(tp, ParserState{}));
    });
}

PyTypeObject* build_parser_type() {
    // Static because the type keeps pointing at this method table for its whole life; the zeroed
    // entry ends the table.
    static PyMethodDef methods[] = {
        method_def<parse_sig, parse>("parse", "parse($self, content)\n--\n\nParse Thrift IDL text."),
        method_def<none_sig_structs, list_structs>("list_structs", "list_structs($self)\n--\n\n"),
        method_def<get_struct_sig, get_struct>("get_struct", "get_struct($self, name)\n--\n\n"),
        method_def<none_sig_enums, list_enums>("list_enums", "list_enums($self)\n--\n\n"),
        method_def<get_enum_sig, get_enum>("get_enum", "get_enum($self, name)\n--\n\n"),
        method_def<none_sig_services, list_services>("list_services", "list_services($self)\n--\n\n"),
        method_def<get_service_sig, get_service>("get_service", "get_service($self, name)\n--\n\n"),
        method_def<none_sig_includes, list_includes>("list_includes", "list_includes($self)\n--\n\n"),
        method_def<none_sig_namespaces, namespaces>("namespaces", "namespaces($self)\n--\n\n"),
        {nullptr, nullptr, 0, nullptr},
    };
    static PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc<ParserState>)},
        {Py_tp_new, reinterpret_cast<void*>(&parser_new)},
        {Py_tp_methods, methods},
        {Py_tp_doc, const_cast<char*>("ThriftParser()\n--\n\nParses Thrift IDL text into struct, enum and "
                                      "service definitions.")},
        {0, nullptr},
    };
    static PyType_Spec spec = {"builtins.ThriftParser", sizeof(ParserObject), 0, kClassFlags, slots};
    return type_from_spec(spec);
}

}  // namespace

// The function-local static cell is constructed once, on the first call, with build_parser_type as
// its builder.
PyTypeObject* thrift_parser_type() noexcept {
    static TypeCell cell{&build_parser_type};
    return cell.get();
}

// Rejects objects that are not ThriftParser instances. The shared use is held only while the
// registry is built, and with no document parsed the builder receives a null pointer rather than
// the call failing.
Result<std::shared_ptr<const StructRegistry>> parser_struct_map(PyObject* parser) {
    auto* state = state_of<ParserState>(parser, thrift_parser_type());
    if (!state) return fail(type_mismatch(parser, "ThriftParser"));
    auto use = state->guard.shared();
    if (!use) return fail(use.error());
    return build_struct_registry(state->document ? &*state->document : nullptr);
}

}  // namespace quillwire::python

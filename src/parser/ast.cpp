/*
 * Implements the parser's record types: factories and equality for ThriftType and ThriftValue, the
 * out-of-line members of the recursive value payloads, and the debug texts. Each append_debug
 * overload writes into the caller's string and calls the other overloads for nested records, so
 * one buffer grows through the whole tree. debug_text in the header creates that buffer.
 */
#include "parser/ast.h"

#include <array>

#include "parser/text.h"

namespace quillwire::parser::ast {

std::string_view type_kind_name(TypeKind k) noexcept {
    // The array is indexed by the enum's numeric value, so its order must match TypeKind exactly;
    // a value outside 0 to 11 would read past the array.
    static constexpr std::array<std::string_view, 12> names = {
        "Bool", "Byte", "I16", "I32", "I64", "Double", "String", "Binary", "List", "Set", "Map", "Struct",
    };
    return names[static_cast<std::size_t>(k)];
}

ThriftType ThriftType::list(ThriftType element) {
    // Children are held by shared pointer to const, so copying a type shares the nested types
    // instead of copying them.
    return {TypeKind::List, std::make_shared<const ThriftType>(std::move(element)), nullptr, {}};
}

ThriftType ThriftType::set(ThriftType element) {
    return {TypeKind::Set, std::make_shared<const ThriftType>(std::move(element)), nullptr, {}};
}

ThriftType ThriftType::map(ThriftType key, ThriftType value) {
    return {TypeKind::Map, std::make_shared<const ThriftType>(std::move(key)),
            std::make_shared<const ThriftType>(std::move(value)), {}};
}

ThriftType ThriftType::structure(std::string name) {
    // Struct types carry only the name, and first and second stay null.
    return {TypeKind::Struct, nullptr, nullptr, std::move(name)};
}

namespace {
bool same_child(const std::shared_ptr<const ThriftType>& a, const std::shared_ptr<const ThriftType>& b) noexcept {
    // The same pointer, including both null, counts as equal without a deep compare, while one
    // null and one set pointer count as unequal.
    if (a == b) return true;
    if (!a || !b) return false;
    return *a == *b;
}
}  // namespace

bool ThriftType::operator==(const ThriftType& o) const noexcept {
    // This is a deep structural comparison, so two separately built List(I32) types are equal.
    return kind == o.kind && name == o.name && same_child(first, o.first) && same_child(second, o.second);
}

// Defines the special members declared in the header here, where ThriftValue is complete and the
// vector and map members can be instantiated.
#define QW_VALUE_DEFAULTS(X)                              \
    X::X() = default;                                     \
    X::X(const X&) = default;                             \
    X::X(X&&) noexcept = default;                         \
    X& X::operator=(const X&) = default;                  \
    X& X::operator=(X&&) noexcept = default;              \
    X::~X() = default;                                    \
    bool X::operator==(const X&) const = default;

QW_VALUE_DEFAULTS(ListValue)
QW_VALUE_DEFAULTS(SetValue)
QW_VALUE_DEFAULTS(MapValue)
QW_VALUE_DEFAULTS(StructValue)
#undef QW_VALUE_DEFAULTS

ListValue::ListValue(std::vector<ThriftValue> v) : items(std::move(v)) {}
SetValue::SetValue(std::vector<ThriftValue> v) : items(std::move(v)) {}
MapValue::MapValue(std::vector<std::pair<ThriftValue, ThriftValue>> v) : entries(std::move(v)) {}
StructValue::StructValue(std::optional<std::string> n, std::map<std::string, ThriftValue, std::less<>> f)
    : name(std::move(n)), fields(std::move(f)) {}

ThriftValue ThriftValue::list(std::vector<ThriftValue> items) {
    // Indices 8 to 11 are the List, Set, Map and Struct alternatives, matching TypeKind so that
    // kind() can read the index directly.
    return {Storage(std::in_place_index<8>, std::move(items))};
}
ThriftValue ThriftValue::set(std::vector<ThriftValue> items) {
    return {Storage(std::in_place_index<9>, std::move(items))};
}
ThriftValue ThriftValue::map(std::vector<std::pair<ThriftValue, ThriftValue>> entries) {
    return {Storage(std::in_place_index<10>, std::move(entries))};
}
ThriftValue ThriftValue::structure(std::optional<std::string> name,
                                   std::map<std::string, ThriftValue, std::less<>> fields) {
    // Both arguments are forwarded to StructValue's constructor.
    return {Storage(std::in_place_index<11>, std::move(name), std::move(fields))};
}

// This is defaulted comparison of the variant: different alternatives are unequal, and the same
// alternatives compare their payloads.
bool ThriftValue::operator==(const ThriftValue& o) const = default;

bool ThriftField::operator==(const ThriftField& o) const {
    // Two fields with no default compare equal through the pointer test, and two distinct but
    // equal defaults compare equal through the deep test.
    const bool same_default = default_value == o.default_value ||
                              (default_value && o.default_value && *default_value == *o.default_value);
    return id == o.id && name == o.name && required == o.required && field_type == o.field_type &&
           same_default;
}

namespace {

template <class T, class F>
void append_list(std::string& out, const std::vector<T>& items, F&& each) {
    out.push_back('[');
    bool first = true;
    for (const T& item : items) {
        if (!first) out += ", ";
        first = false;
        each(item);
    }
    out.push_back(']');
}

void append_fields(std::string& out, const std::vector<ThriftField>& fields) {
    append_list(out, fields, [&](const ThriftField& f) { append_debug(out, f); });
}

}  // namespace

void append_debug(std::string& out, const ThriftType& t) {
    // For example, a map of string to list of i32 prints Map(String, List(I32)), while base kinds
    // print the name alone.
    out += type_kind_name(t.kind);
    switch (t.kind) {
        case TypeKind::List:
        case TypeKind::Set:
            out.push_back('(');
            append_debug(out, t.element());
            out.push_back(')');
            break;
        case TypeKind::Map:
            out.push_back('(');
            append_debug(out, t.key());
            out += ", ";
            append_debug(out, t.value());
            out.push_back(')');
            break;
        case TypeKind::Struct:
            out.push_back('(');
            append_debug_str(out, t.name);
            out.push_back(')');
            break;
        default:
            break;
    }
}

void append_debug(std::string& out, const ThriftValue& v) {
    // Every value starts as Kind( and, apart from Struct, ends with the ")" appended after the
    // visit.
    out += type_kind_name(v.kind());
    out.push_back('(');
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            // Bool is tested before the integral case because bool is also integral and would
            // otherwise print as 1 or 0.
            if constexpr (std::is_same_v<T, bool>) {
                out += x ? "true" : "false";
            } else if constexpr (std::is_integral_v<T>) {
                // std::to_string takes int8_t as an integer, so a Byte prints as a number such as
                // Byte(-3) rather than as a character.
                out += std::to_string(x);
            } else if constexpr (std::is_same_v<T, double>) {
                append_debug_double(out, x);
            } else if constexpr (std::is_same_v<T, std::string>) {
                append_debug_str(out, x);
            } else if constexpr (std::is_same_v<T, Binary>) {
                // Bytes print as decimal numbers, for example Binary([0, 255]).
                append_list(out, x, [&](std::uint8_t b) { out += std::to_string(b); });
            } else if constexpr (std::is_same_v<T, ListValue> || std::is_same_v<T, SetValue>) {
                append_list(out, x.items, [&](const ThriftValue& item) { append_debug(out, item); });
            } else if constexpr (std::is_same_v<T, MapValue>) {
                // Each entry prints as a parenthesized key, value pair inside the list brackets.
                append_list(out, x.entries, [&](const std::pair<ThriftValue, ThriftValue>& e) {
                    out.push_back('(');
                    append_debug(out, e.first);
                    out += ", ";
                    append_debug(out, e.second);
                    out.push_back(')');
                });
            } else {
                // Struct prints as a record, not in parentheses: undo the "(".
                out.pop_back();
                // An unnamed empty struct prints as Struct { name: None, fields: {} }.
                out += " { name: ";
                if (x.name) {
                    out += "Some(";
                    append_debug_str(out, *x.name);
                    out.push_back(')');
                } else {
                    out += "None";
                }
                out += ", fields: {";
                bool first = true;
                // Fields follow std::map order, so they are sorted by name rather than by
                // declaration.
                for (const auto& [name, value] : x.fields) {
                    out += first ? "" : ", ";
                    first = false;
                    append_debug_str(out, name);
                    out += ": ";
                    append_debug(out, value);
                }
                out += "} }";
                // Returns here so the closing ")" below is not appended after the record.
                return;
            }
            out.push_back(')');
        },
        v.v);
}

void append_debug(std::string& out, const ThriftField& f) {
    out += "ThriftField { id: ";
    out += std::to_string(f.id);
    out += ", name: ";
    append_debug_str(out, f.name);
    out += ", required: ";
    out += f.required ? "true" : "false";
    out += ", field_type: ";
    append_debug(out, f.field_type);
    out += ", default_value: ";
    // A present default prints wrapped in Some( ), and an absent one prints as None.
    if (f.default_value) {
        out += "Some(";
        append_debug(out, *f.default_value);
        out.push_back(')');
    } else {
        out += "None";
    }
    out += " }";
}

void append_debug(std::string& out, const ThriftStruct& s) {
    out += "ThriftStruct { name: ";
    append_debug_str(out, s.name);
    out += ", fields: ";
    append_fields(out, s.fields);
    out += " }";
}

void append_debug(std::string& out, const ThriftEnum& e) {
    out += "ThriftEnum { name: ";
    append_debug_str(out, e.name);
    out += ", values: {";
    bool first = true;
    // OrderedMap iteration yields members in declaration order, each printed with its numeric
    // value.
    for (const auto& [name, value] : e.values) {
        out += first ? "" : ", ";
        first = false;
        append_debug_str(out, name);
        out += ": ";
        out += std::to_string(value);
    }
    out += "} }";
}

void append_debug(std::string& out, const ThriftMethod& m) {
    out += "ThriftMethod { name: ";
    append_debug_str(out, m.name);
    out += ", arguments: ";
    append_fields(out, m.arguments);
    out += ", exceptions: ";
    append_fields(out, m.exceptions);
    out += ", return_type: ";
    // A void method shows its return type as Struct with the name "void".
    append_debug(out, m.return_type);
    out += ", oneway: ";
    out += m.oneway ? "true" : "false";
    out += " }";
}

void append_debug(std::string& out, const ThriftService& s) {
    out += "ThriftService { name: ";
    append_debug_str(out, s.name);
    out += ", methods: ";
    // Methods go through the same bracketed, comma-separated list helper as fields, in their
    // stored order.
    append_list(out, s.methods, [&](const ThriftMethod& m) { append_debug(out, m); });
    out += " }";
}

}  // namespace quillwire::parser::ast

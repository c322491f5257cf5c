// Definition records produced by the IDL parser: types, values, fields,
// structs, enums, services and the document, with their debug texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace quillwire::parser::ast {

/// Variants of ThriftType, and of ThriftValue in the same order.
enum class TypeKind : std::uint8_t { Bool, Byte, I16, I32, I64, Double, String, Binary, List, Set, Map, Struct };

/// The variant name: "Bool", "I32", "Struct" and so on.
std::string_view type_kind_name(TypeKind k) noexcept;

/// A declared Thrift type. Nested types are immutable and shared, so copies are cheap.
struct ThriftType {
    TypeKind kind = TypeKind::Bool;
    std::shared_ptr<const ThriftType> first;   // List and Set element, Map key
    std::shared_ptr<const ThriftType> second;  // Map value
    std::string name;                          // Struct name as written, dots included

    /// A type without payload (Bool to Binary).
    static ThriftType base(TypeKind k) { return ThriftType{k, nullptr, nullptr, {}}; }
    static ThriftType list(ThriftType element);
    static ThriftType set(ThriftType element);
    static ThriftType map(ThriftType key, ThriftType value);
    static ThriftType structure(std::string name);

    /// Element type of a List or Set.
    const ThriftType& element() const noexcept { return *first; }
    /// Key type of a Map.
    const ThriftType& key() const noexcept { return *first; }
    /// Value type of a Map.
    const ThriftType& value() const noexcept { return *second; }

    /// A copy holding the same content.
    ThriftType clone() const { return *this; }

    bool operator==(const ThriftType& o) const noexcept;
};

struct ThriftValue;

/// Payload of ThriftValue's Binary variant.
using Binary = std::vector<std::uint8_t>;

// The recursive alternatives define their members out of line, where
// ThriftValue is complete.
#define QW_VALUE_MEMBERS(X)                  \
    X();                                     \
    X(const X&);                             \
    X(X&&) noexcept;                         \
    X& operator=(const X&);                  \
    X& operator=(X&&) noexcept;              \
    ~X();                                    \
    bool operator==(const X&) const;

/// Payload of ThriftValue's List variant.
struct ListValue {
    std::vector<ThriftValue> items;
    explicit ListValue(std::vector<ThriftValue> v);
    QW_VALUE_MEMBERS(ListValue)
};

/// Payload of ThriftValue's Set variant: items in order, duplicates kept.
struct SetValue {
    std::vector<ThriftValue> items;
    explicit SetValue(std::vector<ThriftValue> v);
    QW_VALUE_MEMBERS(SetValue)
};

/// Payload of ThriftValue's Map variant: key/value pairs in order, duplicates kept.
struct MapValue {
    std::vector<std::pair<ThriftValue, ThriftValue>> entries;
    explicit MapValue(std::vector<std::pair<ThriftValue, ThriftValue>> v);
    QW_VALUE_MEMBERS(MapValue)
};

/// Payload of ThriftValue's Struct variant.
struct StructValue {
    std::optional<std::string> name;
    std::map<std::string, ThriftValue, std::less<>> fields;
    StructValue(std::optional<std::string> n, std::map<std::string, ThriftValue, std::less<>> f);
    QW_VALUE_MEMBERS(StructValue)
};

#undef QW_VALUE_MEMBERS

/// A Thrift value; its variant index is its TypeKind.
struct ThriftValue {
    using Storage = std::variant<bool, std::int8_t, std::int16_t, std::int32_t, std::int64_t, double,
                                 std::string, Binary, ListValue, SetValue, MapValue, StructValue>;
    Storage v;

    TypeKind kind() const noexcept { return static_cast<TypeKind>(v.index()); }

    static ThriftValue boolean(bool b) { return {Storage(std::in_place_index<0>, b)}; }
    static ThriftValue byte(std::int8_t x) { return {Storage(std::in_place_index<1>, x)}; }
    static ThriftValue i16(std::int16_t x) { return {Storage(std::in_place_index<2>, x)}; }
    static ThriftValue i32(std::int32_t x) { return {Storage(std::in_place_index<3>, x)}; }
    static ThriftValue i64(std::int64_t x) { return {Storage(std::in_place_index<4>, x)}; }
    static ThriftValue dbl(double x) { return {Storage(std::in_place_index<5>, x)}; }
    static ThriftValue string(std::string s) { return {Storage(std::in_place_index<6>, std::move(s))}; }
    static ThriftValue binary(Binary b) { return {Storage(std::in_place_index<7>, std::move(b))}; }
    static ThriftValue list(std::vector<ThriftValue> items);
    static ThriftValue set(std::vector<ThriftValue> items);
    static ThriftValue map(std::vector<std::pair<ThriftValue, ThriftValue>> entries);
    static ThriftValue structure(std::optional<std::string> name,
                                 std::map<std::string, ThriftValue, std::less<>> fields = {});

    /// A deep copy.
    ThriftValue clone() const { return *this; }

    bool operator==(const ThriftValue& o) const;
};

/// One declared field (also a method argument or exception).
struct ThriftField {
    std::int16_t id = 0;
    std::string name;
    bool required = false;
    ThriftType field_type;
    /// The default given with "=", null when absent; shared and never changed.
    std::shared_ptr<const ThriftValue> default_value;

    bool operator==(const ThriftField& o) const;
};

/// A struct, union or exception, inherited fields first.
struct ThriftStruct {
    std::string name;
    std::vector<ThriftField> fields;

    bool operator==(const ThriftStruct&) const = default;
};

struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

/// A map from name to V that keeps declaration order.
template <class V>
class OrderedMap {
public:
    using Entry = std::pair<std::string, V>;

    /// The value under key, or null.
    const V* find(std::string_view key) const noexcept {
        auto it = index_.find(key);
        return it == index_.end() ? nullptr : &entries_[it->second].second;
    }
    V* find(std::string_view key) noexcept {
        auto it = index_.find(key);
        return it == index_.end() ? nullptr : &entries_[it->second].second;
    }
    bool contains(std::string_view key) const noexcept { return index_.contains(key); }

    /// Sets key to value: a new key goes last, an existing one keeps its place.
    V& insert_or_assign(std::string key, V value) {
        if (auto it = index_.find(key); it != index_.end()) {
            V& slot = entries_[it->second].second;
            slot = std::move(value);
            return slot;
        }
        index_.emplace(key, entries_.size());
        entries_.emplace_back(std::move(key), std::move(value));
        return entries_.back().second;
    }

    std::size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }
    auto begin() const noexcept { return entries_.begin(); }
    auto end() const noexcept { return entries_.end(); }
    const std::vector<Entry>& entries() const noexcept { return entries_; }

    bool operator==(const OrderedMap& o) const { return entries_ == o.entries_; }

private:
    std::vector<Entry> entries_;
    std::unordered_map<std::string, std::size_t, StringHash, std::equal_to<>> index_;
};

/// A parsed enum: member name to value, in declaration order.
struct ThriftEnum {
    std::string name;
    OrderedMap<std::int32_t> values;

    bool operator==(const ThriftEnum&) const = default;
};

/// One method of a service.
struct ThriftMethod {
    std::string name;
    std::vector<ThriftField> arguments;
    std::vector<ThriftField> exceptions;
    ThriftType return_type;  // Struct named "void" for void
    bool oneway = false;

    bool operator==(const ThriftMethod&) const = default;
};

/// A parsed service, inherited methods first.
struct ThriftService {
    std::string name;
    std::vector<ThriftMethod> methods;

    bool operator==(const ThriftService&) const = default;
};

/// The result of parsing one IDL text; maps keep declaration order.
struct ThriftDocument {
    std::vector<std::string> includes;
    OrderedMap<ThriftStruct> structs;
    OrderedMap<ThriftService> services;
    OrderedMap<ThriftEnum> enums;
    OrderedMap<std::string> namespaces;  // scope to dotted name

    bool operator==(const ThriftDocument&) const = default;
};

/// Debug texts: I32, List(String), Struct("Error").
void append_debug(std::string& out, const ThriftType& t);
/// I32(5), List([String("a")]), Struct { name: Some("E"), fields: {} }.
void append_debug(std::string& out, const ThriftValue& v);
/// ThriftField { id: 1, name: "x", required: false, field_type: I32, default_value: None }.
void append_debug(std::string& out, const ThriftField& f);
/// ThriftStruct { name: "S", fields: [...] }.
void append_debug(std::string& out, const ThriftStruct& s);
/// ThriftEnum { name: "E", values: {"A": 0} }.
void append_debug(std::string& out, const ThriftEnum& e);
/// ThriftMethod { name: "m", arguments: [...], exceptions: [...], return_type: I32, oneway: false }.
void append_debug(std::string& out, const ThriftMethod& m);
/// ThriftService { name: "S", methods: [...] }.
void append_debug(std::string& out, const ThriftService& s);

/// The debug text of any record above.
template <class R>
std::string debug_text(const R& r) {
    std::string out;
    append_debug(out, r);
    return out;
}

}  // namespace quillwire::parser::ast

namespace quillwire::parser {
using ast::ThriftDocument;
using ast::ThriftEnum;
using ast::ThriftMethod;
using ast::ThriftService;
using ast::ThriftType;
using ast::ThriftValue;
using ast::TypeKind;
}  // namespace quillwire::parser

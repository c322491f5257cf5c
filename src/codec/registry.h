// Struct definitions as the codec sees them, and the registry that
// resolves struct type names to them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "parser/ast.h"

namespace quillwire::codec {

namespace ast = parser::ast;

/// Field position by id; where ids repeat, the later field wins.
class FieldIdIndex {
public:
    FieldIdIndex() = default;
    explicit FieldIdIndex(const std::vector<ast::ThriftField>& fields);

    std::optional<std::size_t> find(std::int16_t id) const noexcept {
        if (id >= 0 && static_cast<std::size_t>(id) < dense_.size()) {
            std::int32_t p = dense_[static_cast<std::size_t>(id)];
            if (p >= 0) return static_cast<std::size_t>(p);
            return std::nullopt;
        }
        return find_sparse(id);
    }

private:
    std::optional<std::size_t> find_sparse(std::int16_t id) const noexcept;

    std::vector<std::int32_t> dense_;                              // small ids: position or -1
    std::vector<std::pair<std::int16_t, std::uint32_t>> sparse_;  // other ids, sorted
};

/// Field tables of one struct definition; immutable, shared by every key
/// and every object that refers to the definition.
struct StructShape {
    std::string name;
    std::vector<ast::ThriftField> fields;
    FieldIdIndex field_index_by_id;
    /// Field name to position; where names repeat, the later field wins.
    std::unordered_map<std::string, std::size_t, ast::StringHash, std::equal_to<>> fields_by_name;
    /// Every field name in declaration order, repeats kept.
    std::shared_ptr<const std::vector<std::string>> field_names;
    /// For each field, the position that `fields_by_name` gives its name.
    std::vector<std::size_t> canonical;

    /// Per-definition data of the binding layer (its field-name objects),
    /// created on first use and freed through `binding_cache_deleter`.
    mutable std::atomic<void*> binding_cache{nullptr};
    static inline void (*binding_cache_deleter)(void*) noexcept = nullptr;

    explicit StructShape(const ast::ThriftStruct& s);
    StructShape(const StructShape&) = delete;
    StructShape& operator=(const StructShape&) = delete;
    ~StructShape();

    const ast::ThriftField* field_by_name(std::string_view n) const noexcept {
        auto it = fields_by_name.find(n);
        return it == fields_by_name.end() ? nullptr : &fields[it->second];
    }
};

struct StructRegistry;

/// One struct definition with the registry it resolves names through.
struct StructDef {
    std::shared_ptr<const StructShape> shape;
    std::shared_ptr<const StructRegistry> registry;
};

/// Struct name (plain, or an include alias like shared.Point) to definition.
struct StructRegistry {
    std::unordered_map<std::string, StructDef, ast::StringHash, std::equal_to<>> entries;

    const StructDef* find(std::string_view key) const noexcept {
        auto it = entries.find(key);
        return it == entries.end() ? nullptr : &it->second;
    }
};

/// Builds the two-level registry of a document (empty without one).
std::shared_ptr<const StructRegistry> build_struct_registry(const ast::ThriftDocument* doc);

/// The alias prefix of an include path: the text after the last "/",
/// without one trailing ".thrift".
std::string include_prefix(std::string_view path);

}  // namespace quillwire::codec

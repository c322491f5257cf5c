/*
 * Builds the codec's lookup tables from parsed definitions. FieldIdIndex maps a field id to the
 * field's position, and StructShape bundles a struct's fields with id and name indexes that are
 * built once at construction. build_struct_registry registers shared shapes under plain names and
 * include-prefixed names. The registry it returns has two levels: each outer entry resolves nested
 * struct names through the inner registry, and each inner entry points at one shared empty
 * registry.
 */
#include "codec/registry.h"

#include <algorithm>

namespace quillwire::codec {

namespace {
// Ids 0 to 255 get a direct table slot; negative ids and ids of 256 or more go to the sorted
// sparse list instead.
constexpr std::size_t kDenseIds = 256;
}

FieldIdIndex::FieldIdIndex(const std::vector<ast::ThriftField>& fields) {
    // This holds the largest small id, or -1 when there is none, in which case the table below is
    // empty. For example, ids 1, 5, 300, -2 give 5, a table of six slots with 1 → 0 and 5 → 1, and
    // sparse entries (-2, 3) and (300, 2).
    std::int16_t max_small = -1;
    for (const auto& f : fields)
        if (f.id >= 0 && static_cast<std::size_t>(f.id) < kDenseIds) max_small = std::max(max_small, f.id);
    dense_.assign(static_cast<std::size_t>(max_small + 1), -1);
    // The loop runs forward, so a repeated small id overwrites its slot and the later field wins,
    // as with sparse ids.
    for (std::size_t i = 0; i < fields.size(); ++i) {
        std::int16_t id = fields[i].id;
        if (id >= 0 && static_cast<std::size_t>(id) < kDenseIds) dense_[static_cast<std::size_t>(id)] = static_cast<std::int32_t>(i);
        else sparse_.emplace_back(id, static_cast<std::uint32_t>(i));
    }
    // Sorted by id, then position; where ids repeat, the last (latest field) stays.
    std::ranges::sort(sparse_);
    // Unique over the reversed range keeps the first of each id run as seen from the back, which
    // is the highest position. The kept entries collect at the vector's end, and base() marks
    // where they start.
    auto last_of_each = std::ranges::unique(sparse_.rbegin(), sparse_.rend(), {},
                                            &std::pair<std::int16_t, std::uint32_t>::first);
    sparse_.erase(sparse_.begin(), last_of_each.begin().base());
}

std::optional<std::size_t> FieldIdIndex::find_sparse(std::int16_t id) const noexcept {
    // lower_bound relies on sparse_ being sorted by id, which the constructor ensures.
    auto it = std::ranges::lower_bound(sparse_, id, {}, &std::pair<std::int16_t, std::uint32_t>::first);
    if (it == sparse_.end() || it->first != id) return std::nullopt;
    return it->second;
}

StructShape::StructShape(const ast::ThriftStruct& s)
    : name(s.name), fields(s.fields), field_index_by_id(fields) {
    auto names = std::make_shared<std::vector<std::string>>();
    names->reserve(fields.size());
    for (std::size_t i = 0; i < fields.size(); ++i) {
        // insert_or_assign lets a repeated name point at its last field.
        fields_by_name.insert_or_assign(fields[i].name, i);
        names->push_back(fields[i].name);
    }
    field_names = std::move(names);
    canonical.reserve(fields.size());
    // For example, names a, b, a give fields_by_name a → 2, b → 1 and canonical [2, 1, 2].
    for (const auto& f : fields) canonical.push_back(fields_by_name.find(f.name)->second);
}

StructShape::~StructShape() {
    // When no deleter is set, a created cache is not freed here.
    if (void* cache = binding_cache.load(std::memory_order_acquire); cache && binding_cache_deleter)
        binding_cache_deleter(cache);
}

std::string include_prefix(std::string_view path) {
    auto slash = path.rfind('/');
    // For example, "idl/shared.thrift" gives "shared", "shared" stays "shared", and a path ending
    // in "/" gives an empty prefix.
    std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
    constexpr std::string_view kExt = ".thrift";
    if (base.ends_with(kExt)) base.remove_suffix(kExt.size());
    return std::string(base);
}

std::shared_ptr<const StructRegistry> build_struct_registry(const ast::ThriftDocument* doc) {
    auto inner = std::make_shared<StructRegistry>();
    // A null document yields an empty registry, not a null pointer.
    if (!doc) return inner;
    // Records inside the inner map carry an empty registry of their own, so
    // no registry refers to itself.
    auto empty = std::make_shared<const StructRegistry>();
    std::vector<std::pair<std::string, std::shared_ptr<const StructShape>>> plain;
    plain.reserve(doc->structs.size());
    for (const auto& [name, s] : doc->structs) {
        auto shape = std::make_shared<const StructShape>(s);
        inner->entries.insert_or_assign(name, StructDef{shape, empty});
        plain.emplace_back(name, std::move(shape));
    }
    // Each include prefix is paired with every struct of this document, and a key that is already
    // present is kept.
    for (const auto& path : doc->includes) {
        std::string prefix = include_prefix(path);
        for (const auto& [name, shape] : plain) {
            std::string key = prefix + "." + name;
            if (!inner->entries.contains(key))
                inner->entries.emplace(std::move(key), StructDef{shape, empty});
        }
    }
    std::shared_ptr<const StructRegistry> shared_inner = std::move(inner);
    auto outer = std::make_shared<StructRegistry>();
    outer->entries.reserve(shared_inner->entries.size());
    // Outer entries share shapes with the inner ones and resolve names through the inner registry,
    // so a lookup can go one level deeper and then stops at the empty registry.
    for (const auto& [key, def] : shared_inner->entries)
        outer->entries.emplace(key, StructDef{def.shape, shared_inner});
    return outer;
}

}  // namespace quillwire::codec

// A service definition as clients and servers use it: its methods, each
// with an index of its arguments by id.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codec/registry.h"

namespace quillwire::codec {

/// One method with its argument index.
struct MethodDef {
    ast::ThriftMethod method;
    FieldIdIndex argument_index_by_id;

    explicit MethodDef(ast::ThriftMethod m) : method(std::move(m)), argument_index_by_id(method.arguments) {}
};

struct ServiceDef {
    std::string name;
    std::vector<MethodDef> methods;

    /// The first method of that exact name, or null.
    const MethodDef* find(std::string_view method_name) const noexcept {
        for (const MethodDef& m : methods)
            if (m.method.name == method_name) return &m;
        return nullptr;
    }
};

}  // namespace quillwire::codec

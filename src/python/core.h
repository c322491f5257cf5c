// The interpreter-free layers as the Python classes name them.
#pragma once

#include "codec/registry.h"

namespace quillwire::python {

using namespace codec;
namespace ast = parser::ast;

}  // namespace quillwire::python

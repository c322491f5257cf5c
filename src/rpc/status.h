// Status and problem lines written straight to the process's standard
// output and standard error, bypassing any language-level stream.
#pragma once

#include <string_view>

namespace quillwire::rpc {

/// Writes `text` and a line end to descriptor 1.
void print_status(std::string_view text) noexcept;
/// Writes `text` and a line end to descriptor 2.
void print_problem(std::string_view text) noexcept;

}  // namespace quillwire::rpc

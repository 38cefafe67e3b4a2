// A compiled program's tree as bytes: a build step writes those of the
// built-in rubrics' expressions, and a process reads the trees back instead
// of parsing their sources, which was most of building the rubrics.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "formula/formula.hpp"

namespace quillmar::formula {

std::string encode_tree(const Program& program);

// The program of `source` whose tree `bytes` hold: the tree compile() made
// of it. Nothing when the bytes are not one whole tree within `limits`.
std::optional<CompiledProgram> decode_tree(std::string_view bytes, std::string_view source, const Limits& limits = {});

}  // namespace quillmar::formula

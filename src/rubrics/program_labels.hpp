// How the rubric evaluator reads assertion labels: as the conformance
// program's evaluators read them, which is looser than the store's own rule
// (common/instance_label.hpp). Outputs must agree with the program's.
#pragma once

#include <string_view>

namespace quillmar::rubrics {

// Every label that begins "c2pa.ingredient", "c2pa.ingredientx" among them.
inline bool program_ingredient_label(std::string_view label) { return label.starts_with("c2pa.ingredient"); }

// "c2pa.actions" or "c2pa.actions.v2", with or without an instance suffix.
inline bool program_actions_label(std::string_view label) {
  const std::string_view base = label.substr(0, label.find("__"));
  return base == "c2pa.actions" || base == "c2pa.actions.v2";
}

// Every label that begins "c2pa.thumbnail".
inline bool program_thumbnail_label(std::string_view label) { return label.starts_with("c2pa.thumbnail"); }

}  // namespace quillmar::rubrics

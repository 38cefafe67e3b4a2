// A rubric file against the rubric schema, its documents assembled as
// {"information_block": first, "sections": [the rest]}.
#pragma once

#include <optional>
#include <string>

#include "common/json.hpp"

namespace quillmar::rubrics {

struct SchemaProblem {
  std::string where;  // the place in the assembled document, "<root>[sections][0][3]..."
  std::string message;
};

std::optional<SchemaProblem> check_against_schema(const Json& assembled);

}  // namespace quillmar::rubrics

// JSON assertion contents read within a nesting bound.
#pragma once

#include <optional>
#include <string_view>

#include "common/json.hpp"

namespace quillmar {

// Deeper documents are refused before the parser sees them.
inline constexpr unsigned MAX_JSON_NESTING = 127;

// Exactly one JSON text of valid UTF-8; none when it does not parse.
std::optional<Json> parse_json_document(std::string_view text);

}  // namespace quillmar

// JSON assertion contents read within a nesting bound and a node budget.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"

namespace quillmar {

// Levels of arrays and objects a document may open.
inline constexpr std::size_t MAX_JSON_NESTING = 127;
// Values and object keys one document may hold, counted as the CBOR decoder
// counts items (a key before its value), so that a JSON assertion and its
// CBOR twin fit alike. The parse stops where the count runs out: past it
// nothing more is read or built.
inline constexpr std::uint64_t MAX_JSON_NODES = 1048576;

enum class JsonInputError : std::uint8_t {
  // Not exactly one JSON text of valid UTF-8, or nested too deeply.
  Malformed,
  NodeBudgetExceeded,
};

// Exactly one JSON text of valid UTF-8 within both bounds.
Result<Json, JsonInputError> parse_json_document(std::string_view text);

}  // namespace quillmar

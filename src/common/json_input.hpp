// JSON assertion contents read within a nesting bound and a node budget.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"

namespace quillmar {

// Values and object keys one document may hold, counted as the CBOR decoder
// counts items (a key before its value), so that a JSON assertion and its
// CBOR twin fit alike. The parse stops where the count runs out: past it
// nothing more is read or built.
inline constexpr std::uint64_t MAX_JSON_NODES = 1048576;

enum class JsonInputError : std::uint8_t {
  // Not exactly one JSON text of valid UTF-8, nested too deeply, or (members
  // refused twice) an object that names a member twice.
  Malformed,
  NodeBudgetExceeded,
};

// What a parse makes of an object that names a member twice: readers of it
// disagree (an error, the first value or the last), so a text judged is
// refused; one only shown keeps the member's first place and its last value.
enum class RepeatedMembers : std::uint8_t { Refused, LastWins };

// Exactly one JSON text of valid UTF-8 within both bounds.
Result<Json, JsonInputError> parse_json_document(std::string_view text,
                                                 RepeatedMembers repeated = RepeatedMembers::Refused);

}  // namespace quillmar

// The JSON value used across the program: objects keep insertion order, and
// setting an existing member keeps its first position. Unsigned, signed and
// floating numbers stay distinct kinds.
#pragma once

#include <nlohmann/json.hpp>

namespace quillmar {

using Json = nlohmann::ordered_json;

}  // namespace quillmar

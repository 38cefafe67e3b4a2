// Forgiving base64: white space anywhere, "=" in any group.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/byte_reader.hpp"

namespace quillmar::formats {

// The decoded bytes, or nothing when the input is not acceptable base64.
std::optional<std::vector<std::uint8_t>> decode_base64_lenient(Bytes input);

}  // namespace quillmar::formats

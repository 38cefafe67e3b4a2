// Small text and box helpers shared by the container handlers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/byte_reader.hpp"

namespace quillmar::formats {

// Trims characters with the Unicode White_Space property at both ends.
std::string_view trim_unicode_whitespace(std::string_view text);

bool is_valid_utf8(Bytes data);

// Four type bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(Bytes data);

}  // namespace quillmar::formats

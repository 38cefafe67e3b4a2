// On/off words read from environment variables.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillmar {

// The bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Trimmed of leading and trailing Unicode white space, ASCII letters lower-cased.
std::string trim_unicode_space_lower_ascii(std::string_view text);

// "1", "true", "yes", "on" / "0", "false", "no", "off" after trimming and
// lower-casing; anything else (blank included) is none.
std::optional<bool> parse_switch_word(std::string_view value);

}  // namespace quillmar

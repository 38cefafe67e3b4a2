/*
 * Reads a switch value in steps: repair invalid UTF-8, trim, lower-case, then compare whole words.
 */
#include "common/env_word.hpp"

#include "common/ascii.hpp"
#include "common/utf8.hpp"

namespace quillmar {

std::string utf8_lossy(std::string_view bytes) { return utf8::lossy(as_bytes(bytes)); }

std::string trim_unicode_space_lower_ascii(std::string_view text) {
  const std::string valid = utf8_lossy(text);
  return ascii_lowercase(utf8::trim_white_space(valid));
}

// " Yes " becomes "yes" and gives true; "enabled" gives none, so a caller can tell an unknown word
// from off.
std::optional<bool> parse_switch_word(std::string_view value) {
  const std::string v = trim_unicode_space_lower_ascii(value);
  if (v == "1" || v == "true" || v == "yes" || v == "on") return true;
  if (v == "0" || v == "false" || v == "no" || v == "off") return false;
  return std::nullopt;
}

}  // namespace quillmar

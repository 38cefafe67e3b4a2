/*
 * Cuts long text only between code points, by counting the bytes that are not UTF-8 continuation
 * bytes.
 */
#include "common/bounded_text.hpp"

namespace quillmar {

std::string bounded_quote(std::string_view text) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte: same character
    // Reached only at character 257, so exactly 256 come back whole.
    if (chars == kQuotedTextBound) return std::string(text.substr(0, i)) + "\u2026";
    ++chars;
  }
  return std::string(text);
}

}  // namespace quillmar

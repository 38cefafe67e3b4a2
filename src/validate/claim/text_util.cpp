/*
 * Scans UTF-8 text one code point at a time, stepping a single byte past input that does not
 * decode so the loop advances.
 */
#include "validate/claim/text_util.hpp"

#include "common/utf8.hpp"

namespace quillmar::validate {

bool contains_white_space(std::string_view text) {
  const Bytes b = as_bytes(text);
  for (std::size_t i = 0; i < b.size();) {
    char32_t c;
    const std::size_t len = utf8::decode(b, i, c);
    if (len != 0 && utf8::is_white_space(c)) return true;
    i += len != 0 ? len : 1;
  }
  return false;
}

}  // namespace quillmar::validate

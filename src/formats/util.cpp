#include "formats/util.hpp"


namespace quillmar::formats {

namespace {

// Decodes one strict UTF-8 scalar at pos; false for any ill-formed sequence.
bool decode_utf8(Bytes d, std::size_t pos, char32_t& cp, std::size_t& len) {
  if (pos >= d.size()) return false;
  const std::uint8_t b0 = d[pos];
  if (b0 < 0x80) {
    cp = b0;
    len = 1;
    return true;
  }
  std::size_t n;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2;
    cp = b0 & 0x1F;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3;
    cp = b0 & 0x0F;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4;
    cp = b0 & 0x07;
    min = 0x10000;
  } else {
    return false;
  }
  if (d.size() - pos < n) return false;
  for (std::size_t i = 1; i < n; ++i) {
    const std::uint8_t b = d[pos + i];
    if ((b & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  len = n;
  return true;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) {
  Bytes d = as_bytes(text);
  std::size_t start = 0;
  while (start < d.size()) {
    char32_t cp;
    std::size_t len;
    if (!decode_utf8(d, start, cp, len) || !is_white_space(cp)) break;
    start += len;
  }
  std::size_t end = d.size();
  while (end > start) {
    // Step back to the lead byte of the last scalar (at most three continuation bytes).
    std::size_t lead = end - 1;
    while (lead > start && end - lead < 4 && (d[lead] & 0xC0) == 0x80) --lead;
    char32_t cp;
    std::size_t len;
    if (!decode_utf8(d, lead, cp, len) || lead + len != end || !is_white_space(cp)) break;
    end = lead;
  }
  return text.substr(start, end - start);
}

bool is_valid_utf8(Bytes data) {
  std::size_t pos = 0;
  while (pos < data.size()) {
    char32_t cp;
    std::size_t len;
    if (!decode_utf8(data, pos, cp, len)) return false;
    pos += len;
  }
  return true;
}

std::string lossy_utf8(Bytes data) {
  std::string out;
  std::size_t pos = 0;
  while (pos < data.size()) {
    char32_t cp;
    std::size_t len;
    if (decode_utf8(data, pos, cp, len)) {
      out.append(reinterpret_cast<const char*>(data.data() + pos), len);
      pos += len;
    } else {
      out.append("\xEF\xBF\xBD");
      ++pos;
    }
  }
  return out;
}

}  // namespace quillmar::formats

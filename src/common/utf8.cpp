#include "common/utf8.hpp"

#include <cstring>

namespace quillmar::utf8 {

bool valid(Bytes b) {
  const std::size_t n = b.size();
  std::size_t i = 0;
  while (i < n) {
    // Eight ASCII bytes at a time: most text is ASCII.
    if (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, b.subspan(i, 8).data(), 8);
      if ((w & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    if (b[i] < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    const std::size_t len = decode(b, i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::size_t decode(Bytes b, std::size_t pos, char32_t& cp) {
  if (pos >= b.size()) return 0;
  const std::uint8_t c = b[pos];
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t len;
  std::uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (b.size() - pos < len || b[pos + 1] < lo || b[pos + 1] > hi) return 0;
  char32_t v = c & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    if ((b[pos + k] & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b[pos + k] & 0x3F);
  }
  cp = v;
  return len;
}

std::string lossy(Bytes b, Replace how) {
  std::string out;
  std::size_t i = 0;
  while (i < b.size()) {
    char32_t cp;
    const std::size_t len = decode(b, i, cp);
    if (len != 0) {
      out.append(as_text(b.subspan(i, len)));
      i += len;
      continue;
    }
    out += "\xEF\xBF\xBD";
    std::size_t skip = 1;
    if (how == Replace::WholeSequence) {
      const std::uint8_t c = b[i];
      const std::size_t want = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 1;
      while (skip < want && i + skip < b.size() && (b[i + skip] & 0xC0) == 0x80) ++skip;
    }
    i += skip;
  }
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  const Bytes d = as_bytes(text);
  std::size_t start = 0;
  while (start < d.size()) {
    char32_t cp;
    const std::size_t len = decode(d, start, cp);
    if (len == 0 || !is_white_space(cp)) break;
    start += len;
  }
  std::size_t end = d.size();
  while (end > start) {
    // Step back to the lead byte of the last scalar (at most three continuation bytes).
    std::size_t lead = end - 1;
    while (lead > start && end - lead < 4 && (d[lead] & 0xC0) == 0x80) --lead;
    char32_t cp;
    const std::size_t len = decode(d, lead, cp);
    if (len == 0 || lead + len != end || !is_white_space(cp)) break;
    end = lead;
  }
  return text.substr(start, end - start);
}

}  // namespace quillmar::utf8

/*
 * Walks UTF-8 text by sequence length, narrowing the range of the second byte, so overlong forms,
 * surrogates and values above U+10FFFF fail. Empty input is valid.
 */
#include "cbor/utf8.hpp"

#include <cstring>

namespace quillmar::cbor {

bool utf8_valid(Bytes b) {
  const std::size_t n = b.size();
  std::size_t i = 0;
  while (i < n) {
    // Eight ASCII bytes at a time: most text is ASCII.
    if (i + 8 <= n) {
      std::uint64_t w;
      // The copy allows an unaligned load, and the mask is the same for each byte, so byte order
      // doesn't matter.
      std::memcpy(&w, b.subspan(i, 8).data(), 8);
      if ((w & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    const std::uint8_t c = b[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      // E0 80..9F would be an overlong form of a code point below U+0800.
      if (c == 0xE0) lo = 0xA0;
      // ED A0..BF would encode a surrogate, U+D800 to U+DFFF.
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (n - i < len) return false;
    if (b[i + 1] < lo || b[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k)
      if ((b[i + k] & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

}  // namespace quillmar::cbor

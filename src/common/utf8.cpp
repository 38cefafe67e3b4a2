/*
 * Decodes UTF-8 one scalar at a time; validation, lossy replacement and trimming step through
 * their input with decode(), which returns 0 for ill-formed bytes and at the end of the input.
 * lead_length() sets which lead and second bytes decode() accepts, and lossy() reuses it to
 * measure how much of a bad sequence to skip. No state is kept between calls.
 */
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

namespace {

// Sequence length a lead byte announces (0 for none) and the range of the
// byte after it.
std::size_t lead_length(std::uint8_t c, std::uint8_t& lo, std::uint8_t& hi) {
  lo = 0x80;
  hi = 0xBF;
  if (c < 0x80) return 1;
  // 0xC0 and 0xC1 could only start overlong forms, so they announce no length. The narrowed ranges
  // below bar overlongs after 0xE0 and 0xF0, surrogates after 0xED and values above U+10FFFF after
  // 0xF4.
  if (c >= 0xC2 && c <= 0xDF) return 2;
  if (c >= 0xE0 && c <= 0xEF) {
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
    return 4;
  }
  return 0;
}

bool continuation(Bytes b, std::size_t at) { return at < b.size() && (b[at] & 0xC0) == 0x80; }

}  // namespace

std::size_t decode(Bytes b, std::size_t pos, char32_t& cp) {
  if (pos >= b.size()) return 0;
  const std::uint8_t c = b[pos];
  std::uint8_t lo, hi;
  const std::size_t len = lead_length(c, lo, hi);
  if (len == 1) {
    cp = c;
    return 1;
  }
  if (len == 0 || b.size() - pos < len || b[pos + 1] < lo || b[pos + 1] > hi) return 0;
  // The shift keeps only the payload bits of the lead byte. For E2 82 AC, 0x7F >> 3 is 0x0F, which
  // leaves 2; the two six-bit steps then give 0x82 and 0x20AC.
  char32_t v = c & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    if (!continuation(b, pos + k)) return 0;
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
    std::uint8_t lo, hi;
    const std::size_t want = lead_length(b[i], lo, hi);
    std::size_t skip = 1;
    // For E2 82 41, MaximalSubpart accepts 82 and writes one U+FFFD for both bytes, where EachByte
    // writes two. For ED A0 the second byte is out of range, so only ED is skipped.
    if (how == Replace::MaximalSubpart && want > 1 && i + 1 < b.size() && b[i + 1] >= lo && b[i + 1] <= hi) skip = 2;
    if (how == Replace::WholeSequence || skip == 2)
      while (skip < want && continuation(b, i + skip)) ++skip;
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

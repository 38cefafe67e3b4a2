/*
 * Decodes base64 in two passes: the first counts the characters that are not white space, the
 * second gathers them in fours and turns each group into one to three bytes.
 */
#include "formats/lenient_base64.hpp"

namespace quillmar::formats {

namespace {

int sextet(std::uint8_t c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  // Padding adds zero bits; the caller counts it apart to drop the bytes it stands for.
  if (c == '=') return 0;
  return -1;
}

bool is_space(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

}  // namespace

std::optional<std::vector<std::uint8_t>> decode_base64_lenient(Bytes input) {
  std::size_t count = 0;
  for (std::uint8_t c : input)
    if (!is_space(c)) ++count;
  if (count % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(count / 4 * 3);
  std::uint8_t group[4];
  std::size_t filled = 0;
  for (std::uint8_t c : input) {
    if (is_space(c)) continue;
    group[filled++] = c;
    if (filled < 4) continue;
    filled = 0;
    std::uint32_t v = 0;
    int pads = 0;
    for (std::uint8_t g : group) {
      const int s = sextet(g);
      if (s < 0) return std::nullopt;
      if (g == '=') ++pads;
      v = (v << 6) | static_cast<std::uint32_t>(s);
    }
    // "QQ==" gives 16, 16, 0, 0, so v is 0x410000; with two pads only 0x41 is written.
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (pads < 2) out.push_back(static_cast<std::uint8_t>(v >> 8));
    if (pads < 1) out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

}  // namespace quillmar::formats

/*
 * Turns each three bytes into four six-bit symbols and back through lookup tables. The encoders
 * share one append routine that takes the alphabet and the padding choice; the two strict decoders
 * share one symbol-by-symbol routine that takes a reverse table. The space-skipping decoder has
 * its own table, which also classes padding and spaces, and takes unbroken runs four symbols at a
 * time. The lenient decoder counts first, then works on whole groups of four.
 */
#include "base64.hpp"

#include <array>

namespace quillmar::base64 {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

void append_with(std::string& out, Bytes data, const char* alphabet, bool pad) {
  // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  // Without padding this is an upper bound.
  out.reserve(out.size() + (data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  std::size_t rest = data.size() - i;
  if (rest == 1) {
    // One byte is 8 bits, so the second symbol carries its last 2 bits and four zero bits: 0x41
    // gives "QQ".
    std::uint32_t v = std::uint32_t{data[i]} << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
}

std::string encode_with(Bytes data, const char* alphabet, bool pad) {
  std::string out;
  append_with(out, data, alphabet, pad);
  return out;
}

// The reverse of an alphabet: a byte's six-bit value, or -1 for a byte outside it, "=" included.
std::array<int, 256> make_table(const char* alphabet) {
  std::array<int, 256> t{};
  t.fill(-1);
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
  return t;
}

// Strips at most two "=", checks the lengths, then shifts symbols into an accumulator that gives
// up a byte whenever eight bits are ready. Empty text decodes to no bytes.
std::optional<std::vector<std::uint8_t>> decode_with(std::string_view text, const std::array<int, 256>& table,
                                                     bool padding_required) {
  std::size_t len = text.size();
  std::size_t pad = 0;
  // A third "=" stays in the text and fails at the table lookup, as in "A===".
  while (pad < 2 && len > 0 && text[len - 1] == '=') {
    --len;
    ++pad;
  }
  // Optional padding must still be right when present: "QQ==" passes and "QQ=" fails, whatever the
  // alphabet.
  if (pad > 0 && (len + pad) % 4 != 0) return std::nullopt;
  if (padding_required && text.size() % 4 != 0) return std::nullopt;
  // A lone last symbol holds six bits, too few for a byte.
  if (len % 4 == 1) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(len / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < len; ++i) {
    int v = table[static_cast<unsigned char>(text[i])];
    if (v < 0) return std::nullopt;
    // Old bits fall off the top unharmed, as fewer than eight of them are still pending here.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  // Leftover bits must be zero for a canonical encoding.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string encode(Bytes data) { return encode_with(data, kStd, true); }
std::string encode_url(Bytes data) { return encode_with(data, kUrl, false); }
void append(std::string& out, Bytes data) { append_with(out, data, kStd, true); }

std::optional<std::vector<std::uint8_t>> decode(std::string_view text) {
  // Built on the first call and shared by later ones.
  static const auto table = make_table(kStd);
  return decode_with(text, table, true);
}
std::optional<std::vector<std::uint8_t>> decode_url(std::string_view text) {
  static const auto table = make_table(kUrl);
  return decode_with(text, table, false);
}

namespace {

// The classes start at 64, just past the symbol values, so that one comparison tells symbols from
// everything else.
constexpr std::uint8_t kPad = 64;
constexpr std::uint8_t kSpace = 65;
constexpr std::uint8_t kInvalid = 255;

std::array<std::uint8_t, 256> make_skipping_table() {
  std::array<std::uint8_t, 256> t{};
  t.fill(kInvalid);
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kStd[i])] = static_cast<std::uint8_t>(i);
  t['='] = kPad;
  for (unsigned char c : {' ', '\t', '\n', '\r', '\f', '\v'}) t[c] = kSpace;
  return t;
}

}  // namespace

// Equivalent to the strict rules on the text without its spaces: at most two
// "=", only at the end, a length that is a multiple of four, zero leftover bits.
bool decode_skipping_space(std::string_view text, std::vector<std::uint8_t>& out) {
  static const auto table = make_skipping_table();
  auto sym = [&](std::size_t i) -> std::uint32_t { return table[static_cast<unsigned char>(text[i])]; };
  // Bytes already in the buffer stay; w is the write position after them.
  std::size_t w = out.size();
  // Room for every full group plus a last partial one, so the writes below need no check of their
  // own. The final resize cuts it to what was written.
  out.resize(w + text.size() / 4 * 3 + 3);
  auto put3 = [&](std::uint32_t g) {
    out[w] = static_cast<std::uint8_t>(g >> 16);
    out[w + 1] = static_cast<std::uint8_t>(g >> 8);
    out[w + 2] = static_cast<std::uint8_t>(g);
    w += 3;
  };
  std::uint32_t acc = 0;
  std::size_t filled = 0;  // symbols in the open group
  std::size_t symbols = 0;
  std::size_t pads = 0;
  for (std::size_t i = 0; i < text.size();) {
    // Whole groups of four symbols at once, the rest one by one.
    if (filled == 0 && pads == 0 && text.size() - i >= 4) {
      const std::uint32_t v0 = sym(i), v1 = sym(i + 1), v2 = sym(i + 2), v3 = sym(i + 3);
      // Any class value has a bit of 64 or above set, so the OR stays below 64 only when all four
      // are symbols.
      if ((v0 | v1 | v2 | v3) < 64) {
        put3((v0 << 18) | (v1 << 12) | (v2 << 6) | v3);
        symbols += 4;
        i += 4;
        continue;
      }
    }
    const std::uint32_t v = sym(i++);
    if (v < 64) {
      // A symbol after "=" fails, even with spaces between them; spaces after "=" are fine.
      if (pads != 0) return false;
      acc = (acc << 6) | v;
      ++symbols;
      if (++filled == 4) {
        put3(acc);
        filled = 0;
        acc = 0;
      }
    } else if (v == kPad) {
      if (++pads > 2) return false;
    } else if (v != kSpace) {
      return false;
    }
  }
  // Also refuses a lone last symbol, since two "=" at most bring it to three.
  if ((symbols + pads) % 4 != 0) return false;
  // filled is 0, or 3 with one "=" (18 bits: two bytes), or 2 with two (12 bits: one byte).
  if (filled == 3) {
    if ((acc & 0x3) != 0) return false;
    // "QUI=" leaves acc = 66824: shifted by 10 it gives 65, by 2 the low byte 66, so "AB".
    out[w++] = static_cast<std::uint8_t>(acc >> 10);
    out[w++] = static_cast<std::uint8_t>(acc >> 2);
  } else if (filled == 2) {
    if ((acc & 0xF) != 0) return false;
    out[w++] = static_cast<std::uint8_t>(acc >> 4);
  }
  out.resize(w);
  return true;
}

// Leftover bits are not checked here: "QR==" gives the byte 0x41, though the strict decoder
// refuses it.
std::optional<std::vector<std::uint8_t>> decode_lenient(Bytes input) {
  static const auto table = make_table(kStd);
  auto is_space = [](std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
  std::size_t count = 0;
  for (std::uint8_t c : input)
    if (!is_space(c)) ++count;
  // Ensures that the loop below ends with no group half filled.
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
      // "=" counts as six zero bits to keep the other symbols in place; the pad count then decides
      // how many bytes are written.
      const int s = g == '=' ? 0 : table[g];
      if (s < 0) return std::nullopt;
      if (g == '=') ++pads;
      v = (v << 6) | static_cast<std::uint32_t>(s);
    }
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (pads < 2) out.push_back(static_cast<std::uint8_t>(v >> 8));
    if (pads < 1) out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

}  // namespace quillmar::base64

/*
 * Recognises white space and takes numbered labels apart for the validator. The white-space
 * functions decode UTF-8 one code point at a time through a shared decoder, while the label
 * functions work on bytes, since the suffix they look for, two underscores and decimal digits, is
 * plain ASCII. Returned views point into the caller's text, which must outlive them.
 */
#include "validate/text_util.hpp"

namespace quillmar::validate {

namespace {

// One code point at text[i]; advances i. Nothing for malformed UTF-8.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& i) {
  auto b0 = static_cast<unsigned char>(text[i]);
  std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > text.size()) return std::nullopt;
  char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(text[i + k]);
    // On failure i stays where it was, so a caller that wants to go on must step past the byte
    // itself, as contains_white_space does.
    if ((b >> 6) != 0x2) return std::nullopt;
    c = (c << 6) | (b & 0x3F);
  }
  i += len;
  return c;
}

}  // namespace

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool contains_white_space(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = next_code_point(text, i);
    if (!c) { ++i; continue; }
    if (is_unicode_white_space(*c)) return true;
  }
  return false;
}

std::string_view trim_white_space(std::string_view text) {
  // Leading.
  while (!text.empty()) {
    std::size_t i = 0;
    auto c = next_code_point(text, i);
    if (!c || !is_unicode_white_space(*c)) break;
    text.remove_prefix(i);
  }
  // Trailing: step back over continuation bytes to a code point start.
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) >> 6) == 0x2 && text.size() - start < 4) --start;
    std::size_t i = start;
    auto c = next_code_point(text, i);
    // The code point must end exactly where the text ends. In a space followed by a stray
    // continuation byte, the decode stops one byte short and nothing is trimmed.
    if (!c || i != text.size() || !is_unicode_white_space(*c)) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

bool all_ascii_digits(std::string_view text) {
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<std::uint64_t> parse_u64_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || !all_ascii_digits(text)) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, static_cast<unsigned>(c - '0'), &v))
      return std::nullopt;
  }
  return v;
}

// For "a__1__2", last gives "a__1"; without it the rest is "1__2", which is not all digits, so the
// label comes back whole.
std::string_view base_label(std::string_view label, bool last) {
  auto pos = last ? label.rfind("__") : label.find("__");
  if (pos == std::string_view::npos) return label;
  std::string_view rest = label.substr(pos + 2);
  if (rest.empty() || !all_ascii_digits(rest)) return label;
  return label.substr(0, pos);
}

bool label_is_instance_of(std::string_view label, std::string_view base) {
  if (label == base) return true;
  if (label.size() < base.size() + 2 || !label.starts_with(base)) return false;
  std::string_view rest = label.substr(base.size());
  if (!rest.starts_with("__")) return false;
  auto n = parse_u64_decimal(rest.substr(2));
  // Instance numbers start at one: "a__1" is an instance of "a", while "a__0" and "a__" are not.
  return n && *n != 0;
}

}  // namespace quillmar::validate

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

std::string_view trim_white_space(std::string_view text) { return utf8::trim_white_space(text); }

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
  return n && *n != 0;
}

}  // namespace quillmar::validate

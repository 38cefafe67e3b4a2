/*
 * Decides whether a label is a base name or a numbered instance of it, such as "c2pa.actions__2".
 * The label tests at the end all go through label_is_instance_of, whose default rule reads the
 * suffix with parse_u64_decimal.
 */
#include "common/instance_label.hpp"

namespace quillmar {

// True for empty text, so callers that need a digit check for emptiness themselves.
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
    // Both steps can overflow: 18446744073709551615 is accepted, and one more fails in the add.
    if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, static_cast<unsigned>(c - '0'), &v))
      return std::nullopt;
  }
  return v;
}

bool label_is_instance_of(std::string_view label, std::string_view base, InstanceSuffix suffix) {
  if (label == base) return true;
  if (!label.starts_with(base) || !label.substr(base.size()).starts_with("__")) return false;
  const std::string_view rest = label.substr(base.size() + 2);
  switch (suffix) {
    case InstanceSuffix::Number: {
      const auto n = parse_u64_decimal(rest);
      // "__0" is not an instance.
      return n && *n != 0;
    }
    case InstanceSuffix::CanonicalNumber: return !rest.empty() && rest.front() != '0' && all_ascii_digits(rest);
    case InstanceSuffix::NonEmptyText: return !rest.empty();
    case InstanceSuffix::AnyText: return true;
  }
  return false;
}

std::string_view label_instance_base(std::string_view label) {
  const auto cut = label.rfind("__");
  if (cut == std::string_view::npos) return label;
  const std::string_view base = label.substr(0, cut);
  // Only the last "__" is tried: "a__2__3" gives "a__2", while "a__x" is returned whole.
  return label_is_instance_of(label, base) ? base : label;
}

bool is_actions_label(std::string_view label) {
  // "c2pa.actions.v2" needs its own test, because ".v2" after the shorter base is not a "__"
  // suffix.
  return label_is_instance_of(label, "c2pa.actions") || label_is_instance_of(label, "c2pa.actions.v2");
}

bool is_ingredient_label(std::string_view label) {
  return label_is_instance_of(label, "c2pa.ingredient") || label_is_instance_of(label, "c2pa.ingredient.v2") ||
         is_ingredient_v3_label(label);
}

bool is_ingredient_v3_label(std::string_view label) { return label_is_instance_of(label, "c2pa.ingredient.v3"); }

}  // namespace quillmar

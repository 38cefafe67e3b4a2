// Decimal text and the one test of "label or label__<instance>".
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quillmar {

bool all_ascii_digits(std::string_view text);
// Digits only with one optional leading "+", no overflow.
std::optional<std::uint64_t> parse_u64_decimal(std::string_view text);

// What may follow the "__" of an instance label.
enum class InstanceSuffix {
  // A non-zero decimal that fits 64 bits: one optional leading "+", leading
  // zeros allowed ("__7", "__+7", "__07").
  Number,
  // One or more digits, the first not "0", of any length ("__7", "__10"; not
  // "__07" nor "__+7").
  CanonicalNumber,
  // At least one character of any kind.
  NonEmptyText,
  // Anything, nothing included.
  AnyText,
};

// The label equals `base`, or is `base`, "__" and a suffix the rule accepts.
bool label_is_instance_of(std::string_view label, std::string_view base,
                          InstanceSuffix suffix = InstanceSuffix::Number);

}  // namespace quillmar

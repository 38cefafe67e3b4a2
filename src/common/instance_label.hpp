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
// With the default rule this is the one test of "this label is an instance of
// that one"; the other rules serve only labels whose own grammar says so.
bool label_is_instance_of(std::string_view label, std::string_view base,
                          InstanceSuffix suffix = InstanceSuffix::Number);

// The label of which `label` is an instance: the text before its last "__"
// when `label` is an instance of that text, else `label` itself.
std::string_view label_instance_base(std::string_view label);

// Actions assertions: instances of "c2pa.actions" and "c2pa.actions.v2".
bool is_actions_label(std::string_view label);
// Ingredient assertions: instances of "c2pa.ingredient", "c2pa.ingredient.v2"
// and "c2pa.ingredient.v3".
bool is_ingredient_label(std::string_view label);
// The v3 ingredient assertions alone.
bool is_ingredient_v3_label(std::string_view label);

}  // namespace quillmar

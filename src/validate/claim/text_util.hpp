// Small text tests shared by the claim checks.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quillmar::validate {

// True when the text holds a White_Space character (invalid UTF-8 counts as
// none).
bool contains_white_space(std::string_view text);
std::string_view trim_white_space(std::string_view text);

bool all_ascii_digits(std::string_view text);
// Digits only with one optional leading "+", no overflow.
std::optional<std::uint64_t> parse_u64_decimal(std::string_view text);

// The label without a "__<digits>" instance suffix; `last` picks the last
// "__" instead of the first.
std::string_view base_label(std::string_view label, bool last = false);

// label == base, or base + "__" + a non-zero unsigned decimal.
bool label_is_instance_of(std::string_view label, std::string_view base);

}  // namespace quillmar::validate

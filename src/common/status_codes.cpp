/*
 * Finds a status code by its text: a copy of the catalogue is sorted by text at compile time,
 * where the build rejects equal neighbours, and lookup() then runs a binary search over it.
 */
#include "status_codes.hpp"

#include <algorithm>
#include <functional>

namespace quillmar::sc {
namespace {

constexpr auto kByText = [] {
  auto codes = kAll;
  std::ranges::sort(codes, std::ranges::less{}, &StatusCode::text);
  return codes;
}();
static_assert(std::ranges::adjacent_find(kByText, std::ranges::equal_to{}, &StatusCode::text) == kByText.end(),
              "two catalogue entries share one status code");

}  // namespace

std::optional<StatusCode> lookup(std::string_view text) {
  const auto it = std::ranges::lower_bound(kByText, text, std::ranges::less{}, &StatusCode::text);
  if (it == kByText.end() || it->text() != text) return std::nullopt;
  return *it;
}

}  // namespace quillmar::sc

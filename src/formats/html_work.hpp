// The work an HTML tree builder (gumbo) may do for a text, counted in one pass before the text is parsed.
// The builder's steps look through the stack of open elements and the list of active formatting elements,
// and the tokenizer compares each attribute of a tag with the earlier ones: a text that nests deeply or
// piles up formatting elements or attributes costs the square of its size. The pass follows the builder
// closely enough to know how deep the stack may be at each tag, and where it cannot tell, it assumes the
// deeper stack.
#pragma once

#include <cstdint>
#include <string_view>

namespace quillmar::formats {

struct HtmlWork {
  // The steps counted: at each tag, the open elements and formatting elements the builder may look through,
  // and the comparisons of attributes. Counting stops once it passes the budget.
  std::uint64_t work = 0;
  // The deepest the stack of open elements may have grown.
  std::uint64_t max_depth = 0;
  bool within = true;
};

// A text may take this many steps a byte, beside a fixed allowance; ordinary pages take a few a byte.
inline constexpr std::uint64_t kHtmlWorkPerByte = 16;
inline constexpr std::uint64_t kHtmlWorkAllowance = 1ULL << 22;

constexpr std::uint64_t html_work_budget(std::uint64_t bytes) {
  return bytes > (UINT64_MAX - kHtmlWorkAllowance) / kHtmlWorkPerByte ? UINT64_MAX
                                                                      : bytes * kHtmlWorkPerByte + kHtmlWorkAllowance;
}

HtmlWork html_markup_work(std::string_view html, std::uint64_t budget);

}  // namespace quillmar::formats

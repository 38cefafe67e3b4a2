// Caller text quoted inside a message is cut short, so that a huge argument
// cannot turn into a huge exception or report text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillmar {

// Characters (code points) of caller text a message quotes.
inline constexpr std::size_t kQuotedTextBound = 256;

// The text itself when it has at most kQuotedTextBound characters; otherwise
// its first kQuotedTextBound characters followed by "…".
std::string bounded_quote(std::string_view text);

}  // namespace quillmar

// Eight bytes of a JSON string at a time, for the reader and the writer alike.
#pragma once

#include <cstdint>

namespace quillmar {

// Whether any of the eight bytes is a quote, a backslash or below 0x20: the
// bytes that end a plain run of a JSON string.
inline bool json_word_has_string_stop(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  const std::uint64_t quote = w ^ (kOnes * '"');
  const std::uint64_t backslash = w ^ (kOnes * '\\');
  // Exact for "some byte is below n" (n <= 0x80): (x - n) & ~x & high.
  const std::uint64_t stop = ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
                             ((w - kOnes * 0x20) & ~w);
  return (stop & kHigh) != 0;
}

}  // namespace quillmar

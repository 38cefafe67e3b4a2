// The one UTF-8 module: well-formedness (RFC 3629: no overlongs, no
// surrogates, nothing above U+10FFFF), decoding one scalar, lossy text and
// the Unicode White_Space property.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/byte_reader.hpp"

namespace quillmar {

// Appends the UTF-8 form of a code point the caller has already checked.
inline void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

namespace utf8 {

bool valid(Bytes b);
inline bool valid(std::string_view s) { return valid(as_bytes(s)); }

// Length of the well-formed scalar at pos (its value in cp), or 0.
std::size_t decode(Bytes b, std::size_t pos, char32_t& cp);

enum class Replace : std::uint8_t {
  EachByte,      // every byte of an ill-formed sequence becomes one U+FFFD
  WholeSequence, // a lead byte and the continuation bytes it announces become one U+FFFD
  MaximalSubpart, // each maximal subpart of a well-formed sequence becomes one U+FFFD (Unicode's practice)
};
// The text with each ill-formed sequence replaced by U+FFFD.
std::string lossy(Bytes b, Replace how = Replace::EachByte);

bool is_white_space(char32_t c);
// Without White_Space characters at either end; an ill-formed sequence stops the trim.
std::string_view trim_white_space(std::string_view text);

}  // namespace utf8
}  // namespace quillmar

// UTF-8 well-formedness of CBOR text strings: the common rules.
#pragma once

#include "common/utf8.hpp"

namespace quillmar::cbor {

inline bool utf8_valid(Bytes b) {
  // Most texts of a claim are short and ASCII: settled here, without the call.
  if (b.size() <= 16) {
    std::uint8_t any = 0;
    for (const std::uint8_t c : b) any |= c;
    if (any < 0x80) return true;
  }
  return utf8::valid(b);
}

}  // namespace quillmar::cbor

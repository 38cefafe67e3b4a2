// UTF-8 well-formedness (no overlongs, no surrogates, nothing above U+10FFFF).
#pragma once

#include "common/byte_reader.hpp"

namespace quillmar::cbor {

bool utf8_valid(Bytes b);

}  // namespace quillmar::cbor

// UTF-8 well-formedness of CBOR text strings: the common rules.
#pragma once

#include "common/utf8.hpp"

namespace quillmar::cbor {

inline bool utf8_valid(Bytes b) { return utf8::valid(b); }

}  // namespace quillmar::cbor

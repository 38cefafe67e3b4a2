// Checks shared by the store reader and the whole-store operations.
#pragma once

#include "jumbf/jumbf.hpp"

namespace quillmar::jumbf::detail {

// The store box at offset 0, with nothing after it but one "free" box ending
// at the end of the bytes.
Result<BoxHeader, JumbfError> check_envelope(Bytes bytes);
// UUID c2pa and the label "c2pa".
Status<JumbfError> check_store_identity(const Uuid& uuid, const std::string& label);

}  // namespace quillmar::jumbf::detail

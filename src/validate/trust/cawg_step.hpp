// The CAWG identity check of one manifest, fed from the driver's hand-over in
// the form the CAWG layer takes it.
#pragma once

#include "common/status.hpp"
#include "validate/trust/identity_handover.hpp"

namespace quillmar::validate {

void validate_cawg_identities(const IdentityHandOver& in, StatusLists& lists);

}  // namespace quillmar::validate

#include "cawg/internal.hpp"

namespace quillmar::cawg {

void validate_identity_claims_aggregation(const IdentityCheckContext&, const CborValue&, Bytes,
                                          const std::string& label, StatusLists& lists) {
  push_failure(lists, "cawg.identity.sig_type.unknown", label,
               "unsupported identity signature type: cawg.identity_claims_aggregation");
}

}  // namespace quillmar::cawg

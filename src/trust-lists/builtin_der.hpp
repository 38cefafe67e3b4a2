// The certificates of the built-in trust lists as DER, in list order,
// prepared from the PEM files in data/ when the program is built.
#pragma once

#include <cstdint>
#include <span>

namespace quillmar::trust_lists {

using CertificateDer = std::span<const std::uint8_t>;

std::span<const CertificateDer> claim_signing_der();          // roots and issuing CAs of claim-signing providers
std::span<const CertificateDer> timestamp_authority_der();    // roots and time-stamping CAs
std::span<const CertificateDer> end_entity_allowed_der();     // end-entity certificates of known signers
std::span<const CertificateDer> cawg_identity_smime_roots_der();  // public roots for e-mail protection

}  // namespace quillmar::trust_lists

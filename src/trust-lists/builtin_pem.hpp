// The PEM texts of the built-in trust lists, embedded when the program is built.
#pragma once

#include <string_view>

namespace quillmar::trust_lists {

std::string_view claim_signing_pem();          // roots and issuing CAs of claim-signing providers
std::string_view timestamp_authority_pem();    // roots and time-stamping CAs
std::string_view end_entity_allowed_pem();     // end-entity certificates of known signers
std::string_view web_roots_pem();              // public roots for HTTPS servers
std::string_view cawg_identity_smime_roots_pem();  // public roots for e-mail protection

}  // namespace quillmar::trust_lists

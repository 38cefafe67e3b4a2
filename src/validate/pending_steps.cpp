/*
 * The bodies are empty, so a call returns with the status lists as they were and reads none of its
 * arguments.
 */
#include "validate/pending_steps.hpp"

#include "validate/identity_handover.hpp"

namespace quillmar::validate {

void validate_cawg_identities(const IdentityHandOver&, StatusLists&) {}

void validate_cawg_metadata(jumbf::ContentKind, Bytes, const cbor::CborValue*, std::string_view, StatusLists&) {}

void validate_training_mining(jumbf::ContentKind, const cbor::CborValue*, std::string_view, StatusLists&) {}

}  // namespace quillmar::validate

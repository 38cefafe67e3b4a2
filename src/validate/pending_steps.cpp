#include "validate/pending_steps.hpp"

namespace quillmar::validate {

void check_remote_assertions(const jumbf::Manifest&, const ClaimReferences&, StatusLists&, NetworkNeeds&) {}

void validate_update_manifest_parent(const jumbf::Manifest&, std::span<const jumbf::Manifest>, Bytes,
                                     const formats::AssetFormat&, EngineProfile, StatusLists&) {}

void validate_cawg_identities(const ClaimReferences&, const ClaimReference*, StatusLists&) {}

void validate_cawg_metadata(jumbf::ContentKind, Bytes, const cbor::CborValue*, std::string_view, StatusLists&) {}

void validate_training_mining(jumbf::ContentKind, const cbor::CborValue*, std::string_view, StatusLists&) {}

}  // namespace quillmar::validate

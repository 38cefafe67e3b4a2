// The structural checks of one claim and its assertion store.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "cbor/cbor.hpp"
#include "formats/formats.hpp"
#include "validate/refs/claim_refs.hpp"
#include "common/status.hpp"

namespace quillmar::jumbf {
struct Manifest;
}

namespace quillmar::validate {

// True when a claim-structure failure was recorded.
bool validate_claim_and_assertions(const jumbf::Manifest& manifest, std::span<const jumbf::Manifest> store,
                                   const cbor::CborValue& claim, bool is_v2, const ClaimReferences& refs,
                                   const formats::AssetFormat& format, std::string_view claim_signature_uri,
                                   EngineProfile profile, StatusLists& lists, DigestCache& cache);

// Label and decoded value of an actions assertion the reference names.
std::optional<std::pair<std::string_view, const cbor::CborValue*>> actions_assertion_of_reference(
    const ClaimReference& reference, const ClaimReferences& refs);

std::optional<std::pair<std::string_view, const cbor::CborValue*>> preservation_representation_of_reference(
    const ClaimReference& reference, const ClaimReferences& refs);

// The v2 manifest label grammar (urn:c2pa, urn:uuid and vendor forms).
bool is_valid_v2_manifest_label(std::string_view label);

}  // namespace quillmar::validate

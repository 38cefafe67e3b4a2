// Stand-ins for steps of the manifest validation that are not built yet.
// Each pushes nothing, and never a success code: an unchecked aspect must not
// look checked.
#pragma once

#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "cbor/cbor.hpp"
#include "formats/formats.hpp"
#include "validate/claim_refs.hpp"
#include "validate/network_needs.hpp"
#include "common/rfc3339.hpp"
#include "common/status.hpp"

namespace quillmar::jumbf {
struct Manifest;
enum class ContentKind : std::uint8_t;
}

namespace quillmar::validate {

// Remote and external assertions (cloud-data, external-reference).
void check_remote_assertions(const jumbf::Manifest& manifest, const ClaimReferences& refs, StatusLists& lists,
                             NetworkNeeds& needs);

// The binding of an update manifest through its parent.
void validate_update_manifest_parent(const jumbf::Manifest& manifest, std::span<const jumbf::Manifest> store,
                                     Bytes asset, const formats::AssetFormat& format, EngineProfile profile,
                                     StatusLists& lists);

// CAWG assertions.
void validate_cawg_identities(const ClaimReferences& refs, const ClaimReference* hard_binding, StatusLists& lists);
void validate_cawg_metadata(jumbf::ContentKind kind, Bytes superbox, const cbor::CborValue* value,
                            std::string_view url, StatusLists& lists);
void validate_training_mining(jumbf::ContentKind kind, const cbor::CborValue* value, std::string_view url,
                              StatusLists& lists);

}  // namespace quillmar::validate

// The manifest's primary hard binding, checked against the asset bytes.
#pragma once

#include <span>
#include <string_view>

#include "cbor/cbor.hpp"
#include "formats/formats.hpp"
#include "validate/refs/claim_refs.hpp"
#include "common/byte_reader.hpp"
#include "common/status.hpp"

namespace quillmar::validate {

bool is_bmff_hash_label(std::string_view label);
bool is_data_or_bmff_hash_label(std::string_view label);

// True when the failure list already holds a hashed-URI failure; success
// entries of the binding are then withheld.
bool hashed_uri_flag(const StatusLists& lists);

// Verifies the manifest's single primary hard binding and appends its findings.
// `state` is the verification's, borrowed (null when none is open).
// `store_embedded`: the asset's C2PA carriers hold the store checked.
// `update` marks the parent of an update manifest, whose store has since changed.
void validate_hard_bindings(const cbor::CborValue& claim, const ClaimReferences& refs, Bytes asset,
                            formats::AssetFormat format, const formats::AssetState* state, bool store_embedded,
                            std::span<const Bytes> fragments, bool update, std::string_view manifest_label,
                            EngineProfile profile, StatusLists& lists);

}  // namespace quillmar::validate

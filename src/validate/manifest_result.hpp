// The result of validating the active manifest, and the manifest report
// written from a finished result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "cbor/cbor.hpp"
#include "documents/manifest_json.hpp"
#include "validate/refs/claim_refs.hpp"
#include "validate/store_driver.hpp"
#include "validate/verdict.hpp"
#include "common/byte_reader.hpp"
#include "common/status.hpp"

namespace quillmar::validate {

// The result of the active manifest's validation: its lists, the description
// of the manifest and the version verdict of these lists. Takes over the
// label, lists and needs; the version verdict record is copied. `budget` is
// the call's remaining decoded-node budget and only decreases.
ManifestValidationResult finish_manifest_result(
    std::string active_label, const jumbf::Manifest& manifest, const cbor::CborValue* claim,
    const std::unordered_set<std::string>* declared_labels, const std::vector<ByteVec>& certificates,
    std::optional<Bytes> claim_signature, StatusLists lists, NetworkNeeds needs, const VersionVerdict* version_verdict,
    EngineProfile profile, std::uint64_t& budget, const documents::DescriptionInputs& description,
    const std::optional<IngredientFailure>& ingredient_failure = std::nullopt, const ClaimReferences* refs = nullptr);

// The manifest report of the result as it stands: the one place that writes
// it, from the lists and what the verdict makes of them.
Json build_manifest_report(const ManifestValidationResult& result);
// The same, taking the result's descriptions and history over.
Json build_manifest_report(ManifestValidationResult&& result);

}  // namespace quillmar::validate

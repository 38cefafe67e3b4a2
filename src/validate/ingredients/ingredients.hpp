// Ingredient links of one claim against the manifest store, and the
// compound-content binding of a bare manifest store.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "cbor/cbor.hpp"
#include "validate/refs/claim_refs.hpp"
#include "common/status.hpp"

namespace quillmar::jumbf {
struct Manifest;
}

namespace quillmar::validate {

struct ManifestBoxDigests;

// At most one entry per ingredient reference of the claim. `digests` may be
// null: then no manifest link matches. `cache` keeps SHA-384/512 digests of
// manifest boxes across calls on the same store.
void validate_ingredient(std::string_view manifest_label, const ClaimReferences& refs, const cbor::CborValue& claim,
                         std::span<const jumbf::Manifest> store, const ManifestBoxDigests* digests,
                         DigestCache& cache, std::string_view fallback_url, EngineProfile profile,
                         StatusLists& lists);

// Exactly one entry when the claim's only hard binding is compound content;
// none otherwise.
void validate_compound_content(const ClaimReferences& refs, std::string_view manifest_label,
                               const ManifestBoxDigests* digests, StatusLists& lists);

// Whether entries[start, end) record a validated link to manifest `label`.
// Requires start <= end <= entries.size().
bool status_list_has_ingredient_validated(const std::vector<StatusEntry>& entries, std::size_t end,
                                          std::size_t start, std::string_view label);

}  // namespace quillmar::validate

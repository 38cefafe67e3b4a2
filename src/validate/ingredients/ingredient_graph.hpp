// The graph of ingredient links between the manifests of a store: a
// breadth-first walk from the validated manifest to the end of the graph, and
// the differences between what ingredients recorded and what the walk
// computed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "cbor/cbor.hpp"
#include "common/digest.hpp"
#include "documents/status_json.hpp"
#include "common/status.hpp"
#include "validate/verdict.hpp"

namespace quillmar::jumbf {
struct Manifest;
}

namespace quillmar::validate {

struct ManifestBoxDigests;
struct ClaimReferences;

// The walk has no ceiling of its own: it takes each manifest of the store at
// most once, and the store bounds how many there are.
//
// Bytes of the report's text of all the ingredient deltas together
// (documents::ingredient_delta_text_size); the delta that would pass it and
// every later one are left out of the report, though the verdict still
// weighs their links.
inline constexpr std::size_t MAX_INGREDIENT_DELTA_BYTES = 8'388'608;

// Identity assertions of the examined manifests together that are handed to
// the identity check: each costs signature and path checks, and a store has
// room for tens of thousands. The manifest whose identities would pass it, and
// every later one, go unchecked, and the report says so.
inline constexpr std::size_t MAX_INGREDIENT_IDENTITY_CHECKS = 1024;

struct IngredientClaim {
  cbor::CborValue claim;
  std::string label;
};

struct IngredientGraphResult {
  StatusLists lists;
  std::vector<documents::IngredientDelta> ingredient_deltas;
  std::vector<IngredientClaim> ingredient_claims;
  // Urls of the manifests, linked by examined manifests, that the store does
  // not hold by right: every ingredient linking one recorded it as missing,
  // or belongs to a live segment's manifest. Any other absence is a stripped
  // ancestor.
  std::set<std::string> absent_by_right;
  // The first failure, over every link in edge order (those whose deltas the
  // report leaves out too), that an ingredient's manifest shows now, that the
  // ingredient did not record and that would count against the root's state
  // (counts_as_ingredient_failure). Its `ingredient` is left empty.
  std::optional<IngredientFailure> counting_failure;
};

// A claim the walk reached, borrowed from the walk.
struct ReachedClaim {
  std::string_view label;
  const cbor::CborValue* claim = nullptr;
};

// An examined manifest whose claim signature verified, as its identity check
// takes it: what it appends to its lists is that manifest's own finding,
// reported in the deltas of the links to it.
struct IngredientIdentityCheck {
  const jumbf::Manifest* manifest = nullptr;
  const cbor::CborValue* claim = nullptr;
  const ClaimReferences* refs = nullptr;
  // The manifests its ingredient links reach, itself left out, in walk order.
  std::span<const ReachedClaim> reached;
};

// What the root's validation tells the walk.
struct IngredientGraphHooks {
  // Subjects the root lawfully redacted: gone by right, no finding of an
  // ingredient's manifest.
  const std::set<std::string>* redacted_by_right = nullptr;
  // How many identity assertions an examined manifest's claim references:
  // only a manifest with some is handed to `check_identities`.
  std::function<std::size_t(const ClaimReferences&)> identities_held;
  // Run once the walk is done, so that every manifest an identity may name
  // has been reached; setting it keeps the claims.
  std::function<void(const IngredientIdentityCheck&, StatusLists&)> check_identities;
  // Asked of each examined manifest whose claim signature carries a
  // certificate, whether or not it verifies: what it appends to the lists
  // (its signer's revocation) is that manifest's own finding.
  std::function<void(const jumbf::Manifest&, const std::vector<ByteVec>& chain, const std::string& signature_uri,
                     StatusLists&)>
      check_signer;
};

// The root's claim as its validation decoded it, with its references; taken
// in place of decoding it again when `manifest` is the store's root.
struct DecodedRoot {
  const jumbf::Manifest* manifest = nullptr;
  const cbor::CborValue* claim = nullptr;
  const ClaimReferences* refs = nullptr;
  bool is_v2 = false;
};

// Never fails; a root the store does not hold gives an empty result.
// `digests` may be null (no manifest link then matches). Without
// `keep_claims` (and without an identity check in the hooks) the result holds
// no ingredient claims, and each examined claim is let go after its turn: a
// walk over many large claims holds one.
IngredientGraphResult validate_ingredient_graph(std::string_view manifest_label, std::span<const jumbf::Manifest> store,
                                                const ManifestBoxDigests* digests, EngineProfile profile,
                                                const DecodedRoot& decoded_root = {}, bool keep_claims = true,
                                                const IngredientGraphHooks& hooks = {});

// ---- pieces of the walk ----

struct RecordedStatus {
  std::string list;  // "success", "informational" or "failure"
  StatusEntry entry;
};

// Appends the statuses an ingredient recorded in `value` (its lists
// "success", "informational", "failure"); nothing for a null or non-map.
void classify_ingredient_results(const cbor::CborValue* value, std::vector<RecordedStatus>& out);

struct StatusPairHash {
  std::size_t operator()(const std::pair<std::string, std::string>& p) const noexcept;
};
// (code, url) pairs, compared byte for byte.
using StatusPairSet = std::unordered_set<std::pair<std::string, std::string>, StatusPairHash>;

// Copies of the entries whose (code, url) is not in `set`, in list order.
std::vector<StatusEntry> entries_absent_from(const std::vector<StatusEntry>& entries, const StatusPairSet& set);

}  // namespace quillmar::validate

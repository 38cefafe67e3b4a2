// The claim's assertion references, resolved once per validated manifest,
// with the claim-wide bounds applied before anything is allocated or hashed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "cbor/cbor.hpp"
#include "common/byte_reader.hpp"
#include "common/digest.hpp"

namespace quillmar::jumbf {
struct Manifest;
}

namespace quillmar::validate {

using cbor::CborValue;

// 4096 references are allowed, 4097 are not.
inline constexpr std::size_t MAX_CLAIM_REFERENCES = 4096;
// Bytes of digest work over the referenced assertions of one claim; the
// bound itself is still within.
inline constexpr std::uint64_t MAX_AGGREGATE_DIGEST_WORK = 268435456;
// Node budget shared by all assertion decodes of one claim.
inline constexpr std::uint64_t MAX_AGGREGATE_DECODED_NODES = 1048576;

inline constexpr std::string_view kListAssertions = "assertions";
inline constexpr std::string_view kListCreated = "created_assertions";
inline constexpr std::string_view kListGathered = "gathered_assertions";
inline constexpr std::string_view kListIcon = "claim_generator_info.icon";

// A hard binding only where the asset is itself a manifest store.
inline constexpr std::string_view kCompoundContentLabel = "c2pa.compound.content";
// The identity of a live segment's manifest, whose store holds only its predecessor.
inline constexpr std::string_view kLiveSegmentIdentityLabel = "com.quillmar.livevideo.segment";

struct ClaimReference {
  // One of the kList* constants above.
  std::string_view list_key;
  // Borrowed from the claim.
  const CborValue* reference = nullptr;
  // The assertion label the url resolves to inside the current manifest.
  std::optional<std::string> label;
};

struct DecodedAssertion {
  std::optional<CborValue> value;
  // Nodes the decode of CBOR content into `value` took; 0 for JSON content.
  std::uint64_t cbor_nodes = 0;
  std::optional<Bytes> superbox;
  std::optional<Bytes> content;
  // SHA-256, SHA-384, SHA-512 of superbox, filled on first use.
  std::array<std::optional<ByteVec>, 3> digests;
};

struct ClaimReferences {
  bool within_digest_bound = false;
  std::uint64_t digest_work = 0;
  std::vector<ClaimReference> references;
  std::vector<std::string> binding_labels;
  std::vector<std::string> undeclared_labels;
  std::vector<std::string> cbor_failed_labels;
  std::vector<std::string> json_failed_labels;
  // Labels whose JSON stopped its parse at the node budget.
  std::vector<std::string> json_over_budget_labels;
  std::unordered_set<std::string> referenced_labels;
  std::unordered_set<std::string> declared_labels;
  std::unordered_map<std::string, DecodedAssertion> decoded;
  std::optional<std::string> first_duplicate_label;
  std::uint64_t nodes_consumed = 0;
  bool collected = false;
  bool node_budget_exceeded = false;
};

struct HardBindingSummary {
  const ClaimReference* first_hard_binding = nullptr;
  std::size_t hard_binding_count = 0;
  const ClaimReference* first_multi_asset = nullptr;
  std::size_t multi_asset_count = 0;
};

// Never fails; every problem is expressed in the record. The record borrows
// the claim and the manifest and must not outlive them.
ClaimReferences collect_claim_assertion_refs(const jumbf::Manifest& manifest, const CborValue& claim,
                                             bool is_v2);

ClaimReferences claim_references_over_bound();

const DecodedAssertion* find_decoded_assertion(const ClaimReferences& refs, std::string_view label);

HardBindingSummary summarize_hard_binding_refs(const ClaimReferences& refs, bool include_compound);

// Instances count as their binding ("c2pa.hash.data__1" is a data hash).
bool is_hard_binding_label(std::string_view label, bool include_compound);

// The assertion boxes and contents of one manifest that carry a label: the
// first of each and how many there are.
struct LabelEntry {
  std::optional<Bytes> box;
  std::size_t boxes = 0;
  std::optional<Bytes> content;
  std::size_t contents = 0;
};

// Work over the store done at most once per verification: digests of byte
// spans (per algorithm), decoded ingredient relationships and label lookups.
// Many references to one large assertion cost one hash. Keyed by identity,
// so only spans and records that stay put (views into the store) may be given.
class DigestCache {
 public:
  // Nothing when no box or content of the manifest has the label.
  const LabelEntry* label_entry(const jumbf::Manifest& manifest, std::string_view label);
  // `jumbf::find_manifest`, remembered per label.
  const jumbf::Manifest* manifest_with_label(std::span<const jumbf::Manifest> store, std::string_view label);

  // Nothing for an unsupported algorithm name.
  const ByteVec* digest(std::string_view alg, Bytes data);
  std::size_t computed() const { return computed_; }

  // The text "relationship" of an ingredient content decoded from the span,
  // decoded at most once.
  const std::optional<std::string>& ingredient_relationship(Bytes content);

 private:
  struct Key {
    const std::uint8_t* data;
    std::size_t size;
    int alg;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept;
  };
  std::unordered_map<Key, ByteVec, KeyHash> cache_;
  std::unordered_map<Key, std::optional<std::string>, KeyHash> relationships_;
  std::unordered_map<const jumbf::Manifest*, std::unordered_map<std::string_view, LabelEntry>> labels_;
  const jumbf::Manifest* indexed_store_ = nullptr;
  // Owned keys: a label asked for may be a view into a claim that goes first.
  std::map<std::string, const jumbf::Manifest*, std::less<>> manifests_;
  std::size_t computed_ = 0;
};

}  // namespace quillmar::validate

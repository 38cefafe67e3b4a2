/*
 * Reads from one manifest the two things that place a segment in a chain: its identity assertion
 * and the manifest hash held by its parentOf ingredient. Both checks work alike: they collect
 * candidates, refuse more than one, require the claim to reference the one found with a matching
 * hash, and only then return its values. Failures come back as text inside the result variant, not
 * as status entries, so callers must tell the alternatives apart.
 */
#include "streams/segment_readers.hpp"

#include <cstdint>

#include "common/instance_label.hpp"
#include "jumbf/jumbf.hpp"
#include "validate/refs/claim_refs.hpp"
#include "validate/refs/refs.hpp"

namespace quillmar::streams {
namespace {

using cbor::CborMap;
using cbor::CborValue;

std::optional<CborValue> decode_one(Bytes bytes) {
  std::uint64_t budget = cbor::CBOR_NODE_BUDGET;
  auto v = cbor::decode_cbor_slice(bytes, budget);
  if (!v) return std::nullopt;
  return std::move(v).value();
}

// The CBOR content of an assertion box (its first content box).
std::optional<Bytes> content_of(const jumbf::Manifest& manifest, const jumbf::AssertionBox& box) {
  for (const auto& c : manifest.contents)
    if (c.label == box.label) return c.payload;
  return std::nullopt;
}

// A value that is not text counts as absent.
std::optional<std::string> text_field(const CborValue& map, std::string_view key) {
  const CborValue* v = cbor::cbor_map_get(map, key);
  if (v == nullptr || !v->is_text()) return std::nullopt;
  return *v->as_text();
}

// With duplicate keys the first entry wins. The pointer reaches into the map, which must outlive
// it.
const CborValue* first_entry(const CborMap& map, std::string_view key) {
  for (const auto& [k, v] : map)
    if (k.is_text() && *k.as_text() == key) return &v;
  return nullptr;
}

}  // namespace

// The pointers refer to the manifest's own assertions, so they must not be used after it is gone
// or changed.
std::vector<const jumbf::AssertionBox*> live_segment_assertions(const jumbf::Manifest& manifest) {
  std::vector<const jumbf::AssertionBox*> out;
  for (const auto& a : manifest.assertions)
    if (a.label == kSegmentIdentityLabel) out.push_back(&a);
  return out;
}

// True once a reference in any of the three claim lists names this box and carries the digest of
// its superbox. A matching label alone is not enough.
bool claim_references_assertion(const jumbf::Manifest& manifest, const jumbf::AssertionBox& box) {
  if (!manifest.claim_cbor) return false;
  const auto claim = decode_one(*manifest.claim_cbor);
  if (!claim || !claim->is_map()) return false;
  std::optional<ByteVec> digests[3];  // by algorithm, computed once
  for (std::string_view list : {validate::kListAssertions, validate::kListCreated, validate::kListGathered}) {
    const CborValue* refs = cbor::cbor_map_get(*claim, list);
    if (refs == nullptr || !refs->is_array()) continue;
    for (const CborValue& ref : *refs->as_array()) {
      if (!ref.is_map()) continue;
      const auto url = validate::cbor_map_get_text(ref, "url");
      if (!url) continue;
      const auto label = validate::assertion_label_from_uri(*url, manifest.label);
      // Unusable or non-matching references are passed over, so a later entry can still prove the
      // link.
      if (!label || *label != box.label) continue;
      const auto* hash = validate::cbor_map_get_bytes(ref, "hash");
      const auto alg = validate::cbor_map_get_alg(ref, &*claim);
      if (hash == nullptr || !alg) continue;
      const auto kind = hash_alg_from_name(*alg);
      // Unsupported must be turned away before its value is used as an index: the digest array has
      // room for three algorithms only.
      if (!kind || *kind == HashAlg::Unsupported) continue;
      auto& digest = digests[static_cast<int>(*kind)];
      if (!digest) digest = digest_of(*alg, box.superbox);
      if (digest && *digest == *hash) return true;
    }
  }
  return false;
}

// Missing or mistyped fields do not fail here; they stay unset in the returned identity. Even CBOR
// that is not a map gives an identity holding just the raw bytes.
IdentityRead check_segment_identity(const jumbf::Manifest& manifest) {
  const auto candidates = live_segment_assertions(manifest);
  if (candidates.empty()) return std::string("missing segment-identity assertion");
  if (candidates.size() > 1)
    return std::string("carries more than one segment-identity assertion, so its declared ordering cannot be trusted");
  const jumbf::AssertionBox& box = *candidates.front();
  // Checked before the content is decoded, so nothing is read from an assertion the claim does not
  // vouch for.
  if (!claim_references_assertion(manifest, box))
    return std::string("segment-identity assertion is not referenced by the claim");
  const auto content = content_of(manifest, box);
  const auto value = content ? decode_one(*content) : std::nullopt;
  if (!value) return std::string("segment-identity assertion is not decodable CBOR");
  SegmentIdentity id;
  id.assertion_bytes.assign(content->begin(), content->end());
  if (value->is_map()) {
    if (const CborValue* s = cbor::cbor_map_get(*value, "sequenceNumber"); s && s->is_integer())
      id.sequence_number = *s->as_integer();
    id.stream_id = text_field(*value, "streamId");
    id.encapsulation = text_field(*value, "encapsulation");
    id.method = text_field(*value, "method");
    id.previous_manifest_id = text_field(*value, "previousManifestId");
  }
  return id;
}

// Ingredients that cannot be decoded, or have another relationship, are left out silently and do
// not count as candidates. Each result points to its box in the manifest but owns its decoded
// value.
std::vector<ParentOfCandidate> collect_parent_of_ingredients(const jumbf::Manifest& manifest) {
  std::vector<ParentOfCandidate> out;
  for (const auto& box : manifest.assertions) {
    if (!is_ingredient_v3_label(box.label)) continue;
    const auto content = content_of(manifest, box);
    if (!content) continue;
    auto value = decode_one(*content);
    if (!value || !value->is_map()) continue;
    const CborValue* rel = first_entry(*value->as_map(), "relationship");
    if (rel == nullptr || !rel->is_text() || *rel->as_text() != "parentOf") continue;
    out.push_back({&box, std::move(*value)});
  }
  return out;
}

// Having no parent is a separate answer from having a bad one: NoParent when there is no
// candidate, text when the link is unusable, and otherwise the hash bytes.
ParentRead check_parent_of_ingredient(const jumbf::Manifest& manifest) {
  const auto candidates = collect_parent_of_ingredients(manifest);
  if (candidates.empty()) return NoParent{};
  if (candidates.size() > 1)
    return std::string("carries more than one parentOf ingredient assertion, so its chain link cannot be trusted");
  const ParentOfCandidate& c = candidates.front();
  if (!claim_references_assertion(manifest, *c.box))
    return std::string("parentOf ingredient assertion is not referenced by the claim");
  const CborValue* active = first_entry(*c.value.as_map(), "activeManifest");
  // A missing, empty or non-map activeManifest ends in the same text as one whose hash is missing
  // or not a byte string.
  if (active != nullptr && active->is_map() && !active->as_map()->empty()) {
    const CborValue* hash = first_entry(*active->as_map(), "hash");
    if (hash != nullptr && hash->is_bytes()) return *hash->as_bytes();
  }
  return std::string("parentOf ingredient assertion carries no activeManifest hash");
}

}  // namespace quillmar::streams

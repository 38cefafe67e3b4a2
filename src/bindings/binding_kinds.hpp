// The hard-binding kinds: one row per assertion label. Every list of binding
// labels or binding codes (claim references, routing, update rules, cloud and
// external references, CAWG identity, the report's summary) reads this table.
// An instance of a row's label ("c2pa.hash.data__2") is that binding too.
#pragma once

#include <cstddef>
#include <iterator>
#include <string_view>

#include "bindings/bmff_hash.hpp"
#include "bindings/box_hash.hpp"
#include "bindings/collection_hash.hpp"
#include "bindings/data_hash.hpp"
#include "common/instance_label.hpp"
#include "common/status.hpp"
#include "common/status_codes.hpp"

namespace quillmar::bindings {

enum class BindingChecker { DataHash, BmffHash, BoxesHash, CollectionHash, MultiAssetHash };

struct BindingKind {
  std::string_view label;
  BindingChecker checker;
  // A claim's one hard binding; the multi-asset hash only re-decides a primary's content mismatch.
  bool primary;
  // Read so that files signed before v2 verify; later lists of bindings leave it out.
  bool legacy;
  StatusCode match;
  StatusCode mismatch;
  StatusCode malformed;
  // A malformed data hash leaves the binding unknown rather than mismatched.
  bool malformed_is_mismatch;
  // Whether a failure is a pure content mismatch, which a multi-asset hash may re-decide; null: never.
  bool (*content_mismatch)(const StatusEntry&);
};

namespace binding_kind_detail {
inline bool data_content(const StatusEntry& e) {
  return e.code == sc::kAssertionDataHashMismatch && e.explanation == kAssetHashMismatch;
}
// Data hidden under an exclusion is no content mismatch: no other binding re-decides it.
inline bool bmff_content(const StatusEntry& e) {
  return e.code == sc::kAssertionBmffHashMismatch && !e.explanation.starts_with(kStoreBoxNotPadding);
}
inline bool boxes_content(const StatusEntry& e) {
  return e.code == sc::kAssertionBoxesHashMismatch && e.explanation != kBoxEntryMissingHash &&
         !e.explanation.starts_with(kManifestBoxNotPadding);
}
inline bool collection_content(const StatusEntry& e) {
  return e.code == sc::kAssertionCollectionHashMismatch && !e.explanation.starts_with(kManifestMemberNotPadding);
}
}  // namespace binding_kind_detail

// clang-format off
inline constexpr BindingKind kBindingKinds[] = {
    {"c2pa.hash.data", BindingChecker::DataHash, true, false,
     sc::kAssertionDataHashMatch, sc::kAssertionDataHashMismatch, sc::kAssertionDataHashMalformed, false,
     binding_kind_detail::data_content},
    {"c2pa.hash.bmff", BindingChecker::BmffHash, true, true,
     sc::kAssertionBmffHashMatch, sc::kAssertionBmffHashMismatch, sc::kAssertionBmffHashMalformed, true,
     binding_kind_detail::bmff_content},
    {"c2pa.hash.bmff.v2", BindingChecker::BmffHash, true, false,
     sc::kAssertionBmffHashMatch, sc::kAssertionBmffHashMismatch, sc::kAssertionBmffHashMalformed, true,
     binding_kind_detail::bmff_content},
    {"c2pa.hash.bmff.v3", BindingChecker::BmffHash, true, false,
     sc::kAssertionBmffHashMatch, sc::kAssertionBmffHashMismatch, sc::kAssertionBmffHashMalformed, true,
     binding_kind_detail::bmff_content},
    {"c2pa.hash.boxes", BindingChecker::BoxesHash, true, false,
     sc::kAssertionBoxesHashMatch, sc::kAssertionBoxesHashMismatch, sc::kAssertionBoxesHashMalformed, true,
     binding_kind_detail::boxes_content},
    {"c2pa.hash.collection.data", BindingChecker::CollectionHash, true, false,
     sc::kAssertionCollectionHashMatch, sc::kAssertionCollectionHashMismatch, sc::kAssertionCollectionHashMalformed,
     true, binding_kind_detail::collection_content},
    {"c2pa.hash.multi-asset", BindingChecker::MultiAssetHash, false, false,
     sc::kAssertionMultiAssetHashMatch, sc::kAssertionMultiAssetHashMismatch, sc::kAssertionMultiAssetHashMalformed,
     true, nullptr},
};
// clang-format on

consteval bool binding_labels_distinct() {
  for (std::size_t i = 0; i < std::size(kBindingKinds); ++i)
    for (std::size_t j = i + 1; j < std::size(kBindingKinds); ++j)
      if (kBindingKinds[i].label == kBindingKinds[j].label) return false;
  return true;
}
static_assert(binding_labels_distinct(), "two binding kinds share one label");

// The kind of which the label is an instance, or null.
inline const BindingKind* binding_kind(std::string_view label) {
  for (const BindingKind& k : kBindingKinds)
    if (label_is_instance_of(label, k.label)) return &k;
  return nullptr;
}

// The labels that current manifests may carry as a binding (the first BMFF hash excluded).
inline bool is_current_binding_label(std::string_view label) {
  const BindingKind* k = binding_kind(label);
  return k != nullptr && !k->legacy;
}

}  // namespace quillmar::bindings

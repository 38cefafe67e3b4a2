/*
 * Checks the one primary hard binding of a claim against the asset and lets a multi-asset binding
 * overrule it when only the content differs. validate_hard_bindings picks the binding,
 * check_primary sends it to the checker its kind names, and run_multi_asset comes last. Findings
 * go into the shared StatusLists, whose lengths serve as marks for taking back what a step
 * appended. Hashed-URI failures must be in the lists on entry, because the flag read from them is
 * handed to the checkers.
 */
#include "validate/binding/hard_binding.hpp"

#include <string>

#include "bindings/binding_kinds.hpp"
#include "bindings/bmff_hash.hpp"
#include "bindings/box_hash.hpp"
#include "bindings/collection_hash.hpp"
#include "bindings/data_hash.hpp"
#include "bindings/multi_asset.hpp"
#include "common/digest.hpp"
#include "common/instance_label.hpp"
#include "common/status_codes.hpp"
#include "formats/container.hpp"
#include "validate/refs/refs.hpp"

namespace quillmar::validate {

using bindings::BindingChecker;
using bindings::BindingKind;
using cbor::CborValue;

namespace {

constexpr std::string_view kCborInvalid = "hash assertion CBOR invalid";
constexpr std::string_view kNoAlgorithm = "hard-binding assertion has no hash algorithm";
constexpr std::string_view kMissingHash = "hard-binding assertion missing hash";

// label is only a view of the label behind summary.first_hard_binding, so a Primary is usable only
// as long as that reference lives.
struct Primary {
  HardBindingSummary summary;
  std::string_view label;
};

// The binding to verify: exactly one hard-binding label, not compound content.
std::optional<Primary> primary_binding(const ClaimReferences& refs, formats::AssetFormat format) {
  Primary p{summarize_hard_binding_refs(refs, formats::container(format).asset_is_store), {}};
  // No binding and several bindings both end here without a status. For standard manifests
  // check_hard_binding_inventory in claim_checks.cpp reports those counts.
  if (p.summary.hard_binding_count != 1 || p.summary.first_hard_binding == nullptr ||
      !p.summary.first_hard_binding->label)
    return std::nullopt;
  p.label = *p.summary.first_hard_binding->label;
  if (label_is_instance_of(p.label, kCompoundContentLabel)) return std::nullopt;
  return p;
}

// Whether every failure appended since `from` is a pure content mismatch of the primary binding.
bool only_content_mismatches(const StatusLists& lists, std::size_t from, std::string_view label) {
  const BindingKind* kind = bindings::binding_kind(label);
  // With nothing appended the loop does not run and the answer is true, so the caller has to test
  // for that case itself. A label without a kind, or a kind without a content_mismatch test, gives
  // false at the first failure.
  for (std::size_t i = from; i < lists.failure.size(); ++i)
    if (kind == nullptr || kind->content_mismatch == nullptr || !kind->content_mismatch(lists.failure[i])) return false;
  return true;
}

bool has_checker(std::string_view label, BindingChecker checker) {
  const BindingKind* kind = bindings::binding_kind(label);
  return kind != nullptr && kind->checker == checker;
}

// Gives the multi-asset checker access to the manifest through two callbacks: find turns a label
// into decoded content, label_of turns a URI into a label. Both capture by reference and declared
// is a local, so none of them may be kept after this call.
void run_multi_asset(const CborValue& claim, const ClaimReferences& refs, std::string_view multi_label, Bytes content,
                     Bytes asset, formats::AssetFormat format, std::string_view manifest_label, EngineProfile profile,
                     StatusLists& lists) {
  std::vector<bindings::DeclaredReference> declared;
  for (const ClaimReference& r : refs.references)
    if (r.label && r.list_key != kListIcon) declared.push_back({*r.label, r.reference});
  const auto find = [&](std::string_view label) -> std::optional<bindings::PartAssertion> {
    const DecodedAssertion* d = find_decoded_assertion(refs, label);
    if (d == nullptr) return std::nullopt;
    // A null value says the assertion exists but has no decoded value, whereas nullopt says there
    // is no assertion of that label.
    return bindings::PartAssertion{d->value ? &*d->value : nullptr, d->content};
  };
  const auto label_of = [&](std::string_view url) { return assertion_label_from_uri(url, manifest_label); };
  const std::string url = assertion_uri(manifest_label, multi_label);
  bindings::validate_multi_asset_hash({claim, declared, find, label_of, content, asset, format, manifest_label, url,
                                       profile, lists});
}

// The checking proper of the primary binding.
void check_primary(const Primary& primary, bool hashed_uri, const CborValue& claim, const ClaimReferences& refs,
                   Bytes asset, formats::AssetFormat format, const formats::AssetState* state, bool store_embedded,
                   std::span<const Bytes> fragments, bool update, std::string_view manifest_label,
                   EngineProfile profile, StatusLists& lists) {
  const std::string_view label = primary.label;
  const DecodedAssertion* decoded = find_decoded_assertion(refs, label);
  if (decoded == nullptr) return;

  const bool bmff = is_bmff_hash_label(label);
  const std::string url = assertion_uri(manifest_label, label);
  // Boxes and collection hashes are handed over as raw content, while data and BMFF hashes further
  // down work on the decoded value. Each branch therefore tests for the form it needs.
  if (has_checker(label, BindingChecker::BoxesHash)) {
    // A box without content binds nothing: that is a failure, not a pass.
    if (!decoded->content) {
      push_failure(lists, sc::kAssertionBoxesHashMalformed, url, "boxes hash assertion CBOR invalid");
      return;
    }
    bindings::validate_boxes_hash(
        {*decoded->content, claim, format, asset, store_embedded, hashed_uri, url, profile, lists});
    return;
  }
  if (has_checker(label, BindingChecker::CollectionHash)) {
    if (!decoded->content) {
      bindings::push_collection_hash_malformed(url, lists, "collection hash assertion CBOR invalid");
      return;
    }
    bindings::validate_collection_hash(*decoded->content, claim, asset, hashed_uri, url, lists, store_embedded);
    return;
  }
  // Past this point the binding is a data or a BMFF hash, so bmff alone tells the two apart.
  if (!is_data_or_bmff_hash_label(label)) return;

  if (!decoded->value) {
    push_failure(lists, bmff ? sc::kAssertionBmffHashMismatch : sc::kAssertionDataHashMismatch, url,
                 std::string(kCborInvalid));
    return;
  }
  const CborValue& assertion = *decoded->value;
  const CborValue* hash_value = cbor::cbor_map_get(assertion, "hash");
  const ByteVec* hash = hash_value != nullptr ? hash_value->as_bytes() : nullptr;

  const auto alg = cbor_map_get_alg(assertion, &claim);
  // A missing algorithm and an unsupported one share a status code and differ only in their text.
  if (!alg) {
    push_failure(lists, sc::kAlgorithmUnsupported, url, std::string(kNoAlgorithm));
    return;
  }
  if (!is_supported_hash_alg(*alg)) {
    push_failure(lists, sc::kAlgorithmUnsupported, url,
                 "hard-binding assertion uses unsupported hash algorithm '" + std::string(*alg) + "'");
    return;
  }
  if (bmff) {
    // The kind cannot be null here, because bmff is true only if a kind was found for this label.
    const bool legacy = bindings::binding_kind(label)->legacy;
    bindings::check_bmff_hash({assertion, *alg, url, hashed_uri, asset, fragments, lists, legacy, store_embedded});
    // Read as a hard binding so that early files verify, but it hashes no box
    // offsets: excluded boxes may be moved, repeated or dropped unnoticed.
    if (legacy)
      push_informational(lists, sc::kQmBmffHashExclusionPlacementUnbound, url,
                         "c2pa.hash.bmff hashes no box offsets: the binding does not fix the place of the boxes it "
                         "excludes");
    return;
  }
  // Tested only after the BMFF branch has returned, since that checker gets the whole assertion
  // and no separate hash. Moving the test up would fail BMFF assertions that have no hash field.
  if (hash == nullptr) {
    push_failure(lists, sc::kAssertionDataHashMismatch, url, std::string(kMissingHash));
    return;
  }
  bindings::check_data_hash(
      {assertion, *alg, *hash, url, hashed_uri, asset, format, state, store_embedded, update, lists});
}

}  // namespace

bool is_bmff_hash_label(std::string_view label) { return has_checker(label, BindingChecker::BmffHash); }

bool is_data_or_bmff_hash_label(std::string_view label) {
  return has_checker(label, BindingChecker::DataHash) || is_bmff_hash_label(label);
}

bool hashed_uri_flag(const StatusLists& lists) {
  return has_failure_code(lists, sc::kAssertionHashedURIMismatch) || has_failure_code(lists, sc::kHashedURIMissing);
}

void validate_hard_bindings(const CborValue& claim, const ClaimReferences& refs, Bytes asset,
                            formats::AssetFormat format, const formats::AssetState* state, bool store_embedded,
                            std::span<const Bytes> fragments, bool update, std::string_view manifest_label,
                            EngineProfile profile, StatusLists& lists) {
  const auto primary = primary_binding(refs, format);
  if (!primary) return;
  if (formats::container(format).asset_is_store) {
    // A store given alone: the bytes it binds are not here, and its own bytes are not them.
    push_informational(lists, sc::kQmHardBindingNotChecked, assertion_uri(manifest_label, primary->label),
                       "the manifest store was given without its asset: its hard binding (" +
                           std::string(primary->label) + ") was not checked against any asset's bytes");
    return;
  }
  // Both values are taken before the checker runs: hashed_uri must reflect earlier steps only, and
  // f0 marks where the failures of this binding begin.
  const bool hashed_uri = hashed_uri_flag(lists);
  const std::size_t f0 = lists.failure.size();

  check_primary(*primary, hashed_uri, claim, refs, asset, format, state, store_embedded, fragments, update,
                manifest_label, profile, lists);

  // A multi-asset binding may re-decide a pure content mismatch.
  const HardBindingSummary& s = primary->summary;
  if (s.multi_asset_count != 1 || s.first_multi_asset == nullptr || !s.first_multi_asset->label) return;
  // An unchanged length means the primary binding appended no failure, so there is nothing to
  // decide again. One failure of another sort is enough to keep the primary result.
  if (lists.failure.size() == f0 || !only_content_mismatches(lists, f0, primary->label)) return;
  const DecodedAssertion* multi = find_decoded_assertion(refs, *s.first_multi_asset->label);
  if (multi == nullptr || !multi->content) return;
  // Takes back the primary mismatches so that the multi-asset findings replace them. With 2
  // failures before and 1 from the primary binding, f0 is 2 and the list shrinks from 3 to 2.
  lists.failure.resize(f0);
  const std::size_t s1 = lists.success.size();
  run_multi_asset(claim, refs, *s.first_multi_asset->label, *multi->content, asset, format, manifest_label, profile,
                  lists);
  // After an earlier hashed-URI failure the successes of the multi-asset run are withdrawn, while
  // its failures and the older successes below s1 stay.
  if (hashed_uri) lists.success.resize(s1);
}

}  // namespace quillmar::validate

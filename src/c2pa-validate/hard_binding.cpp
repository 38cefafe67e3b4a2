/*
 * Verifies the hard binding of a claim: it picks the one hard-binding assertion, checks its
 * algorithm and hash, and for a data hash digests the asset outside the exclusions and compares.
 * validate_hard_binding does this through primary_binding and check_data_hash;
 * validate_hard_bindings calls it and then looks at the failures it added. Results are appended to
 * the shared StatusLists, and the check ends at its first failure. The lists are input too:
 * hashed-URI failures have to be in them beforehand, since they suppress the success entry. When
 * no single binding can be picked, nothing is recorded.
 */
#include "c2pa-validate/hard_binding.hpp"

#include <string>

#include "c2pa-validate/exclusions.hpp"
#include "c2pa-validate/refs.hpp"
#include "c2pa-validate/update_rules.hpp"
#include "common/digest.hpp"

namespace quillmar::validate {

using cbor::CborValue;
using formats::AssetKind;

namespace {

constexpr std::string_view kLabelDataHash = "c2pa.hash.data";
constexpr std::string_view kLabelBmffV2 = "c2pa.hash.bmff.v2";
constexpr std::string_view kLabelBmffV3 = "c2pa.hash.bmff.v3";
constexpr std::string_view kLabelBoxesHash = "c2pa.hash.boxes";
constexpr std::string_view kLabelCollectionHash = "c2pa.hash.collection.data";
constexpr std::string_view kLabelCompoundContent = "c2pa.compound.content";

constexpr std::string_view kDataHashMatch = "assertion.dataHash.match";
constexpr std::string_view kDataHashMismatch = "assertion.dataHash.mismatch";
constexpr std::string_view kDataHashMalformed = "assertion.dataHash.malformed";
constexpr std::string_view kDataHashAdditionalExclusions = "assertion.dataHash.additionalExclusionsPresent";
constexpr std::string_view kBmffHashMismatch = "assertion.bmffHash.mismatch";
constexpr std::string_view kBoxesHashMismatch = "assertion.boxesHash.mismatch";
constexpr std::string_view kCollectionHashMismatch = "assertion.collectionHash.mismatch";
constexpr std::string_view kAlgorithmUnsupported = "algorithm.unsupported";
constexpr std::string_view kTextMultipleWrappers = "manifest.text.multipleWrappers";

// Codes that are looked up in the lists here, not recorded.
constexpr std::string_view kHashedUriMismatch = "assertion.hashedURI.mismatch";
constexpr std::string_view kHashedUriMissing = "hashedURI.missing";

constexpr std::string_view kCborInvalid = "hash assertion CBOR invalid";
constexpr std::string_view kNoAlgorithm = "hard-binding assertion has no hash algorithm";
constexpr std::string_view kMissingHash = "hard-binding assertion missing hash";
constexpr std::string_view kExclusionsMalformed = "data-hash exclusions are malformed, unsorted, or overlapping";
constexpr std::string_view kExclusionBeyond = "data-hash exclusion extends beyond the asset";
constexpr std::string_view kCannotAdjust = "data-hash exclusions cannot be adjusted for the updated manifest store";
constexpr std::string_view kOutsideCarrier = "data-hash assertion excludes bytes outside the manifest carrier";
constexpr std::string_view kTextNotUtf8 = "unstructured text is not valid UTF-8";
constexpr std::string_view kNoWrapperMatch = "data-hash exclusions do not exactly match a text manifest wrapper";
constexpr std::string_view kManyWrappers = "more than one text manifest wrapper matches the data-hash exclusions";
// Also a marker: only_content_mismatches tells a differing digest from the other failures under
// the same code by this text, so do not use it for another cause.
constexpr std::string_view kAssetHashMismatch = "asset hash mismatch";
constexpr std::string_view kAssetHashValid = "asset hash valid";
constexpr std::string_view kBoxEntryMissingHash = "box entry missing hash";

// The multi-asset checker is not built yet: a content mismatch of the primary
// binding then stands instead of being withdrawn for a check that never runs.
constexpr bool kMultiAssetCheckerBuilt = false;

std::string binding_url(std::string_view manifest_label, std::string_view label) {
  return std::string(kAbsolutePrefix) + std::string(manifest_label) + std::string(kAssertionsSegment) +
         std::string(label);
}

struct Primary {
  HardBindingSummary summary;
  std::string_view label;
};

// The binding to verify: exactly one hard-binding label, not compound content.
std::optional<Primary> primary_binding(const ClaimReferences& refs, formats::AssetFormat format) {
  Primary p{summarize_hard_binding_refs(refs, format.is(AssetKind::C2paStore)), {}};
  // A count of zero or of two or more gives nothing, and so does a lone binding without a label;
  // callers then return without an entry.
  if (p.summary.hard_binding_count != 1 || p.summary.first_hard_binding == nullptr ||
      !p.summary.first_hard_binding->label)
    return std::nullopt;
  p.label = *p.summary.first_hard_binding->label;
  if (p.label == kLabelCompoundContent) return std::nullopt;
  return p;
}

// Mostly references and views: build it for the one call, as validate_hard_binding does, and do
// not keep it.
struct DataHashInputs {
  const CborValue& assertion;
  std::string_view alg;
  const ByteVec& hash;
  const std::string& url;
  // True when a hashed-URI failure is already listed. It holds back the success entry but no
  // failure.
  bool hashed_uri;
  Bytes asset;
  formats::AssetFormat format;
  bool update;
  StatusLists& lists;
};

void check_data_hash(const DataHashInputs& in) {
  StatusLists& lists = in.lists;
  auto parsed = parse_exclusion_ranges(cbor::cbor_map_get(in.assertion, "exclusions"), in.asset.size());
  if (!parsed.ok()) {
    // One parser, two codes: ranges broken in themselves are malformed, while a range that runs
    // past the end of the asset counts as a mismatch.
    if (parsed.error() == ExclusionError::Malformed)
      push_failure(lists, kDataHashMalformed, in.url, std::string(kExclusionsMalformed));
    else
      push_failure(lists, kDataHashMismatch, in.url, std::string(kExclusionBeyond));
    return;
  }
  std::vector<ExclusionRange> exclusions = std::move(parsed).value();

  std::vector<formats::CarrierRange> carriers;
  // A carrier reader that fails is no failure by itself. The list stays empty, which skips the
  // padding check and leaves an update with nothing to adjust to.
  if (auto c = formats::carrier_ranges_for_format(in.format, in.asset); c.ok()) carriers = std::move(c).value();

  if (in.update) {
    // Stays empty when there are no carriers or when the adjustment is refused, and both end in
    // the same failure.
    std::optional<std::vector<ExclusionSpan>> adjusted;
    if (!carriers.empty()) {
      std::vector<ExclusionSpan> spans, carrier_spans;
      for (const auto& e : exclusions) spans.emplace_back(e.start, e.length);
      for (const auto& c : carriers) carrier_spans.emplace_back(c.offset, c.length);
      adjusted = adjust_exclusions_for_update_carrier(spans, carrier_spans, in.asset.size());
    }
    if (!adjusted) {
      push_failure(lists, kDataHashMismatch, in.url, std::string(kCannotAdjust));
      return;
    }
    // From here on the adjusted ranges replace the asserted ones, so the padding check and the
    // digest have to come after this step.
    exclusions.clear();
    for (const auto& [s, l] : *adjusted) exclusions.push_back({s, l});
  }

  if (!exclusions.empty() && !carriers.empty()) {
    // The verdict has two grades: an explanation is a failure and ends the check, while `outside`
    // adds an informational entry and the digest is still computed.
    PaddingVerdict v = check_app11_exclusion_padding(in.format, in.asset, exclusions, carriers);
    if (v.explanation) {
      push_failure(lists, kDataHashMismatch, in.url, std::move(*v.explanation));
      return;
    }
    if (v.outside) push_informational(lists, kDataHashAdditionalExclusions, in.url, std::string(kOutsideCarrier));
  }

  std::optional<ByteVec> digest;
  if (in.format.is(AssetKind::TextUnstructured)) {
    auto wrappers = formats::text_wrapper_ranges(in.asset);
    if (!wrappers.ok()) {
      // Without the text carrier reader nothing can be said about the binding.
      if (wrappers.error().kind == formats::FormatErrorKind::NotImplemented) return;
      push_failure(lists, kDataHashMalformed, in.url, std::string(kTextNotUtf8));
      return;
    }
    std::vector<std::pair<std::uint64_t, std::uint64_t>> a, b;
    for (const auto& w : wrappers.value()) a.emplace_back(w.offset, w.length);
    for (const auto& e : exclusions) b.emplace_back(e.start, e.length);
    // Exactly one wrapper may match. None is a malformed data hash, two or more get a code of
    // their own, and in both cases no digest is computed.
    const std::size_t n = count_matching_ranges(a, b);
    if (n == 0) {
      push_failure(lists, kDataHashMalformed, in.url, std::string(kNoWrapperMatch));
      return;
    }
    if (n >= 2) {
      push_failure(lists, kTextMultipleWrappers, in.url, std::string(kManyWrappers));
      return;
    }
    auto text_digest = digest_text_outside_wrapper(in.alg, in.asset, exclusions);
    // A string says why the text could not be digested; otherwise the variant holds an optional
    // digest, which may still be empty and is judged below.
    if (auto* why = std::get_if<std::string>(&text_digest)) {
      push_failure(lists, kDataHashMalformed, in.url, std::move(*why));
      return;
    }
    digest = std::get<std::optional<ByteVec>>(std::move(text_digest));
  } else {
    // In place: the slices between exclusions go straight into the hasher.
    digest = digest_with_exclusions(in.alg, in.asset, exclusion_pairs(exclusions));
  }

  // An absent digest counts as a mismatch, so a digest that could not be computed never passes.
  if (!digest || *digest != in.hash) {
    push_failure(lists, kDataHashMismatch, in.url, std::string(kAssetHashMismatch));
    return;
  }
  if (!in.hashed_uri) push_success(lists, kDataHashMatch, in.url, std::string(kAssetHashValid));
}

// Whether every failure appended since `from` is a pure content mismatch of the primary binding.
bool only_content_mismatches(const StatusLists& lists, std::size_t from, std::string_view label) {
  // An empty range gives true, so the caller first checks that something was added. A single entry
  // of another kind makes the answer false.
  for (std::size_t i = from; i < lists.failure.size(); ++i) {
    const StatusEntry& e = lists.failure[i];
    if (label == kLabelDataHash) {
      // The code is not enough: an undecodable assertion, a missing hash and an exclusion beyond
      // the asset share it. The text singles out the differing digest.
      if (e.code != kDataHashMismatch || e.explanation != kAssetHashMismatch) return false;
    } else if (is_bmff_hash_label(label)) {
      if (e.code != kBmffHashMismatch) return false;
    } else if (label == kLabelBoxesHash) {
      if (e.code != kBoxesHashMismatch || e.explanation == kBoxEntryMissingHash) return false;
    } else if (label == kLabelCollectionHash) {
      if (e.code != kCollectionHashMismatch) return false;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

// Versions 2 and 3 are the only labels taken as BMFF; a bare "c2pa.hash.bmff" is not.
bool is_bmff_hash_label(std::string_view label) { return label == kLabelBmffV2 || label == kLabelBmffV3; }

bool is_data_or_bmff_hash_label(std::string_view label) {
  return label == kLabelDataHash || is_bmff_hash_label(label);
}

// Looks at the whole list, so a failure recorded for another assertion counts as well.
bool hashed_uri_flag(const StatusLists& lists) {
  return has_failure_code(lists, kHashedUriMismatch) || has_failure_code(lists, kHashedUriMissing);
}

void validate_hard_bindings(const CborValue& claim, const ClaimReferences& refs, Bytes asset,
                            formats::AssetFormat format, std::span<const Bytes> fragments, bool update,
                            std::string_view manifest_label, EngineProfile profile, StatusLists& lists) {
  const auto primary = primary_binding(refs, format);
  if (!primary) return;
  const bool hashed_uri = hashed_uri_flag(lists);
  // Marks the end of the earlier failures: entries from f0 on come from the call below. With 3
  // failures before and 4 after, index 3 alone is judged.
  const std::size_t f0 = lists.failure.size();

  validate_hard_binding(claim, refs, asset, format, fragments, update, manifest_label, profile, lists);

  // A multi-asset binding may re-decide a pure content mismatch.
  const HardBindingSummary& s = primary->summary;
  if (s.multi_asset_count != 1 || s.first_multi_asset == nullptr || !s.first_multi_asset->label) return;
  // No new failure, or one with a cause other than the content, leaves the result as it is.
  if (lists.failure.size() == f0 || !only_content_mismatches(lists, f0, primary->label)) return;
  const DecodedAssertion* multi = find_decoded_assertion(refs, *s.first_multi_asset->label);
  if (multi == nullptr || !multi->content) return;
  if (!kMultiAssetCheckerBuilt) return;
  lists.failure.resize(f0);
  const std::size_t s1 = lists.success.size();
  // The multi-asset checker runs here once it exists.
  if (hashed_uri) lists.success.resize(s1);
}

void validate_hard_binding(const CborValue& claim, const ClaimReferences& refs, Bytes asset,
                           formats::AssetFormat format, std::span<const Bytes> fragments, bool update,
                           std::string_view manifest_label, EngineProfile profile, StatusLists& lists) {
  const auto primary = primary_binding(refs, format);
  if (!primary) return;
  const bool hashed_uri = hashed_uri_flag(lists);
  const std::string_view label = primary->label;
  const DecodedAssertion* decoded = find_decoded_assertion(refs, label);
  // An assertion that is not found records nothing; one that is found but did not decode is a
  // failure further down.
  if (decoded == nullptr) return;

  // Box-hash, collection-hash and BMFF-hash checkers are not built yet: they
  // record nothing, and so nothing is reported as matched.
  if (!is_data_or_bmff_hash_label(label)) return;

  const bool bmff = is_bmff_hash_label(label);
  const std::string url = binding_url(manifest_label, label);
  if (!decoded->value) {
    push_failure(lists, bmff ? kBmffHashMismatch : kDataHashMismatch, url, std::string(kCborInvalid));
    return;
  }
  const CborValue& assertion = *decoded->value;
  // The pointer ends up null both when the entry is missing and when it is no byte string. It is
  // judged after the algorithm, so an assertion lacking both is reported for its algorithm.
  const CborValue* hash_value = cbor::cbor_map_get(assertion, "hash");
  const ByteVec* hash = hash_value != nullptr ? hash_value->as_bytes() : nullptr;

  const auto alg = cbor_map_get_alg(assertion, &claim);
  if (!alg) {
    push_failure(lists, kAlgorithmUnsupported, url, std::string(kNoAlgorithm));
    return;
  }
  if (!is_supported_hash_alg(*alg)) {
    push_failure(lists, kAlgorithmUnsupported, url,
                 "hard-binding assertion uses unsupported hash algorithm '" + std::string(*alg) + "'");
    return;
  }
  if (bmff) return;
  if (hash == nullptr) {
    push_failure(lists, kDataHashMismatch, url, std::string(kMissingHash));
    return;
  }
  // By now the algorithm is supported and the hash is present, which check_data_hash relies on.
  // The initialisers must keep the field order of DataHashInputs.
  check_data_hash({assertion, *alg, *hash, url, hashed_uri, asset, format, update, lists});
}

}  // namespace quillmar::validate

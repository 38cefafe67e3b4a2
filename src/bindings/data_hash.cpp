#include "bindings/data_hash.hpp"

#include <vector>

#include "bindings/exclusions.hpp"
#include "bindings/text_carrier_markup.hpp"
#include "common/digest.hpp"
#include "common/status_codes.hpp"
#include "formats/container.hpp"

namespace quillmar::bindings {

using cbor::CborValue;
using formats::AssetKind;

namespace {

constexpr std::string_view kExclusionsMalformed = "data-hash exclusions are malformed, unsorted, or overlapping";
constexpr std::string_view kExclusionBeyond = "data-hash exclusion extends beyond the asset";
constexpr std::string_view kCannotAdjust = "data-hash exclusions cannot be adjusted for the updated manifest store";
constexpr std::string_view kOutsideCarrier = "data-hash assertion excludes bytes outside the manifest carrier";
constexpr std::string_view kTextNotUtf8 = "unstructured text is not valid UTF-8";
constexpr std::string_view kNoWrapperMatch = "data-hash exclusions do not exactly match a text manifest wrapper";
constexpr std::string_view kManyWrappers = "more than one text manifest wrapper matches the data-hash exclusions";
constexpr std::string_view kAssetHashValid = "asset hash valid";

// Whether the asset's carriers hold zeros only: it counts no store, and
// extraction takes nothing from it, where any other bytes would be taken.
bool carriers_hold_room_only(const DataHashInputs& in) {
  if (formats::count_manifest_stores_for_format(in.format, in.asset, in.state) != 0) return false;
  auto extracted = formats::extract_manifest_for_format(in.format, in.asset, in.state);
  return extracted.ok() && !extracted.value();
}

}  // namespace

void check_data_hash(const DataHashInputs& in) {
  StatusLists& lists = in.lists;
  auto parsed = parse_exclusion_ranges(cbor::cbor_map_get(in.assertion, "exclusions"), in.asset.size());
  if (!parsed.ok()) {
    if (parsed.error() == ExclusionError::Malformed)
      push_failure(lists, sc::kAssertionDataHashMalformed, in.url, std::string(kExclusionsMalformed));
    else
      push_failure(lists, sc::kAssertionDataHashMismatch, in.url, std::string(kExclusionBeyond));
    return;
  }
  std::vector<ExclusionRange> exclusions = std::move(parsed).value();

  // Only the carriers of the store checked may hide bytes: those of a store
  // given apart that the asset does not embed hold nothing readable, unless
  // they hold nothing at all, room left for a store.
  std::vector<formats::CarrierRange> carriers;
  if (in.store_embedded || carriers_hold_room_only(in)) {
    if (auto c = formats::carrier_ranges_for_format(in.format, in.asset, in.state); c.ok())
      carriers = std::move(c).value();
  }

  if (in.update) {
    std::optional<std::vector<ExclusionSpan>> adjusted;
    if (!carriers.empty()) {
      std::vector<ExclusionSpan> spans, carrier_spans;
      for (const auto& e : exclusions) spans.emplace_back(e.start, e.length);
      for (const auto& c : carriers) carrier_spans.emplace_back(c.offset, c.length);
      // An exclusion may begin at a carrier's content rather than at the carrier, and follows the content.
      if (auto contents_of = formats::container(in.format).carrier_contents) {
        if (auto contents = contents_of(in.format, in.asset, in.state); contents.ok())
          for (const auto& c : contents.value()) carrier_spans.emplace_back(c.offset, c.length);
      }
      adjusted = adjust_exclusions_for_update_carrier(spans, carrier_spans, in.asset.size());
    }
    if (!adjusted) {
      push_failure(lists, sc::kAssertionDataHashMismatch, in.url, std::string(kCannotAdjust));
      return;
    }
    exclusions.clear();
    for (const auto& [s, l] : *adjusted) exclusions.push_back({s, l});
  }

  if (!exclusions.empty() && !carriers.empty()) {
    PaddingVerdict v = check_app11_exclusion_padding(in.format, in.asset, exclusions, carriers);
    if (v.explanation) {
      push_failure(lists, sc::kAssertionDataHashMismatch, in.url, std::move(*v.explanation));
      return;
    }
    // A carrier in markup is read by what the document shows: nothing else may ride in it unhashed.
    if (auto loose = carrier_markup_problem(in.format, in.asset, exclusions, carriers)) {
      push_failure(lists, sc::kAssertionDataHashMismatch, in.url, std::move(*loose));
      return;
    }
    if (v.outside)
      push_informational(lists, sc::kAssertionDataHashAdditionalExclusionsPresent, in.url,
                         std::string(kOutsideCarrier));
  } else if (!exclusions.empty()) {
    // No carrier of the store checked lies under the exclusions (a store given
    // apart over an asset whose own carriers hold none that reads): what they
    // leave unhashed may only be padding, or a broken carrier would hide
    // whatever it covers.
    if (auto bad = first_non_padding(in.asset, exclusions)) {
      push_failure(lists, sc::kAssertionDataHashMismatch, in.url,
                   "data-hash exclusion covers non-padding data at offset " + std::to_string(*bad) +
                       ", and the asset holds no readable manifest store");
      return;
    }
  }

  std::optional<ByteVec> digest;
  if (in.format.is(AssetKind::TextUnstructured)) {
    auto wrappers = formats::text_wrapper_ranges(in.asset);
    if (!wrappers.ok()) {
      push_failure(lists, sc::kAssertionDataHashMalformed, in.url, std::string(kTextNotUtf8));
      return;
    }
    std::vector<std::pair<std::uint64_t, std::uint64_t>> a, b;
    for (const auto& w : wrappers.value()) a.emplace_back(w.offset, w.length);
    for (const auto& e : exclusions) b.emplace_back(e.start, e.length);
    const std::size_t n = count_matching_ranges(a, b);
    if (n == 0) {
      push_failure(lists, sc::kAssertionDataHashMalformed, in.url, std::string(kNoWrapperMatch));
      return;
    }
    if (n >= 2) {
      push_failure(lists, sc::kManifestTextMultipleWrappers, in.url, std::string(kManyWrappers));
      return;
    }
    auto text_digest = digest_text_outside_wrapper(in.alg, in.asset, exclusions);
    if (auto* why = std::get_if<std::string>(&text_digest)) {
      push_failure(lists, sc::kAssertionDataHashMalformed, in.url, std::move(*why));
      return;
    }
    digest = std::get<std::optional<ByteVec>>(std::move(text_digest));
  } else {
    // In place: the slices between exclusions go straight into the hasher.
    digest = digest_with_exclusions(in.alg, in.asset, exclusion_pairs(exclusions));
  }

  if (!digest || *digest != in.hash) {
    push_failure(lists, sc::kAssertionDataHashMismatch, in.url, std::string(kAssetHashMismatch));
    return;
  }
  if (!in.hashed_uri) push_success(lists, sc::kAssertionDataHashMatch, in.url, std::string(kAssetHashValid));
}

}  // namespace quillmar::bindings

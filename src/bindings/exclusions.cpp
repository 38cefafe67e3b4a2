/*
 * Handles the byte ranges a data hash leaves out: it reads them from CBOR, checks what they hide,
 * shifts them when the manifest store has changed size, and digests the text around them.
 * check_data_hash parses first, and the later steps count on the sorted, disjoint, in-asset ranges
 * this yields. For an update manifest the ranges are adjusted before the padding checks, so those
 * see the present layout. The functions share no state: each returns its finding, and the caller
 * turns it into status entries.
 */
#include "bindings/exclusions.hpp"

#include <algorithm>

#include "formats/container.hpp"
#include "formats/util.hpp"

namespace quillmar::bindings {

using cbor::CborValue;

namespace {

using cbor::as_u64;

// Clamps instead of wrapping, so a range whose end overflows still counts as reaching past the
// asset rather than ending before its start.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  auto s = checked_add(a, b);
  return s ? *s : UINT64_MAX;
}

// The first non-zero byte of [from, to) inside the asset.
std::optional<std::uint64_t> first_non_zero(Bytes asset, std::uint64_t from, std::uint64_t to) {
  // With the end clamped first, a range starting at or past the asset's end returns here, and
  // subspan never gets an offset beyond the data.
  to = std::min<std::uint64_t>(to, asset.size());
  if (from >= to) return std::nullopt;
  const Bytes window = asset.subspan(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from));
  const auto hit = std::find_if(window.begin(), window.end(), [](std::uint8_t b) { return b != 0; });
  if (hit == window.end()) return std::nullopt;
  return from + static_cast<std::uint64_t>(hit - window.begin());
}

}  // namespace

Result<std::vector<ExclusionRange>, ExclusionError> parse_exclusion_ranges(const CborValue* exclusions,
                                                                           std::uint64_t asset_length) {
  std::vector<ExclusionRange> out;
  if (exclusions == nullptr || exclusions->is_null()) return out;
  const cbor::CborArray* arr = exclusions->as_array();
  if (arr == nullptr || arr->size() > MAX_DATA_HASH_EXCLUSIONS) return make_err(ExclusionError::Malformed);
  out.reserve(arr->size());  // the elements exist already
  std::uint64_t prev_end = 0;
  for (std::size_t i = 0; i < arr->size(); ++i) {
    const CborValue& e = (*arr)[i];
    const cbor::CborMap* m = e.as_map();
    if (m == nullptr || m->empty()) return make_err(ExclusionError::Malformed);
    auto start = as_u64(cbor::cbor_map_get(e, "start"));
    auto length = as_u64(cbor::cbor_map_get(e, "length"));
    if (!start || !length) return make_err(ExclusionError::Malformed);
    auto end = checked_add(*start, *length);
    if (!end) return make_err(ExclusionError::Malformed);
    // Touching ranges are allowed: after start 10, length 5, a next start of 15 passes and 14 is
    // malformed. This test precedes the bounds test, so an entry failing both is reported as
    // malformed.
    if (i > 0 && *start < prev_end) return make_err(ExclusionError::Malformed);
    if (*end > asset_length) return make_err(ExclusionError::BeyondAsset);
    prev_end = *end;
    out.push_back({*start, *length});
  }
  return out;
}

// Walks each exclusion across the carriers it touches and demands zeros in the stretches no
// carrier covers. An exclusion touching no carrier is only flagged as outside, its bytes
// unchecked.
PaddingVerdict check_app11_exclusion_padding(formats::AssetFormat format, Bytes asset,
                                             const std::vector<ExclusionRange>& exclusions,
                                             const std::vector<formats::CarrierRange>& carriers) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
  pairs.reserve(carriers.size());
  std::uint64_t carrier_total = 0;
  for (const auto& c : carriers) {
    pairs.emplace_back(c.offset, saturating_add(c.offset, c.length));
    carrier_total = saturating_add(carrier_total, c.length);
  }
  std::sort(pairs.begin(), pairs.end());
  const std::uint64_t n = asset.size();
  std::uint64_t total = 0;
  PaddingVerdict verdict;

  auto failure = [](std::uint64_t offset) {
    return "data-hash exclusion covering the manifest store contains non-padding data at offset " +
           std::to_string(offset);
  };

  // Each exclusion visits only the carriers that may touch it: those starting
  // before its end, from the first whose end (or an earlier one's) passes its
  // start; so many exclusions over many carriers stay near linear.
  std::vector<std::uint64_t> max_end(pairs.size());
  for (std::size_t k = 0; k < pairs.size(); ++k)
    max_end[k] = std::max(pairs[k].second, k > 0 ? max_end[k - 1] : 0);
  for (const auto& ex : exclusions) {
    const std::uint64_t end = saturating_add(ex.start, ex.length);
    // With carriers [100,200) and [300,400), the running ends are 200 and 400. An exclusion
    // [150,350) gives lo 0 and hi 2, so both are visited; [210,250) gives lo 1 and hi 1, so it
    // lies outside.
    const auto lo =
        static_cast<std::size_t>(std::upper_bound(max_end.begin(), max_end.end(), ex.start) - max_end.begin());
    const auto hi = static_cast<std::size_t>(
        std::lower_bound(pairs.begin(), pairs.end(), end, [](const auto& p, std::uint64_t v) { return p.first < v; }) -
        pairs.begin());
    if (lo >= hi) {
      verdict.outside = true;
      continue;
    }
    total = saturating_add(total, ex.length);
    std::uint64_t cursor = ex.start;
    for (std::size_t k = lo; k < hi; ++k) {
      const auto [cs, ce] = pairs[k];
      // A carrier ending at or before the cursor adds no coverage; skipping it keeps the cursor
      // from moving backwards.
      if (ce <= cursor) continue;
      if (cs <= n && cs >= cursor) {
        if (auto bad = first_non_zero(asset, cursor, cs)) return {failure(*bad), false};
      }
      cursor = ce;
    }
    // What remains after the last carrier must be zeros too; if that carrier runs past the
    // exclusion, the cursor is already beyond the end.
    if (end <= n && end > cursor) {
      if (auto bad = first_non_zero(asset, cursor, end)) return {failure(*bad), false};
    }
  }
  // Zero padding passes the loop above but still counts here: for carriers of 100 and 50 bytes,
  // one exclusion spanning them and a 2-byte gap totals 152, not 150, and is refused. A total of 0
  // means no exclusion with any length touched a carrier.
  if (formats::container(format).exclusions_cover_carriers && total != 0 && total != carrier_total) {
    return {"data-hash exclusion length " + std::to_string(total) + " does not equal the " +
                std::to_string(carrier_total) + "-byte total of the C2PA APP11 segments",
            false};
  }
  return verdict;
}

std::optional<std::uint64_t> first_non_padding(Bytes asset, const std::vector<ExclusionRange>& exclusions) {
  for (const auto& ex : exclusions)
    if (auto bad = first_non_zero(asset, ex.start, saturating_add(ex.start, ex.length))) return bad;
  return std::nullopt;
}

std::size_t count_matching_ranges(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& a,
                                  const std::vector<std::pair<std::uint64_t, std::uint64_t>>& b) {
  std::size_t n = 0;
  // Offset and length must both be equal; a range that merely overlaps does not count.
  for (const auto& p : a)
    if (std::find(b.begin(), b.end(), p) != b.end()) ++n;
  return n;
}

// A string explains why the text cannot be hashed, while an empty optional means an unsupported
// algorithm. The caller must keep them apart, as it reports the first as malformed and the second
// as a mismatch.
std::variant<std::string, std::optional<ByteVec>> digest_text_outside_wrapper(
    std::string_view alg, Bytes asset, const std::vector<ExclusionRange>& exclusions) {
  const std::uint64_t n = asset.size();
  Bytes text;
  ByteVec joined;
  // One exclusion at either end of the asset leaves a single contiguous piece, which is viewed in
  // place; anything else is copied into `joined`, which must outlive `text`.
  if (exclusions.size() == 1 && exclusions[0].start == 0) {
    text = asset.subspan(static_cast<std::size_t>(std::min(exclusions[0].length, n)));
  } else if (exclusions.size() == 1 && exclusions[0].start + exclusions[0].length == n) {
    text = asset.first(static_cast<std::size_t>(exclusions[0].start));
  } else {
    std::uint64_t excluded = 0;
    for (const auto& e : exclusions) excluded += e.length;  // inside the asset, so no overflow
    joined.reserve(static_cast<std::size_t>(n - std::min(excluded, n)));
    std::uint64_t cursor = 0;
    for (const auto& e : exclusions) {
      if (e.start > cursor)
        joined.insert(joined.end(), asset.begin() + static_cast<std::ptrdiff_t>(cursor),
                      asset.begin() + static_cast<std::ptrdiff_t>(e.start));
      cursor = std::max(cursor, e.start + e.length);
    }
    if (cursor < n) joined.insert(joined.end(), asset.begin() + static_cast<std::ptrdiff_t>(cursor), asset.end());
    text = Bytes(joined.data(), joined.size());
  }
  // An exclusion may cut through a multi-byte character, so the remainder is checked even if the
  // whole asset was valid UTF-8.
  if (!formats::is_valid_utf8(text)) return std::string(kTextOutsideNotUtf8);
  if (!is_supported_hash_alg(alg)) return std::optional<ByteVec>{};
  if (text.empty()) return digest_of(alg, text);
  // Normalising after joining lets a base letter before the gap compose with a combining mark
  // after it, as in text that never held a wrapper.
  const std::optional<std::string> normal = formats::nfc(as_text(text));
  if (!normal) return std::string(kTextOutsideNotUtf8);
  return digest_of(alg, as_bytes(*normal));
}

std::vector<ExclusionPair> exclusion_pairs(const std::vector<ExclusionRange>& exclusions) {
  std::vector<ExclusionPair> out;
  out.reserve(exclusions.size());
  for (const auto& e : exclusions) out.emplace_back(e.start, e.length);
  return out;
}

// Gives the first exclusion that starts exactly where a carrier does that carrier's present
// length, and moves every later one by the difference. Where several carriers share the start, the
// first listed wins.
std::optional<std::vector<ExclusionSpan>> adjust_exclusions_for_update_carrier(
    const std::vector<ExclusionSpan>& exclusions, const std::vector<ExclusionSpan>& carriers,
    std::uint64_t asset_length) {
  std::size_t at = exclusions.size();
  std::uint64_t new_len = 0;
  for (std::size_t i = 0; i < exclusions.size() && at == exclusions.size(); ++i) {
    for (const auto& c : carriers) {
      if (c.first == exclusions[i].first) {
        at = i;
        new_len = c.second;
        break;
      }
    }
  }
  std::vector<ExclusionSpan> out = exclusions;
  if (at == exclusions.size()) return out;
  const std::uint64_t old_len = out[at].second;
  out[at].second = new_len;
  // For exclusions {100, 50} and {300, 10} with a carrier {100, 80}, the second start moves by 30
  // to 330; with a carrier {100, 20} it drops to 270.
  for (std::size_t i = at + 1; i < out.size(); ++i) {
    if (new_len >= old_len) {
      auto s = checked_add(out[i].first, new_len - old_len);
      if (!s) return std::nullopt;
      out[i].first = *s;
    } else {
      std::uint64_t shrink = old_len - new_len;
      if (out[i].first < shrink) return std::nullopt;
      out[i].first -= shrink;
    }
  }
  // The new length and starts have not been checked against the asset, so order and bounds are
  // established again before the caller hashes with them.
  std::uint64_t prev_end = 0;
  for (const auto& e : out) {
    if (e.first < prev_end) return std::nullopt;
    auto end = checked_add(e.first, e.second);
    if (!end || *end > asset_length) return std::nullopt;
    prev_end = *end;
  }
  return out;
}

}  // namespace quillmar::bindings

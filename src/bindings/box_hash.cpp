/*
 * Compares the boxes of an asset, in order, with the entries of a general box hash assertion.
 * Preparation decodes the assertion and judges its algorithms without needing the asset; the check
 * then segments the asset, looks for stray data in manifest boxes, and walks entries and boxes
 * side by side. For each hashed entry the named boxes become one logical byte stream, from which
 * exclusions are cut. Prepared data holds pointers and views into the decoded assertion and the
 * claim, so both must outlive the check. Results are gathered in a trial list first, because a
 * second segmentation may replace them.
 */
#include "bindings/box_hash.hpp"

#include <algorithm>
#include <array>

#include "bindings/exclusions.hpp"
#include "common/status_codes.hpp"
#include "formats/container.hpp"
#include "jumbf/uri.hpp"

namespace quillmar::bindings {

using cbor::CborValue;
using formats::BoxMapEntry;

namespace {

constexpr std::string_view kManifestBox = "C2PA";

constexpr std::array<std::uint8_t, 4> kZeros{};


using cbor::as_u64;

// The view points into the map's own string, so it lasts only as long as the decoded value.
std::optional<std::string_view> text_of(const CborValue& map, std::string_view key) {
  const CborValue* v = cbor::cbor_map_get(map, key);
  if (v == nullptr || !v->is_text()) return std::nullopt;
  return std::string_view(*v->as_text());
}

// Sums stop at the largest value, so an end too far out stays far out and cannot wrap to a low
// position.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  auto s = checked_add(a, b);
  return s ? *s : UINT64_MAX;
}

std::uint64_t span_size(const std::pair<std::uint64_t, std::uint64_t>& s) {
  return s.second > s.first ? s.second - s.first : 0;
}

// A box map span clamped to the asset, so a map that broke its promise cannot
// make us read past the bytes.
std::pair<std::uint64_t, std::uint64_t> clamp(std::pair<std::uint64_t, std::uint64_t> s, std::uint64_t n) {
  // The lower bound must not exceed n, or std::clamp would be undefined. With n = 100, [90, 120)
  // becomes [90, 100), and [120, 130) becomes the empty [100, 100).
  const std::uint64_t a = std::min(s.first, n);
  return {a, std::clamp(s.second, a, n)};
}

void feed_asset(Hasher& hasher, Bytes asset, std::uint64_t a, std::uint64_t b) {
  if (b > a) hasher.update(asset.subspan(static_cast<std::size_t>(a), static_cast<std::size_t>(b - a)));
}

// Feeds asset[a, b), with the bytes inside the zero windows fed as zeros.
void feed_with_windows(const BoxGroup& g, Hasher& hasher, Bytes asset, std::uint64_t a, std::uint64_t b) {
  // c is the next asset position to feed. For [10, 30) with a window [15, 21), the hasher gets
  // asset bytes 10 to 14, six zeros as four and two, then bytes 21 to 29. The number of bytes fed
  // stays b - a.
  std::uint64_t c = a;
  for (const auto& [ws, we] : g.zero_windows) {
    // Skips windows behind c. The break after it needs the windows sorted by start, which
    // box_group sees to.
    if (we <= c) continue;
    if (ws >= b) break;
    const std::uint64_t s = std::max(c, ws);
    const std::uint64_t e = std::min(b, we);
    feed_asset(hasher, asset, c, s);
    for (std::uint64_t left = e - s; left > 0;) {
      const std::uint64_t n = std::min<std::uint64_t>(left, kZeros.size());
      hasher.update(Bytes(kZeros.data(), static_cast<std::size_t>(n)));
      left -= n;
    }
    c = e;
  }
  feed_asset(hasher, asset, c, b);
}

}  // namespace

// box_sizes has one size per named box. An absent or null value is a valid empty list. The
// accepted list is ordered by box and then by start, without overlaps within a box, which the
// hashing loop relies on.
Result<std::vector<BoxExclusion>, BoxExclusionError> parse_box_exclusions(const CborValue* value,
                                                                         std::span<const std::uint64_t> box_sizes) {
  std::vector<BoxExclusion> out;
  if (value == nullptr || value->is_null()) return out;
  const cbor::CborArray* arr = value->as_array();
  if (arr == nullptr || arr->size() > MAX_BOX_EXCLUSIONS) return make_err(BoxExclusionError::Malformed);
  out.reserve(arr->size());  // the items exist already
  for (std::size_t i = 0; i < arr->size(); ++i) {
    const CborValue& item = (*arr)[i];
    if (!item.is_map()) return make_err(BoxExclusionError::Malformed);
    BoxExclusion x;
    if (const CborValue* bi = cbor::cbor_map_get(item, "boxIndex"); bi != nullptr) {
      auto v = as_u64(bi);
      if (!v || *v >= box_sizes.size()) return make_err(BoxExclusionError::Malformed);
      x.box_index = *v;
    } else if (box_sizes.size() != 1) {
      return make_err(BoxExclusionError::Malformed);
    }
    auto start = as_u64(cbor::cbor_map_get(item, "start"));
    auto length = as_u64(cbor::cbor_map_get(item, "length"));
    if (!start || !length) return make_err(BoxExclusionError::Malformed);
    auto end = checked_add(*start, *length);
    if (!end) return make_err(BoxExclusionError::Malformed);
    x.start = *start;
    x.length = *length;
    if (!out.empty()) {
      const BoxExclusion& prev = out.back();
      if (x.box_index < prev.box_index) return make_err(BoxExclusionError::Malformed);
      // Ranges may touch: after start 0 and length 4, a start of 4 passes and 3 is refused.
      if (x.box_index == prev.box_index && x.start < prev.start + prev.length)
        return make_err(BoxExclusionError::Malformed);
    }
    // An exclusion may end exactly at the box's end. Going beyond has its own error because the
    // caller reports it as a mismatch, not as a malformed assertion.
    if (*end > box_sizes[static_cast<std::size_t>(x.box_index)]) return make_err(BoxExclusionError::BeyondBox);
    out.push_back(x);
  }
  return out;
}

// Lays the named boxes out as one stream. offsets and length are stream positions, while pieces
// and zero_windows are positions in the asset; mixing the two breaks the hash as soon as a group
// starts past byte 0.
BoxGroup box_group(std::span<const BoxMapEntry> boxes, Bytes asset, formats::AssetFormat format) {
  BoxGroup g;
  const std::uint64_t n = asset.size();
  g.offsets.reserve(boxes.size());
  g.sizes.reserve(boxes.size());
  bool single = true;
  for (const auto& b : boxes) {
    std::uint64_t size = 0;
    for (const auto& s : b.spans) size = saturating_add(size, span_size(s));
    g.sizes.push_back(size);
    if (b.spans.size() != 1) single = false;
  }
  if (boxes.empty()) return g;
  if (single) {
    // One asset range from the first box's start to the last box's end.
    const std::uint64_t first = boxes.front().spans.front().first;
    // Bytes between the boxes belong to this range. Boxes at [10, 20) and [24, 30) give length 20
    // and offsets 0 and 14, so the four bytes at 20 are hashed too.
    const std::uint64_t last = boxes.back().spans.front().second;
    g.length = last > first ? last - first : 0;
    for (const auto& b : boxes) {
      const std::uint64_t s = b.spans.front().first;
      g.offsets.push_back(s > first ? s - first : 0);
    }
    g.pieces.push_back(clamp({first, saturating_add(first, g.length)}, n));
  } else {
    for (std::size_t i = 0; i < boxes.size(); ++i) {
      // Spans are joined without the bytes between them. A box of [0, 4) and [10, 16) followed by
      // one of [20, 25) gives offsets 0 and 10 and length 15.
      g.offsets.push_back(g.length);
      g.length = saturating_add(g.length, g.sizes[i]);
      for (const auto& s : boxes[i].spans) g.pieces.push_back(clamp(s, n));
    }
  }
  if (const auto& zeroed = formats::container(format).box_hash_zeroed) {
    for (const auto& b : boxes) {
      if (b.name != zeroed->box) continue;
      // The window is counted from the start of the box's first span and cut off at the end of its
      // last. A box without spans gets start and end 0, which leaves no window.
      const std::uint64_t start = b.spans.empty() ? 0 : b.spans.front().first;
      const std::uint64_t end = b.spans.empty() ? 0 : b.spans.back().second;
      const std::uint64_t ws = saturating_add(start, zeroed->from);
      const std::uint64_t we = std::min(saturating_add(start, zeroed->to), end);
      if (we > ws) g.zero_windows.emplace_back(ws, we);
    }
    std::sort(g.zero_windows.begin(), g.zero_windows.end());
  }
  return g;
}

// from and to are stream positions, turned into asset positions piece by piece. With pieces [0, 4)
// and [10, 16), the stream range 2 to 7 feeds asset[2, 4) and then asset[10, 13).
void hash_box_ranges(const BoxGroup& group, Hasher& hasher, Bytes asset, std::uint64_t from, std::uint64_t to) {
  std::uint64_t pos = 0;  // stream position of the current piece
  for (const auto& piece : group.pieces) {
    if (pos >= to) break;
    const std::uint64_t size = span_size(piece);
    const std::uint64_t piece_end = saturating_add(pos, size);
    const std::uint64_t a = std::max(from, pos);
    const std::uint64_t b = std::min(to, piece_end);
    if (b > a) feed_with_windows(group, hasher, asset, piece.first + (a - pos), piece.first + (b - pos));
    pos = piece_end;
  }
}

// Keeps one slot per entry so both lists share an index. An empty optional means no names array,
// which the comparison reports differently from an empty array. The names are views into entries,
// which must stay alive.
BoxEntries read_box_entries(const cbor::CborArray& entries) {
  BoxEntries out;
  out.entries = &entries;
  out.names.reserve(entries.size());
  for (const CborValue& entry : entries) {
    const CborValue* names_value = entry.is_map() ? cbor::cbor_map_get(entry, "names") : nullptr;
    if (names_value == nullptr || !names_value->is_array()) {
      out.names.emplace_back();
      continue;
    }
    std::vector<std::string_view> names;
    for (const CborValue& n : *names_value->as_array())
      if (n.is_text()) names.emplace_back(*n.as_text());
    out.names.emplace_back(std::move(names));
  }
  return out;
}

void compare_box_hashes(const cbor::CborArray& entries, std::optional<std::string_view> default_alg,
                        formats::AssetFormat format, Bytes asset, std::span<const BoxMapEntry> map,
                        std::string_view url, StatusLists& trial) {
  compare_read_box_hashes(read_box_entries(entries), default_alg, format, asset, map, map.size(), url, trial);
}

std::size_t box_map_limit(const BoxEntries& entries) {
  std::size_t named = 0;
  for (const auto& names : entries.names)
    if (names) named += names->size();  // no more than the assertion's items
  // One box beyond the named ones is enough to tell that the asset has an uncovered box and to
  // name it. An assertion with three names needs at most four mapped boxes, however many the asset
  // has.
  return named + 1;
}

// map may be just the front of the asset's box list, and boxes is the full count. Structural
// faults end the walk with one failure. A digest mismatch is remembered instead, so that a later
// structural fault is still found and reported in its place.
void compare_read_box_hashes(const BoxEntries& read, std::optional<std::string_view> default_alg,
                             formats::AssetFormat format, Bytes asset, std::span<const BoxMapEntry> map,
                             std::uint64_t boxes, std::string_view url_view, StatusLists& trial) {
  const std::string url(url_view);
  const cbor::CborArray& entries = *read.entries;
  std::size_t p = 0;
  bool manifest_box = false;
  bool mismatch = false;
  for (std::size_t k = 0; k < entries.size(); ++k) {
    const CborValue& entry = entries[k];
    if (!read.names[k]) {
      push_failure(trial, sc::kAssertionBoxesHashMalformed, url, "box entry missing names");
      return;
    }
    const std::vector<std::string_view>& names = *read.names[k];
    if (names.empty()) {
      push_failure(trial, sc::kAssertionBoxesHashMalformed, url, "empty names array");
      return;
    }
    const std::optional<std::string_view> alg = text_of(entry, "alg") ? text_of(entry, "alg") : default_alg;

    for (std::size_t i = 0; i < names.size(); ++i) {
      if (p + i >= boxes) {
        push_failure(trial, sc::kAssertionBoxesHashMismatch, url,
                     "asset ended before box '" + std::string(names[i]) + "'");
        return;
      }
      if (map[p + i].name != names[i]) {
        push_failure(trial, sc::kAssertionBoxesHashMismatch, url,
                     "expected box '" + std::string(names[i]) + "' but found '" + map[p + i].name +
                         "' (out of order or missing)");
        return;
      }
    }
    const std::span<const BoxMapEntry> named = map.subspan(p, names.size());
    // C2PA listed together with other names does not count, and such an entry is hashed like the
    // rest.
    const bool is_manifest_entry = names.size() == 1 && names.front() == kManifestBox;
    if (is_manifest_entry) manifest_box = true;
    // Advanced before the skips below, so boxes that are excluded or hold the manifest still count
    // as covered.
    p += names.size();

    if (const CborValue* ex = cbor::cbor_map_get(entry, "excluded"); ex != nullptr && ex->is_bool() && *ex->as_bool())
      continue;

    const BoxGroup group = box_group(named, asset, format);
    auto exclusions = parse_box_exclusions(cbor::cbor_map_get(entry, "exclusions"), group.sizes);
    if (!exclusions.ok()) {
      if (exclusions.error() == BoxExclusionError::Malformed)
        push_failure(trial, sc::kAssertionBoxesHashMalformed, url,
                     "box exclusions are malformed, unsorted, or use an invalid boxIndex");
      else
        push_failure(trial, sc::kAssertionBoxesHashMismatch, url, "box exclusion extends beyond its named box");
      return;
    }
    // The manifest box is never hashed, whatever its entry holds.
    if (is_manifest_entry) continue;
    if (!exclusions.value().empty())
      push_informational(trial, sc::kAssertionBoxesHashAdditionalExclusionsPresent, url,
                         "box hash entry contains additional byte exclusions");

    const CborValue* hash_value = cbor::cbor_map_get(entry, "hash");
    if (hash_value == nullptr || !hash_value->is_bytes()) {
      push_failure(trial, sc::kAssertionBoxesHashMismatch, url, std::string(kBoxEntryMissingHash));
      return;
    }
    Hasher hasher = hasher_new(alg.value_or(std::string_view{}));
    if (hasher.unsupported()) {  // the algorithms were checked before the walk
      mismatch = true;
      continue;
    }
    // cursor is the stream position up to which bytes are hashed or skipped. With length 100 and
    // exclusions [10, 14) and [50, 60), the calls cover 0 to 10, 14 to 50 and 60 to 100.
    std::uint64_t cursor = 0;
    for (const BoxExclusion& x : exclusions.value()) {
      const std::uint64_t s = saturating_add(group.offsets[static_cast<std::size_t>(x.box_index)], x.start);
      const std::uint64_t e = saturating_add(s, x.length);
      if (s > cursor) hash_box_ranges(group, hasher, asset, cursor, s);
      cursor = std::max(cursor, e);
    }
    if (cursor < group.length) hash_box_ranges(group, hasher, asset, cursor, group.length);
    if (hasher.finalize() != *hash_value->as_bytes()) mismatch = true;
  }

  // The verdicts are ranked: an uncovered box outranks altered bytes, and both outrank a missing
  // manifest box. Success therefore needs every box claimed, no mismatch and an entry for the
  // manifest box alone.
  if (p < boxes) {
    push_failure(trial, sc::kAssertionBoxesHashUnknownBox, url,
                 "asset contains " + std::to_string(boxes - p) +
                     " box(es) not covered by the assertion (first: '" + map[p].name + "')");
  } else if (mismatch) {
    push_failure(trial, sc::kAssertionBoxesHashMismatch, url, "box hash mismatch: asset bytes altered");
  } else if (manifest_box) {
    push_success(trial, sc::kAssertionBoxesHashMatch, url,
                 "all box hashes valid (" + std::to_string(entries.size()) + " entries over " +
                     std::to_string(boxes) + " boxes)");
  } else {
    push_failure(trial, sc::kAssertionBoxesHashMalformed, url, "assertion does not cover the C2PA manifest box");
  }
}

// With hashed_uri set, just the match entry is withheld; failures and informational entries still
// go through.
void merge_box_hash_results(StatusLists& lists, StatusLists trial, bool hashed_uri) {
  if (hashed_uri)
    std::erase_if(trial.success, [](const StatusEntry& e) { return e.code == sc::kAssertionBoxesHashMatch; });
  append_status_lists(lists, std::move(trial));
}

// An early return leaves out.entries unfilled, with the reason in out.early;
// check_prepared_boxes_hash takes that as the sign to report and stop.
PreparedBoxHash prepare_boxes_hash(Bytes content, const CborValue& claim, std::string_view url_view) {
  PreparedBoxHash out;
  StatusLists& lists = out.early;
  const std::string url(url_view);
  std::uint64_t budget = cbor::CBOR_NODE_BUDGET;
  auto decoded = cbor::decode_cbor_slice(content, budget);
  if (!decoded.ok()) {
    push_failure(lists, sc::kAssertionBoxesHashMalformed, url, "boxes hash assertion CBOR invalid");
    return out;
  }
  // On the heap so that the entry pointer and the name views keep their addresses when the
  // prepared result is moved.
  out.assertion = std::make_unique<CborValue>(std::move(decoded).value());
  const CborValue& assertion = *out.assertion;
  const CborValue* boxes_value = assertion.is_map() ? cbor::cbor_map_get(assertion, "boxes") : nullptr;
  if (boxes_value == nullptr || !boxes_value->is_array()) {
    push_failure(lists, sc::kAssertionBoxesHashMalformed, url, "no boxes field");
    return out;
  }
  const cbor::CborArray& entries = *boxes_value->as_array();

  std::optional<std::string_view> default_alg = text_of(assertion, "alg");
  // This view then points into the claim, not the assertion, so the claim has to outlive the
  // prepared result.
  if (!default_alg && claim.is_map()) default_alg = text_of(claim, "alg");

  // Every algorithm is judged before anything is hashed.
  for (const CborValue& entry : entries) {
    std::optional<std::string_view> alg = entry.is_map() ? text_of(entry, "alg") : std::nullopt;
    if (!alg) alg = default_alg;
    if (!alg) {
      push_failure(lists, sc::kAlgorithmUnsupported, url, "no hash algorithm in box entry, box map, or claim");
      return out;
    }
    if (!is_supported_hash_alg(*alg)) {
      push_failure(lists, sc::kAlgorithmUnsupported, url,
                   "box entry uses unsupported hash algorithm '" + std::string(*alg) + "'");
      return out;
    }
  }
  out.default_alg = default_alg;
  out.entries = read_box_entries(entries);
  return out;
}

namespace {

// Why a manifest box of the map hides data, if one does: given apart, the
// store is in none of them; embedded, one beside the store's carriers holds
// another (the store driver counts stores by their descriptions, so this one
// holds none that reads).
std::optional<std::string> hidden_in_manifest_boxes(const BoxHashInputs& in, std::span<const BoxMapEntry> map) {
  const auto manifest = [](const BoxMapEntry& e) { return e.name == kManifestBox; };
  const bool several = std::count_if(map.begin(), map.end(), manifest) >= 2;
  if (in.store_embedded && !several) return std::nullopt;  // the one manifest box is the store's
  std::vector<formats::CarrierRange> carriers;
  if (in.store_embedded) {
    auto found = formats::carrier_ranges_for_format(in.format, in.asset, nullptr);
    if (!found) return "the carriers of the C2PA boxes cannot be read: " + found.error().display();
    carriers = std::move(found).value();
  }
  for (const BoxMapEntry& e : map) {
    if (!manifest(e)) continue;
    // A box carries the store if one of its spans overlaps a carrier. With a carrier [100, 150), a
    // span [140, 200) overlaps and [150, 200) does not.
    const bool carries = std::any_of(e.spans.begin(), e.spans.end(), [&](const auto& span) {
      return std::any_of(carriers.begin(), carriers.end(), [&](const formats::CarrierRange& c) {
        return c.offset < span.second && span.first < c.offset + c.length;
      });
    });
    if (carries) continue;
    std::vector<ExclusionRange> spans;
    for (const auto& [start, end] : e.spans) spans.push_back({start, end - start});
    if (auto bad = first_non_padding(in.asset, spans))
      return std::string(kManifestBoxNotPadding) + std::to_string(*bad) +
             (in.store_embedded ? ", and holds no readable manifest store"
                                : ", and the asset holds no readable manifest store");
  }
  return std::nullopt;
}

}  // namespace

void check_prepared_boxes_hash(const PreparedBoxHash& prepared, const BoxHashInputs& in) {
  StatusLists& lists = in.lists;
  const std::string url(in.url);
  if (prepared.entries.entries == nullptr) {
    // Copied, so the prepared result stays unchanged and can be checked again.
    append_status_lists(lists, StatusLists(prepared.early));
    return;
  }
  const BoxEntries& entries = prepared.entries;
  const std::optional<std::string_view> default_alg = prepared.default_alg;

  const std::size_t limit = box_map_limit(entries);
  auto map = formats::box_map_prefix_for_format(in.format, in.asset, limit);
  if (!map.ok()) {
    push_failure(lists, sc::kAssertionBoxesHashMalformed, url, "asset segmentation failed: " + map.error().display());
    return;
  }
  if (!map.value()) {
    push_failure(lists, sc::kQmAssertionBoxesHashUnevaluated, url,
                 "general box hash not evaluated: C2PA 2.4 defines no box segmentation for this container");
    return;
  }
  // The manifest box goes unhashed: unless it carries the store checked, it may hold padding only.
  if (auto why = hidden_in_manifest_boxes(in, map.value()->entries)) {
    push_failure(lists, sc::kAssertionBoxesHashMismatch, url, std::move(*why));
    return;
  }

  StatusLists first;
  compare_read_box_hashes(entries, default_alg, in.format, in.asset, map.value()->entries, map.value()->total, in.url,
                          first);

  // Older writers hashed a JPEG scan together with its restart intervals.
  const bool only_mismatches =
      !first.failure.empty() && std::all_of(first.failure.begin(), first.failure.end(), [](const StatusEntry& e) {
        return e.code == sc::kAssertionBoxesHashMismatch;
      });
  const bool core_spec = profile_core_spec(in.profile);
  const auto legacy_map = formats::container(in.format).legacy_box_map;
  // The retry is for plain mismatches: a malformed assertion or an uncovered box leaves first as
  // it is. The container must also offer an older layout and the profile must allow it.
  if (only_mismatches && legacy_map != nullptr && core_spec) {
    formats::BoxMapBuilder legacy(limit);
    // If the older segmentation fails, or its comparison is not a full match, the first result is
    // reported, so failures of the retry do not reach the caller.
    if (legacy_map(in.asset, legacy).ok()) {
      const formats::BoxMapPrefix prefix = std::move(legacy).finish();
      StatusLists second;
      compare_read_box_hashes(entries, default_alg, in.format, in.asset, prefix.entries, prefix.total, in.url, second);
      if (second.failure.empty() && has_code(second.success, sc::kAssertionBoxesHashMatch)) {
        push_informational(second, sc::kQmAssertionBoxesHashOverlappingRestartSegments, url,
                           "JPEG box hashes use the historical overlapping c2pa-rs restart-marker layout");
        // The match entry may be removed here, so the test for it above has to come first.
        merge_box_hash_results(lists, std::move(second), in.hashed_uri);
        return;
      }
    }
  }
  merge_box_hash_results(lists, std::move(first), in.hashed_uri);
}

void validate_boxes_hash(const BoxHashInputs& in) {
  check_prepared_boxes_hash(prepare_boxes_hash(in.content, in.claim, in.url), in);
}

std::string boxes_hash_url(std::string_view manifest_label) {
  return jumbf::assertion_uri(manifest_label, "c2pa.hash.boxes");
}

}  // namespace quillmar::bindings

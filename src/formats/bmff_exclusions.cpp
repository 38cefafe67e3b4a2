/*
 * Hashes ISO base media files with chosen byte ranges left out, and supplies what piecewise
 * hashing needs: decoded Merkle proof boxes, mdat spans and fragment cuts. An exclusion's xpath is
 * parsed into steps, compared with the box records of a tree walk and narrowed by length, version,
 * flags and data. The hits become byte ranges, sorted and merged before a hash function reads the
 * gaps between them. Work is counted against fixed bounds along the way, so a large input ends in
 * an error rather than in unbounded matching. Nothing is kept between calls, and errors travel
 * back as FormatError values.
 */
#include "formats/bmff_exclusions.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <tuple>

#include "common/ascii.hpp"
#include "common/instance_label.hpp"

namespace quillmar::formats {

namespace {

FormatError invalid(std::string_view msg) { return FormatError::invalid_asset(AssetFormat::Bmff, msg); }
// One value serves every way an xpath can fail to parse, so callers cannot tell from it which rule
// was broken.
const FormatError kXpathInvalid = invalid(kMsgXpathInvalid);


bool is_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// Compared as whole strings after outer spaces are trimmed: "[ type='c2pa' ]" is accepted, while
// "[type = c2pa]" is not, because inner spaces are kept.
constexpr std::string_view kTypePredicates[] = {
    "type=c2pa", "@type=c2pa", "type='c2pa'", "@type='c2pa'", "type=\"c2pa\"", "@type=\"c2pa\"",
};

// Reads a four-byte box type followed by bracketed predicates, each kind at most once and in
// either order. "uuid[2][type='c2pa']" gives type uuid, index 2 and c2pa_uuid set; "trak[1][2]" is
// refused for its second index.
std::optional<XpathStep> parse_step(std::string_view step) {
  if (step.size() < 4 || !is_ascii(step.substr(0, 4))) return std::nullopt;
  XpathStep out;
  std::memcpy(out.box_type.data(), step.data(), 4);
  if (step.size() == 4) return out;
  // Anything after the type must open a predicate at once, so a five-letter name such as "moovx"
  // is refused rather than cut to four bytes.
  if (!is_ascii(step) || step[4] != '[') return std::nullopt;
  bool typed = false;
  std::size_t at = 4;
  while (at < step.size()) {
    if (step[at] != '[') return std::nullopt;
    // The first closing bracket ends the predicate. A stray opening bracket inside it is caught
    // further down, as the text is then neither all digits nor a listed predicate.
    const std::size_t close = step.find(']', at + 1);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view pred = trim_ascii_space(step.substr(at + 1, close - at - 1));
    if (pred.empty()) return std::nullopt;
    if (all_ascii_digits(pred)) {
      if (out.index) return std::nullopt;
      // Indexes count from 1, as in BoxPathElement, so zero could never match a box and is refused
      // here.
      const auto v = parse_u64_decimal(pred);
      if (!v || *v == 0) return std::nullopt;
      out.index = *v;
    } else {
      if (std::find(std::begin(kTypePredicates), std::end(kTypePredicates), pred) == std::end(kTypePredicates))
        return std::nullopt;
      if (typed) return std::nullopt;
      typed = true;
      out.c2pa_uuid = true;
    }
    at = close + 1;
  }
  // The type predicate speaks of a uuid box's extended type, so it is an error on any other box
  // type. The check waits until the loop ends because the predicate may stand before or after an
  // index.
  if (typed && std::memcmp(out.box_type.data(), "uuid", 4) != 0) return std::nullopt;
  return out;
}

// The path and the box's length, version and flags.
bool exclusion_names(const BmffExclusion& ex, const std::vector<XpathStep>& steps, const BmffBoxRecord& r) {
  // The path is compared first; the remaining conditions apply only when the exclusion sets them.
  // The length is that of the whole box, header included.
  if (!xpath_matches(steps, r)) return false;
  if (ex.length && *ex.length != r.end - r.start) return false;
  // A record without a version fails a version condition, even one that asks for version 0. Flags
  // behave the same way below.
  if (ex.version && (!r.version || *r.version != *ex.version)) return false;
  if (ex.flags) {
    if (!r.flags) return false;
    // Without exact, the exclusion's flags act as a mask: 0x000001 accepts a box with 0x000003,
    // since every wanted bit is set. With exact, the same pair fails.
    if (ex.exact ? *r.flags != *ex.flags : (*r.flags & *ex.flags) != *ex.flags) return false;
  }
  return true;
}

// The box's bytes at the data entries' offsets.
bool exclusion_data_match(const BmffExclusion& ex, const BmffBoxRecord& r, Bytes asset) {
  // Offsets count from the first header byte of the box, not from its payload. All entries must
  // match, and an exclusion without entries matches trivially.
  for (const auto& d : ex.data) {
    auto from = checked_add(r.start, d.offset);
    if (!from) return false;
    auto to = checked_add(*from, d.value.size());
    // The value must end inside the box, so bytes of the next box can never complete a match. It
    // also keeps the comparison below within the asset, given that the record's end does.
    if (!to || *to > r.end) return false;
    if (!std::equal(d.value.begin(), d.value.end(), asset.begin() + static_cast<std::ptrdiff_t>(*from))) return false;
  }
  return true;
}

// The work of one box an exclusion names: its data entries and their bytes,
// compared, and its subsets, cut. Counted before the bytes are compared, so
// what they hold changes nothing.
std::uint64_t box_match_cost(const BmffExclusion& ex) {
  // Two data entries of 4 and 8 bytes plus one subset cost 2 + 1 + 12 = 15.
  std::uint64_t cost = ex.data.size() + ex.subset.size();
  for (const auto& d : ex.data) cost += d.value.size();
  return cost;
}

// Feeds the offset as eight big-endian bytes whatever its size: 0x0102 becomes six zero bytes,
// then 01 and 02. The fixed width and order are part of the hash input, so changing them changes
// every hash built on offsets.
void put_offset(Hasher& h, std::uint64_t v) {
  std::uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
  h.update(Bytes(b, 8));
}

// Expects start <= end <= asset.size(); callers take both from boxes or ranges already held to the
// asset.
Bytes slice(Bytes asset, std::uint64_t start, std::uint64_t end) {
  return asset.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

Result<Hasher, FormatError> hasher_or_err(std::string_view alg) {
  Hasher h = bmff_hasher_for_alg(alg);
  if (h.unsupported()) return make_err(FormatError::unsupported_variant(AssetFormat::Bmff, kMsgUnsupportedAlg));
  return h;
}

// Every byte lies in a top-level box: the walk stops short of a tail too small for a header.
Status<FormatError> check_boxes_reach_end(Bytes asset) {
  // Starting from 0 lets an empty asset pass. With 20 bytes and a single 16-byte box, the walk
  // ends quietly at 16, the sizes differ and the 4-byte tail is reported.
  std::uint64_t end = 0;
  QM_TRY(bmff_for_each_box(asset, 0, asset.size(), [&](const BmffBox& b) {
    end = b.end;
    return true;
  }));
  if (end != asset.size()) return make_err(invalid(kMsgTrailingBytes));
  return kOk;
}

// The first entry of a map whose key is the given text.
const cbor::CborValue* first_entry(const cbor::CborValue& map, std::string_view key) {
  return cbor::cbor_map_get(map, key);
}

}  // namespace

// Splits an absolute path at its slashes: "/moov/trak[1]" yields two steps, while "/moov/" and
// "//moov" fail on an empty piece. The special case for a bare "/uuid" at the end leaves
// "/uuid[2]" alone, which therefore matches the second uuid box whatever its extended type.
Result<std::vector<XpathStep>, FormatError> parse_exclusion_xpath(std::string_view xpath) {
  if (xpath.empty() || xpath.size() > kXpathMaxBytes || xpath.front() != '/') return make_err(kXpathInvalid);
  std::vector<XpathStep> steps;
  std::string_view rest = xpath.substr(1);
  while (true) {
    const std::size_t slash = rest.find('/');
    // Without a further slash the position is npos, and substr then takes all that is left, which
    // is the last step.
    const std::string_view piece = rest.substr(0, slash);
    // The count is tested before the piece is parsed, so a path holds kXpathMaxSteps steps at
    // most.
    if (piece.empty() || steps.size() == kXpathMaxSteps) return make_err(kXpathInvalid);
    auto step = parse_step(piece);
    if (!step) return make_err(kXpathInvalid);
    steps.push_back(*step);
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  // At the top level a bare "/uuid" names the C2PA uuid boxes only.
  if (steps.size() == 1 && !steps[0].index && !steps[0].c2pa_uuid &&
      std::memcmp(steps[0].box_type.data(), "uuid", 4) == 0)
    steps[0].c2pa_uuid = true;
  return steps;
}

// Compares the full path from the outermost level, so "/moov" names the moov box itself and none
// of its children. A step without an index accepts every box of its type in that level.
bool xpath_matches(const std::vector<XpathStep>& steps, const BmffBoxRecord& record) {
  if (record.path.size() != steps.size()) return false;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& s = steps[i];
    const auto& e = record.path[i];
    if (s.box_type != e.box_type) return false;
    if (s.index && *s.index != e.index) return false;
    if (s.c2pa_uuid && !e.c2pa_uuid) return false;
  }
  return true;
}

// Returns one list per xpath, in the order given and empty where nothing matched. The pairs are
// start and length, unlike the start and end pairs of the exclusion ranges.
Result<std::vector<std::vector<std::pair<std::uint64_t, std::uint64_t>>>, FormatError> bmff_match_exclusions(
    Bytes asset, const std::vector<std::string>& xpaths) {
  if (xpaths.size() > kMaxMatchedXpaths) return make_err(invalid(kMsgMatchBounds));
  std::vector<std::vector<XpathStep>> parsed;
  parsed.reserve(xpaths.size());
  // All xpaths are parsed before the asset is walked, so a malformed one is reported ahead of a
  // fault in the box tree. The exclusion ranges below use the opposite order.
  for (const auto& x : xpaths) {
    QM_TRY_ASSIGN(auto steps, parse_exclusion_xpath(x));
    parsed.push_back(std::move(steps));
  }
  // The tree is walked twice, once to count and once to match. This lets the product of xpaths and
  // boxes, say 10 * 1000 = 10000 comparisons, be refused before the first is made.
  QM_TRY_ASSIGN(const std::uint64_t boxes, bmff_count_boxes(asset));
  auto work = checked_mul(xpaths.size(), boxes);
  if (!work || *work > kMaxMatchWork) return make_err(invalid(kMsgMatchBounds));
  std::vector<std::vector<std::pair<std::uint64_t, std::uint64_t>>> out(xpaths.size());
  QM_TRY(bmff_visit_boxes(asset, [&](const BmffBoxRecord& r) -> Status<FormatError> {
    for (std::size_t i = 0; i < parsed.size(); ++i)
      if (xpath_matches(parsed[i], r)) out[i].emplace_back(r.start, r.end - r.start);
    return kOk;
  }));
  return out;
}

// The result is ascending, with neither overlapping nor touching ranges; the code that walks it
// with a single cursor relies on that.
Result<BmffExclusionRanges, FormatError> bmff_exclusion_ranges(Bytes asset,
                                                               const std::vector<BmffExclusion>& exclusions) {
  // Counted before anything is matched: the walk's own faults come first, and
  // the work bounds are known before any box is visited.
  QM_TRY_ASSIGN(const std::uint64_t n, bmff_count_boxes(asset));
  std::vector<std::vector<XpathStep>> parsed;
  parsed.reserve(exclusions.size());
  for (const auto& ex : exclusions) {
    QM_TRY_ASSIGN(auto steps, parse_exclusion_xpath(ex.xpath));
    parsed.push_back(std::move(steps));
  }

  const FormatError bounds = invalid(kMsgMatchBounds);
  // These totals describe the exclusions alone, independent of how many boxes they match. They are
  // summed with overflow checks, so a wrapped total cannot slip under a limit.
  std::uint64_t subsets = 0, data = 0, data_bytes = 0;
  for (const auto& ex : exclusions) {
    auto s = checked_add(subsets, ex.subset.size());
    auto d = checked_add(data, ex.data.size());
    if (!s || !d) return make_err(bounds);
    subsets = *s;
    data = *d;
    for (const auto& e : ex.data) {
      auto b = checked_add(data_bytes, e.value.size());
      if (!b) return make_err(bounds);
      data_bytes = *b;
    }
  }
  if (subsets > kMaxSubsetEntries || data > kMaxDataEntries || data_bytes > kMaxDataBytes) return make_err(bounds);
  auto paths = checked_mul(exclusions.size(), n);
  if (!paths || *paths > kMaxMatchWork) return make_err(bounds);
  // The totals above keep each exclusion's cost far from overflowing.
  std::vector<std::uint64_t> cost;
  cost.reserve(exclusions.size());
  for (const auto& ex : exclusions) cost.push_back(box_match_cost(ex));
  // Counts the matching of data and subsets for named boxes only. The path comparisons were
  // bounded as a product above and are not added here.
  std::uint64_t work = 0;

  std::vector<ByteRange> ranges;
  auto add = [&](std::uint64_t start, std::uint64_t end) -> Status<FormatError> {
    // Refuses the range after number kMaxExcludedRanges before storing it. Ranges are counted
    // before merging, so overlapping ones count separately.
    if (ranges.size() > kMaxExcludedRanges - 1) return make_err(invalid(kMsgRangeCount));
    ranges.emplace_back(start, end);
    return kOk;
  };
  const auto match = [&](const BmffBoxRecord& r) -> Status<FormatError> {
    for (std::size_t i = 0; i < exclusions.size(); ++i) {
      const BmffExclusion& ex = exclusions[i];
      if (!exclusion_names(ex, parsed[i], r)) continue;
      // The running sum cannot wrap: it is within kMaxMatchWork before each addition and is tested
      // right after.
      work += cost[i];
      if (work > kMaxMatchWork) return make_err(bounds);
      if (!exclusion_data_match(ex, r, asset)) continue;
      // Without subsets the whole box is excluded, header included.
      if (ex.subset.empty()) {
        QM_TRY(add(r.start, r.end));
        continue;
      }
      const std::uint64_t box_len = r.end - r.start;
      for (const auto& s : ex.subset) {
        // Subset offsets count from the box start. One at or past the box end selects nothing and
        // is no error.
        if (s.offset >= box_len) continue;
        const std::uint64_t start = r.start + s.offset;
        std::uint64_t end = r.end;
        // Length 0 means up to the box end, and longer lengths are clipped to it. In a box at 100
        // to 160, offset 8 gives 108 to 124 for length 16, and 108 to 160 for length 0 or 1000. An
        // end that overflows also falls back to the box end.
        if (s.length != 0) {
          auto e = checked_add(start, s.length);
          if (e) end = std::min(*e, r.end);
        }
        if (end <= start) continue;
        QM_TRY(add(start, end));
      }
    }
    return kOk;
  };
  QM_TRY(bmff_visit_boxes(asset, match));

  // Sorting by start means each range need only be compared with the last merged one.
  std::sort(ranges.begin(), ranges.end());
  BmffExclusionRanges out;
  for (const auto& [start, end] : ranges) {
    if (end > asset.size() || start > asset.size()) return make_err(invalid(kMsgOutsideAsset));
    // Touching ranges merge too: 10 to 20, 20 to 30 and 25 to 28 become 10 to 30. Taking the
    // larger end matters for the last of them, which would otherwise shorten the result.
    if (!out.excluded.empty() && start <= out.excluded.back().second) {
      out.excluded.back().second = std::max(out.excluded.back().second, end);
    } else if (end > start) {
      out.excluded.emplace_back(start, end);
    }
  }
  return out;
}

// Expects merged, ascending ranges. The visitor gets each box that keeps at least one byte, with
// the kept pieces in order; a box excluded entirely is not visited, so its offset does not reach a
// hash either. The same object is refilled for every box, so a visitor must copy what it wants to
// keep.
Status<FormatError> bmff_for_each_kept_box(Bytes asset, const std::vector<ByteRange>& excluded,
                                           const std::function<void(const BmffIncludedBox&)>& visit) {
  // Top-level boxes come in ascending order, so one cursor walks the merged ranges.
  std::size_t cursor = 0;
  std::uint64_t reached = 0;
  BmffIncludedBox box;
  QM_TRY(bmff_for_each_box(asset, 0, asset.size(), [&](const BmffBox& b) {
    reached = b.end;
    while (cursor < excluded.size() && excluded[cursor].second <= b.start) ++cursor;
    box.start = b.start;
    box.pieces.clear();
    std::uint64_t pos = b.start;
    // A separate index is used because a range may run on into the next box, which must still find
    // it at the cursor. For a box at 100 to 200 with 120 to 140 and 180 to 250 excluded, the
    // pieces are 100 to 120 and 140 to 180.
    for (std::size_t k = cursor; k < excluded.size() && excluded[k].first < b.end; ++k) {
      if (excluded[k].first > pos) box.pieces.emplace_back(pos, excluded[k].first);
      pos = std::max(pos, excluded[k].second);
    }
    if (pos < b.end) box.pieces.emplace_back(pos, b.end);
    if (!box.pieces.empty()) visit(box);
    return true;
  }));
  // The visitor has already seen every kept box when this fails, so whatever it gathered counts
  // only if the call succeeds.
  if (reached != asset.size()) return make_err(invalid(kMsgTrailingBytes));
  return kOk;
}

// Tells bounds of this verifier from real faults in the asset by comparing message text. Rewording
// an error at its origin without using these constants would change the answer.
bool bmff_past_verifier_bound(const FormatError& e) {
  if (e.kind != FormatErrorKind::InvalidAsset) return false;
  for (std::string_view m : {kMsgBoxTreeBounds, kMsgBoxCountBound, kMsgMatchBounds, kMsgRangeCount})
    if (e.message == m) return true;
  return false;
}

Hasher bmff_hasher_for_alg(std::string_view alg) { return hasher_new(alg); }

// Each kept box contributes its start offset and then its kept bytes, so moving a box changes the
// hash even when its bytes stay the same.
Result<ByteVec, FormatError> bmff_hash_asset(Bytes asset, std::string_view alg,
                                             const std::vector<BmffExclusion>& exclusions) {
  QM_TRY_ASSIGN(Hasher h, hasher_or_err(alg));
  QM_TRY_ASSIGN(BmffExclusionRanges ranges, bmff_exclusion_ranges(asset, exclusions));
  QM_TRY(bmff_for_each_kept_box(asset, ranges.excluded, [&](const BmffIncludedBox& box) {
    put_offset(h, box.start);
    for (const auto& [s, e] : box.pieces) h.update(slice(asset, s, e));
  }));
  return h.finalize();
}

// Hashes the kept bytes alone, with no box offsets. With 100 bytes and 10 to 30 excluded, it reads
// 0 to 10 and 30 to 100. The final stretch runs to the end of the asset, including a tail too
// short to be a box.
Result<ByteVec, FormatError> bmff_hash_with_exclusions(Bytes asset, std::string_view alg,
                                                       const std::vector<BmffExclusion>& exclusions) {
  QM_TRY_ASSIGN(Hasher h, hasher_or_err(alg));
  QM_TRY_ASSIGN(BmffExclusionRanges ranges, bmff_exclusion_ranges(asset, exclusions));
  std::uint64_t pos = 0;
  for (const auto& [s, e] : ranges.excluded) {
    if (s > pos) h.update(slice(asset, pos, s));
    pos = std::max(pos, e);
  }
  if (pos < asset.size()) h.update(slice(asset, pos, asset.size()));
  return h.finalize();
}

// Works on top-level boxes only and reduces the xpaths to plain four-byte types. A listed box is
// left out whole, offset included; every other box adds its offset and all its bytes.
Result<ByteVec, FormatError> bmff_hash_segment(Bytes segment, std::string_view alg,
                                               const std::vector<std::string>& xpaths) {
  QM_TRY_ASSIGN(Hasher h, hasher_or_err(alg));
  std::vector<BoxType4> skipped;
  for (const auto& x : xpaths) {
    std::string_view t = x;
    while (!t.empty() && t.front() == '/') t.remove_prefix(1);
    // Entries that are not a bare type are passed over without an error: neither "/moof/traf" nor
    // "/uuid[1]" leaves anything out.
    if (t.size() != 4) continue;
    BoxType4 b{};
    std::memcpy(b.data(), t.data(), 4);
    skipped.push_back(b);
  }
  QM_TRY(bmff_for_each_box(segment, 0, segment.size(), [&](const BmffBox& b) {
    const bool listed = std::find(skipped.begin(), skipped.end(), b.type) != skipped.end();
    // Listing uuid drops only C2PA uuid boxes; one with another extended type is still hashed.
    if (listed && (!b.is("uuid") || bmff_is_c2pa_uuid(segment, b))) return true;
    put_offset(h, b.start);
    h.update(slice(segment, b.start, b.end));
    return true;
  }));
  QM_TRY(check_boxes_reach_end(segment));
  return h.finalize();
}

// Returns either the decoded record or a text saying what is wrong, so one bad box does not end
// the scan of the others.
MerkleBoxEntry bmff_decode_merkle_box(Bytes after_purpose) {
  const Bytes window = after_purpose.first(std::min(after_purpose.size(), kMerkleBoxCborWindow));
  cbor::CborDecoder d(window, cbor::CBOR_NODE_BUDGET);
  auto decoded = cbor::decode_cbor_value(d, 0);
  if (!decoded) return std::string_view("merkle box CBOR invalid");
  // Whatever follows the CBOR value must be zero padding. The loop covers the full content,
  // including bytes past the decoding window that the decoder was not given.
  for (std::size_t i = static_cast<std::size_t>(d.pos); i < after_purpose.size(); ++i)
    if (after_purpose[i] != 0) return std::string_view("merkle box has non-zero bytes after CBOR");
  const cbor::CborValue& v = *decoded;
  const auto* map = v.as_map();
  // Yields null alike for a value that is not a map, a missing key and an entry that is not an
  // integer, so all three give the same message.
  auto int_of = [&](std::string_view key) -> const cbor::CborInt* {
    if (map == nullptr || map->empty()) return nullptr;
    const cbor::CborValue* e = first_entry(v, key);
    return e != nullptr ? e->as_integer() : nullptr;
  };
  MerkleBoxRecord rec;
  const auto* uid = int_of("uniqueId");
  if (uid == nullptr) return std::string_view("merkle box missing uniqueId");
  const auto* lid = int_of("localId");
  if (lid == nullptr) return std::string_view("merkle box missing localId");
  const auto* loc = int_of("location");
  if (loc == nullptr || *loc < 0 || *loc > static_cast<cbor::CborInt>(UINT64_MAX))
    return std::string_view("merkle box missing location");
  rec.unique_id = *uid;
  rec.local_id = *lid;
  rec.location = static_cast<std::uint64_t>(*loc);
  // The proof is optional: without the key the record has an empty hash list, but a value other
  // than an array is an error.
  const cbor::CborValue* hashes = cbor::cbor_map_get(v, "hashes");
  if (hashes != nullptr) {
    const auto* arr = hashes->as_array();
    if (arr == nullptr) return std::string_view("merkle box hashes is not an array");
    if (arr->size() > kMerkleBoxMaxHashes) return std::string_view("merkle box proof exceeds verifier bound");
    std::size_t total = 0;
    for (const auto& h : *arr) {
      const ByteVec* b = h.as_bytes();
      if (b == nullptr) return std::string_view("merkle box hashes entry is not a byte string");
      total += b->size();
      if (total > kMerkleBoxMaxHashBytes) return std::string_view("merkle box proof bytes exceed verifier bound");
      rec.hashes.push_back(*b);
    }
  }
  return rec;
}

// Keeps file order and drops a box only if it is a byte-for-byte repeat of the first box with its
// key. Boxes that share a key but differ are all kept, so the caller sees the conflict.
Result<std::vector<MerkleBoxEntry>, FormatError> bmff_collect_merkle_boxes(Bytes asset) {
  std::vector<MerkleBoxEntry> out;
  std::optional<std::string_view> noted;
  std::uint64_t boxes = 0, entries = 0, bytes = 0;
  // Each box is compared with the first one of its key only, so the work stays linear.
  std::map<std::tuple<cbor::CborInt, cbor::CborInt, std::uint64_t>, Bytes> first_of_key;
  // After a bound is noted the scan still runs to the end: a header fault wins.
  QM_TRY(bmff_for_each_box(asset, 0, asset.size(), [&](const BmffBox& b) {
    if (noted) return true;
    auto u = bmff_read_c2pa_uuid(asset, b);
    if (!u || !u->purpose || as_text(*u->purpose) != "merkle") return true;
    // Repeats count towards the bounds like any other box.
    if (boxes++ == kMaxMerkleBoxes) {
      noted = kMsgMerkleBoxCount;
      return true;
    }
    // A box that does not decode is kept as its message. It counts as a box but adds nothing to
    // the hash totals.
    MerkleBoxEntry e = bmff_decode_merkle_box(u->content);
    if (auto* rec = std::get_if<MerkleBoxRecord>(&e)) {
      for (const auto& h : rec->hashes) bytes += h.size();
      entries += rec->hashes.size();
      if (entries > kMaxMerkleHashEntries || bytes > kMaxMerkleHashBytes) {
        noted = kMsgMerkleProofData;
        return true;
      }
      const Bytes whole = slice(asset, b.start, b.end);
      // The first box of a key stays the reference. For A, B, B under one key both B boxes are
      // kept, since each is compared with A and not with the other.
      auto [first, fresh] = first_of_key.try_emplace({rec->unique_id, rec->local_id, rec->location}, whole);
      if (!fresh && bytes_equal(whole, first->second)) return true;
    }
    out.push_back(std::move(e));
    return true;
  }));
  if (noted) return make_err(invalid(*noted));
  return out;
}

namespace {

Result<std::vector<BmffBox>, FormatError> top_level_mdats(Bytes asset) {
  std::vector<BmffBox> out;
  // A flag rather than an early stop, so that a header fault later in the file is reported in
  // preference to the count.
  bool too_many = false;
  QM_TRY(bmff_for_each_box(asset, 0, asset.size(), [&](const BmffBox& b) {
    if (!b.is("mdat") || too_many) return true;
    if (out.size() == kMaxMdatBoxes) {
      too_many = true;
      return true;
    }
    out.push_back(b);
    return true;
  }));
  if (too_many) return make_err(invalid(kMsgMdatCount));
  return out;
}

}  // namespace

Result<std::vector<std::pair<std::uint64_t, std::uint64_t>>, FormatError> bmff_mdat_payloads(Bytes asset) {
  QM_TRY_ASSIGN(auto mdats, top_level_mdats(asset));
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  out.reserve(mdats.size());
  for (const auto& b : mdats) out.emplace_back(b.payload, b.end - b.payload);
  return out;
}

// Returns the zero-based positions, among the top-level mdat boxes, of those that an excluded
// range touches, even by a single byte.
Result<std::vector<std::uint64_t>, FormatError> bmff_excluded_mdats(Bytes asset,
                                                                    const std::vector<BmffExclusion>& exclusions) {
  QM_TRY_ASSIGN(auto mdats, top_level_mdats(asset));
  QM_TRY_ASSIGN(BmffExclusionRanges ranges, bmff_exclusion_ranges(asset, exclusions));
  std::vector<std::uint64_t> out;
  std::size_t cursor = 0;
  // Boxes and ranges both ascend, so the cursor never moves back; it stays on a range that reaches
  // into the next box.
  for (std::size_t k = 0; k < mdats.size(); ++k) {
    while (cursor < ranges.excluded.size() && ranges.excluded[cursor].second <= mdats[k].start) ++cursor;
    if (cursor < ranges.excluded.size() && ranges.excluded[cursor].first < mdats[k].end) out.push_back(k);
  }
  return out;
}

// Gives one entry per top-level mdat, in file order: the offset and length of the bytes its Merkle
// leaves cover, or a message when the exclusions leave no usable span. Only where an exclusion
// begins matters; subset lengths are not looked at, and the span runs to the box end.
Result<std::vector<MdatLeafSpan>, FormatError> bmff_mdat_leaf_spans(Bytes asset,
                                                                    const std::vector<BmffExclusion>& exclusions) {
  QM_TRY_ASSIGN(auto mdats, top_level_mdats(asset));
  // Only a one-step xpath names a top-level box. One that does not parse names
  // nothing here; the top-level hash refuses it.
  std::vector<std::pair<const BmffExclusion*, std::vector<XpathStep>>> naming;
  for (const auto& ex : exclusions) {
    auto steps = parse_exclusion_xpath(ex.xpath);
    if (!steps || steps->size() != 1 || std::memcmp(steps->front().box_type.data(), "mdat", 4) != 0) continue;
    naming.emplace_back(&ex, std::move(*steps));
  }
  // The work bounds of the exclusion ranges, over the mdat boxes: never tighter than those.
  auto paths = checked_mul(naming.size(), mdats.size());
  if (!paths || *paths > kMaxMatchWork) return make_err(invalid(kMsgMatchBounds));
  std::uint64_t work = 0;

  std::vector<MdatLeafSpan> out;
  out.reserve(mdats.size());
  for (std::size_t k = 0; k < mdats.size(); ++k) {
    const BmffBox& b = mdats[k];
    BmffBoxRecord record;
    // Builds by hand the record a tree walk would give. The index is right because the list holds
    // every top-level mdat. Version and flags stay unset, so an exclusion that asks for either
    // does not name the box here.
    record.path = {BoxPathElement{k + 1, b.type, false}};
    record.start = b.start;
    record.end = b.end;
    record.top_level = true;
    // Offset, from the box start, of the first byte any naming exclusion leaves out.
    std::optional<std::uint64_t> begin;
    for (const auto& [ex, steps] : naming) {
      if (!exclusion_names(*ex, steps, record)) continue;
      auto sum = checked_add(work, box_match_cost(*ex));
      if (!sum || *sum > kMaxMatchWork) return make_err(invalid(kMsgMatchBounds));
      work = *sum;
      if (!exclusion_data_match(*ex, record, asset)) continue;
      // Zero stands for an exclusion without subsets, which leaves out the whole box from its
      // first byte.
      std::uint64_t at = 0;
      if (!ex->subset.empty()) {
        at = ex->subset.front().offset;
        for (const auto& s : ex->subset) at = std::min(at, s.offset);
      }
      begin = std::min(begin.value_or(at), at);
    }
    const std::uint64_t box_len = b.end - b.start;
    // With no exclusion, or one from the first byte, the span is the payload. For a box at 1000
    // with an 8-byte header and 500 bytes in all, that is offset 1008 and length 492; a begin of 4
    // gives the header message, 500 the past-end message, and 16 the span at 1016 with length 484.
    if (!begin || *begin == 0) {
      out.emplace_back(std::pair{b.payload, b.end - b.payload});
    } else if (*begin < b.header_len()) {
      out.emplace_back(kMsgMdatExclusionInHeader);
    } else if (*begin >= box_len) {
      out.emplace_back(kMsgMdatExclusionPastEnd);
    } else {
      out.emplace_back(std::pair{b.start + *begin, box_len - *begin});
    }
  }
  return out;
}

namespace {

bool is_merkle_box(Bytes asset, const BmffBox& b) {
  if (!b.is("uuid")) return false;
  auto u = bmff_read_c2pa_uuid(asset, b);
  return u && u->purpose && as_text(*u->purpose) == "merkle";
}

// Boxes a packager writes ahead of a fragment's moof: they open the fragment.
bool leads_fragment(Bytes asset, const BmffBox& b) {
  return b.is("styp") || b.is("sidx") || b.is("ssix") || b.is("prft") || b.is("emsg") || is_merkle_box(asset, b);
}

}  // namespace

// Cuts the asset at fragment starts found among its top-level boxes. Each fragment runs to the
// next start and the last to the end of the asset, so every byte falls into the init part or
// exactly one fragment.
Result<BmffFragmentCut, FormatError> bmff_cut_fragments(Bytes asset) {
  const std::uint64_t n = asset.size();
  std::uint64_t pos = 0;
  std::uint64_t lead = 0;  // start of the run of leading boxes right before pos, when in_lead
  bool in_lead = false;
  // A segment may hold several moof/mdat pairs under one proof: a moof whose
  // run names no new segment (styp) and brings no proof of its own continues
  // the fragment that opened with a proof.
  bool lead_styp = false, lead_proof = false, fragment_proven = false;
  std::vector<std::uint64_t> starts;
  BmffFragmentCut out;
  std::uint64_t mdats = 0;
  while (pos < n) {
    // Headers are read here rather than through bmff_for_each_box, so a tail shorter than a header
    // is an error and each fault has its own message.
    ByteReader r(asset.subspan(static_cast<std::size_t>(pos)));
    std::uint32_t size32 = 0;
    Bytes type;
    if (!r.read_u32be(size32) || !r.read_bytes(4, type))
      return make_err(invalid("BMFF top-level box header is truncated"));
    std::uint64_t size = size32;
    std::uint64_t header = 8;
    if (size32 == 1) {
      if (!r.read_u64be(size)) return make_err(invalid("BMFF extended box header is truncated"));
      header = 16;
    } else if (size32 == 0) {
      size = n - pos;
    }
    // Also guarantees progress, since every pass then moves forward by at least 8 bytes.
    if (size < header) return make_err(invalid("BMFF top-level box size is smaller than its header"));
    auto end = checked_add(pos, size);
    if (!end) return make_err(invalid("BMFF box offset overflows"));
    if (*end > n) return make_err(invalid("BMFF top-level box lies outside the asset"));
    BmffBox box{pos, pos + header, *end, {}};
    std::copy(type.begin(), type.end(), box.type.begin());
    if (box.is("moof")) {
      // Take styp, proof, moof, mdat, moof, mdat: the second moof has neither a styp nor a proof
      // before it and the fragment is proven, so all six boxes form one fragment. Without the
      // proof box, the second moof would open a fragment of its own.
      if (starts.empty() || lead_styp || lead_proof || !fragment_proven) {
        if (starts.size() == kMaxFileFragments) return make_err(invalid(kMsgFragmentCount));
        starts.push_back(in_lead ? lead : pos);
        // Leading boxes are never mdat, so the count at the moof equals the count at the
        // fragment's start.
        out.mdats_before.push_back(mdats);
        fragment_proven = lead_proof;
      }
      in_lead = lead_styp = lead_proof = false;
    } else if (leads_fragment(asset, box)) {
      // Only the first box of a run sets the start; later ones just add to what the run contains.
      if (!in_lead) lead = pos;
      in_lead = true;
      lead_styp = lead_styp || box.is("styp");
      lead_proof = lead_proof || is_merkle_box(asset, box);
    } else {
      // Any other box breaks the run. In styp, free, moof the fragment starts at the moof, and the
      // styp stays with whatever came before.
      in_lead = lead_styp = lead_proof = false;
    }
    if (box.is("mdat")) ++mdats;
    pos = *end;
  }
  // Without a moof the entire asset is the init part and there are no fragments.
  out.init = starts.empty() ? asset : asset.first(static_cast<std::size_t>(starts.front()));
  for (std::size_t i = 0; i < starts.size(); ++i)
    out.fragments.push_back(slice(asset, starts[i], i + 1 < starts.size() ? starts[i + 1] : n));
  return out;
}

}  // namespace quillmar::formats

// BMFF reader: the first byte picks the box walk with carriers, the exclusion
// matcher and digests, or the merkle box decoder; the rest is the input.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "formats/bmff.hpp"
#include "formats/bmff_exclusions.hpp"
#include "fuzz_check.hpp"

using namespace quillmar;
using namespace quillmar::formats;

using quillmar::fuzz::check;

namespace {

// Each reader may refuse the input. A refusal is a normal outcome here, so properties are checked
// only on what was returned.
void walk(Bytes asset) {
  auto records = bmff_walk_asset(asset);
  if (records) {
    check(records->size() <= kBmffMaxBoxRecords);
    // The path may hold one entry more than the depth limit, and an empty box (start equal to end)
    // fails.
    for (const auto& r : *records) check(r.start < r.end && r.end <= asset.size() && r.path.size() <= kBmffMaxDepth + 1);
  }
  (void)bmff_check_carrier_placement(asset);
  auto store = bmff_extract_manifest(asset);
  // Two levels: the outer test says the read succeeded, the inner one that a store was present.
  if (store && *store) check((*store)->size() <= kMaxManifestStoreBytes);
  // A fragment's count adds its update carriers to the manifest carriers a whole file counts.
  check(bmff_count_fragment_stores(asset) >= bmff_count_stores(asset));
  // Length is compared first, so the subtraction in the offset test cannot wrap below zero.
  if (auto ranges = bmff_carrier_ranges(asset))
    for (const auto& c : *ranges) check(c.length <= asset.size() && c.offset <= asset.size() - c.length);
  (void)check_stream_brands(asset, true, false);
}

// The input's first line holds xpaths separated by ';' the rest is the asset.
void exclusions(Bytes data) {
  std::size_t nl = 0;
  while (nl < data.size() && data[nl] != '\n') ++nl;
  const std::string head(as_text(data.first(nl)));
  // Without a newline the whole input is the xpath line and the asset is empty.
  const Bytes asset = nl < data.size() ? data.subspan(nl + 1) : Bytes{};
  std::vector<std::string> xpaths;
  std::vector<BmffExclusion> list;
  std::size_t at = 0;
  // Equality with the size lets a trailing separator yield a last empty xpath: "a;b;" gives "a",
  // "b" and "". An empty line gives one empty xpath. At most 8 are taken.
  while (at <= head.size() && xpaths.size() < 8) {
    const std::size_t semi = head.find(';', at);
    xpaths.push_back(head.substr(at, semi == std::string::npos ? std::string::npos : semi - at));
    BmffExclusion e;
    e.xpath = xpaths.back();
    // The position decides the extra conditions: the 2nd entry gets subset {2, 0}, the 3rd a data
    // match at 8, the 6th both, the 1st neither.
    if (xpaths.size() % 2 == 0) e.subset = {{xpaths.size(), 0}};
    if (xpaths.size() % 3 == 0) e.data = {{8, ByteVec(kC2paUuid.begin(), kC2paUuid.end())}};
    list.push_back(std::move(e));
    if (semi == std::string::npos) break;
    at = semi + 1;
  }
  // These pairs are start and length, while the excluded ranges below are start and end.
  if (auto m = bmff_match_exclusions(asset, xpaths))
    for (const auto& per : *m)
      for (const auto& [s, n] : per) check(n <= asset.size() && s <= asset.size() - n);
  // Ranges must be non-empty, ascending and disjoint, though they may touch: 0 to 4 then 4 to 9
  // passes, 3 to 9 in second place fails.
  if (auto r = bmff_exclusion_ranges(asset, list)) {
    std::uint64_t prev = 0;
    for (const auto& [s, e] : r->excluded) {
      check(s >= prev && s < e && e <= asset.size());
      prev = e;
    }
  }
  // A span is a variant; only the alternative holding a start and length pair has bounds to test.
  if (auto spans = bmff_mdat_leaf_spans(asset, list))
    for (const auto& sp : *spans)
      if (const auto* r = std::get_if<std::pair<std::uint64_t, std::uint64_t>>(&sp))
        check(r->second <= asset.size() && r->first <= asset.size() - r->second);
  // Strictly ascending, so a repeated entry fails too.
  if (auto mdats = bmff_excluded_mdats(asset, list))
    for (std::size_t i = 0; i < mdats->size(); ++i) check(i == 0 || (*mdats)[i - 1] < (*mdats)[i]);
  if (auto d = bmff_hash_asset(asset, "sha256", list)) check(d->size() == 32);
  if (auto d = bmff_hash_with_exclusions(asset, "sha384", list)) check(d->size() == 48);
  (void)bmff_hash_segment(asset, "sha256", xpaths);
}

// The same bytes are read first as one merkle box, then as a whole asset.
void merkle(Bytes data) {
  auto e = bmff_decode_merkle_box(data);
  if (const auto* r = std::get_if<MerkleBoxRecord>(&e)) check(r->hashes.size() <= kMerkleBoxMaxHashes);
  (void)bmff_collect_merkle_boxes(data);
  (void)bmff_mdat_payloads(data);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Bytes rest(data + 1, size - 1);
  // The remainder keeps every first byte usable: 7 % 3 is 1, which runs the exclusions.
  switch (data[0] % 3) {
    case 0: walk(rest); break;
    case 1: exclusions(rest); break;
    default: merkle(rest); break;
  }
  return 0;
}

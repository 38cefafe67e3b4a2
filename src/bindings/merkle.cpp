#include "bindings/merkle.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <unordered_map>

#include "bindings/bmff_hash.hpp"
#include "common/digest.hpp"
#include "common/status_codes.hpp"

namespace quillmar::bindings {

using cbor::CborInt;
using cbor::CborValue;

namespace {

constexpr CborInt kU64Max = static_cast<CborInt>(std::numeric_limits<std::uint64_t>::max());

using cbor::as_u64;

const CborInt* int_key(const CborValue& entry, std::string_view key) {
  const CborValue* v = cbor::cbor_map_get(entry, key);
  return v != nullptr ? v->as_integer() : nullptr;
}

// The entry's own algorithm, else the assertion's; nothing when "alg" is not text.
std::optional<std::string_view> entry_alg(const CborValue& entry, std::string_view fallback) {
  const CborValue* a = cbor::cbor_map_get(entry, "alg");
  if (a == nullptr) return fallback;
  const std::string* t = a->as_text();
  if (t == nullptr) return std::nullopt;
  return std::string_view(*t);
}

bool is_fragment_entry(const CborValue& entry) { return cbor::cbor_map_get(entry, "initHash") != nullptr; }

Bytes slice(Bytes asset, std::uint64_t start, std::uint64_t length) {
  return asset.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(length));
}

struct PlanEntry {
  const CborValue* entry = nullptr;
  std::string_view alg;
  MerkleRow row;
  CborInt unique_id = 0;
  std::uint64_t local_id = 0;
  // What the leaves cover: the mdat box from where its exclusion begins to its end.
  std::uint64_t leaf_start = 0;
  std::uint64_t leaf_len = 0;
  std::optional<std::uint64_t> fixed;
  std::vector<std::uint64_t> sizes;  // variable block sizes, one per leaf
};

struct Ctx {
  const MerkleInputs& in;
  void fail(FailureCode code, std::string text) const { push_failure(in.lists, code, in.url, std::move(text)); }
  void malformed(std::string text) const { fail(sc::kAssertionBmffHashMalformed, std::move(text)); }
};

// Plan failures end the whole check; the text is returned.
std::optional<std::string> plan_chunks(PlanEntry& p, const CborValue& entry) {
  const CborValue* fixed = cbor::cbor_map_get(entry, "fixedBlockSize");
  const CborValue* variable = cbor::cbor_map_get(entry, "variableBlockSizes");
  std::uint64_t chunks = 1;
  if (fixed != nullptr) {
    const CborInt* f = fixed->as_integer();
    if (f == nullptr) return "fixedBlockSize is not an integer";
    if (*f <= 0 || *f > kU64Max) return "fixedBlockSize is not positive";
    p.fixed = static_cast<std::uint64_t>(*f);
    chunks = p.leaf_len / *p.fixed + (p.leaf_len % *p.fixed != 0 ? 1 : 0);
  }
  if (variable != nullptr) {
    const cbor::CborArray* arr = variable->as_array();
    if (arr == nullptr) return "variableBlockSizes is not an array";
    if (arr->empty()) return "variableBlockSizes is empty";
    if (fixed != nullptr) return "fixedBlockSize and variableBlockSizes are mutually exclusive";
    if (arr->size() != p.row.count) return "variableBlockSizes count does not match the merkle count";
    std::uint64_t total = 0;
    p.sizes.reserve(arr->size());
    for (const CborValue& v : *arr) {
      const CborInt* n = v.as_integer();
      if (n == nullptr) return "variableBlockSizes entry is not an integer";
      if (*n < 0 || *n > kU64Max) return "variableBlockSizes entry is not a non-negative integer";
      auto sum = checked_add(total, static_cast<std::uint64_t>(*n));
      if (!sum || *sum > p.leaf_len) return "variableBlockSizes do not tile the mdat payload";
      total = *sum;
      p.sizes.push_back(static_cast<std::uint64_t>(*n));
    }
    if (total != p.leaf_len) return "variableBlockSizes do not tile the mdat payload";
    return std::nullopt;
  }
  if (chunks != p.row.count)
    return "count " + std::to_string(p.row.count) + " does not match " + std::to_string(chunks) + " mdat chunk(s)";
  return std::nullopt;
}

// The row element `index` equals the digest.
bool row_has(const MerkleRow& row, std::uint64_t index, const ByteVec& digest) {
  if (index >= row.row->size()) return false;
  const ByteVec* b = (*row.row)[static_cast<std::size_t>(index)].as_bytes();
  return b != nullptr && *b == digest;
}

// Runs one monolithic tree; a failure ends this tree only.
bool run_tree(const Ctx& c, const PlanEntry& p, const ProofLookup* proofs) {
  const std::uint64_t n = p.row.count;
  std::uint64_t offset = p.leaf_start;
  const std::uint64_t end = p.leaf_start + p.leaf_len;
  const bool leaf_row = p.row.row->size() == n;
  const std::string prefix = "mdat " + std::to_string(p.local_id) + " chunk ";
  for (std::uint64_t i = 0; i < n; ++i) {
    std::uint64_t len = end - offset;
    if (p.fixed) len = std::min(len, *p.fixed);
    if (!p.sizes.empty()) len = p.sizes[static_cast<std::size_t>(i)];
    const ByteVec leaf = *digest_of(p.alg, slice(c.in.asset, offset, len));
    offset += len;
    const std::string at = prefix + std::to_string(i);
    if (leaf_row) {
      if (!row_has(p.row, i, leaf)) {
        c.fail(sc::kAssertionBmffHashMismatch, at + ": merkle leaf hash mismatch");
        return false;
      }
      continue;
    }
    auto found = proofs->find(ProofKey{p.unique_id, static_cast<CborInt>(p.local_id), i});
    if (found == proofs->end()) {
      c.malformed(at + ": auxiliary C2PA merkle box missing");
      return false;
    }
    for (const auto& h : found->second)
      if (h.size() != p.row.width) {
        c.malformed(at + ": merkle proof has the wrong digest width");
        return false;
      }
    auto climbed = merkle_climb(leaf, i, n, found->second, p.row.row->size(), p.alg);
    if (!climbed) {
      c.malformed(at + ": merkle proof inconsistent");
      return false;
    }
    if (!row_has(p.row, climbed->first, climbed->second)) {
      c.fail(sc::kAssertionBmffHashMismatch, at + ": merkle leaf does not derive the stored row hash");
      return false;
    }
  }
  return true;
}

struct FragmentKey {
  CborInt unique_id;
  CborInt local_id;
  bool operator<(const FragmentKey& o) const {
    return unique_id != o.unique_id ? unique_id < o.unique_id : local_id < o.local_id;
  }
};

// The fragments to check, and for those cut from the asset itself what the
// monolithic trees cover.
struct FragmentSet {
  std::span<const Bytes> fragments;
  const formats::BmffFragmentCut* cut = nullptr;     // set when the fragments are the asset's own
  const std::set<std::uint64_t>* covered = nullptr;  // mdat indexes of the asset a monolithic tree covers
};

std::string track_text(CborInt unique_id, CborInt local_id) {
  return "uniqueId=" + cbor::int128_to_string(unique_id) + " localId=" + cbor::int128_to_string(local_id);
}

// Fragments of one file hold every leaf of their tree, in playback order.
bool check_in_file_order(const Ctx& c, const std::map<FragmentKey, const CborValue*>& index,
                         const std::vector<std::optional<std::pair<FragmentKey, std::uint64_t>>>& placed) {
  bool ok = true;
  std::map<FragmentKey, std::pair<std::uint64_t, std::uint64_t>> last;  // location, fragments seen
  for (std::size_t i = 0; i < placed.size(); ++i) {
    if (!placed[i]) continue;
    const auto& [key, location] = *placed[i];
    const std::string track = track_text(key.unique_id, key.local_id);
    auto [at, fresh] = last.try_emplace(key, location, 0);
    if (fresh && location != 0) {
      c.fail(sc::kAssertionBmffHashMismatch, "fragment " + std::to_string(i) +
                                                 ": unexpected discontinuity at playback location " +
                                                 std::to_string(location) + " at the start of " + track);
      ok = false;
    } else if (!fresh && (at->second.first == UINT64_MAX || at->second.first + 1 != location)) {
      c.fail(sc::kAssertionBmffHashMismatch,
             "fragment " + std::to_string(i) + ": unexpected discontinuity at playback location " +
                 std::to_string(location) + " after " + std::to_string(at->second.first) + " for " + track);
      ok = false;
    }
    at->second.first = location;
    ++at->second.second;
  }
  for (const auto& [key, entry] : index) {
    const std::uint64_t count = std::get<MerkleRow>(parse_merkle_entry(*entry, *entry_alg(*entry, c.in.alg))).count;
    auto seen = last.find(key);
    const std::uint64_t held = seen == last.end() ? 0 : seen->second.second;
    if (held == count) continue;
    c.fail(sc::kAssertionBmffHashMismatch, "fragment merkle tree " + track_text(key.unique_id, key.local_id) + ": " +
                                               std::to_string(count) + " leaf hash(es), " + std::to_string(held) +
                                               " fragment(s) in the file");
    ok = false;
  }
  return ok;
}

bool validate_fragment_merkle(const Ctx& c, const cbor::CborArray& entries, const FragmentSet& set) {
  std::map<FragmentKey, const CborValue*> index;
  for (const CborValue& e : entries) {
    if (!is_fragment_entry(e)) continue;
    const FragmentKey key{*int_key(e, "uniqueId"), *int_key(e, "localId")};
    if (!index.emplace(key, &e).second) {
      c.malformed("duplicate fragment merkle entry key");
      return false;
    }
  }
  std::set<ProofKey> seen;
  std::size_t valid = 0;
  const auto& fragments = set.fragments;
  std::vector<std::optional<std::pair<FragmentKey, std::uint64_t>>> placed(fragments.size());
  for (std::size_t i = 0; i < fragments.size(); ++i) {
    const std::string at = "fragment " + std::to_string(i);
    auto boxes = formats::bmff_collect_merkle_boxes(fragments[i]);
    if (!boxes) {
      c.malformed(at + ": not parseable as BMFF");
      continue;
    }
    if (boxes->size() != 1) {
      c.malformed(at + ": expected one auxiliary C2PA merkle box, found " + std::to_string(boxes->size()));
      continue;
    }
    if (const auto* text = std::get_if<std::string_view>(&boxes->front())) {
      c.malformed(at + ": " + std::string(*text));
      continue;
    }
    const auto& box = std::get<formats::MerkleBoxRecord>(boxes->front());
    if (!seen.insert(ProofKey{box.unique_id, box.local_id, box.location}).second) {
      c.fail(sc::kAssertionBmffHashMismatch, at + ": duplicate fragment identity " +
                                                 track_text(box.unique_id, box.local_id) +
                                                 " location=" + std::to_string(box.location));
      return false;
    }
    placed[i] = std::pair{FragmentKey{box.unique_id, box.local_id}, box.location};
    auto found = index.find(FragmentKey{box.unique_id, box.local_id});
    if (found == index.end()) {
      c.malformed(at + ": no merkle entry for " + track_text(box.unique_id, box.local_id));
      continue;
    }
    const CborValue& entry = *found->second;
    const std::string_view alg = *entry_alg(entry, c.in.alg);
    const MerkleRow row = std::get<MerkleRow>(parse_merkle_entry(entry, alg));
    bool widths = true;
    for (const auto& h : box.hashes) widths = widths && h.size() == row.width;
    if (!widths) {
      c.malformed(at + ": merkle proof has the wrong digest width");
      continue;
    }
    // A fragment leaf is the fragment's own top-level hash, box offsets within it included.
    auto leaf = c.in.without_offsets ? formats::bmff_hash_with_exclusions(fragments[i], alg, c.in.exclusions)
                                     : formats::bmff_hash_asset(fragments[i], alg, c.in.exclusions);
    if (!leaf) {
      c.malformed(at + ": BMFF exclusions or hash algorithm are invalid");
      continue;
    }
    // The media the leaf leaves out is bound only by a tree over it.
    auto excluded = formats::bmff_excluded_mdats(fragments[i], c.in.exclusions);
    if (!excluded) {
      c.malformed(at + ": merkle mdat coverage cannot be checked: BMFF exclusions are malformed");
      continue;
    }
    auto uncovered = std::find_if(excluded->begin(), excluded->end(), [&](std::uint64_t k) {
      return set.cut == nullptr || !set.covered->contains(set.cut->mdats_before[i] + k);
    });
    if (uncovered != excluded->end()) {
      c.fail(sc::kAssertionBmffHashMismatch,
             at + ": mdat " + std::to_string(*uncovered) + ": excluded from the hash and covered by no merkle tree");
      continue;
    }
    auto climbed = merkle_climb(leaf.value(), box.location, row.count, box.hashes, row.row->size(), alg);
    if (!climbed) {
      c.malformed(at + ": merkle proof inconsistent with location " + std::to_string(box.location) + " / count " +
                  std::to_string(row.count) + " / row " + std::to_string(row.row->size()));
      continue;
    }
    if (!row_has(row, climbed->first, climbed->second)) {
      c.fail(sc::kAssertionBmffHashMismatch, at + ": merkle leaf does not derive the stored row hash");
      continue;
    }
    ++valid;
  }
  const bool ordered = set.cut == nullptr || check_in_file_order(c, index, placed);
  return valid == fragments.size() && ordered;
}

}  // namespace

std::variant<MerkleRow, std::string_view> parse_merkle_entry(const CborValue& entry, std::string_view alg) {
  const auto width = digest_len_for_alg(alg);
  if (!width) return std::string_view("unsupported merkle hash algorithm");
  const cbor::CborMap* map = entry.as_map();
  if (map == nullptr || map->empty() || int_key(entry, "uniqueId") == nullptr || int_key(entry, "localId") == nullptr)
    return std::string_view("merkle entry is missing integer uniqueId or localId");
  const CborValue* hashes = cbor::cbor_map_get(entry, "hashes");
  const cbor::CborArray* row = hashes != nullptr ? hashes->as_array() : nullptr;
  if (row == nullptr) return std::string_view("merkle entry is missing a hashes row");
  if (row->empty() || row->size() > kMaxMerkleRow)
    return std::string_view("merkle hashes row is empty or exceeds the verifier bound");
  for (const CborValue& h : *row) {
    const ByteVec* b = h.as_bytes();
    if (b == nullptr || b->size() != *width)
      return std::string_view("merkle hashes row contains a non-byte value or wrong digest width");
  }
  auto count = as_u64(cbor::cbor_map_get(entry, "count"));
  if (!count || *count == 0) return std::string_view("merkle count is missing or not positive");
  if (*count < row->size()) return std::string_view("merkle count is smaller than the stored row");
  return MerkleRow{row, *count, *width};
}

std::variant<ProofLookup, std::string_view> collect_aux_merkle_proofs(Bytes asset) {
  auto boxes = formats::bmff_collect_merkle_boxes(asset);
  if (!boxes) return std::string_view("asset not parseable as BMFF");
  ProofLookup out;
  for (auto& e : *boxes) {
    if (const auto* text = std::get_if<std::string_view>(&e)) return *text;
    auto& rec = std::get<formats::MerkleBoxRecord>(e);
    if (!out.emplace(ProofKey{rec.unique_id, rec.local_id, rec.location}, std::move(rec.hashes)).second)
      return std::string_view("duplicate auxiliary C2PA merkle proof key");
  }
  return out;
}

std::optional<std::pair<std::uint64_t, ByteVec>> merkle_climb(const ByteVec& leaf, std::uint64_t index,
                                                              std::uint64_t width,
                                                              const std::vector<ByteVec>& proof,
                                                              std::uint64_t target, std::string_view alg) {
  if (index >= width || target == 0) return std::nullopt;
  ByteVec current = leaf;
  std::size_t used = 0;
  while (width > target) {
    if ((index ^ 1) < width) {
      if (used == proof.size()) return std::nullopt;
      const ByteVec& sibling = proof[used++];
      const bool even = (index & 1) == 0;
      std::vector<Bytes> parts = even ? std::vector<Bytes>{current, sibling} : std::vector<Bytes>{sibling, current};
      auto d = digest_of_slices(alg, parts);
      if (!d) return std::nullopt;
      current = std::move(*d);
    }
    index /= 2;
    width = width / 2 + (width % 2);
  }
  if (width != target || used != proof.size()) return std::nullopt;
  return std::make_pair(index, std::move(current));
}

void validate_bmff_merkle(const MerkleInputs& in) {
  const Ctx c{in};
  const CborValue* merkle = cbor::cbor_map_get(in.assertion, "merkle");
  const cbor::CborArray* entries = merkle != nullptr ? merkle->as_array() : nullptr;
  if (entries == nullptr) return c.malformed("merkle field is not an array");
  if (entries->empty() || entries->size() > kMaxMerkleEntries)
    return c.malformed("merkle entry count is empty or exceeds the verifier bound");

  for (const CborValue& e : *entries) {
    auto alg = entry_alg(e, in.alg);
    if (!alg) return c.malformed("merkle alg is not a string");
    if (!is_supported_hash_alg(*alg))
      return c.fail(sc::kAlgorithmUnsupported,
                    "merkle entry uses unsupported hash algorithm '" + std::string(*alg) + "'");
  }

  // The whole monolithic plan is checked before the first chunk is hashed.
  std::vector<PlanEntry> plan;
  std::size_t fragment_entries = 0;
  bool needs_proofs = false;
  for (const CborValue& e : *entries) fragment_entries += is_fragment_entry(e) ? 1 : 0;
  if (fragment_entries < entries->size()) {
    auto mdats = formats::bmff_mdat_leaf_spans(in.asset, in.exclusions);
    if (!mdats)
      return c.malformed(mdats.error().message == formats::kMsgMatchBounds ? std::string(formats::kMsgMatchBounds)
                                                                           : "asset not parseable as BMFF");
    std::set<std::pair<CborInt, std::uint64_t>> pairs;
    std::set<std::uint64_t> local_ids;
    std::uint64_t payload_total = 0, leaves_total = 0;
    for (const CborValue& e : *entries) {
      if (is_fragment_entry(e)) continue;
      PlanEntry p;
      p.entry = &e;
      p.alg = *entry_alg(e, in.alg);
      auto parsed = parse_merkle_entry(e, p.alg);
      if (auto* text = std::get_if<std::string_view>(&parsed)) return c.malformed(std::string(*text));
      p.row = std::get<MerkleRow>(parsed);
      if (p.row.count > kMaxMonolithicCount) return c.malformed("monolithic merkle leaf count exceeds the verifier bound");
      const CborInt lid = *int_key(e, "localId");
      if (lid < 0 || lid > kU64Max) return c.malformed("monolithic merkle localId is not non-negative");
      p.local_id = static_cast<std::uint64_t>(lid);
      p.unique_id = *int_key(e, "uniqueId");
      if (!pairs.emplace(p.unique_id, p.local_id).second || !local_ids.insert(p.local_id).second)
        return c.malformed("duplicate monolithic merkle tree/localId/layout target for mdat " +
                           std::to_string(p.local_id));
      if (p.local_id >= mdats->size()) return c.malformed("no mdat with index " + std::to_string(p.local_id));
      const auto& span = (*mdats)[static_cast<std::size_t>(p.local_id)];
      if (const auto* text = std::get_if<std::string_view>(&span))
        return c.malformed("mdat " + std::to_string(p.local_id) + ": " + std::string(*text));
      std::tie(p.leaf_start, p.leaf_len) = std::get<std::pair<std::uint64_t, std::uint64_t>>(span);
      if (auto text = plan_chunks(p, e)) return c.malformed(std::move(*text));
      auto pt = checked_add(payload_total, p.leaf_len);
      if (!pt || *pt > kMaxMonolithicPayloadBytes)
        return c.malformed("aggregate monolithic merkle payload bytes exceed the verifier bound");
      payload_total = *pt;
      leaves_total += p.row.count;
      if (leaves_total > kMaxMonolithicLeaves)
        return c.malformed("aggregate monolithic merkle chunks exceed the verifier bound");
      needs_proofs = needs_proofs || p.row.row->size() < p.row.count;
      plan.push_back(std::move(p));
    }
  }

  std::optional<ProofLookup> proofs;
  if (needs_proofs) {
    auto collected = collect_aux_merkle_proofs(in.asset);
    if (auto* text = std::get_if<std::string_view>(&collected)) return c.malformed(std::string(*text));
    proofs = std::move(std::get<ProofLookup>(collected));
  }

  Bytes init = in.asset;
  formats::BmffFragmentCut cut;
  if (fragment_entries > 0) {
    // Fragments given apart are held to the bound of those one file holds:
    // each would otherwise add a finding, even an empty one.
    if (in.fragments.size() > formats::kMaxFileFragments) return c.malformed(std::string(formats::kMsgFragmentCount));
    auto seg = formats::bmff_cut_fragments(in.asset);
    if (!seg) return c.malformed(std::string(seg.error().message));
    cut = std::move(seg).value();
    init = cut.init;
    // The initHash covers only what comes before the first moof: media the
    // initialisation segment carries beside fragments given apart is bound by nothing.
    if (!in.fragments.empty() && !cut.fragments.empty())
      return c.fail(sc::kAssertionBmffHashMismatch,
                    "init segment holds " + std::to_string(cut.fragments.size()) +
                        " fragment(s) of its own that no fragment merkle leaf covers");
  }
  // Fragments given apart are checked as given; else those the asset holds.
  const bool in_file = in.fragments.empty() && !cut.fragments.empty();

  std::unordered_map<std::string_view, ByteVec> init_digests;
  std::size_t plan_at = 0, trees_valid = 0;
  for (const CborValue& e : *entries) {
    if (!is_fragment_entry(e)) {
      trees_valid += run_tree(c, plan[plan_at++], proofs ? &*proofs : nullptr) ? 1 : 0;
      continue;
    }
    const std::string_view alg = *entry_alg(e, in.alg);
    const ByteVec* init_hash = cbor::cbor_map_get(e, "initHash")->as_bytes();
    if (init_hash == nullptr) return c.malformed("merkle initHash is not a byte string");
    auto parsed = parse_merkle_entry(e, alg);
    if (cbor::cbor_map_get(e, "fixedBlockSize") != nullptr || cbor::cbor_map_get(e, "variableBlockSizes") != nullptr ||
        std::holds_alternative<std::string_view>(parsed))
      return c.malformed("merkle row or hash algorithm is malformed");
    if (init_hash->size() != std::get<MerkleRow>(parsed).width)
      return c.malformed("merkle initHash has the wrong digest width");
    auto cached = init_digests.find(alg);
    if (cached == init_digests.end()) {
      auto d = formats::bmff_hash_asset(init, alg, in.exclusions);
      if (!d) return c.malformed("merkle initialization scope or exclusions are malformed");
      cached = init_digests.emplace(alg, std::move(d.value())).first;
    }
    if (cached->second != *init_hash)
      return c.fail(sc::kAssertionBmffHashMismatch, "merkle initHash mismatch: init segment bytes altered");
  }

  if (in_file) {
    // Each fragment is matched on its own: together no more work than the whole file allows.
    auto whole = formats::bmff_exclusion_ranges(in.asset, in.exclusions);
    if (!whole)
      return c.malformed(whole.error().message.empty() ? std::string("asset not parseable as BMFF")
                                                       : std::string(whole.error().message));
  }

  // An mdat the exclusions leave out of the hash is bound only by a tree over
  // it; those of the asset's own fragments are checked with each fragment.
  auto excluded = formats::bmff_excluded_mdats(plan.empty() || in_file ? init : in.asset, in.exclusions);
  if (!excluded) return c.malformed("merkle mdat coverage cannot be checked: BMFF exclusions are malformed");
  std::set<std::uint64_t> covered;
  for (const PlanEntry& p : plan) covered.insert(p.local_id);
  for (std::uint64_t k : *excluded)
    if (!covered.contains(k))
      return c.fail(sc::kAssertionBmffHashMismatch,
                    "mdat " + std::to_string(k) + ": excluded from the hash and covered by no merkle tree");

  if (fragment_entries == 0) {
    if (trees_valid == plan.size() && !in.hashed_uri)
      push_success(in.lists, sc::kAssertionBmffHashMatch, in.url,
                   "monolithic merkle mdat tree(s) valid (" + std::to_string(trees_valid) + " of " +
                       std::to_string(plan.size()) + ")");
    return;
  }
  if (in.fragments.empty() && !in_file) {
    const std::string n = std::to_string(fragment_entries);
    if (!in.hashed_uri)
      push_success(in.lists, sc::kAssertionBmffHashMatch, in.url,
                   "merkle initHash valid over init segment (" + n + " track(s))");
    push_informational(in.lists, sc::kQmBmffHashFragmentsNotEvaluated, in.url,
                       n + " fragment merkle tree(s) not evaluated: fragment files not provided (use stream "
                           "verification)");
    return;
  }
  const FragmentSet set = in_file ? FragmentSet{cut.fragments, &cut, &covered} : FragmentSet{in.fragments};
  if (validate_fragment_merkle(c, *entries, set) && !in.hashed_uri)
    push_success(
        in.lists, sc::kAssertionBmffHashMatch, in.url,
        "merkle initHash and " + std::to_string(set.fragments.size()) + " fragment merkle leaf hash(es) valid");
}

}  // namespace quillmar::bindings

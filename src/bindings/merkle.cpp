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

FragmentKey key_of(const CborValue& entry) { return {*int_key(entry, "uniqueId"), *int_key(entry, "localId")}; }

std::string track_text(const FragmentKey& key) {
  return "uniqueId=" + cbor::int128_to_string(key.unique_id) + " localId=" + cbor::int128_to_string(key.local_id);
}

// The monolithic trees, each planned whole before the first chunk is hashed,
// and the proofs of those that store a higher row.
struct MonolithicPlan {
  std::vector<PlanEntry> trees;
  std::optional<ProofLookup> proofs;
};

// Each fragment's one merkle box, or why it has none to check.
using FragmentProof = std::variant<formats::MerkleBoxRecord, std::string>;

// The fragments a fragment tree is checked with: those given apart, else those
// the asset holds itself, cut from it after its initialisation segment.
struct FragmentScope {
  Bytes init;
  formats::BmffFragmentCut cut;
  bool in_file = false;
  std::vector<FragmentProof> proofs;
  std::map<FragmentKey, std::size_t> named;  // each tree a proof names, with the first fragment that does

  std::span<const Bytes> fragments(const MerkleInputs& in) const {
    return in_file ? std::span<const Bytes>(cut.fragments) : in.fragments;
  }
};

// What the main pass found: the monolithic trees that held, and the fragment
// entries (each one track's tree) with those whose initHash is the init segment's.
struct MainPass {
  std::size_t trees_valid = 0;
  std::size_t fragment_entries = 0;
  std::size_t matched_entries = 0;
  std::set<FragmentKey> declared;
  std::set<FragmentKey> matched;
};

// What the fragments showed: whether every one held, and the playback
// locations whose leaves derived each tree's row.
struct FragmentOutcome {
  bool valid = false;
  std::map<FragmentKey, std::vector<std::uint64_t>> checked;
};

// The "merkle" array, every entry with a supported algorithm; null when not (failure pushed).
const cbor::CborArray* merkle_entries(const Ctx& c) {
  const CborValue* merkle = cbor::cbor_map_get(c.in.assertion, "merkle");
  const cbor::CborArray* entries = merkle != nullptr ? merkle->as_array() : nullptr;
  if (entries == nullptr) {
    c.malformed("merkle field is not an array");
    return nullptr;
  }
  if (entries->empty() || entries->size() > kMaxMerkleEntries) {
    c.malformed("merkle entry count is empty or exceeds the verifier bound");
    return nullptr;
  }
  for (const CborValue& e : *entries) {
    auto alg = entry_alg(e, c.in.alg);
    if (!alg) {
      c.malformed("merkle alg is not a string");
      return nullptr;
    }
    if (!is_supported_hash_alg(*alg)) {
      c.fail(sc::kAlgorithmUnsupported, "merkle entry uses unsupported hash algorithm '" + std::string(*alg) + "'");
      return nullptr;
    }
  }
  return entries;
}

// The plan of every monolithic entry; any failure ends the whole check, and is the text.
std::variant<MonolithicPlan, std::string> plan_monolithic(const Ctx& c, const cbor::CborArray& entries) {
  MonolithicPlan plan;
  if (std::all_of(entries.begin(), entries.end(), is_fragment_entry)) return plan;
  auto mdats = formats::bmff_mdat_leaf_spans(c.in.asset, c.in.exclusions);
  if (!mdats)
    return mdats.error().message == formats::kMsgMatchBounds ? std::string(formats::kMsgMatchBounds)
                                                             : std::string("asset not parseable as BMFF");
  std::set<std::pair<CborInt, std::uint64_t>> pairs;
  std::set<std::uint64_t> local_ids;
  std::uint64_t payload_total = 0, leaves_total = 0;
  bool needs_proofs = false;
  for (const CborValue& e : entries) {
    if (is_fragment_entry(e)) continue;
    PlanEntry p;
    p.entry = &e;
    p.alg = *entry_alg(e, c.in.alg);
    auto parsed = parse_merkle_entry(e, p.alg);
    if (auto* text = std::get_if<std::string_view>(&parsed)) return std::string(*text);
    p.row = std::get<MerkleRow>(parsed);
    if (p.row.count > kMaxMonolithicCount) return "monolithic merkle leaf count exceeds the verifier bound";
    const CborInt lid = *int_key(e, "localId");
    if (lid < 0 || lid > kU64Max) return "monolithic merkle localId is not non-negative";
    p.local_id = static_cast<std::uint64_t>(lid);
    p.unique_id = *int_key(e, "uniqueId");
    if (!pairs.emplace(p.unique_id, p.local_id).second || !local_ids.insert(p.local_id).second)
      return "duplicate monolithic merkle tree/localId/layout target for mdat " + std::to_string(p.local_id);
    if (p.local_id >= mdats->size()) return "no mdat with index " + std::to_string(p.local_id);
    const auto& span = (*mdats)[static_cast<std::size_t>(p.local_id)];
    if (const auto* text = std::get_if<std::string_view>(&span))
      return "mdat " + std::to_string(p.local_id) + ": " + std::string(*text);
    std::tie(p.leaf_start, p.leaf_len) = std::get<std::pair<std::uint64_t, std::uint64_t>>(span);
    if (auto text = plan_chunks(p, e)) return std::move(*text);
    auto pt = checked_add(payload_total, p.leaf_len);
    if (!pt || *pt > kMaxMonolithicPayloadBytes)
      return "aggregate monolithic merkle payload bytes exceed the verifier bound";
    payload_total = *pt;
    leaves_total += p.row.count;
    if (leaves_total > kMaxMonolithicLeaves) return "aggregate monolithic merkle chunks exceed the verifier bound";
    needs_proofs = needs_proofs || p.row.row->size() < p.row.count;
    plan.trees.push_back(std::move(p));
  }
  if (needs_proofs) {
    auto collected = collect_aux_merkle_proofs(c.in.asset);
    if (auto* text = std::get_if<std::string_view>(&collected)) return std::string(*text);
    plan.proofs = std::move(std::get<ProofLookup>(collected));
  }
  return plan;
}

std::vector<FragmentProof> collect_fragment_proofs(std::span<const Bytes> fragments) {
  std::vector<FragmentProof> out;
  out.reserve(fragments.size());
  for (Bytes f : fragments) {
    auto boxes = formats::bmff_collect_merkle_boxes(f);
    if (!boxes)
      out.emplace_back(std::string("not parseable as BMFF"));
    else if (boxes->size() != 1)
      out.emplace_back("expected one auxiliary C2PA merkle box, found " + std::to_string(boxes->size()));
    else if (const auto* text = std::get_if<std::string_view>(&boxes->front()))
      out.emplace_back(std::string(*text));
    else
      out.emplace_back(std::move(std::get<formats::MerkleBoxRecord>(boxes->front())));
  }
  return out;
}

// The initialisation segment and the fragments of a fragment tree; nothing when
// they cannot be had (failure pushed).
std::optional<FragmentScope> scope_fragments(const Ctx& c) {
  const MerkleInputs& in = c.in;
  // Fragments given apart are held to the bound of those one file holds:
  // each would otherwise add a finding, even an empty one.
  if (in.fragments.size() > formats::kMaxFileFragments) {
    c.malformed(std::string(formats::kMsgFragmentCount));
    return std::nullopt;
  }
  auto seg = formats::bmff_cut_fragments(in.asset);
  if (!seg) {
    c.malformed(std::string(seg.error().message));
    return std::nullopt;
  }
  FragmentScope s;
  s.cut = std::move(seg).value();
  s.init = s.cut.init;
  // The initHash covers only what comes before the first moof: media the
  // initialisation segment carries beside fragments given apart is bound by nothing.
  if (!in.fragments.empty() && !s.cut.fragments.empty()) {
    c.fail(sc::kAssertionBmffHashMismatch, "init segment holds " + std::to_string(s.cut.fragments.size()) +
                                               " fragment(s) of its own that no fragment merkle leaf covers");
    return std::nullopt;
  }
  s.in_file = in.fragments.empty() && !s.cut.fragments.empty();
  s.proofs = collect_fragment_proofs(s.fragments(in));
  for (std::size_t i = 0; i < s.proofs.size(); ++i)
    if (const auto* box = std::get_if<formats::MerkleBoxRecord>(&s.proofs[i]))
      s.named.try_emplace(FragmentKey{box->unique_id, box->local_id}, i);
  return s;
}

// A fragment entry's form, then whether its initHash is the init segment's;
// nothing when the form ends the check (failure pushed).
std::optional<bool> init_hash_matches(const Ctx& c, const CborValue& e, Bytes init,
                                      std::unordered_map<std::string_view, ByteVec>& digests) {
  const std::string_view alg = *entry_alg(e, c.in.alg);
  const ByteVec* init_hash = cbor::cbor_map_get(e, "initHash")->as_bytes();
  if (init_hash == nullptr) {
    c.malformed("merkle initHash is not a byte string");
    return std::nullopt;
  }
  auto parsed = parse_merkle_entry(e, alg);
  if (cbor::cbor_map_get(e, "fixedBlockSize") != nullptr || cbor::cbor_map_get(e, "variableBlockSizes") != nullptr ||
      std::holds_alternative<std::string_view>(parsed)) {
    c.malformed("merkle row or hash algorithm is malformed");
    return std::nullopt;
  }
  if (init_hash->size() != std::get<MerkleRow>(parsed).width) {
    c.malformed("merkle initHash has the wrong digest width");
    return std::nullopt;
  }
  auto cached = digests.find(alg);
  if (cached == digests.end()) {
    auto d = formats::bmff_hash_asset(init, alg, c.in.exclusions);
    if (!d) {
      c.malformed("merkle initialization scope or exclusions are malformed");
      return std::nullopt;
    }
    cached = digests.emplace(alg, std::move(d.value())).first;
  }
  return cached->second == *init_hash;
}

// Every entry in array order: each monolithic tree is run, each fragment entry
// matched with the init segment. Nothing when a malformed entry ends the check.
std::optional<MainPass> run_main_pass(const Ctx& c, const cbor::CborArray& entries, const MonolithicPlan& plan,
                                      Bytes init) {
  MainPass pass;
  std::unordered_map<std::string_view, ByteVec> digests;
  std::size_t plan_at = 0;
  for (const CborValue& e : entries) {
    if (!is_fragment_entry(e)) {
      pass.trees_valid += run_tree(c, plan.trees[plan_at++], plan.proofs ? &*plan.proofs : nullptr) ? 1 : 0;
      continue;
    }
    auto matches = init_hash_matches(c, e, init, digests);
    if (!matches) return std::nullopt;
    ++pass.fragment_entries;
    pass.declared.insert(key_of(e));
    if (!*matches) continue;
    ++pass.matched_entries;
    pass.matched.insert(key_of(e));
  }
  return pass;
}

// Each fragment entry is one track's tree, and the init segment one track's:
// it must be the one of every tree a fragment names, and of one tree at least.
bool check_init_tracks(const Ctx& c, const MainPass& pass, const std::map<FragmentKey, std::size_t>& named) {
  if (pass.matched.empty()) {
    c.fail(sc::kAssertionBmffHashMismatch, "merkle initHash mismatch: init segment bytes altered");
    return false;
  }
  for (const auto& [key, at] : named) {
    if (pass.matched.contains(key) || !pass.declared.contains(key)) continue;
    c.fail(sc::kAssertionBmffHashMismatch, "merkle initHash mismatch: the init segment is not the one of " +
                                               track_text(key) + ", which fragment " + std::to_string(at) + " names");
    return false;
  }
  return true;
}

// Fragments of one file hold every leaf of the trees of their init segment, in playback order.
bool check_in_file_order(const Ctx& c, const std::map<FragmentKey, const CborValue*>& index,
                         const std::set<FragmentKey>& matched,
                         const std::vector<std::optional<std::pair<FragmentKey, std::uint64_t>>>& placed) {
  bool ok = true;
  std::map<FragmentKey, std::pair<std::uint64_t, std::uint64_t>> last;  // location, fragments seen
  for (std::size_t i = 0; i < placed.size(); ++i) {
    if (!placed[i]) continue;
    const auto& [key, location] = *placed[i];
    const std::string track = track_text(key);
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
    if (!matched.contains(key)) continue;
    const std::uint64_t count = std::get<MerkleRow>(parse_merkle_entry(*entry, *entry_alg(*entry, c.in.alg))).count;
    auto seen = last.find(key);
    const std::uint64_t held = seen == last.end() ? 0 : seen->second.second;
    if (held == count) continue;
    c.fail(sc::kAssertionBmffHashMismatch, "fragment merkle tree " + track_text(key) + ": " + std::to_string(count) +
                                               " leaf hash(es), " + std::to_string(held) + " fragment(s) in the file");
    ok = false;
  }
  return ok;
}

// One fragment's leaf against the tree its proof names; true when it derives the row.
bool check_fragment(const Ctx& c, const FragmentScope& s, std::size_t i, const formats::MerkleBoxRecord& box,
                    const CborValue& entry, const std::set<std::uint64_t>& covered) {
  const Bytes fragment = s.fragments(c.in)[i];
  const std::string at = "fragment " + std::to_string(i);
  const std::string_view alg = *entry_alg(entry, c.in.alg);
  const MerkleRow row = std::get<MerkleRow>(parse_merkle_entry(entry, alg));
  bool widths = true;
  for (const auto& h : box.hashes) widths = widths && h.size() == row.width;
  if (!widths) {
    c.malformed(at + ": merkle proof has the wrong digest width");
    return false;
  }
  // A fragment leaf is the fragment's own top-level hash, box offsets within it included.
  auto leaf = c.in.without_offsets ? formats::bmff_hash_with_exclusions(fragment, alg, c.in.exclusions)
                                   : formats::bmff_hash_asset(fragment, alg, c.in.exclusions);
  if (!leaf) {
    c.malformed(at + ": BMFF exclusions or hash algorithm are invalid");
    return false;
  }
  // The media the leaf leaves out is bound only by a tree over it.
  auto excluded = formats::bmff_excluded_mdats(fragment, c.in.exclusions);
  if (!excluded) {
    c.malformed(at + ": merkle mdat coverage cannot be checked: BMFF exclusions are malformed");
    return false;
  }
  auto uncovered = std::find_if(excluded->begin(), excluded->end(), [&](std::uint64_t k) {
    return !s.in_file || !covered.contains(s.cut.mdats_before[i] + k);
  });
  if (uncovered != excluded->end()) {
    c.fail(sc::kAssertionBmffHashMismatch,
           at + ": mdat " + std::to_string(*uncovered) + ": excluded from the hash and covered by no merkle tree");
    return false;
  }
  auto climbed = merkle_climb(leaf.value(), box.location, row.count, box.hashes, row.row->size(), alg);
  if (!climbed) {
    c.malformed(at + ": merkle proof inconsistent with location " + std::to_string(box.location) + " / count " +
                std::to_string(row.count) + " / row " + std::to_string(row.row->size()));
    return false;
  }
  if (!row_has(row, climbed->first, climbed->second)) {
    c.fail(sc::kAssertionBmffHashMismatch, at + ": merkle leaf does not derive the stored row hash");
    return false;
  }
  return true;
}

// `covered`: the mdat indexes of the asset that a monolithic tree covers.
// Nothing when a repeated key or identity ends the check at once.
std::optional<FragmentOutcome> validate_fragment_merkle(const Ctx& c, const cbor::CborArray& entries,
                                                        const FragmentScope& s, const std::set<FragmentKey>& matched,
                                                        const std::set<std::uint64_t>& covered) {
  FragmentOutcome out;
  std::map<FragmentKey, const CborValue*> index;
  for (const CborValue& e : entries) {
    if (!is_fragment_entry(e)) continue;
    if (!index.emplace(key_of(e), &e).second) {
      c.malformed("duplicate fragment merkle entry key");
      return std::nullopt;
    }
  }
  std::set<ProofKey> seen;
  std::size_t valid = 0;
  std::vector<std::optional<std::pair<FragmentKey, std::uint64_t>>> placed(s.proofs.size());
  for (std::size_t i = 0; i < s.proofs.size(); ++i) {
    const std::string at = "fragment " + std::to_string(i);
    if (const auto* text = std::get_if<std::string>(&s.proofs[i])) {
      c.malformed(at + ": " + *text);
      continue;
    }
    const auto& box = std::get<formats::MerkleBoxRecord>(s.proofs[i]);
    const FragmentKey key{box.unique_id, box.local_id};
    if (!seen.insert(ProofKey{box.unique_id, box.local_id, box.location}).second) {
      c.fail(sc::kAssertionBmffHashMismatch,
             at + ": duplicate fragment identity " + track_text(key) + " location=" + std::to_string(box.location));
      return std::nullopt;
    }
    placed[i] = std::pair{key, box.location};
    auto found = index.find(key);
    if (found == index.end()) {
      c.malformed(at + ": no merkle entry for " + track_text(key));
      continue;
    }
    if (!check_fragment(c, s, i, box, *found->second, covered)) continue;
    ++valid;
    out.checked[key].push_back(box.location);
  }
  const bool ordered = !s.in_file || check_in_file_order(c, index, matched, placed);
  out.valid = valid == s.proofs.size() && ordered;
  return out;
}

// "2-3, 5" for ascending locations; past a few runs the rest are counted.
std::string runs_text(const std::vector<std::uint64_t>& sorted) {
  constexpr std::size_t kRunsInWords = 8;
  std::string out;
  std::size_t runs = 0;
  for (std::size_t i = 0; i < sorted.size();) {
    std::size_t j = i;
    while (j + 1 < sorted.size() && sorted[j + 1] == sorted[j] + 1) ++j;
    if (runs < kRunsInWords) {
      if (runs > 0) out += ", ";
      out += std::to_string(sorted[i]);
      if (j > i) out += "-" + std::to_string(sorted[j]);
    }
    ++runs;
    i = j + 1;
  }
  if (runs > kRunsInWords) out += " and " + std::to_string(runs - kRunsInWords) + " more run(s)";
  return out;
}

// Fragments given apart may be a part of the stream (a viewer joins late, or
// holds a few): a tree of the init segment they do not cover whole is named
// with the playback locations checked, so that a part is not read as the whole.
void note_partial_trees(const Ctx& c, const cbor::CborArray& entries, const std::set<FragmentKey>& matched,
                        FragmentOutcome& outcome) {
  // No key repeats among the entries here: a repeated one ended the fragment check.
  for (const CborValue& e : entries) {
    if (!is_fragment_entry(e) || !matched.contains(key_of(e))) continue;
    const FragmentKey key = key_of(e);
    const std::uint64_t leaves = std::get<MerkleRow>(parse_merkle_entry(e, *entry_alg(e, c.in.alg))).count;
    auto& checked = outcome.checked[key];
    // Locations are below the count and none repeats, so as many as leaves is the whole tree.
    if (checked.size() == leaves) continue;
    std::sort(checked.begin(), checked.end());
    Json details = Json::object();
    details["uniqueId"] = cbor::cbor_value_to_json(CborValue::integer(key.unique_id));
    details["localId"] = cbor::cbor_value_to_json(CborValue::integer(key.local_id));
    details["checked"] = checked;
    details["leaves"] = leaves;
    const std::string which = checked.empty() ? "no playback location" : "playback location(s) " + runs_text(checked);
    push_informational_with_details(c.in.lists, sc::kQmBmffHashFragmentsPartial, c.in.url,
                                    "fragment merkle tree " + track_text(key) + ": " + which + " of " +
                                        std::to_string(leaves) +
                                        " leaf hash(es) checked; the fragments given do not cover the whole tree",
                                    std::move(details));
  }
}

// An mdat the exclusions leave out of the hash is bound only by a tree over
// it; those of the asset's own fragments are checked with each fragment.
bool check_excluded_mdats(const Ctx& c, Bytes scope, const std::set<std::uint64_t>& covered) {
  auto excluded = formats::bmff_excluded_mdats(scope, c.in.exclusions);
  if (!excluded) {
    c.malformed("merkle mdat coverage cannot be checked: BMFF exclusions are malformed");
    return false;
  }
  for (std::uint64_t k : *excluded)
    if (!covered.contains(k)) {
      c.fail(sc::kAssertionBmffHashMismatch,
             "mdat " + std::to_string(k) + ": excluded from the hash and covered by no merkle tree");
      return false;
    }
  return true;
}

// An init segment given alone: the trees it is the init segment of, and that
// their fragments were not given.
void report_init_alone(const Ctx& c, const MainPass& pass) {
  std::string tracks = std::to_string(pass.fragment_entries) + " track(s)";
  if (pass.matched_entries < pass.fragment_entries) {
    tracks = std::to_string(pass.matched_entries) + " of " + tracks + ":";
    const char* sep = " ";
    for (const FragmentKey& key : pass.matched) {
      tracks += sep + track_text(key);
      sep = ", ";
    }
  }
  if (!c.in.hashed_uri)
    push_success(c.in.lists, sc::kAssertionBmffHashMatch, c.in.url,
                 "merkle initHash valid over init segment (" + tracks + ")");
  push_informational(c.in.lists, sc::kQmBmffHashFragmentsNotEvaluated, c.in.url,
                     std::to_string(pass.matched_entries) +
                         " fragment merkle tree(s) not evaluated: fragment files not provided (use stream "
                         "verification)");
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
  const cbor::CborArray* entries = merkle_entries(c);
  if (entries == nullptr) return;
  auto planned = plan_monolithic(c, *entries);
  if (auto* text = std::get_if<std::string>(&planned)) return c.malformed(std::move(*text));
  const MonolithicPlan& plan = std::get<MonolithicPlan>(planned);

  std::optional<FragmentScope> scope;
  if (std::any_of(entries->begin(), entries->end(), is_fragment_entry)) {
    scope = scope_fragments(c);
    if (!scope) return;
  }
  const Bytes init = scope ? scope->init : in.asset;
  const bool in_file = scope && scope->in_file;

  auto pass = run_main_pass(c, *entries, plan, init);
  if (!pass) return;
  if (scope && !check_init_tracks(c, *pass, scope->named)) return;

  if (in_file) {
    // Each fragment is matched on its own: together no more work than the whole file allows.
    auto whole = formats::bmff_exclusion_ranges(in.asset, in.exclusions);
    if (!whole)
      return c.malformed(whole.error().message.empty() ? std::string("asset not parseable as BMFF")
                                                       : std::string(whole.error().message));
  }
  std::set<std::uint64_t> covered;
  for (const PlanEntry& p : plan.trees) covered.insert(p.local_id);
  if (!check_excluded_mdats(c, plan.trees.empty() || in_file ? init : in.asset, covered)) return;

  if (!scope) {
    if (pass->trees_valid == plan.trees.size() && !in.hashed_uri)
      push_success(in.lists, sc::kAssertionBmffHashMatch, in.url,
                   "monolithic merkle mdat tree(s) valid (" + std::to_string(pass->trees_valid) + " of " +
                       std::to_string(plan.trees.size()) + ")");
    return;
  }
  if (in.fragments.empty() && !in_file) return report_init_alone(c, *pass);
  auto outcome = validate_fragment_merkle(c, *entries, *scope, pass->matched, covered);
  if (!outcome) return;
  if (!in_file) note_partial_trees(c, *entries, pass->matched, *outcome);
  if (outcome->valid && !in.hashed_uri)
    push_success(
        in.lists, sc::kAssertionBmffHashMatch, in.url,
        "merkle initHash and " + std::to_string(scope->proofs.size()) + " fragment merkle leaf hash(es) valid");
}

}  // namespace quillmar::bindings

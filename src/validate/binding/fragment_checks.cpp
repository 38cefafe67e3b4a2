/*
 * Finds the BMFF hash assertion that covers separate fragments and checks that each track's
 * fragments follow one another in playback order. check_fragment_continuity takes its label from
 * find_bmff_hash_assertion and reports nothing when there is none, since its failures carry that
 * assertion's URI. count_fragment_stores stands apart and only adds up a count taken per fragment.
 */
#include "validate/binding/fragment_checks.hpp"

#include <algorithm>
#include <map>

#include "bindings/binding_kinds.hpp"
#include "cbor/cbor.hpp"
#include "common/status_codes.hpp"
#include "formats/bmff_exclusions.hpp"
#include "jumbf/uri.hpp"

namespace quillmar::validate {

namespace {

// One entry with initHash is enough; the others need not have it. Content that does not decode
// within the node budget counts as declaring no tree.
bool declares_fragment_tree(Bytes content) {
  std::uint64_t budget = cbor::CBOR_NODE_BUDGET;
  auto v = cbor::decode_cbor_slice(content, budget);
  if (!v || !v->is_map()) return false;
  const cbor::CborValue* merkle = cbor::cbor_map_get(*v, "merkle");
  const cbor::CborArray* entries = merkle != nullptr ? merkle->as_array() : nullptr;
  if (entries == nullptr || entries->empty()) return false;
  return std::any_of(entries->begin(), entries->end(), [](const cbor::CborValue& e) {
    return e.is_map() && cbor::cbor_map_get(e, "initHash") != nullptr;
  });
}

}  // namespace

std::optional<std::string> find_bmff_hash_assertion(const jumbf::Manifest& active) {
  for (const auto& c : active.contents) {
    const bindings::BindingKind* kind = bindings::binding_kind(c.label);
    // Legacy kinds are passed over even when their checker is BmffHash.
    if (kind == nullptr || kind->checker != bindings::BindingChecker::BmffHash || kind->legacy) continue;
    if (declares_fragment_tree(c.payload)) return c.label;
  }
  return std::nullopt;
}

std::size_t count_fragment_stores(const std::vector<Bytes>& fragments) {
  std::size_t n = 0;
  for (Bytes f : fragments) n += formats::bmff_count_fragment_stores(f);
  return n;
}

bool check_fragment_continuity(StatusLists& lists, const jumbf::Manifest& active, const std::vector<Bytes>& fragments,
                               const std::vector<std::uint64_t>& seek_positions) {
  if (fragments.empty()) return false;
  const auto label = find_bmff_hash_assertion(active);
  if (!label) return false;
  const std::string url = jumbf::assertion_uri(active.label, *label);
  std::map<std::pair<cbor::CborInt, cbor::CborInt>, std::uint64_t> last;
  bool any = false;
  for (std::size_t i = 0; i < fragments.size(); ++i) {
    // A seek forgets the last location of every track, so the fragment at that index may start
    // anywhere. The positions must be sorted ascending for the binary search.
    if (std::binary_search(seek_positions.begin(), seek_positions.end(), static_cast<std::uint64_t>(i))) last.clear();
    auto boxes = formats::bmff_collect_merkle_boxes(fragments[i]);
    // A fragment without exactly one Merkle box leaves last untouched, so the next usable fragment
    // is compared with the one before it.
    if (!boxes || boxes->size() != 1) continue;
    const auto* rec = std::get_if<formats::MerkleBoxRecord>(&boxes->front());
    if (rec == nullptr) continue;
    const auto key = std::make_pair(rec->unique_id, rec->local_id);
    auto found = last.find(key);
    if (found != last.end()) {
      const std::uint64_t p = found->second;
      // After location 4 only 5 continues the track. The UINT64_MAX test comes first because p + 1
      // would wrap to 0 and let a restart at 0 pass.
      if (p == UINT64_MAX || p + 1 != rec->location) {
        push_failure(lists, sc::kAssertionBmffHashMismatch, url,
                     "fragment " + std::to_string(i) + ": unexpected discontinuity at playback location " +
                         std::to_string(rec->location) + " after " + std::to_string(p) + " for uniqueId=" +
                         cbor::int128_to_string(rec->unique_id) + " localId=" + cbor::int128_to_string(rec->local_id));
        any = true;
      }
    }
    // Stored after a break too, so locations 1, 5, 6 give one failure and not two.
    last[key] = rec->location;
  }
  return any;
}

}  // namespace quillmar::validate

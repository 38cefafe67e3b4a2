/*
 * Judges whether the bytes of an asset, and of its fragments, match a BMFF hash assertion, and
 * appends the verdict to the caller's status lists. The exclusion list is parsed first, since the
 * later steps work from it. Next the excluded ranges are tested for data hidden in C2PA uuid
 * boxes, which the digest could not reveal. Then the top-level digest is compared, and with a
 * merkle member the trees are validated after it. A failure found before the trees ends the check,
 * so the order of the steps decides which problem is reported.
 */
#include "bindings/bmff_hash.hpp"

#include <algorithm>
#include <limits>

#include "bindings/exclusions.hpp"
#include "bindings/merkle.hpp"
#include "common/status_codes.hpp"

namespace quillmar::bindings {

using cbor::CborInt;
using cbor::CborValue;
using formats::BmffExclusion;

namespace {

using cbor::as_u64;

// An explicit CBOR null counts as absent, so an optional field set to null keeps its default
// instead of being refused.
bool present(const CborValue* v) { return v != nullptr && !v->is_null(); }

bool nonempty_map(const CborValue& v) { return v.as_map() != nullptr && !v.as_map()->empty(); }

// An entry without initHash counts as monolithic, and one entry with it is enough to return false.
// A missing or empty list also gives false, so the closing test in check_bmff_hash does not apply
// to it.
bool only_monolithic_entries(const CborValue& merkle) {
  const cbor::CborArray* entries = merkle.as_array();
  if (entries == nullptr || entries->empty()) return false;
  for (const CborValue& e : *entries)
    if (cbor::cbor_map_get(e, "initHash") != nullptr) return false;
  return true;
}

// Where the exclusions leave unhashed bytes of a C2PA uuid box of `bytes`
// other than the store checked (past the offset field before it) and zeros,
// and whether that box holds the store. A box walk or a matching that fails is
// left to the digest, which reports it.
struct HiddenData {
  std::uint64_t at = 0;
  bool beside_store = false;
};
// Intersects the suspect parts of the store boxes with the ranges the exclusions leave out, then
// looks for the first byte there that is not padding. An empty result covers both nothing found
// and a walk or matching that failed.
std::optional<HiddenData> hidden_in_store_boxes(Bytes bytes, const std::vector<BmffExclusion>& exclusions,
                                                bool store_embedded) {
  auto boxes = formats::bmff_store_boxes(bytes);
  if (!boxes) return std::nullopt;
  std::vector<ExclusionRange> suspects;  // in file order
  for (const formats::BmffStoreBox& b : boxes.value()) {
    // In the box that holds the embedded store just the bytes around the store are suspect. With a
    // store given apart, the whole content of each box is, even if the box holds some store.
    if (store_embedded && b.holds_store) {
      for (const formats::CarrierRange& r : formats::bytes_beside_store(b)) suspects.push_back({r.offset, r.length});
    } else if (b.content < b.end) {
      suspects.push_back({b.content, b.end - b.content});
    }
  }
  // Only a box with data in it can hide any: most assets need no matching of their own for this.
  if (!first_non_padding(bytes, suspects)) return std::nullopt;
  auto ranges = formats::bmff_exclusion_ranges(bytes, exclusions);
  if (!ranges) return std::nullopt;
  const std::vector<formats::ByteRange>& excluded = ranges.value().excluded;  // merged, ascending
  std::vector<ExclusionRange> hidden;
  // Both lists ascend, so k moves forward over ranges that end at or before the current suspect's
  // start. The inner loop uses its own index because one excluded range can reach into the next
  // suspect as well.
  std::size_t k = 0;
  for (const ExclusionRange& s : suspects) {
    const std::uint64_t end = s.start + s.length;
    while (k < excluded.size() && excluded[k].second <= s.start) ++k;
    // With a suspect [100, 200) and excluded ranges [50, 120) and [150, 300), this records [100,
    // 120) and [150, 200).
    for (std::size_t j = k; j < excluded.size() && excluded[j].first < end; ++j) {
      const std::uint64_t from = std::max(s.start, excluded[j].first), to = std::min(end, excluded[j].second);
      if (from < to) hidden.push_back({from, to - from});
    }
  }
  // The earlier search covered all suspect bytes; this one is limited to those the exclusions
  // drop, since data that stays hashed is not hidden.
  const auto at = first_non_padding(bytes, hidden);
  if (!at) return std::nullopt;
  const auto in_box = std::find_if(boxes.value().begin(), boxes.value().end(), [&](const formats::BmffStoreBox& b) {
    return b.start <= *at && *at < b.end;
  });
  return HiddenData{*at, store_embedded && in_box != boxes.value().end() && in_box->holds_store};
}

// Why the exclusions hide data in a C2PA uuid box of the asset or of a fragment, if they do.
std::optional<std::string> hidden_store_box_data(const BmffHashInputs& in, const std::vector<BmffExclusion>& exclusions) {
  const auto why = [&](const HiddenData& h, std::string_view where) {
    const std::string_view holds = h.beside_store      ? ", beside the manifest store it holds"
                                   : in.store_embedded ? ", and holds no readable manifest store"
                                                       : ", and the asset holds no readable manifest store";
    return std::string(kStoreBoxNotPadding) + std::to_string(h.at) + std::string(where) + std::string(holds);
  };
  // The first finding ends the search, with the asset before the fragments. An offset in a
  // fragment counts from that fragment's start, so the message carries its index.
  if (auto h = hidden_in_store_boxes(in.asset, exclusions, in.store_embedded)) return why(*h, "");
  for (std::size_t i = 0; i < in.fragments.size(); ++i)
    if (auto h = hidden_in_store_boxes(in.fragments[i], exclusions, in.store_embedded))
      return why(*h, " of fragment " + std::to_string(i));
  return std::nullopt;
}

}  // namespace

// Gives either the complete list or the first reason for refusing it; a partly read list is not
// returned. The reasons are string literals, so the returned view stays valid after this call.
std::variant<std::vector<BmffExclusion>, std::string_view> parse_bmff_exclusions(const CborValue& assertion) {
  const CborValue* list = nonempty_map(assertion) ? cbor::cbor_map_get(assertion, "exclusions") : nullptr;
  const cbor::CborArray* arr = list != nullptr ? list->as_array() : nullptr;
  if (arr == nullptr) return std::string_view("BMFF hash assertion has no exclusions array");
  if (arr->empty()) return std::string_view("BMFF exclusion list is empty");
  if (arr->size() > kMaxBmffExclusions) return std::string_view("BMFF exclusion list exceeds the verifier cap");

  std::vector<BmffExclusion> out;
  out.reserve(arr->size());
  // These totals run over the whole list, so many small exclusions meet the same caps as one large
  // one.
  std::uint64_t data_count = 0, data_bytes = 0, subset_count = 0;
  for (const CborValue& el : *arr) {
    BmffExclusion ex;
    const CborValue* xpath = nonempty_map(el) ? cbor::cbor_map_get(el, "xpath") : nullptr;
    const std::string* xp = xpath != nullptr ? xpath->as_text() : nullptr;
    if (xp == nullptr || xp->empty()) return std::string_view("BMFF exclusion is missing xpath");
    if (xp->size() > formats::kXpathMaxBytes) return std::string_view("BMFF exclusion xpath exceeds the verifier cap");
    ex.xpath = *xp;

    if (const CborValue* v = cbor::cbor_map_get(el, "length"); present(v)) {
      auto n = as_u64(v);
      if (!n) return std::string_view("BMFF exclusion length is invalid");
      ex.length = *n;
    }
    if (const CborValue* v = cbor::cbor_map_get(el, "version"); present(v)) {
      auto n = as_u64(v);
      // The field is stored in eight bits; without the range test 256 would be cut to 0 by the
      // cast.
      if (!n || *n > 255) return std::string_view("BMFF exclusion version is invalid");
      ex.version = static_cast<std::uint8_t>(*n);
    }
    if (const CborValue* v = cbor::cbor_map_get(el, "flags"); present(v)) {
      const ByteVec* b = v->as_bytes();
      if (b == nullptr || b->size() != 3) return std::string_view("BMFF exclusion flags must be a three-byte string");
      // Big-endian: the bytes 01 02 03 become 0x010203.
      ex.flags = (std::uint32_t{(*b)[0]} << 16) | (std::uint32_t{(*b)[1]} << 8) | (*b)[2];
    }
    if (const CborValue* v = cbor::cbor_map_get(el, "exact"); present(v)) {
      const bool* b = v->as_bool();
      if (b == nullptr) return std::string_view("BMFF exclusion exact field is not a boolean");
      // Depends on flags having been read above, so the two blocks cannot swap places.
      if (!ex.flags) return std::string_view("BMFF exclusion exact field requires flags");
      ex.exact = *b;
    }
    if (const CborValue* v = cbor::cbor_map_get(el, "data"); present(v)) {
      const cbor::CborArray* d = v->as_array();
      if (d == nullptr) return std::string_view("BMFF exclusion data field is not an array");
      if (d->empty()) return std::string_view("BMFF exclusion data field is empty");
      if (data_count + d->size() > formats::kMaxDataEntries)
        return std::string_view("BMFF exclusion data qualifiers exceed the verifier cap");
      data_count += d->size();
      for (const CborValue& entry : *d) {
        const CborValue* value = nonempty_map(entry) ? cbor::cbor_map_get(entry, "value") : nullptr;
        const ByteVec* bytes = value != nullptr ? value->as_bytes() : nullptr;
        if (bytes == nullptr) return std::string_view("BMFF exclusion data value is invalid");
        data_bytes += bytes->size();
        if (data_bytes > formats::kMaxDataBytes)
          return std::string_view("BMFF exclusion data bytes exceed the verifier cap");
        auto offset = as_u64(cbor::cbor_map_get(entry, "offset"));
        if (!offset) return std::string_view("BMFF exclusion data offset is invalid");
        ex.data.push_back({*offset, *bytes});
      }
    }
    if (const CborValue* v = cbor::cbor_map_get(el, "subset"); present(v)) {
      const cbor::CborArray* s = v->as_array();
      if (s == nullptr) return std::string_view("BMFF exclusion subset field is not an array");
      if (s->empty()) return std::string_view("BMFF exclusion subset field is empty");
      if (subset_count + s->size() > formats::kMaxSubsetEntries)
        return std::string_view("BMFF exclusion subsets exceed the verifier cap");
      subset_count += s->size();
      std::optional<std::uint64_t> previous_end;
      for (std::size_t i = 0; i < s->size(); ++i) {
        const CborValue& entry = (*s)[i];
        auto offset = as_u64(entry.as_map() != nullptr ? cbor::cbor_map_get(entry, "offset") : nullptr);
        if (!offset) return std::string_view("BMFF exclusion subset offset is invalid");
        auto length = as_u64(cbor::cbor_map_get(entry, "length"));
        if (!length) return std::string_view("BMFF exclusion subset length is invalid");
        // The lengths 8, 0 pass, while 0, 8 are refused at the first entry.
        if (*length == 0 && i + 1 != s->size())
          return std::string_view("only the final BMFF exclusion subset may have zero length");
        // Subsets may touch: after offset 0 and length 8, an offset of 8 passes and 7 is refused.
        if (previous_end && *offset < *previous_end)
          return std::string_view("BMFF exclusion subsets overlap or are not sorted");
        // An end past 64 bits is held at the maximum. Wrapped round, it would be a small number
        // and let a later overlapping subset pass.
        previous_end = checked_add(*offset, *length).value_or(std::numeric_limits<std::uint64_t>::max());
        ex.subset.push_back({*offset, *length});
      }
    }
    out.push_back(std::move(ex));
  }
  return out;
}

bool has_additional_bmff_exclusions(const std::vector<BmffExclusion>& exclusions, bool merkle_present) {
  // For "/mdat" this accepts "/mdat" and "/mdat[1]", but not "/mdat/x" or "/mdatx".
  auto exactly_or_indexed = [](std::string_view x, std::string_view top) {
    return x == top || (x.size() > top.size() && x.starts_with(top) && x[top.size()] == '[');
  };
  for (const auto& ex : exclusions) {
    const std::string_view x = ex.xpath;
    if (x == "/uuid") continue;
    // The path is matched as text: one of the three spellings has to occur in it, so "/uuid[1]"
    // counts as additional.
    if (x.starts_with("/uuid[") && (x.find("type=c2pa") != std::string_view::npos ||
                                    x.find("type='c2pa'") != std::string_view::npos ||
                                    x.find("type=\"c2pa\"") != std::string_view::npos))
      continue;
    if (exactly_or_indexed(x, "/ftyp") || exactly_or_indexed(x, "/mfra")) continue;
    if (merkle_present && exactly_or_indexed(x, "/mdat")) continue;
    return true;
  }
  return false;
}

void check_bmff_hash(const BmffHashInputs& in) {
  StatusLists& lists = in.lists;
  auto parsed = parse_bmff_exclusions(in.assertion);
  if (auto* text = std::get_if<std::string_view>(&parsed)) {
    push_failure(lists, sc::kAssertionBmffHashMalformed, in.url, std::string(*text));
    return;
  }
  const auto& exclusions = std::get<std::vector<BmffExclusion>>(parsed);
  const CborValue* merkle = cbor::cbor_map_get(in.assertion, "merkle");
  const CborValue* hash_value = cbor::cbor_map_get(in.assertion, "hash");
  const ByteVec* hash = hash_value != nullptr ? hash_value->as_bytes() : nullptr;

  if (has_additional_bmff_exclusions(exclusions, merkle != nullptr))
    push_informational(lists, sc::kAssertionBmffHashAdditionalExclusionsPresent, in.url,
                       "BMFF hash assertion contains optional or additional exclusions");
  if (hash == nullptr && merkle == nullptr) {
    push_failure(lists, sc::kAssertionBmffHashMalformed, in.url, "hard-binding assertion missing hash");
    return;
  }
  // Runs before the digest because excluded bytes do not enter it: a matching hash would say
  // nothing about data placed there.
  if (auto why = hidden_store_box_data(in, exclusions)) {
    push_failure(lists, sc::kAssertionBmffHashMismatch, in.url, std::move(*why));
    return;
  }
  if (merkle == nullptr || hash != nullptr) {
    auto digest = in.without_offsets ? formats::bmff_hash_with_exclusions(in.asset, in.alg, exclusions)
                                     : formats::bmff_hash_asset(in.asset, in.alg, exclusions);
    if (merkle == nullptr) {
      // Past the verifier's bound the bytes were not compared, so this is not reported as a
      // mismatch. Other digest errors fall to the branch below and are.
      if (!digest && formats::bmff_past_verifier_bound(digest.error())) {
        push_failure(lists, sc::kAssertionBmffHashMalformed, in.url,
                     "asset hash not checked: " + std::string(digest.error().message));
      } else if (!digest || hash == nullptr || digest.value() != *hash) {
        push_failure(lists, sc::kAssertionBmffHashMismatch, in.url, "asset hash mismatch");
      } else if (!in.hashed_uri) {
        push_success(lists, sc::kAssertionBmffHashMatch, in.url, "asset hash valid");
      }
      return;
    }
    // With trees present a good top-level digest adds no success entry here; the trees still have
    // to be checked.
    if (!digest) {
      push_failure(lists, sc::kAssertionBmffHashMalformed, in.url, "BMFF top-level hash or exclusions are malformed");
      return;
    }
    if (digest.value() != *hash) {
      push_failure(lists, sc::kAssertionBmffHashMismatch, in.url, "BMFF top-level hash mismatch");
      return;
    }
  }
  // Marks where the entries of the tree check begin, so they can be withdrawn below without
  // touching successes added by earlier checks.
  const std::size_t s0 = lists.success.size();
  validate_bmff_merkle(
      {in.assertion, in.alg, exclusions, in.asset, in.fragments, in.url, in.hashed_uri, lists, in.without_offsets});
  // Monolithic trees cover only the mdat payloads they name; without a
  // top-level hash every other box (moov among them) would go unchecked.
  if (hash == nullptr && only_monolithic_entries(*merkle)) {
    lists.success.resize(s0);
    push_failure(lists, sc::kAssertionBmffHashMalformed, in.url,
                 "monolithic merkle trees without a top-level hash leave the boxes outside the mdat payloads unbound");
  }
}

}  // namespace quillmar::bindings

/*
 * Gathers what a claim refers to and prepares it for the later checks. The collector counts
 * references first, then walks the claim's lists and generator icons, adds up digest work from box
 * sizes, and last decodes each labelled assertion once under a shared node budget; each stage can
 * stop the costlier one after it. The lookup and the hard binding summary read the collected
 * result without decoding again. The digest cache is separate state that remembers digests,
 * relationships and label lookups by the address of the data, so that data must stay in place
 * while the cache is used.
 */
#include "validate/refs/claim_refs.hpp"

#include <algorithm>
#include <functional>
#include <tuple>

#include "bindings/binding_kinds.hpp"
#include "common/instance_label.hpp"
#include "jumbf/jumbf.hpp"
#include "common/json_input.hpp"
#include "validate/refs/refs.hpp"

namespace quillmar::validate {

static_assert(MAX_JSON_NODES == cbor::CBOR_NODE_BUDGET, "a JSON assertion and its CBOR twin are bounded alike");

namespace {

// The icon counts towards the reference bound only when it points into a
// manifest store.
bool icon_counts(const CborValue* icon) {
  if (icon == nullptr || !icon->is_map()) return false;
  auto url = cbor_map_get_text(*icon, "url");
  return url && jumbf::is_jumbf_uri(*url);
}

// A v2 claim has one generator info map, an earlier one an array of maps; a value of the wrong
// shape yields no icon. The pointers lead into the claim, which must outlive them.
std::vector<const CborValue*> generator_icons(const CborValue& claim, bool is_v2) {
  std::vector<const CborValue*> icons;
  const CborValue* info = cbor::cbor_map_get(claim, "claim_generator_info");
  if (info == nullptr) return icons;
  if (is_v2) {
    if (info->is_map()) {
      if (const CborValue* icon = cbor::cbor_map_get(*info, "icon")) icons.push_back(icon);
    }
  } else if (const auto* arr = info->as_array()) {
    for (const auto& el : *arr) {
      if (!el.is_map()) continue;
      if (const CborValue* icon = cbor::cbor_map_get(el, "icon")) icons.push_back(icon);
    }
  }
  return icons;
}

// The order matters: references are kept in it, and of two entries with one label the created one
// wins over the gathered one.
std::vector<std::string_view> list_keys(bool is_v2) {
  if (is_v2) return {kListCreated, kListGathered};
  return {kListAssertions};
}

// A hash seen in the claim's lists, kept so that an icon repeating it can be dropped. An absent
// algorithm equals only another absent one; no default is filled in.
struct RememberedHash {
  std::string label;
  std::optional<std::string> alg;
  ByteVec hash;
  bool operator==(const RememberedHash&) const = default;
};

bool is_multi_asset_label(std::string_view label) {
  const bindings::BindingKind* kind = bindings::binding_kind(label);
  return kind != nullptr && kind->checker == bindings::BindingChecker::MultiAssetHash;
}

std::optional<std::string> alg_text(const CborValue& map) {
  auto a = cbor_map_get_text(map, "alg");
  if (!a) return std::nullopt;
  return std::string(*a);
}

// The span of the last record with a label, over records borrowed from the
// manifest: one sorted array in place of a node per label.
class SpanByLabel {
 public:
  // The member pointer lets one class index both superboxes and payloads. Rows hold views of the
  // labels, so the records must outlive the index.
  template <typename Record>
  SpanByLabel(const std::vector<Record>& records, Bytes Record::*span) {
    rows_.reserve(records.size());
    for (const auto& r : records) rows_.push_back({r.label, rows_.size(), r.*span});
    // Record order breaks ties, so the last of a label ends its run.
    std::sort(rows_.begin(), rows_.end(), [](const Row& a, const Row& b) {
      return a.label < b.label || (a.label == b.label && a.order < b.order);
    });
  }

  std::optional<Bytes> find(std::string_view label) const {
    // The search lands just past the run of the label, so the row before it is the last record.
    // With rows a, b (order 1), b (order 3), c, a search for b stops at c and steps back to order
    // 3. The test against begin covers an empty index and a label sorting before all rows.
    auto it = std::upper_bound(rows_.begin(), rows_.end(), label,
                               [](std::string_view l, const Row& row) { return l < row.label; });
    if (it == rows_.begin() || (it - 1)->label != label) return std::nullopt;
    return (it - 1)->span;
  }

 private:
  struct Row {
    std::string_view label;
    std::size_t order;
    Bytes span;
  };
  std::vector<Row> rows_;
};

}  // namespace

// The compound content label counts only on request, and its numbered instances count with it.
bool is_hard_binding_label(std::string_view label, bool include_compound) {
  const bindings::BindingKind* kind = bindings::binding_kind(label);
  if (kind != nullptr && kind->primary) return true;
  return include_compound && label_is_instance_of(label, kCompoundContentLabel);
}

// The collected flag keeps its default here, while a finished collection sets it to true.
ClaimReferences claim_references_over_bound() { return ClaimReferences{}; }

ClaimReferences collect_claim_assertion_refs(const jumbf::Manifest& manifest, const CborValue& claim,
                                             bool is_v2) {
  const auto keys = list_keys(is_v2);

  // Count before anything is allocated.
  std::uint64_t total = 0;
  // Malformed elements count too, since the size of the array is taken. Three created and two
  // gathered entries with an icon at a web address give 5; the same icon with a JUMBF URI gives 6.
  for (auto key : keys) {
    const CborValue* list = cbor::cbor_map_get(claim, key);
    if (list != nullptr && list->is_array()) total += list->as_array()->size();
  }
  {
    const CborValue* info = cbor::cbor_map_get(claim, "claim_generator_info");
    if (info != nullptr) {
      if (is_v2) {
        if (info->is_map() && icon_counts(cbor::cbor_map_get(*info, "icon"))) ++total;
      } else if (const auto* arr = info->as_array()) {
        for (const auto& el : *arr)
          if (el.is_map() && icon_counts(cbor::cbor_map_get(el, "icon"))) ++total;
      }
    }
  }
  if (total > MAX_CLAIM_REFERENCES) return claim_references_over_bound();

  ClaimReferences refs;
  refs.references.reserve(static_cast<std::size_t>(total));
  // Only an icon is compared with the hashes of the lists.
  const std::vector<const CborValue*> icons = generator_icons(claim, is_v2);
  std::vector<RememberedHash> remembered;

  for (auto key : keys) {
    const CborValue* list = cbor::cbor_map_get(claim, key);
    if (list == nullptr || !list->is_array()) continue;
    for (const auto& el : *list->as_array()) {
      std::optional<std::string> label;
      if (el.is_map()) {
        if (auto url = cbor_map_get_text(el, "url")) {
          if (auto l = assertion_label_from_uri(*url, manifest.label)) label = std::string(*l);
        }
      }
      if (label) {
        // This comes before the duplicate test on purpose: a hard binding listed twice is then
        // counted twice in the summary, although just one reference is kept.
        if (is_hard_binding_label(*label, true) || is_multi_asset_label(*label)) refs.binding_labels.push_back(*label);
        // The set spans both lists, so a label in created and again in gathered is a duplicate.
        // The first entry stays, and the later one leaves neither a reference nor a remembered
        // hash.
        if (!refs.declared_labels.insert(*label).second) {
          if (!refs.first_duplicate_label) refs.first_duplicate_label = *label;
          continue;
        }
        refs.referenced_labels.insert(*label);
        if (const auto* h = icons.empty() ? nullptr : cbor_map_get_bytes(el, "hash"))
          remembered.push_back({*label, alg_text(el), *h});
      }
      // An element without a usable label is still kept, so a later check can see it. The
      // reference points into the claim, which must outlive the result.
      refs.references.push_back(ClaimReference{key, &el, std::move(label)});
    }
  }

  for (const CborValue* icon : icons) {
    std::optional<std::string_view> url;
    if (cbor_is_nonempty_map(*icon)) url = cbor_map_get_text(*icon, "url");
    if (!url) {
      refs.references.push_back(ClaimReference{kListIcon, icon, std::nullopt});
      continue;
    }
    auto l = assertion_label_from_uri(*url, manifest.label);
    if (!l) {
      // A JUMBF URI that gives no label for this manifest is kept without one; any other address
      // is dropped, as it does not point into a store.
      if (jumbf::is_jumbf_uri(*url)) refs.references.push_back(ClaimReference{kListIcon, icon, std::nullopt});
      continue;
    }
    std::string label(*l);
    // The label is not added to the declared ones, so an assertion reached through an icon alone
    // still ends up among the undeclared labels.
    refs.referenced_labels.insert(label);
    if (const auto* h = cbor_map_get_bytes(*icon, "hash")) {
      RememberedHash mine{label, alg_text(*icon), *h};
      bool seen = false;
      for (const auto& r : remembered)
        if (r == mine) { seen = true; break; }
      // Label, algorithm and hash all match a list entry, so the icon adds nothing new. With a
      // different hash, or none, it stays a reference of its own.
      if (seen) continue;
    }
    refs.references.push_back(ClaimReference{kListIcon, icon, std::move(label)});
  }

  const SpanByLabel boxes(manifest.assertions, &jumbf::AssertionBox::superbox);
  const SpanByLabel payloads(manifest.contents, &jumbf::AssertionContent::payload);

  // Digest work from lengths alone, before any byte is hashed or decoded.
  refs.within_digest_bound = true;
  for (const auto& label : refs.referenced_labels) {
    std::uint64_t add = 0;
    // The superbox counts twice and the payload once: sizes of 1000 and 900 add 2900. A label
    // without a box or payload adds nothing for it.
    if (auto box = boxes.find(label)) add = 2 * static_cast<std::uint64_t>(box->size());
    if (auto payload = payloads.find(label)) add += payload->size();
    auto sum = checked_add(refs.digest_work, add);
    if (!sum || *sum > MAX_AGGREGATE_DIGEST_WORK) {
      refs.within_digest_bound = false;
      // Past the limit the total that broke it is recorded; on overflow there is no such total,
      // and the last valid one stays.
      if (sum) refs.digest_work = *sum;
      break;
    }
    refs.digest_work = *sum;
  }

  std::uint64_t budget = MAX_AGGREGATE_DECODED_NODES;
  for (const auto& r : refs.references) {
    // Several references may share a label, as a list entry and an icon can; the first one decodes
    // it for all.
    if (!r.label || refs.decoded.count(*r.label) != 0) continue;
    DecodedAssertion entry;
    entry.superbox = boxes.find(*r.label);
    entry.content = payloads.find(*r.label);
    // Once either limit is hit, the remaining labels still get an entry with their spans but no
    // value.
    const bool decodable = refs.within_digest_bound && !refs.node_budget_exceeded;
    if (decodable && !entry.content && entry.superbox) {
      // A CBOR or JSON assertion without its content box holds nothing the
      // checks could read: left unsaid, every check of it would pass in silence.
      switch (jumbf::assertion_content_kind(manifest, *r.label)) {
        case jumbf::ContentKind::Cbor: refs.cbor_failed_labels.push_back(*r.label); break;
        case jumbf::ContentKind::Json: refs.json_failed_labels.push_back(*r.label); break;
        case jumbf::ContentKind::Other: break;
      }
    } else if (decodable && entry.content) {
      if (jumbf::assertion_content_kind(manifest, *r.label) == jumbf::ContentKind::Json) {
        auto doc = parse_json_document(as_text(*entry.content));
        if (!doc) {
          // This limit belongs to one document, so the other assertions are still decoded. Running
          // out of the shared budget below stops decoding for all that follow.
          if (doc.error() == JsonInputError::NodeBudgetExceeded)
            refs.json_over_budget_labels.push_back(*r.label);
          else
            refs.json_failed_labels.push_back(*r.label);
        } else if (auto v = cbor::json_to_cbor_value(*doc, budget)) {
          entry.value = std::move(*v);
        } else {
          refs.node_budget_exceeded = true;
        }
      } else {
        cbor::CborDecoder d(*entry.content, budget);
        auto v = cbor::decode_cbor_value(d, 0);
        // The decoder starts with what is left, and the difference is the cost of this assertion:
        // from 1000 down to 940 is 60 nodes. It is charged before the result is looked at, so a
        // failed decode pays as well.
        entry.cbor_nodes = budget - d.budget;
        budget = d.budget;
        if (!v.ok()) {
          if (v.error().kind == cbor::CborDecodeErrorKind::NodeCountExceeded)
            refs.node_budget_exceeded = true;
          else
            refs.cbor_failed_labels.push_back(*r.label);
        } else if (d.pos != entry.content->size()) {
          // Bytes left over after the first value make the assertion a failed one, even though
          // that value decoded.
          refs.cbor_failed_labels.push_back(*r.label);
        } else {
          entry.value = std::move(v).value();
        }
      }
    }
    refs.decoded.emplace(*r.label, std::move(entry));
  }

  for (const auto& a : manifest.assertions)
    if (refs.declared_labels.count(a.label) == 0) refs.undeclared_labels.push_back(a.label);

  refs.nodes_consumed = MAX_AGGREGATE_DECODED_NODES - budget;
  refs.collected = true;
  return refs;
}

// Null means no reference carried the label. An entry may still have no value, when decoding
// failed or was skipped, so callers must test for it.
const DecodedAssertion* find_decoded_assertion(const ClaimReferences& refs, std::string_view label) {
  if (refs.decoded.empty()) return nullptr;
  auto it = refs.decoded.find(std::string(label));
  return it == refs.decoded.end() ? nullptr : &it->second;
}

// The counts come from the binding labels, duplicates included, and the first pointers from the
// kept references. Labels were collected with compound ones included, so they are filtered again
// here. The pointers lead into refs, which must outlive the summary.
HardBindingSummary summarize_hard_binding_refs(const ClaimReferences& refs, bool include_compound) {
  HardBindingSummary s;
  for (const auto& l : refs.binding_labels) {
    if (is_hard_binding_label(l, include_compound)) ++s.hard_binding_count;
    if (is_multi_asset_label(l)) ++s.multi_asset_count;
  }
  for (const auto& r : refs.references) {
    if (!r.label) continue;
    if (s.first_hard_binding == nullptr && is_hard_binding_label(*r.label, include_compound))
      s.first_hard_binding = &r;
    if (s.first_multi_asset == nullptr && is_multi_asset_label(*r.label)) s.first_multi_asset = &r;
  }
  return s;
}

std::size_t DigestCache::KeyHash::operator()(const Key& k) const noexcept {
  std::size_t h = std::hash<const void*>{}(k.data);
  h ^= std::hash<std::size_t>{}(k.size) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h ^ static_cast<std::size_t>(k.alg);
}

// The key is address, length and algorithm, not content: equal bytes at two addresses are hashed
// twice, and a buffer changed in place would get its old digest. An unknown or unsupported
// algorithm gives null and caches nothing.
const ByteVec* DigestCache::digest(std::string_view alg, Bytes data) {
  auto a = hash_alg_from_name(alg);
  if (!a || *a == HashAlg::Unsupported) return nullptr;
  Key key{data.data(), data.size(), static_cast<int>(*a)};
  auto it = cache_.find(key);
  if (it != cache_.end()) return &it->second;
  auto d = digest_of(alg, data);
  if (!d) return nullptr;
  ++computed_;
  return &cache_.emplace(key, std::move(*d)).first->second;
}

// A failed decode or a missing relationship is stored as empty, so bad content is not decoded
// again. Each decode gets a fresh node budget, apart from the one of the claim's references.
const std::optional<std::string>& DigestCache::ingredient_relationship(Bytes content) {
  Key key{content.data(), content.size(), -1};
  auto it = relationships_.find(key);
  if (it != relationships_.end()) return it->second;
  std::optional<std::string> rel;
  std::uint64_t budget = cbor::CBOR_NODE_BUDGET;
  auto v = cbor::decode_cbor_slice(content, budget);
  if (v.ok()) {
    if (auto t = cbor_map_get_text(v.value(), "relationship")) rel = std::string(*t);
  }
  return relationships_.emplace(key, std::move(rel)).first->second;
}

// The first call for a manifest indexes all its labels. For a repeated label the first box and
// first content are kept, while the counters go on, so two boxes show as a count of 2.
const LabelEntry* DigestCache::label_entry(const jumbf::Manifest& manifest, std::string_view label) {
  auto [it, fresh] = labels_.try_emplace(&manifest);
  if (fresh) {
    auto& index = it->second;
    for (const auto& a : manifest.assertions) {
      LabelEntry& e = index[a.label];
      if (e.boxes++ == 0) e.box = a.superbox;
    }
    for (const auto& c : manifest.contents) {
      LabelEntry& e = index[c.label];
      if (e.contents++ == 0) e.content = c.payload;
    }
  }
  auto found = it->second.find(label);
  return found == it->second.end() ? nullptr : &found->second;
}

const jumbf::Manifest* DigestCache::manifest_with_label(std::span<const jumbf::Manifest> store,
                                                        std::string_view label) {
  // A store is recognised by the address of its first manifest; another one clears the lookups,
  // whose pointers lead into the old store.
  if (indexed_store_ != store.data()) {
    manifests_.clear();
    indexed_store_ = store.data();
  }
  if (auto it = manifests_.find(label); it != manifests_.end()) return it->second;
  const jumbf::Manifest* found = jumbf::find_manifest(store, label);
  // A label that was not found is stored as null too, which spares a second search.
  manifests_.emplace(std::string(label), found);
  return found;
}

}  // namespace quillmar::validate

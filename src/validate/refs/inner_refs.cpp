// Hashed URIs carried inside assertion data, found along fixed reference paths.
#include <unordered_set>

#include "common/instance_label.hpp"
#include "common/no_destructor.hpp"
#include "common/status_codes.hpp"
#include "jumbf/jumbf.hpp"
#include "validate/refs/refs.hpp"

namespace quillmar::validate {

using cbor::CborValue;
using cbor::cbor_map_get;

namespace {

// Key steps into one map entry and EachElement fans out over an array. RelatedDescent applies the
// rest of the path to the value itself, then starts again from the same segment on each element of
// its related array.
enum class SegKind { Key, EachElement, RelatedDescent };
struct Segment {
  SegKind kind;
  std::string_view name{};
};

// One route from the root of a decoded assertion to its hashed URIs. With external_allowed set, a
// url found there that is no JUMBF URI is skipped instead of reported.
struct ReferencePath {
  std::vector<Segment> segments;
  bool external_allowed;
};

// Row order also sets the order in which failures are reported. RelatedDescent after the actions
// elements makes the first four rows cover nested actions too, as in
// actions[0].related[1].parameters.ingredient.
const std::vector<ReferencePath>& actions_paths() {
  static const NoDestructor<std::vector<ReferencePath>> paths{std::vector<ReferencePath>{
      {{{SegKind::Key, "actions"}, {SegKind::EachElement}, {SegKind::RelatedDescent}, {SegKind::Key, "parameters"},
        {SegKind::Key, "ingredient"}},
       false},
      {{{SegKind::Key, "actions"}, {SegKind::EachElement}, {SegKind::RelatedDescent}, {SegKind::Key, "parameters"},
        {SegKind::Key, "ingredients"}, {SegKind::EachElement}},
       false},
      {{{SegKind::Key, "actions"}, {SegKind::EachElement}, {SegKind::RelatedDescent}, {SegKind::Key, "parameters"},
        {SegKind::Key, "relatedAssertions"}, {SegKind::EachElement}},
       false},
      {{{SegKind::Key, "actions"}, {SegKind::EachElement}, {SegKind::RelatedDescent}, {SegKind::Key, "softwareAgent"},
        {SegKind::Key, "icon"}},
       true},
      {{{SegKind::Key, "softwareAgents"}, {SegKind::EachElement}, {SegKind::Key, "icon"}}, true},
      {{{SegKind::Key, "templates"}, {SegKind::EachElement}, {SegKind::Key, "icon"}}, false},
  }};
  return *paths;
}

// The c2pa.ingredient test runs before the wider ingredient test, so such labels get the thumbnail
// path alone, while other ingredient labels also get data. Null means there are no paths to follow
// in the assertion.
const std::vector<ReferencePath>* paths_for(std::string_view label) {
  static const NoDestructor<std::vector<ReferencePath>> kIngredientV1{
      std::vector<ReferencePath>{{{{SegKind::Key, "thumbnail"}}, false}}};
  static const NoDestructor<std::vector<ReferencePath>> kIngredientV2{
      std::vector<ReferencePath>{{{{SegKind::Key, "thumbnail"}}, false}, {{{SegKind::Key, "data"}}, true}}};
  if (is_actions_label(label)) return &actions_paths();
  if (label_is_instance_of(label, "c2pa.ingredient")) return &*kIngredientV1;
  if (is_ingredient_label(label)) return &*kIngredientV2;
  return nullptr;
}

// value borrows from the decoded assertion, so it holds only while that record lives unchanged.
// path is a copy, since the walk keeps rewriting its own buffer.
struct FoundReference {
  std::string path;
  const CborValue* value;
  bool external_allowed;
};

// Consumes one segment per step and appends to found when none are left. True means found has
// reached limit and unwinds the whole recursion; a missing key or an empty array gives false, so
// the search goes on elsewhere. path is a shared buffer that each step extends and then cuts back
// to its former length.
bool walk_reference_path(const CborValue& value, bool external_allowed, std::span<const Segment> segs,
                         unsigned depth, std::string& path, std::vector<FoundReference>& found, std::size_t limit) {
  if (found.size() >= limit) return true;
  if (segs.empty()) {
    found.push_back({path, &value, external_allowed});
    return found.size() >= limit;
  }
  const Segment& seg = segs.front();
  auto rest = segs.subspan(1);
  switch (seg.kind) {
    case SegKind::Key: {
      const CborValue* child = cbor_map_get(value, seg.name);
      if (child == nullptr) return false;
      const std::size_t keep = path.size();
      if (!path.empty()) path += '.';
      path += seg.name;
      bool stop = walk_reference_path(*child, external_allowed, rest, depth, path, found, limit);
      path.resize(keep);
      return stop;
    }
    case SegKind::EachElement: {
      const auto* arr = value.as_array();
      if (arr == nullptr || arr->empty()) return false;
      for (std::size_t i = 0; i < arr->size(); ++i) {
        const std::size_t keep = path.size();
        path += "[" + std::to_string(i) + "]";
        bool stop = walk_reference_path((*arr)[i], external_allowed, rest, depth, path, found, limit);
        path.resize(keep);
        if (stop) return true;
      }
      return false;
    }
    case SegKind::RelatedDescent: {
      if (walk_reference_path(value, external_allowed, rest, depth, path, found, limit)) return true;
      if (depth > MAX_RELATED_DEPTH || !value.is_map()) return false;
      const CborValue* related = cbor_map_get(value, "related");
      if (related == nullptr || !related->is_array() || related->as_array()->empty()) return false;
      const auto& arr = *related->as_array();
      for (std::size_t i = 0; i < arr.size(); ++i) {
        const std::size_t keep = path.size();
        path += ".related[" + std::to_string(i) + "]";
        // Passing segs and not rest keeps the descent segment at the front, so related arrays
        // inside this element are searched as well. The raised depth bounds the recursion on
        // deeply nested data.
        bool stop = walk_reference_path(arr[i], external_allowed, segs, depth + 1, path, found, limit);
        path.resize(keep);
        if (stop) return true;
      }
      return false;
    }
  }
  return false;
}

struct Located {
  const jumbf::Manifest* manifest;
  const LabelEntry* entry;
};

// A relative url is looked up in the current manifest, an absolute one in the manifest it names.
// Two boxes with the same label give nothing, just as none do, since either could be meant. The
// number of contents is left for the caller to check.
std::optional<Located> locate(std::string_view url, std::string_view manifest_label,
                              std::span<const jumbf::Manifest> store, DigestCache& cache) {
  const auto parts = jumbf::split_assertion_uri(url);
  if (!parts || !jumbf::is_one_segment(parts->assertion)) return std::nullopt;
  const std::string_view m = parts->relative ? manifest_label : parts->manifest;
  const std::string_view a = parts->assertion;
  const jumbf::Manifest* target = cache.manifest_with_label(store, m);
  if (target == nullptr) return std::nullopt;
  const LabelEntry* entry = cache.label_entry(*target, a);
  if (entry == nullptr || entry->boxes != 1) return std::nullopt;
  return Located{target, entry};
}

bool verify_reference_digest(DigestCache& cache, std::string_view alg, const std::vector<std::uint8_t>* expected,
                             std::optional<Bytes> data) {
  if (!data) return false;
  const ByteVec* d = cache.digest(alg, *data);
  if (d == nullptr || expected == nullptr) return false;
  return *d == *expected;
}

}  // namespace

void check_hashed_uri_references(const CborValue& claim, const ClaimReferences& refs, bool is_v2,
                                 EngineProfile profile, std::string_view manifest_label,
                                 std::span<const jumbf::Manifest> store, StatusLists& lists, DigestCache& cache) {
  const bool regular = profile_mode_regular(profile);
  const bool core_spec = profile_core_spec(profile);
  // V1 claims are skipped only when both profile conditions hold; with either one false they are
  // checked too, under the looser hash rules further down.
  if (!is_v2 && regular && core_spec) return;

  const auto claim_alg = cbor_map_get_text(claim, "alg");
  std::unordered_set<std::string_view> handled;
  std::size_t total = 0;
  for (const auto& r : refs.references) {
    // A label listed twice in the claim is walked once, so its failures are not repeated and its
    // references count once towards the bound. The views in handled point into refs, which must
    // stay unchanged meanwhile.
    if (!r.label || !handled.insert(*r.label).second) continue;
    const std::string& label = *r.label;
    const auto* rows = paths_for(label);
    if (rows == nullptr) continue;
    const DecodedAssertion* entry = find_decoded_assertion(refs, label);
    if (entry == nullptr || !entry->value) continue;
    // Most assertions hold no reference on their paths and never need their url.
    auto uri = [&] { return assertion_uri(manifest_label, label); };
    std::optional<std::string_view> assertion_alg;
    if (entry->value->is_map()) assertion_alg = cbor_map_get_text(*entry->value, "alg");
    if (!assertion_alg) assertion_alg = claim_alg;

    std::vector<FoundReference> found;
    bool bound = false;
    for (const auto& row : *rows) {
      if (total + found.size() >= MAX_INNER_REFERENCES) {
        bound = true;
        break;
      }
      // found is shared by all rows of this assertion, so its limit is what earlier assertions
      // left over: with total at 4000 the walk stops once found holds 96. The test above keeps
      // that subtraction from wrapping.
      std::string path;
      if (walk_reference_path(*entry->value, row.external_allowed, row.segments, 0, path, found,
                              MAX_INNER_REFERENCES - total)) {
        bound = true;
        break;
      }
    }

    for (const auto& f : found) {
      const CborValue* url_v = f.value->is_map() ? cbor_map_get(*f.value, "url") : nullptr;
      if (url_v == nullptr || !url_v->is_text()) {
        push_failure(lists, sc::kHashedURIMissing, uri(),
                     label + " field '" + f.path + "' is not a hashed URI: no url");
        continue;
      }
      // Explanations quote the url as written; entries take the reports' form.
      const std::string& written = *url_v->as_text();
      // This must come before locate, which would find no manifest for an external url and so turn
      // a permitted one into a failure.
      if (f.external_allowed && !jumbf::is_jumbf_uri(written)) continue;
      const std::string url = rooted_form(written);
      auto loc = locate(written, manifest_label, store, cache);
      if (!loc) {
        push_failure(lists, sc::kHashedURIMissing, url,
                     label + " field '" + f.path + "' references '" + written + "', which cannot be located");
        continue;
      }
      std::optional<std::string_view> alg = cbor_map_get_text(*f.value, "alg");
      if (!alg) alg = assertion_alg;
      if (!alg) {
        push_failure(lists, sc::kAlgorithmUnsupported, url, label + " field '" + f.path + "' has no hash algorithm");
        continue;
      }
      if (!is_supported_hash_alg(*alg)) {
        push_failure(lists, sc::kAlgorithmUnsupported, url,
                     label + " field '" + f.path + "' uses unsupported hash algorithm '" + std::string(*alg) + "'");
        continue;
      }
      // The array form of a hash is accepted for v1 claims only. expected points into hash, so
      // hash has to live until both comparisons are done.
      const auto hash = reference_hash(*f.value, !is_v2);
      const ByteVec* expected = hash ? &*hash : nullptr;
      bool ok = verify_reference_digest(cache, *alg, expected, loc->entry->box);
      // A v1 reference may cover the content alone, so it gets a second comparison when the box
      // does not match. With several contents under the label there is no single one to hash.
      if (!ok && !is_v2 && loc->entry->contents == 1)
        ok = verify_reference_digest(cache, *alg, expected, loc->entry->content);
      if (!ok)
        push_failure(lists, sc::kHashedURIMismatch, url,
                     label + " field '" + f.path + "' hashed uri mismatch: " + written);
    }
    total += found.size();
    // References gathered before the bound was hit have been checked above; the return then leaves
    // the claim's remaining assertions unwalked.
    if (bound) {
      push_failure(lists, sc::kClaimMalformed, uri(), "assertion reference count exceeds verifier bound (4096)");
      return;
    }
  }
}

}  // namespace quillmar::validate

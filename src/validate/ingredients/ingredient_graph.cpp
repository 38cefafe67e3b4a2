#include "validate/ingredients/ingredient_graph.hpp"

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <unordered_map>

#include "common/instance_label.hpp"
#include "common/status_codes.hpp"
#include "crypto/cose.hpp"
#include "crypto/crypto_error.hpp"
#include "jumbf/jumbf.hpp"
#include "validate/refs/claim_refs.hpp"
#include "validate/ingredients/ingredients.hpp"
#include "validate/refs/refs.hpp"
#include "validate/claim/versions.hpp"

namespace quillmar::validate {

using cbor::CborValue;

namespace {

constexpr std::string_view kDefaultExplanation = "recorded by the ingredient's claim generator";

struct IngredientEdge {
  std::size_t parent = 0;
  std::size_t child = 0;
  // What the ingredient recorded of its manifest, then of that manifest's
  // ingredients (its deltas), in order.
  std::vector<RecordedStatus> recorded;
  // The code with which the ingredient recorded its manifest's claim signature
  // as failing, if it did.
  std::optional<std::string> recorded_unsigned;
  std::string ingredient_uri;
  std::string child_label;
  // The link's url as the ingredient check reports it.
  std::string link_url;
  // Borrowed from the linking claim's references, for the walk's turn of it.
  const CborValue* ingredient = nullptr;
};

// A manifest holding only a time stamp (and the ingredients it stamps) is
// bookkeeping, not provenance: it is neither examined nor followed.
bool is_time_stamp_manifest(const ClaimReferences& refs) {
  if (refs.declared_labels.empty()) return false;
  bool stamp = false;
  for (const auto& label : refs.declared_labels) {
    if (label_is_instance_of(label, "c2pa.time-stamp"))
      stamp = true;
    else if (!is_ingredient_label(label))
      return false;
  }
  return stamp;
}

void check_ingredient_signature(const jumbf::Manifest& m, const std::string& url, const IngredientGraphHooks& hooks,
                                StatusLists& lists) {
  if (!m.signature_cbor || !m.claim_cbor) {
    push_failure(lists, sc::kClaimSignatureMissing, url, "ingredient manifest has no claim signature");
    return;
  }
  auto chain = crypto::extract_x5chain(*m.signature_cbor);
  if (!chain.ok() || chain.value().empty() || chain.value().front().empty()) {
    push_failure(lists, sc::kClaimSignatureMissing, url, "ingredient manifest claim signature carries no certificate");
    return;
  }
  auto verified = crypto::verify_cose_sign1(*m.signature_cbor, *m.claim_cbor, chain.value().front());
  if (verified.ok()) {
    push_success(lists, sc::kClaimSignatureValidated, url, "ingredient manifest claim signature verified");
  } else if (const auto& err = verified.error(); err.kind == crypto::CryptoErrorKind::UnsupportedAlgorithm) {
    push_failure(lists, sc::kAlgorithmUnsupported, url,
                 "ingredient manifest claim signature algorithm " + crypto::int128_to_string(err.alg) +
                     " is not on the C2PA allowed list");
  } else {
    push_failure(lists, sc::kClaimSignatureMismatch, url,
                 "ingredient manifest claim signature invalid: " + crypto::crypto_error_fmt(err));
  }
  if (hooks.check_signer) hooks.check_signer(m, chain.value(), url, lists);
}

StatusPairSet pairs_of(const StatusLists& lists) {
  StatusPairSet set;
  for (const auto* list : {&lists.success, &lists.informational, &lists.failure})
    for (const auto& e : *list) set.emplace(e.code, e.url);
  return set;
}

// What the ingredient recorded of its own manifest: the lists of its
// validation results' activeManifest, else (older ingredients) the one flat
// status list it kept. Its ingredientDeltas speak of that manifest's
// ingredients, not of the manifest.
std::vector<RecordedStatus> recorded_of_manifest(const CborValue& ingredient) {
  std::vector<RecordedStatus> recorded;
  if (const CborValue* results = cbor::cbor_map_get(ingredient, "validationResults")) {
    if (results->is_map()) classify_ingredient_results(cbor::cbor_map_get(*results, "activeManifest"), recorded);
    return recorded;
  }
  const CborValue* status = cbor::cbor_map_get(ingredient, "validationStatus");
  if (status == nullptr || !status->is_array()) return recorded;
  for (const auto& element : *status->as_array()) {
    auto code = cbor_map_get_text(element, "code");
    auto url = cbor_map_get_text(element, "url");
    if (!code || !url) continue;
    // The flat list names no list: a code's kind does.
    const std::optional<StatusCode> known = sc::lookup(*code);
    StatusEntry e;
    e.code = std::string(*code);
    e.url = rooted_form(*url);
    e.explanation = std::string(cbor_map_get_text(element, "explanation").value_or(kDefaultExplanation));
    std::string list = "failure";
    if (known && known->kind() == StatusKind::Success) list = "success";
    else if (known && known->kind() == StatusKind::Informational) list = "informational";
    recorded.push_back({std::move(list), std::move(e)});
  }
  return recorded;
}

// Everything the ingredient recorded: of its manifest, then the deltas it
// recorded of that manifest's ingredients.
std::vector<RecordedStatus> recorded_statuses(const CborValue& ingredient) {
  std::vector<RecordedStatus> recorded = recorded_of_manifest(ingredient);
  const CborValue* results = cbor::cbor_map_get(ingredient, "validationResults");
  const CborValue* deltas = results != nullptr ? cbor::cbor_map_get(*results, "ingredientDeltas") : nullptr;
  if (deltas != nullptr && deltas->is_array())
    for (const auto& d : *deltas->as_array())
      classify_ingredient_results(cbor::cbor_map_get(d, "validationDeltas"), recorded);
  return recorded;
}

// The code with which the ingredient recorded, as a failure of its own
// manifest, that its claim signature fails.
std::optional<std::string> recorded_signature_failure(const CborValue& ingredient, std::string_view manifest_label) {
  const std::string url = claim_signature_uri(manifest_label);
  for (auto& r : recorded_of_manifest(ingredient))
    if (r.list == "failure" && r.entry.url == url &&
        (r.entry.code == sc::kClaimSignatureMismatch || r.entry.code == sc::kClaimSignatureMissing))
      return std::move(r.entry.code);
  return std::nullopt;
}

// Whether the ingredient recorded, as a failure of its own manifest, that the
// manifest its link names is missing.
bool recorded_as_missing(const IngredientEdge& edge) {
  if (edge.ingredient == nullptr) return false;
  for (const auto& r : recorded_of_manifest(*edge.ingredient))
    if (r.list == "failure" && r.entry.code == sc::kIngredientManifestMissing && r.entry.url == edge.link_url)
      return true;
  return false;
}

bool is_live_segment_manifest(const ClaimReferences& refs) {
  return std::any_of(refs.referenced_labels.begin(), refs.referenced_labels.end(),
                     [](const std::string& label) { return label_is_instance_of(label, kLiveSegmentIdentityLabel); });
}

std::optional<documents::IngredientDelta> delta_for(const IngredientEdge& edge, std::vector<RecordedStatus> recorded,
                                                    const StatusPairSet& recorded_pairs, const StatusLists& computed) {
  documents::IngredientDelta delta;
  delta.ingredient_assertion_uri = edge.ingredient_uri;
  StatusLists& out = delta.validation_deltas;
  out.success = entries_absent_from(computed.success, recorded_pairs);
  out.informational = entries_absent_from(computed.informational, recorded_pairs);
  out.failure = entries_absent_from(computed.failure, recorded_pairs);

  const StatusPairSet computed_pairs = pairs_of(computed);
  for (auto& r : recorded) {
    if (computed_pairs.contains({r.entry.code, r.entry.url})) continue;
    StatusEntry e = std::move(r.entry);
    e.details = Json{{"source", "recorded"}};
    if (r.list == "success")
      out.success.push_back(std::move(e));
    else if (r.list == "informational")
      out.informational.push_back(std::move(e));
    else
      out.failure.push_back(std::move(e));
  }
  if (out.success.empty() && out.informational.empty() && out.failure.empty()) return std::nullopt;
  return delta;
}

Json ceiling_details(std::string_view kind, std::size_t ceiling) {
  Json d = Json::object();
  d["limit"] = std::string(kind);
  d["ceiling"] = ceiling;
  return d;
}

// A ceiling of the walk reached: `kind` names it, `consequence` says what the report leaves out.
void push_ceiling(StatusLists& lists, const std::string& root_url, std::string_view kind, std::size_t ceiling,
                  std::string_view consequence) {
  push_informational_with_details(lists, sc::kQmIngredientGraphLimitExceeded, root_url,
                                  "ingredient graph " + std::string(kind) + " ceiling reached (" +
                                      std::to_string(ceiling) + "); " + std::string(consequence) +
                                      ". This is a resource outcome and does not affect manifest validity.",
                                  ceiling_details(kind, ceiling));
}

void push_delta_ceiling(StatusLists& lists, const std::string& root_url) {
  push_ceiling(lists, root_url, "delta bytes", MAX_INGREDIENT_DELTA_BYTES,
               "the later deltas are left out of the report, and the verdict still weighs them");
}

// One walk over the store: each manifest's claim, lists and visit mark, the
// queue of manifests to take and the links followed.
struct Walk {
  Walk(std::span<const jumbf::Manifest> manifests, const ManifestBoxDigests* box_digests, EngineProfile word,
       std::size_t root_position, bool keep, const IngredientGraphHooks& given)
      : store(manifests),
        digests(box_digests),
        profile(word),
        strict(profile_is_strict(word)),
        root(root_position),
        keep_claims(keep || given.check_identities),
        hooks(given),
        owned(manifests.size()),
        claims(manifests.size(), nullptr),
        lists(manifests.size()),
        visited(manifests.size(), false) {}

  std::span<const jumbf::Manifest> store;
  const ManifestBoxDigests* digests;
  const EngineProfile profile;
  const bool strict;
  const std::size_t root;
  const bool keep_claims;
  const IngredientGraphHooks& hooks;
  std::unordered_map<std::string_view, std::size_t> positions;
  // A claim is decoded when the walk takes its manifest: the manifests it
  // never reaches, however many and large, cost nothing.
  std::vector<std::optional<CborValue>> owned;
  std::vector<const CborValue*> claims;
  std::vector<StatusLists> lists;
  std::vector<bool> visited;
  std::deque<std::size_t> queue;
  DigestCache cache;
  std::vector<IngredientEdge> edges;
  // Link url to whether every examined link to it names a manifest absent by right.
  std::map<std::string, bool> absent_by_right;
  // Examined manifests for the identity check, in the order taken, with the
  // identity assertions each holds.
  std::vector<std::pair<std::size_t, std::size_t>> identity_holders;
};

// The ingredient manifest's own claim: its references, its links and its signature.
void examine(Walk& w, std::size_t p, const CborValue& claim, ClaimReferences& refs, bool is_v2) {
  const jumbf::Manifest& m = w.store[p];
  const std::string sig_url = claim_signature_uri(m.label);
  check_assertion_hashed_uris(claim, refs, is_v2, m.label, w.lists[p], w.cache);
  validate_ingredient(m.label, refs, claim, w.store, w.digests, w.cache, sig_url, w.profile, w.lists[p]);
  check_ingredient_signature(m, sig_url, w.hooks, w.lists[p]);
}

// The manifest links of p's ingredients, in reference order.
std::vector<IngredientEdge> candidate_links(Walk& w, std::size_t p, const ClaimReferences& refs, bool is_v2) {
  const jumbf::Manifest& m = w.store[p];
  std::vector<IngredientEdge> candidates;
  for (const auto& ref : refs.references) {
    if (!ref.label || !is_ingredient_label(*ref.label)) continue;
    const DecodedAssertion* decoded = find_decoded_assertion(refs, *ref.label);
    if (decoded == nullptr || !decoded->value || !cbor_is_nonempty_map(*decoded->value)) continue;
    const CborValue& value = *decoded->value;
    const auto url = jumbf::ingredient_link_url(value);
    const auto child = url ? manifest_label_from_uri(*url) : std::nullopt;
    if (!child) continue;

    IngredientEdge edge;
    const bool has_results = cbor::cbor_map_get(value, "validationResults") != nullptr;
    edge.recorded = recorded_statuses(value);
    edge.parent = p;
    edge.ingredient_uri = assertion_uri(m.label, *ref.label);
    edge.child_label = std::string(*child);
    edge.link_url = rooted_form(*url);
    edge.ingredient = &value;
    edge.recorded_unsigned = recorded_signature_failure(value, edge.child_label);
    if (w.strict && is_v2 && is_ingredient_v3_label(*ref.label) && !has_results &&
        jumbf::ingredient_links(value).active != nullptr)
      push_failure(w.lists[p], sc::kAssertionIngredientMalformed, edge.ingredient_uri,
                   "ingredient '" + *ref.label + "' links a manifest but records no validationResults");
    candidates.push_back(std::move(edge));
  }
  return candidates;
}

// Records p's links as edges and queues the children not seen yet; a link to
// a manifest the store does not hold is weighed instead.
void follow_links(Walk& w, std::size_t p, std::vector<IngredientEdge>& candidates, const ClaimReferences& refs) {
  for (auto& edge : candidates) {
    auto it = w.positions.find(edge.child_label);
    if (it == w.positions.end()) {
      // The root's own ingredient check fails such a link in its own lists.
      if (p != w.root) {
        if (is_live_segment_manifest(refs) || recorded_as_missing(edge))
          w.absent_by_right.emplace(edge.link_url, true);
        else
          w.absent_by_right.insert_or_assign(edge.link_url, false);
      }
      continue;
    }
    edge.ingredient = nullptr;
    edge.child = it->second;
    const std::size_t child = edge.child;
    w.edges.push_back(std::move(edge));
    if (w.visited[child]) continue;
    w.visited[child] = true;
    w.queue.push_back(child);
  }
}

// The walk's turn of manifest p; `given` is the root as its validation
// decoded it, when it is p.
void take_turn(Walk& w, std::size_t p, const DecodedRoot* given) {
  const jumbf::Manifest& m = w.store[p];
  if (w.claims[p] == nullptr && (w.owned[p] = jumbf::decode_claim(m))) w.claims[p] = &*w.owned[p];
  // A manifest is taken once; only the root's claim is read after its turn.
  struct Release {
    std::optional<CborValue>* owned;
    const CborValue** claim;
    ~Release() {
      if (owned == nullptr) return;
      owned->reset();
      *claim = nullptr;
    }
  } release{!w.keep_claims && p != w.root ? &w.owned[p] : nullptr, &w.claims[p]};
  if (!w.claims[p]) {
    if (p != w.root) {
      const std::string sig_url = claim_signature_uri(m.label);
      if (!m.claim_cbor)
        push_failure(w.lists[p], sc::kClaimMissing, sig_url, "no claim found in ingredient manifest");
      else
        push_failure(w.lists[p], sc::kClaimCborInvalid, sig_url, "ingredient manifest claim CBOR could not be decoded");
    }
    return;
  }
  const CborValue& claim = *w.claims[p];
  const bool is_v2 = given ? given->is_v2 : claim_assertion_list_keys(m, claim);
  ClaimReferences collected;
  if (!given) collected = collect_claim_assertion_refs(m, claim, is_v2);
  const ClaimReferences& refs = given ? *given->refs : collected;
  if (p != w.root) {
    if (is_time_stamp_manifest(collected)) return;
    examine(w, p, claim, collected, is_v2);
    if (w.hooks.check_identities && w.hooks.identities_held)
      if (const std::size_t held = w.hooks.identities_held(collected); held > 0)
        w.identity_holders.emplace_back(p, held);
  }
  std::vector<IngredientEdge> candidates = candidate_links(w, p, refs, is_v2);
  follow_links(w, p, candidates, refs);
}

void push_identity_ceiling(StatusLists& lists, const std::string& root_url) {
  push_ceiling(lists, root_url, "identity checks", MAX_INGREDIENT_IDENTITY_CHECKS,
               "the identity assertions of the later ingredients' manifests are not checked");
}

// Each identity holder whose claim signature verified, with the manifests its
// links reach: an identity may name an assertion of any of them.
void check_identities(Walk& w, const std::string& root_url, StatusLists& out) {
  if (w.identity_holders.empty()) return;
  // Each manifest's children once, in link order.
  std::vector<std::vector<std::size_t>> below(w.store.size());
  {
    std::vector<std::size_t> seen(w.store.size(), w.store.size());
    for (const auto& e : w.edges)
      if (seen[e.child] != e.parent) {
        seen[e.child] = e.parent;
        below[e.parent].push_back(e.child);
      }
  }
  std::vector<std::size_t> round_of(w.store.size(), 0);
  std::size_t round = 0;
  std::size_t checked = 0;
  for (const auto& [p, held] : w.identity_holders) {
    const jumbf::Manifest& m = w.store[p];
    if (w.claims[p] == nullptr || !has_code(w.lists[p].success, sc::kClaimSignatureValidated)) continue;
    if (held > MAX_INGREDIENT_IDENTITY_CHECKS - checked) {
      push_identity_ceiling(out, root_url);
      return;
    }
    checked += held;
    ++round;
    round_of[p] = round;
    std::vector<std::size_t> order{p};
    std::vector<ReachedClaim> reached;
    for (std::size_t i = 0; i < order.size(); ++i)
      for (const std::size_t c : below[order[i]]) {
        if (round_of[c] == round) continue;
        round_of[c] = round;
        order.push_back(c);
        if (w.claims[c] != nullptr) reached.push_back({w.store[c].label, w.claims[c]});
      }
    const CborValue& claim = *w.claims[p];
    const ClaimReferences refs = collect_claim_assertion_refs(m, claim, claim_assertion_list_keys(m, claim));
    w.hooks.check_identities({&m, &claim, &refs, reached}, w.lists[p]);
  }
}

// Says of each failure of the delta why it does not count against the root;
// `unsigned_at` is the claim-signature url whose failures follow from a
// recorded bad signature.
void judge_delta(documents::IngredientDelta& delta, EngineProfile profile, GoneByRight gone,
                 const std::string* unsigned_at) {
  for (const auto& f : delta.validation_deltas.failure) {
    std::optional<NotCounted> why = why_ingredient_failure_not_counted(f, profile, gone);
    if (!why && unsigned_at && f.url == *unsigned_at) why = NotCounted::RecordedUnsigned;
    delta.failure_not_counted.push_back(why);
  }
}

// The deltas of every edge, in edge order, within the bound on their text,
// and the first failure of any of them that counts against the root.
void collect_deltas(const Walk& w, const std::string& root_url, GoneByRight gone, IngredientGraphResult& result) {
  // Every link to a manifest repeats that manifest's findings in its delta, so
  // many links to one rich manifest would grow the report with their product.
  std::size_t delta_bytes = 0;
  bool full = false;
  // Per manifest, its failures that would count if not recorded: judged once
  // however many links reach it.
  struct Judged {
    std::vector<const StatusEntry*> counting;
    StatusPairSet failures;
  };
  std::unordered_map<std::size_t, Judged> judged;
  for (const auto& edge : w.edges) {
    if (full && result.counting_failure) break;
    StatusPairSet recorded_pairs;
    for (const auto& r : edge.recorded) recorded_pairs.emplace(r.entry.code, r.entry.url);
    auto [found, first] = judged.try_emplace(edge.child);
    Judged* child = &found->second;
    if (first)
      for (const auto& f : w.lists[edge.child].failure) {
        child->failures.emplace(f.code, f.url);
        if (!why_ingredient_failure_not_counted(f, w.profile, gone)) child->counting.push_back(&f);
      }
    // A bad claim signature that the ingredient recorded, and that still fails
    // so, excuses what follows from it alone: the findings of that signature,
    // its certificate and its time stamp. The link still binds the claim, and
    // the claim its assertions, so a change within the manifest counts.
    const std::string sig_url = claim_signature_uri(w.store[edge.child].label);
    const bool unsigned_now = edge.recorded_unsigned && child->failures.contains({*edge.recorded_unsigned, sig_url});
    if (!result.counting_failure) {
      for (const StatusEntry* f : child->counting)
        if (!recorded_pairs.contains({f->code, f->url}) && !(unsigned_now && f->url == sig_url)) {
          result.counting_failure = IngredientFailure{f->code, f->url, "", edge.ingredient_uri};
          break;
        }
    }
    if (full) continue;
    auto delta = delta_for(edge, edge.recorded, recorded_pairs, w.lists[edge.child]);
    if (!delta) continue;
    judge_delta(*delta, w.profile, gone, unsigned_now ? &sig_url : nullptr);
    const std::size_t n = documents::ingredient_delta_text_size(*delta);
    if (n > MAX_INGREDIENT_DELTA_BYTES - delta_bytes) {
      push_delta_ceiling(result.lists, root_url);
      full = true;
      continue;
    }
    delta_bytes += n;
    result.ingredient_deltas.push_back(std::move(*delta));
  }
}

}  // namespace

std::size_t StatusPairHash::operator()(const std::pair<std::string, std::string>& p) const noexcept {
  const std::size_t a = std::hash<std::string>{}(p.first);
  const std::size_t b = std::hash<std::string>{}(p.second);
  return a ^ (b + 0x9e3779b97f4a7c15ull + (a << 6) + (a >> 2));
}

void classify_ingredient_results(const CborValue* value, std::vector<RecordedStatus>& out) {
  if (value == nullptr || !value->is_map() || value->as_map()->empty()) return;
  for (std::string_view name : {"success", "informational", "failure"}) {
    const CborValue* list = cbor::cbor_map_get(*value, name);
    if (list == nullptr || !list->is_array()) continue;
    for (const auto& element : *list->as_array()) {
      if (!element.is_map()) continue;
      auto code = cbor_map_get_text(element, "code");
      if (!code) continue;
      StatusEntry e;
      e.code = std::string(*code);
      e.url = rooted_form(cbor_map_get_text(element, "url").value_or(""));
      e.explanation = std::string(cbor_map_get_text(element, "explanation").value_or(kDefaultExplanation));
      out.push_back({std::string(name), std::move(e)});
    }
  }
}

std::vector<StatusEntry> entries_absent_from(const std::vector<StatusEntry>& entries, const StatusPairSet& set) {
  std::vector<StatusEntry> out;
  for (const auto& e : entries)
    if (set.empty() || !set.contains({e.code, e.url})) out.push_back(e);
  return out;
}

IngredientGraphResult validate_ingredient_graph(std::string_view manifest_label, std::span<const jumbf::Manifest> store,
                                                const ManifestBoxDigests* digests, EngineProfile profile,
                                                const DecodedRoot& decoded_root, bool keep_claims,
                                                const IngredientGraphHooks& hooks) {
  IngredientGraphResult result;
  // The caller's decoding counts only for the manifest a label look-up finds first.
  const bool root_given = decoded_root.manifest != nullptr && decoded_root.claim != nullptr &&
                          decoded_root.refs != nullptr &&
                          decoded_root.manifest == jumbf::find_manifest(store, manifest_label);
  // A root that names no ingredient reaches no other manifest: there is no graph to walk.
  if (root_given && std::none_of(decoded_root.refs->references.begin(), decoded_root.refs->references.end(),
                                 [](const ClaimReference& r) { return r.label && is_ingredient_label(*r.label); }))
    return result;
  std::unordered_map<std::string_view, std::size_t> positions;
  // The first of a repeated label, as jumbf::find_manifest answers.
  for (std::size_t i = 0; i < store.size(); ++i) positions.emplace(store[i].label, i);
  auto root_it = positions.find(manifest_label);
  if (root_it == positions.end()) return result;

  Walk w(store, digests, profile, root_it->second, keep_claims, hooks);
  w.positions = std::move(positions);
  const std::size_t root = w.root;
  if (root_given) w.claims[root] = decoded_root.claim;
  w.visited[root] = true;
  w.queue.push_back(root);
  while (!w.queue.empty()) {
    const std::size_t p = w.queue.front();
    w.queue.pop_front();
    take_turn(w, p, root_given && p == root ? &decoded_root : nullptr);
  }

  check_identities(w, manifest_uri(manifest_label), result.lists);

  for (const auto& [url, lawful] : w.absent_by_right)
    if (lawful) result.absent_by_right.insert(url);
  collect_deltas(w, manifest_uri(manifest_label), GoneByRight{hooks.redacted_by_right, &result.absent_by_right},
                 result);

  StatusLists& own = w.lists[root];
  result.lists.success = std::move(own.success);
  for (auto& e : own.informational) result.lists.informational.push_back(std::move(e));
  result.lists.failure = std::move(own.failure);

  for (std::size_t i = 0; i < store.size(); ++i)
    if (i != root && w.visited[i] && w.owned[i])
      result.ingredient_claims.push_back({std::move(*w.owned[i]), store[i].label});
  return result;
}

}  // namespace quillmar::validate

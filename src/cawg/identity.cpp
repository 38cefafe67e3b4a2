/*
 * Validates a manifest's CAWG identity assertions up to the point where the signature goes to the
 * X.509 or the aggregation validator. validate_cawg_identities picks them from the claim's
 * references and runs validate_cawg_identity on the decoded ones. That function settles the
 * assertion's own structure first, then looks up its referenced_assertions in the claim and the
 * ingredients' claims, then requires one matching hard binding, and reaches the signature only
 * when these pass. The helpers before it compare references after making urls absolute and filling
 * in default algorithms.
 */
#include <set>
#include <string>
#include <unordered_set>

#include "bindings/binding_kinds.hpp"
#include "cawg/cawg.hpp"
#include "cawg/internal.hpp"
#include "common/instance_label.hpp"
#include "common/status_codes.hpp"

namespace quillmar::cawg {
namespace {

// The sig_type values that select a validator at the end of validate_cawg_identity; another value
// is reported as unknown.
constexpr std::string_view kSigTypeX509 = "cawg.x509.cose";
constexpr std::string_view kSigTypeIca = "cawg.identity_claims_aggregation";

// Legacy kinds do not count even when they are primary, and neither does a label that binding_kind
// does not know.
bool is_identity_hard_binding_label(std::string_view l) {
  const bindings::BindingKind* kind = bindings::binding_kind(l);
  return kind != nullptr && kind->primary && !kind->legacy;
}

void cbor_invalid(StatusLists& lists, const std::string& label, std::string text) {
  push_failure(lists, sc::kCawgIdentityCborInvalid, label, std::move(text));
}

// Makes a CBOR item usable as a set key: canonical encoding gives two maps with the same members
// in a different order the same bytes. The string holds raw bytes, not text, and is empty when
// encoding fails.
std::string canonical_or_empty(const CborValue& v) {
  auto enc = cbor::cbor_to_vec(v, cbor::EncodeMode::Canonical);
  if (!enc) return {};
  return std::string(as_text(*enc));
}

// Absent, or the same bytes on both sides.
template <typename T>
bool same_optional(const T* a, const T* b) {
  // With a null on either side, a == b is true just when both are null.
  if (a == nullptr || b == nullptr) return a == b;
  return *a == *b;
}

// The item's own alg wins over the claim's default. In a claim whose alg is sha256, an item
// without alg thus equals one that spells out sha256. Null means that neither names one. The
// result points into m or default_alg, so both must outlive it.
const std::string* effective_alg(const CborValue& m, const std::optional<std::string>& default_alg) {
  if (const std::string* a = map_text(m, "alg")) return a;
  return default_alg ? &*default_alg : nullptr;
}

// Gives a url one absolute form for comparison: a relative url is placed under manifest_label, a
// rooted one goes through rooted_form, and others yield nothing. A relative url whose assertion
// part is not one segment is refused at once and does not fall through to the rooted case.
std::optional<std::string> normalize_jumbf_uri(std::string_view url, std::string_view manifest_label) {
  if (auto parts = split_assertion_uri(url); parts && parts->relative) {
    if (!jumbf::is_one_segment(parts->assertion)) return std::nullopt;
    return assertion_uri(manifest_label, parts->assertion);
  }
  if (rooted_path(url)) return rooted_form(url);
  return std::nullopt;
}

// Both sides name an assertion of the manifest `manifest_label`: a relative
// url and its absolute form are the same reference.
bool same_url(const std::string* a, const std::string* b, std::string_view manifest_label) {
  if (a == nullptr || b == nullptr) return a == b;
  if (same_jumbf_uri(*a, *b)) return true;
  const auto na = normalize_jumbf_uri(*a, manifest_label);
  const auto nb = normalize_jumbf_uri(*b, manifest_label);
  // Both forms must exist; otherwise two urls that cannot be normalized would match by both being
  // empty.
  return na && nb && *na == *nb;
}

// For two references read within the same manifest, which share one base label and one default
// algorithm.
bool hashed_uris_match(const CborValue& a, const CborValue& b, const std::optional<std::string>& default_alg,
                       std::string_view manifest_label) {
  return same_url(map_text(a, "url"), map_text(b, "url"), manifest_label) &&
         same_optional(map_bytes(a, "hash"), map_bytes(b, "hash")) &&
         same_optional(effective_alg(a, default_alg), effective_alg(b, default_alg));
}

// For references from two different claims. Each side falls back on its own claim's algorithm, but
// both urls are resolved against b_manifest, so a relative url in a is read as naming an assertion
// there. Unlike in same_url, two missing urls do not match.
bool match_assertion_reference(const CborValue& a, const std::optional<std::string>& a_alg, const CborValue& b,
                               std::string_view b_manifest, const std::optional<std::string>& b_alg) {
  const std::string* ua = map_text(a, "url");
  const std::string* ub = map_text(b, "url");
  if (ua == nullptr || ub == nullptr) return false;
  auto na = normalize_jumbf_uri(*ua, b_manifest);
  auto nb = normalize_jumbf_uri(*ub, b_manifest);
  if (!na || !nb || *na != *nb) return false;
  return same_optional(map_bytes(a, "hash"), map_bytes(b, "hash")) &&
         same_optional(effective_alg(a, a_alg), effective_alg(b, b_alg));
}

std::optional<std::string> claim_alg(const CborValue* claim) {
  if (claim == nullptr) return std::nullopt;
  if (const std::string* a = map_text(*claim, "alg")) return *a;
  return std::nullopt;
}

// The identity label that an element of referenced_assertions names.
std::optional<std::string_view> identity_reference_label(const CborValue& item, std::string_view manifest_label) {
  if (!item.is_map()) return std::nullopt;
  const std::string* url = map_text(item, "url");
  if (url == nullptr) return std::nullopt;
  auto l = assertion_label_from_uri(*url, manifest_label);
  if (!l || !is_identity_label(*l)) return std::nullopt;
  return l;
}

// Depth-first search along the referenced_assertions of identity assertions. on_path holds the
// current descent, finished the labels explored without a cycle. If A names B and B names A,
// walk(A) enters B, which calls walk(A) again; that insertion fails and true is returned through
// all levels. Use an object for one walk, because on_path keeps its labels after a true result.
struct CycleWalk {
  const DecodedContents& decoded;
  std::string_view manifest_label;
  std::set<std::string, std::less<>> on_path;
  std::set<std::string, std::less<>> finished;

  bool walk(std::string_view label) {
    if (!on_path.emplace(label).second) return true;
    // Explored before through another branch: if A names B and C and both name D, D is expanded
    // once. The insertion just made must be undone, or a further visit to D would look like a
    // cycle.
    if (finished.contains(label)) {
      on_path.erase(on_path.find(label));
      return false;
    }
    bool result = false;
    // An assertion that is not decoded, or has no referenced_assertions array, is a leaf and ends
    // its branch without a cycle.
    auto it = decoded.find(std::string(label));
    const CborValue* content = it == decoded.end() ? nullptr : it->second;
    const CborValue* payload = content && content->is_map() ? cbor::cbor_map_get(*content, "signer_payload") : nullptr;
    const CborValue* refs = payload && payload->is_map() ? cbor::cbor_map_get(*payload, "referenced_assertions") : nullptr;
    if (refs != nullptr && refs->is_array()) {
      for (const auto& item : *refs->as_array()) {
        auto next = identity_reference_label(item, manifest_label);
        if (next && walk(*next)) {
          result = true;
          break;
        }
      }
    }
    if (result) return true;  // unwinds through every level at once
    on_path.erase(on_path.find(label));
    finished.emplace(label);
    return false;
  }
};

bool nonempty_text(const CborValue* v) { return v != nullptr && v->is_text() && !v->as_text()->empty(); }

// Checks the members that later code reads without testing: a non-empty referenced_assertions
// array whose items have a url and a hash, and a sig_type text. alg and role may be absent, but
// when present they must not be empty.
bool signer_payload_shape_ok(const CborValue& p) {
  const auto* m = p.as_map();
  if (m == nullptr || m->empty()) return false;
  const CborValue* refs = cbor::cbor_map_get(p, "referenced_assertions");
  if (refs == nullptr || !refs->is_array() || refs->as_array()->empty()) return false;
  for (const auto& item : *refs->as_array()) {
    const auto* im = item.as_map();
    if (im == nullptr || im->empty()) return false;
    if (!nonempty_text(cbor::cbor_map_get(item, "url"))) return false;
    const CborValue* hash = cbor::cbor_map_get(item, "hash");
    if (hash == nullptr || !hash->is_bytes() || hash->as_bytes()->empty()) return false;
    if (const CborValue* alg = cbor::cbor_map_get(item, "alg"); alg != nullptr && !nonempty_text(alg)) return false;
  }
  if (!nonempty_text(cbor::cbor_map_get(p, "sig_type"))) return false;
  if (const CborValue* role = cbor::cbor_map_get(p, "role")) {
    if (!role->is_array() || role->as_array()->empty()) return false;
    for (const auto& r : *role->as_array())
      if (!nonempty_text(&r)) return false;
  }
  return true;
}

// An empty byte string passes. Null fails, so the caller tests an optional pad for presence first.
bool zero_bytes(const CborValue* v) {
  if (v == nullptr || !v->is_bytes()) return false;
  for (auto b : *v->as_bytes())
    if (b != 0) return false;
  return true;
}

// Covers items that point into an ingredient's manifest. The url must itself name that manifest,
// so a relative url is not expected to match here. The lists of the ingredient's claim are then
// searched, with that claim's own algorithm as the default for its entries.
bool present_in_ingredient(const IdentityCheckContext& ctx, const CborValue& item,
                           const std::optional<std::string>& default_alg) {
  const std::string* url = map_text(item, "url");
  if (url == nullptr) return false;
  auto manifest = manifest_label_from_uri(*url);
  if (!manifest) return false;
  for (const auto& ing : ctx.ingredient_claims) {
    if (ing.label != *manifest || ing.claim == nullptr) continue;
    const auto ing_alg = claim_alg(ing.claim);
    for (auto key : {"created_assertions", "gathered_assertions", "assertions"}) {
      const CborValue* list = cbor::cbor_map_get(*ing.claim, key);
      if (list == nullptr || !list->is_array()) continue;
      for (const auto& entry : *list->as_array())
        if (match_assertion_reference(item, default_alg, entry, ing.label, ing_alg)) return true;
    }
    // The first ingredient with this label and a claim decides; later ones are not tried.
    return false;
  }
  return false;
}

}  // namespace

bool is_identity_label(std::string_view label) {
  return label_is_instance_of(label, "cawg.identity", InstanceSuffix::NonEmptyText);
}

// Null covers both an absent key and a value of another type. Code that must tell them apart uses
// cbor_map_get, as signer_payload_shape_ok does for alg. The result points into map.
const std::string* map_text(const CborValue& map, std::string_view key) {
  const CborValue* v = cbor::cbor_map_get(map, key);
  return v == nullptr ? nullptr : v->as_text();
}

const ByteVec* map_bytes(const CborValue& map, std::string_view key) {
  const CborValue* v = cbor::cbor_map_get(map, key);
  return v == nullptr ? nullptr : v->as_bytes();
}

// Descends through tags, arrays and maps, including maps used as keys. Keys are compared by
// canonical encoding, so two spellings of one key count as a repeat. A key that cannot be encoded
// also makes the result false.
bool cbor_map_keys_unique(const CborValue& v) {
  if (const auto* t = v.as_tag()) return cbor_map_keys_unique(*t->item);
  if (const auto* a = v.as_array()) {
    for (const auto& item : *a)
      if (!cbor_map_keys_unique(item)) return false;
    return true;
  }
  if (const auto* m = v.as_map()) {
    std::unordered_set<std::string> keys;
    for (const auto& [k, val] : *m) {
      if (!cbor_map_keys_unique(k) || !cbor_map_keys_unique(val)) return false;
      auto enc = cbor::cbor_to_vec(k, cbor::EncodeMode::Canonical);
      if (!enc) return false;
      if (!keys.emplace(as_text(*enc)).second) return false;
    }
  }
  return true;
}

void validate_cawg_identity(const IdentityCheckContext& ctx, std::span<const ClaimRef> refs,
                            const DecodedContents& decoded, const ClaimRef* primary_hard_binding,
                            const CborValue& value, const std::string& label, StatusLists& lists) {
  const std::string& ml = ctx.manifest_label;
  // Comes before the lookups by key: with two signer_payload entries, a lookup would return one of
  // them while another reader might take the other.
  if (!cbor_map_keys_unique(value)) {
    cbor_invalid(lists, label, "identity assertion contains a duplicate CBOR map key");
    return;
  }
  const std::string absolute = assertion_uri(ml, label);
  const std::string relative = jumbf::relative_assertion_uri(label);
  // The claim may name this assertion by its absolute or its relative url. An identity that the
  // claim does not reference is refused before its content is examined.
  bool referenced = false;
  for (const auto& r : refs) {
    if (r.reference == nullptr || !r.reference->is_map()) continue;
    const std::string* url = map_text(*r.reference, "url");
    if (url != nullptr && (same_jumbf_uri(*url, absolute) || *url == relative)) {
      referenced = true;
      break;
    }
  }
  if (!referenced) {
    push_failure(lists, sc::kCawgIdentityAssertionMismatch, label, "identity assertion is not referenced by the claim");
    return;
  }
  // A value that is not a map, or is an empty one, is also reported as a missing signer_payload.
  const CborValue* payload =
      value.is_map() && !value.as_map()->empty() ? cbor::cbor_map_get(value, "signer_payload") : nullptr;
  if (payload == nullptr) {
    cbor_invalid(lists, label, "signer_payload is missing");
    return;
  }
  // The code below dereferences referenced_assertions as an array and sig_type as text without
  // testing them, so this check must stay ahead of it.
  if (!signer_payload_shape_ok(*payload)) {
    cbor_invalid(lists, label, "signer_payload violates the CAWG Identity 1.3 CDDL");
    return;
  }
  const CborValue* signature = cbor::cbor_map_get(value, "signature");
  if (signature == nullptr || !signature->is_bytes()) {
    cbor_invalid(lists, label, "signature is missing or is not a byte string");
    return;
  }
  if (signature->as_bytes()->empty()) {
    cbor_invalid(lists, label, "signature is empty");
    return;
  }
  const CborValue* pad2 = cbor::cbor_map_get(value, "pad2");
  // pad1 is required while pad2 may be absent; a pad that is present must be a byte string of
  // zeros.
  if (!zero_bytes(cbor::cbor_map_get(value, "pad1")) || (pad2 != nullptr && !zero_bytes(pad2))) {
    push_failure(lists, sc::kCawgIdentityPadInvalid, label,
                 "pad1 or pad2 is missing, not a byte string, or contains non-zero bytes");
    return;
  }

  const cbor::CborArray& items = *cbor::cbor_map_get(*payload, "referenced_assertions")->as_array();
  // Naming another identity is refused even without a cycle. The walk below decides just which
  // reason is given.
  bool identity_ref = false;
  for (const auto& item : items)
    if (identity_reference_label(item, ml)) identity_ref = true;
  CycleWalk cycle{decoded, ml, {}, {}};
  const bool cyclic = cycle.walk(label);
  const std::optional<std::string> default_alg = claim_alg(ctx.claim);

  std::unordered_set<std::string> seen;
  bool duplicate = false;
  bool missing = false;
  for (const auto& item : items) {
    // Whole items are compared, so the same assertion written once with a relative and once with
    // an absolute url is not a duplicate here.
    if (!seen.insert(canonical_or_empty(item)).second) duplicate = true;
    bool present = false;
    for (const auto& r : refs) {
      if (r.reference != nullptr && hashed_uris_match(item, *r.reference, default_alg, ml)) {
        present = true;
        break;
      }
    }
    // The ingredients are searched only for an item that the manifest's own claim does not hold.
    if (!present) present = present_in_ingredient(ctx, item, default_alg);
    if (!present) missing = true;
  }
  // These failures do not return at once. stop lets the hard-binding findings be reported as well
  // and then keeps the signature from being checked.
  bool stop = false;
  if (duplicate) {
    push_failure(lists, sc::kCawgIdentityAssertionDuplicate, label, "referenced_assertions contains a duplicate");
    stop = true;
  }
  if (missing || identity_ref) {
    Json details = Json::object();
    std::string text;
    // The most specific reason wins. An assertion that references itself is present in the claim,
    // yet it is reported as reference_cycle, not as missing_assertion.
    if (cyclic) {
      details["reason"] = "reference_cycle";
      text = "referenced_assertions creates a CAWG identity reference cycle";
    } else if (identity_ref) {
      details["reason"] = "identity_assertion_reference";
      text = "referenced_assertions contains another CAWG identity assertion";
    } else {
      details["reason"] = "missing_assertion";
      text = "a referenced assertion is not present in the claim";
    }
    push_failure_with_details(lists, sc::kCawgIdentityAssertionMismatch, label, std::move(text), std::move(details));
    stop = true;
  }

  // The hard binding: distinct elements naming a hard-binding assertion.
  const bool via_parent = primary_hard_binding == nullptr && ctx.parent_hard_binding.has_value();
  // An exact repeat counts once, so it is reported as a duplicate and not also as a wrong binding.
  // The same binding written with a relative and an absolute url gives two entries, and the size
  // test below refuses it.
  std::unordered_set<std::string> distinct;
  std::vector<const CborValue*> bindings;
  for (const auto& item : items) {
    const std::string* url = map_text(item, "url");
    if (url == nullptr) continue;
    std::optional<std::string_view> named = assertion_label_from_uri(*url, ml);
    // A relative url also resolves under this manifest. If no assertion of that name was decoded
    // here, the label is dropped so that the next line can read the url against the parent's
    // manifest.
    if (named && decoded.find(std::string(*named)) == decoded.end() && via_parent) named.reset();
    if (!named && via_parent) named = assertion_label_from_uri(*url, ctx.parent_hard_binding->label);
    if (!named || !is_identity_hard_binding_label(*named)) continue;
    if (distinct.insert(canonical_or_empty(item)).second) bindings.push_back(&item);
  }
  if (bindings.empty()) {
    push_failure(lists, sc::kCawgIdentityHardBindingMissing, label, "referenced_assertions contains no hard binding");
    return;
  }
  bool binding_ok = false;
  // A single candidate must still match the expected reference in url, hash and algorithm. The
  // manifest's own primary binding is used if there is one, otherwise the parent's; with neither,
  // binding_ok stays false.
  if (bindings.size() == 1) {
    if (primary_hard_binding != nullptr && primary_hard_binding->reference != nullptr)
      binding_ok = hashed_uris_match(*bindings.front(), *primary_hard_binding->reference, default_alg, ml);
    else if (via_parent && ctx.parent_hard_binding->reference != nullptr)
      binding_ok = match_assertion_reference(*bindings.front(), default_alg, *ctx.parent_hard_binding->reference,
                                             ctx.parent_hard_binding->label, ctx.parent_hard_binding->alg);
  }
  if (!binding_ok) {
    push_failure(lists, sc::kCawgIdentityHardBindingIncorrect, label,
                 "referenced_assertions does not contain exactly the primary hard binding");
    return;
  }
  if (stop) return;

  const std::string& sig_type = *map_text(*payload, "sig_type");
  const Bytes sig_bytes(*signature->as_bytes());
  if (sig_type == kSigTypeX509)
    validate_x509_identity(ctx, *payload, sig_bytes, label, lists);
  else if (sig_type == kSigTypeIca)
    validate_identity_claims_aggregation(ctx, *payload, sig_bytes, label, lists);
  else
    push_failure(lists, sc::kCawgIdentitySigTypeUnknown, label, "unsupported identity signature type: " + sig_type);
}

void validate_cawg_identities(const IdentityCheckContext& ctx, std::span<const ClaimRef> refs,
                              const DecodedContents& decoded, const ClaimRef* primary_hard_binding,
                              StatusLists& lists) {
  // References without a label are left out here, which is why the loop below can dereference
  // label untested.
  std::vector<const ClaimRef*> identities;
  for (const auto& r : refs)
    if (r.label && is_identity_label(*r.label)) identities.push_back(&r);
  // The limit is tested before the first identity is validated: a manifest over it gets one
  // failure on its own uri and none of its identities is examined.
  if (identities.size() > kMaxIdentityAssertions) {
    push_failure(lists, sc::kCawgIdentityCborInvalid, jumbf::manifest_uri(ctx.manifest_label),
                 "manifest has " + std::to_string(identities.size()) + " CAWG identities; maximum is " +
                     std::to_string(kMaxIdentityAssertions));
    return;
  }
  for (const ClaimRef* r : identities) {
    auto it = decoded.find(*r->label);
    // An identity without decoded content is passed over, and no status is pushed for it here.
    if (it == decoded.end() || it->second == nullptr) continue;
    validate_cawg_identity(ctx, refs, decoded, primary_hard_binding, *it->second, *r->label, lists);
  }
}

}  // namespace quillmar::cawg

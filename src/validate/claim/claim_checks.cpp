/*
 * Checks one manifest's claim, and the assertions it references, for form and meaning, and appends
 * the findings to the status lists. validate_claim_and_assertions bundles its inputs in a
 * ClaimCheck and passes that to one check after another in a fixed order. The checks read the
 * ClaimReferences collected beforehand, and the reference bound is tested before any of them walks
 * the references. Failures that make the manifest ill-formed also set a shared flag, which becomes
 * the result; the others are only listed.
 */
#include "validate/claim/claim_checks.hpp"

#include <algorithm>
#include <unordered_set>

#include "cawg/cawg.hpp"
#include "common/instance_label.hpp"
#include "common/json_input.hpp"
#include "common/status_codes.hpp"
#include "formats/container.hpp"
#include "jumbf/jumbf.hpp"
#include "validate/claim/assertion_semantics.hpp"
#include "validate/claim/redactions.hpp"
#include "validate/refs/refs.hpp"
#include "validate/claim/text_util.hpp"
#include "validate/update/update_rules.hpp"
#include "validate/claim/versions.hpp"

namespace quillmar::validate {

using cbor::CborValue;
using cbor::cbor_map_get;

namespace {

constexpr std::string_view kPreservationLabel = "c2pa.alternative-content-representation";

// Keeps empty pieces and returns at least one: "a::b" gives "a", "" and "b", and empty text gives
// one empty piece. Callers may therefore read the first piece unchecked. The pieces are views, so
// the text must outlive them.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    auto pos = text.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// Tests presence and type only; the URL is not resolved and the hash is not compared here.
bool is_complete_hashed_uri_map(const CborValue& ref) {
  return cbor_is_nonempty_map(ref) && cbor_map_get_text(ref, "url") && cbor_map_get_bytes(ref, "hash") != nullptr;
}

// A borrowed view of one actions assertion: label and value belong to the claim's references and
// are usable only as long as those live.
struct ActionsAssertion {
  std::string_view label;
  const CborValue* value;
  bool gathered;  // from "gathered_assertions"
};


}  // namespace

// Accepts three forms: "urn:uuid:" with at least one more part, "urn:c2pa:" with three to five
// parts in all, and four parts with "urn:uuid" in the middle. For example, "urn:c2pa:X:acme:2_1"
// passes: it has five parts, "acme" is short ASCII without white space, and 2 and 1 are both
// decimal.
bool is_valid_v2_manifest_label(std::string_view label) {
  auto parts = split(label, ':');
  if (parts.size() >= 3 && parts[0] == "urn" && parts[1] == "uuid") return true;
  if (parts.size() >= 3 && parts.size() <= 5 && parts[0] == "urn" && parts[1] == "c2pa") {
    bool ok = true;
    // An empty fourth part is allowed, which lets a fifth follow without it, as in
    // "urn:c2pa:X::1".
    if (parts.size() >= 4 && !parts[3].empty()) {
      std::string_view g = parts[3];
      bool ascii = true;
      // The cast matters because char may be signed; a byte such as 0xC3 would then be negative
      // and never reach 0x80.
      for (char c : g)
        if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
      if (g.size() > 32 || !ascii || contains_white_space(g)) ok = false;
    }
    if (ok && parts.size() == 5 && !parts[4].empty()) {
      auto pieces = split(parts[4], '_');
      if (!parse_u64_decimal(pieces[0])) ok = false;
      // The second number is optional: "2" and "2_1" both pass, while "x_1" and "2_x" fail.
      if (pieces.size() >= 2 && !parse_u64_decimal(pieces[1])) ok = false;
    }
    if (ok) return true;
  }
  return parts.size() == 4 && parts[1] == "urn" && parts[2] == "uuid";
}

// Yields nothing for an unlabelled reference, for another kind of assertion, or for one without a
// decoded value. The returned view and pointer borrow from reference and refs.
std::optional<std::pair<std::string_view, const CborValue*>> actions_assertion_of_reference(
    const ClaimReference& reference, const ClaimReferences& refs) {
  if (!reference.label || !is_actions_label(*reference.label)) return std::nullopt;
  const DecodedAssertion* d = find_decoded_assertion(refs, *reference.label);
  if (d == nullptr || !d->value) return std::nullopt;
  return std::make_pair(std::string_view(*reference.label), &*d->value);
}

std::optional<std::pair<std::string_view, const CborValue*>> preservation_representation_of_reference(
    const ClaimReference& reference, const ClaimReferences& refs) {
  if (!reference.label || !label_is_instance_of(*reference.label, kPreservationLabel) || refs.decoded.empty())
    return std::nullopt;
  const DecodedAssertion* d = find_decoded_assertion(refs, *reference.label);
  if (d == nullptr || !d->value || !d->value->is_map()) return std::nullopt;
  auto type = cbor_map_get_text(*d->value, "type");
  // The label alone does not decide: a representation of another type is passed over here and not
  // reported.
  if (!type || *type != "exif.originalPreservationImage") return std::nullopt;
  return std::make_pair(std::string_view(*reference.label), &*d->value);
}

namespace {

// Everything the claim checks share; `structural` records a failure that makes the manifest ill-formed.
struct ClaimCheck {
  // Most members are references or views, so the caller's objects must outlive the ClaimCheck;
  // sig_uri is a copy of its own.
  const jumbf::Manifest& manifest;
  std::span<const jumbf::Manifest> store;
  const CborValue& claim;
  bool is_v2;
  const ClaimReferences& refs;
  const formats::AssetFormat& format;
  std::string sig_uri;
  EngineProfile profile;
  bool program;
  bool conformance_mode;
  bool update;
  StatusLists& lists;
  DigestCache& cache;
  // Goes from false to true and is not reset by a later check, so one such failure settles the
  // result.
  bool structural = false;

  const std::string& label() const { return manifest.label; }
  void fail(FailureCode code, std::string url, std::string text, bool sets_flag) {
    push_failure(lists, code, std::move(url), std::move(text));
    if (sets_flag) structural = true;
  }
};

void check_claim_box_count(ClaimCheck& c) {
  if (c.manifest.claim_box_count >= 2)
    c.fail(sc::kClaimMultiple, c.sig_uri,
           std::to_string(c.manifest.claim_box_count) + " claim boxes in manifest (expected 1)", true);
}

void check_duplicate_manifest_labels(ClaimCheck& c) {
  std::unordered_set<std::string_view> seen;
  for (const auto& m : c.store) {
    // Stops at the first repeat, so three manifests of the same label still give one failure.
    if (!seen.insert(m.label).second) {
      c.fail(sc::kClaimMalformed, c.sig_uri,
             "manifest store contains duplicate labels; internal JUMBF references are ambiguous", true);
      return;
    }
  }
}

// Looks at the assertions stored in the manifest; check_duplicated_declaration covers a label that
// the claim lists twice.
void check_duplicate_assertion_labels(ClaimCheck& c) {
  std::unordered_set<std::string_view> seen;
  for (const auto& a : c.manifest.assertions) {
    if (!seen.insert(a.label).second) {
      c.fail(sc::kClaimMalformed, c.sig_uri,
             "manifest contains duplicate assertion labels; internal JUMBF references are ambiguous", true);
      return;
    }
  }
}

// Legacy claims may carry claim_generator in place of a usable claim_generator_info.
void check_required_fields(ClaimCheck& c) {
  // The list is edited before it is reported. Entries covered by a milder rule or by a more exact
  // text are erased first, and what remains goes into one failure.
  std::vector<std::string> missing = c.is_v2 ? check_claim_v2_fields(c.claim) : check_claim_v1_fields(c.claim);
  // The program profile gets no leniency here: claim_generator_info then stays in the list and is
  // reported as missing.
  if (!c.is_v2 && cbor_is_nonempty_map(c.claim) && !c.program) {
    const CborValue* info = cbor_map_get(c.claim, "claim_generator_info");
    // Null and an empty array are treated like an absent field, so they too can be made good by
    // claim_generator.
    bool unusable = info == nullptr || info->is_null() || (info->is_array() && info->as_array()->empty());
    if (unusable && cbor_map_get_text(c.claim, "claim_generator")) {
      std::erase(missing, std::string("claim_generator_info"));
      push_informational(c.lists, sc::kQmClaimGeneratorInfoMissing, c.sig_uri,
                         "legacy claim-v1 supplies claim_generator but omits usable claim_generator_info");
    }
  }
  // The assertion list is there but lists nothing: say so rather than call it missing.
  const std::string_view list_key = c.is_v2 ? kListCreated : kListAssertions;
  const CborValue* list = cbor_map_get(c.claim, list_key);
  const bool empty_list = list != nullptr && list->is_array() && list->as_array()->empty();
  if (empty_list) std::erase(missing, std::string(list_key));
  std::string text;
  if (!missing.empty()) text = "claim missing required field(s): " + join(missing, ", ");
  // Continues the text about missing fields when there is one, so a claim with a missing field and
  // an empty list gives a single failure naming both. With the empty list alone, the text starts
  // afresh.
  if (empty_list)
    text += (text.empty() ? "claim required field is empty: " : "; required field is empty: ") + std::string(list_key);
  if (!text.empty()) c.fail(sc::kClaimMalformed, c.sig_uri, std::move(text), true);
}

// Only version 2 claims are held to the label form, and a wrong form is listed without making the
// manifest ill-formed.
void check_manifest_label_form(ClaimCheck& c) {
  if (c.is_v2 && !is_valid_v2_manifest_label(c.label()))
    c.fail(sc::kClaimMalformed, c.sig_uri, "claim box label invalid: " + c.label(), false);
}

// False when the references were not collected; nothing after this runs past the bound.
bool check_reference_bound(ClaimCheck& c) {
  if (c.refs.collected) return true;
  c.fail(sc::kClaimMalformed, c.sig_uri,
         "claim assertion-reference count exceeds verifier bound (" + std::to_string(MAX_CLAIM_REFERENCES) + ")",
         true);
  return false;
}

void check_reference_shape(ClaimCheck& c) {
  for (const auto& r : c.refs.references) {
    // The two tests are independent, so an icon reference without a hash and with a wrong label
    // gives two failures. An icon reference without a label fails the second test as well.
    if (!is_complete_hashed_uri_map(*r.reference))
      c.fail(sc::kClaimMalformed, c.sig_uri, "claim assertion reference is not a complete HashedUriMap", true);
    if (r.list_key == kListIcon && !(r.label && label_is_instance_of(*r.label, "c2pa.icon")))
      c.fail(sc::kClaimMalformed, c.sig_uri, "claim generator icon must reference a c2pa.icon assertion", true);
  }
}

void check_duplicated_declaration(ClaimCheck& c) {
  if (c.refs.first_duplicate_label)
    c.fail(sc::kClaimMalformed, c.sig_uri,
           "claim declares assertion '" + *c.refs.first_duplicate_label + "' more than once", true);
}

// Counts what the claim references, not what is stored, and only assertions that decoded to a map.
// A standard manifest may have no parent or one; update manifests go through check_update_parents,
// which wants exactly one.
void check_standard_parents(ClaimCheck& c) {
  std::size_t parents = 0;
  for (const auto& r : c.refs.references) {
    if (!r.label || !is_ingredient_label(*r.label)) continue;
    const DecodedAssertion* d = find_decoded_assertion(c.refs, *r.label);
    if (d == nullptr || !d->value || !d->value->is_map()) continue;
    auto rel = cbor_map_get_text(*d->value, "relationship");
    if (rel && *rel == "parentOf") ++parents;
  }
  if (parents > 1)
    c.fail(sc::kManifestMultipleParents, manifest_uri(c.label()), "manifest declares more than one parent ingredient",
           true);
}

// Counts the hard bindings of the standard manifest at the end of an update chain, since
// check_hard_binding_inventory is not run for update manifests. An undecodable claim or a second
// binding makes the checked manifest ill-formed, while having no binding is only listed.
void check_reached_parent(ClaimCheck& c, const jumbf::Manifest& parent) {
  const std::optional<CborValue> parent_claim = jumbf::decode_claim(parent);
  if (!parent_claim) {
    c.fail(sc::kClaimHardBindingsMissing, c.sig_uri, "update chain parent claim could not be decoded", true);
    return;
  }
  bool parent_v2 = claim_assertion_list_keys(parent, *parent_claim);
  // The parent's references are collected afresh, because c.refs describes only the manifest being
  // checked.
  auto parent_refs = collect_claim_assertion_refs(parent, *parent_claim, parent_v2);
  auto summary = summarize_hard_binding_refs(parent_refs, false);
  if (summary.hard_binding_count == 0)
    c.fail(sc::kClaimHardBindingsMissing, c.sig_uri,
           "update chain does not reach a standard manifest with a hard binding", false);
  else if (summary.hard_binding_count > 1)
    c.fail(sc::kAssertionMultipleHardBindings, assertion_store_uri(parent.label),
           "parent standard manifest declares more than one supported primary hard binding", true);
}

// Turns the way the walk ended into at most one failure. Where a manifest is named, it is the one
// in chain.label and not necessarily the one being checked. chain.reached is read only in the
// Reached case.
void check_update_parent_chain(ClaimCheck& c) {
  auto chain = walk_update_parent_chain(c.manifest, c.store);
  switch (chain.kind) {
    case UpdateChainKind::WrongParents:
      c.fail(sc::kManifestUpdateWrongParents, manifest_uri(chain.label),
             "update manifest in parent chain must declare exactly one parentOf ingredient", true);
      break;
    case UpdateChainKind::Invalid:
      c.fail(sc::kManifestUpdateInvalid, manifest_uri(chain.label),
             "update manifest in parent chain contains forbidden content or an incomplete parent link", true);
      break;
    case UpdateChainKind::ParentAbsent:
      c.fail(sc::kClaimHardBindingsMissing, c.sig_uri,
             "update chain parent manifest '" + chain.label + "' is absent", true);
      break;
    case UpdateChainKind::Cycle:
      c.fail(sc::kClaimHardBindingsMissing, c.sig_uri,
             "update manifest parent chain cycles at '" + chain.label + "'", true);
      break;
    case UpdateChainKind::BoundExceeded:
      c.fail(sc::kClaimHardBindingsMissing, c.sig_uri, "update manifest parent chain exceeds the verifier bound",
             true);
      break;
    case UpdateChainKind::Reached:
      check_reached_parent(c, *chain.reached);
      break;
  }
}

void check_update_parents(ClaimCheck& c) {
  auto check = check_update_manifest_assertions(c.manifest, c.refs.referenced_labels);
  if (check.wrong_parent_count)
    c.fail(sc::kManifestUpdateWrongParents, manifest_uri(c.label()),
           "update manifest must declare exactly one parentOf ingredient", true);
  if (check.forbidden_or_incomplete)
    c.fail(sc::kManifestUpdateInvalid, manifest_uri(c.label()),
           "update manifest contains forbidden content or an incomplete parent link", true);
  // The chain is followed only if this manifest's own parent link is in order, because the walk
  // starts from it. The two failures above can occur together.
  if (!check.wrong_parent_count && !check.forbidden_or_incomplete) check_update_parent_chain(c);
}

void check_undeclared_assertions(ClaimCheck& c) {
  for (const auto& label : c.refs.undeclared_labels)
    c.fail(sc::kAssertionUndeclared, assertion_uri(c.label(), label),
           "assertion '" + label + "' is present in the assertion store but absent from the claim", true);
}

// The flags were set while the references were collected; this only reports them. Unlike the bound
// on the reference count, neither ends the run, so the later checks still work on what was
// decoded.
void check_aggregate_bounds(ClaimCheck& c) {
  if (!c.refs.within_digest_bound)
    c.fail(sc::kClaimMalformed, c.sig_uri,
           "aggregate assertion digest work exceeds verifier bound (" + std::to_string(MAX_AGGREGATE_DIGEST_WORK) +
               " bytes)",
           true);
  if (c.refs.node_budget_exceeded)
    c.fail(sc::kClaimMalformed, c.sig_uri,
           "aggregate decoded assertion values exceed verifier bound (" +
               std::to_string(MAX_AGGREGATE_DECODED_NODES) + " nodes; " + std::to_string(c.refs.nodes_consumed) +
               " nodes consumed)",
           true);
}

// Multi-asset hashes are counted apart from primary bindings, so one of each is fine. A missing
// primary binding is only listed, whereas two of either sort make the manifest ill-formed.
void check_hard_binding_inventory(ClaimCheck& c) {
  auto summary = summarize_hard_binding_refs(c.refs, formats::container(c.format).asset_is_store);
  if (summary.hard_binding_count == 0)
    c.fail(sc::kClaimHardBindingsMissing, c.sig_uri, "claim references no supported primary hard binding", false);
  else if (summary.hard_binding_count >= 2)
    c.fail(sc::kAssertionMultipleHardBindings, assertion_store_uri(c.label()),
           "claim declares more than one supported primary hard binding", true);
  if (summary.multi_asset_count >= 2)
    c.fail(sc::kAssertionMultiAssetHashMalformed, assertion_uri(c.label(), "c2pa.hash.multi-asset"),
           "claim declares more than one c2pa.hash.multi-asset fallback", true);
}

// Undecodable content is listed without making the manifest ill-formed. JSON beyond the node bound
// shares its code with malformed JSON and differs only in the text.
void check_decode_failures(ClaimCheck& c) {
  for (const auto& label : c.refs.cbor_failed_labels)
    c.fail(sc::kAssertionCborInvalid, assertion_uri(c.label(), label),
           "assertion '" + label + "' CBOR could not be decoded", false);
  for (const auto& label : c.refs.json_failed_labels)
    c.fail(sc::kAssertionJsonInvalid, assertion_uri(c.label(), label),
           "assertion '" + label + "' JSON could not be decoded", false);
  for (const auto& label : c.refs.json_over_budget_labels)
    c.fail(sc::kAssertionJsonInvalid, assertion_uri(c.label(), label),
           "assertion '" + label + "' JSON exceeds verifier bound (" + std::to_string(MAX_JSON_NODES) + " nodes)",
           false);
}

void hand_off_cawg_assertions(ClaimCheck& c) {
  if (c.manifest.assertions.empty() || c.refs.declared_labels.empty()) return;
  for (const auto& box : c.manifest.assertions) {
    // Only assertions the claim declares are handed on; undeclared ones were reported by
    // check_undeclared_assertions.
    if (c.refs.declared_labels.count(box.label) == 0) continue;
    const DecodedAssertion* d = find_decoded_assertion(c.refs, box.label);
    if (d == nullptr) continue;
    const std::string url = assertion_uri(c.label(), box.label);
    // An assertion without a decoded value is still handed on, with a null value, so the CAWG
    // checks get to judge that case.
    const CborValue* value = d->value ? &*d->value : nullptr;
    if (label_is_instance_of(box.label, "cawg.metadata", InstanceSuffix::CanonicalNumber))
      cawg::validate_cawg_metadata(jumbf::assertion_content_kind(c.manifest, box.label), d->superbox, value, url,
                                   c.lists);
    else if (label_is_instance_of(box.label, "cawg.training-mining", InstanceSuffix::CanonicalNumber))
      cawg::validate_training_mining(jumbf::assertion_content_kind(c.manifest, box.label), value, url, c.lists);
  }
}

// An assertion without a decoded value has no fields to judge and is passed over.
// check_ingredient_relationship returns its first problem only, so a reference adds at most one
// failure.
void check_ingredient_relationships(ClaimCheck& c) {
  for (const auto& r : c.refs.references) {
    if (!r.label || !is_ingredient_label(*r.label)) continue;
    const DecodedAssertion* d = find_decoded_assertion(c.refs, *r.label);
    if (d == nullptr || !d->value) continue;
    if (auto text = check_ingredient_relationship(*d->value))
      c.fail(sc::kAssertionIngredientMalformed, assertion_uri(c.label(), *r.label), *text, false);
  }
}

// Resolves the URL to an assertion of this manifest, then settles the algorithm, then compares
// digests. The first step that fails ends the check, so exactly one status is added per call.
void check_embedded_representation(ClaimCheck& c, const CborValue& embedded, const std::string& url) {
  const DecodedAssertion* target = nullptr;
  if (cbor_is_nonempty_map(embedded)) {
    if (auto u = cbor_map_get_text(embedded, "url")) {
      if (auto tl = assertion_label_from_uri(*u, c.label())) {
        target = find_decoded_assertion(c.refs, *tl);
        // Without superbox bytes there is nothing to digest, so the target counts as unresolved.
        // This also makes sure that superbox can be dereferenced below.
        if (target != nullptr && !target->superbox) target = nullptr;
      }
    }
  }
  if (target == nullptr) {
    c.fail(sc::kAssertionAlternativeContentRepresentationMalformed, url,
           "embedded representation does not resolve inside the manifest", false);
    return;
  }
  auto alg = cbor_map_get_alg(embedded, &c.claim);
  if (!alg) {
    c.fail(sc::kAlgorithmUnsupported, url, "embedded representation has no hash algorithm", false);
  } else if (*alg != "sha256" && *alg != "sha384" && *alg != "sha512") {
    c.fail(sc::kAlgorithmUnsupported, url,
           "embedded representation uses unsupported hash algorithm '" + std::string(*alg) + "'", false);
  } else {
    const auto* expected = cbor_map_get_bytes(embedded, "hash");
    const ByteVec* digest = c.cache.digest(*alg, *target->superbox);
    // Success needs both byte strings present and equal; a digest that could not be had counts as
    // a mismatch.
    if (expected != nullptr && digest != nullptr && *digest == *expected)
      push_success(c.lists, sc::kAssertionAlternativeContentRepresentationMatch, url,
                   "alternative content representation validated");
    else
      c.fail(sc::kAssertionAlternativeContentRepresentationHashMismatch, url,
             "embedded representation hash does not match", false);
  }
}

// Looks for the multi-asset assertion first, because its number of parts is the limit for
// multiAssetPartIndex. The first one that has a parts array decides; those without one are passed
// over as if absent.
void check_single_representation(ClaimCheck& c, std::string_view label, const CborValue& value) {
  bool multi_asset = false;
  std::size_t parts = 0;
  for (const auto& r : c.refs.references) {
    if (!r.label || !label_is_instance_of(*r.label, "c2pa.hash.multi-asset")) continue;
    const DecodedAssertion* d = find_decoded_assertion(c.refs, *r.label);
    if (d == nullptr || !d->value || !d->value->is_map()) continue;
    const CborValue* p = cbor_map_get(*d->value, "parts");
    if (p == nullptr || !p->is_array()) continue;
    multi_asset = true;
    parts = p->as_array()->size();
    break;
  }
  const std::string url = assertion_uri(c.label(), label);
  const CborValue* params = cbor_map_get(value, "parameters");
  if (params == nullptr) {
    c.fail(sc::kAssertionAlternativeContentRepresentationMalformed, url,
           "alternative content representation has no parameters", false);
  } else if (auto text = check_alternative_content(*params, multi_asset, parts)) {
    c.fail(sc::kAssertionAlternativeContentRepresentationMalformed, url, *text, false);
  } else {
    // check_alternative_content has passed, so exactly one of the two fields is set. If it is not
    // the embedded one, the part index is already known to be in range and no digest is needed.
    const CborValue* embedded =
        cbor_is_nonempty_map(*params) ? cbor_map_get(*params, "embeddedOriginalPreservationImage") : nullptr;
    if (embedded == nullptr)
      push_success(c.lists, sc::kAssertionAlternativeContentRepresentationMatch, url,
                   "alternative content representation validated");
    else
      check_embedded_representation(c, *embedded, url);
  }
}

void check_alternative_content_representations(ClaimCheck& c) {
  std::vector<std::pair<std::string_view, const CborValue*>> reps;
  for (const auto& r : c.refs.references)
    if (auto p = preservation_representation_of_reference(r, c.refs)) reps.push_back(*p);
  // With two or more, each one gets a failure and none is examined further, as no single one can
  // be taken as the right one. A manifest without any gives no status.
  if (reps.size() >= 2) {
    for (const auto& [label, value] : reps)
      c.fail(sc::kAssertionAlternativeContentRepresentationMalformed, assertion_uri(c.label(), label),
             "manifest contains more than one original preservation representation", false);
  } else if (reps.size() == 1) {
    check_single_representation(c, reps.front().first, *reps.front().second);
  }
}

// Primary-list actions assertions first, then gathered ones.
std::vector<ActionsAssertion> collect_actions_assertions(const ClaimCheck& c) {
  std::vector<ActionsAssertion> out;
  // Within each pass the references keep the claim's order, which decides what
  // check_created_and_opened_actions takes as the first assertion of a list. References of any
  // other list, such as the icon, fall into neither pass.
  for (bool gathered : {false, true}) {
    for (const auto& r : c.refs.references) {
      bool from_gathered = r.list_key == kListGathered;
      bool from_primary = r.list_key == (c.is_v2 ? kListCreated : kListAssertions);
      if (gathered ? !from_gathered : !from_primary) continue;
      if (auto p = actions_assertion_of_reference(r, c.refs)) out.push_back({p->first, p->second, gathered});
    }
  }
  return out;
}

// Legacy claims outside conformance work are exempt from the ingredient and first-action rules.
bool ingredient_rules_apply(const ClaimCheck& c) { return c.is_v2 || c.conformance_mode || c.program; }

// Gathers the action's ingredient references, has check_nested_references judge them, and then
// applies the number its kind calls for. However many of these steps go wrong, this function adds
// one failure itself.
void check_action_ingredients(ClaimCheck& c, const std::string& label, std::string_view name, ActionKind kind,
                              const CborValue* params) {
  const bool v2_label = label_is_instance_of(label, "c2pa.actions.v2");
  const CborValue* ing = nullptr;
  if (params != nullptr) {
    // The field depends on the assertion's label and not on the claim version. The v2 label reads
    // only "ingredients"; other labels prefer "ingredient" and fall back to "ingredients".
    if (v2_label) {
      ing = cbor_map_get(*params, "ingredients");
    } else {
      ing = cbor_map_get(*params, "ingredient");
      if (ing == nullptr) ing = cbor_map_get(*params, "ingredients");
    }
  }
  std::vector<const CborValue*> list;
  bool accepted = true;
  if (ing != nullptr && ing->is_map()) {
    // A single map in place of an array is refused under the v2 label and taken as a list of one
    // otherwise. A value that is neither map nor array leaves the list empty, as if there were no
    // ingredient.
    if (v2_label) accepted = false;
    else list.push_back(ing);
  } else if (ing != nullptr && ing->is_array()) {
    for (const auto& e : *ing->as_array()) list.push_back(&e);
  }
  if (accepted) {
    NestedContext ctx{kind, c.claim, c.store, c.label(), c.profile, c.lists, c.refs, c.cache, !c.is_v2};
    accepted = check_nested_references(list, ctx);
  }
  bool met = accepted;
  // An opened action needs exactly one reference, so 0 and 2 both fail. Placed and removed need at
  // least one, so 2 is fine there. Other kinds have no number to meet.
  if (kind == ActionKind::Opened) met = met && list.size() == 1;
  if (kind == ActionKind::Placed || kind == ActionKind::Removed) met = met && !list.empty();
  if (!met) {
    std::string_view rel = (kind == ActionKind::Placed || kind == ActionKind::Removed) ? "componentOf" : "parentOf";
    c.fail(sc::kAssertionActionIngredientMismatch, c.sig_uri,
           std::string(name) + " does not resolve its " + std::string(rel) + " ingredient", false);
  }
}

void check_redacted_action(ClaimCheck& c, const CborValue& action, const CborValue* params) {
  // Starts as false so that a missing or empty reason, missing parameters and a target the claim
  // does not list all end in the same failure.
  bool ok = false;
  auto reason = cbor_map_get_text(action, "reason");
  if (reason && !reason->empty() && params != nullptr) {
    // A redaction removes an ingredient manifest's assertion, so the action must name one the claim
    // records as redacted; one of this manifest's own assertions never qualifies.
    if (auto target = cbor_map_get_text(*params, "redacted")) ok = claim_lists_redaction(c.claim, *target);
  }
  if (!ok)
    c.fail(sc::kAssertionActionRedactionMismatch, c.sig_uri, "c2pa.redacted does not resolve its redacted assertion",
           false);
}

void check_watermarked_action(ClaimCheck& c, std::string_view name) {
  // Searches the labels the claim declares, so a soft binding that is merely stored does not
  // count. Its presence is enough; the content is not read.
  const bool found = std::ranges::any_of(c.refs.declared_labels,
                                         [](const auto& d) { return label_is_instance_of(d, "c2pa.soft-binding"); });
  if (!found)
    c.fail(sc::kAssertionActionSoftBindingMissing, c.sig_uri,
           std::string(name) + " has no c2pa.soft-binding assertion in this manifest", false);
}

void check_related_assertions(ClaimCheck& c, const CborValue& params) {
  const CborValue* related = cbor_map_get(params, "relatedAssertions");
  if (related == nullptr) return;
  // The field may be absent, but once present it must be a non-empty array in which every entry
  // resolves. Actions and ingredient assertions are not eligible, and the first bad entry ends the
  // search.
  bool ok = related->is_array() && !related->as_array()->empty();
  if (ok) {
    for (const auto& e : *related->as_array()) {
      auto rl = resolve_nested_assertion_ref(e, c.claim, c.refs, c.label(), c.lists, c.cache, !c.is_v2);
      if (!rl || is_actions_label(*rl) || is_ingredient_label(*rl)) {
        ok = false;
        break;
      }
    }
  }
  if (!ok)
    c.fail(sc::kAssertionActionMalformed, c.sig_uri, "relatedAssertions does not resolve eligible assertions", false);
}

void check_action(ClaimCheck& c, const std::string& label, std::size_t agents, const CborValue& action,
                  std::size_t index) {
  auto name = action.is_map() ? cbor_map_get_text(action, "action") : std::nullopt;
  // An entry that is not a map also ends here, so the lookups below are made on a map. The index
  // in the text counts from zero.
  if (!name) {
    c.fail(sc::kAssertionActionMalformed, c.sig_uri, label + " action " + std::to_string(index) + " has no action",
           false);
    return;
  }
  for (auto& text : check_digital_source_type(action, agents, c.is_v2))
    c.fail(sc::kAssertionActionMalformed, c.sig_uri, text, false);
  const CborValue* params = cbor_map_get(action, "parameters");
  // An action name that action_kind_of does not know has no ingredient rule. The checks below do
  // not exclude one another, so a single action can collect several failures.
  if (auto kind = action_kind_of(*name); kind && ingredient_rules_apply(c))
    check_action_ingredients(c, label, *name, *kind, params);
  if (*name == "c2pa.redacted") check_redacted_action(c, action, params);
  if (*name == "c2pa.watermarked" || *name == "c2pa.watermarked.bound") check_watermarked_action(c, *name);
  if (params != nullptr) check_related_assertions(c, *params);
}

void check_actions(ClaimCheck& c, std::span<const ActionsAssertion> actions_assertions) {
  for (const auto& aa : actions_assertions) {
    const std::string label(aa.label);
    // The count belongs to one assertion, since softwareAgentIndex is measured against the
    // softwareAgents of the assertion that holds the action. It stays 0 without such an array,
    // which puts every index out of range.
    std::size_t agents = 0;
    if (const CborValue* sa = cbor_map_get(*aa.value, "softwareAgents"); sa != nullptr && sa->is_array())
      agents = sa->as_array()->size();
    const CborValue* actions = cbor_map_get(*aa.value, "actions");
    if (actions == nullptr || !actions->is_array()) {
      c.fail(sc::kAssertionActionMalformed, c.sig_uri, label + " has no actions array", false);
      // Goes on with the next assertion, so one without usable actions does not hide problems in
      // the others.
      continue;
    }
    if (actions->as_array()->empty()) {
      c.fail(sc::kAssertionActionMalformed, c.sig_uri, label + " has an empty actions array", false);
      continue;
    }
    std::size_t i = 0;
    for (const auto& action : *actions->as_array()) check_action(c, label, agents, action, i++);
  }
}

// Checks where c2pa.created and c2pa.opened stand: as the first action of the first actions
// assertion in its list, and held by exactly one assertion in a standard manifest. Entries without
// a name and assertions without an actions array are passed over, since check_actions has already
// reported them.
void check_created_and_opened_actions(ClaimCheck& c, std::span<const ActionsAssertion> actions_assertions) {
  std::size_t holders = 0;
  const CborValue* first_primary = nullptr;
  const CborValue* first_gathered = nullptr;
  bool seen_primary_assertion = false;
  bool seen_gathered_assertion = false;
  for (const auto& aa : actions_assertions) {
    bool& seen = aa.gathered ? seen_gathered_assertion : seen_primary_assertion;
    // Recorded before the array test, so an assertion without an actions array still takes up the
    // first place of its list.
    const bool first_of_list = !seen;
    seen = true;
    const CborValue* actions = cbor_map_get(*aa.value, "actions");
    if (actions == nullptr || !actions->is_array()) continue;
    bool holds = false;
    std::size_t index = 0;
    for (const auto& action : *actions->as_array()) {
      // Counted before the name test, so i is the position among all entries. A c2pa.created that
      // follows any other action is at 1 or later and fails.
      const std::size_t i = index++;
      auto name = action.is_map() ? cbor_map_get_text(action, "action") : std::nullopt;
      if (!name || (*name != "c2pa.created" && *name != "c2pa.opened")) continue;
      holds = true;
      if (first_of_list && i == 0) {
        (aa.gathered ? first_gathered : first_primary) = &action;
      } else {
        c.fail(sc::kAssertionActionMalformed, c.sig_uri,
               std::string(aa.label) +
                   " places c2pa.created or c2pa.opened outside the first action of the first actions assertion",
               false);
      }
    }
    // Counts assertions and not actions: two such actions in one assertion count once, though the
    // second is reported for its place. One in the primary list and one in the gathered list make
    // 2, which fails below.
    if (holds) ++holders;
  }
  // Update manifests are free of this count, but the rule on placement above holds for them too.
  if (!c.update && holders != 1)
    c.fail(sc::kAssertionActionMalformed, c.sig_uri,
           "standard manifest carries a c2pa.created or c2pa.opened action in " + std::to_string(holders) +
               " actions assertions, expected exactly one",
           false);
  if (c.is_v2 && (c.conformance_mode || c.program)) {
    // If both lists offer a first action, the gathered one is tested. In a standard manifest the
    // count above has then already failed.
    const CborValue* accepted = first_gathered != nullptr ? first_gathered : first_primary;
    if (accepted != nullptr) {
      auto name = cbor_map_get_text(*accepted, "action");
      if (name && *name == "c2pa.created" && !cbor_map_get_text(*accepted, "digitalSourceType"))
        c.fail(sc::kAssertionActionMalformed, c.sig_uri, "c2pa.created action has no digitalSourceType", false);
    }
  }
}

}  // namespace

// Returns true if a failure made the manifest ill-formed. False does not mean that nothing was
// found, because many failures are only listed; the caller has to read the lists as well.
bool validate_claim_and_assertions(const jumbf::Manifest& manifest, std::span<const jumbf::Manifest> store,
                                   const CborValue& claim, bool is_v2, const ClaimReferences& refs,
                                   const formats::AssetFormat& format, std::string_view claim_signature_uri,
                                   EngineProfile profile, StatusLists& lists, DigestCache& cache) {
  // Members are filled by position, so this list must follow the order of the fields in
  // ClaimCheck. Swapping two neighbouring bools would still compile. structural is left to its
  // default.
  ClaimCheck c{manifest,
               store,
               claim,
               is_v2,
               refs,
               format,
               std::string(claim_signature_uri),
               profile,
               profile_conformance_program(profile),
               profile_mode_conformance(profile),
               jumbf::is_update_manifest(manifest),
               lists,
               cache};
  check_claim_box_count(c);
  check_duplicate_manifest_labels(c);
  check_duplicate_assertion_labels(c);
  check_required_fields(c);
  check_manifest_label_form(c);
  // Ends before any check that walks the references, because they were not collected. The flag is
  // already set at this point, so true agrees with what the end of the function would return.
  if (!check_reference_bound(c)) return true;
  check_reference_shape(c);
  check_duplicated_declaration(c);
  // Update manifests follow their own parent rules, and their hard binding is looked for at the
  // end of the parent chain. This is why the inventory further down is for standard manifests
  // only.
  if (c.update) check_update_parents(c);
  else check_standard_parents(c);
  check_undeclared_assertions(c);
  check_aggregate_bounds(c);
  if (!c.update) check_hard_binding_inventory(c);
  check_decode_failures(c);
  hand_off_cawg_assertions(c);
  check_ingredient_relationships(c);
  check_alternative_content_representations(c);
  // Gathered once and shared by the two checks below, so both see the same assertions in the same
  // order.
  const auto actions_assertions = collect_actions_assertions(c);
  check_actions(c, actions_assertions);
  if (ingredient_rules_apply(c)) check_created_and_opened_actions(c, actions_assertions);
  return c.structural;
}

}  // namespace quillmar::validate

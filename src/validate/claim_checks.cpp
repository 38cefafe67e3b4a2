/*
 * Checks one claim together with its assertions and records the findings in the status lists. The
 * caller supplies references already collected and decoded for that claim; the numbered steps look
 * assertions up there and do not parse the boxes again. Steps run in a fixed order, which sets the
 * order of the reported statuses, and the actions gathered in step 19 are used again in step 20.
 * Failures come in two grades: all are recorded, but just some raise the structural flag that is
 * returned. The digest cache and the lists are shared with the nested reference checks.
 */
#include "validate/claim_checks.hpp"

#include <unordered_set>

#include "cawg/cawg.hpp"
#include "common/status_codes.hpp"
#include "jumbf/jumbf.hpp"
#include "validate/assertion_semantics.hpp"
#include "validate/redactions.hpp"
#include "validate/refs.hpp"
#include "validate/text_util.hpp"
#include "validate/update_rules.hpp"
#include "validate/versions.hpp"

namespace quillmar::validate {

using cbor::CborValue;
using cbor::cbor_map_get;

namespace {

// Used as a prefix so that labels with an instance suffix match too.
constexpr std::string_view kPreservationPrefix = "c2pa.alternative-content-representation";

// Returns at least one piece, even for empty text, so callers may read the first without a check.
// Empty pieces are kept, which preserves positions: "a::b" has "b" at index 2. The pieces are
// views into text.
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

// Accepts the bare label or a numbered instance. The prefix "c2pa.icon__" is 11 characters long,
// so for "c2pa.icon__2" the number parsed is "2"; instance 0 is refused.
bool is_icon_label(std::string_view label) {
  if (label == "c2pa.icon") return true;
  if (!label.starts_with("c2pa.icon__")) return false;
  auto n = parse_u64_decimal(label.substr(11));
  return n && *n != 0;
}

// Matches base itself or base plus "__" and digits that do not start with zero: "__1" and "__10"
// pass, "__0" and "__01" do not. The digits are not converted, so a long number can't overflow.
bool is_digits_instance(std::string_view label, std::string_view base) {
  if (label == base) return true;
  if (!label.starts_with(base)) return false;
  std::string_view rest = label.substr(base.size());
  if (!rest.starts_with("__")) return false;
  rest.remove_prefix(2);
  return !rest.empty() && all_ascii_digits(rest) && rest.front() != '0';
}

// Tests that both members are present with the right type. Whether the hash matches is a separate
// question.
bool is_complete_hashed_uri_map(const CborValue& ref) {
  return cbor_is_nonempty_map(ref) && cbor_map_get_text(ref, "url") && cbor_map_get_bytes(ref, "hash") != nullptr;
}

// The label and value are borrowed from the claim's references and decoded assertions, which must
// outlive the entry.
struct ActionsAssertion {
  std::string_view label;
  const CborValue* value;
  bool gathered;  // from "gathered_assertions"
};


}  // namespace

// Accepts three shapes: "urn:uuid:" with something after it, "urn:c2pa:" with an identifier and up
// to two more parts, and a four-part label that puts one part before "urn:uuid:". In
// "urn:c2pa:X:gen:1_2" the fourth part "gen" is held to 32 ASCII characters without white space,
// and the fifth is split at '_' into the numbers 1 and 2.
bool is_valid_v2_manifest_label(std::string_view label) {
  auto parts = split(label, ':');
  if (parts.size() >= 3 && parts[0] == "urn" && parts[1] == "uuid") return true;
  if (parts.size() >= 3 && parts.size() <= 5 && parts[0] == "urn" && parts[1] == "c2pa") {
    bool ok = true;
    // An empty optional part counts as left out, so "urn:c2pa:X::1" is accepted without a fourth
    // part.
    if (parts.size() >= 4 && !parts[3].empty()) {
      std::string_view g = parts[3];
      bool ascii = true;
      for (char c : g)
        if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
      if (g.size() > 32 || !ascii || contains_white_space(g)) ok = false;
    }
    if (ok && parts.size() == 5 && !parts[4].empty()) {
      auto pieces = split(parts[4], '_');
      if (!parse_u64_decimal(pieces[0])) ok = false;
      if (pieces.size() >= 2 && !parse_u64_decimal(pieces[1])) ok = false;
    }
    if (ok) return true;
  }
  // A failed "urn:c2pa:" label also arrives here, but its second part is "c2pa" and not "urn", so
  // it is still refused.
  return parts.size() == 4 && parts[1] == "urn" && parts[2] == "uuid";
}

std::string_view strip_label_instance_suffix(std::string_view label) { return base_label(label, /*last=*/true); }

// The prefix covers versioned and numbered labels alike. Nothing is returned for an assertion that
// was not found or has no decoded value, so callers skip it here and rely on the decode failures
// being reported in their own step. The view and the pointer borrow from the arguments.
std::optional<std::pair<std::string_view, const CborValue*>> actions_assertion_of_reference(
    const ClaimReference& reference, const ClaimReferences& refs) {
  if (!reference.label || !reference.label->starts_with("c2pa.actions")) return std::nullopt;
  const DecodedAssertion* d = find_decoded_assertion(refs, *reference.label);
  if (d == nullptr || !d->value) return std::nullopt;
  return std::make_pair(std::string_view(*reference.label), &*d->value);
}

// Other types of alternative representation are passed over without a finding; the match on the
// type value is exact.
std::optional<std::pair<std::string_view, const CborValue*>> preservation_representation_of_reference(
    const ClaimReference& reference, const ClaimReferences& refs) {
  if (!reference.label || !reference.label->starts_with(kPreservationPrefix) || refs.decoded.empty())
    return std::nullopt;
  const DecodedAssertion* d = find_decoded_assertion(refs, *reference.label);
  if (d == nullptr || !d->value || !d->value->is_map()) return std::nullopt;
  auto type = cbor_map_get_text(*d->value, "type");
  if (!type || *type != "exif.originalPreservationImage") return std::nullopt;
  return std::make_pair(std::string_view(*reference.label), &*d->value);
}

// Returns true when at least one structural failure was recorded; false does not mean the lists
// are free of failures. refs must have been collected for this same claim and manifest, because
// labels found in one are looked up in the other.
bool validate_claim_and_assertions(const jumbf::Manifest& manifest, std::span<const jumbf::Manifest> store,
                                   const CborValue& claim, bool is_v2, const ClaimReferences& refs,
                                   const formats::AssetFormat& format, std::string_view claim_signature_uri,
                                   EngineProfile profile, StatusLists& lists, DigestCache& cache) {
  const std::string sig_uri(claim_signature_uri);
  const std::string& L = manifest.label;
  const bool program = profile_conformance_program(profile);
  const bool conformance_mode = profile_mode_conformance(profile);
  bool structural = false;
  // Records the failure in either case. sets_flag decides whether it also makes the claim
  // structurally bad, so moving a call from false to true changes the function's result, not just
  // its report.
  auto fail = [&](StatusCode code, std::string url, std::string text, bool sets_flag) {
    push_failure(lists, code, std::move(url), std::move(text));
    if (sets_flag) structural = true;
  };

  // 1. Claim boxes.
  if (manifest.claim_box_count >= 2)
    fail(sc::kClaimMultiple, sig_uri,
         std::to_string(manifest.claim_box_count) + " claim boxes in manifest (expected 1)", true);

  // 2. Duplicate manifest labels of the store.
  {
    // The set holds views of the labels, which stay valid because the store is not changed here.
    // The first repeat ends the scan, so a store yields one such failure however many labels
    // repeat.
    std::unordered_set<std::string_view> seen;
    for (const auto& m : store) {
      if (!seen.insert(m.label).second) {
        fail(sc::kClaimMalformed, sig_uri,
             "manifest store contains duplicate labels; internal JUMBF references are ambiguous", true);
        break;
      }
    }
  }
  // 3. Duplicate assertion labels.
  {
    std::unordered_set<std::string_view> seen;
    for (const auto& a : manifest.assertions) {
      if (!seen.insert(a.label).second) {
        fail(sc::kClaimMalformed, sig_uri,
             "manifest contains duplicate assertion labels; internal JUMBF references are ambiguous", true);
        break;
      }
    }
  }

  // 4-6. Required fields, with the allowance for legacy claims.
  std::vector<std::string> missing = is_v2 ? check_claim_v2_fields(claim) : check_claim_v1_fields(claim);
  // Outside the conformance program, a version 1 claim may replace an absent, null or empty
  // claim_generator_info with claim_generator text. An array with a malformed entry does not
  // qualify and stays a failure.
  if (!is_v2 && cbor_is_nonempty_map(claim) && !program) {
    const CborValue* info = cbor_map_get(claim, "claim_generator_info");
    bool unusable = info == nullptr || info->is_null() || (info->is_array() && info->as_array()->empty());
    if (unusable && cbor_map_get_text(claim, "claim_generator")) {
      // The text must equal the name check_claim_v1_fields adds, or the allowance would have no
      // effect.
      std::erase(missing, std::string("claim_generator_info"));
      push_informational(lists, sc::kQmClaimGeneratorInfoMissing, sig_uri,
                         "legacy claim-v1 supplies claim_generator but omits usable claim_generator_info");
    }
  }
  if (!missing.empty())
    fail(sc::kClaimMalformed, sig_uri, "claim missing required field(s): " + join(missing, ", "), true);

  // 7. Manifest label form.
  if (is_v2 && !is_valid_v2_manifest_label(L))
    fail(sc::kClaimMalformed, sig_uri, "claim box label invalid: " + L, false);

  // 8. Reference bound: nothing below runs past it.
  if (!refs.collected) {
    fail(sc::kClaimMalformed, sig_uri,
         "claim assertion-reference count exceeds verifier bound (" + std::to_string(MAX_CLAIM_REFERENCES) + ")", true);
    // The later steps judge the claim by its references. Going on without a collected set would
    // report assertions as missing that were simply not gathered.
    return true;
  }

  // 9. Reference shape.
  for (const auto& r : refs.references) {
    if (!is_complete_hashed_uri_map(*r.reference))
      fail(sc::kClaimMalformed, sig_uri, "claim assertion reference is not a complete HashedUriMap", true);
    // An icon reference has to resolve to a label, and that label must be c2pa.icon or a numbered
    // instance of it. References from other lists skip this test.
    if (r.list_key == kListIcon && !(r.label && is_icon_label(*r.label)))
      fail(sc::kClaimMalformed, sig_uri, "claim generator icon must reference a c2pa.icon assertion", true);
  }

  // 10. Duplicated declaration.
  if (refs.first_duplicate_label)
    fail(sc::kClaimMalformed, sig_uri, "claim declares assertion '" + *refs.first_duplicate_label + "' more than once",
         true);

  // 11. Parents.
  const bool update = jumbf::is_update_manifest(manifest);
  // A standard manifest may have no parent or one. An update manifest has stricter rules, checked
  // on itself first and then along its chain of parents.
  if (!update) {
    std::size_t parents = 0;
    for (const auto& r : refs.references) {
      if (!r.label || !r.label->starts_with("c2pa.ingredient")) continue;
      const DecodedAssertion* d = find_decoded_assertion(refs, *r.label);
      // An ingredient that could not be decoded is not counted, since its relationship is unknown.
      if (d == nullptr || !d->value || !d->value->is_map()) continue;
      auto rel = cbor_map_get_text(*d->value, "relationship");
      if (rel && *rel == "parentOf") ++parents;
    }
    if (parents > 1)
      fail(sc::kManifestMultipleParents, manifest_uri(L), "manifest declares more than one parent ingredient", true);
  } else {
    auto check = check_update_manifest_assertions(manifest, refs.referenced_labels);
    if (check.wrong_parent_count)
      fail(sc::kManifestUpdateWrongParents, manifest_uri(L),
           "update manifest must declare exactly one parentOf ingredient", true);
    if (check.forbidden_or_incomplete)
      fail(sc::kManifestUpdateInvalid, manifest_uri(L),
           "update manifest contains forbidden content or an incomplete parent link", true);
    // The chain is followed only once this manifest's own parent link has passed, because the walk
    // starts from that link.
    if (!check.wrong_parent_count && !check.forbidden_or_incomplete) {
      auto chain = walk_update_parent_chain(manifest, store);
      // For the first four kinds chain.label names the manifest where the walk stopped. The two
      // rule violations are reported against that manifest, whereas a broken chain counts against
      // this claim as a missing hard binding.
      switch (chain.kind) {
        case UpdateChainKind::WrongParents:
          fail(sc::kManifestUpdateWrongParents, manifest_uri(chain.label),
               "update manifest in parent chain must declare exactly one parentOf ingredient", true);
          break;
        case UpdateChainKind::Invalid:
          fail(sc::kManifestUpdateInvalid, manifest_uri(chain.label),
               "update manifest in parent chain contains forbidden content or an incomplete parent link", true);
          break;
        case UpdateChainKind::ParentAbsent:
          fail(sc::kClaimHardBindingsMissing, sig_uri, "update chain parent manifest '" + chain.label + "' is absent",
               true);
          break;
        case UpdateChainKind::Cycle:
          fail(sc::kClaimHardBindingsMissing, sig_uri, "update manifest parent chain cycles at '" + chain.label + "'",
               true);
          break;
        case UpdateChainKind::BoundExceeded:
          fail(sc::kClaimHardBindingsMissing, sig_uri, "update manifest parent chain exceeds the verifier bound", true);
          break;
        // The walk ended at a standard manifest. An update manifest has no binding inventory of
        // its own in step 14, so the hard binding is counted in that parent instead.
        case UpdateChainKind::Reached: {
          const jumbf::Manifest& parent = *chain.reached;
          std::optional<CborValue> parent_claim;
          if (parent.claim_cbor) {
            // The parent's claim is decoded with a full node budget of its own, not with what this
            // claim's assertions left over.
            std::uint64_t budget = cbor::CBOR_NODE_BUDGET;
            auto v = cbor::decode_cbor_slice(*parent.claim_cbor, budget);
            if (v.ok()) parent_claim = std::move(v).value();
          }
          // Covers both a parent without claim bytes and one whose bytes fail to decode.
          if (!parent_claim) {
            fail(sc::kClaimHardBindingsMissing, sig_uri, "update chain parent claim could not be decoded", true);
            break;
          }
          // The parent's generation is worked out from the parent. A version 2 update may sit on a
          // version 1 manifest, whose assertions are listed under a different key.
          bool parent_v2 = claim_assertion_list_keys(parent, *parent_claim);
          auto parent_refs = collect_claim_assertion_refs(parent, *parent_claim, parent_v2);
          auto summary = summarize_hard_binding_refs(parent_refs, false);
          // Having no binding is recorded without raising the structural flag, while having
          // several raises it. Step 14 grades a standard manifest the same way.
          if (summary.hard_binding_count == 0)
            fail(sc::kClaimHardBindingsMissing, sig_uri,
                 "update chain does not reach a standard manifest with a hard binding", false);
          else if (summary.hard_binding_count > 1)
            fail(sc::kAssertionMultipleHardBindings, assertion_store_uri(parent.label),
                 "parent standard manifest declares more than one supported primary hard binding", true);
          break;
        }
      }
    }
  }

  // 12. Undeclared assertions.
  for (const auto& label : refs.undeclared_labels)
    fail(sc::kAssertionUndeclared, assertion_uri(L, label),
         "assertion '" + label + "' is present in the assertion store but absent from the claim", true);

  // 13. Aggregate bounds.
  if (!refs.within_digest_bound)
    fail(sc::kClaimMalformed, sig_uri,
         "aggregate assertion digest work exceeds verifier bound (" + std::to_string(MAX_AGGREGATE_DIGEST_WORK) +
             " bytes)",
         true);
  // This budget is shared by the claim's decoded assertions, so many modest values can exceed it
  // together.
  if (refs.node_budget_exceeded)
    fail(sc::kClaimMalformed, sig_uri,
         "aggregate decoded assertion values exceed verifier bound (" + std::to_string(MAX_AGGREGATE_DECODED_NODES) +
             " nodes; " + std::to_string(refs.nodes_consumed) + " nodes consumed)",
         true);

  // 14. Hard-binding inventory.
  if (!update) {
    // Whether the asset is a bare C2PA store is passed on because it affects which bindings are
    // counted.
    auto summary = summarize_hard_binding_refs(refs, format.is(formats::AssetKind::C2paStore));
    if (summary.hard_binding_count == 0)
      fail(sc::kClaimHardBindingsMissing, sig_uri, "claim references no supported primary hard binding", false);
    else if (summary.hard_binding_count >= 2)
      fail(sc::kAssertionMultipleHardBindings, assertion_store_uri(L),
           "claim declares more than one supported primary hard binding", true);
    // Multi-asset hashes have a count of their own: one may accompany the primary hard binding,
    // two may not.
    if (summary.multi_asset_count >= 2)
      fail(sc::kAssertionMultiAssetHashMalformed, assertion_uri(L, "c2pa.hash.multi-asset"),
           "claim declares more than one c2pa.hash.multi-asset fallback", true);
  }

  // 15. Decode failures.
  for (const auto& label : refs.cbor_failed_labels)
    fail(sc::kAssertionCborInvalid, assertion_uri(L, label), "assertion '" + label + "' CBOR could not be decoded",
         false);
  // Like CBOR failures, these leave the structural flag alone. Later steps skip an assertion whose
  // value is absent, so the failure is not reported again there.
  for (const auto& label : refs.json_failed_labels)
    fail(sc::kAssertionJsonInvalid, assertion_uri(L, label), "assertion '" + label + "' JSON could not be decoded",
         false);

  // 16. CAWG hand-off.
  if (!manifest.assertions.empty() && !refs.declared_labels.empty()) {
    // Walks the boxes and not the references, so an assertion referenced twice is still validated
    // once.
    for (const auto& box : manifest.assertions) {
      // Undeclared assertions were already reported in step 12 and are not examined further.
      if (refs.declared_labels.count(box.label) == 0) continue;
      const DecodedAssertion* d = find_decoded_assertion(refs, box.label);
      if (d == nullptr) continue;
      const std::string url = assertion_uri(L, box.label);
      // The value may be null here. It is passed on that way, together with the content kind,
      // instead of being skipped.
      const CborValue* value = d->value ? &*d->value : nullptr;
      if (is_digits_instance(box.label, "cawg.metadata"))
        cawg::validate_cawg_metadata(jumbf::assertion_content_kind(manifest, box.label), d->superbox, value, url,
                                     lists);
      else if (is_digits_instance(box.label, "cawg.training-mining"))
        cawg::validate_training_mining(jumbf::assertion_content_kind(manifest, box.label), value, url, lists);
    }
  }

  // 17. Ingredient relationships.
  for (const auto& r : refs.references) {
    if (!r.label || !r.label->starts_with("c2pa.ingredient")) continue;
    const DecodedAssertion* d = find_decoded_assertion(refs, *r.label);
    if (d == nullptr || !d->value) continue;
    // The check returns a message when something is wrong and nothing otherwise.
    if (auto text = check_ingredient_relationship(*d->value))
      fail(sc::kAssertionIngredientMalformed, assertion_uri(L, *r.label), *text, false);
  }

  // 18. Alternative content.
  {
    std::vector<std::pair<std::string_view, const CborValue*>> reps;
    for (const auto& r : refs.references)
      if (auto p = preservation_representation_of_reference(r, refs)) reps.push_back(*p);
    // With two or more there is no way to tell which one is meant, so each is reported and none is
    // examined further.
    if (reps.size() >= 2) {
      for (const auto& [label, value] : reps)
        fail(sc::kAssertionAlternativeContentRepresentationMalformed, assertion_uri(L, label),
             "manifest contains more than one original preservation representation", false);
    } else if (reps.size() == 1) {
      // The first multi-asset hash with a parts array supplies the number of parts that the
      // parameters are checked against. Without one, the flag stays false and the count stays 0.
      bool multi_asset = false;
      std::size_t parts = 0;
      for (const auto& r : refs.references) {
        if (!r.label || !r.label->starts_with("c2pa.hash.multi-asset")) continue;
        const DecodedAssertion* d = find_decoded_assertion(refs, *r.label);
        if (d == nullptr || !d->value || !d->value->is_map()) continue;
        const CborValue* p = cbor_map_get(*d->value, "parts");
        if (p == nullptr || !p->is_array()) continue;
        multi_asset = true;
        parts = p->as_array()->size();
        break;
      }
      const auto [label, value] = reps.front();
      const std::string url = assertion_uri(L, label);
      const CborValue* params = cbor_map_get(*value, "parameters");
      if (params == nullptr) {
        fail(sc::kAssertionAlternativeContentRepresentationMalformed, url,
             "alternative content representation has no parameters", false);
      } else if (auto text = check_alternative_content(*params, multi_asset, parts)) {
        fail(sc::kAssertionAlternativeContentRepresentationMalformed, url, *text, false);
      } else {
        const CborValue* embedded =
            cbor_is_nonempty_map(*params) ? cbor_map_get(*params, "embeddedOriginalPreservationImage") : nullptr;
        // With no embedded image there is nothing to hash, so well-formed parameters are enough
        // for success.
        if (embedded == nullptr) {
          push_success(lists, sc::kAssertionAlternativeContentRepresentationMatch, url,
                       "alternative content representation validated");
        } else {
          // Stays null unless the URL names an assertion of this manifest that was found and whose
          // superbox is available; the bytes of that superbox are what gets hashed.
          const DecodedAssertion* target = nullptr;
          if (cbor_is_nonempty_map(*embedded)) {
            if (auto u = cbor_map_get_text(*embedded, "url")) {
              if (auto tl = assertion_label_from_uri(*u, L)) {
                target = find_decoded_assertion(refs, *tl);
                if (target != nullptr && !target->superbox) target = nullptr;
              }
            }
          }
          if (target == nullptr) {
            fail(sc::kAssertionAlternativeContentRepresentationMalformed, url,
                 "embedded representation does not resolve inside the manifest", false);
          } else {
            // The claim is passed in as well, so the algorithm need not be looked for in the
            // reference alone.
            auto alg = cbor_map_get_alg(*embedded, &claim);
            if (!alg) {
              // A missing algorithm and an unknown one share a status code and differ in the
              // message.
              fail(sc::kAlgorithmUnsupported, url, "embedded representation has no hash algorithm", false);
            } else if (*alg != "sha256" && *alg != "sha384" && *alg != "sha512") {
              fail(sc::kAlgorithmUnsupported, url,
                   "embedded representation uses unsupported hash algorithm '" + std::string(*alg) + "'", false);
            } else {
              const auto* expected = cbor_map_get_bytes(*embedded, "hash");
              const ByteVec* digest = cache.digest(*alg, *target->superbox);
              // An absent expected hash or a digest that could not be produced counts as a
              // mismatch, so success needs both to be present and equal.
              if (expected != nullptr && digest != nullptr && *digest == *expected)
                push_success(lists, sc::kAssertionAlternativeContentRepresentationMatch, url,
                             "alternative content representation validated");
              else
                fail(sc::kAssertionAlternativeContentRepresentationHashMismatch, url,
                     "embedded representation hash does not match", false);
            }
          }
        }
      }
    }
  }

  // 19. Actions.
  std::vector<ActionsAssertion> actions_assertions;
  // Two passes put the assertions of the primary list before the gathered ones while keeping the
  // claim's order within each list. Step 20 depends on that inner order to find the first
  // assertion of a list.
  for (bool gathered : {false, true}) {
    for (const auto& r : refs.references) {
      bool from_gathered = r.list_key == kListGathered;
      // The primary list is the created one for version 2 and the plain assertions list for
      // version 1. References from neither list, such as icons, are dropped by the next line.
      bool from_primary = r.list_key == (is_v2 ? kListCreated : kListAssertions);
      if (gathered ? !from_gathered : !from_primary) continue;
      if (auto p = actions_assertion_of_reference(r, refs)) actions_assertions.push_back({p->first, p->second, gathered});
    }
  }
  // Version 1 claims are held to the ingredient rules only under the conformance mode or program.
  const bool ingredient_rule = is_v2 || conformance_mode || program;
  for (const auto& aa : actions_assertions) {
    const std::string label(aa.label);
    // The number of software agents goes to check_digital_source_type with each action. It is 0
    // when the array is absent.
    std::size_t agents = 0;
    if (const CborValue* sa = cbor_map_get(*aa.value, "softwareAgents"); sa != nullptr && sa->is_array())
      agents = sa->as_array()->size();
    const CborValue* actions = cbor_map_get(*aa.value, "actions");
    if (actions == nullptr || !actions->is_array()) {
      fail(sc::kAssertionActionMalformed, sig_uri, label + " has no actions array", false);
      continue;
    }
    if (actions->as_array()->empty()) {
      fail(sc::kAssertionActionMalformed, sig_uri, label + " has an empty actions array", false);
      continue;
    }
    std::size_t i = 0;
    for (const auto& action : *actions->as_array()) {
      // The index advances before any continue, so a message names the action's true position even
      // after earlier ones were skipped.
      const std::size_t index = i++;
      auto name = action.is_map() ? cbor_map_get_text(action, "action") : std::nullopt;
      if (!name) {
        fail(sc::kAssertionActionMalformed, sig_uri, label + " action " + std::to_string(index) + " has no action",
             false);
        continue;
      }
      for (auto& text : check_digital_source_type(action, agents, is_v2))
        fail(sc::kAssertionActionMalformed, sig_uri, text, false);
      const CborValue* params = cbor_map_get(action, "parameters");
      // Actions for which action_kind_of returns no kind do not need an ingredient and skip this
      // block.
      if (auto kind = action_kind_of(*name); kind && ingredient_rule) {
        const bool v2_label = label.starts_with("c2pa.actions.v2");
        const CborValue* ing = nullptr;
        if (params != nullptr) {
          if (v2_label) {
            ing = cbor_map_get(*params, "ingredients");
          } else {
            // Older labels look for the singular key first and fall back to the plural one. Under
            // a v2 label the singular key is ignored.
            ing = cbor_map_get(*params, "ingredient");
            if (ing == nullptr) ing = cbor_map_get(*params, "ingredients");
          }
        }
        std::vector<const CborValue*> list;
        bool accepted = true;
        // A lone map is shorthand for a list of one under older labels. Under a v2 label it is
        // refused, and the references inside it are not resolved.
        if (ing != nullptr && ing->is_map()) {
          if (v2_label) accepted = false;
          else list.push_back(ing);
        } else if (ing != nullptr && ing->is_array()) {
          for (const auto& e : *ing->as_array()) list.push_back(&e);
        }
        // Runs for an empty list too; whether an empty list is enough is settled by the counts
        // below.
        if (accepted) {
          NestedContext ctx{*kind, claim, store, L, profile, lists, refs, cache};
          accepted = check_nested_references(list, ctx);
        }
        bool met = accepted;
        // An opened action needs exactly one ingredient, while placed and removed need at least
        // one. With two resolved ingredients, opened fails and placed passes. Other kinds depend
        // on the nested check alone.
        if (*kind == ActionKind::Opened) met = met && list.size() == 1;
        if (*kind == ActionKind::Placed || *kind == ActionKind::Removed) met = met && !list.empty();
        if (!met) {
          std::string_view rel =
              (*kind == ActionKind::Placed || *kind == ActionKind::Removed) ? "componentOf" : "parentOf";
          fail(sc::kAssertionActionIngredientMismatch, sig_uri,
               std::string(*name) + " does not resolve its " + std::string(rel) + " ingredient", false);
        }
      }
      if (*name == "c2pa.redacted") {
        bool ok = false;
        auto reason = cbor_map_get_text(action, "reason");
        // Without a non-empty reason the target is not looked at, and the action fails with the
        // same status.
        if (reason && !reason->empty() && params != nullptr) {
          // A redaction removes an ingredient manifest's assertion, so the action must name one the claim
          // records as redacted; one of this manifest's own assertions never qualifies.
          if (auto target = cbor_map_get_text(*params, "redacted")) ok = claim_lists_redaction(claim, *target);
        }
        if (!ok)
          fail(sc::kAssertionActionRedactionMismatch, sig_uri, "c2pa.redacted does not resolve its redacted assertion",
               false);
      }
      if (*name == "c2pa.watermarked" || *name == "c2pa.watermarked.bound") {
        bool found = false;
        // The soft binding must be declared by this claim. The bare label or one followed by "__"
        // counts; a longer name that merely begins the same way does not.
        for (const auto& d : refs.declared_labels)
          if (d == "c2pa.soft-binding" || d.starts_with("c2pa.soft-binding__")) { found = true; break; }
        if (!found)
          fail(sc::kAssertionActionSoftBindingMissing, sig_uri,
               std::string(*name) + " has no c2pa.soft-binding assertion in this manifest", false);
      }
      if (params != nullptr) {
        // The key is optional, but once present it must hold a non-empty array whose entries
        // resolve to assertions other than actions and ingredients. The first bad entry ends the
        // loop, so an action gets one such failure at most.
        if (const CborValue* related = cbor_map_get(*params, "relatedAssertions")) {
          bool ok = related->is_array() && !related->as_array()->empty();
          if (ok) {
            for (const auto& e : *related->as_array()) {
              auto rl = resolve_nested_assertion_ref(e, claim, refs, L, lists, cache);
              if (!rl || rl->starts_with("c2pa.actions") || rl->starts_with("c2pa.ingredient")) {
                ok = false;
                break;
              }
            }
          }
          if (!ok)
            fail(sc::kAssertionActionMalformed, sig_uri, "relatedAssertions does not resolve eligible assertions",
                 false);
        }
      }
    }
  }

  // 20. Created and opened actions.
  if (is_v2 || conformance_mode || program) {
    // Counts the assertions that hold a created or opened action, not the actions themselves: two
    // such actions in one assertion still make one holder.
    std::size_t holders = 0;
    const CborValue* first_primary = nullptr;
    const CborValue* first_gathered = nullptr;
    bool seen_primary_assertion = false;
    bool seen_gathered_assertion = false;
    for (const auto& aa : actions_assertions) {
      // Refers to the flag of the list this assertion came from, so each list has its own first
      // assertion.
      bool& seen = aa.gathered ? seen_gathered_assertion : seen_primary_assertion;
      const bool first_of_list = !seen;
      // Set before the actions array is tested. A malformed first assertion therefore still takes
      // the first place, and a created action in the next one counts as misplaced.
      seen = true;
      const CborValue* actions = cbor_map_get(*aa.value, "actions");
      if (actions == nullptr || !actions->is_array()) continue;
      bool holds = false;
      std::size_t index = 0;
      for (const auto& action : *actions->as_array()) {
        const std::size_t i = index++;
        auto name = action.is_map() ? cbor_map_get_text(action, "action") : std::nullopt;
        if (!name || (*name != "c2pa.created" && *name != "c2pa.opened")) continue;
        // A misplaced action makes its assertion a holder as well. A single created action at
        // index 1 gives the placement failure but not the one about the number of holders.
        holds = true;
        // Remembers the action for the source type check below. At most one can qualify per list.
        if (first_of_list && i == 0) {
          (aa.gathered ? first_gathered : first_primary) = &action;
        } else {
          fail(sc::kAssertionActionMalformed, sig_uri,
               std::string(aa.label) +
                   " places c2pa.created or c2pa.opened outside the first action of the first actions assertion",
               false);
        }
      }
      if (holds) ++holders;
    }
    // Update manifests are exempt from the count. For a standard one, zero holders fail just as
    // two do, for example one in the created list and one in the gathered list.
    if (!update && holders != 1)
      fail(sc::kAssertionActionMalformed, sig_uri,
           "standard manifest carries a c2pa.created or c2pa.opened action in " + std::to_string(holders) +
               " actions assertions, expected exactly one",
           false);
    if (is_v2 && (conformance_mode || program)) {
      // The gathered action takes precedence when both lists supplied one.
      const CborValue* accepted = first_gathered != nullptr ? first_gathered : first_primary;
      if (accepted != nullptr) {
        auto name = cbor_map_get_text(*accepted, "action");
        // An opened action passes without digitalSourceType, since the requirement covers created
        // content alone.
        if (name && *name == "c2pa.created" && !cbor_map_get_text(*accepted, "digitalSourceType"))
          fail(sc::kAssertionActionMalformed, sig_uri, "c2pa.created action has no digitalSourceType", false);
      }
    }
  }

  return structural;
}

}  // namespace quillmar::validate

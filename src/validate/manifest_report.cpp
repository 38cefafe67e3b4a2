/*
 * Builds the JSON report of a validated manifest from its decoded claim, assertions, certificates
 * and status lists. finish_manifest_result makes the report with the active manifest alone;
 * build_manifests_json then needs that report's "manifests" object to add the rest of the store,
 * and build_validation_results_json can replace the status lists while keeping the ingredient
 * deltas. The CBOR decodes here share one budget passed by reference, so the order of calls
 * decides which claims and assertions are still decoded when it runs low and which are replaced by
 * an omission marker.
 */
#include "validate/manifest_report.hpp"

#include "jumbf/jumbf.hpp"
#include "crypto/cose.hpp"
#include "validate/json_input.hpp"
#include "validate/status_objects.hpp"
#include "validate/verdict.hpp"
#include "validate/versions.hpp"

namespace quillmar::validate {

// The lists sit one level down, under "activeManifest", because "ingredientDeltas" may stand
// beside it.
Json status_lists_to_json(const StatusLists& lists) {
  Json active = Json::object();
  active["success"] = status_entries_to_array(lists.success);
  active["informational"] = status_entries_to_array(lists.informational);
  active["failure"] = status_entries_to_array(lists.failure);
  Json out = Json::object();
  out["activeManifest"] = std::move(active);
  return out;
}

// Replaces "validation_results" as a whole; of its old members only "ingredientDeltas" survives.
// "validation_status" and "validation_state" are not recomputed here.
void build_validation_results_json(Json& manifest_report, const StatusLists& lists) {
  if (!manifest_report.is_object()) return;
  std::optional<Json> deltas;
  auto it = manifest_report.find("validation_results");
  if (it != manifest_report.end() && it->is_object()) {
    auto d = it->find("ingredientDeltas");
    // Copied out now, because the assignment at the end destroys the object that holds it.
    if (d != it->end()) deltas = *d;
  }
  Json fresh = status_lists_to_json(lists);
  if (deltas) fresh["ingredientDeltas"] = std::move(*deltas);
  manifest_report["validation_results"] = std::move(fresh);
}

namespace {

// An object with a single reserved key, so a reader can tell data left out for cost from the empty
// object that undecodable data gives.
Json omission_marker(std::string_view why) {
  Json o = Json::object();
  o[std::string(kOmittedKey)] = why;
  return o;
}

// Exhaustion is kept apart from failure because only exhaustion leads to an omission marker.
enum class DecodeOutcome { Ok, BudgetExhausted, Failed };

// One CBOR item filling `bytes`, drawing on the call's budget whatever happens.
DecodeOutcome decode_with_budget(Bytes bytes, std::uint64_t& budget, std::optional<cbor::CborValue>& out) {
  cbor::CborDecoder d(bytes, budget);
  auto v = cbor::decode_cbor_value(d, 0);
  // Written back before the error test. Below it, items that fail to decode would cost nothing,
  // and many of them could take the work past the shared limit.
  budget = d.budget;
  if (!v) return v.error().kind == cbor::CborDecodeErrorKind::NodeCountExceeded ? DecodeOutcome::BudgetExhausted
                                                                                : DecodeOutcome::Failed;
  // The item must use up its bytes: one that ends at byte 7 of a 10-byte payload is a failure, and
  // `out` stays unset.
  if (d.pos != bytes.size()) return DecodeOutcome::Failed;
  out = std::move(v).value();
  return DecodeOutcome::Ok;
}

// JSON content is parsed without drawing on the budget; other content is decoded as CBOR. Content
// that does not parse becomes an empty object, so the assertion still appears in the report under
// its label.
Json assertion_data(const jumbf::Manifest& manifest, const jumbf::AssertionContent& content, std::uint64_t& budget) {
  if (jumbf::assertion_content_kind(manifest, content.label) == jumbf::ContentKind::Json) {
    auto parsed = parse_json_document(as_text(content.payload));
    return parsed ? std::move(*parsed) : Json::object();
  }
  std::optional<cbor::CborValue> value;
  switch (decode_with_budget(content.payload, budget, value)) {
    case DecodeOutcome::Ok: return cbor::cbor_value_to_json(*value);
    case DecodeOutcome::BudgetExhausted: return omission_marker(kAssertionOmitted);
    case DecodeOutcome::Failed: break;
  }
  return Json::object();
}

// A missing claim, a missing key and a value that is not text all give an empty string, so the
// member is a string in each case.
Json claim_text_member(const cbor::CborValue* claim, std::string_view key) {
  if (!claim) return "";
  const cbor::CborValue* v = cbor::cbor_map_get(*claim, key);
  if (v && v->is_text()) return *v->as_text();
  return "";
}

}  // namespace

Json build_manifest_json(const jumbf::Manifest& manifest, const cbor::CborValue* claim, bool claim_budget_exceeded,
                         const std::unordered_set<std::string>* declared_labels,
                         const std::vector<ByteVec>& certificates, std::optional<Bytes> claim_signature,
                         std::uint64_t& budget) {
  Json assertions = Json::array();
  for (const auto& content : manifest.contents) {
    // With a null set everything in the manifest is listed; with a set, assertions it does not
    // name are dropped before any budget is spent on them.
    if (declared_labels && !declared_labels->contains(content.label)) continue;
    Json entry = Json::object();
    entry["label"] = content.label;
    entry["data"] = assertion_data(manifest, content, budget);
    assertions.push_back(std::move(entry));
  }

  Json generator_info = Json::array();
  // The result is an array holding one marker when the claim ran out of budget, the claim's own
  // value in whatever JSON shape it has when there is one, and an empty array otherwise.
  if (claim_budget_exceeded) {
    generator_info.push_back(omission_marker(kClaimOmitted));
  } else if (claim) {
    if (const cbor::CborValue* info = cbor::cbor_map_get(*claim, "claim_generator_info"))
      generator_info = cbor::cbor_value_to_json(*info);
  }

  Json signature_info = Json::object();
  // The summary reads the first certificate, so the chain must not be empty. Details it does not
  // yield are left out, not written as empty strings.
  if (!certificates.empty() && claim_signature) {
    const crypto::SignerSummary summary = crypto::signer_summary(certificates.front(), *claim_signature);
    if (summary.alg) signature_info["alg"] = *summary.alg;
    if (summary.common_name) signature_info["common_name"] = *summary.common_name;
    if (summary.issuer) signature_info["issuer"] = *summary.issuer;
    if (summary.cert_serial_number) signature_info["cert_serial_number"] = *summary.cert_serial_number;
  }

  Json obj = Json::object();
  obj["claim_generator_info"] = std::move(generator_info);
  obj["title"] = claim_text_member(claim, "dc:title");
  obj["instance_id"] = claim_text_member(claim, "instanceID");
  obj["assertions"] = std::move(assertions);
  obj["signature_info"] = std::move(signature_info);
  obj["claim_version"] = 2;
  return obj;
}

// Adds to what the report already describes and overwrites nothing: the active manifest is
// skipped, and of two manifests with the same label the first is kept.
void build_manifests_json(Json& manifest_report, const std::vector<jumbf::Manifest>& manifests,
                          std::string_view active_label, std::uint64_t& budget) {
  if (!manifest_report.is_object()) return;
  auto it = manifest_report.find("manifests");
  if (it == manifest_report.end() || !it->is_object()) return;
  Json& described = *it;
  for (const auto& m : manifests) {
    if (m.label == active_label || described.contains(m.label)) continue;
    std::optional<cbor::CborValue> claim;
    bool claim_budget_exceeded = false;
    // A claim that fails to decode for another reason leaves `claim` empty and the flag false, so
    // the manifest is still described, with empty title and instance_id.
    if (m.claim_cbor)
      claim_budget_exceeded = decode_with_budget(*m.claim_cbor, budget, claim) == DecodeOutcome::BudgetExhausted;
    std::vector<ByteVec> certificates;
    if (m.signature_cbor) {
      auto chain = crypto::extract_x5chain(*m.signature_cbor);
      if (chain) certificates = std::move(chain).value();
    }
    // The null set of declared labels means that all assertions of these manifests are listed.
    described[m.label] = build_manifest_json(m, claim ? &*claim : nullptr, claim_budget_exceeded, nullptr,
                                             certificates, m.signature_cbor, budget);
  }
}

ManifestValidationResult finish_manifest_result(std::string active_label, const jumbf::Manifest& manifest,
                                                const cbor::CborValue* claim,
                                                const std::unordered_set<std::string>* declared_labels,
                                                const std::vector<ByteVec>& certificates,
                                                std::optional<Bytes> claim_signature, StatusLists lists,
                                                NetworkNeeds needs, const VersionVerdict* version_verdict_in,
                                                EngineProfile profile, std::uint64_t& budget) {
  // The state, like the report below, has to be taken from `lists` before they are moved into the
  // result.
  const ValidationState state = compute_validation_state(lists, profile);
  std::optional<VersionVerdict> version_verdict;
  // Works on a copy, so the change below does not reach the caller's verdict.
  if (version_verdict_in) version_verdict = *version_verdict_in;
  if (version_verdict) {
    const ExemptionColumn column = profile_is_strict(profile) ? ExemptionColumn::Version : ExemptionColumn::Default;
    // One counting failure is enough to withdraw the version. If the first failure is exempt in
    // the chosen column and the second is not, the second sets kNoSpecVersion and ends the loop.
    for (const auto& f : lists.failure)
      if (counts_under(f, column)) {
        version_verdict->validated_under = kNoSpecVersion;
        break;
      }
  }
  Json manifests = Json::object();
  manifests[active_label] =
      build_manifest_json(manifest, claim, false, declared_labels, certificates, claim_signature, budget);

  Json report = Json::object();
  report["active_manifest"] = active_label;
  report["manifests"] = std::move(manifests);
  report["validation_status"] = status_entries_to_array(lists.failure);
  report["validation_results"] = status_lists_to_json(lists);
  report["validation_state"] = validation_state_text(state);
  report["provenance_verdict"] = build_provenance_verdict(lists, true, profile);
  std::optional<Json> verdict_json;
  if (version_verdict) verdict_json = build_version_verdict(*version_verdict);
  // Copied here, not moved, because the result takes the same JSON below.
  if (verdict_json) report["version_verdict"] = *verdict_json;

  ManifestValidationResult result;
  result.status = std::move(lists);
  result.network_needs = std::move(needs);
  result.version_verdict = std::move(verdict_json);
  result.manifest_report = std::move(report);
  result.validation_state = state;
  return result;
}

}  // namespace quillmar::validate

/*
 * Turns validation findings into JSON and derives two further things from them. The conversions
 * build on each other, from a single entry through arrays to the ingredient deltas placed inside
 * an existing report. The conformance check reads status lists that earlier checks have filled and
 * adds failures to them, so it depends on being called after those checks. The last function
 * selects decoded actions assertions and returns views rather than copies.
 */
#include "validate/status_objects.hpp"

#include "common/status_codes.hpp"

namespace quillmar::validate {

Json status_entry_to_map(const StatusEntry& entry) {
  Json obj = Json::object();
  obj["code"] = entry.code;
  obj["explanation"] = entry.explanation;
  obj["url"] = entry.url;
  // The key is left out when there are no details, rather than written as null.
  if (entry.details) obj["details"] = *entry.details;
  return obj;
}

// Appends, so entries already in the output stay in front.
void status_entries_to_maps(const std::vector<StatusEntry>& entries, std::vector<Json>& out) {
  for (const auto& e : entries) out.push_back(status_entry_to_map(e));
}

Json status_entries_to_array(const std::vector<StatusEntry>& entries) {
  Json arr = Json::array();
  for (const auto& e : entries) arr.push_back(status_entry_to_map(e));
  return arr;
}

Json ingredient_delta_to_json(const IngredientDelta& delta) {
  Json lists = Json::object();
  lists["success"] = status_entries_to_array(delta.validation_deltas.success);
  lists["informational"] = status_entries_to_array(delta.validation_deltas.informational);
  lists["failure"] = status_entries_to_array(delta.validation_deltas.failure);
  Json obj = Json::object();
  obj["ingredientAssertionURI"] = delta.ingredient_assertion_uri;
  obj["validationDeltas"] = std::move(lists);
  return obj;
}

Json ingredient_deltas_json(const std::vector<IngredientDelta>& deltas) {
  Json arr = Json::array();
  for (const auto& d : deltas) arr.push_back(ingredient_delta_to_json(d));
  return arr;
}

// Replaces an "ingredientDeltas" member that is already there; it does not append to it.
void insert_validation_results(Json& manifest_report, const std::vector<IngredientDelta>& deltas) {
  if (deltas.empty() || !manifest_report.is_object()) return;
  auto it = manifest_report.find("validation_results");
  if (it == manifest_report.end() || !it->is_object()) return;
  (*it)["ingredientDeltas"] = ingredient_deltas_json(deltas);
}

// Works from the codes present at the time of the call. The two tests are independent, so one call
// can add both failures; several OCSP codes together still add only one.
void check_conformance_evidence(StatusLists& lists, bool conformance_program, std::string_view claim_signature_uri) {
  if (!conformance_program) return;
  if (has_code(lists.informational, sc::kSigningCredentialOcspSkipped) ||
      has_code(lists.informational, sc::kSigningCredentialOcspUnknown) ||
      has_code(lists.informational, sc::kSigningCredentialOcspInaccessible))
    push_failure(lists, sc::kQmConformanceRevocationInformationMissing, std::string(claim_signature_uri),
                 "conformance program requires usable revocation information (SHALL); the core spec reports this "
                 "as signingCredential.ocsp.skipped, .unknown, or .inaccessible");
  if (!has_code(lists.success, sc::kTimeStampTrusted))
    push_failure(lists, sc::kQmConformanceTrustedTimeStampMissing, std::string(claim_signature_uri),
                 "conformance program requires a trusted time-stamp (SHALL)");
}

std::vector<ActionsAssertionRef> referenced_actions_assertions(const std::vector<ClaimReference>& references,
                                                               std::string_view list_name,
                                                               const std::unordered_map<std::string, DecodedAssertion>& decoded) {
  std::vector<ActionsAssertionRef> out;
  out.reserve(4);
  for (const auto& ref : references) {
    if (ref.list_key != list_name || !ref.label) continue;
    const std::string& label = *ref.label;
    // The prefix is 12 characters long. Matching the prefix rather than the whole label also takes
    // in "c2pa.actions.v2" and suffixed labels such as "c2pa.actions__1".
    if (label.size() < 12 || !label.starts_with("c2pa.actions")) continue;
    auto it = decoded.find(label);
    if (it == decoded.end() || !it->second.value) continue;
    // The entry views the reference's label and points at the decoded value, so both arguments
    // must outlive the result. A label referenced twice gives two entries.
    out.push_back({label, &*it->second.value});
  }
  return out;
}

}  // namespace quillmar::validate

/*
 * Turns the status lists from checking one active manifest into a JSON report and the result
 * struct that carries it. finish_manifest_result does the assembling: it derives the state from
 * the lists, settles the version verdict, fills the report and moves its inputs into the result
 * last. status_lists_to_json sets the shape of validation_results, and
 * build_validation_results_json reuses that shape to refresh a report that already exists.
 */
#include "c2pa-validate/manifest_report.hpp"

#include "c2pa-validate/status_objects.hpp"
#include "c2pa-validate/verdict.hpp"
#include "c2pa-validate/versions.hpp"

namespace quillmar::validate {

Json status_lists_to_json(const StatusLists& lists) {
  Json active = Json::object();
  active["success"] = status_entries_to_array(lists.success);
  active["informational"] = status_entries_to_array(lists.informational);
  active["failure"] = status_entries_to_array(lists.failure);
  Json out = Json::object();
  out["activeManifest"] = std::move(active);
  return out;
}

// Replaces the whole validation_results object, so ingredientDeltas is the one key of the old
// object that survives. A report that is not an object is left untouched.
void build_validation_results_json(Json& manifest_report, const StatusLists& lists) {
  if (!manifest_report.is_object()) return;
  std::optional<Json> deltas;
  auto it = manifest_report.find("validation_results");
  if (it != manifest_report.end() && it->is_object()) {
    auto d = it->find("ingredientDeltas");
    // This has to be a copy taken now, because d points into the object that the last assignment
    // overwrites.
    if (d != it->end()) deltas = *d;
  }
  Json fresh = status_lists_to_json(lists);
  if (deltas) fresh["ingredientDeltas"] = std::move(*deltas);
  manifest_report["validation_results"] = std::move(fresh);
}

Json build_manifest_json(const jumbf::Manifest&, const cbor::CborValue*, bool, const std::unordered_set<std::string>*,
                         const std::vector<ByteVec>&, std::optional<Bytes>, std::uint64_t&) {
  Json obj = Json::object();
  obj["claim_generator_info"] = Json::array();
  obj["title"] = "";
  obj["instance_id"] = "";
  obj["assertions"] = Json::array();
  obj["signature_info"] = Json::object();
  obj["claim_version"] = 2;
  return obj;
}

void build_manifests_json(Json&, const std::vector<jumbf::Manifest>&, std::string_view, std::uint64_t&) {}

ManifestValidationResult finish_manifest_result(std::string active_label, const jumbf::Manifest& manifest,
                                                const cbor::CborValue* claim,
                                                const std::unordered_set<std::string>* declared_labels,
                                                const std::vector<ByteVec>& certificates,
                                                std::optional<Bytes> claim_signature, StatusLists lists,
                                                NetworkNeeds needs, const VersionVerdict* version_verdict_in,
                                                EngineProfile profile, std::uint64_t& budget) {
  const ValidationState state = compute_validation_state(lists, profile);
  std::optional<VersionVerdict> version_verdict;
  if (version_verdict_in) version_verdict = *version_verdict_in;
  if (version_verdict) {
    // A strict profile judges failures by the Version column and other profiles by the Default
    // column, so the same failure may withdraw the version in one profile and not in another.
    const ExemptionColumn column = profile_is_strict(profile) ? ExemptionColumn::Version : ExemptionColumn::Default;
    for (const auto& f : lists.failure)
      if (counts_under(f, column)) {
        // One counting failure is enough to withdraw the version, so the loop stops there. The
        // change is made on a local copy and the caller's verdict keeps its value.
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
  // Failures appear twice in the report: here as a flat array, and under activeManifest in
  // validation_results next to the other two lists.
  report["validation_status"] = status_entries_to_array(lists.failure);
  report["validation_results"] = status_lists_to_json(lists);
  report["validation_state"] = validation_state_text(state);
  report["provenance_verdict"] = build_provenance_verdict(lists, true, profile);
  std::optional<Json> verdict_json;
  if (version_verdict) verdict_json = build_version_verdict(*version_verdict);
  if (verdict_json) report["version_verdict"] = *verdict_json;

  ManifestValidationResult result;
  // The moves come last because the report and both verdicts above still read lists.
  result.status = std::move(lists);
  result.network_needs = std::move(needs);
  result.version_verdict = std::move(verdict_json);
  result.manifest_report = std::move(report);
  result.validation_state = state;
  return result;
}

}  // namespace quillmar::validate

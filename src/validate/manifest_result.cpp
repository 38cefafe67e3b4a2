#include "validate/manifest_result.hpp"

#include "documents/manifest_json.hpp"
#include "documents/status_json.hpp"
#include "validate/verdict.hpp"
#include "validate/claim/versions.hpp"

namespace quillmar::validate {

ManifestValidationResult finish_manifest_result(
    std::string active_label, const jumbf::Manifest& manifest, const cbor::CborValue* claim,
    const std::unordered_set<std::string>* declared_labels, const std::vector<ByteVec>& certificates,
    std::optional<Bytes> claim_signature, StatusLists lists, NetworkNeeds needs,
    const VersionVerdict* version_verdict_in, EngineProfile profile, std::uint64_t& budget,
    const std::optional<IngredientFailure>& ingredient_failure) {
  const ValidationState state = compute_validation_state(lists, profile);
  std::optional<VersionVerdict> version_verdict;
  if (version_verdict_in) version_verdict = *version_verdict_in;
  if (version_verdict) {
    const ExemptionColumn column = profile_is_strict(profile) ? ExemptionColumn::Version : ExemptionColumn::Default;
    for (const auto& f : lists.failure)
      if (counts_under(f, column)) {
        version_verdict->validated_under = kNoSpecVersion;
        break;
      }
  }
  Json manifests = Json::object();
  manifests[active_label] =
      documents::build_manifest_json(manifest, claim, false, declared_labels, certificates, claim_signature, budget);

  Json report = Json::object();
  report["active_manifest"] = active_label;
  report["manifests"] = std::move(manifests);
  report["validation_status"] = documents::status_entries_to_array(lists.failure);
  report["validation_results"] = documents::status_lists_to_json(lists);
  report["validation_state"] = validation_state_text(state);
  report["provenance_verdict"] = build_provenance_verdict(lists, true, profile, ingredient_failure);
  std::optional<Json> verdict_json;
  if (version_verdict) verdict_json = build_version_verdict(*version_verdict);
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

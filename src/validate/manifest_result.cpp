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
    const documents::DescriptionInputs& description, const std::optional<IngredientFailure>& ingredient_failure,
    const ClaimReferences* refs) {
  const ValidationState state = compute_validation_state(lists, profile);
  std::optional<Json> verdict_json;
  if (version_verdict_in) {
    SpecVersion validated_under = version_verdict_in->validated_under;
    const ExemptionColumn column = profile_is_strict(profile) ? ExemptionColumn::Version : ExemptionColumn::Default;
    for (const auto& f : lists.failure)
      if (counts_under(f, column)) {
        validated_under = kNoSpecVersion;
        break;
      }
    verdict_json = build_version_verdict(*version_verdict_in, validated_under);
  }
  // The assertion contents the checks decoded whole are not decoded again for the echo.
  std::vector<documents::PriorDecode> prior;
  if (refs) {
    prior.reserve(refs->decoded.size());
    for (const auto& [label, d] : refs->decoded)
      if (d.value && d.content && d.cbor_nodes) prior.push_back({*d.content, &*d.value, d.cbor_nodes});
  }
  Json manifests =
      DistinctMembers(1)
          .add(active_label, documents::build_manifest_json(manifest, claim, false, declared_labels, certificates,
                                                            claim_signature, budget, description, prior))
          .take();

  // Room for the members the store adds behind these.
  constexpr std::size_t kReportMembers = 10;
  DistinctMembers report(kReportMembers);
  report.add("active_manifest", active_label)
      .add("manifests", std::move(manifests))
      .add("validation_status", documents::status_entries_text(lists.failure))
      .add("validation_results", documents::status_lists_text(lists))
      .add("validation_state", validation_state_text(state))
      .add("provenance_verdict", build_provenance_verdict(lists, true, profile, ingredient_failure));
  if (verdict_json) report.add("version_verdict", std::move(*verdict_json));

  ManifestValidationResult result;
  result.status = std::move(lists);
  result.network_needs = std::move(needs);
  result.manifest_report = report.take();
  result.validation_state = state;
  return result;
}

}  // namespace quillmar::validate

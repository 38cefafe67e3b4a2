/*
 * Puts the outcome of one manifest's validation into a result and later writes that result out as
 * the JSON manifest report. finish_manifest_result settles the version verdict against the final
 * failures, describes the manifest within the caller's node budget and only then moves the lists
 * and needs in. Both report builders go through one writer, which fixes the members and their
 * order; they differ only in copying or moving the big JSON members. Status, state and provenance
 * are worked out from the result's lists when the report is written, whereas the version verdict
 * is already settled by then.
 */
#include "validate/manifest_result.hpp"

#include <string_view>
#include <unordered_map>

#include "documents/manifest_json.hpp"
#include "documents/status_json.hpp"
#include "validate/verdict.hpp"
#include "validate/claim/versions.hpp"

namespace quillmar::validate {
namespace {

Json engine_profile_json(EngineProfile profile) {
  const unsigned idx = profile_target_version_index(profile);
  Json ep = Json::object();
  // An index past the known names gives null instead of reading out of range.
  ep["spec_version"] = idx < kSpecVersionNames.size() ? Json(kSpecVersionNames[idx]) : Json(nullptr);
  ep["operating_mode"] = profile_mode_regular(profile) ? "regular" : "conformance";
  ep["compliance_level"] = profile_conformance_program(profile) ? "conformance-program" : "core-spec";
  return ep;
}

// Each description gains what the assessment says of its manifest, null where it says nothing; a report
// no assessment ran for (an earlier revision's) is left as it is.
// The descriptions' labels are distinct: what is said of each moves into it.
void add_assessments(Json& manifests, std::optional<Json> assessments) {
  // Absent assessments add no keys. An assessment that is present but not an object still goes on,
  // and each description that is an object then gets null for both keys.
  if (!assessments || !manifests.is_object()) return;
  std::unordered_map<std::string_view, Json*> said_of;
  if (assessments->is_object()) {
    said_of.reserve(assessments->size());
    // The map borrows label text and values from `assessments`, which this function owns until it
    // returns; that object must not gain or lose members while the map is in use.
    for (auto& [label, said] : assessments->get_ref<Json::object_t&>())
      if (said.is_object()) said_of.emplace(label, &said);
  }
  for (auto& [label, description] : manifests.get_ref<Json::object_t&>()) {
    if (!description.is_object()) continue;
    const auto found = said_of.find(label);
    Json* said = found == said_of.end() ? nullptr : found->second;
    // Both keys are written whatever was found: an assessment with only "signals" gives that value
    // plus a null "conforming_product". A value already under either key is replaced.
    for (const char* key : {"signals", "conforming_product"}) {
      Json* member = nullptr;
      if (said) {
        auto it = said->find(key);
        if (it != said->end()) member = &*it;
      }
      description[key] = member ? std::move(*member) : Json(nullptr);
    }
  }
}

}  // namespace

ManifestValidationResult finish_manifest_result(
    std::string active_label, const jumbf::Manifest& manifest, const cbor::CborValue* claim,
    const std::unordered_set<std::string>* declared_labels, const std::vector<ByteVec>& certificates,
    std::optional<Bytes> claim_signature, StatusLists lists, NetworkNeeds needs,
    const VersionVerdict* version_verdict_in, EngineProfile profile, std::uint64_t& budget,
    const documents::DescriptionInputs& description, const std::optional<IngredientFailure>& ingredient_failure,
    const ClaimReferences* refs) {
  ManifestValidationResult result;
  if (version_verdict_in) {
    SpecVersion validated_under = version_verdict_in->validated_under;
    const ExemptionColumn column = profile_is_strict(profile) ? ExemptionColumn::Version : ExemptionColumn::Default;
    // One failure that counts under the chosen column is enough to drop the version to
    // kNoSpecVersion; failures that do not count leave it as recorded. This has to read the lists
    // before they are moved into the result below.
    for (const auto& f : lists.failure)
      if (counts_under(f, column)) {
        validated_under = kNoSpecVersion;
        break;
      }
    result.report.version_verdict = build_version_verdict(*version_verdict_in, validated_under);
  }
  // The assertion contents the checks decoded whole are not decoded again for the echo.
  std::vector<documents::PriorDecode> prior;
  // Each entry points into `refs`, so the references must stay in place until the description is
  // built. Entries without a value, content or node count are left out.
  if (refs) {
    prior.reserve(refs->decoded.size());
    for (const auto& [label, d] : refs->decoded)
      if (d.value && d.content && d.cbor_nodes) prior.push_back({*d.content, &*d.value, d.cbor_nodes});
  }
  result.report.manifests =
      DistinctMembers(1)
          .add(active_label, documents::build_manifest_json(manifest, claim, false, declared_labels, certificates,
                                                            claim_signature, budget, description, prior))
          .take();
  // The label is moved only here because the description above is still filed under it.
  result.report.active_manifest = std::move(active_label);
  result.report.ingredient_failure = ingredient_failure;
  result.status = std::move(lists);
  result.network_needs = std::move(needs);
  result.profile = profile;
  return result;
}

namespace {

// The big members come apart from the result, copied or moved.
Json write_manifest_report(const ManifestValidationResult& result, Json manifests, std::optional<Json> assessments,
                           std::optional<Json> version_verdict, std::optional<Json> pdf_history) {
  // When the caller moves, the manifests, assessments, version verdict and history have already
  // left `result`; below they may be read only through the parameters.
  const ManifestReportParts& parts = result.report;
  const StatusLists& lists = result.status;
  const EngineProfile profile = result.profile;
  add_assessments(manifests, std::move(assessments));
  // The same judge serves "validation_status" and "validation_results", so a failure is explained
  // alike in both.
  const documents::EntryJudge judge = [profile](StatusList list, std::size_t, const StatusEntry& e) {
    return why_not_counted(list, e, profile);
  };
  Json validation_results = documents::status_lists_text(lists, &judge);
  if (!parts.ingredient_deltas.empty())
    validation_results["ingredientDeltas"] = documents::ingredient_deltas_json(parts.ingredient_deltas, true);

  // Room for every member a report may have.
  constexpr std::size_t kReportMembers = 10;
  // Six members are always written; version_verdict, engine_profile, manifest_store_sha256 and
  // pdf_incremental_history bring the total to ten. engine_profile has two add lines, but
  // `store_level` lets at most one of them run.
  DistinctMembers report(kReportMembers);
  report.add("active_manifest", parts.active_manifest ? Json(*parts.active_manifest) : Json(nullptr))
      .add("manifests", std::move(manifests))
      .add("validation_status", documents::status_entries_text(lists.failure, StatusList::Failure, &judge))
      .add("validation_results", std::move(validation_results))
      .add("validation_state", validation_state_text(validation_state_of(result)))
      .add("provenance_verdict",
           build_provenance_verdict(lists, parts.present, result.profile, parts.ingredient_failure));
  if (version_verdict) report.add("version_verdict", std::move(*version_verdict));
  // A store that reads names its digest before the profile; a store-level
  // report, made before the digest is taken, names the profile first.
  const bool store_level = !parts.active_manifest;
  if (store_level && parts.engine_profile) report.add("engine_profile", engine_profile_json(result.profile));
  if (parts.manifest_store_sha256) report.add("manifest_store_sha256", *parts.manifest_store_sha256);
  if (!store_level && parts.engine_profile) report.add("engine_profile", engine_profile_json(result.profile));
  if (pdf_history) report.add("pdf_incremental_history", std::move(*pdf_history));
  return report.take();
}

}  // namespace

// Copies the big members, so the result can be reported again or read afterwards.
Json build_manifest_report(const ManifestValidationResult& result) {
  return write_manifest_report(result, result.report.manifests, result.report.manifest_assessments,
                               result.report.version_verdict, result.report.pdf_incremental_history);
}

// Empties the big members of the result, so a second report from it would lack them; the status
// lists are only read.
Json build_manifest_report(ManifestValidationResult&& result) {
  ManifestReportParts& parts = result.report;
  return write_manifest_report(result, std::move(parts.manifests), std::move(parts.manifest_assessments),
                               std::move(parts.version_verdict), std::move(parts.pdf_incremental_history));
}

}  // namespace quillmar::validate

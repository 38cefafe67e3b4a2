/*
 * Builds the reports for outcomes that concern the manifest store as a whole, and adds store-wide
 * facts to results that already exist. The report_ functions that create a result fill a
 * StatusLists and hand it to store_level_report, which writes a report with no active manifest.
 * The other functions edit a finished result in place and leave manifest_report alone when it is
 * not an object. The status lists are the source: report sections are derived from them, so a
 * status pushed later means rebuilding the sections that show it.
 */
#include "c2pa-validate/store_driver.hpp"

#include "c2pa-validate/manifest_report.hpp"
#include "c2pa-validate/status_objects.hpp"
#include "common/digest.hpp"

namespace quillmar::validate {
namespace {

constexpr std::string_view kClaimMissing = "claim.missing";
constexpr std::string_view kOutOfScope = "com.quillmar.conformance.outOfScope";

// The report has the same main keys as one for an active manifest, but active_manifest is null and
// manifests is empty, so readers can use one layout for both. An empty state stands for no
// judgement at all, which differs from Invalid.
ManifestValidationResult store_level_report(StatusLists lists, std::optional<ValidationState> state, bool present,
                                            EngineProfile profile) {
  ManifestValidationResult result;
  Json report = Json::object();
  report["active_manifest"] = nullptr;
  report["manifests"] = Json::object();
  report["validation_status"] = status_entries_to_array(lists.failure);
  report["validation_results"] = status_lists_to_json(lists);
  report["validation_state"] = validation_state_text(state);
  report["provenance_verdict"] = build_provenance_verdict(lists, present, profile);
  // lists is moved only after the three report sections above have been derived from it.
  result.status = std::move(lists);
  result.manifest_report = std::move(report);
  result.validation_state = state;
  return result;
}

}  // namespace

std::string ValidationError::display() const {
  switch (kind) {
    case ValidationErrorKind::UnsupportedMime: return "unsupported MIME type: " + text;
    case ValidationErrorKind::FormatExtraction: return "format extraction failed: " + text;
    case ValidationErrorKind::ManifestStoreParse: return "manifest store parse failed: " + text;
    case ValidationErrorKind::HardBindingInvalid: return "hard binding invalid: " + text;
    case ValidationErrorKind::StreamVerification: return "stream verification failed: " + text;
    // This kind shows a fixed text and leaves the text member out, unlike the kinds above.
    case ValidationErrorKind::ContainedFailure: return std::string(kContainedFailureText);
  }
  // Reached only when kind holds a value outside the cases above; it gives the same fixed text as
  // a contained failure.
  return std::string(kContainedFailureText);
}

std::string verify_error_display(const ValidationError& error) { return error.display(); }

ManifestValidationResult report_no_manifest(std::string explanation, EngineProfile profile, bool present) {
  StatusLists lists;
  // Under the default profile an asset without a manifest is no failure: the lists stay empty, the
  // state stays unset and the explanation is dropped. With present true, or under another profile,
  // the result is Invalid with claim.missing.
  if (profile_is_default(profile) && !present) return store_level_report(std::move(lists), std::nullopt, present, profile);
  push_failure(lists, kClaimMissing, "", std::move(explanation));
  return store_level_report(std::move(lists), ValidationState::Invalid, present, profile);
}

// A store failure implies that a store was found, so present is passed as true and the state is
// Invalid whatever the code.
ManifestValidationResult report_store_failure(std::string_view code, std::string explanation, EngineProfile profile) {
  StatusLists lists;
  push_failure(lists, code, "", std::move(explanation));
  return store_level_report(std::move(lists), ValidationState::Invalid, true, profile);
}

ManifestValidationResult report_store_failure_with_detail(std::string_view code, std::string url,
                                                          std::string explanation, std::optional<Json> details,
                                                          EngineProfile profile) {
  StatusLists lists;
  if (details)
    push_failure_with_details(lists, code, std::move(url), std::move(explanation), std::move(*details));
  else
    push_failure(lists, code, std::move(url), std::move(explanation));
  auto result = store_level_report(std::move(lists), ValidationState::Invalid, true, profile);
  // The profile goes in last because it is written into the report that store_level_report has
  // just made. report_store_failure leaves this key out.
  build_engine_profile(result, profile);
  return result;
}

// The key is added only when the digest could be computed; otherwise the report stays as it was,
// without an empty or null entry.
void put_manifest_store_sha256(ManifestValidationResult& result, Bytes store) {
  if (!result.manifest_report.is_object()) return;
  auto digest = digest_of("sha256", store);
  if (!digest) return;
  result.manifest_report["manifest_store_sha256"] = to_hex(*digest);
}

void report_out_of_scope(ManifestValidationResult& result, std::string_view mime, EngineProfile profile) {
  // The status is recorded even if the report turns out not to be an object. It must precede the
  // rebuild below, which reads result.status.
  push_informational(result.status, kOutOfScope, "",
                     "format " + std::string(mime) + " is outside the certified conformance scope");
  Json& report = result.manifest_report;
  if (!report.is_object()) return;
  // validation_status needs no rebuild, since it lists failures only and the new entry is
  // informational.
  build_validation_results_json(report, result.status);
  // The new provenance verdict needs the presence flag, and the old verdict in the report is where
  // it can be read back, so this happens before that verdict is overwritten. True is the fallback
  // when the flag is absent or not a boolean.
  bool present = true;
  auto pv = report.find("provenance_verdict");
  if (pv != report.end() && pv->is_object()) {
    auto p = pv->find("present");
    if (p != pv->end() && p->is_boolean()) present = p->get<bool>();
  }
  report["provenance_verdict"] = build_provenance_verdict(result.status, present, profile);
}

void build_engine_profile(ManifestValidationResult& result, EngineProfile profile) {
  if (!result.manifest_report.is_object()) return;
  static constexpr std::string_view kVersions[] = {"1.4", "2.0", "2.1", "2.2", "2.3", "2.4"};
  const unsigned idx = profile_target_version_index(profile);
  Json ep = Json::object();
  // Index 3 gives "2.2", for example. An index of 6 or more lies past the table and becomes null
  // instead of reading beyond it.
  ep["spec_version"] = idx < 6 ? Json(kVersions[idx]) : Json(nullptr);
  // Bit 0 picks the operating mode and bit 8 the compliance level, independently of each other:
  // with both set, as in 0x101, the report says regular and conformance-program.
  ep["operating_mode"] = (profile & 0x1u) ? "regular" : "conformance";
  ep["compliance_level"] = (profile & 0x100u) ? "conformance-program" : "core-spec";
  result.manifest_report["engine_profile"] = std::move(ep);
}

// Placeholders until the road through the store is wired: never a report.
ValidationResult validate_asset(const trust::VerificationContext&, Bytes, std::string_view,
                                const std::vector<Bytes>&, const std::vector<std::uint64_t>&, const CawgInputs&,
                                bool) {
  return make_err(ValidationError::contained());
}

// An asset in one piece is the case with no fragments and no seek positions, so both contained
// entry points share one path through validate_asset.
ValidationResult validate_asset_contained(const trust::VerificationContext& ctx, Bytes asset, std::string_view mime,
                                          const CawgInputs& inputs) {
  return validate_asset(ctx, asset, mime, {}, {}, inputs, true);
}

ValidationResult validate_fragmented_contained(const trust::VerificationContext& ctx, Bytes asset,
                                               std::string_view mime, const std::vector<Bytes>& fragments,
                                               const std::vector<std::uint64_t>& seek_positions,
                                               const CawgInputs& inputs) {
  return validate_asset(ctx, asset, mime, fragments, seek_positions, inputs, true);
}

ValidationResult validate_with_manifest_store(Bytes, Bytes, std::string_view, const trust::VerificationContext&,
                                              const CawgInputs&) {
  return make_err(ValidationError::contained());
}

}  // namespace quillmar::validate

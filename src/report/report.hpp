// The report a verify call returns, how it is derived from one validation
// pass, and its compact JSON text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "validate/store_driver.hpp"
#include "common/json.hpp"
#include "common/module_error.hpp"
#include "common/result.hpp"
#include "common/status.hpp"
#include "online/online.hpp"
#include "streams/stream_words.hpp"

namespace quillmar::report {

struct RevocationReport {
  std::string status = "not_checked";  // "revoked", "not_revoked", "not_checked"
  std::string source = "none";         // "online_ocsp", "embedded_ocsp", "none"
  std::string responder_signature = "not_applicable";  // "valid", "not_applicable"
};

struct FreshnessReport {
  std::string status = "unknown";
  std::optional<std::string> as_of;
};

struct TrustReport {
  std::string status = "not_evaluated";
  std::string basis;
  std::string validation_time;
  RevocationReport revocation;
  FreshnessReport freshness;
  // Of a trusted signer, what its trust rests on: "your_anchors", "built_in_list", "your_allowed_list" or
  // "built_in_allowed_list"; written only where there is one.
  std::optional<std::string> trusted_by;
};

// What the rubrics and the Conforming Products List say of the asset, beside the validation and never part
// of its verdict; each null where the assessment did not run.
struct AssessmentMembers {
  // The signals rubric's output.
  std::optional<Json> signals;
  // Every other rubric's output, by its name.
  std::optional<Json> rubrics;
  // The active manifest's conforming product.
  std::optional<Json> conforming_product;
  // The list the products were looked up in: {"source", "date"}.
  std::optional<Json> conforming_products_list;
};

struct VerificationReport {
  std::string schema_version = "1.0";
  std::string profile = "c2pa-2.4";
  std::string mime_type;
  bool present = false;
  std::string integrity = "absent";
  std::string signature = "unknown";
  std::string hard_binding = "unknown";
  TrustReport trust;
  std::optional<Json> policy;
  std::optional<Json> managed_receipt;
  std::string validation_state = "None";
  // Whether the file can be believed, and why not.
  validate::Verdict verdict{false, {{"general.error", "", "no verdict was reached"}}};
  // The profile the entries of `validation_results` are judged under.
  EngineProfile engine_profile = kDefaultProfile;
  StatusLists validation_results;
  Json manifest_report;
  std::optional<Json> content_credentials;
  AssessmentMembers assessment;
  online::NetworkReport network;
};

struct SegmentReport {
  std::uint64_t sequence_number = 0;
  std::string manifest_label;
  std::optional<std::string> previous_manifest_label;
  VerificationReport report;
};

struct StreamReport {
  std::string schema_version = "1.0";
  streams::StreamEncapsulation encapsulation = streams::StreamEncapsulation::Fmp4;
  streams::StreamMethod method = streams::StreamMethod::VerifiableSegmentInfo;
  std::string integrity = "invalid";
  std::optional<VerificationReport> stream;
  std::vector<SegmentReport> segments;
  std::optional<bool> chain_valid;
  std::vector<std::string> chain_failures;
  online::NetworkReport network;
};

// What the report reads of the verification context, kept past it.
struct ReportContext {
  std::string trust_material;
  std::string validation_time;
};
ReportContext report_context(const trust::VerificationContext& ctx);

// The report of one pass, built once the validation and its online step are
// done: `network` says what became of a remote manifest that was not fetched,
// whose entries then say so. The report's own `network` member is the
// caller's to set. Takes the result and MIME text over. Never fails.
VerificationReport build_report(validate::ManifestValidationResult result, std::string mime, const ReportContext& ctx,
                                const online::NetworkReport& network);
// The same, with no online step.
VerificationReport build_report_with(validate::ManifestValidationResult result, std::string mime,
                                     std::string_view trust_material_label, std::string_view validation_time);

bool has_online_ocsp_source(const std::vector<StatusEntry>& success, const std::vector<StatusEntry>& failure);

// Compact JSON; a writer failure is serialization_error.
Result<std::string, ModuleError> report_to_json(const VerificationReport& report);
Result<std::string, ModuleError> serialize_stream_report(const StreamReport& report);

}  // namespace quillmar::report

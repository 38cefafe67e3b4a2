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
  StatusLists validation_results;
  Json manifest_report;
  std::optional<Json> content_credentials;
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

// Takes the result and MIME text over. Never fails.
VerificationReport build_report(validate::ManifestValidationResult result, std::string mime,
                                const trust::VerificationContext& ctx);
// The same, with the two context facts it reads given directly.
VerificationReport build_report_with(validate::ManifestValidationResult result, std::string mime,
                                     std::string_view trust_material_label, std::string_view validation_time);

bool has_online_ocsp_source(const std::vector<StatusEntry>& success, const std::vector<StatusEntry>& failure);

// Once online use was on, a remote manifest that was not fetched is explained by what its request met
// (from the report's network member) rather than as one this verifier does not fetch.
void explain_unfetched_remote_manifest(VerificationReport& report);
void explain_unfetched_remote_manifest(StreamReport& report);

// Compact JSON; a writer failure is serialization_error.
Result<std::string, ModuleError> report_to_json(const VerificationReport& report);
Result<std::string, ModuleError> serialize_stream_report(const StreamReport& report);

}  // namespace quillmar::report

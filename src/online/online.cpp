#include "online/online.hpp"

#include "common/base64.hpp"
#include "common/json_writer.hpp"
#include "common/options.hpp"

namespace quillmar::online {

FetchOutcome fetch_network_needs(const VerifyOptions& options, const validate::NetworkNeeds& needs) {
  // Online use is not built: whatever the switch says, nothing is fetched and
  // the report says online use was off.
  FetchOutcome out;
  out.report.enabled = false;
  out.report.needed.reserve(needs.size());
  for (const auto& n : needs) out.report.needed.push_back(validate::network_need_to_json(n));
  return out;
}

VerifyOptions apply_fetched_resources(const VerifyOptions& options, const FetchedResources& fetched) {
  VerifyOptions next = options;
  if (!fetched.ocsp_responses.empty()) {
    if (!next.ocsp_responses) next.ocsp_responses.emplace();
    for (const auto& [fingerprint, der] : fetched.ocsp_responses)
      (*next.ocsp_responses)[fingerprint] = base64::encode(der);
  }
  if (!fetched.external_data.empty()) {
    if (!next.external_data) next.external_data.emplace();
    for (const auto& [url, bytes] : fetched.external_data) (*next.external_data)[url] = base64::encode(bytes);
  }
  if (!fetched.did_documents.empty()) {
    if (!next.cawg_did_documents) next.cawg_did_documents.emplace();
    for (const auto& [did, doc] : fetched.did_documents) (*next.cawg_did_documents)[did] = doc;
  }
  return next;
}

void mark_fetch_failed(NetworkReport& report, std::string_view purpose, std::string detail) {
  for (auto& r : report.requests) {
    if (r.purpose == purpose && r.outcome == "fetched") {
      r.outcome = "failed";
      r.detail = std::move(detail);
      return;
    }
  }
}

Json network_report_to_json(const NetworkReport& report) {
  Json out = Json::object();
  out["enabled"] = report.enabled;
  out["needed"] = Json::array();
  for (const auto& n : report.needed) out["needed"].push_back(n);
  out["requests"] = Json::array();
  for (const auto& r : report.requests) {
    Json row = Json::object();
    row["purpose"] = r.purpose;
    row["url"] = r.url;
    row["outcome"] = r.outcome;
    row["detail"] = r.detail;
    out["requests"].push_back(std::move(row));
  }
  return out;
}

Result<std::string, std::string> serialize_network_report(const NetworkReport& report) {
  auto text = json_to_compact(network_report_to_json(report));
  if (!text) return make_err(text.error().message);
  return std::move(text).value();
}

}  // namespace quillmar::online

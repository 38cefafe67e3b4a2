/*
 * Turns network needs into HTTP requests, runs them within a request budget and folds the results
 * back into verification options. fetch_network_needs checks the online switch, builds an agent
 * and passes it to execute_network_needs, which sends the needs in order through request_for_need
 * and http_fetch. Each need ends as one record in the report, while usable data collects in
 * FetchedResources. apply_fetched_resources then builds the options for another pass, and
 * mark_fetch_failed can correct a record before the report is written as JSON.
 */
#include "online/online.hpp"

#include <algorithm>

#include "common/base64.hpp"
#include "common/json_reader.hpp"
#include "common/json_writer.hpp"
#include "common/options.hpp"

namespace quillmar::online {
namespace {

// Merges several lambdas into one callable for std::visit. As there is no catch-all lambda in
// these calls, a new kind of need stops the build until each visit handles it.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

void record(NetworkReport& report, std::string_view purpose, const std::string& url, std::string_view outcome,
            std::string detail) {
  report.requests.push_back({std::string(purpose), url, std::string(outcome), std::move(detail)});
}

}  // namespace

std::string_view need_purpose(const validate::NetworkNeed& need) {
  return std::visit(Overload{
                        [](const validate::RemoteManifestNeed&) { return kPurposeRemoteManifest; },
                        [](const validate::OcspNeed& n) {
                          // An OCSP need that carries an assertion label belongs to a CAWG
                          // identity; one without belongs to the claim signer.
                          return n.assertion_label ? kPurposeOcspCawgIdentity : kPurposeOcspClaimSigner;
                        },
                        [](const validate::DidDocumentNeed&) { return kPurposeDidDocument; },
                        [](const validate::ExternalDataNeed&) { return kPurposeExternalData; },
                    },
                    need);
}

// The result refers into need, so need must outlive it. The lambdas spell out their reference
// return type because a deduced one would be a copy, and the function would return a reference to
// a temporary.
const std::string& need_url(const validate::NetworkNeed& need) {
  return std::visit(Overload{
                        [](const validate::RemoteManifestNeed& n) -> const std::string& { return n.uri; },
                        [](const validate::OcspNeed& n) -> const std::string& { return n.responder_url; },
                        [](const validate::DidDocumentNeed& n) -> const std::string& { return n.url; },
                        [](const validate::ExternalDataNeed& n) -> const std::string& { return n.uri; },
                    },
                    need);
}

// Sets the method, headers and size limit by kind of need. What a branch does not set keeps the
// default: GET, no body, and no plain http.
HttpRequestSpec request_for_need(const validate::NetworkNeed& need) {
  HttpRequestSpec spec;
  spec.url = need_url(need);
  std::visit(Overload{
                 [&](const validate::RemoteManifestNeed&) {
                   spec.accept = "application/c2pa";
                   spec.byte_limit = kRemoteManifestByteLimit;
                 },
                 [&](const validate::OcspNeed& n) {
                   spec.method = HttpMethod::Post;
                   spec.body = n.ocsp_request;
                   spec.content_type = "application/ocsp-request";
                   spec.accept = "application/ocsp-response";
                   spec.byte_limit = kOcspByteLimit;
                   spec.allow_plain_http = true;  // OCSP responders are commonly plain http; responses are signed
                 },
                 [&](const validate::DidDocumentNeed&) {
                   spec.accept = "application/did+json, application/json";
                   spec.byte_limit = kDidDocumentByteLimit;
                 },
                 [&](const validate::ExternalDataNeed&) { spec.byte_limit = kExternalDataByteLimit; },
             },
             need);
  return spec;
}

std::vector<Json> collect_network_needs_json(const validate::NetworkNeeds& needs) {
  std::vector<Json> out;
  out.reserve(needs.size());
  for (const auto& n : needs) out.push_back(validate::network_need_to_json(n));
  return out;
}

// Keeps first-seen order. The linear search suits the short lists used here, which the request
// budget does not bound, since skipped needs are added too.
void push_unique_string(std::vector<std::string>& list, std::string_view text) {
  if (std::find(list.begin(), list.end(), text) == list.end()) list.emplace_back(text);
}

FetchOutcome execute_network_needs(const OnlineAgent& agent, const validate::NetworkNeeds& needs) {
  FetchOutcome out;
  out.report.enabled = true;
  out.report.needed = collect_network_needs_json(needs);
  std::uint32_t budget = kRequestBudget;
  for (const auto& need : needs) {
    const std::string_view purpose = need_purpose(need);
    const std::string& url = need_url(need);
    const auto* ocsp = std::get_if<validate::OcspNeed>(&need);
    // Needs past the budget are still walked, so that each gets a record. A skipped OCSP need is
    // also noted as unreachable, just like a failed one.
    if (budget == 0) {
      if (ocsp) push_unique_string(out.fetched.unreachable, ocsp->certificate_sha256);
      record(out.report, purpose, url, kOutcomeSkipped,
             "the " + std::to_string(kRequestBudget) + " request budget for one verification is spent");
      continue;
    }
    FetchResult r = http_fetch(agent, request_for_need(need));
    // A fetch costs at least 1, even if it was refused before a request went out. The outer min
    // keeps the unsigned budget from wrapping: with 2 left and 4 requests made, 2 is subtracted
    // and the budget ends at 0.
    budget -= std::min(budget, std::max<std::uint32_t>(r.requests, 1));
    if (!r.ok) {
      if (ocsp) push_unique_string(out.fetched.unreachable, ocsp->certificate_sha256);
      // Blocked means that the policy refused the request; failed covers the other errors.
      record(out.report, purpose, url, r.refused ? kOutcomeBlocked : kOutcomeFailed, std::move(r.message));
      continue;
    }
    // The size is taken before the visit, because the remote manifest branch moves the body away.
    const std::string detail = std::to_string(r.body.size()) + " bytes";
    bool stored = true;
    std::visit(Overload{
                   [&](const validate::RemoteManifestNeed&) { out.fetched.remote_manifest_store = std::move(r.body); },
                   [&](const validate::OcspNeed& n) { out.fetched.ocsp_responses[n.certificate_sha256] = r.body; },
                   [&](const validate::DidDocumentNeed& n) {
                     auto doc = parse_json(as_text(r.body));
                     if (doc) {
                       out.fetched.did_documents[n.did] = std::move(doc).value();
                     } else {
                       // The failure is recorded here, and the flag stops the fetched record
                       // below, so the need is not listed twice.
                       stored = false;
                       record(out.report, purpose, url, kOutcomeFailed,
                              "the DID document is not JSON: " + doc.error().display());
                     }
                   },
                   [&](const validate::ExternalDataNeed& n) { out.fetched.external_data[n.uri] = r.body; },
               },
               need);
    if (stored) record(out.report, purpose, url, kOutcomeFetched, detail);
  }
  return out;
}

FetchOutcome fetch_network_needs(const VerifyOptions& options, const validate::NetworkNeeds& needs) {
  auto on = online_switch(options);
  // An invalid switch value is an error result and counts as off.
  const bool enabled = on && on.value();
  if (!enabled || needs.empty()) {
    FetchOutcome out;
    out.report.enabled = enabled;
    // The needs are listed even when nothing is sent, so the report shows what an online run would
    // have asked for.
    out.report.needed = collect_network_needs_json(needs);
    return out;
  }
  const OnlineAgent agent = build_http_agent(options.online_allow_private_networks);
  return execute_network_needs(agent, needs);
}

// Maps are merged by key, and a fetched entry replaces one the caller supplied. An optional member
// that is unset stays unset when nothing was fetched for it. The remote manifest store is not
// carried over, so the caller has to take it from fetched.
VerifyOptions apply_fetched_resources(const VerifyOptions& options, const FetchedResources& fetched) {
  VerifyOptions next = options;
  if (!fetched.did_documents.empty()) {
    if (!next.cawg_did_documents) next.cawg_did_documents.emplace();
    for (const auto& [did, doc] : fetched.did_documents) (*next.cawg_did_documents)[did] = doc;
  }
  if (!fetched.ocsp_responses.empty()) {
    if (!next.ocsp_responses) next.ocsp_responses.emplace();
    for (const auto& [fingerprint, der] : fetched.ocsp_responses)
      (*next.ocsp_responses)[fingerprint] = encode_base64(der);
  }
  if (!fetched.unreachable.empty()) {
    if (!next.ocsp_unreachable) next.ocsp_unreachable.emplace();
    for (const auto& s : fetched.unreachable) next.ocsp_unreachable->push_back(s);
  }
  if (!fetched.external_data.empty()) {
    if (!next.external_data) next.external_data.emplace();
    for (const auto& [url, bytes] : fetched.external_data) (*next.external_data)[url] = encode_base64(bytes);
  }
  return next;
}

// Leaves the report unchanged when no record matches. The return after the first match also
// matters because detail has been moved from by then.
void mark_fetch_failed(NetworkReport& report, std::string_view purpose, std::string detail) {
  for (auto& r : report.requests) {
    if (r.purpose == purpose && r.outcome == kOutcomeFetched) {
      r.outcome = kOutcomeFailed;
      r.detail = std::move(detail);
      return;
    }
  }
}

Json network_report_to_json(const NetworkReport& report) {
  Json out = Json::object();
  out["enabled"] = report.enabled;
  // Both arrays are created up front, so an empty report still shows them as empty lists.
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

// The online step: performing a first pass's network needs. Online use is not
// built yet: nothing is fetched and the network is never touched.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "c2pa-validate/network_needs.hpp"
#include "common/digest.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace quillmar {
struct VerifyOptions;
}

namespace quillmar::online {

struct NetworkRequestRecord {
  std::string purpose;
  std::string url;
  std::string outcome;
  std::string detail;
};

// The report's "network" member.
struct NetworkReport {
  bool enabled = false;
  std::vector<Json> needed;
  std::vector<NetworkRequestRecord> requests;
};

struct FetchedResources {
  std::optional<ByteVec> remote_manifest_store;
  std::map<std::string, ByteVec> ocsp_responses;  // by certificate fingerprint
  std::map<std::string, Json> did_documents;
  std::map<std::string, ByteVec> external_data;  // by location URL

  bool nothing_fetched() const {
    return !remote_manifest_store && ocsp_responses.empty() && did_documents.empty() && external_data.empty();
  }
};

struct FetchOutcome {
  NetworkReport report;
  FetchedResources fetched;
};

// Never fails; with online use off it fetches nothing and only records
// what was needed.
FetchOutcome fetch_network_needs(const VerifyOptions& options, const validate::NetworkNeeds& needs);

// A copy of the options with the fetched material added.
VerifyOptions apply_fetched_resources(const VerifyOptions& options, const FetchedResources& fetched);

// The first "fetched" request of that purpose becomes "failed" with the detail.
void mark_fetch_failed(NetworkReport& report, std::string_view purpose, std::string detail);

// {"enabled","needed","requests"}; fails only when the JSON writer does.
Result<std::string, std::string> serialize_network_report(const NetworkReport& report);
Json network_report_to_json(const NetworkReport& report);

}  // namespace quillmar::online

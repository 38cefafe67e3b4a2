// Assertions whose data lives elsewhere: cloud data (an assertion stored
// remotely) and external references (data named by URL). Their content is
// settled from the caller's external data, or recorded as a network need.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include "cbor/cbor.hpp"
#include "common/digest.hpp"
#include "common/status.hpp"
#include "validate/refs/claim_refs.hpp"
#include "validate/network_needs.hpp"

namespace quillmar::validate {

// Location URL to the bytes the caller supplied or the online pass fetched.
using ExternalDataMap = std::unordered_map<std::string, ByteVec>;

void push_cloud_data_malformed(std::string url, StatusLists& lists, std::string explanation);
void push_external_reference_malformed(std::string url, StatusLists& lists, std::string explanation);

// The content of one remote location: retrieved and compared with its
// declared digest, or reported inaccessible with a need for the online pass.
void check_remote_assertions(std::string_view label, const cbor::CborValue& location, std::string_view location_url,
                             std::string_view assertion_uri, const ExternalDataMap* external_data,
                             StatusLists& lists, NetworkNeeds& needs);

struct RemoteAssertionInputs {
  std::string_view manifest_label;
  bool update_manifest = false;
  bool is_v2 = false;
  EngineProfile profile = kDefaultProfile;
  const ExternalDataMap* external_data = nullptr;
};

// Every cloud-data and external-reference assertion the claim references, in
// claim order.
void validate_remote_assertions(const ClaimReferences& refs, const RemoteAssertionInputs& in, StatusLists& lists,
                                NetworkNeeds& needs);

}  // namespace quillmar::validate

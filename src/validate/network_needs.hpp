// Remote resources a verification could only settle over the network.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/digest.hpp"
#include "common/json.hpp"

namespace quillmar::validate {

// Distinct needs kept per verification; later ones are dropped.
inline constexpr std::size_t kMaxNetworkNeeds = 64;

struct RemoteManifestNeed {
  std::string uri;
  bool operator==(const RemoteManifestNeed&) const = default;
};

struct OcspNeed {
  std::string responder_url;
  ByteVec ocsp_request;  // DER OCSPRequest to post
  std::string certificate_sha256;
  std::optional<std::string> assertion_label;  // set for a CAWG identity, absent for the claim signer
  bool operator==(const OcspNeed&) const = default;
};

struct DidDocumentNeed {
  std::string did;
  std::string url;
  bool operator==(const DidDocumentNeed&) const = default;
};

struct ExternalDataNeed {
  std::string uri;
  std::string assertion_label;
  bool operator==(const ExternalDataNeed&) const = default;
};

// Alternatives in kind order: RemoteManifest, Ocsp, DidDocument, ExternalData.
using NetworkNeed = std::variant<RemoteManifestNeed, OcspNeed, DidDocumentNeed, ExternalDataNeed>;
using NetworkNeeds = std::vector<NetworkNeed>;

// Appends the need unless the list is full or already holds an equal one.
void record_network_need(NetworkNeeds& needs, NetworkNeed need);

// The form written under "needed" in the report's network member.
Json network_need_to_json(const NetworkNeed& need);

}  // namespace quillmar::validate

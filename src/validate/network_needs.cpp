/*
 * Keeps a bounded list of distinct network needs and turns each one into a JSON object for the
 * report. Duplicates are found by a linear scan, which the cap of 64 entries keeps short.
 */
#include "validate/network_needs.hpp"

#include <type_traits>

namespace quillmar::validate {

void record_network_need(NetworkNeeds& needs, NetworkNeed need) {
  // The cap is tested first, so a full list skips the scan and keeps the earliest 64 needs.
  if (needs.size() >= kMaxNetworkNeeds) return;
  for (const auto& existing : needs)
    if (existing == need) return;
  needs.push_back(std::move(need));
}

Json network_need_to_json(const NetworkNeed& need) {
  Json out = Json::object();
  std::visit(
      [&out](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, RemoteManifestNeed>) {
          out["kind"] = "remote_manifest";
          out["uri"] = n.uri;
        } else if constexpr (std::is_same_v<T, OcspNeed>) {
          out["kind"] = "ocsp";
          // The purpose follows from the label: with one it is cawg_identity and the label is
          // written as well, without one it is claim_signer.
          out["purpose"] = n.assertion_label ? "cawg_identity" : "claim_signer";
          out["responder_url"] = n.responder_url;
          out["certificate_sha256"] = n.certificate_sha256;
          if (n.assertion_label) out["assertion_label"] = *n.assertion_label;
        } else if constexpr (std::is_same_v<T, DidDocumentNeed>) {
          out["kind"] = "did_document";
          out["did"] = n.did;
          out["url"] = n.url;
        } else {
          out["kind"] = "external_data";
          out["uri"] = n.uri;
          out["assertion_label"] = n.assertion_label;
        }
      },
      need);
  return out;
}

}  // namespace quillmar::validate

// What the manifest driver hands to the CAWG identity check of one manifest.
// Every member is borrowed for the duration of that call.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cbor/cbor.hpp"
#include "common/rfc3339.hpp"
#include "common/status.hpp"
#include "trust/context.hpp"
#include "validate/refs/claim_refs.hpp"
#include "validate/ingredients/ingredient_graph.hpp"
#include "validate/network_needs.hpp"
#include "validate/trust/signer_trust.hpp"
#include "validate/trust/timestamp_assertion.hpp"
#include "validate/update/update_parent.hpp"

namespace quillmar::validate {

struct IdentityHandOver {
  std::string_view manifest_label;
  const cbor::CborValue* claim = nullptr;
  const ClaimReferences* refs = nullptr;
  // The manifest's own hard binding, given only when the claim has exactly one.
  const ClaimReference* hard_binding = nullptr;
  // For an update manifest: the binding of the standard manifest its chain reaches.
  const ParentHardBinding* parent_hard_binding = nullptr;
  // The claims of the manifests the ingredient graph reached from this one.
  std::span<const ReachedClaim> ingredient_claims;
  const CertificateStatusEvidence* evidence = nullptr;
  const TimeStampTokenMap* timestamp_tokens = nullptr;
  DateTime reference_time{};
  DateTime validation_time{};
  std::optional<DateTime> claim_attested_time;
  const trust::VerificationContext* context = nullptr;
  OnlineOcspInputs online{};
  // True only in the default profile without cawg_strict_encoding.
  bool lenient_encoding = false;
  NetworkNeeds* needs = nullptr;
};

}  // namespace quillmar::validate

// The verification context of one pass: validation time, trust lists, the
// trust-material label, the engine profile and caller-supplied evidence.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/digest.hpp"
#include "common/module_error.hpp"
#include "common/result.hpp"
#include "common/rfc3339.hpp"
#include "common/status.hpp"
#include "trust/trust_list.hpp"

namespace quillmar::trust {

inline constexpr std::string_view kTrustMaterialBundled = "bundled_static_material";
inline constexpr std::string_view kTrustMaterialBundledAndCaller = "bundled_and_caller_supplied_static_material";
inline constexpr std::string_view kTrustMaterialNone = "none";
inline constexpr std::string_view kTrustMaterialCaller = "caller_supplied_static_material";

// Per-item limits of the decoded caller evidence.
inline constexpr std::uint64_t kMaxOcspResponseItemBytes = 65536;
inline constexpr std::uint64_t kMaxExternalDataItemBytes = 67108864;

using BinaryItems = std::unordered_map<std::string, ByteVec>;

struct VerificationContext {
  DateTime validation_time;
  bool validation_time_given = false;  // false: taken from the system clock
  std::string validation_time_text;
  TrustList claim_signing_anchors = TrustList::absent();
  TrustList tsa_anchors = TrustList::absent();
  TrustList allowed_signers = TrustList::absent();
  TrustList cawg_anchors = TrustList::absent();
  TrustList cawg_allowed_signers = TrustList::absent();
  std::string_view trust_material = kTrustMaterialNone;
  BinaryItems ocsp_responses;
  std::vector<std::string> ocsp_unreachable;
  BinaryItems external_data;
  EngineProfile profile = kDefaultProfile;
  bool cawg_strict_encoding = false;
};

// The option fields the context is built from, each absent when the caller
// omitted the key.
struct ContextOptions {
  std::optional<std::string> trust_pem;
  std::optional<std::string> tsa_trust_pem;
  std::optional<std::string> allowed_list_pem;
  std::optional<std::string> cawg_trust_pem;
  std::optional<std::string> cawg_allowed_certs_pem;
  std::optional<std::string> trust_anchor_not_before;
  std::optional<std::string> trust_anchor_not_after;
  std::optional<std::string> validation_time;
  std::optional<std::vector<std::pair<std::string, std::string>>> ocsp_responses;
  std::optional<std::vector<std::pair<std::string, std::string>>> external_data;
  std::optional<std::vector<std::string>> ocsp_unreachable;
  bool no_default_trust = false;
  bool strict_conformance = false;
  bool cawg_strict_encoding = false;
};

// The profile word chosen by strict_conformance.
inline EngineProfile engine_profile_for(bool strict_conformance) {
  return strict_conformance ? kStrictProfile : kDefaultProfile;
}

Result<VerificationContext, ModuleError> build_verification_context(const ContextOptions& options);

// Decodes base64 items (white space ignored, "=" padding); the name is used
// only in messages.
Result<BinaryItems, ModuleError> decode_binary_items(
    const std::optional<std::vector<std::pair<std::string, std::string>>>& items, std::string_view name,
    std::uint64_t limit);

// Accepts the call's options record (any type with the fields above, such as
// VerifyOptions) without this layer depending on where it is declared.
template <typename Options>
  requires(!std::same_as<Options, ContextOptions>)
ContextOptions context_options_from(const Options& o) {
  ContextOptions c;
  c.trust_pem = o.trust_pem;
  c.tsa_trust_pem = o.tsa_trust_pem;
  c.allowed_list_pem = o.allowed_list_pem;
  c.cawg_trust_pem = o.cawg_trust_pem;
  c.cawg_allowed_certs_pem = o.cawg_allowed_certs_pem;
  c.trust_anchor_not_before = o.trust_anchor_not_before;
  c.trust_anchor_not_after = o.trust_anchor_not_after;
  c.validation_time = o.validation_time;
  auto copy_items = [](const auto& src, auto& dst) {
    if (!src) return;
    dst.emplace();
    for (const auto& [k, v] : *src) dst->emplace_back(std::string(k), std::string(v));
  };
  copy_items(o.ocsp_responses, c.ocsp_responses);
  copy_items(o.external_data, c.external_data);
  if (o.ocsp_unreachable) c.ocsp_unreachable.emplace(o.ocsp_unreachable->begin(), o.ocsp_unreachable->end());
  auto flag = [](const auto& v) -> bool {
    if constexpr (requires { v.value_or(false); })
      return v.value_or(false);
    else
      return static_cast<bool>(v);
  };
  c.no_default_trust = flag(o.no_default_trust);
  c.strict_conformance = flag(o.strict_conformance);
  c.cawg_strict_encoding = flag(o.cawg_strict_encoding);
  return c;
}

template <typename Options>
  requires(!std::same_as<Options, ContextOptions>)
Result<VerificationContext, ModuleError> build_verification_context(const Options& options) {
  return build_verification_context(context_options_from(options));
}

}  // namespace quillmar::trust

// The verification context of one pass: validation time, trust lists, the
// trust-material label, the engine profile and caller-supplied evidence.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/byte_reader.hpp"
#include "common/digest.hpp"
#include "common/module_error.hpp"
#include "common/options.hpp"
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

// The caller's identity-claims-aggregation options, as given; absent and
// empty differ (no DID-document store at all is not an empty one).
struct CawgIcaOptions {
  std::optional<JsonMap> did_documents;
  std::optional<std::vector<std::string>> trusted_issuers;
  std::optional<std::vector<std::string>> trust_anchors;
  std::optional<TextMap> status_lists;
};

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
  CawgIcaOptions cawg_ica;
  // Binary assertions' bytes go into the report (`include_resources`).
  bool include_resources = false;
  // The report carries the crJSON document (`content_credentials`; strict carries it anyway).
  bool content_credentials = false;
  // The rubric evaluation runs (`signals`), over the crJSON document.
  bool signals = true;
  // The claim signer's accepted purposes (`allowed_ekus`); absent: the fixed five.
  std::optional<std::vector<std::string>> allowed_ekus;
  // The online step will run: the signers of ingredients' manifests are asked about too.
  bool online_checks = false;
  // Which other manifests' signers are worth judging for their products: those a listed record could
  // name. Empty: every one.
  std::function<bool(Bytes leaf_der)> may_name_product;
  // The list whose own anchors make a signer's product nameable: the built-in C2PA list where null. No
  // option sets it; a test stands its own list in, as it holds no key of the real one.
  const BuiltinList* c2pa_list = nullptr;
  const BuiltinList& c2pa_claim_signing_list() const { return c2pa_list ? *c2pa_list : claim_signing_list(); }
};

// The profile word chosen by strict_conformance.
inline EngineProfile engine_profile_for(bool strict_conformance) {
  return strict_conformance ? kStrictProfile : kDefaultProfile;
}

// Reads the call's trust, time, evidence and CAWG ICA options; the others
// are left to the passes.
Result<VerificationContext, ModuleError> build_verification_context(const VerifyOptions& options);

// Decodes base64 items (white space ignored, "=" padding); the name is used
// only in messages.
Result<BinaryItems, ModuleError> decode_binary_items(const std::optional<TextMap>& items, std::string_view name,
                                                     std::uint64_t limit);

}  // namespace quillmar::trust

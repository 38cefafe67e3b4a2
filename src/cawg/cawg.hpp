// CAWG assertions: identity assertions (X.509 and identity claims
// aggregation credentials), metadata and training-and-mining assertions.
//
// This layer sits below the manifest validation: what it needs of that layer
// (the claim's references, the revocation evidence of a chain, the network
// need list) comes in as plain values and callbacks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cbor/cbor.hpp"
#include "common/byte_reader.hpp"
#include "common/digest.hpp"
#include "common/rfc3339.hpp"
#include "common/status.hpp"
#include "trust/trust_list.hpp"

namespace quillmar::jumbf {
enum class ContentKind : std::uint8_t;
}
namespace quillmar::trust {
struct CawgIcaOptions;
}

namespace quillmar::cawg {

using cbor::CborValue;

// Identity assertions validated per manifest; one more and none is.
inline constexpr std::size_t kMaxIdentityAssertions = 64;

// "cawg.identity", or "cawg.identity__" with at least one more character.
bool is_identity_label(std::string_view label);

// One reference of the claim, in claim order.
struct ClaimRef {
  const CborValue* reference = nullptr;  // the hashed-URI map as the claim holds it
  std::optional<std::string> label;      // the assertion it names in this manifest
};

// Decoded assertion contents by label; a null pointer marks a content that
// could not be decoded.
using DecodedContents = std::unordered_map<std::string, const CborValue*>;

struct IngredientClaim {
  std::string label;
  const CborValue* claim = nullptr;
};

struct ParentHardBinding {
  std::string label;                    // the standard manifest the update chain leads to
  const CborValue* reference = nullptr;  // its hard-binding hashed-URI map
  std::optional<std::string> alg;       // that claim's alg
};

// Manifest label to the RFC 3161 tokens of the store's time-stamp assertions.
using TimeStampTokens = std::map<std::string, std::vector<ByteVec>>;

// Embedded revocation status of a chain, in the order of its texts.
enum class EmbeddedStatus : std::uint8_t {
  NotChecked = 0,
  NotRevoked = 1,
  LeafRevoked = 2,
  CaRevoked = 3,
  LeafAndCaRevoked = 4,
  Skipped = 5,
};
std::string_view embedded_status_text(EmbeddedStatus s);

enum class OnlineOutcome : std::uint8_t { LeafNotRevoked = 0, LeafRevoked = 1, Unknown = 2, Inaccessible = 3, None = 4 };
struct OnlineResult {
  OnlineOutcome outcome = OnlineOutcome::None;
  bool ca_revoked = false;
};

// The revocation services of the manifest validation, run on the identity's
// own chain (x5chain order, leaf first).
struct RevocationHooks {
  std::function<EmbeddedStatus(Bytes signature, const std::vector<ByteVec>& chain,
                               std::optional<DateTime> identity_time, const DateTime& reference_time)>
      gather;
  std::function<OnlineResult(const std::vector<ByteVec>& chain, std::optional<DateTime> identity_time,
                             const DateTime& validation_time)>
      online;
  // Records OCSP needs for the chain, marked with the assertion label.
  std::function<void(const std::vector<ByteVec>& chain, const std::string& label)> request;
};

struct IdentityCheckContext {
  DateTime reference_time;
  DateTime validation_time;
  std::optional<DateTime> claim_attested_time;
  std::string manifest_label;
  const CborValue* claim = nullptr;
  const TimeStampTokens* time_stamp_tokens = nullptr;
  std::vector<IngredientClaim> ingredient_claims;
  std::optional<ParentHardBinding> parent_hard_binding;
  std::optional<trust::AnchorSpan> cawg_anchors;
  std::optional<trust::AnchorSpan> cawg_allowed;
  std::optional<trust::AnchorSpan> tsa_anchors;
  // The caller's ICA options; null stands for none given.
  const trust::CawgIcaOptions* ica = nullptr;
  RevocationHooks revocation;
  // Adds a DID-document need (did, url) to the verification's list.
  std::function<void(const std::string& did, const std::string& url)> record_did_need;
  bool legacy_field_order_allowed = true;
};

// Validates every identity assertion the claim references, in claim order.
// `primary_hard_binding` is the claim's one hard-binding reference, if any.
void validate_cawg_identities(const IdentityCheckContext& ctx, std::span<const ClaimRef> refs,
                              const DecodedContents& decoded, const ClaimRef* primary_hard_binding,
                              StatusLists& lists);

// One metadata assertion: its declared content kind, the bytes inside its
// superbox (none without one), its decoded JSON and its url.
void validate_cawg_metadata(jumbf::ContentKind kind, std::optional<Bytes> superbox, const CborValue* value,
                            std::string_view url, StatusLists& lists);

void validate_training_mining(jumbf::ContentKind kind, const CborValue* value, std::string_view url,
                              StatusLists& lists);

}  // namespace quillmar::cawg

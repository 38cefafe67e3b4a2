// The CAWG X.509 trust model of identity credentials: document-signing
// certificates under a CAWG identity anchor (or allowed one by one), and
// S/MIME certificates under an accepted CA/Browser Forum policy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cawg/cawg.hpp"

namespace quillmar::cawg {

inline constexpr std::string_view kEkuDocumentSigning = "1.3.6.1.5.5.7.3.36";
inline constexpr std::string_view kEkuEmailProtection = "1.3.6.1.5.5.7.3.4";
// 2027-04-01T00:00:00Z: the built-in S/MIME interim anchors count only before it.
inline constexpr std::int64_t kSmimeInterimCutoff = 1806537600;

enum class TrustOutcomeKind : std::uint8_t { Trusted, NotTrusted, Untrusted };

struct TrustOutcome {
  TrustOutcomeKind kind = TrustOutcomeKind::NotTrusted;
  std::string source;                // trusted: the trust_source text
  std::string eku;                   // trusted: the accepted key purpose
  std::optional<std::string> policy;  // trusted S/MIME: the accepted policy
  std::string reason;                // not trusted / untrusted
};

TrustOutcome evaluate_cawg_trust(Bytes leaf, const std::vector<ByteVec>& chain, const DateTime& trusted_time,
                                 const DateTime& reference_time, std::optional<trust::AnchorSpan> anchors,
                                 std::optional<trust::AnchorSpan> allowed, bool timestamp_trusted,
                                 EmbeddedStatus embedded);

struct IdentityEku {
  std::optional<std::string> eku;
  std::optional<std::string> policy;
};
IdentityEku check_identity_eku(Bytes leaf);

std::optional<std::string> smime_policy_of(Bytes cert_der);

}  // namespace quillmar::cawg

// Revocation and trust of the claim signer: store-wide certificate-status
// evidence, stapled and supplied (or fetched) OCSP responses for the signer's
// chain, OCSP network needs, and the trusted / untrusted decision.
//
// The helpers below the two driver steps are shared with the CAWG X.509
// identity check, which passes its own chain and need list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "trust/context.hpp"
#include "trust/ocsp.hpp"
#include "trust/trust_list.hpp"
#include "validate/network_needs.hpp"
#include "common/byte_reader.hpp"
#include "common/digest.hpp"
#include "common/json.hpp"
#include "common/rfc3339.hpp"
#include "common/status.hpp"

namespace quillmar::jumbf {
struct Manifest;
}

namespace quillmar::validate {

// Pushed by the driver when the store-wide evidence overflowed.
inline constexpr std::string_view kStoreEvidenceOverflowText =
    "store-wide certificate-status evidence exceeds verifier bounds";

// ---- bounds ----
inline constexpr std::size_t kMaxCertificateStatusContents = 32;
inline constexpr std::uint64_t kMaxCertificateStatusBytes = 1048576;
// Claim list entries looked at per manifest for certificate-status references.
inline constexpr std::size_t kMaxClaimListEntries = 4096;
// x5chain certificates ordered into issuer pairs; 21 or more give no chain.
inline constexpr std::size_t kMaxOrderedChainPairs = 20;
inline constexpr std::size_t kMaxStapledResponses = 32;
// The budget shared by the stapled responses and every certificate-status
// value of one evaluation.
inline constexpr std::uint64_t kEvidenceMaxResponses = 32;
inline constexpr std::uint64_t kEvidenceMaxResponseBytes = 262144;
inline constexpr std::uint64_t kEvidenceMaxTotalBytes = 1048576;
inline constexpr std::uint64_t kEvidenceMaxNodeVisits = 4096;
inline constexpr std::uint32_t kEvidenceMaxLevel = 5;  // nesting levels 0..4 are walked

// ---- store-wide evidence ----

// "c2pa.certificate-status", or that label with "__" and a non-zero decimal
// instance (one optional leading "+") that fits 64 bits.
bool is_certificate_status_label(std::string_view label);

struct CertificateStatusEvidence {
  std::vector<Bytes> contents;  // views into the assertion boxes, store order
  bool overflow = false;        // bounds exceeded: contents then stay empty
};

// The decodable contents of the certificate-status assertions that the
// claims of the store reference exactly once.
CertificateStatusEvidence collect_certificate_status_evidence(std::span<const jumbf::Manifest> store);

// ---- chains ----

struct IssuerPair {
  Bytes certificate;
  Bytes issuer;
};

// Pairs each certificate with its issuer, from the leaf up (anchors first as
// candidates, then the chain). None for a chain of 21 or more certificates.
std::optional<std::vector<IssuerPair>> order_certificate_chain(const std::vector<ByteVec>& chain,
                                                               trust::AnchorSpan anchors);
std::vector<IssuerPair> collect_ordered_chain(const std::vector<ByteVec>& chain, trust::AnchorSpan anchors);

struct ChainOcspEntry {
  std::string fingerprint;  // SHA-256 of the certificate DER, lowercase hex
  std::optional<std::string> responder_url;
  Bytes certificate;
  Bytes issuer;
};

std::vector<ChainOcspEntry> summarize_certificate_chain(const std::vector<IssuerPair>& pairs);

// ---- evidence for one chain ----

enum class EmbeddedRevocationVerdict : std::uint8_t {
  NoEvidence = 0,
  LeafGood = 1,
  LeafRevoked = 2,
  CaRevoked = 3,  // a certificate above the leaf is revoked, the leaf is not
  LeafAndCaRevoked = 4,
  Indeterminate = 5,
};

struct GatheredStatus {
  bool conflict = false;  // a verified Revoked was outranked by a good response
  EmbeddedRevocationVerdict verdict = EmbeddedRevocationVerdict::Indeterminate;
};

// Stapled responses of the claim signature plus the store-wide values, under
// one shared budget.
GatheredStatus gather_certificate_status(Bytes claim_signature, std::span<const Bytes> status_contents,
                                         const std::vector<ByteVec>& chain,
                                         std::optional<trust::OcspTime> attested_time,
                                         trust::OcspTime validation_time, trust::AnchorSpan anchors,
                                         bool allow_good_over_revoked);

enum class OnlineOcspOutcome : std::uint8_t { Good = 0, Revoked = 1, Unknown = 2, Unusable = 3, NotAttempted = 4 };

struct OnlineOcspInputs {
  std::span<const std::string> unreachable;     // fingerprints listed in ocsp_unreachable
  const trust::BinaryItems* responses = nullptr;  // fingerprint -> DER response, or none
};

inline OnlineOcspInputs online_inputs_from(const trust::VerificationContext& ctx) {
  return OnlineOcspInputs{ctx.ocsp_unreachable, &ctx.ocsp_responses};
}

struct OnlineOcspResult {
  bool ca_revoked = false;
  OnlineOcspOutcome outcome = OnlineOcspOutcome::NotAttempted;
};

OnlineOcspResult check_ocsp_online_result(const std::vector<ChainOcspEntry>& entries, const OnlineOcspInputs& inputs,
                                          std::optional<trust::OcspTime> attested_time,
                                          trust::OcspTime validation_time);

// One OCSP need per entry that names a responder and whose request builds.
void request_online_ocsp(const std::vector<ChainOcspEntry>& entries, const std::optional<std::string>& label,
                         NetworkNeeds& needs);

// {"source": "online_ocsp"}
Json online_ocsp_details();

// ---- the two driver steps ----

struct SignerRevocationInput {
  Bytes claim_signature;
  const CertificateStatusEvidence* evidence = nullptr;  // none: no store-wide evidence
  const std::vector<ByteVec>* chain = nullptr;           // x5chain, signer first; none: empty
  std::optional<DateTime> attested_time;                 // from a verified time stamp
  DateTime validation_time;
  trust::AnchorSpan claim_signing_anchors;
  OnlineOcspInputs online;
  bool default_profile = true;
  std::string signature_uri;  // url of every entry pushed
};

// Pushes the signingCredential.ocsp entries (and the CA-revoked untrusted
// failure) and records OCSP needs when nothing settled the leaf. Returns
// whether the chain counts as revoked.
bool check_signer_revocation(const SignerRevocationInput& in, StatusLists& lists, NetworkNeeds& needs);

// The signer of an ingredient's manifest, asked of the supplied or fetched
// responses: a revoked leaf is that manifest's failure. With `ask_online`,
// each certificate of its chain that names a responder is recorded as a need.
struct IngredientSignerInput {
  const std::vector<ByteVec>* chain = nullptr;  // x5chain, signer first
  // Its own time stamp is not evaluated, but the active manifest, which
  // reaches it through its ingredients, was signed later: that one's attested
  // time bounds when this one signed.
  std::optional<DateTime> signed_before;
  DateTime validation_time;
  trust::AnchorSpan claim_signing_anchors;
  OnlineOcspInputs online;
  bool ask_online = false;
  std::string signature_uri;
};

void check_ingredient_signer(const IngredientSignerInput& in, StatusLists& lists, NetworkNeeds& needs);

struct TrustDecisionInput {
  std::optional<Bytes> leaf;
  // False when no claim-signing anchors are configured (the path was not built).
  bool path_built = false;
  bool anchored = false;
  // The anchor the path reached is one of the built-in list's own.
  bool builtin_anchor = false;
  bool leaf_acceptable = false;
  const trust::TrustList* allowed_list = nullptr;  // none or absent: no allowed list
  const std::vector<std::string>* accepted_ekus = nullptr;  // the caller's, or null: the fixed five
  DateTime reference_time;  // judges the leaf's validity and the allowed list's anchor window
  bool well_formed = false;
  bool default_profile = true;
  bool revoked = false;
  std::string signature_uri;
};

// What made a signer trusted: a chain to an anchor (the caller's or the
// built-in list's), or the leaf itself on an allowed list (likewise).
enum class TrustSource { None, YourAnchors, BuiltInList, YourAllowedList, BuiltInAllowedList };

// The report's words for it; empty for None.
std::string_view trust_source_text(TrustSource source);

// signingCredential.trusted, signingCredential.untrusted, or nothing; where
// trusted, what the trust rests on, a chain before an allowed leaf.
TrustSource decide_signer_trust(const TrustDecisionInput& in, StatusLists& lists);

// Only for the conformance program (compliance level set): missing usable
// revocation evidence and a missing trusted time stamp are failures there.
void check_conformance_evidence(StatusLists& lists, bool conformance_program, std::string_view claim_signature_uri);

}  // namespace quillmar::validate

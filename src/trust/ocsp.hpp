// OCSP evidence (RFC 6960): reading and verifying basic responses, judging
// the SingleResponses for one (certificate, issuer) pair, merging statuses,
// and the request and responder-URL side used when online checks apply.
//
// Responses are read with our own bounded DER cursor over borrowed bytes;
// certificates are decoded (OpenSSL) only while the responder is searched.
// Nothing here fails the caller: bad evidence is Unusable or an absent value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "crypto/cose.hpp"
#include "common/byte_reader.hpp"
#include "common/der.hpp"
#include "common/digest.hpp"

namespace quillmar::trust {

// Seconds since 1970-01-01T00:00:00Z. OCSP times are whole seconds in UTC;
// callers floor any fraction of their own times before passing them.
using OcspTime = std::int64_t;

// ---- bounds ----
inline constexpr std::size_t kOcspMinResponseBytes = 2;
inline constexpr std::size_t kOcspMaxResponseBytes = 262144;
inline constexpr std::size_t kOcspMaxResponseCerts = 16;
inline constexpr std::size_t kOcspMaxResponseCertBytes = 65536;
inline constexpr std::size_t kOcspMaxResponseCertTotalBytes = 262144;
inline constexpr std::size_t kOcspMaxSingleResponses = 64;
inline constexpr std::size_t kOcspGeneralizedTimeChars = 15;
// Freshness assumed for a stapled SingleResponse without nextUpdate.
inline constexpr OcspTime kOcspDefaultValiditySeconds = 86400;
// Longest responder URL taken from authorityInfoAccess.
inline constexpr std::size_t kOcspMaxResponderUrlBytes = 2048;

// ---- statuses ----

// RFC 5280 reasons in this order; Other keeps the raw ENUMERATED byte.
enum class CrlReasonCode : std::uint8_t {
  Unspecified,
  KeyCompromise,
  CaCompromise,
  AffiliationChanged,
  Superseded,
  CessationOfOperation,
  CertificateHold,
  RemoveFromCrl,
  PrivilegeWithdrawn,
  AaCompromise,
  Other,
};

struct CrlReason {
  CrlReasonCode code = CrlReasonCode::Unspecified;
  std::uint8_t raw = 0;  // the ENUMERATED value as read
  bool operator==(const CrlReason&) const = default;
};

// Maps an ENUMERATED CRLReason value (7 is unassigned and becomes Other).
CrlReason crl_reason_from_value(std::uint8_t value);

enum class OcspStatusKind : std::uint8_t { Good = 0, Revoked = 1, Unknown = 2, Unusable = 3 };

struct OcspStatus {
  OcspStatusKind kind = OcspStatusKind::Unusable;
  std::optional<CrlReason> reason;  // Revoked only; absent is distinct from unspecified
  OcspTime revocation_time = 0;     // Revoked only

  static OcspStatus good() { return {OcspStatusKind::Good, std::nullopt, 0}; }
  static OcspStatus unknown() { return {OcspStatusKind::Unknown, std::nullopt, 0}; }
  static OcspStatus unusable() { return {}; }
  static OcspStatus revoked(OcspTime when, std::optional<CrlReason> why) {
    return {OcspStatusKind::Revoked, why, when};
  }
  bool is_good() const { return kind == OcspStatusKind::Good; }
  bool is_revoked() const { return kind == OcspStatusKind::Revoked; }
  bool operator==(const OcspStatus&) const = default;
};

// ---- the bounded DER cursor ----

// Single-byte tags; definite lengths of 1..4 length bytes (not necessarily
// minimal). Every read moves past the whole element before the tag is
// compared, and fails when the element does not fit.
class DerCursor {
 public:
  DerCursor() = default;
  explicit DerCursor(Bytes data) : r_(data) {}

  bool at_end() const { return r_.empty(); }
  std::size_t position() const { return r_.position(); }
  std::size_t remaining() const { return r_.remaining(); }
  std::optional<std::uint8_t> peek_tag() const;

  // Any element: its tag, content and whole encoding.
  bool read_any(std::uint8_t& tag, Bytes& content, Bytes* whole = nullptr);
  // The whole next element, header included, without moving.
  bool peek_element(Bytes& whole) const;

  bool read_tagged(std::uint8_t tag, Bytes& content);
  bool read_sequence(Bytes& content) { return read_tagged(0x30, content); }
  bool read_octet_string(Bytes& content) { return read_tagged(0x04, content); }
  bool read_enumerated(std::uint8_t& first_byte);
  bool read_context_constructed(std::uint8_t n, Bytes& content) { return read_tagged(0xA0 + n, content); }
  bool read_bit_string(Bytes& bits);
  bool read_object_identifier(Bytes& content);

 private:
  // Any tag octet is taken as it stands: only known tags are compared.
  static constexpr der::Rules kRules{4, false, true};
  ByteReader r_;
};

// Dotted text of an OID's content bytes; none when the arcs do not decode.
std::optional<std::string> oid_to_text(Bytes content);

// YYYYMMDDHHMMSSZ at the cursor (tag 0x18), exactly 15 characters.
std::optional<OcspTime> parse_generalized_time(DerCursor& cur);

// ---- responses ----

struct ResponderId {
  enum class Kind : std::uint8_t { ByName, ByKey };
  Kind kind = Kind::ByName;
  Bytes value;  // ByName: whole Name encoding; ByKey: the key-hash bytes
};

struct ResponseData {
  ResponderId responder;
  OcspTime produced_at = 0;
  Bytes responses;  // content of the responses SEQUENCE
};

// A response whose responder was found and whose signature verified.
struct VerifiedOcspResponse {
  ByteVec issuer_der;
  ByteVec subject_der;
  OcspTime produced_at = 0;
  Bytes responses;  // borrows the response bytes
};

std::optional<VerifiedOcspResponse> ocsp_parse_and_verify(Bytes response, Bytes issuer_der, Bytes cert_der,
                                                          OcspTime validation_time);

// Certificates of the certs [0] element (whole SEQUENCE encodings), in order.
std::optional<std::vector<Bytes>> parse_response_certs(std::optional<Bytes> certs_content);
std::optional<ResponseData> parse_response_data(Bytes response_data_content);

// Judges one response for (certificate, issuer). `signing_time` is the time a
// verified time stamp attests for the claim signature.
OcspStatus ocsp_evaluate_response(Bytes response, Bytes issuer_der, Bytes cert_der,
                                  std::optional<OcspTime> signing_time, OcspTime validation_time);

// Combines two statuses (accumulated, new); never yields Unknown.
OcspStatus ocsp_merge_outcomes(const OcspStatus& a, const OcspStatus& b);

// certStatus at the cursor; Unusable stands for malformed.
OcspStatus parse_cert_status_and_times(DerCursor& cur);

// Whether a CertID content names (certificate, issuer).
bool ocsp_match_single_response(Bytes cert_id, Bytes issuer_der, Bytes cert_der);

bool hash_matches(Bytes hash_oid, Bytes data, Bytes expected);
ByteVec sha1_digest(Bytes data);

// Signature primitives. Digest choice: 0 SHA-256, 1 SHA-384, 2 SHA-512.
bool ecdsa_verify_by_curve(Bytes curve_oid, int digest_choice, Bytes sec1_point, Bytes der_signature, Bytes message);
bool rsa_verify_by_hash(int digest_choice, Bytes pkcs1_public_key, Bytes signature, Bytes message);
// Verifies with the key of the certificate given as DER.
bool verify_with_spki(Bytes cert_der, Bytes sig_alg_oid, Bytes signature, Bytes signed_bytes);

// ---- requests and fetched responses ----

// The first id-ad-ocsp URI of authorityInfoAccess that is ASCII and at most
// 2048 bytes; none otherwise.
std::optional<std::string> ocsp_responder_url(Bytes cert_der);

// DER OCSPRequest with one SHA-1 CertID, no nonce: the same bytes every call.
std::optional<ByteVec> build_ocsp_request(Bytes issuer_der, Bytes cert_der);

// thisUpdate <= t < limit, the limit being nextUpdate or the next calendar day.
bool ocsp_time_window(OcspTime this_update, std::optional<OcspTime> next_update, OcspTime t);

// Judges a fetched response; its time rules differ from the stapled ones.
OcspStatusKind check_ocsp_response(Bytes response, Bytes issuer_der, Bytes cert_der,
                                   std::optional<OcspTime> signing_time, OcspTime validation_time);

// ---- stapled evidence ----

using crypto::CertificatePair;
using OcspPairOutcome = crypto::PairOutcome<OcspStatus>;

// Evaluates one response for every pair i (below both list sizes) and merges
// the answer into outcome i, raising good_seen when the answer alone is Good.
void ocsp_apply_response(Bytes response, const std::vector<CertificatePair>& pairs,
                         std::vector<OcspPairOutcome>& outcomes, std::optional<OcspTime> signing_time,
                         OcspTime validation_time);

// The stapled rVals/ocspVals responses of a claim signature, each evaluated
// for every pair under the budget (the walk itself is the COSE layer's).
bool evaluate_embedded_ocsp(Bytes cose_sign1, std::size_t max_responses, crypto::OcspEvidenceBudget& budget,
                            const std::vector<CertificatePair>& pairs, std::vector<OcspPairOutcome>& outcomes,
                            std::optional<OcspTime> signing_time, OcspTime validation_time);

}  // namespace quillmar::trust

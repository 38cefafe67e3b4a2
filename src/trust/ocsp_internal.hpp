// Pieces shared by the OCSP sources: known OID encodings and the few facts
// read from a certificate.
#pragma once

#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "trust/ocsp.hpp"

namespace quillmar::trust::ocsp_detail {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Content bytes of the object identifiers this code compares against.
namespace oid {
inline constexpr std::uint8_t kOcspBasic[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x30, 0x01, 0x01};
inline constexpr std::uint8_t kAdOcsp[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x30, 0x01};
inline constexpr std::uint8_t kSha1[] = {0x2B, 0x0E, 0x03, 0x02, 0x1A};
inline constexpr std::uint8_t kSha256[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
inline constexpr std::uint8_t kSha384[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02};
inline constexpr std::uint8_t kSha512[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03};
inline constexpr std::uint8_t kEd25519[] = {0x2B, 0x65, 0x70};
inline constexpr std::uint8_t kRsaEncryption[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
inline constexpr std::uint8_t kSha256WithRsa[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B};
inline constexpr std::uint8_t kSha384WithRsa[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0C};
inline constexpr std::uint8_t kSha512WithRsa[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0D};
inline constexpr std::uint8_t kEcPublicKey[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
inline constexpr std::uint8_t kEcdsaSha256[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02};
inline constexpr std::uint8_t kEcdsaSha384[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x03};
inline constexpr std::uint8_t kEcdsaSha512[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x04};
inline constexpr std::uint8_t kP256[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
inline constexpr std::uint8_t kP384[] = {0x2B, 0x81, 0x04, 0x00, 0x22};
inline constexpr std::uint8_t kP521[] = {0x2B, 0x81, 0x04, 0x00, 0x23};
}  // namespace oid

template <std::size_t N>
bool oid_is(Bytes content, const std::uint8_t (&expected)[N]) {
  if (content.size() != N) return false;
  for (std::size_t i = 0; i < N; ++i)
    if (content[i] != expected[i]) return false;
  return true;
}

// A certificate decoded by OpenSSL plus the raw pieces of its DER that the
// OCSP rules compare byte for byte. Views borrow `der`.
struct CertFacts {
  X509Ptr x509;
  Bytes der;
  Bytes tbs;             // whole TBSCertificate element
  Bytes serial;          // INTEGER content
  Bytes subject_name;    // whole subject Name element
  Bytes spki;            // whole SubjectPublicKeyInfo element
  Bytes spki_alg_oid;    // OID content of the key algorithm
  std::optional<Bytes> spki_alg_params;  // whole parameters element, when present
  Bytes key_bits;        // subjectPublicKey without the unused-bits byte
  bool key_bits_whole = false;  // zero unused bits
  Bytes sig_alg_oid;     // outer signatureAlgorithm OID content
  Bytes signature;       // outer signature BIT STRING content (first byte included)
  OcspTime not_before = 0;
  OcspTime not_after = 0;
};

// Both OpenSSL and our own reader must accept the whole of `der`.
std::optional<CertFacts> decode_cert(Bytes der);

// Signature BIT STRING of a certificate with zero unused bits, without the
// unused-bits byte.
std::optional<Bytes> cert_signature_bits(const CertFacts& c);

bool valid_at(const CertFacts& c, OcspTime t);

}  // namespace quillmar::trust::ocsp_detail

namespace quillmar::trust {

bool verify_responder(const std::vector<Bytes>& certs, const ocsp_detail::CertFacts& issuer, const ResponderId& id,
                      OcspTime produced_at, Bytes sig_alg_oid, Bytes signature, Bytes signed_bytes);

// A response read up to its responder (size, envelope, certificates,
// ResponseData, producedAt not after the validation time), not yet verified.
struct ParsedOcspResponse {
  Bytes signed_bytes;  // whole tbsResponseData element
  Bytes sig_alg_oid;
  Bytes signature;
  std::vector<Bytes> certs;
  ResponseData data;
};

std::optional<ParsedOcspResponse> parse_ocsp_response(Bytes response, OcspTime validation_time);

// The responder search of one response, asked once per issuer.
class ResponderSearch {
 public:
  explicit ResponderSearch(const ParsedOcspResponse& r);
  ~ResponderSearch();
  ResponderSearch(ResponderSearch&&) noexcept = default;
  // An authorised responder for `issuer` signed the response.
  bool verified_for(const ocsp_detail::CertFacts& issuer);

 private:
  struct Candidate;
  const ParsedOcspResponse& response_;
  bool decoded_ = false;
  std::vector<std::unique_ptr<Candidate>> candidates_;
};

OcspStatus evaluate_parsed(const ParsedOcspResponse& parsed, ResponderSearch& search, Bytes issuer_der,
                           Bytes cert_der, std::optional<OcspTime> signing_time, OcspTime validation_time);

bool ocsp_match_single_response(Bytes cert_id, const ocsp_detail::CertFacts& issuer,
                                const ocsp_detail::CertFacts& cert);

// The SingleResponse contents; none when the content is empty, is not tiled
// exactly by SEQUENCEs or holds more than the bound.
std::optional<std::vector<Bytes>> tile_single_responses(Bytes responses);

struct SingleResponseFacts {
  OcspStatus status;  // as written: Good, Revoked (any reason) or Unknown
  OcspTime this_update = 0;
  std::optional<OcspTime> next_update;  // absent also when malformed
};

// None when the SingleResponse names another certificate (malformed false)
// or cannot be read (malformed true: the whole response is then unusable).
std::optional<SingleResponseFacts> read_single_response(Bytes single, const ocsp_detail::CertFacts& issuer,
                                                        const ocsp_detail::CertFacts& cert, bool& malformed);

}  // namespace quillmar::trust

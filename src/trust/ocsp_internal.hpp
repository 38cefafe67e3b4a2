// Pieces shared by the OCSP sources: the few facts read from a certificate.
#pragma once

#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/openssl.hpp"
#include "trust/ocsp.hpp"
#include "trust/oids.hpp"

namespace quillmar::trust::ocsp_detail {

namespace oid = trust::oid_bytes;

using quillmar::der::oid_equals;

// A certificate decoded by OpenSSL plus the raw pieces of its DER that the
// OCSP rules compare byte for byte. Views borrow `der`.
struct CertFacts {
  UniquePtr<X509> x509;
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

// Decoded X.509 certificates and the readers the trust checks share.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "common/byte_reader.hpp"
#include "common/digest.hpp"
#include "common/openssl.hpp"
#include "common/result.hpp"
#include "common/rfc3339.hpp"

namespace quillmar::trust {

// Largest certificate any trust operation decodes.
inline constexpr std::size_t kMaxCertificateBytes = 65536;

// A certificate decoded from exactly one DER encoding, with its bytes kept.
struct DecodedCert {
  ByteVec der;
  UniquePtr<X509> x509;
};

// Fails with the decoder's description when the bytes are not one certificate
// (bytes after it included).
Result<DecodedCert, std::string> decode_certificate(Bytes der);
// The same reading without a copy of the bytes.
Result<UniquePtr<X509>, std::string> decode_certificate_x509(Bytes der);

// The issuer and subject name TLVs of one whole DER certificate, read without
// decoding it; false when its outer structure does not hold them.
bool read_certificate_names(Bytes der, Bytes& issuer, Bytes& subject);

// Lowercase hex SHA-256 of the bytes.
std::string certificate_fingerprint(Bytes der);

// The DER encoding of the subject / issuer name (the bytes as they were read).
std::optional<ByteVec> subject_name_der(const X509* x);
std::optional<ByteVec> issuer_name_der(const X509* x);
bool names_equal_der(const X509_NAME* a, const X509_NAME* b);

// The first extension with the OID (dotted text), or null.
const X509_EXTENSION* first_extension(const X509* x, std::string_view oid);
// Its value bytes (the OCTET STRING content).
std::optional<Bytes> first_extension_value(const X509* x, std::string_view oid);

std::string oid_text(const ASN1_OBJECT* obj);

// notBefore / notAfter as whole seconds since the epoch.
std::optional<std::int64_t> certificate_not_before(const X509* x);
std::optional<std::int64_t> certificate_not_after(const X509* x);
// notBefore <= t <= notAfter in whole seconds (the fraction of t dropped).
bool certificate_window_holds(const X509* x, const DateTime& t);

inline constexpr std::string_view kPssNoParams = "RSASSA-PSS certificate signature has no parameters";
inline constexpr std::string_view kPssMalformed = "RSASSA-PSS certificate signature parameters are malformed";
inline constexpr std::string_view kPssHash = "RSASSA-PSS hashAlgorithm is not SHA-256, SHA-384 or SHA-512";
inline constexpr std::string_view kPssMgf = "RSASSA-PSS maskGenAlgorithm is not MGF1";
inline constexpr std::string_view kPssMgfNoHash = "RSASSA-PSS maskGenAlgorithm has no hash parameter";
inline constexpr std::string_view kPssMgfMismatch = "RSASSA-PSS MGF1 hash does not match hashAlgorithm";

struct PssParams {
  const EVP_MD* md = nullptr;  // hash and MGF1 hash, which must agree
  long salt_len = 20;
  long trailer = 1;  // trailerFieldBC
};
// RSASSA-PSS parameters of an AlgorithmIdentifier as the profile admits them;
// on refusal the first broken rule's message goes to problem.
std::optional<PssParams> read_pss_params(const X509_ALGOR* alg, std::string_view* problem = nullptr);

// Whether the issuer's key made the subject's signature, by the issuer key's
// algorithm and the subject's signature algorithm, which must name what the
// key makes: Ed25519; RSA with PKCS#1 v1.5 and SHA-2, or RSASSA-PSS with
// SHA-2, MGF1 of the same hash and a salt of its length (an RSASSA-PSS key
// signs only the latter); ECDSA on P-256/P-384/P-521 with a SHA-2 digest.
bool verify_certificate_signature(const DecodedCert& subject, const DecodedCert& issuer);
// The same for certificates decoded from exactly these bytes.
bool verify_certificate_signature(const X509* subject, Bytes subject_der, const X509* issuer, Bytes issuer_der);

}  // namespace quillmar::trust

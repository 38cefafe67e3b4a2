// One signature of one of the seven algorithms, checked with the public key
// of an X.509 certificate. Key limits are ours, checked before OpenSSL is
// asked, so that the accepted keys do not depend on the library's defaults.
#pragma once

#include <cstddef>

#include "crypto/crypto_error.hpp"
#include "common/byte_reader.hpp"
#include "common/openssl.hpp"
#include "common/result.hpp"

namespace quillmar::crypto {

// Strict Ed25519: an encoded point (a key or a signature's R) of small
// order, in any of its encodings (either sign bit, y or y + p); a wrong
// length counts as refused.
bool ed25519_small_order(Bytes point);
// A signature's S (little-endian) below the group order.
bool ed25519_s_below_order(Bytes s);

// The key of a SEC 1 point on P-256, P-384 or P-521, the curve named by its
// OID content octets; null when the point is not on the curve.
UniquePtr<EVP_PKEY> ec_public_key(Bytes curve_oid, Bytes sec1_point);

// RSA key bounds.
inline constexpr int kMinRsaModulusBits = 2048;
inline constexpr int kMaxRsaModulusBits = 4096;
inline constexpr int kMaxRsaExponentBits = 33;  // exponent below 2^33

// Keys each thread keeps ready for its next checks (algorithm and
// SubjectPublicKeyInfo bytes), oldest first out, and the key bytes they hold
// together; a larger key is prepared afresh for every check.
inline constexpr std::size_t kPreparedKeyEntries = 32;
inline constexpr std::size_t kPreparedKeyMaxBytes = std::size_t{64} << 10;

// Errors are CertificateParse (the certificate or its key) or
// SignatureVerification (the signature or its check).
Status<CryptoError> verify_signature_with_certificate(SigningAlg alg, Bytes to_be_signed, Bytes signature,
                                                      Bytes cert_der);

// Verification with a SubjectPublicKeyInfo instead of a certificate.
Status<CryptoError> verify_signature_with_spki(SigningAlg alg, Bytes to_be_signed, Bytes signature, Bytes spki_der);

// The RSA key for Ps256/Ps384/Ps512, with an RSASSA-PSS key's parameters
// bound to the algorithm.
Result<UniquePtr<EVP_PKEY>, CryptoError> public_key_from_spki(Bytes spki_der, SigningAlg alg);

}  // namespace quillmar::crypto

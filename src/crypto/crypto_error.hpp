// The two types the whole COSE and signature layer shares: the seven
// signature algorithms and the layer's error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cbor/cbor.hpp"

namespace quillmar::crypto {

// The order is the value's index.
enum class SigningAlg : std::uint8_t { Es256, Es384, Es512, Ps256, Ps384, Ps512, Ed25519 };

inline constexpr SigningAlg kAllSigningAlgs[] = {SigningAlg::Es256, SigningAlg::Es384, SigningAlg::Es512,
                                                 SigningAlg::Ps256, SigningAlg::Ps384, SigningAlg::Ps512,
                                                 SigningAlg::Ed25519};

// The COSE `alg` identifier.
std::int64_t cose_alg_id(SigningAlg alg);
// Only the seven identifiers are accepted (no RSASSA-PKCS1-v1_5).
std::optional<SigningAlg> signing_alg_from_cose_id(__int128 id);
// "Es256" ...: the name the signer summary writes.
std::string_view signing_alg_summary_name(SigningAlg alg);
// "ES256" ...: the name the content-credentials document writes.
std::string_view signing_alg_document_name(SigningAlg alg);

enum class CryptoErrorKind : std::uint8_t {
  UnsupportedAlgorithm = 0,
  CborEncode = 1,
  CborDecode = 2,
  MalformedCoseSign1 = 3,
  PayloadNotNil = 4,
  CertificateParse = 5,
  CoseKeyParse = 6,
  SignatureVerification = 7,
};

struct CryptoError {
  CryptoErrorKind kind = CryptoErrorKind::MalformedCoseSign1;
  __int128 alg = 0;   // UnsupportedAlgorithm only
  std::string text;   // the carried text; for CborDecode / CborEncode the codec's message
  std::optional<cbor::CborDecodeError> decode_error;  // CborDecode only

  static CryptoError unsupported_algorithm(__int128 id) { return {CryptoErrorKind::UnsupportedAlgorithm, id, {}, {}}; }
  static CryptoError cbor_encode(std::string msg) { return {CryptoErrorKind::CborEncode, 0, std::move(msg), {}}; }
  static CryptoError cbor_decode(const cbor::CborDecodeError& e) {
    return {CryptoErrorKind::CborDecode, 0, e.display(), e};
  }
  static CryptoError malformed(std::string msg) { return make(CryptoErrorKind::MalformedCoseSign1, std::move(msg)); }
  static CryptoError payload_not_nil() { return make(CryptoErrorKind::PayloadNotNil, {}); }
  static CryptoError certificate_parse(std::string msg) { return make(CryptoErrorKind::CertificateParse, std::move(msg)); }
  static CryptoError cose_key_parse(std::string msg) { return make(CryptoErrorKind::CoseKeyParse, std::move(msg)); }
  static CryptoError signature(std::string msg) { return make(CryptoErrorKind::SignatureVerification, std::move(msg)); }
  static CryptoError make(CryptoErrorKind k, std::string msg) { return {k, 0, std::move(msg), {}}; }

  std::string display() const;
  bool operator==(const CryptoError&) const = default;
};

// The display text of an error.
std::string crypto_error_fmt(const CryptoError& e);

// Decimal text of a 128-bit signed integer.
using cbor::int128_to_string;

}  // namespace quillmar::crypto

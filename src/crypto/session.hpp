// Signatures made with a bare COSE_Key (RFC 9052) rather than a certificate:
// the session keys of a live stream and what they sign.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "cbor/cbor.hpp"
#include "crypto/crypto_error.hpp"
#include "common/byte_reader.hpp"
#include "common/digest.hpp"
#include "common/result.hpp"

namespace quillmar::crypto {

// COSE_Key labels (RFC 9052 / RFC 9053).
inline constexpr cbor::CborInt kCoseKeyKty = 1;
inline constexpr cbor::CborInt kCoseKeyKid = 2;
inline constexpr cbor::CborInt kCoseKeyAlg = 3;
inline constexpr cbor::CborInt kCoseKeyCrv = -1;
inline constexpr cbor::CborInt kCoseKeyX = -2;
inline constexpr cbor::CborInt kCoseKeyY = -3;
inline constexpr cbor::CborInt kCoseKeyRsaN = -1;
inline constexpr cbor::CborInt kCoseKeyRsaE = -2;
// Header labels.
inline constexpr cbor::CborInt kCoseHeaderAlg = 1;
inline constexpr cbor::CborInt kCoseHeaderKid = 4;

struct SessionSignature {
  ByteVec payload;
  std::optional<ByteVec> kid;  // the unprotected header's kid
  SigningAlg alg = SigningAlg::Es256;
};

// A COSE_Sign1 (bare or tag 18) with an attached payload, verified with the
// key's public part. A kid in the protected header is refused.
Result<SessionSignature, CryptoError> verify_session_signature(Bytes cose_sign1, Bytes cose_key);
// The key's non-empty kid.
Result<ByteVec, CryptoError> cose_key_kid(Bytes cose_key);
Status<CryptoError> verify_with_cose_key(SigningAlg alg, const cbor::CborMap& key, Bytes to_be_signed,
                                         Bytes signature);
// 0x04 || x || y.
ByteVec cose_key_ec_point(Bytes x, Bytes y);

// Lookups by integer label; a text key never matches.
std::vector<const cbor::CborValue*> header_entries_with_label(const cbor::CborMap& map, cbor::CborInt label);
Result<cbor::CborInt, CryptoError> map_get_unique(const cbor::CborMap& map, cbor::CborInt label,
                                                  std::string_view name);
Result<std::optional<ByteVec>, CryptoError> map_get_optional_bytes(const cbor::CborMap& map, cbor::CborInt label,
                                                                   std::string_view name);
Result<ByteVec, CryptoError> map_get_required_bytes(const cbor::CborMap& map, cbor::CborInt label,
                                                    std::string_view name);
// The only entry with that text key; nothing when absent or repeated.
const cbor::CborValue* unique_text_entry(const cbor::CborMap& map, std::string_view key);

}  // namespace quillmar::crypto

// The common steps every COSE operation starts with: decode the whole input
// under a fresh node budget, then tag 18 around an array of four items.
#pragma once

#include <memory>
#include <optional>

#include "cbor/cbor.hpp"
#include "crypto/crypto_error.hpp"
#include "common/result.hpp"

namespace quillmar::crypto::detail {

inline constexpr std::uint64_t kCoseSign1Tag = 18;

// One CBOR item filling `in` (decoder errors, trailing bytes included, become
// CborDecode). Only a reader that describes and never judges keeps a repeated key.
Result<cbor::CborValue, CryptoError> decode_whole(Bytes in,
                                                  cbor::DuplicateKeys duplicates = cbor::DuplicateKeys::Refused);

// A decoded COSE_Sign1: the root owns the tree; `items` points into it.
struct CoseItems {
  cbor::CborValue root;
  const cbor::CborArray* items = nullptr;
  // The protected header's bytes decoded once for all its readers: the
  // value or the decoder's error; empty when the header is not a byte string.
  std::optional<Result<cbor::CborValue, CryptoError>> protected_decoded;
  const cbor::CborValue& protected_header() const { return (*items)[0]; }
  const cbor::CborValue& unprotected() const { return (*items)[1]; }
  const cbor::CborValue& payload() const { return (*items)[2]; }
  const cbor::CborValue& signature() const { return (*items)[3]; }
};

// Steps 1 to 4. The result must not be copied (items points into root).
// One COSE_Sign1 is read by each of its checks in turn; the reading is a pure
// function of the bytes, so each thread keeps its last few readings and hands
// them out shared and read-only.
Result<std::shared_ptr<const CoseItems>, CryptoError> read_cose_sign1(Bytes in);

// The decoded protected header of a reading whose header is a byte string.
inline Result<const cbor::CborValue*, CryptoError> decoded_protected(const CoseItems& c) {
  if (!c.protected_decoded->ok()) return make_err(c.protected_decoded->error());
  return &c.protected_decoded->value();
}

// Readings a thread keeps, and the largest input kept.
inline constexpr std::size_t kCoseReadingEntries = 4;
inline constexpr std::size_t kCoseReadingMaxBytes = 64 * 1024;

inline const char* const kMsgProtectedNotBytes = "protected header is not a byte string";
inline const char* const kMsgSignatureNotBytes = "signature is not a byte string";

bool key_is_int(const cbor::CborValue& key, cbor::CborInt v);
bool key_is_text(const cbor::CborValue& key, std::string_view t);

// The map entries of a value, or an empty list when it is not a map.
const cbor::CborMap& map_or_empty(const cbor::CborValue& v);

// Appends a definite byte-string head and its bytes.
void append_bstr(ByteVec& out, Bytes b);

// [context, protected bytes as they stand, h'', payload], definite lengths,
// written head by head so the payload is copied once, into the result.
ByteVec cose_to_be_signed(std::string_view context, Bytes protected_header, Bytes payload);

}  // namespace quillmar::crypto::detail

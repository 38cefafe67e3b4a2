/*
 * Verifies COSE_Sign1 messages signed with a bare COSE_Key instead of a certificate.
 * verify_session_signature takes the message apart, requires its protected alg to equal the key's
 * alg, and builds the bytes to be signed. verify_with_cose_key then turns the key's parameters
 * into a DER SubjectPublicKeyInfo, so that one verifier taking that form serves RSA, EC and
 * Ed25519 keys alike. The map lookups underneath return errors for missing, repeated or wrongly
 * typed entries. Faults in the key are reported as CoseKeyParse and faults in the message mostly
 * as MalformedCoseSign1.
 */
#include "crypto/session.hpp"

#include <string>

#include "crypto/cose.hpp"
#include "crypto/cose_read.hpp"
#include "crypto/signature.hpp"

namespace quillmar::crypto {
namespace {

using cbor::CborInt;
using cbor::CborMap;
using cbor::CborValue;

CryptoError key_error(std::string text) { return CryptoError::cose_key_parse(std::move(text)); }

// ---- a minimal DER writer for the SubjectPublicKeyInfo of a COSE_Key ----

void der_append(ByteVec& out, std::uint8_t tag, Bytes content) {
  out.push_back(tag);
  const std::size_t n = content.size();
  // Lengths below 128 are their own single byte. Longer ones get a byte holding 0x80 plus the
  // count of length bytes, then the length itself: 270 becomes 82 01 0E.
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    std::uint8_t len[sizeof(std::size_t)];
    std::size_t k = 0;
    // This collects the bytes lowest first, and the loop that writes them runs backwards to give
    // the big-endian order DER needs.
    for (std::size_t v = n; v != 0; v >>= 8) len[k++] = static_cast<std::uint8_t>(v & 0xFF);
    out.push_back(static_cast<std::uint8_t>(0x80 | k));
    while (k > 0) out.push_back(len[--k]);
  }
  out.insert(out.end(), content.begin(), content.end());
}

ByteVec der(std::uint8_t tag, Bytes content) {
  ByteVec out;
  der_append(out, tag, content);
  return out;
}

// The parts are views, so temporaries may be passed only because they live until the end of the
// calling expression.
ByteVec concat(std::initializer_list<Bytes> parts) {
  ByteVec out;
  for (Bytes p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

ByteVec bit_string(Bytes key) {
  // The leading zero is the BIT STRING's count of unused bits in its last byte; keys are whole
  // bytes, so it stays zero.
  ByteVec content{0x00};
  content.insert(content.end(), key.begin(), key.end());
  return der(0x03, content);
}

// The first argument is the inside of the AlgorithmIdentifier, already encoded; its SEQUENCE
// wrapper is added here.
ByteVec spki(Bytes algorithm_identifier_content, Bytes key) {
  const ByteVec alg = der(0x30, algorithm_identifier_content);
  return der(0x30, concat({alg, bit_string(key)}));
}

// A big-endian magnitude as a DER INTEGER (leading zeros dropped, a zero
// byte added where the top bit is set).
ByteVec der_unsigned(Bytes magnitude) {
  // The scan stops before the last byte so that zero still encodes as one byte. The input must not
  // be empty, which map_get_required_bytes ensures for both RSA values. For example, 00 00 C5 is
  // written as 02 02 00 C5, since without the extra zero it would read as a negative number.
  std::size_t i = 0;
  while (i + 1 < magnitude.size() && magnitude[i] == 0) ++i;
  ByteVec content;
  if ((magnitude[i] & 0x80) != 0) content.push_back(0x00);
  content.insert(content.end(), magnitude.begin() + static_cast<std::ptrdiff_t>(i), magnitude.end());
  return der(0x02, content);
}

// Counts from the highest set bit, so leading zero bytes add nothing: 00 01 80 gives 8 bits for
// the last byte plus 1 for the 01, that is 9. An empty or all-zero input gives 0.
std::size_t bit_length(Bytes magnitude) {
  std::size_t i = 0;
  while (i < magnitude.size() && magnitude[i] == 0) ++i;
  if (i == magnitude.size()) return 0;
  std::size_t bits = (magnitude.size() - i - 1) * 8;
  for (std::uint8_t top = magnitude[i]; top != 0; top >>= 1) ++bits;
  return bits;
}

// These constants carry their own tag and length, so they go into an AlgorithmIdentifier as they
// are and must not be passed through der again.
constexpr std::uint8_t kOidEcPublicKey[] = {0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
constexpr std::uint8_t kOidP256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
constexpr std::uint8_t kOidP384[] = {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22};
constexpr std::uint8_t kOidP521[] = {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x23};
constexpr std::uint8_t kRsaAlgorithm[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};
constexpr std::uint8_t kEd25519Algorithm[] = {0x06, 0x03, 0x2B, 0x65, 0x70};

struct EcCurve {
  CborInt crv;
  std::size_t coordinate_bytes;
  Bytes oid;
};

// The default branch stands for Es256; ec_spki is the only caller and is reached only for the
// three ES algorithms.
EcCurve ec_curve_for(SigningAlg alg) {
  switch (alg) {
    case SigningAlg::Es384: return {2, 48, Bytes(kOidP384)};
    case SigningAlg::Es512: return {3, 66, Bytes(kOidP521)};
    default: return {1, 32, Bytes(kOidP256)};
  }
}

Result<ByteVec, CryptoError> rsa_spki(const CborMap& key) {
  QM_TRY_ASSIGN(ByteVec n, map_get_required_bytes(key, kCoseKeyRsaN, "COSE_Key n"));
  QM_TRY_ASSIGN(ByteVec e, map_get_required_bytes(key, kCoseKeyRsaE, "COSE_Key e"));
  // The size is measured in significant bits rather than bytes, so a 2048-bit modulus sent as 257
  // bytes with a leading zero still counts as 2048.
  const std::size_t bits = bit_length(n);
  if (bits > static_cast<std::size_t>(kMaxRsaModulusBits))
    return make_err(key_error("RSA session key modulus exceeds 4096 bits"));
  if (bits < static_cast<std::size_t>(kMinRsaModulusBits))
    return make_err(key_error("RSA session key modulus is smaller than 2048 bits"));
  // The lookup has already refused an empty exponent; this catches one made up of zero bytes.
  if (bit_length(e) == 0) return make_err(key_error("RSA session key exponent is zero"));
  const ByteVec rsa_public_key = der(0x30, concat({der_unsigned(n), der_unsigned(e)}));
  return spki(Bytes(kRsaAlgorithm), rsa_public_key);
}

Result<ByteVec, CryptoError> ec_spki(SigningAlg alg, const CborMap& key, CborInt kty) {
  const EcCurve curve = ec_curve_for(alg);
  QM_TRY_ASSIGN(CborInt crv, map_get_unique(key, kCoseKeyCrv, "COSE_Key curve"));
  if (kty != 2 || crv != curve.crv) return make_err(key_error("COSE_Key type or curve does not match algorithm"));
  QM_TRY_ASSIGN(ByteVec x, map_get_required_bytes(key, kCoseKeyX, "COSE_Key x"));
  QM_TRY_ASSIGN(ByteVec y, map_get_required_bytes(key, kCoseKeyY, "COSE_Key y"));
  // Coordinates must have the curve's full width, with leading zeros kept, because the point
  // format has no separator between x and y. For Es512 that is 66 bytes each, the 521 bits rounded
  // up.
  if (x.size() != curve.coordinate_bytes || y.size() != curve.coordinate_bytes)
    return make_err(key_error("COSE_Key EC coordinate length does not match curve"));
  const ByteVec alg_id = concat({Bytes(kOidEcPublicKey), curve.oid});
  return spki(alg_id, cose_key_ec_point(x, y));
}

Result<ByteVec, CryptoError> ed25519_spki(const CborMap& key, CborInt kty) {
  QM_TRY_ASSIGN(CborInt crv, map_get_unique(key, kCoseKeyCrv, "COSE_Key curve"));
  if (kty != 1 || crv != 6) return make_err(key_error("COSE_Key type or curve does not match algorithm"));
  QM_TRY_ASSIGN(ByteVec x, map_get_required_bytes(key, kCoseKeyX, "COSE_Key x"));
  if (x.size() != 32) return make_err(key_error("Ed25519 x must be 32 bytes"));
  return spki(Bytes(kEd25519Algorithm), x);
}

// For the EC algorithms this is two values of the curve's coordinate width, such as 2 * 66 = 132
// for Es512. Zero tells the caller to skip the length check.
std::size_t fixed_signature_bytes(SigningAlg alg) {
  switch (alg) {
    case SigningAlg::Es256: return 64;
    case SigningAlg::Es384: return 96;
    case SigningAlg::Es512: return 132;
    case SigningAlg::Ed25519: return 64;
    default: return 0;  // RSA: the modulus decides
  }
}

Result<CborMap, CryptoError> decode_map(Bytes bytes, const char* not_map) {
  QM_TRY_ASSIGN(CborValue v, detail::decode_whole(bytes));
  const CborMap* m = v.as_map();
  if (m == nullptr) return make_err(key_error(not_map));
  // Moving the map out is fine because v is a local that ends here; the const pointer above served
  // only for the type check.
  return CborMap(std::move(*v.as_map()));
}

// The optional bytes entry of a header, with the header's own messages.
Result<std::optional<ByteVec>, CryptoError> header_kid(const CborMap& header, const char* duplicate,
                                                       const char* not_bytes) {
  // Unlike map_get_optional_bytes, this reports MalformedCoseSign1, since the fault lies in the
  // message and not in the key. An empty byte string still counts as a present kid.
  const auto entries = header_entries_with_label(header, kCoseHeaderKid);
  if (entries.empty()) return std::optional<ByteVec>{};
  if (entries.size() > 1) return make_err(CryptoError::malformed(duplicate));
  const ByteVec* b = entries.front()->as_bytes();
  if (b == nullptr) return make_err(CryptoError::malformed(not_bytes));
  return std::optional<ByteVec>(*b);
}

}  // namespace

// Lengths are not checked here, so the caller must have matched them to the curve.
ByteVec cose_key_ec_point(Bytes x, Bytes y) {
  ByteVec out{0x04};
  out.insert(out.end(), x.begin(), x.end());
  out.insert(out.end(), y.begin(), y.end());
  return out;
}

// Returns every match so that callers can tell a missing label from a repeated one. The pointers
// refer into the map, which must outlive them unchanged.
std::vector<const CborValue*> header_entries_with_label(const CborMap& map, CborInt label) {
  std::vector<const CborValue*> out;
  for (const auto& [k, v] : map)
    if (detail::key_is_int(k, label)) out.push_back(&v);
  return out;
}

Result<CborInt, CryptoError> map_get_unique(const CborMap& map, CborInt label, std::string_view name) {
  const auto entries = header_entries_with_label(map, label);
  if (entries.empty()) return make_err(key_error("missing " + std::string(name)));
  if (entries.size() > 1) return make_err(key_error("duplicate " + std::string(name)));
  const CborInt* i = entries.front()->as_integer();
  if (i == nullptr) return make_err(key_error(std::string(name) + " is not an integer"));
  return *i;
}

Result<std::optional<ByteVec>, CryptoError> map_get_optional_bytes(const CborMap& map, CborInt label,
                                                                   std::string_view name) {
  const auto entries = header_entries_with_label(map, label);
  if (entries.empty()) return std::optional<ByteVec>{};
  if (entries.size() > 1) return make_err(key_error("duplicate " + std::string(name)));
  const ByteVec* b = entries.front()->as_bytes();
  if (b == nullptr) return make_err(key_error(std::string(name) + " is not bytes"));
  return std::optional<ByteVec>(*b);
}

// Builds on the optional lookup and also refuses an empty value, which der_unsigned relies on.
Result<ByteVec, CryptoError> map_get_required_bytes(const CborMap& map, CborInt label, std::string_view name) {
  QM_TRY_ASSIGN(std::optional<ByteVec> b, map_get_optional_bytes(map, label, name));
  if (!b) return make_err(key_error("missing " + std::string(name)));
  if (b->empty()) return make_err(key_error(std::string(name) + " is empty"));
  return std::move(*b);
}

// Absent and repeated keys both give null, so a caller that must tell them apart cannot use this.
const CborValue* unique_text_entry(const CborMap& map, std::string_view key) {
  const CborValue* found = nullptr;
  for (const auto& [k, v] : map) {
    if (!detail::key_is_text(k, key)) continue;
    if (found != nullptr) return nullptr;
    found = &v;
  }
  return found;
}

Result<ByteVec, CryptoError> cose_key_kid(Bytes cose_key) {
  QM_TRY_ASSIGN(CborMap key, decode_map(cose_key, "COSE_Key is not a map"));
  return map_get_required_bytes(key, kCoseKeyKid, "COSE_Key kid");
}

// The key's own alg entry is not looked at here; verify_session_signature compares it before
// calling, and other callers must do so themselves if they need it.
Status<CryptoError> verify_with_cose_key(SigningAlg alg, const CborMap& key, Bytes to_be_signed, Bytes signature) {
  QM_TRY_ASSIGN(CborInt kty, map_get_unique(key, kCoseKeyKty, "COSE_Key kty"));
  ByteVec spki_der;
  switch (alg) {
    case SigningAlg::Ps256:
    case SigningAlg::Ps384:
    case SigningAlg::Ps512: {
      // The type must be settled before the parameters are read, because labels -1 and -2 mean n
      // and e in an RSA key but curve and x in the others.
      if (kty != 3) return make_err(key_error("RSA algorithm requires kty 3"));
      QM_TRY_ASSIGN(spki_der, rsa_spki(key));
      break;
    }
    case SigningAlg::Es256:
    case SigningAlg::Es384:
    case SigningAlg::Es512: {
      QM_TRY_ASSIGN(spki_der, ec_spki(alg, key, kty));
      break;
    }
    case SigningAlg::Ed25519: {
      QM_TRY_ASSIGN(spki_der, ed25519_spki(key, kty));
      break;
    }
  }
  const std::size_t fixed = fixed_signature_bytes(alg);
  if (fixed != 0 && signature.size() != fixed)
    return make_err(CryptoError::signature("signature length does not match algorithm"));
  auto verified = verify_signature_with_spki(alg, to_be_signed, signature, spki_der);
  // The verifier's text is kept, but its error is recast as SignatureVerification whatever kind it
  // had.
  if (!verified) return make_err(CryptoError::signature(verified.error().text));
  return kOk;
}

Result<SessionSignature, CryptoError> verify_session_signature(Bytes cose_sign1, Bytes cose_key) {
  // The pointers taken below refer into root, so it has to stay alive and unmodified until the
  // result has been copied out.
  QM_TRY_ASSIGN(CborValue root, detail::decode_whole(cose_sign1));
  const cbor::CborArray* items = nullptr;
  if (const cbor::CborTag* tag = root.as_tag()) {
    // A different tag leaves items null and ends in the general error below; only tag 18 with
    // wrong content gets its own message.
    if (tag->number == detail::kCoseSign1Tag) {
      items = tag->item->as_array();
      if (items == nullptr || items->size() != 4)
        return make_err(CryptoError::malformed("tag 18 content is not a 4-element array"));
    }
  } else if (const cbor::CborArray* arr = root.as_array(); arr != nullptr && arr->size() == 4) {
    items = arr;
  }
  if (items == nullptr) return make_err(CryptoError::malformed("not a COSE_Sign1 structure"));

  const ByteVec* protected_bytes = (*items)[0].as_bytes();
  if (protected_bytes == nullptr) return make_err(CryptoError::malformed("protected header is not bytes"));
  CborMap protected_map;
  // An empty byte string stands for an empty map and is not decoded; it then fails below for want
  // of an alg.
  if (!protected_bytes->empty()) {
    QM_TRY_ASSIGN(CborValue p, detail::decode_whole(*protected_bytes));
    if (!p.is_map()) return make_err(CryptoError::malformed("protected header is not a map"));
    protected_map = std::move(*p.as_map());
  }
  const auto algs = header_entries_with_label(protected_map, kCoseHeaderAlg);
  if (algs.empty()) return make_err(CryptoError::malformed("missing protected alg"));
  if (algs.size() > 1) return make_err(CryptoError::malformed("duplicate protected alg"));
  const CborInt* alg_id = algs.front()->as_integer();
  if (alg_id == nullptr) return make_err(CryptoError::malformed("protected alg is not an integer"));
  const auto alg = signing_alg_from_cose_id(*alg_id);
  if (!alg) return make_err(CryptoError::unsupported_algorithm(*alg_id));
  // A kid is accepted only in the unprotected header, so there is a single place to read it from
  // and no conflict between two copies.
  QM_TRY_ASSIGN(auto protected_kid, header_kid(protected_map, "duplicate protected kid", "protected kid is not bytes"));
  if (protected_kid) return make_err(CryptoError::malformed("session signature kid must be unprotected"));

  const CborMap* unprotected = (*items)[1].as_map();
  if (unprotected == nullptr) return make_err(CryptoError::malformed("unprotected header is not a map"));
  QM_TRY_ASSIGN(auto kid, header_kid(*unprotected, "duplicate unprotected kid", "unprotected kid is not bytes"));

  const ByteVec* payload = (*items)[2].as_bytes();
  if (payload == nullptr) return make_err(CryptoError::malformed("session signature payload is detached"));
  const ByteVec* signature = (*items)[3].as_bytes();
  if (signature == nullptr) return make_err(CryptoError::malformed("signature is not bytes"));

  QM_TRY_ASSIGN(CborMap key, decode_map(cose_key, "COSE_Key is not a map"));
  const auto key_algs = header_entries_with_label(key, kCoseKeyAlg);
  if (key_algs.empty()) return make_err(key_error("missing COSE_Key alg"));
  if (key_algs.size() > 1) return make_err(key_error("duplicate COSE_Key alg"));
  const CborInt* key_alg = key_algs.front()->as_integer();
  if (key_alg == nullptr) return make_err(key_error("COSE_Key alg is not an integer"));
  // Comparing the raw identifiers ties the key to one algorithm, so a Ps256 key cannot be used for
  // a message that names Ps384 although both are RSA.
  if (*key_alg != *alg_id) return make_err(key_error("signature algorithm does not match COSE_Key alg"));

  // The received header bytes are used and not a re-encoding of protected_map, because a different
  // but equivalent encoding would change what was signed. The unprotected header is not part of
  // the input, so the signature does not cover the returned kid.
  QM_TRY_ASSIGN(ByteVec tbs, cose_sig_structure(*protected_bytes, *payload));
  QM_TRY(verify_with_cose_key(*alg, key, tbs, *signature));
  return SessionSignature{*payload, std::move(kid), *alg};
}

}  // namespace quillmar::crypto

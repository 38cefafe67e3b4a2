// Session keys, signed segment information and live segments made on the
// fly for the stream tests.
#pragma once

#include <openssl/core_names.h>

#include <string>
#include <vector>

#include "crypto/session.hpp"
#include "crypto_fixtures.hpp"
#include "streams/live_segment.hpp"

namespace qmtest {

using quillmar::cbor::CborInt;

// OpenSSL allocates the number because b starts as null, so it is freed here. The bytes are
// big-endian without leading zeros: 65537 becomes 01 00 01.
inline ByteVec bn_param(EVP_PKEY* k, const char* name) {
  BIGNUM* b = nullptr;
  need(EVP_PKEY_get_bn_param(k, name, &b) == 1, "bn param");
  ByteVec out(static_cast<std::size_t>(BN_num_bytes(b)));
  BN_bn2bin(b, out.data());
  BN_free(b);
  return out;
}

// The public COSE_Key of `k` for `alg`, with `kid`.
inline CborMap cose_key_map(SigningAlg alg, EVP_PKEY* k, const ByteVec& kid) {
  // Key id and algorithm are common to all key types. The negative labels added below depend on
  // the key type in label 1: -1 is the curve for Ed25519 and ECDSA, but the modulus for RSA.
  CborMap m{{I(2), B(kid)}, {I(3), I(quillmar::crypto::cose_alg_id(alg))}};
  if (alg == SigningAlg::Ed25519) {
    ByteVec x(32);
    std::size_t len = 32;
    need(EVP_PKEY_get_raw_public_key(k, x.data(), &len) == 1, "raw key");
    m.push_back({I(1), I(1)});
    m.push_back({I(-1), I(6)});
    m.push_back({I(-2), B(x)});
  } else if (is_ecdsa(alg)) {
    // The first call, with no buffer, only asks for the length; the second fills the buffer.
    std::size_t len = 0;
    need(EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &len) == 1, "point");
    ByteVec point(len);
    need(EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(), len, &len) == 1, "pt");
    // An uncompressed point is one format byte, then X and Y at equal width. For P-256 len is 65,
    // so n is 32, X is bytes 1 to 32 and Y is bytes 33 to 64.
    const std::size_t n = (len - 1) / 2;
    const long long crv = alg == SigningAlg::Es256 ? 1 : alg == SigningAlg::Es384 ? 2 : 3;
    m.push_back({I(1), I(2)});
    m.push_back({I(-1), I(crv)});
    m.push_back({I(-2), B(ByteVec(point.begin() + 1, point.begin() + 1 + static_cast<long>(n)))});
    m.push_back({I(-3), B(ByteVec(point.begin() + 1 + static_cast<long>(n), point.end()))});
  } else {
    m.push_back({I(1), I(3)});
    m.push_back({I(-1), B(bn_param(k, OSSL_PKEY_PARAM_RSA_N))});
    m.push_back({I(-2), B(bn_param(k, OSSL_PKEY_PARAM_RSA_E))});
  }
  return m;
}

// The cose_key is built once from key and kid, so it has to be rebuilt if either is changed later.
struct SessionSigner {
  SigningAlg alg = SigningAlg::Es256;
  Pkey key;
  ByteVec kid;
  CborMap cose_key;
};

inline SessionSigner session_signer(SigningAlg alg, std::string kid) {
  SessionSigner s;
  s.alg = alg;
  s.key = key_for(alg);
  s.kid = ByteVec(kid.begin(), kid.end());
  s.cose_key = cose_key_map(alg, s.key.get(), s.kid);
  return s;
}

inline ByteVec cose_key_bytes(const SessionSigner& s) {
  auto v = quillmar::cbor::cbor_to_vec(M(s.cose_key), quillmar::cbor::EncodeMode::Canonical);
  need(v.has_value(), "key");
  return *v;
}

// The two kid flags are independent: the kid can stand in both headers or in neither. Extra
// protected entries are appended without a check for repeated labels.
struct SignOptions {
  CborMap protected_extra;
  bool kid_unprotected = true;
  bool kid_protected = false;
  bool tag = true;
};

// A COSE_Sign1 with an attached payload, signed with the session key.
inline ByteVec session_sign(const SessionSigner& s, Bytes payload, const SignOptions& o = {}) {
  CborMap prot{{I(1), I(quillmar::crypto::cose_alg_id(s.alg))}};
  for (const auto& e : o.protected_extra) prot.push_back(e);
  if (o.kid_protected) prot.push_back({I(4), B(s.kid)});
  // The signature covers these exact bytes, and the same buffer goes into the message. The
  // unprotected header is not covered.
  const ByteVec prot_bytes = enc(M(prot));
  auto tbs = quillmar::crypto::cose_sig_structure(prot_bytes, payload);
  need(tbs.ok(), "tbs");
  ByteVec sig = sign(s.alg, s.key.get(), *tbs);
  // COSE wants r and s side by side at fixed width, not DER: 64 bytes for P-256.
  if (is_ecdsa(s.alg)) sig = ecdsa_der_to_raw(sig, field_bytes(s.alg, s.key.get()));
  CborMap unprot;
  if (o.kid_unprotected) unprot.push_back({I(4), B(s.kid)});
  CborValue arr = A({B(prot_bytes), M(unprot), B(ByteVec(payload.begin(), payload.end())), B(sig)});
  return enc(o.tag ? CborValue::tag(18, std::move(arr)) : std::move(arr));
}

// ---- BMFF boxes ----
inline void put_u32(ByteVec& out, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline ByteVec bmff_box(std::string_view type, const ByteVec& payload) {
  ByteVec out;
  // The size counts its own 8-byte header, so a 24-byte payload gives 32. The type must be four
  // characters long; nothing here checks it.
  put_u32(out, static_cast<std::uint32_t>(8 + payload.size()));
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}
inline ByteVec text_bytes(std::string_view s) { return ByteVec(s.begin(), s.end()); }
inline ByteVec emsg_box(const ByteVec& message, std::string_view scheme = quillmar::streams::kSegmentInfoScheme,
                        std::string_view value = quillmar::streams::kSegmentInfoValue, int version = 0) {
  ByteVec p{static_cast<std::uint8_t>(version), 0, 0, 0};
  auto cstr = [&](std::string_view s) {
    p.insert(p.end(), s.begin(), s.end());
    p.push_back(0);
  };
  // Version 1 puts its 20 fixed bytes before the two strings, version 0 puts 16 after them. Any
  // other version gets neither.
  if (version == 1) p.insert(p.end(), 20, 0);
  cstr(scheme);
  cstr(value);
  if (version == 0) p.insert(p.end(), 16, 0);
  p.insert(p.end(), message.begin(), message.end());
  return bmff_box("emsg", p);
}

inline ByteVec concat_all(std::initializer_list<ByteVec> parts) {
  ByteVec out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The media boxes of a segment (the part its bmffHash covers).
inline ByteVec media_boxes(std::uint8_t fill) {
  // The length is the same for every fill, 32 + 72 = 104 bytes, so two fills differ in content
  // only.
  return concat_all({bmff_box("moof", ByteVec(24, fill)), bmff_box("mdat", ByteVec(64, fill))});
}

inline const ByteVec kStyp = bmff_box("styp", concat_all({text_bytes("msdh"), ByteVec(4, 0), text_bytes("msdhmsix")}));

}  // namespace qmtest

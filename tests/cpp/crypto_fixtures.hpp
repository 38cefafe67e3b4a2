// Keys, certificates, signatures and COSE_Sign1 structures made on the fly
// with OpenSSL for the COSE layer's tests.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "cbor/cbor.hpp"
#include "common/openssl.hpp"
#include "crypto/cose.hpp"
#include "der_builder.hpp"

namespace qmtest {

using quillmar::ByteVec;
using quillmar::Bytes;
using quillmar::cbor::CborMap;
using quillmar::cbor::CborValue;
using quillmar::crypto::SigningAlg;

using quillmar::UniquePtr;
using Pkey = std::shared_ptr<EVP_PKEY>;

// Turns a failed OpenSSL or encoder call into an exception that names the step, so a test stops at
// the cause instead of asserting on a half-built fixture.
inline void need(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("fixture: ") + what);
}

// One generator serves the three key types: `param` names the EC group and `bits` sets the RSA
// modulus size. A null or zero argument skips its setter, which Ed25519 needs because it has
// neither setting.
inline Pkey keygen(const char* type, const char* param = nullptr, unsigned bits = 0) {
  UniquePtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  need(ctx && EVP_PKEY_keygen_init(ctx.get()) == 1, "keygen init");
  if (param != nullptr) need(EVP_PKEY_CTX_set_group_name(ctx.get(), param) == 1, "group");
  if (bits != 0) need(EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)) == 1, "bits");
  // Must start null: EVP_PKEY_generate allocates a key only when the pointer it is given holds
  // none.
  EVP_PKEY* k = nullptr;
  need(EVP_PKEY_generate(ctx.get(), &k) == 1, "generate");
  // Going through the UniquePtr hands its deleter on to the shared_ptr, so the key is freed with
  // its last copy.
  return Pkey(UniquePtr<EVP_PKEY>(k));
}

inline Pkey ec_key(const char* curve) { return keygen("EC", curve); }
inline Pkey rsa_key(unsigned bits) { return keygen("RSA", nullptr, bits); }
inline Pkey ed_key() { return keygen("ED25519"); }

// Cached keys: RSA generation is slow.
inline Pkey cached_rsa2048() {
  // A function-local static is initialised once, even with several threads calling. Callers share
  // this one key, so a test must not alter it.
  static Pkey k = rsa_key(2048);
  return k;
}

// The EC and Ed25519 cases make a new key on each call, while the three PSS algorithms fall to the
// default and get the same cached key every time.
inline Pkey key_for(SigningAlg alg) {
  switch (alg) {
    case SigningAlg::Es256: return ec_key("P-256");
    case SigningAlg::Es384: return ec_key("P-384");
    case SigningAlg::Es512: return ec_key("P-521");
    case SigningAlg::Ed25519: return ed_key();
    default: return cached_rsa2048();
  }
}

inline ByteVec spki_of(EVP_PKEY* k) {
  auto v = quillmar::i2d_bytes(k, i2d_PUBKEY);
  need(v.has_value(), "i2d_PUBKEY");
  return *v;
}

// ---- DER pieces ----
using dertest::cat;
using dertest::der_null;
using dertest::seq;
inline ByteVec der(std::uint8_t tag, const ByteVec& content) { return dertest::tlv(tag, content); }
inline ByteVec oid(const ByteVec& content) { return der(0x06, content); }
// The first content octet of a BIT STRING says how many bits of the last octet are unused. Passing
// a non-zero count lets a test declare unused bits without changing the data.
inline ByteVec bitstring(const ByteVec& bits, std::uint8_t unused = 0) {
  ByteVec c{unused};
  c.insert(c.end(), bits.begin(), bits.end());
  return der(0x03, c);
}
// A DER INTEGER is signed, so a magnitude with its top bit set needs a leading zero octet or it
// would read as negative: C5 becomes 02 02 00 C5. An empty magnitude becomes the single octet 00.
inline ByteVec integer_bytes(ByteVec magnitude) {
  if (magnitude.empty() || (magnitude[0] & 0x80)) magnitude.insert(magnitude.begin(), 0x00);
  return der(0x02, magnitude);
}
// Peels off the lowest octet and puts it in front, giving big-endian order: 256 yields 01 00. The
// do-while runs once for zero, so zero still gets an octet.
inline ByteVec integer_u64(std::uint64_t v) {
  ByteVec m;
  do {
    m.insert(m.begin(), static_cast<std::uint8_t>(v));
    v >>= 8;
  } while (v != 0);
  return integer_bytes(m);
}

// These constants hold just the content octets of each identifier; oid() adds the tag and length.
inline const ByteVec kOidEcPublicKey{0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
inline const ByteVec kOidP256{0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
inline const ByteVec kOidP521{0x2B, 0x81, 0x04, 0x00, 0x23};
inline const ByteVec kOidSecp256k1{0x2B, 0x81, 0x04, 0x00, 0x0A};
inline const ByteVec kOidRsaEncryption{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
inline const ByteVec kOidRsaPss{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0A};
inline const ByteVec kOidMgf1{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x08};
inline const ByteVec kOidSha256{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
inline const ByteVec kOidSha384{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02};
inline const ByteVec kOidEd25519{0x2B, 0x65, 0x70};

// Neither the curve nor the point is checked, which is what lets the tests wrap points of a wrong
// length or off the curve.
inline ByteVec ec_spki(const ByteVec& curve_oid, const ByteVec& point) {
  return seq({seq({oid(kOidEcPublicKey), oid(curve_oid)}), bitstring(point)});
}
// The AlgorithmIdentifier of Ed25519 carries no parameters, not even the NULL that
// rsa_spki_from_parts writes.
inline ByteVec ed_spki(const ByteVec& key32) { return seq({seq({oid(kOidEd25519)}), bitstring(key32)}); }

inline ByteVec bn_bytes(const BIGNUM* b) {
  ByteVec v(static_cast<std::size_t>(BN_num_bytes(b)));
  BN_bn2bin(b, v.data());
  return v;
}

// The RSAPublicKey inside an RSA key's SubjectPublicKeyInfo.
inline ByteVec rsa_public_key_bits(EVP_PKEY* k) {
  // Both must start null so that OpenSSL allocates the numbers; they then belong to this function,
  // hence the BN_free calls once their octets are copied.
  BIGNUM *n = nullptr, *e = nullptr;
  need(EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_RSA_N, &n) == 1 && EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_RSA_E, &e) == 1,
       "rsa params");
  ByteVec out = seq({integer_bytes(bn_bytes(n)), integer_bytes(bn_bytes(e))});
  BN_free(n);
  BN_free(e);
  return out;
}
inline ByteVec rsa_spki_from_parts(const ByteVec& n, const ByteVec& e) {
  return seq({seq({oid(kOidRsaEncryption), der_null()}), bitstring(seq({integer_bytes(n), integer_bytes(e)}))});
}
// An RSASSA-PSS SubjectPublicKeyInfo around the key's RSAPublicKey; `params`
// empty means no parameters.
inline ByteVec pss_spki(EVP_PKEY* k, const ByteVec& params) {
  // Empty `params` leaves the field out. That differs from pss_params with every field at its
  // default, which returns 30 00, an empty SEQUENCE.
  ByteVec alg = params.empty() ? seq({oid(kOidRsaPss)}) : seq({oid(kOidRsaPss), params});
  return seq({alg, bitstring(rsa_public_key_bits(k))});
}
inline ByteVec hash_alg(const ByteVec& hash_oid) { return seq({oid(hash_oid), der_null()}); }
// RSASSA-PSS-params with the chosen fields; empty arguments stay at their defaults.
inline ByteVec pss_params(const ByteVec& hash_oid, const ByteVec& mgf_hash_oid, long salt, bool mgf_without_params = false) {
  // The fields have context tags 0 to 2 and must be appended in that order. `mgf_without_params`
  // takes precedence over `mgf_hash_oid`, and a negative salt omits the field, which then means
  // 20.
  ByteVec body;
  if (!hash_oid.empty()) body = cat({body, der(0xA0, hash_alg(hash_oid))});
  if (mgf_without_params) body = cat({body, der(0xA1, seq({oid(kOidMgf1)}))});
  else if (!mgf_hash_oid.empty()) body = cat({body, der(0xA1, seq({oid(kOidMgf1), hash_alg(mgf_hash_oid)}))});
  if (salt >= 0) body = cat({body, der(0xA2, integer_u64(static_cast<std::uint64_t>(salt)))});
  return der(0x30, body);
}

// ---- signing ----
inline const EVP_MD* md_for(SigningAlg a) {
  // Ed25519 gets null, since it hashes internally and OpenSSL refuses a digest named for it.
  switch (a) {
    case SigningAlg::Es256: case SigningAlg::Ps256: return EVP_sha256();
    case SigningAlg::Es384: case SigningAlg::Ps384: return EVP_sha384();
    case SigningAlg::Es512: case SigningAlg::Ps512: return EVP_sha512();
    default: return nullptr;
  }
}
inline bool is_ecdsa(SigningAlg a) { return a == SigningAlg::Es256 || a == SigningAlg::Es384 || a == SigningAlg::Es512; }

// ECDSA signatures come out in DER; `pss_salt` -1 means the digest length.
inline ByteVec sign(SigningAlg alg, EVP_PKEY* k, Bytes msg, int pss_salt = -1) {
  UniquePtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  // `pctx` belongs to `ctx` and must not be freed on its own.
  need(EVP_DigestSignInit(ctx.get(), &pctx, md_for(alg), nullptr, k) == 1, "sign init");
  if (!is_ecdsa(alg) && alg != SigningAlg::Ed25519) {
    need(EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1, "pss");
    need(EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, pss_salt) == 1, "salt");
    need(EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md_for(alg)) == 1, "mgf1");
  }
  std::size_t len = 0;
  // The first call asks for an upper bound on the length. A DER-encoded ECDSA signature often
  // comes out shorter, so the vector is cut to the real length afterwards. Ed25519 works with this
  // one-shot call only, not with separate updates.
  need(EVP_DigestSign(ctx.get(), nullptr, &len, msg.data(), msg.size()) == 1, "sign len");
  ByteVec sig(len);
  need(EVP_DigestSign(ctx.get(), sig.data(), &len, msg.data(), msg.size()) == 1, "sign");
  sig.resize(len);
  return sig;
}

inline std::size_t field_bytes(SigningAlg a, EVP_PKEY* k) {
  (void)a;
  // Rounds up to whole octets: 256 bits give 32, and 521 bits give 528 / 8 = 66. The width follows
  // the key and not the algorithm.
  return (static_cast<std::size_t>(EVP_PKEY_get_bits(k)) + 7) / 8;
}

// Rewrites the DER pair as r followed by s, each padded with leading zeros to `n` octets. Without
// the padding a short r would shift s out of its half.
inline ByteVec ecdsa_der_to_raw(const ByteVec& der_sig, std::size_t n) {
  const unsigned char* p = der_sig.data();
  ECDSA_SIG* s = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_sig.size()));
  need(s != nullptr, "d2i_ECDSA_SIG");
  ByteVec out(2 * n);
  BN_bn2binpad(ECDSA_SIG_get0_r(s), out.data(), static_cast<int>(n));
  BN_bn2binpad(ECDSA_SIG_get0_s(s), out.data() + n, static_cast<int>(n));
  ECDSA_SIG_free(s);
  return out;
}

// ---- certificates ----
struct CertSpec {
  // Pairs of attribute NID and value, added in this order; the same NID may appear more than once.
  std::vector<std::pair<int, std::string>> subject{{NID_commonName, "Test Signer"}};
  std::vector<std::pair<int, std::string>> issuer{{NID_organizationName, "Test Org"}};
  // An MBSTRING type lets OpenSSL convert the text and choose the ASN.1 string type, while a
  // V_ASN1 type stores the octets exactly as given.
  int subject_string_type = MBSTRING_UTF8;
  int issuer_string_type = MBSTRING_UTF8;
  // make_cert frees this number, so a spec with a serial set serves a single call.
  BIGNUM* serial = nullptr;  // taken over; default 1
  bool negative_serial = false;
};

// Certifies `key` under `signer`. The names come from `spec` alone, so even a certificate signed
// with its own key has different subject and issuer names by default.
inline ByteVec make_cert(EVP_PKEY* key, EVP_PKEY* signer, CertSpec spec = {}) {
  UniquePtr<X509> x(X509_new());
  // The version field counts from zero: 2 stands for X.509 v3.
  need(x && X509_set_version(x.get(), 2) == 1, "x509");
  ASN1_INTEGER* serial = spec.serial ? BN_to_ASN1_INTEGER(spec.serial, nullptr) : ASN1_INTEGER_new();
  if (!spec.serial) ASN1_INTEGER_set(serial, 1);
  // Flips the sign and keeps the magnitude, so 1 is encoded as the single octet FF.
  if (spec.negative_serial) serial->type = V_ASN1_NEG_INTEGER;
  X509_set_serialNumber(x.get(), serial);
  ASN1_INTEGER_free(serial);
  BN_free(spec.serial);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600);
  X509_NAME* subj = X509_NAME_new();
  // The explicit length lets values with NUL octets in whole. Location -1 with set 0 appends each
  // entry as a relative name of its own.
  for (auto& [nid, v] : spec.subject)
    X509_NAME_add_entry_by_NID(subj, nid, spec.subject_string_type, reinterpret_cast<const unsigned char*>(v.data()),
                               static_cast<int>(v.size()), -1, 0);
  X509_NAME* iss = X509_NAME_new();
  for (auto& [nid, v] : spec.issuer)
    X509_NAME_add_entry_by_NID(iss, nid, spec.issuer_string_type, reinterpret_cast<const unsigned char*>(v.data()),
                               static_cast<int>(v.size()), -1, 0);
  X509_set_subject_name(x.get(), subj);
  X509_set_issuer_name(x.get(), iss);
  X509_NAME_free(subj);
  X509_NAME_free(iss);
  need(X509_set_pubkey(x.get(), key) == 1, "pubkey");
  const bool ed = EVP_PKEY_get_id(signer) == EVP_PKEY_ED25519;
  need(X509_sign(x.get(), signer, ed ? nullptr : EVP_sha256()) > 0, "x509 sign");
  auto v = quillmar::i2d_bytes(x.get(), i2d_X509);
  need(v.has_value(), "i2d_X509");
  return *v;
}
inline ByteVec make_cert(EVP_PKEY* key) { return make_cert(key, key); }

// Replaces the first occurrence of `from` in `data` by `to` (same length).
inline ByteVec patch(ByteVec data, const ByteVec& from, const ByteVec& to) {
  auto it = std::search(data.begin(), data.end(), from.begin(), from.end());
  // Equal sizes keep the enclosing DER lengths right. A patched certificate keeps its old
  // signature, which no longer matches its contents.
  need(it != data.end() && from.size() == to.size(), "patch");
  std::copy(to.begin(), to.end(), it);
  return data;
}

// ---- CBOR and COSE ----
inline CborValue I(long long v) { return CborValue::integer(v); }
inline CborValue T(std::string s) { return CborValue::text(std::move(s)); }
inline CborValue B(ByteVec b) { return CborValue::bytes(std::move(b)); }
inline CborValue A(std::vector<CborValue> a) { return CborValue::array(std::move(a)); }
// The map is written as a list of pairs, so a test can encode the same key twice.
inline CborValue M(CborMap m) { return CborValue::map(std::move(m)); }
inline ByteVec enc(const CborValue& v) {
  auto out = quillmar::cbor::cbor_to_vec(v, quillmar::cbor::EncodeMode::Definite);
  need(out.has_value(), "encode");
  return *out;
}
// Takes any value in any place, so that tests can put a wrong type or another tag into the
// structure.
inline CborValue tagged(CborValue protected_header, CborValue unprotected, CborValue payload, CborValue sig,
                        std::uint64_t tag = 18) {
  return CborValue::tag(tag, A({std::move(protected_header), std::move(unprotected), std::move(payload), std::move(sig)}));
}

// A detached-payload COSE_Sign1 over `payload`, signed with `key`.
inline ByteVec make_cose(SigningAlg alg, EVP_PKEY* key, Bytes payload, CborMap unprotected = {},
                         bool raw_ecdsa = true) {
  // The same encoded header octets go into both the signed bytes and the structure. The payload is
  // signed but null is stored in its place, so a verifier has to be given it separately.
  const ByteVec prot = enc(M({{I(1), I(quillmar::crypto::cose_alg_id(alg))}}));
  auto tbs = quillmar::crypto::cose_sig_structure(prot, payload);
  need(tbs.ok(), "tbs");
  ByteVec sig = sign(alg, key, *tbs);
  if (is_ecdsa(alg) && raw_ecdsa) sig = ecdsa_der_to_raw(sig, field_bytes(alg, key));
  return enc(tagged(B(prot), M(std::move(unprotected)), CborValue::null(), B(sig)));
}

// Reads two digits at a time; a lone last digit is ignored.
inline ByteVec hex(std::string_view h) {
  ByteVec out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

}  // namespace qmtest

#include "crypto/signature.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "crypto/der.hpp"
#include "common/process_exit.hpp"
#include "crypto/memo_table.hpp"
#include "common/digest.hpp"

namespace quillmar::crypto {

namespace {

// The library's reason for the most recent failure, and a clean queue after.
std::string ossl_error(std::string_view fallback) {
  unsigned long code = ERR_peek_last_error();
  std::string out;
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    if (reason != nullptr) out = reason;
  }
  ERR_clear_error();
  return out.empty() ? std::string(fallback) : out;
}

// OBJECT IDENTIFIER content octets of the identifiers that decide.
constexpr std::uint8_t kOidEcPublicKey[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
constexpr std::uint8_t kOidP256[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
constexpr std::uint8_t kOidP384[] = {0x2B, 0x81, 0x04, 0x00, 0x22};
constexpr std::uint8_t kOidP521[] = {0x2B, 0x81, 0x04, 0x00, 0x23};
constexpr std::uint8_t kOidRsaEncryption[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
constexpr std::uint8_t kOidRsaPss[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0A};
constexpr std::uint8_t kOidEd25519[] = {0x2B, 0x65, 0x70};


struct Spki {
  Bytes alg_oid;               // content octets
  bool has_params = false;
  der::Tlv params;
  std::uint8_t unused_bits = 0;
  Bytes key;                   // BIT STRING content after the unused-bits octet
};

Result<Spki, std::string> parse_spki(Bytes in) {
  der::Tlv outer, alg, oid, bits;
  if (!der::read_single(in, outer) || outer.tag != der::kTagSequence) return make_err(std::string("not a SEQUENCE"));
  ByteReader r(outer.content);
  if (!der::read_tlv(r, alg) || alg.tag != der::kTagSequence)
    return make_err(std::string("missing AlgorithmIdentifier"));
  if (!der::read_tlv(r, bits) || bits.tag != der::kTagBitString || !r.empty())
    return make_err(std::string("missing subjectPublicKey"));
  Spki s;
  ByteReader a(alg.content);
  if (!der::read_tlv(a, oid) || oid.tag != der::kTagOid || oid.content.empty())
    return make_err(std::string("missing algorithm OID"));
  s.alg_oid = oid.content;
  if (!a.empty()) {
    if (!der::read_tlv(a, s.params) || !a.empty()) return make_err(std::string("malformed algorithm parameters"));
    s.has_params = true;
  }
  if (bits.content.empty() || bits.content[0] > 7) return make_err(std::string("malformed BIT STRING"));
  s.unused_bits = bits.content[0];
  s.key = bits.content.subspan(1);
  return s;
}

// ---------------------------------------------------------------------------
// Digests

const EVP_MD* md_for(SigningAlg alg) {
  switch (alg) {
    case SigningAlg::Es256: case SigningAlg::Ps256: return fetched_md(HashAlg::Sha256);
    case SigningAlg::Es384: case SigningAlg::Ps384: return fetched_md(HashAlg::Sha384);
    case SigningAlg::Es512: case SigningAlg::Ps512: return fetched_md(HashAlg::Sha512);
    case SigningAlg::Ed25519: return nullptr;
  }
  return nullptr;
}

bool digest(const EVP_MD* md, Bytes in, unsigned char* out, unsigned int& len) {
  return EVP_Digest(in.data(), in.size(), out, &len, md, nullptr) == 1;
}

// A verify context for the key with the digest, and the padding `setup` sets;
// null when the library refuses (its reason left queued).
template <typename Setup>
UniquePtr<EVP_PKEY_CTX> verify_context(EVP_PKEY* key, const EVP_MD* md, Setup&& setup) {
  UniquePtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_signature_md(ctx.get(), md) != 1 ||
      !setup(ctx.get()))
    return nullptr;
  return ctx;
}

// Verification of a pre-computed digest under `prepared`, or else under a
// context made for this attempt.
template <typename Setup>
Status<CryptoError> verify_digest(EVP_PKEY* key, EVP_PKEY_CTX* prepared, const EVP_MD* md, const unsigned char* dgst,
                                  std::size_t dlen, Bytes sig, Setup&& setup) {
  UniquePtr<EVP_PKEY_CTX> own;
  EVP_PKEY_CTX* ctx = prepared;
  if (ctx == nullptr) {
    own = verify_context(key, md, setup);
    if (!own) return make_err(CryptoError::signature(ossl_error("signature error")));
    ctx = own.get();
  }
  const int rc = EVP_PKEY_verify(ctx, sig.data(), sig.size(), dgst, dlen);
  if (rc != 1) {
    std::string cause = ossl_error("");
    return make_err(CryptoError::signature(cause.empty() ? "signature error" : "signature error: " + cause));
  }
  return kOk;
}

// ---------------------------------------------------------------------------
// Prepared keys

struct Curve;

// What checking a signature under one accepted key needs, built once: the
// key, and for ECDSA and RSASSA-PSS a verify context with the digest and
// padding set, for Ed25519 a one-shot verify context each check copies.
struct PreparedKey {
  UniquePtr<EVP_PKEY> key;
  UniquePtr<EVP_PKEY_CTX> verify;
  UniquePtr<EVP_MD_CTX> ed_template;
  UniquePtr<EVP_MD_CTX> ed_work;
  const Curve* curve = nullptr;
};

// The signers, time-stamp authorities and responders of a stream of files
// repeat, and taking a key in costs about as much as a check under it. A
// prepared key is a pure function of the algorithm and the
// SubjectPublicKeyInfo bytes, so each thread keeps the last ones it accepted,
// keyed by both; keys that are refused are tried afresh every time.
class PreparedKeys {
 public:
  PreparedKey* find(SigningAlg alg, Bytes spki) {
    key_of(alg, spki);
    return table_.find(std::string_view(scratch_));
  }
  // Moves `prepared` into the table and gives its entry; null, `prepared`
  // left as it was, when its bytes are past the bound.
  PreparedKey* keep(SigningAlg alg, Bytes spki, PreparedKey& prepared) {
    if (spki.size() >= kPreparedKeyMaxBytes) return nullptr;
    key_of(alg, spki);
    return table_.insert(scratch_, std::move(prepared));
  }

 private:
  void key_of(SigningAlg alg, Bytes spki) {
    scratch_.assign(1, static_cast<char>(alg));
    scratch_.append(reinterpret_cast<const char*>(spki.data()), spki.size());
  }
  detail::BoundedTable<PreparedKey> table_{kPreparedKeyEntries, kPreparedKeyMaxBytes};
  std::string scratch_;
};

PreparedKeys& prepared_keys() { return process_exit::thread_memo<PreparedKeys>(); }  // freed through OpenSSL

// Runs `use` on the thread's prepared key for these bytes, else on what
// `prepare` makes of them: an error, or a key kept for the next check when its
// context could be made and its bytes fit the bounds.
template <typename Prepare, typename Use>
Status<CryptoError> with_prepared_key(SigningAlg alg, Bytes spki, Prepare&& prepare, Use&& use) {
  PreparedKeys& keys = prepared_keys();
  if (PreparedKey* known = keys.find(alg, spki)) return use(*known);
  Result<PreparedKey, CryptoError> fresh = prepare();
  if (!fresh) return make_err(std::move(fresh).error());
  if (!fresh->verify && !fresh->ed_template) return use(fresh.value());
  PreparedKey* kept = keys.keep(alg, spki, fresh.value());
  return use(kept != nullptr ? *kept : fresh.value());
}

// ---------------------------------------------------------------------------
// ECDSA

struct Curve {
  const char* name;         // "P-256"
  const char* group;        // OpenSSL group name
  std::size_t field_bytes;  // size of r and of s in the fixed form
  Bytes order;              // big-endian, field_bytes long
};

constexpr std::uint8_t kOrderP256[] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17, 0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};
constexpr std::uint8_t kOrderP384[] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xC7, 0x63, 0x4D, 0x81, 0xF4, 0x37, 0x2D, 0xDF,
    0x58, 0x1A, 0x0D, 0xB2, 0x48, 0xB0, 0xA7, 0x7A, 0xEC, 0xEC, 0x19, 0x6A, 0xCC, 0xC5, 0x29, 0x73};
constexpr std::uint8_t kOrderP521[] = {
    0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFA,
    0x51, 0x86, 0x87, 0x83, 0xBF, 0x2F, 0x96, 0x6B, 0x7F, 0xCC, 0x01, 0x48, 0xF7, 0x09, 0xA5, 0xD0, 0x3B,
    0xB5, 0xC9, 0xB8, 0x89, 0x9C, 0x47, 0xAE, 0xBB, 0x6F, 0xB7, 0x1E, 0x91, 0x38, 0x64, 0x09};

const Curve kP256{"P-256", "P-256", 32, Bytes(kOrderP256)};
const Curve kP384{"P-384", "P-384", 48, Bytes(kOrderP384)};
const Curve kP521{"P-521", "P-521", 66, Bytes(kOrderP521)};

// 1 <= v <= n-1 for a big-endian value of the order's length.
bool in_scalar_range(Bytes v, Bytes order) {
  bool nonzero = false;
  for (std::uint8_t b : v) nonzero |= b != 0;
  if (!nonzero) return false;
  return std::memcmp(v.data(), order.data(), order.size()) < 0;
}

// The fixed r||s form as a DER ECDSA-Sig-Value; nothing when it is not one.
std::optional<ByteVec> raw_to_der(Bytes sig, const Curve& c) {
  if (sig.size() != 2 * c.field_bytes) return std::nullopt;
  Bytes r = sig.first(c.field_bytes), s = sig.subspan(c.field_bytes);
  if (!in_scalar_range(r, c.order) || !in_scalar_range(s, c.order)) return std::nullopt;
  ByteVec ints = quillmar::der::encode_unsigned_integer(r);
  const ByteVec second = quillmar::der::encode_unsigned_integer(s);
  ints.insert(ints.end(), second.begin(), second.end());
  return quillmar::der::encode_tlv(der::kTagSequence, ints);
}

// A SEC 1 point encoding of the right length for the curve's field.
bool sec1_shape_ok(Bytes point, std::size_t field_bytes) {
  if (point.empty()) return false;
  switch (point[0]) {
    case 0x00: return point.size() == 1;
    case 0x02: case 0x03: return point.size() == 1 + field_bytes;
    case 0x04: return point.size() == 1 + 2 * field_bytes;
    default: return false;
  }
}

// Curve parameters built once per process and only read afterwards; a key is
// a copy of them with its point set, which skips rebuilding the group.
const EVP_PKEY* curve_template(const Curve& c) {
  auto build = [](const char* group) -> EVP_PKEY* {
    UniquePtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* params = nullptr;
    if (!ctx || EVP_PKEY_paramgen_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_group_name(ctx.get(), group) != 1 ||
        EVP_PKEY_paramgen(ctx.get(), &params) != 1)
      params = nullptr;
    ERR_clear_error();
    return params;
  };
  static const EVP_PKEY* p256 = build(kP256.group);
  static const EVP_PKEY* p384 = build(kP384.group);
  static const EVP_PKEY* p521 = build(kP521.group);
  return &c == &kP256 ? p256 : &c == &kP384 ? p384 : p521;
}

// The keys of the same few signers, time-stamp authorities and responders come
// back on every call. A key is a pure function of its curve and point bytes, so
// each thread keeps the last kKeyMemoEntries it accepted; refused points are
// always tried afresh.
class KeyMemo {
 public:
  UniquePtr<EVP_PKEY> find(const Curve& c, Bytes point) const {
    const Entry* e = entries_.find([&](const Entry& k) {
      return k.curve == &c && bytes_equal(k.point, point);
    });
    if (e == nullptr) return nullptr;
    EVP_PKEY_up_ref(e->key.get());
    return UniquePtr<EVP_PKEY>(e->key.get());
  }
  void keep(const Curve& c, Bytes point, const UniquePtr<EVP_PKEY>& key) {
    if (point.size() > kKeyMemoMaxPointBytes || EVP_PKEY_up_ref(key.get()) != 1) return;
    entries_.keep(Entry{&c, ByteVec(point.begin(), point.end()), UniquePtr<EVP_PKEY>(key.get())});
  }

 private:
  static constexpr std::size_t kKeyMemoEntries = 16;
  static constexpr std::size_t kKeyMemoMaxPointBytes = 1 + 2 * 66;
  struct Entry {
    const Curve* curve;
    ByteVec point;
    UniquePtr<EVP_PKEY> key;
  };
  detail::RecentEntries<Entry, kKeyMemoEntries> entries_;
};

Result<UniquePtr<EVP_PKEY>, std::string> ec_key_from_point(const Curve& c, Bytes point) {
  if (!point.empty() && point[0] == 0x00) return make_err(std::string("point at infinity"));
  KeyMemo& memo = process_exit::thread_memo<KeyMemo>();  // its keys are freed through OpenSSL
  if (UniquePtr<EVP_PKEY> known = memo.find(c, point)) return known;
  const EVP_PKEY* tmpl = curve_template(c);
  if (tmpl == nullptr) return make_err(std::string("curve unavailable"));
  UniquePtr<EVP_PKEY> key(EVP_PKEY_dup(const_cast<EVP_PKEY*>(tmpl)));
  // Setting the point decodes it and checks that it lies on the curve.
  if (!key || EVP_PKEY_set1_encoded_public_key(key.get(), point.data(), point.size()) != 1)
    return make_err(ossl_error("invalid encoding"));
  memo.keep(c, point, key);
  return key;
}

// The key of an EC SubjectPublicKeyInfo on a curve we take, and the curve.
Result<PreparedKey, CryptoError> ec_key_for_spki(Bytes spki_der) {
  auto spki = parse_spki(spki_der);
  if (!spki) return make_err(CryptoError::certificate_parse("SPKI parse failed: " + spki.error()));
  if (!der::bytes_equal(spki->alg_oid, kOidEcPublicKey))
    return make_err(CryptoError::certificate_parse("certificate public key is not EC"));
  if (!spki->has_params || spki->params.tag != der::kTagOid)
    return make_err(CryptoError::certificate_parse("EC SPKI has no named curve"));
  const Bytes curve_oid = spki->params.content;
  const Curve* curve = der::bytes_equal(curve_oid, kOidP256)   ? &kP256
                       : der::bytes_equal(curve_oid, kOidP384) ? &kP384
                       : der::bytes_equal(curve_oid, kOidP521) ? &kP521
                                                               : nullptr;
  if (curve == nullptr)
    return make_err(CryptoError::certificate_parse("unsupported EC curve: " + der::oid_to_dotted(curve_oid)));

  const std::string key_prefix = std::string(curve->name) + " public key parse failed: ";
  if (spki->unused_bits != 0)
    return make_err(CryptoError::certificate_parse(key_prefix + "bit string has unused bits"));
  if (curve == &kP521 && !sec1_shape_ok(spki->key, curve->field_bytes))
    return make_err(CryptoError::certificate_parse(key_prefix + "invalid SEC1 encoding"));
  auto key = ec_key_from_point(*curve, spki->key);
  if (!key) {
    // P-521 reads the encoding and the point in two stages; a point that is
    // well encoded but not on the curve fails the second stage.
    if (curve == &kP521) return make_err(CryptoError::signature(key.error()));
    return make_err(CryptoError::certificate_parse(key_prefix + key.error()));
  }
  PreparedKey out;
  out.key = std::move(key).value();
  out.curve = curve;
  return out;
}

Status<CryptoError> verify_ecdsa(SigningAlg alg, Bytes tbs, Bytes sig, Bytes spki_der) {
  const EVP_MD* md = md_for(alg);
  unsigned char dgst[EVP_MAX_MD_SIZE];
  unsigned int dlen = 0;
  if (!digest(md, tbs, dgst, dlen)) return make_err(CryptoError::signature(ossl_error("digest failed")));

  auto no_setup = [](EVP_PKEY_CTX*) { return true; };
  auto prepare = [&]() -> Result<PreparedKey, CryptoError> {
    QM_TRY_ASSIGN(PreparedKey k, ec_key_for_spki(spki_der));
    k.verify = verify_context(k.key.get(), md, no_setup);
    ERR_clear_error();
    return k;
  };
  return with_prepared_key(alg, spki_der, prepare, [&](const PreparedKey& k) -> Status<CryptoError> {
    if (auto raw = raw_to_der(sig, *k.curve)) {
      auto st = verify_digest(k.key.get(), k.verify.get(), md, dgst, dlen, *raw, no_setup);
      if (st.ok()) return st;
      // A DER signature may by chance have the fixed form's length; it is
      // still only accepted if it verifies as DER.
      der::Tlv t;
      if (!(der::read_single(sig, t) && t.tag == der::kTagSequence)) return st;
    }
    return verify_digest(k.key.get(), k.verify.get(), md, dgst, dlen, sig, no_setup);
  });
}

// ---------------------------------------------------------------------------
// RSA

UniquePtr<BIGNUM> bn_from_positive_integer(const der::Tlv& t) {
  if (t.tag != der::kTagInteger || t.content.empty() || (t.content[0] & 0x80) != 0) return nullptr;
  return UniquePtr<BIGNUM>(BN_bin2bn(t.content.data(), static_cast<int>(t.content.size()), nullptr));
}

// An RSAPublicKey that our limits accept: modulus odd, at most 4096 bits and
// larger than the exponent; exponent odd, at least 3 and below 2^33.
Result<UniquePtr<EVP_PKEY>, std::string> rsa_key_from_bits(Bytes bits) {
  der::Tlv seq, tn, te;
  if (!der::read_single(bits, seq) || seq.tag != der::kTagSequence) return make_err(std::string("not a SEQUENCE"));
  ByteReader r(seq.content);
  if (!der::read_tlv(r, tn) || !der::read_tlv(r, te) || !r.empty())
    return make_err(std::string("expected modulus and exponent"));
  UniquePtr<BIGNUM> n = bn_from_positive_integer(tn), e = bn_from_positive_integer(te);
  if (!n || !e) return make_err(std::string("modulus or exponent is not a positive INTEGER"));
  if (BN_num_bits(n.get()) > kMaxRsaModulusBits) return make_err(std::string("modulus exceeds 4096 bits"));
  if (!BN_is_odd(n.get())) return make_err(std::string("modulus is even"));
  if (!BN_is_odd(e.get()) || BN_num_bits(e.get()) < 2 || BN_num_bits(e.get()) > kMaxRsaExponentBits)
    return make_err(std::string("invalid public exponent"));
  if (BN_cmp(n.get(), e.get()) <= 0) return make_err(std::string("modulus is not larger than the exponent"));

  UniquePtr<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1)
    return make_err(ossl_error("parameter build failed"));
  UniquePtr<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(bld.get()));
  UniquePtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1 || key == nullptr)
    return make_err(ossl_error("key import failed"));
  return UniquePtr<EVP_PKEY>(key);
}

int nid_of(const X509_ALGOR* a) {
  if (a == nullptr) return NID_undef;
  const ASN1_OBJECT* obj = nullptr;
  X509_ALGOR_get0(&obj, nullptr, nullptr, a);
  return OBJ_obj2nid(obj);
}

Status<CryptoError> verify_rsa_pss(SigningAlg alg, Bytes tbs, Bytes sig, Bytes spki_der) {
  const EVP_MD* md = md_for(alg);
  // Salt of exactly the digest's length, MGF1 over the same digest.
  auto pss = [md](EVP_PKEY_CTX* ctx) {
    return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) == 1 &&
           EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, md) == 1 &&
           EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, RSA_PSS_SALTLEN_DIGEST) == 1;
  };
  auto prepare = [&]() -> Result<PreparedKey, CryptoError> {
    PreparedKey k;
    QM_TRY_ASSIGN(k.key, public_key_from_spki(spki_der, alg));
    k.verify = verify_context(k.key.get(), md, pss);
    ERR_clear_error();
    return k;
  };
  return with_prepared_key(alg, spki_der, prepare, [&](const PreparedKey& k) -> Status<CryptoError> {
    unsigned char dgst[EVP_MAX_MD_SIZE];
    unsigned int dlen = 0;
    if (!digest(md, tbs, dgst, dlen)) return make_err(CryptoError::signature(ossl_error("digest failed")));
    return verify_digest(k.key.get(), k.verify.get(), md, dgst, dlen, sig, pss);
  });
}

// ---------------------------------------------------------------------------
// Ed25519, strict: keys and R of small order refused, S below the group order.

// p = 2^255 - 19 and d, big-endian.
constexpr char kEdP[] = "7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFED";
constexpr char kEdD[] = "52036CEE2B6FFE738CC740797779E89800700A4D4141D8AB75EB4DCA135978A3";
// The group order L, little-endian as S is encoded.
constexpr std::uint8_t kEdL[32] = {0xED, 0xD3, 0xF5, 0x5C, 0x1A, 0x63, 0x12, 0x58, 0xD6, 0x9C, 0xF7,
                                   0xA2, 0xDE, 0xF9, 0xDE, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                   0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

UniquePtr<BIGNUM> bn_hex(const char* hex) {
  BIGNUM* b = nullptr;
  if (BN_hex2bn(&b, hex) == 0) return nullptr;
  return UniquePtr<BIGNUM>(b);
}

// y of an encoded point (sign bit cleared), as a BIGNUM, not reduced.
UniquePtr<BIGNUM> ed_y(Bytes enc) {
  std::array<std::uint8_t, 32> le{};
  std::memcpy(le.data(), enc.data(), 32);
  le[31] &= 0x7F;
  return UniquePtr<BIGNUM>(BN_lebin2bn(le.data(), 32, nullptr));
}

// y >= p for an encoding (sign bit cleared): p = 2^255 - 19 is ED FF .. FF 7F.
bool ed_y_noncanonical(Bytes enc) {
  if ((enc[31] & 0x7F) != 0x7F || enc[0] < 0xED) return false;
  for (std::size_t i = 1; i < 31; ++i)
    if (enc[i] != 0xFF) return false;
  return true;
}

// RFC 8032 point decoding: y < p and x^2 = (y^2 - 1) / (d y^2 + 1) has a
// root (x = 0 only with a clear sign bit).
std::optional<std::string> ed_decode_error(Bytes enc, BN_CTX* bctx) {
  UniquePtr<BIGNUM> p = bn_hex(kEdP), d = bn_hex(kEdD), y = ed_y(enc);
  UniquePtr<BIGNUM> y2(BN_new()), u(BN_new()), v(BN_new()), x2(BN_new()), e(BN_new());
  if (!p || !d || !y || !y2 || !u || !v || !x2 || !e) return "allocation failed";
  if (BN_cmp(y.get(), p.get()) >= 0) return "non-canonical point encoding";
  bool ok = BN_mod_sqr(y2.get(), y.get(), p.get(), bctx) == 1 &&
            BN_mod_sub(u.get(), y2.get(), BN_value_one(), p.get(), bctx) == 1 &&
            BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), bctx) == 1 &&
            BN_mod_add(v.get(), v.get(), BN_value_one(), p.get(), bctx) == 1 &&
            BN_mod_inverse(v.get(), v.get(), p.get(), bctx) != nullptr &&
            BN_mod_mul(x2.get(), u.get(), v.get(), p.get(), bctx) == 1;
  if (!ok) return ossl_error("field arithmetic failed");
  const bool sign = (enc[31] & 0x80) != 0;
  if (BN_is_zero(x2.get())) return sign ? std::optional<std::string>("invalid point encoding") : std::nullopt;
  // Euler's criterion: x2^((p-1)/2) == 1.
  if (BN_sub(e.get(), p.get(), BN_value_one()) != 1 || BN_rshift1(e.get(), e.get()) != 1 ||
      BN_mod_exp(e.get(), x2.get(), e.get(), p.get(), bctx) != 1)
    return ossl_error("field arithmetic failed");
  if (!BN_is_one(e.get())) return "point is not on the curve";
  return std::nullopt;
}

Status<CryptoError> verify_ed25519(Bytes tbs, Bytes sig, Bytes spki_der) {
  const std::string prefix = "Ed25519 public key parse failed: ";
  auto spki = parse_spki(spki_der);
  if (!spki) return make_err(CryptoError::certificate_parse(prefix + spki.error()));
  if (!der::bytes_equal(spki->alg_oid, kOidEd25519))
    return make_err(CryptoError::certificate_parse(prefix + "algorithm is " + der::oid_to_dotted(spki->alg_oid)));
  if (spki->has_params) return make_err(CryptoError::certificate_parse(prefix + "unexpected algorithm parameters"));
  if (spki->unused_bits != 0 || spki->key.size() != 32)
    return make_err(CryptoError::certificate_parse(prefix + "key is not 32 bytes"));
  const Bytes key_bytes = spki->key;
  if (ed_y_noncanonical(key_bytes))
    return make_err(CryptoError::certificate_parse(prefix + "non-canonical point encoding"));

  // Whether the key decodes to a point costs a field exponentiation; a
  // signature that verifies proves it does, so the test runs only on the
  // way to a failure, where a key that is not a point is reported first.
  auto fail = [&](std::string why) -> Status<CryptoError> {
    UniquePtr<BN_CTX> bctx(BN_CTX_new());
    if (bctx) {
      if (auto bad = ed_decode_error(key_bytes, bctx.get()))
        return make_err(CryptoError::certificate_parse(prefix + *bad));
    }
    return make_err(CryptoError::signature(std::move(why)));
  };
  if (sig.size() != 64) return fail("signature error");
  if (ed25519_small_order(key_bytes)) return fail("signature error: public key has small order");
  if (ed25519_small_order(sig.first(32))) return fail("signature error: R has small order");
  if (!ed25519_s_below_order(sig.subspan(32))) return fail("signature error: S is not below the group order");

  auto one_shot = [](EVP_PKEY* key) {
    UniquePtr<EVP_MD_CTX> mctx(EVP_MD_CTX_new());
    if (mctx && EVP_DigestVerifyInit_ex(mctx.get(), nullptr, nullptr, nullptr, nullptr, key, nullptr) != 1)
      mctx.reset();
    return mctx;
  };
  auto prepare = [&]() -> Result<PreparedKey, CryptoError> {
    PreparedKey k;
    k.key.reset(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key_bytes.data(), key_bytes.size()));
    if (!k.key) return make_err(CryptoError::certificate_parse(prefix + ossl_error("key import failed")));
    k.ed_template = one_shot(k.key.get());
    k.ed_work.reset(EVP_MD_CTX_new());
    if (!k.ed_work) k.ed_template.reset();
    ERR_clear_error();
    return k;
  };
  return with_prepared_key(SigningAlg::Ed25519, spki_der, prepare, [&](const PreparedKey& k) -> Status<CryptoError> {
    // A one-shot context serves one check: each check runs on a fresh copy.
    UniquePtr<EVP_MD_CTX> own;
    EVP_MD_CTX* mctx = k.ed_work.get();
    if (!k.ed_template || EVP_MD_CTX_copy_ex(mctx, k.ed_template.get()) != 1) {
      ERR_clear_error();
      own = one_shot(k.key.get());
      if (!own) return make_err(CryptoError::signature(ossl_error("signature error")));
      mctx = own.get();
    }
    if (EVP_DigestVerify(mctx, sig.data(), sig.size(), tbs.data(), tbs.size()) != 1) {
      ERR_clear_error();
      return fail("signature error");
    }
    return kOk;
  });
}

}  // namespace

// Encodings (sign bit cleared, little-endian y) of the points whose order
// divides 8, y in {0, 1, p-1, y8, p-y8}, and the two that only a
// non-canonical y reaches: p (y = 0) and p + 1 (y = 1).
constexpr std::uint8_t kEdSmallOrderY[7][32] = {
    {0x00},
    {0x01},
    {0xEC, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
     0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F},
    {0x26, 0xE8, 0x95, 0x8F, 0xC2, 0xB2, 0x27, 0xB0, 0x45, 0xC3, 0xF4, 0x89, 0xF2, 0xEF, 0x98, 0xF0,
     0xD5, 0xDF, 0xAC, 0x05, 0xD3, 0xC6, 0x33, 0x39, 0xB1, 0x38, 0x02, 0x88, 0x6D, 0x53, 0xFC, 0x05},
    {0xC7, 0x17, 0x6A, 0x70, 0x3D, 0x4D, 0xD8, 0x4F, 0xBA, 0x3C, 0x0B, 0x76, 0x0D, 0x10, 0x67, 0x0F,
     0x2A, 0x20, 0x53, 0xFA, 0x2C, 0x39, 0xCC, 0xC6, 0x4E, 0xC7, 0xFD, 0x77, 0x92, 0xAC, 0x03, 0x7A},
    {0xED, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
     0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F},
    {0xEE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
     0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F},
};

bool ed25519_small_order(Bytes enc) {
  if (enc.size() != 32) return true;
  for (const auto& y : kEdSmallOrderY) {
    bool same = (enc[31] & 0x7F) == y[31];
    for (std::size_t i = 0; same && i < 31; ++i) same = enc[i] == y[i];
    if (same) return true;
  }
  return false;
}

bool ed25519_s_below_order(Bytes s) {
  if (s.size() != 32) return false;
  for (std::size_t i = 32; i > 0; --i) {
    if (s[i - 1] < kEdL[i - 1]) return true;
    if (s[i - 1] > kEdL[i - 1]) return false;
  }
  return false;  // equal to L
}

UniquePtr<EVP_PKEY> ec_public_key(Bytes curve_oid, Bytes sec1_point) {
  const Curve* curve = der::bytes_equal(curve_oid, kOidP256)   ? &kP256
                       : der::bytes_equal(curve_oid, kOidP384) ? &kP384
                       : der::bytes_equal(curve_oid, kOidP521) ? &kP521
                                                               : nullptr;
  if (curve == nullptr || sec1_point.empty()) return nullptr;
  auto key = ec_key_from_point(*curve, sec1_point);
  ERR_clear_error();
  return key ? std::move(key.value()) : nullptr;
}

Result<UniquePtr<EVP_PKEY>, CryptoError> public_key_from_spki(Bytes spki_der, SigningAlg alg) {
  auto spki = parse_spki(spki_der);
  if (!spki) return make_err(CryptoError::certificate_parse("SPKI parse failed: " + spki.error()));

  UniquePtr<EVP_PKEY> key;
  bool is_pss = false;
  if (der::bytes_equal(spki->alg_oid, kOidRsaEncryption) && spki->has_params && spki->params.tag == der::kTagNull &&
      spki->params.content.empty() && spki->unused_bits == 0) {
    auto k = rsa_key_from_bits(spki->key);
    if (k) key = std::move(k.value());
  }
  if (!key) {
    if (!der::bytes_equal(spki->alg_oid, kOidRsaPss))
      return make_err(
          CryptoError::certificate_parse("unsupported RSA SPKI algorithm: " + der::oid_to_dotted(spki->alg_oid)));
    if (spki->unused_bits != 0)
      return make_err(CryptoError::certificate_parse("RSASSA-PSS SPKI bit string has unused bits"));
    auto k = rsa_key_from_bits(spki->key);
    if (!k) return make_err(CryptoError::certificate_parse("PKCS#1 RSA public key parse failed: " + k.error()));
    key = std::move(k.value());
    is_pss = true;
  }
  if (EVP_PKEY_get_bits(key.get()) < kMinRsaModulusBits)
    return make_err(CryptoError::certificate_parse("RSA public key modulus is smaller than 2048 bits"));
  if (!is_pss || !spki->has_params) return key;

  // RSASSA-PSS-params bind the key to one digest, MGF1 over it and its salt.
  const Bytes params_der = spki->params.whole;
  UniquePtr<RSA_PSS_PARAMS> pss = d2i_exact(params_der, d2i_RSA_PSS_PARAMS);
  if (!pss) return make_err(CryptoError::certificate_parse("PSS parameters parse failed: " + ossl_error("malformed")));
  ERR_clear_error();
  if (pss->maskGenAlgorithm != nullptr && pss->maskGenAlgorithm->parameter == nullptr)
    return make_err(CryptoError::certificate_parse("PSS MGF1 parameters are missing"));

  const int want = alg == SigningAlg::Ps256 ? NID_sha256 : alg == SigningAlg::Ps384 ? NID_sha384
                   : alg == SigningAlg::Ps512 ? NID_sha512 : NID_undef;
  const long want_salt = alg == SigningAlg::Ps256 ? 32 : alg == SigningAlg::Ps384 ? 48 : 64;
  // Absent fields take their defaults: SHA-1, MGF1 with SHA-1, salt 20.
  const int hash_nid = pss->hashAlgorithm != nullptr ? nid_of(pss->hashAlgorithm) : NID_sha1;
  int mgf_nid = NID_mgf1, mgf_hash_nid = NID_sha1;
  if (pss->maskGenAlgorithm != nullptr) {
    mgf_nid = nid_of(pss->maskGenAlgorithm);
    UniquePtr<X509_ALGOR> mh(static_cast<X509_ALGOR*>(
        ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(X509_ALGOR), pss->maskGenAlgorithm->parameter)));
    ERR_clear_error();
    mgf_hash_nid = mh ? nid_of(mh.get()) : NID_undef;
  }
  long salt = 20;
  if (pss->saltLength != nullptr) {
    salt = ASN1_INTEGER_get(pss->saltLength);
    ERR_clear_error();
  }
  if (want == NID_undef || hash_nid != want || mgf_nid != NID_mgf1 || mgf_hash_nid != want || salt != want_salt)
    return make_err(CryptoError::certificate_parse("COSE algorithm violates RSASSA-PSS SPKI constraints"));
  return key;
}

Status<CryptoError> verify_signature_with_spki(SigningAlg alg, Bytes tbs, Bytes sig, Bytes spki_der) {
  switch (alg) {
    case SigningAlg::Es256: case SigningAlg::Es384: case SigningAlg::Es512:
      return verify_ecdsa(alg, tbs, sig, spki_der);
    case SigningAlg::Ps256: case SigningAlg::Ps384: case SigningAlg::Ps512:
      return verify_rsa_pss(alg, tbs, sig, spki_der);
    case SigningAlg::Ed25519:
      return verify_ed25519(tbs, sig, spki_der);
  }
  return make_err(CryptoError::signature("signature error"));
}

namespace {

Result<Bytes, std::string> certificate_spki(Bytes cert_der) {
  // Certificate ::= SEQUENCE { tbsCertificate, signatureAlgorithm, signatureValue }
  der::Tlv cert, tbs, alg, sig;
  if (!der::read_single(cert_der, cert)) return make_err(std::string("not a single DER element"));
  if (cert.tag != der::kTagSequence) return make_err(std::string("certificate is not a SEQUENCE"));
  ByteReader c(cert.content);
  if (!der::read_tlv(c, tbs) || tbs.tag != der::kTagSequence) return make_err(std::string("malformed tbsCertificate"));
  if (!der::read_tlv(c, alg) || alg.tag != der::kTagSequence)
    return make_err(std::string("malformed signatureAlgorithm"));
  if (!der::read_tlv(c, sig) || sig.tag != der::kTagBitString || !c.empty())
    return make_err(std::string("malformed signatureValue"));
  // TBSCertificate ::= SEQUENCE { [0] version OPTIONAL, serialNumber, signature,
  //   issuer, validity, subject, subjectPublicKeyInfo, [1] [2] [3] OPTIONAL }
  ByteReader t(tbs.content);
  der::Tlv f;
  if (!der::read_tlv(t, f)) return make_err(std::string("empty tbsCertificate"));
  if (f.tag == 0xA0 && !der::read_tlv(t, f)) return make_err(std::string("missing serialNumber"));
  if (f.tag != der::kTagInteger) return make_err(std::string("malformed serialNumber"));
  static constexpr const char* kFields[] = {"signature", "issuer", "validity", "subject", "subjectPublicKeyInfo"};
  for (const char* name : kFields) {
    if (!der::read_tlv(t, f) || f.tag != der::kTagSequence) return make_err("malformed " + std::string(name));
  }
  const Bytes spki = f.whole;
  // issuerUniqueID [1], subjectUniqueID [2], extensions [3] EXPLICIT, in order.
  unsigned last = 0;
  while (!t.empty()) {
    if (!der::read_tlv(t, f)) return make_err(std::string("malformed optional tbsCertificate fields"));
    const unsigned number = f.tag & 0x1F;
    const bool context = (f.tag & 0xC0) == 0x80;
    if (!context || number <= last || number > 3 || (number == 3 && f.tag != 0xA3))
      return make_err(std::string("malformed optional tbsCertificate fields"));
    last = number;
  }
  return spki;
}

}  // namespace

Status<CryptoError> verify_signature_with_certificate(SigningAlg alg, Bytes tbs, Bytes sig, Bytes cert_der) {
  // The certificate is walked to its key here rather than decoded in full:
  // the library's decoder costs more than the signature check itself, and
  // the rest of the certificate is judged by the trust checks.
  auto spki = certificate_spki(cert_der);
  if (!spki) return make_err(CryptoError::certificate_parse("DER certificate parse failed: " + spki.error()));
  return verify_signature_with_spki(alg, tbs, sig, *spki);
}

}  // namespace quillmar::crypto

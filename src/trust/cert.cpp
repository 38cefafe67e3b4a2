/*
 * Decodes X.509 certificates from DER, reads their names, extensions, validity and identifiers,
 * and checks one certificate's signature with another's key. Signatures are checked over the TBS
 * bytes cut from the original DER, not over a re-encoding, so an X509 and the DER passed with it
 * must belong together. check_certificate_signature picks its rules from the issuer's key
 * algorithm and the subject's signature algorithm and refuses pairs it does not list. OpenSSL's
 * error queue is shared by the whole thread, so it is cleared after calls that may leave entries
 * in it.
 */
#include "trust/cert.hpp"

#include <array>
#include <cstring>
#include <ctime>
#include <tuple>

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>

#include "crypto/cert_memo.hpp"
#include "crypto/signature.hpp"
#include "common/der.hpp"
#include "common/openssl.hpp"
#include "trust/oids.hpp"

namespace quillmar::trust {
namespace {

std::string openssl_error_text(std::string_view fallback) {
  // Takes the oldest queued error, so the caller must clear the queue before the call it wants
  // explained, as decode_certificate_x509 does.
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(fallback);
  const char* reason = ERR_reason_error_string(e);
  return reason ? std::string(reason) : std::string(fallback);
}

unsigned unused_bits(const ASN1_BIT_STRING* bs) {
  // A real bit string has 0 to 7 unused bits; 8 makes a missing one fail the callers' test for
  // zero.
  if (!bs) return 8;
  return (bs->flags & ASN1_STRING_FLAG_BITS_LEFT) ? static_cast<unsigned>(bs->flags & 0x07) : 0;
}

// The TBSCertificate bytes, as they were read.
std::optional<Bytes> tbs_bytes(Bytes cert_der) {
  ByteReader outer(cert_der);
  der::Tlv cert, tbs;
  if (!der::read_tagged(outer, der::kTagSequence, cert, der::kStrict)) return std::nullopt;
  ByteReader in(cert.content);
  if (!der::read_tagged(in, der::kTagSequence, tbs, der::kStrict)) return std::nullopt;
  // The signature covers the tag and length of the TBSCertificate too, hence whole and not
  // content.
  return tbs.whole;
}

// Padding 0 leaves the key type's default, as the EC and Ed25519 callers need; Ed25519 also passes
// a null md because it hashes internally. The PSS digest and salt are set after the padding mode,
// since OpenSSL takes them only in that mode.
bool digest_verify(EVP_PKEY* key, const EVP_MD* md, Bytes msg, Bytes sig, int rsa_padding = 0,
                   const EVP_MD* mgf1 = nullptr, int salt_len = 0) {
  UniquePtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  if (!ctx) return false;
  // Owned by ctx, so it is not freed here.
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, key) == 1;
  if (ok && rsa_padding != 0) {
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, rsa_padding) == 1;
    if (ok && rsa_padding == RSA_PKCS1_PSS_PADDING)
      ok = EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, mgf1) == 1 && EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, salt_len) == 1;
  }
  // EVP_DigestVerify can return a negative value on error; only 1 counts as verified.
  ok = ok && EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), msg.data(), msg.size()) == 1;
  ERR_clear_error();
  return ok;
}

// Returns null for any other identifier, SHA-1 included, which is how read_pss_params refuses it.
const EVP_MD* sha2_for_oid(std::string_view oid) {
  if (oid == oids::kSha256) return fetched_md(HashAlg::Sha256);
  if (oid == oids::kSha384) return fetched_md(HashAlg::Sha384);
  if (oid == oids::kSha512) return fetched_md(HashAlg::Sha512);
  return nullptr;
}

}  // namespace

namespace {

// Dotted text of an OBJECT IDENTIFIER's content octets; nothing for an
// encoding this short reader does not take (an arc above 64 bits, a dangling
// continuation octet), which the library then renders.
std::optional<std::string> dotted_oid(const unsigned char* p, std::size_t n) {
  if (p == nullptr || n == 0) return std::nullopt;
  std::string out;
  out.reserve(3 * n + 4);
  std::uint64_t arc = 0;
  bool first = true;
  for (std::size_t i = 0; i < n; ++i) {
    // Tested before the shift: an arc above 2^57 - 1 would lose its top bits when moved up by 7.
    if (arc > (UINT64_MAX >> 7)) return std::nullopt;
    arc = (arc << 7) | (p[i] & 0x7F);
    // A set high bit means that the arc goes on in the next octet.
    if (p[i] & 0x80) continue;
    if (first) {
      // The first value packs two arcs as 40 * top + second, and only top 2 may have a second arc
      // above 39. So 0x2A (42) gives 1.2 and 0x55 (85) gives 2.5; after 0x2A, the octets 86 48 add
      // 6 * 128 + 72 = 840.
      const std::uint64_t top = arc < 40 ? 0 : arc < 80 ? 1 : 2;
      out += std::to_string(top);
      out.push_back('.');
      out += std::to_string(arc - 40 * top);
      first = false;
    } else {
      out.push_back('.');
      out += std::to_string(arc);
    }
    arc = 0;
  }
  if (p[n - 1] & 0x80) return std::nullopt;
  return out;
}

}  // namespace

// Gives dotted numbers in either path, so callers can compare the result with the constants in
// oids. Null or an identifier that cannot be rendered gives an empty string.
std::string oid_text(const ASN1_OBJECT* obj) {
  if (!obj) return {};
  const int len = OBJ_length(obj);
  if (len > 0) {
    if (auto fast = dotted_oid(OBJ_get0_data(obj), static_cast<std::size_t>(len))) return *fast;
  }
  char buf[128];
  // The last argument asks for numbers instead of names. The return value is the full length even
  // if buf was too small, which tells the code below how much room to make.
  const int n = OBJ_obj2txt(buf, sizeof buf, obj, 1);
  if (n <= 0) return {};
  if (static_cast<std::size_t>(n) < sizeof buf) return std::string(buf, static_cast<std::size_t>(n));
  // A long identifier: ask again with room for all of it.
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  const int m = OBJ_obj2txt(big.data(), n + 1, obj, 1);
  if (m != n) return {};
  big.resize(static_cast<std::size_t>(n));
  return big;
}

Result<DecodedCert, std::string> decode_certificate(Bytes der) {
  auto x = decode_certificate_x509(der);
  if (!x) return make_err(std::move(x.error()));
  // The DER is copied beside the parsed form because signature checks cut the TBS bytes from it.
  return DecodedCert{ByteVec(der.begin(), der.end()), std::move(*x)};
}

Result<UniquePtr<X509>, std::string> decode_certificate_x509(Bytes der) {
  if (der.empty()) return make_err(std::string("empty certificate"));
  // Bounds the size before any parsing and keeps the cast to long below in range.
  if (der.size() > kMaxCertificateBytes) return make_err(std::string("certificate exceeds 65536 bytes"));
  {
    ByteReader r(der);
    der::Tlv t;
    if (!der::read_tagged(r, der::kTagSequence, t, der::kStrict) || !r.empty())
      return make_err(std::string("certificate is not one DER SEQUENCE"));
  }
  if (UniquePtr<X509> x = crypto::decode_x509_exact(der)) return x;
  // Refused: decode once more for the library's reason.
  ERR_clear_error();
  // d2i_X509 advances the pointer it is given, so it gets a copy.
  const unsigned char* p = der.data();
  UniquePtr<X509> x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!x) return make_err(openssl_error_text("malformed certificate"));
  ERR_clear_error();
  // The second decode does not insist on using all the input, so when it succeeds the refusal is
  // put down to trailing bytes.
  return make_err(std::string("trailing bytes after certificate"));
}

// Walks the TBS fields in their fixed order without building an X509. The results are views into
// der, tag and length included, so they must not outlive it; both are set only on success.
bool read_certificate_names(Bytes der, Bytes& issuer, Bytes& subject) {
  ByteReader outer(der);
  der::Tlv cert, tbs, f;
  if (!der::read_tagged(outer, der::kTagSequence, cert, der::kStrict) || !outer.empty()) return false;
  ByteReader in(cert.content);
  if (!der::read_tagged(in, der::kTagSequence, tbs, der::kStrict)) return false;
  ByteReader t(tbs.content);
  std::uint8_t first = 0;
  // 0xA0 is the explicit [0] tag of the version, which version 1 certificates leave out; the first
  // element is then the serial number already.
  if (t.peek_u8(first) && first == 0xA0 && !der::read_tlv(t, f, der::kStrict)) return false;   // version
  if (!der::read_tlv(t, f, der::kStrict) || !der::read_tlv(t, f, der::kStrict)) return false;  // serial, signature
  der::Tlv iss, validity, sub;
  if (!der::read_tagged(t, der::kTagSequence, iss, der::kStrict) ||
      !der::read_tagged(t, der::kTagSequence, validity, der::kStrict) ||
      !der::read_tagged(t, der::kTagSequence, sub, der::kStrict))
    return false;
  issuer = iss.whole;
  subject = sub.whole;
  return true;
}

std::string certificate_fingerprint(Bytes der) {
  // An empty result means that the digest could not be made.
  auto d = digest_of("sha256", der);
  return d ? to_hex(*d) : std::string();
}

std::optional<ByteVec> subject_name_der(const X509* x) { return i2d_bytes(X509_get_subject_name(x), i2d_X509_NAME); }
std::optional<ByteVec> issuer_name_der(const X509* x) { return i2d_bytes(X509_get_issuer_name(x), i2d_X509_NAME); }

// Compares encodings byte by byte, so the same text held as PrintableString in one name and
// UTF8String in the other counts as different. A name that cannot be encoded equals nothing.
bool names_equal_der(const X509_NAME* a, const X509_NAME* b) {
  auto da = i2d_bytes(a, i2d_X509_NAME);
  auto db = i2d_bytes(b, i2d_X509_NAME);
  return da && db && *da == *db;
}

// If the identifier occurs more than once, the first in certificate order wins. The pointer
// belongs to x and must not be freed.
const X509_EXTENSION* first_extension(const X509* x, std::string_view oid) {
  const int n = X509_get_ext_count(x);
  for (int i = 0; i < n; ++i) {
    const X509_EXTENSION* e = X509_get_ext(x, i);
    if (e && oid_text(X509_EXTENSION_get_object(const_cast<X509_EXTENSION*>(e))) == oid) return e;
  }
  return nullptr;
}

std::optional<Bytes> first_extension_value(const X509* x, std::string_view oid) {
  const X509_EXTENSION* e = first_extension(x, oid);
  if (!e) return std::nullopt;
  const ASN1_OCTET_STRING* v = X509_EXTENSION_get_data(const_cast<X509_EXTENSION*>(e));
  if (!v) return std::nullopt;
  // A view of the OCTET STRING's content inside x, valid only while x lives.
  return asn1_bytes(v);
}

namespace {
std::optional<std::int64_t> asn1_time_seconds(const ASN1_TIME* t) {
  // ASN1_TIME_to_tm takes null to mean the current time, so a missing time has to be caught first.
  if (!t) return std::nullopt;
  std::tm tm{};
  if (ASN1_TIME_to_tm(t, &tm) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  // A tm counts years from 1900 and months from 0: January 2025 arrives as 125 and 0.
  return civil_to_unix_seconds(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                               static_cast<unsigned>(tm.tm_mday), static_cast<unsigned>(tm.tm_hour),
                               static_cast<unsigned>(tm.tm_min), static_cast<unsigned>(tm.tm_sec));
}
}  // namespace

std::optional<std::int64_t> certificate_not_before(const X509* x) { return asn1_time_seconds(X509_get0_notBefore(x)); }
std::optional<std::int64_t> certificate_not_after(const X509* x) { return asn1_time_seconds(X509_get0_notAfter(x)); }

bool certificate_window_holds(const X509* x, const DateTime& t) {
  std::optional<std::int64_t> nb, na;
  if (crypto::CertificateFacts* facts = crypto::certificate_facts(x)) {
    // Stored as a pair of optionals, so a time that could not be read is remembered as well and
    // not parsed again.
    if (!facts->validity) facts->validity.emplace(certificate_not_before(x), certificate_not_after(x));
    std::tie(nb, na) = *facts->validity;
  } else {
    nb = certificate_not_before(x);
    na = certificate_not_after(x);
  }
  // Both ends belong to the window, and a time that could not be read makes it fail.
  return nb && na && *nb <= t.unix_seconds && t.unix_seconds <= *na;
}

namespace {

// RSASSA-PSS under the rule the COSE PS algorithms follow: SHA-256, SHA-384
// or SHA-512, MGF1 over the same digest, a salt of the digest's length. The
// issuer key is read as a claim signer's RSA key is, so an RSASSA-PSS key's
// own parameters must name that same digest and salt.
bool verify_pss_certificate_signature(const X509* issuer, const X509_ALGOR* sig_alg, Bytes tbs, Bytes sig) {
  auto pss = read_pss_params(sig_alg);
  // 1 is the only trailer value the standard defines.
  if (!pss || pss->trailer != 1) return false;
  const int digest_len = EVP_MD_get_size(pss->md);
  // SHA-384 needs a salt of 48, for example; the default of 20 matches none of the three digests
  // and is refused.
  if (pss->salt_len != digest_len) return false;
  // read_pss_params returns only the three SHA-2 digests, so any length but 32 or 48 is the 64 of
  // SHA-512.
  const crypto::SigningAlg alg = digest_len == 32   ? crypto::SigningAlg::Ps256
                                 : digest_len == 48 ? crypto::SigningAlg::Ps384
                                                    : crypto::SigningAlg::Ps512;
  auto spki = i2d_bytes(X509_get_X509_PUBKEY(issuer), i2d_X509_PUBKEY);
  if (!spki) return false;
  auto key = crypto::public_key_from_spki(*spki, alg);
  ERR_clear_error();
  if (!key) return false;
  return digest_verify(key->get(), pss->md, tbs, sig, RSA_PKCS1_PSS_PADDING, pss->md, digest_len);
}

// Works in three steps: the TBS bytes and signature of the subject, the key algorithm of the
// issuer, then the branch for that pair. Any pair without a branch ends in false, such as an
// RSASSA-PSS key with a PKCS #1 v1.5 signature.
bool check_certificate_signature(const X509* sx, Bytes subject_der, const X509* ix) {
  if (!sx || !ix) return false;
  auto tbs = tbs_bytes(subject_der);
  if (!tbs) return false;

  const ASN1_BIT_STRING* sig = nullptr;
  const X509_ALGOR* sig_alg = nullptr;
  X509_get0_signature(&sig, &sig_alg, sx);
  // Signatures and keys here are whole octets, so leftover bits mean a malformed value.
  if (!sig || !sig_alg || unused_bits(sig) != 0) return false;
  if (unused_bits(X509_get0_pubkey_bitstr(ix)) != 0) return false;
  const Bytes sig_bytes = asn1_bytes(sig);

  ASN1_OBJECT* key_alg_obj = nullptr;
  const unsigned char* pk = nullptr;
  int pk_len = 0;
  X509_ALGOR* key_alg = nullptr;
  if (X509_PUBKEY_get0_param(&key_alg_obj, &pk, &pk_len, &key_alg, X509_get_X509_PUBKEY(ix)) != 1) return false;
  const std::string key_oid = oid_text(key_alg_obj);
  const ASN1_OBJECT* sig_obj = nullptr;
  X509_ALGOR_get0(&sig_obj, nullptr, nullptr, sig_alg);
  const std::string sig_oid = oid_text(sig_obj);

  // Handled before X509_get0_pubkey because this path reads the issuer key itself, from its
  // SubjectPublicKeyInfo.
  if ((key_oid == oids::kRsaEncryption || key_oid == oids::kRsassaPss) && sig_oid == oids::kRsassaPss)
    return verify_pss_certificate_signature(ix, sig_alg, *tbs, sig_bytes);

  // The key stays owned by ix.
  EVP_PKEY* key = X509_get0_pubkey(ix);
  ERR_clear_error();
  if (!key) return false;

  if (key_oid == oids::kEd25519) {
    // The identifier must say what the key makes: a subject labelled with
    // another algorithm is not one this issuer signed.
    if (sig_oid != oids::kEd25519 || pk_len != 32 || sig_bytes.size() != 64) return false;
    const Bytes pkb(pk, 32);
    // The signature is R (32 bytes) followed by S (32 bytes). A key of small order can make one
    // signature fit many messages, and an S not below the group order would give a second valid
    // signature for the same message; both are refused before the library is asked.
    if (crypto::ed25519_small_order(pkb) || crypto::ed25519_small_order(sig_bytes.subspan(0, 32)) ||
        !crypto::ed25519_s_below_order(sig_bytes.subspan(32, 32)))
      return false;
    return digest_verify(key, nullptr, *tbs, sig_bytes);
  }
  if (key_oid == oids::kRsaEncryption) {
    // The key object must be plain RSA, and moduli above 4096 bits are refused.
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA || EVP_PKEY_get_bits(key) > 4096) return false;
    if (sig_oid == oids::kSha256WithRsa)
      return digest_verify(key, fetched_md(HashAlg::Sha256), *tbs, sig_bytes, RSA_PKCS1_PADDING);
    if (sig_oid == oids::kSha384WithRsa)
      return digest_verify(key, fetched_md(HashAlg::Sha384), *tbs, sig_bytes, RSA_PKCS1_PADDING);
    if (sig_oid == oids::kSha512WithRsa)
      return digest_verify(key, fetched_md(HashAlg::Sha512), *tbs, sig_bytes, RSA_PKCS1_PADDING);
    return false;
  }
  if (key_oid == oids::kEcPublicKey) {
    // The digest comes from the signature identifier alone and is not tied to the curve: a P-256
    // key with ECDSA and SHA-384 is accepted.
    const EVP_MD* md = nullptr;
    if (sig_oid == oids::kEcdsaSha256) md = fetched_md(HashAlg::Sha256);
    else if (sig_oid == oids::kEcdsaSha384) md = fetched_md(HashAlg::Sha384);
    else if (sig_oid == oids::kEcdsaSha512) md = fetched_md(HashAlg::Sha512);
    else return false;
    int ptype = 0;
    const void* pval = nullptr;
    X509_ALGOR_get0(nullptr, &ptype, &pval, key_alg);
    // The curve must be given by name; explicit curve parameters are a SEQUENCE and stop here.
    if (ptype != V_ASN1_OBJECT || !pval) return false;
    const std::string curve = oid_text(static_cast<const ASN1_OBJECT*>(pval));
    if (curve != oids::kP256 && curve != oids::kP384 && curve != oids::kP521) return false;
    return digest_verify(key, md, *tbs, sig_bytes);
  }
  return false;
}

}  // namespace

bool verify_certificate_signature(const DecodedCert& subject, const DecodedCert& issuer) {
  return verify_certificate_signature(subject.x509.get(), subject.der, issuer.x509.get(), issuer.der);
}

bool verify_certificate_signature(const X509* subject, Bytes subject_der, const X509* issuer, Bytes issuer_der) {
  if (!subject || !issuer) return false;
  // memo_check gets the two DER encodings while the lambda works on the X509 objects, so each pair
  // must describe the same certificate.
  return crypto::memo_check(crypto::CheckKind::ChainSignature, subject_der, issuer_der,
                            [&] { return check_certificate_signature(subject, subject_der, issuer); });
}

// Reads the RSASSA-PSS parameters and fills in the standard's defaults for omitted fields. On
// failure problem, if given, receives the reason; on success it is left alone.
std::optional<PssParams> read_pss_params(const X509_ALGOR* alg, std::string_view* problem) {
  auto fail = [&](std::string_view why) -> std::optional<PssParams> {
    if (problem) *problem = why;
    return std::nullopt;
  };
  int ptype = 0;
  const void* pval = nullptr;
  X509_ALGOR_get0(nullptr, &ptype, &pval, alg);
  if (ptype == V_ASN1_UNDEF || !pval) return fail(kPssNoParams);
  if (ptype != V_ASN1_SEQUENCE) return fail(kPssMalformed);
  UniquePtr<RSA_PSS_PARAMS> params = d2i_exact(asn1_bytes(static_cast<const ASN1_STRING*>(pval)), d2i_RSA_PSS_PARAMS);
  ERR_clear_error();
  if (!params) return fail(kPssMalformed);

  // An omitted hash means SHA-1, which sha2_for_oid does not know, so parameters left at their
  // defaults are refused with kPssHash.
  std::string hash_oid(oids::kSha1);
  if (params->hashAlgorithm) {
    const ASN1_OBJECT* o = nullptr;
    X509_ALGOR_get0(&o, nullptr, nullptr, params->hashAlgorithm);
    hash_oid = oid_text(o);
  }
  const EVP_MD* md = sha2_for_oid(hash_oid);
  if (!md) return fail(kPssHash);

  // An omitted maskGenAlgorithm is MGF1 with SHA-1.
  std::string mgf_hash_oid(oids::kSha1);
  if (params->maskGenAlgorithm) {
    const ASN1_OBJECT* o = nullptr;
    int mtype = 0;
    const void* mval = nullptr;
    X509_ALGOR_get0(&o, &mtype, &mval, params->maskGenAlgorithm);
    if (oid_text(o) != oids::kMgf1) return fail(kPssMgf);
    if (mtype != V_ASN1_SEQUENCE || !mval) return fail(kPssMgfNoHash);
    // The parameter of MGF1 is itself an algorithm identifier, naming the digest it uses, so it
    // needs a decode of its own.
    UniquePtr<X509_ALGOR> mh = d2i_exact(asn1_bytes(static_cast<const ASN1_STRING*>(mval)), d2i_X509_ALGOR);
    ERR_clear_error();
    if (!mh) return fail(kPssMgfNoHash);
    const ASN1_OBJECT* ho = nullptr;
    X509_ALGOR_get0(&ho, nullptr, nullptr, mh.get());
    mgf_hash_oid = oid_text(ho);
  }
  // SHA-256 with maskGenAlgorithm omitted fails here, because the mask then uses SHA-1.
  if (mgf_hash_oid != hash_oid) return fail(kPssMgfMismatch);

  PssParams out;
  out.md = md;
  out.salt_len = 20;
  // ASN1_INTEGER_get gives -1 for a value that does not fit a long, which can never equal a digest
  // length in the caller's salt test.
  if (params->saltLength) out.salt_len = ASN1_INTEGER_get(params->saltLength);
  if (params->trailerField) out.trailer = ASN1_INTEGER_get(params->trailerField);
  return out;
}

}  // namespace quillmar::trust

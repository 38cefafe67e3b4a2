// A small PKI and OCSP responses made on the fly: certificates through
// OpenSSL's X509 builder, responses through OpenSSL's OCSP builder or
// assembled here from DER pieces when a test needs exact control.
#pragma once

#include <openssl/evp.h>
#include <openssl/ocsp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/openssl.hpp"
#include "der_builder.hpp"
#include "trust/ocsp.hpp"

namespace ocsptest {

using quillmar::Bytes;
using quillmar::ByteVec;
using quillmar::UniquePtr;
using quillmar::trust::OcspTime;

// Turns a failed OpenSSL call into an exception, so a test stops at the broken fixture instead of
// failing later on half-built data.
inline void need(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("fixture: ") + what);
}

using Pkey = std::shared_ptr<EVP_PKEY>;
using Cert = std::shared_ptr<X509>;

// Leave group null and bits zero for key types without those settings. Both must be set between
// keygen_init and generate, because they configure that one generation.
inline Pkey keygen(const char* type, const char* group = nullptr, unsigned bits = 0) {
  UniquePtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  need(ctx && EVP_PKEY_keygen_init(ctx.get()) == 1, "keygen init");
  if (group != nullptr) need(EVP_PKEY_CTX_set_group_name(ctx.get(), group) == 1, "group");
  if (bits != 0) need(EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)) == 1, "bits");
  EVP_PKEY* k = nullptr;
  need(EVP_PKEY_generate(ctx.get(), &k) == 1, "generate");
  // The shared_ptr takes over the deleter of the UniquePtr, so the key is released through the
  // right OpenSSL function when the last copy goes.
  return Pkey(UniquePtr<EVP_PKEY>(k));
}
inline Pkey p256() { return keygen("EC", "P-256"); }

// Ed25519 hashes internally, so the signing code here asks this first and passes a null digest for
// such keys.
inline bool is_ed25519(EVP_PKEY* k) { return EVP_PKEY_get_base_id(k) == EVP_PKEY_ED25519; }

struct CertSpec {
  CertSpec(std::string cn_, ByteVec serial_, OcspTime not_before_, OcspTime not_after_, bool ca_ = false)
      : cn(std::move(cn_)), serial(std::move(serial_)), not_before(not_before_), not_after(not_after_), ca(ca_) {}
  std::string cn = "cert";
  ByteVec serial = {0x01};  // big-endian magnitude
  OcspTime not_before = 0;
  OcspTime not_after = 0;
  bool ca = false;
  // Setting this together with eku_other would add two extKeyUsage extensions to one certificate,
  // so set at most one.
  bool ocsp_signing = false;  // extKeyUsage id-kp-OCSPSigning
  bool eku_other = false;     // extKeyUsage without OCSP signing
  // The bytes go into the extension unparsed, so a test can supply malformed DER as well as valid
  // content.
  std::optional<ByteVec> aia_value;  // raw authorityInfoAccess extension value
};

// Builds and signs one certificate. With a null issuer it takes its own subject as issuer name,
// and with a null issuer_key it is signed by its own key, so passing null for both gives a
// self-signed root. The two are chosen independently, so pass a matching pair for a normal chain.
inline Cert make_cert(const CertSpec& s, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key) {
  X509* x = X509_new();
  need(x != nullptr, "X509_new");
  // Ownership moves to c at once, so a later need() that throws still frees the certificate. x
  // stays in use as a plain alias.
  Cert c{UniquePtr<X509>(x)};
  // The encoded version counts from zero, so 2 means v3, which certificates with extensions
  // require.
  X509_set_version(x, 2);
  // The bytes are read as an unsigned magnitude, so a serial starting with 0x8A stays positive and
  // its DER form gains a leading 0x00.
  BIGNUM* bn = BN_bin2bn(s.serial.data(), static_cast<int>(s.serial.size()), nullptr);
  ASN1_INTEGER* serial = BN_to_ASN1_INTEGER(bn, nullptr);
  X509_set_serialNumber(x, serial);
  // X509_set_serialNumber stored its own copy, so both temporaries are freed here.
  ASN1_INTEGER_free(serial);
  BN_free(bn);
  ASN1_TIME_set(X509_getm_notBefore(x), static_cast<time_t>(s.not_before));
  ASN1_TIME_set(X509_getm_notAfter(x), static_cast<time_t>(s.not_after));
  // This is a pointer into the certificate, not a copy. Adding the CN edits the subject in place,
  // and that has to happen before a self-signed certificate reuses it as issuer name.
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(s.cn.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(x, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(x, key);
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : x, x, nullptr, nullptr, 0);
  auto add = [&](int nid, const char* value) {
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    need(e != nullptr, "extension");
    // X509_add_ext stores a duplicate, which is why the extension is freed right after it; -1
    // appends at the end.
    X509_add_ext(x, e, -1);
    X509_EXTENSION_free(e);
  };
  add(NID_basic_constraints, s.ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  if (s.ocsp_signing) add(NID_ext_key_usage, "OCSPSigning");
  if (s.eku_other) add(NID_ext_key_usage, "emailProtection");
  if (s.aia_value) {
    ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(os, s.aia_value->data(), static_cast<int>(s.aia_value->size()));
    X509_EXTENSION* e = X509_EXTENSION_create_by_NID(nullptr, NID_info_access, 0, os);
    ASN1_OCTET_STRING_free(os);
    X509_add_ext(x, e, -1);
    X509_EXTENSION_free(e);
  }
  EVP_PKEY* signer = issuer_key != nullptr ? issuer_key : key;
  // Signing comes last because the signature covers every field and extension set above. X509_sign
  // returns the signature length, hence the check for a positive value and not for 1.
  need(X509_sign(x, signer, is_ed25519(signer) ? nullptr : EVP_sha256()) > 0, "X509_sign");
  return c;
}

inline ByteVec der_of(X509* x) {
  auto v = quillmar::i2d_bytes(x, i2d_X509);
  need(v.has_value(), "i2d_X509");
  return *v;
}

inline std::string pem_of(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* p = nullptr;
  const long n = BIO_get_mem_data(b, &p);
  // p points into the BIO's own buffer, so the text must be copied out before BIO_free.
  std::string s(p, static_cast<std::size_t>(n));
  BIO_free(b);
  return s;
}

// ---- DER pieces ----

using dertest::cat;
using dertest::seq;
using dertest::tlv;
inline ByteVec bytes_of(const std::string& s) { return ByteVec(s.begin(), s.end()); }

// Formats a time as UTC with seconds and a final Z, the form DER requires for GeneralizedTime.
// Time 0 becomes 19700101000000Z.
inline std::string time_text(OcspTime t) {
  const time_t tt = static_cast<time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}
inline ByteVec gentime(OcspTime t) { return tlv(0x18, bytes_of(time_text(t))); }

namespace oids {
// Each constant here is a complete element with its tag and length, so it is concatenated as it
// stands and must not be wrapped in tlv() again.
inline const ByteVec kSha1 = {0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A};
inline const ByteVec kSha256 = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
inline const ByteVec kOcspBasic = {0x06, 0x09, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x30, 0x01, 0x01};
inline const ByteVec kEcdsaSha256 = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02};
inline const ByteVec kSha256Rsa = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B};
inline const ByteVec kEd25519 = {0x06, 0x03, 0x2B, 0x65, 0x70};
inline const ByteVec kAdOcsp = {0x06, 0x08, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x30, 0x01};
inline const ByteVec kAdCaIssuers = {0x06, 0x08, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x30, 0x02};
}  // namespace oids

inline ByteVec subject_name_der(X509* x) {
  auto v = quillmar::i2d_bytes(X509_get_subject_name(x), i2d_X509_NAME);
  need(v.has_value(), "i2d_X509_NAME");
  return *v;
}
// Returns the key bits without the BIT STRING tag, length and unused-bits byte. OCSP key hashes
// cover exactly these bytes, so hashing the whole public key structure would give identifiers that
// don't match.
inline ByteVec key_bits(X509* x) {
  const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(x);
  return ByteVec(bits->data, bits->data + bits->length);
}
// Returns the INTEGER content as encoded, sign padding included: the leaf serial 8A 01 02 encodes
// as 02 04 00 8A 01 02, and the result is 00 8A 01 02.
inline ByteVec serial_content(X509* x) {
  auto whole = quillmar::i2d_bytes(X509_get0_serialNumber(x), i2d_ASN1_INTEGER);
  need(whole && whole->size() > 2, "i2d_ASN1_INTEGER");
  // Skipping two bytes assumes a one-byte length, which holds for content up to 127 bytes.
  return ByteVec(whole->begin() + 2, whole->end());  // serials here are short
}

enum class IdHash { Sha1, Sha256 };

inline ByteVec digest(IdHash h, const ByteVec& data) {
  if (h == IdHash::Sha1) return quillmar::trust::sha1_digest(data);
  return *quillmar::digest_of("sha256", data);
}

// Builds a CertID from the issuer's name hash, its key hash and the serial, in that order. The
// serial must be INTEGER content as serial_content() returns it, not the bare magnitude from
// CertSpec, since the two differ when the top bit is set.
inline ByteVec cert_id(IdHash h, X509* issuer, const ByteVec& serial) {
  const ByteVec alg = h == IdHash::Sha1 ? oids::kSha1 : oids::kSha256;
  // The bytes 05 00 are a DER NULL, given as the parameters of the hash algorithm.
  return seq({seq({alg, {0x05, 0x00}}), tlv(0x04, digest(h, subject_name_der(issuer))),
              tlv(0x04, digest(h, key_bits(issuer))), tlv(0x02, serial)});
}

// Good and unknown carry no data, so each is a context tag with zero length: [0] here and [2]
// below.
inline ByteVec status_good() { return {0x80, 0x00}; }
inline ByteVec status_unknown() { return {0x82, 0x00}; }
// The [1] tag replaces the SEQUENCE tag, so the time and the optional reason sit directly inside
// it. Reason 1 adds A0 03 0A 01 01 after the time; without a reason nothing is added.
inline ByteVec status_revoked(OcspTime when, std::optional<std::uint8_t> reason = std::nullopt) {
  ByteVec content = gentime(when);
  if (reason) {
    const ByteVec r = tlv(0xA0, tlv(0x0A, {*reason}));
    content.insert(content.end(), r.begin(), r.end());
  }
  return tlv(0xA1, content);
}

// Joins a CertID, one of the status_ values and the times into one SingleResponse. No check is
// made that next_update is later than this_update, so a test can build stale or reversed windows.
inline ByteVec single(const ByteVec& id, const ByteVec& status, OcspTime this_update,
                      std::optional<OcspTime> next_update = std::nullopt) {
  ByteVec content = cat({id, status, gentime(this_update)});
  if (next_update) {
    const ByteVec n = tlv(0xA0, gentime(*next_update));
    content.insert(content.end(), n.begin(), n.end());
  }
  return tlv(0x30, content);
}

// The two responder forms differ by tag: [1] wraps the subject name, [2] wraps an OCTET STRING
// with the SHA-1 of the key bits. SHA-1 is fixed for the key form, whatever hash the CertIDs use.
inline ByteVec by_name(X509* responder) { return tlv(0xA1, subject_name_der(responder)); }
inline ByteVec by_key(X509* responder) {
  return tlv(0xA2, tlv(0x04, quillmar::trust::sha1_digest(key_bits(responder))));
}

// Signs tbs and reports the matching algorithm OID through alg_oid, so key type and identifier are
// chosen together. A key that is neither Ed25519 nor RSA is treated as ECDSA.
inline ByteVec sign(EVP_PKEY* key, const ByteVec& tbs, ByteVec& alg_oid) {
  const EVP_MD* md = nullptr;
  if (is_ed25519(key)) {
    alg_oid = oids::kEd25519;
  } else if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) {
    alg_oid = oids::kSha256Rsa;
    md = EVP_sha256();
  } else {
    alg_oid = oids::kEcdsaSha256;
    md = EVP_sha256();
  }
  UniquePtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  need(EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key) == 1, "sign init");
  std::size_t len = 0;
  // The first call, with a null buffer, only reports the maximum size. The one-shot form is used
  // because Ed25519 does not support incremental updates.
  need(EVP_DigestSign(ctx.get(), nullptr, &len, tbs.data(), tbs.size()) == 1, "sign size");
  ByteVec sig(len);
  need(EVP_DigestSign(ctx.get(), sig.data(), &len, tbs.data(), tbs.size()) == 1, "sign");
  // An ECDSA signature is DER and may come out shorter than the reported maximum, so the unused
  // tail is cut off.
  sig.resize(len);
  return sig;
}

// Keys and certificates are borrowed raw pointers, so whatever owns them must outlive the
// make_response() call. signer must be set, as make_response() uses it without a check.
struct ResponseSpec {
  ByteVec responder_id;
  OcspTime produced_at = 0;
  std::vector<ByteVec> singles;
  EVP_PKEY* signer = nullptr;
  std::vector<X509*> certs;  // included in certs [0] when not empty
  // The caller supplies the outer [1] tag too; the bytes are appended unchanged.
  std::optional<ByteVec> extensions;  // raw [1] responseExtensions element
  std::uint8_t response_status = 0;
  bool corrupt_signature = false;
};

// The version field is left out because v1 is the default and DER omits default values. The
// remaining fields must keep this order.
inline ByteVec tbs_response_data(const ResponseSpec& s) {
  ByteVec singles;
  for (const auto& x : s.singles) singles.insert(singles.end(), x.begin(), x.end());
  ByteVec content = cat({s.responder_id, gentime(s.produced_at), tlv(0x30, singles)});
  if (s.extensions) content.insert(content.end(), s.extensions->begin(), s.extensions->end());
  return tlv(0x30, content);
}

// Wraps an encoded BasicOCSPResponse in the outer response. The body is included for any status,
// so a test can pair an error status with an otherwise complete answer.
inline ByteVec wrap_basic(const ByteVec& basic, std::uint8_t status = 0) {
  return seq({tlv(0x0A, {status}), tlv(0xA0, seq({oids::kOcspBasic, tlv(0x04, basic)}))});
}

// Encodes the response data once, signs those bytes and places the same bytes in the result, so
// the signature covers exactly what a reader sees.
inline ByteVec make_response(const ResponseSpec& s) {
  const ByteVec tbs = tbs_response_data(s);
  ByteVec alg;
  ByteVec sig = sign(s.signer, tbs, alg);
  // Flipping one bit after signing keeps the length and the surrounding DER the same, so only the
  // signature value changes. A 64-byte signature changes at index 32.
  if (s.corrupt_signature) sig[sig.size() / 2] ^= 0x01;
  ByteVec sig_alg = is_ed25519(s.signer) ? seq({alg}) : seq({alg});
  // The leading 0x00 says the BIT STRING has no unused bits in its last byte.
  ByteVec basic = cat({tbs, sig_alg, tlv(0x03, cat({{0x00}, sig}))});
  // The certs field is optional, so with no certificates it is omitted altogether and not written
  // as an empty list.
  if (!s.certs.empty()) {
    ByteVec list;
    for (X509* c : s.certs) {
      const ByteVec d = der_of(c);
      list.insert(list.end(), d.begin(), d.end());
    }
    const ByteVec certs = tlv(0xA0, tlv(0x30, list));
    basic.insert(basic.end(), certs.begin(), certs.end());
  }
  return wrap_basic(tlv(0x30, basic), s.response_status);
}

// A response made by OpenSSL's own OCSP builder, for cross-checking the reader.
struct OpensslSingle {
  X509* cert;
  const EVP_MD* id_md;
  int status;  // V_OCSP_CERTSTATUS_*
  int reason;  // -1 for none
  OcspTime revoked_at;
  OcspTime this_update;
  std::optional<OcspTime> next_update;
};

// flags goes straight to OCSP_basic_sign, where it selects such things as the responder ID form
// and whether certificates are embedded. That call also requires key to match the responder
// certificate.
inline ByteVec openssl_response(X509* issuer, X509* responder, EVP_PKEY* key, const std::vector<OpensslSingle>& singles,
                                unsigned long flags) {
  OCSP_BASICRESP* basic = OCSP_BASICRESP_new();
  for (const auto& s : singles) {
    OCSP_CERTID* id = OCSP_cert_to_id(s.id_md, s.cert, issuer);
    // A revocation time is made only for revoked entries. The frees below accept the null left in
    // the other cases.
    ASN1_TIME* rev = s.status == V_OCSP_CERTSTATUS_REVOKED ? ASN1_TIME_set(nullptr, s.revoked_at) : nullptr;
    ASN1_TIME* thisupd = ASN1_TIME_set(nullptr, s.this_update);
    ASN1_TIME* nextupd = s.next_update ? ASN1_TIME_set(nullptr, *s.next_update) : nullptr;
    need(OCSP_basic_add1_status(basic, id, s.status, s.reason, rev, thisupd, nextupd) != nullptr, "add status");
    // OCSP_basic_add1_status copies the ID and the times, so this loop still owns its temporaries
    // and frees them on each pass.
    OCSP_CERTID_free(id);
    ASN1_TIME_free(rev);
    ASN1_TIME_free(thisupd);
    ASN1_TIME_free(nextupd);
  }
  need(OCSP_basic_sign(basic, responder, key, is_ed25519(key) ? nullptr : EVP_sha256(), nullptr, flags) == 1,
       "basic sign");
  // The basic response is encoded into resp here, so the two objects are independent and are freed
  // separately.
  OCSP_RESPONSE* resp = OCSP_response_create(OCSP_RESPONSE_STATUS_SUCCESSFUL, basic);
  auto v = quillmar::i2d_bytes(resp, i2d_OCSP_RESPONSE);
  OCSP_RESPONSE_free(resp);
  OCSP_BASICRESP_free(basic);
  need(v.has_value(), "i2d_OCSP_RESPONSE");
  return *v;
}

// The CA, the signer it issued and the responders every OCSP test uses.
struct Pki {
  // Read once per Pki, so all validity periods and response times derived from it agree with each
  // other.
  OcspTime now = static_cast<OcspTime>(std::time(nullptr));
  Pkey ca_key = p256();
  Pkey leaf_key = p256();
  Pkey delegate_key = p256();
  Pkey other_key = p256();
  Cert ca, leaf, delegate, delegate_no_eku, impostor, other_leaf;
  ByteVec ca_der, leaf_der, other_leaf_der;

  Pki() {
    const OcspTime year = 365 * 86400;
    ca = make_cert({"Test CA", {0x10}, now - year, now + year, true}, ca_key.get(), nullptr, nullptr);
    // The first serial byte has its top bit set, which makes the DER form need a 0x00 pad and
    // exercises serial matching on that case.
    CertSpec leaf_spec{"Signer", {0x8A, 0x01, 0x02}, now - year, now + year};
    leaf = make_cert(leaf_spec, leaf_key.get(), ca.get(), ca_key.get());
    CertSpec d{"Delegated responder", {0x21}, now - year, now + year};
    d.ocsp_signing = true;
    delegate = make_cert(d, delegate_key.get(), ca.get(), ca_key.get());
    CertSpec dn{"Responder without EKU", {0x22}, now - year, now + year};
    dn.eku_other = true;
    // Uses the same key and issuer as delegate, so a signature by delegate_key verifies against
    // both; what matters between them is the key usage.
    delegate_no_eku = make_cert(dn, delegate_key.get(), ca.get(), ca_key.get());
    // Carries the CA's name but another key.
    impostor = make_cert({"Test CA", {0x23}, now - year, now + year, true}, other_key.get(), nullptr, nullptr);
    other_leaf = make_cert({"Other", {0x31}, now - year, now + year}, other_key.get(), ca.get(), ca_key.get());
    ca_der = der_of(ca.get());
    leaf_der = der_of(leaf.get());
    other_leaf_der = der_of(other_leaf.get());
  }

  // Names the leaf under the real CA. Pass Sha256 to get the same identity under the other hash.
  ByteVec leaf_id(IdHash h = IdHash::Sha1) const { return cert_id(h, ca.get(), serial_content(leaf.get())); }

  // A response about the leaf signed by the CA itself, by name.
  ResponseSpec by_ca(std::vector<ByteVec> singles) const {
    ResponseSpec s;
    s.responder_id = by_name(ca.get());
    // Dated one minute back, so the response does not appear to come from the future.
    s.produced_at = now - 60;
    s.singles = std::move(singles);
    s.signer = ca_key.get();
    return s;
  }
};

}  // namespace ocsptest

// Certificates made on the fly with OpenSSL for the trust tests: a builder
// for ordinary profiles and DER surgery for the malformed ones.
#pragma once

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/digest.hpp"
#include "common/der.hpp"
#include "common/openssl.hpp"
#include "der_builder.hpp"

namespace trusttest {

using quillmar::Bytes;
using quillmar::ByteVec;
using quillmar::UniquePtr;

// Turns a failed setup step into an exception with the prefix "fixture: ", so a certificate that
// could not be made stops the test there instead of showing up later as a wrong verdict from the
// code under test.
inline void need(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("fixture: ") + what);
}

using Pkey = std::shared_ptr<EVP_PKEY>;

// Group and bits apply only when given: EC needs a group, RSA takes a size, and Ed25519 takes
// neither. Both must be set after keygen_init and before the generate call, because they are
// parameters of the initialised operation.
inline Pkey keygen(const char* type, const char* group = nullptr, int bits = 0) {
  UniquePtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  need(ctx && EVP_PKEY_keygen_init(ctx.get()) == 1, "keygen init");
  if (group) need(EVP_PKEY_CTX_set_group_name(ctx.get(), group) == 1, "group");
  if (bits) need(EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) == 1, "bits");
  EVP_PKEY* k = nullptr;
  need(EVP_PKEY_generate(ctx.get(), &k) == 1, "generate");
  // The shared_ptr takes over the deleter of the UniquePtr, so the key is freed when the last Cert
  // or CertSpec holding it goes away.
  return Pkey(UniquePtr<EVP_PKEY>(k));
}
inline Pkey p256() { return keygen("EC", "P-256"); }
inline Pkey rsa2048() {
  // Generated on the first call and then shared, since RSA generation is slow. Callers therefore
  // all get the same key, and certificates made with it differ only in their other fields.
  static Pkey k = keygen("RSA", nullptr, 2048);
  return k;
}

// --- DER building ---
using dertest::cat;
using dertest::cat_all;
using dertest::der_null;
using dertest::seq;
using dertest::tlv;
inline ByteVec text(std::string_view s) { return ByteVec(s.begin(), s.end()); }
inline ByteVec oid(const char* dotted) {
  // The second argument restricts the input to dotted numbers; a name such as "CN" is refused and
  // ends in the "oid" failure.
  ASN1_OBJECT* o = OBJ_txt2obj(dotted, 1);
  need(o != nullptr, "oid");
  auto v = quillmar::i2d_bytes(o, i2d_ASN1_OBJECT);
  ASN1_OBJECT_free(o);
  need(v.has_value(), "oid der");
  return *v;
}

inline ByteVec to_der(X509* x) {
  auto v = quillmar::i2d_bytes(x, i2d_X509);
  need(v.has_value(), "i2d");
  return *v;
}
inline ByteVec name_der(const X509_NAME* n) {
  auto v = quillmar::i2d_bytes(n, i2d_X509_NAME);
  need(v.has_value(), "name der");
  return *v;
}

// Top-level fields of a certificate's TBSCertificate, each as a whole TLV.
inline std::vector<ByteVec> tbs_fields(Bytes cert) {
  quillmar::ByteReader r(cert);
  quillmar::der::Tlv c, tbs, f;
  need(quillmar::der::read_tlv(r, c, quillmar::der::kStrict), "cert");
  quillmar::ByteReader in(c.content);
  need(quillmar::der::read_tlv(in, tbs, quillmar::der::kStrict), "tbs");
  // The fields keep their order. In a v3 certificate the version comes first, so the signature
  // algorithm is index 2 and the public key index 6, which the tests rely on. A v1 certificate
  // omits the version and every later index moves down by one.
  std::vector<ByteVec> out;
  quillmar::ByteReader t(tbs.content);
  while (!t.empty()) {
    need(quillmar::der::read_tlv(t, f, quillmar::der::kStrict), "field");
    // The whole TLV is kept, tag and length included, so a caller can replace one field and join
    // the rest again unchanged.
    out.emplace_back(f.whole.begin(), f.whole.end());
  }
  return out;
}

// A certificate from TBS fields, signed by the key (the signature matters
// only where a test verifies it).
inline ByteVec assemble(const std::vector<ByteVec>& fields, const ByteVec& outer_alg, EVP_PKEY* key,
                        const EVP_MD* md) {
  // The outer SEQUENCE is encoded anew, so its length is right even when a replaced field is
  // longer or shorter than the old one.
  const ByteVec tbs = tlv(0x30, cat_all(fields));
  UniquePtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  // A null md is right for Ed25519, which hashes by itself. It also allows only the one-shot
  // EVP_DigestSign, not the update and final calls.
  need(EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key) == 1, "sign init");
  std::size_t len = 0;
  // With a null buffer the call reports only the largest possible size. An ECDSA signature can
  // turn out shorter, so the second call sets the real length and the resize below trims the rest.
  need(EVP_DigestSign(ctx.get(), nullptr, &len, tbs.data(), tbs.size()) == 1, "sign len");
  ByteVec sig(len);
  need(EVP_DigestSign(ctx.get(), sig.data(), &len, tbs.data(), tbs.size()) == 1, "sign");
  sig.resize(len);
  // The first content byte of a BIT STRING counts its unused bits; a signature is whole bytes, so
  // it is zero.
  ByteVec bits{0x00};
  bits.insert(bits.end(), sig.begin(), sig.end());
  // The outer algorithm is written as given and not compared with the key or with field 2, which
  // lets a test label a signature as something it is not.
  return seq({tbs, outer_alg, tlv(0x03, bits)});
}

// --- the builder ---
struct Ext {
  std::string oid;  // dotted
  bool critical = false;
  ByteVec value;    // DER of the extension value
};

// The DER and the parsed X509 describe the same certificate. Copies share the key and the X509 but
// own their bytes. The pointer from get() and the view from bytes() are borrowed, so the Cert must
// outlive them.
struct Cert {
  ByteVec der;
  Pkey key;
  std::shared_ptr<X509> x509;
  X509* get() const { return x509.get(); }
  Bytes bytes() const { return der; }
};

inline std::int64_t now_s() { return static_cast<std::int64_t>(std::time(nullptr)); }

struct CertSpec {
  std::string cn = "Test Signer";
  std::vector<std::pair<int, std::string>> extra_subject;  // (NID, IA5/UTF-8 text); emailAddress written as IA5
  bool empty_subject = false;
  // Borrowed, so the issuer must stay alive and in place until make has run.
  const Cert* issuer = nullptr;  // null: self-signed
  Pkey key;                      // null: a new P-256 key
  bool ca = false;
  int pathlen = -1;
  bool basic_constraints = true;  // for CAs; end entities carry none unless ee_basic_constraints
  std::string ee_basic_constraints;
  std::string key_usage;  // empty: the role's default; "-": none
  std::string eku;        // empty: the role's default ("emailProtection" for end entities); "-": none
  bool ski = true;
  bool aki = true;
  // Worked out when the spec is constructed, not when make runs, so a copied spec keeps its times.
  // Starting an hour back makes a new certificate valid at once.
  std::int64_t not_before = now_s() - 3600;
  std::int64_t not_after = now_s() + 86400 * 365;
  const EVP_MD* md = EVP_sha256();  // nullptr for Ed25519 issuers
  bool pss = false;                 // RSASSA-PSS over md, the parameters as OpenSSL writes them
  const EVP_MD* pss_mgf1 = nullptr;  // null: md
  int pss_salt = -1;                 // -1: the digest's length
  // The encoded number starts at zero, so 2 means X.509 v3, the version that may carry extensions.
  long version = 2;
  long serial = 1;
  // Appended after the extensions derived from the fields above and never in place of them. To
  // supply a different one of those, switch the derived one off first, for example with "-" in
  // key_usage.
  std::vector<Ext> extra;
};

// The value is in OpenSSL's configuration syntax, such as "critical,CA:TRUE". The context names
// both certificates because "hash" reads the subject's public key and "keyid" reads the issuer's
// key identifier.
inline void add_conf_ext(X509* x, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
  X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  need(e != nullptr, "extension conf");
  // Position -1 appends. The certificate keeps its own copy, so the extension made here is freed
  // afterwards.
  X509_add_ext(x, e, -1);
  X509_EXTENSION_free(e);
}

// The value goes into the OCTET STRING without being parsed, which is how the tests get malformed
// extensions into a certificate that still decodes.
inline void add_raw_ext(X509* x, const Ext& ext) {
  ASN1_OBJECT* o = OBJ_txt2obj(ext.oid.c_str(), 1);
  ASN1_OCTET_STRING* v = ASN1_OCTET_STRING_new();
  ASN1_OCTET_STRING_set(v, ext.value.data(), static_cast<int>(ext.value.size()));
  X509_EXTENSION* e = X509_EXTENSION_create_by_OBJ(nullptr, o, ext.critical ? 1 : 0, v);
  need(e != nullptr, "raw extension");
  X509_add_ext(x, e, -1);
  X509_EXTENSION_free(e);
  ASN1_OCTET_STRING_free(v);
  ASN1_OBJECT_free(o);
}

inline Cert make(CertSpec s) {
  Pkey key = s.key ? s.key : p256();
  std::shared_ptr<X509> x{UniquePtr<X509>(X509_new())};
  X509_set_version(x.get(), s.version);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), s.serial);
  X509_NAME* name = X509_get_subject_name(x.get());
  if (!s.empty_subject) {
    // Length -1 takes the text up to its terminating zero, position -1 appends, and the final 0
    // starts a new RDN, so each attribute stands in an RDN of its own.
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(s.cn.c_str()), -1, -1,
                               0);
    for (const auto& [nid, v] : s.extra_subject) {
      int type = nid == NID_pkcs9_emailAddress ? V_ASN1_IA5STRING : MBSTRING_UTF8;
      X509_NAME_add_entry_by_NID(name, nid, type, reinterpret_cast<const unsigned char*>(v.c_str()), -1, -1, 0);
    }
  }
  X509* issuer_x = s.issuer ? s.issuer->get() : x.get();
  EVP_PKEY* signer = s.issuer ? s.issuer->key.get() : key.get();
  // Must follow the subject entries: a self-signed certificate copies its own subject here and
  // would otherwise get an empty issuer.
  X509_set_issuer_name(x.get(), X509_get_subject_name(issuer_x));
  ASN1_TIME_set(X509_getm_notBefore(x.get()), static_cast<time_t>(s.not_before));
  ASN1_TIME_set(X509_getm_notAfter(x.get()), static_cast<time_t>(s.not_after));
  // Must come before the extensions, because the subject key identifier is a hash of this key.
  X509_set_pubkey(x.get(), key.get());

  // Zero is a real limit and only a negative pathlen leaves it out: 0 gives
  // "critical,CA:TRUE,pathlen:0", and -1 gives "critical,CA:TRUE".
  if (s.ca && s.basic_constraints)
    add_conf_ext(x.get(), issuer_x, NID_basic_constraints,
                 "critical,CA:TRUE" + (s.pathlen >= 0 ? ",pathlen:" + std::to_string(s.pathlen) : std::string()));
  if (!s.ca && !s.ee_basic_constraints.empty())
    add_conf_ext(x.get(), issuer_x, NID_basic_constraints, s.ee_basic_constraints);
  std::string ku = s.key_usage.empty() ? (s.ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature")
                                       : s.key_usage;
  if (ku != "-") add_conf_ext(x.get(), issuer_x, NID_key_usage, ku);
  std::string eku = s.eku.empty() ? (s.ca ? "-" : "emailProtection") : s.eku;
  if (eku != "-") add_conf_ext(x.get(), issuer_x, NID_ext_key_usage, eku);
  // Added before the authority key identifier, since a self-signed certificate is its own issuer
  // and the next step copies the identifier from it.
  if (s.ski) add_conf_ext(x.get(), issuer_x, NID_subject_key_identifier, "hash");
  if (s.aki) {
    // A self-signed certificate without a subject key identifier has nothing for "keyid:always" to
    // copy, and that form fails when it finds none. A fixed identifier of twenty 0x11 bytes is
    // written instead.
    if (!s.issuer && !s.ski) {
      add_raw_ext(x.get(), Ext{"2.5.29.35", false, seq({tlv(0x80, ByteVec(20, 0x11))})});
    } else {
      add_conf_ext(x.get(), issuer_x, NID_authority_key_identifier, "keyid:always");
    }
  }
  for (const Ext& e : s.extra) add_raw_ext(x.get(), e);

  // Signing comes after every field and extension, because it covers them all. PSS needs the
  // context form, as X509_sign has no place for padding options, and the padding must be chosen
  // before the salt length and MGF1 digest that belong to it.
  if (s.pss) {
    UniquePtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    need(EVP_DigestSignInit(ctx.get(), &pctx, s.md, nullptr, signer) == 1, "pss init");
    need(EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1, "pss padding");
    need(EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, s.pss_salt) == 1, "pss salt");
    need(EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, s.pss_mgf1 ? s.pss_mgf1 : s.md) == 1, "pss mgf");
    need(X509_sign_ctx(x.get(), ctx.get()) > 0, "pss sign");
  } else {
    need(X509_sign(x.get(), signer, s.md) > 0, "sign");
  }
  Cert c;
  c.der = to_der(x.get());
  c.key = key;
  const unsigned char* p = c.der.data();
  // Parsed back from the encoded bytes, so the X509 holds what a reader of the DER would see. A
  // failed parse leaves it null here without throwing, unlike in from_der.
  c.x509 = UniquePtr<X509>(d2i_X509(nullptr, &p, static_cast<long>(c.der.size())));
  ERR_clear_error();
  return c;
}

inline Cert from_der(ByteVec der, Pkey key = nullptr) {
  Cert c;
  c.der = std::move(der);
  c.key = key;
  const unsigned char* p = c.der.data();
  c.x509 = UniquePtr<X509>(d2i_X509(nullptr, &p, static_cast<long>(c.der.size())));
  ERR_clear_error();
  need(c.x509 != nullptr, "from_der");
  return c;
}

inline Cert root_ca(const std::string& cn = "Test Root", Pkey key = nullptr) {
  CertSpec s;
  s.cn = cn;
  s.ca = true;
  s.key = key;
  return make(s);
}
inline Cert intermediate(const Cert& issuer, const std::string& cn = "Test Intermediate") {
  CertSpec s;
  s.cn = cn;
  s.ca = true;
  s.issuer = &issuer;
  return make(s);
}
// The spec is taken by value and its issuer overwritten, so one spec can be reused under several
// issuers.
inline Cert leaf(const Cert& issuer, CertSpec s = {}) {
  s.issuer = &issuer;
  return make(s);
}

// GeneralName encodings.
inline ByteVec gn_email(std::string_view v) { return tlv(0x81, text(v)); }
inline ByteVec gn_dns(std::string_view v) { return tlv(0x82, text(v)); }
inline ByteVec gn_uri(std::string_view v) { return tlv(0x86, text(v)); }
// The caller picks the length: 4 or 16 address bytes for a name, twice that for a constraint,
// where the mask follows the address.
inline ByteVec gn_ip(const ByteVec& v) { return tlv(0x87, v); }
// A Name is a CHOICE, so its tag is explicit: 0xA4 wraps the complete Name SEQUENCE instead of
// replacing its tag.
inline ByteVec gn_dir(const ByteVec& name) { return tlv(0xA4, name); }
inline ByteVec gn_other() { return tlv(0xA0, cat({oid("1.2.3.4"), tlv(0xA0, tlv(0x0C, text("x")))})); }

inline ByteVec subtree(const ByteVec& base, long minimum = 0, bool maximum = false) {
  ByteVec content = base;
  // Zero is the default value and DER leaves defaults out, so it writes nothing. The single
  // content byte holds values from 1 to 127.
  if (minimum != 0) {
    ByteVec m = tlv(0x80, ByteVec{static_cast<std::uint8_t>(minimum)});
    content.insert(content.end(), m.begin(), m.end());
  }
  if (maximum) {
    ByteVec m = tlv(0x81, ByteVec{0x05});
    content.insert(content.end(), m.begin(), m.end());
  }
  return tlv(0x30, content);
}
inline Ext name_constraints(const std::vector<ByteVec>& permitted, const std::vector<ByteVec>& excluded) {
  ByteVec body;
  // An empty list is left out altogether, not written as an empty element.
  if (!permitted.empty()) {
    ByteVec p = tlv(0xA0, cat_all(permitted));
    body.insert(body.end(), p.begin(), p.end());
  }
  if (!excluded.empty()) {
    ByteVec e = tlv(0xA1, cat_all(excluded));
    body.insert(body.end(), e.begin(), e.end());
  }
  return Ext{"2.5.29.30", true, tlv(0x30, body)};
}
inline Ext subject_alt_names(const std::vector<ByteVec>& names) {
  return Ext{"2.5.29.17", false, tlv(0x30, cat_all(names))};
}

// A DER Name of CN attributes, one RDN each.
inline ByteVec dn(std::initializer_list<const char*> cns) {
  ByteVec rdns;
  // The order of the arguments is the order of the RDNs, which matters when one name is compared
  // as a prefix of another. No arguments give the empty name 30 00.
  for (const char* cn : cns) {
    ByteVec rdn = tlv(0x31, seq({oid("2.5.4.3"), tlv(0x0C, text(cn))}));
    rdns.insert(rdns.end(), rdn.begin(), rdn.end());
  }
  return tlv(0x30, rdns);
}

inline std::string pem_of(const ByteVec& der) {
  BIO* mem = BIO_new(BIO_s_mem());
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  PEM_write_bio_X509(mem, x);
  X509_free(x);
  char* data = nullptr;
  long n = BIO_get_mem_data(mem, &data);
  // BIO_get_mem_data points into the buffer of the BIO, so the text is copied before the BIO is
  // freed.
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(mem);
  return out;
}

}  // namespace trusttest

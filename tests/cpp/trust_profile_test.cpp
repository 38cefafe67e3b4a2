// The certificate profile: one generated certificate per rule, each with the
// exact message of the first rule it breaks.
#include <gtest/gtest.h>

#include <functional>

#include "trust/cert.hpp"
#include "trust/profile.hpp"
#include "trust_fixtures.hpp"

using namespace trusttest;
using quillmar::trust::check_certificate_profile;

namespace {

// Built on the first call and kept until the program ends, so the address that ee() stores as
// issuer stays valid and the hand-assembled certificates are signed with the same key.
const Cert& ca() {
  static Cert c = root_ca("Profile CA");
  return c;
}

// Replaces the signature algorithm in the TBSCertificate and outside it.
Cert with_sig_alg(const Cert& base, const ByteVec& inner, const ByteVec& outer) {
  // The fields follow the order of TBSCertificate: version 0, serial number 1, signature 2, issuer
  // 3, validity 4, subject 5, public key info 6. Index 2 is therefore the inner copy of the
  // algorithm.
  auto f = tbs_fields(base.der);
  f[2] = inner;
  // The signature is made with the CA key and SHA-256 whatever algorithm the two identifiers name.
  // That does for these cases, since the profile check receives one certificate and no issuer key
  // to verify it with.
  return from_der(assemble(f, outer, ca().key.get(), EVP_sha256()));
}
// Both places get the same identifier, so the two agree and the mismatch rule cannot be what a
// case reports.
Cert with_sig_alg(const Cert& base, const ByteVec& alg) { return with_sig_alg(base, alg, alg); }

// The parameters go in as given, which lets a case pass something other than a sequence. Inside a
// proper one, tag 0xA0 holds the hash algorithm and 0xA1 the mask generation; an empty sequence
// means the defaults, with SHA-1 as the hash.
ByteVec pss_alg(const ByteVec& params) { return seq({oid("1.2.840.113549.1.1.10"), params}); }
ByteVec hash(const char* o) { return seq({oid(o), der_null()}); }
constexpr const char* kSha256 = "2.16.840.1.101.3.4.2.1";
constexpr const char* kSha384 = "2.16.840.1.101.3.4.2.2";
constexpr const char* kMgf1 = "1.2.840.113549.1.1.8";

// Swaps the public key info, field 6, and signs again. The outer algorithm is ecdsa-with-SHA256
// without parameters and has to equal the one already in the base certificate, or the mismatch
// rule could answer instead of the key rule.
Cert with_spki(const Cert& base, const ByteVec& spki) {
  auto f = tbs_fields(base.der);
  f[6] = spki;
  return from_der(assemble(f, seq({oid("1.2.840.10045.4.3.2")}), ca().key.get(), EVP_sha256()));
}

ByteVec rsa_spki(const ByteVec& key_bits, std::uint8_t unused = 0) {
  // The first content byte of a BIT STRING counts the unused bits at its end. Key bits are whole
  // bytes, so 0 is the proper value, and passing 1 builds the case that must be refused.
  ByteVec bits{unused};
  bits.insert(bits.end(), key_bits.begin(), key_bits.end());
  return seq({seq({oid("1.2.840.113549.1.1.1"), der_null()}), tlv(0x03, bits)});
}
// The modulus bytes become the INTEGER content unchanged, so the caller supplies any leading zero
// needed to keep the number positive. With 256 zero bytes the encoding is long but the value is
// zero, which tells a check of the value from a check of the length. The exponent is 65537.
ByteVec rsa_key_with_modulus(ByteVec modulus) {
  return seq({tlv(0x02, modulus), tlv(0x02, ByteVec{0x01, 0x00, 0x01})});
}
// Builds a number of exactly the given bit length, which must be at least 1 because the first byte
// is written. For 2047 the size is 256 bytes, top is 7 and the first byte 0x40. For 2048 top is 8
// and the first byte 0x80, so a zero byte goes in front and the result has 257 bytes.
ByteVec modulus_of_bits(unsigned bits, bool leading_zero) {
  ByteVec m((bits + 7) / 8, 0xA5);
  const unsigned top = bits % 8 == 0 ? 8 : bits % 8;
  m[0] = static_cast<std::uint8_t>(1u << (top - 1));
  // An INTEGER is signed: without the zero byte, a first byte of 0x80 or more would read as a
  // negative number.
  if (leading_zero || (m[0] & 0x80)) m.insert(m.begin(), 0x00);
  return m;
}

// The common starting point: a spec issued by ca() with the other fields at their defaults. A case
// then changes the field its rule looks at.
CertSpec ee() {
  CertSpec s;
  s.issuer = &ca();
  return s;
}

struct Case {
  const char* name;
  // Called inside the loop rather than while the table is built, so a failure during generation is
  // reported under the name of its case.
  std::function<Cert()> make_cert;
  // Passed on as the role to check against. A missing extKeyUsage, for example, is accepted for an
  // issuer and refused for an end entity.
  bool is_issuer;
  const char* message;  // nullptr: conforms
};

}  // namespace

// Where a certificate breaks two rules, the expected message also fixes their order. An end entity
// with cA and no SKI must report the missing identifier; with the SKI present, the same spec gets
// as far as the cA message. Reordering the checks can therefore fail cases whose rules did not
// change.
TEST(CertificateProfile, EachRuleGivesItsMessage) {
  const std::vector<Case> cases = {
      {"conforming P-256 end entity", [] { return make(ee()); }, false, nullptr},
      {"conforming root as issuer", [] { return ca(); }, true, nullptr},
      {"Ed25519 key", [] { CertSpec s = ee(); s.key = keygen("ED25519"); return make(s); }, false, nullptr},
      {"RSA-PSS signed", [] { CertSpec s = ee(); Cert r = root_ca("RSA CA", rsa2048()); s.issuer = &r; s.pss = true;
         // The spec points at the local root r, so the certificate has to be made before the
         // lambda returns.
         return make(s); }, false, nullptr},
      {"sha1WithRSA", [] { CertSpec s = ee(); Cert r = root_ca("RSA CA", rsa2048()); s.issuer = &r; s.md = EVP_sha1();
         return make(s); }, false, "certificate signature algorithm is outside the C2PA allow list"},
      {"PSS without parameters", [] { return with_sig_alg(make(ee()), seq({oid("1.2.840.113549.1.1.10")})); }, false,
       "RSASSA-PSS certificate signature has no parameters"},
      {"PSS parameters not a sequence", [] { return with_sig_alg(make(ee()), pss_alg(tlv(0x02, {0x05}))); }, false,
       "RSASSA-PSS certificate signature parameters are malformed"},
      {"PSS hash omitted (SHA-1)", [] { return with_sig_alg(make(ee()), pss_alg(seq({}))); }, false,
       "RSASSA-PSS hashAlgorithm is not SHA-256, SHA-384 or SHA-512"},
      {"PSS mask generation not MGF1",
       [] { return with_sig_alg(make(ee()), pss_alg(seq({tlv(0xA0, hash(kSha256)),
                                                        tlv(0xA1, seq({oid("1.2.3.4"), hash(kSha256)}))}))); },
       false, "RSASSA-PSS maskGenAlgorithm is not MGF1"},
      {"PSS MGF1 without hash",
       [] { return with_sig_alg(make(ee()), pss_alg(seq({tlv(0xA0, hash(kSha256)), tlv(0xA1, seq({oid(kMgf1)}))}))); },
       false, "RSASSA-PSS maskGenAlgorithm has no hash parameter"},
      {"PSS MGF1 hash differs",
       [] { return with_sig_alg(make(ee()), pss_alg(seq({tlv(0xA0, hash(kSha256)),
                                                        tlv(0xA1, seq({oid(kMgf1), hash(kSha384)}))}))); },
       false, "RSASSA-PSS MGF1 hash does not match hashAlgorithm"},
      {"secp256k1 key", [] { CertSpec s = ee(); s.key = keygen("EC", "secp256k1"); return make(s); }, false,
       "EC public key does not use prime256v1, secp384r1 or secp521r1"},
      {"X25519 key", [] { CertSpec s = ee(); s.key = keygen("X25519"); return make(s); }, false,
       "certificate public key algorithm is outside the C2PA allow list"},
      {"RSA key bits with unused bits",
       [] { return with_spki(make(ee()), rsa_spki(rsa_key_with_modulus(modulus_of_bits(2048, false)), 1)); }, false,
       "RSA public key bit string has unused bits"},
      {"RSA key not RSAPublicKey", [] { return with_spki(make(ee()), rsa_spki(ByteVec{0x04, 0x01, 0x00})); }, false,
       "RSA public key is malformed"},
      {"RSA modulus of 2047 bits",
       [] { return with_spki(make(ee()), rsa_spki(rsa_key_with_modulus(modulus_of_bits(2047, false)))); }, false,
       "RSA modulus is shorter than 2048 bits"},
      {"RSA modulus of zero bytes",
       [] { return with_spki(make(ee()), rsa_spki(rsa_key_with_modulus(ByteVec(256, 0)))); }, false,
       "RSA modulus is shorter than 2048 bits"},
      {"RSA modulus of 2048 bits after a zero byte",
       [] { return with_spki(make(ee()), rsa_spki(rsa_key_with_modulus(modulus_of_bits(2048, true)))); }, false,
       nullptr},
      {"inner signature algorithm differs",
       [] { return with_sig_alg(make(ee()), seq({oid("1.2.840.10045.4.3.3")}), seq({oid("1.2.840.10045.4.3.2")})); },
       false, "certificate signature algorithm does not match its TBSCertificate"},
      {"NULL parameters only outside",
       [] { return with_sig_alg(make(ee()), seq({oid("1.2.840.10045.4.3.2")}),
                                seq({oid("1.2.840.10045.4.3.2"), der_null()})); },
       false, "certificate signature algorithm does not match its TBSCertificate"},
      {"version 2", [] { CertSpec s = ee(); s.version = 1; return make(s); }, false, "certificate is not X.509 v3"},
      {"issuerUniqueID",
       [] {
         auto f = tbs_fields(make(ee()).der);
         // The issuerUniqueID has tag 0x81 and belongs directly after the public key info at index
         // 6, hence position 7, ahead of the extensions. Its content is a bit string: no unused
         // bits, then one byte.
         f.insert(f.begin() + 7, tlv(0x81, ByteVec{0x00, 0x01}));
         return from_der(assemble(f, seq({oid("1.2.840.10045.4.3.2")}), ca().key.get(), EVP_sha256()));
       },
       false, "certificate carries an issuerUniqueID or subjectUniqueID"},
      {"no AKI, not self-issued", [] { CertSpec s = ee(); s.aki = false; return make(s); }, false,
       "certificate is not self-signed and has no Authority Key Identifier"},
      {"self-issued root without AKI", [] { CertSpec s; s.ca = true; s.aki = false; return make(s); }, true, nullptr},
      {"critical subjectAltName", [] { CertSpec s = ee(); s.extra = {subject_alt_names({gn_dns("a.example")})};
         // A critical subjectAltName must pass, whereas the critical policyMappings in the next
         // case must not: being critical is a fault only for an extension the check does not
         // recognize.
         s.extra[0].critical = true; return make(s); }, false, nullptr},
      {"critical policyMappings",
       [] { CertSpec s = ee(); s.extra = {Ext{"2.5.29.33", true, seq({seq({oid("1.2.3"), oid("1.2.4")})})}};
         return make(s); }, false, "certificate carries an unrecognized critical extension"},
      {"end entity with cA and no SKI",
       [] { CertSpec s = ee(); s.ee_basic_constraints = "critical,CA:TRUE"; s.ski = false; return make(s); }, false,
       "CA certificate has no Subject Key Identifier"},
      {"end entity with cA and SKI", [] { CertSpec s = ee(); s.ee_basic_constraints = "critical,CA:TRUE"; return make(s); },
       false, "signing certificate asserts the cA basic constraint"},
      {"no key usage", [] { CertSpec s = ee(); s.key_usage = "-"; return make(s); }, false,
       "certificate has no Key Usage extension"},
      {"end entity with keyCertSign", [] { CertSpec s = ee(); s.key_usage = "digitalSignature,keyCertSign"; return make(s); },
       false, "certificate asserts keyCertSign without the cA basic constraint"},
      {"issuer without cA", [] { CertSpec s = ee(); s.key_usage = "digitalSignature"; return make(s); }, true,
       "issuer certificate does not assert the cA basic constraint"},
      {"issuer without keyCertSign", [] { CertSpec s = ee(); s.ca = true; s.key_usage = "cRLSign"; return make(s); }, true,
       "CA certificate does not assert keyCertSign"},
      {"end entity without digitalSignature", [] { CertSpec s = ee(); s.key_usage = "nonRepudiation"; return make(s); },
       false, "signing certificate does not assert digitalSignature"},
      {"no extKeyUsage", [] { CertSpec s = ee(); s.eku = "-"; return make(s); }, false,
       "end-entity certificate has no Extended Key Usage extension"},
      {"undecodable extKeyUsage", [] { CertSpec s = ee(); s.eku = "-"; s.extra = {Ext{"2.5.29.37", false, {0x30, 0x05}}};
         // The bytes 0x30 0x05 announce a sequence of five bytes and then stop. A value that
         // cannot be decoded is expected to give the same message as an absent extension.
         return make(s); }, false, "end-entity certificate has no Extended Key Usage extension"},
      {"empty extKeyUsage", [] { CertSpec s = ee(); s.eku = "-"; s.extra = {Ext{"2.5.29.37", false, seq({})}};
         // Here the sequence decodes but lists no purpose, which has a message of its own.
         return make(s); }, false, "end-entity certificate has an empty Extended Key Usage extension"},
      {"anyExtendedKeyUsage", [] { CertSpec s = ee(); s.eku = "anyExtendedKeyUsage,emailProtection"; return make(s); },
       false, "end-entity certificate carries anyExtendedKeyUsage"},
      {"time-stamping mixed", [] { CertSpec s = ee(); s.eku = "timeStamping,emailProtection"; return make(s); }, false,
       "certificate mixes time-stamping or OCSP signing with another purpose"},
      {"time-stamping alone", [] { CertSpec s = ee(); s.eku = "critical,timeStamping"; return make(s); }, false, nullptr},
      {"issuer without extKeyUsage", [] { return intermediate(ca()); }, true, nullptr},
      // A repeated extension: the first one counts.
      {"second extKeyUsage ignored",
       [] { CertSpec s = ee(); s.extra = {Ext{"2.5.29.37", false, seq({oid("2.5.29.37.0")})}}; return make(s); }, false,
       nullptr},
      {"second keyUsage ignored",
       [] { CertSpec s = ee(); s.key_usage = "keyAgreement"; s.extra = {Ext{"2.5.29.15", true, tlv(0x03, {0x07, 0x80})}};
         // The added bits, seven unused and 0x80, assert digitalSignature. The refusal shows that
         // this later copy does not make up for the keyAgreement in the first.
         return make(s); }, false, "signing certificate does not assert digitalSignature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Cert cert = c.make_cert();
    // A fatal assertion leaves the whole test, so the cases after a failing one do not run.
    ASSERT_NE(cert.get(), nullptr);
    auto got = check_certificate_profile(cert.get(), c.is_issuer);
    if (c.message == nullptr) {
      // The streamed message is evaluated only if the assertion fails, which is when got holds a
      // value.
      EXPECT_FALSE(got.has_value()) << *got;
    } else {
      // Must be fatal, because the next line dereferences got.
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.message);
    }
  }
}

// Identifiers are rendered by our own reader where it can; the text must be
// the library's, arcs past 64 bits included.
TEST(OidText, SameTextAsTheLibrary) {
  // The values sit on encoding limits. The first two arcs share one number, 40 times the first
  // plus the second: 2.47 gives 127, the largest that fits one byte, and 2.999 gives 1079, which
  // needs two. The arcs ending in 615 and 616 are the last 64-bit value and the one after it.
  for (const char* dotted : {"1.2.840.10045.4.3.2", "2.5.29.19", "1.3.6.1.4.1.62558.2.1", "0.9.2342.19200300.100.1.1",
                             "2.999.1", "2.25.329800735698586629295641978511506172918", "1.2.18446744073709551615",
                             "1.2.18446744073709551616", "0.0", "2.47"}) {
    SCOPED_TRACE(dotted);
    ASN1_OBJECT* obj = OBJ_txt2obj(dotted, 1);
    ASSERT_NE(obj, nullptr);
    char buf[256];
    // The final 1 asks for digits; otherwise the library would return a name for identifiers it
    // knows, such as 2.5.29.19.
    ASSERT_GT(OBJ_obj2txt(buf, sizeof buf, obj, 1), 0);
    EXPECT_EQ(quillmar::trust::oid_text(obj), std::string(buf));
    // Comparing with the literal as well ties the result to the input, not just to what the
    // library prints.
    EXPECT_EQ(quillmar::trust::oid_text(obj), std::string(dotted));
    ASN1_OBJECT_free(obj);
  }
}

/*
 * Judges a certificate against a fixed list of rules and answers with the message of the first one
 * broken, or with nothing when it conforms. check_certificate_profile answers from a memo where it
 * can and otherwise runs judge_profile, which goes from algorithms and key through version and
 * extensions to the rules that differ between issuers and end entities. The extension readers look
 * at the first extension with an OID and treat an undecodable value like an absent one. Since the
 * first failure wins, reordering the checks changes which message a certificate with several
 * faults gets.
 */
#include "trust/profile.hpp"

#include <algorithm>
#include <array>

#include "crypto/cert_memo.hpp"
#include "trust/cert.hpp"
#include "common/der.hpp"
#include "trust/ext.hpp"
#include "trust/oids.hpp"

namespace quillmar::trust {
namespace {

// These texts are returned as views and kept in the memo by check_certificate_profile, so their
// storage must last as long as the program; string literals do.
constexpr std::string_view kSigAlgOutside = "certificate signature algorithm is outside the C2PA allow list";
constexpr std::string_view kKeyAlgOutside = "certificate public key algorithm is outside the C2PA allow list";
constexpr std::string_view kEcCurve = "EC public key does not use prime256v1, secp384r1 or secp521r1";
constexpr std::string_view kRsaUnusedBits = "RSA public key bit string has unused bits";
constexpr std::string_view kRsaMalformed = "RSA public key is malformed";
constexpr std::string_view kRsaShort = "RSA modulus is shorter than 2048 bits";
constexpr std::string_view kSigAlgMismatch = "certificate signature algorithm does not match its TBSCertificate";
constexpr std::string_view kNotV3 = "certificate is not X.509 v3";
constexpr std::string_view kUniqueIds = "certificate carries an issuerUniqueID or subjectUniqueID";
constexpr std::string_view kNoAki = "certificate is not self-signed and has no Authority Key Identifier";
constexpr std::string_view kCriticalExt = "certificate carries an unrecognized critical extension";
constexpr std::string_view kCaNoSki = "CA certificate has no Subject Key Identifier";
constexpr std::string_view kNoKeyUsage = "certificate has no Key Usage extension";
constexpr std::string_view kKeyCertSignNoCa = "certificate asserts keyCertSign without the cA basic constraint";
constexpr std::string_view kIssuerNoCa = "issuer certificate does not assert the cA basic constraint";
constexpr std::string_view kIssuerNoKeyCertSign = "CA certificate does not assert keyCertSign";
constexpr std::string_view kSignerCa = "signing certificate asserts the cA basic constraint";
constexpr std::string_view kSignerNoDigitalSignature = "signing certificate does not assert digitalSignature";
constexpr std::string_view kEkuMissing = "end-entity certificate has no Extended Key Usage extension";
constexpr std::string_view kEkuEmpty = "end-entity certificate has an empty Extended Key Usage extension";
constexpr std::string_view kEkuAny = "end-entity certificate carries anyExtendedKeyUsage";
constexpr std::string_view kEkuMixed = "certificate mixes time-stamping or OCSP signing with another purpose";

// Consulted only for extensions marked critical; an unlisted one that is not critical passes.
// Adding an OID here makes certificates that mark it critical acceptable, so its meaning should be
// honoured elsewhere first.
constexpr std::array<std::string_view, 10> kRecognizedExtensions = {
    oids::kSubjectKeyIdentifier, oids::kKeyUsage,           oids::kSubjectAltName,
    oids::kBasicConstraints,     oids::kNameConstraints,    oids::kCertificatePolicies,
    oids::kAuthorityKeyIdentifier, oids::kPolicyConstraints, oids::kExtKeyUsage,
    oids::kInhibitAnyPolicy};

// Bits count from the most significant bit of the first octet. A key usage octet of 0x06 has bits
// 5 and 6 set, so it asserts keyCertSign but not digitalSignature, which would need 0x80.
constexpr int kDigitalSignatureBit = 0;
constexpr int kKeyCertSignBit = 5;

std::optional<std::string_view> check_signature_algorithm(const X509* cert) {
  const ASN1_BIT_STRING* sig = nullptr;
  const X509_ALGOR* alg = nullptr;
  X509_get0_signature(&sig, &alg, cert);
  if (!alg) return kSigAlgOutside;
  const ASN1_OBJECT* obj = nullptr;
  X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
  const std::string oid = oid_text(obj);
  // The PSS OID alone does not name the hash or salt, so its parameters are read as well, and the
  // reader's own message becomes the result when they do not pass.
  if (oid == oids::kRsassaPss) {
    std::string_view problem;
    if (!read_pss_params(alg, &problem)) return problem;
    return std::nullopt;
  }
  for (auto allowed : {oids::kEcdsaSha256, oids::kEcdsaSha384, oids::kEcdsaSha512, oids::kSha256WithRsa,
                       oids::kSha384WithRsa, oids::kSha512WithRsa, oids::kEd25519})
    if (oid == allowed) return std::nullopt;
  return kSigAlgOutside;
}

std::optional<std::string_view> check_public_key(const X509* cert) {
  ASN1_OBJECT* obj = nullptr;
  const unsigned char* pk = nullptr;
  int pk_len = 0;
  X509_ALGOR* alg = nullptr;
  // The pointers received here are borrowed from the certificate, so nothing is freed and they
  // must not outlive it.
  if (X509_PUBKEY_get0_param(&obj, &pk, &pk_len, &alg, X509_get_X509_PUBKEY(cert)) != 1) return kKeyAlgOutside;
  const std::string oid = oid_text(obj);
  if (oid == oids::kEcPublicKey) {
    int ptype = 0;
    const void* pval = nullptr;
    X509_ALGOR_get0(nullptr, &ptype, &pval, alg);
    // The curve must be given as an OID. Missing parameters or a curve spelled out in full end
    // with the same message as a curve outside the list.
    if (ptype != V_ASN1_OBJECT || !pval) return kEcCurve;
    const std::string curve = oid_text(static_cast<const ASN1_OBJECT*>(pval));
    if (curve != oids::kP256 && curve != oids::kP384 && curve != oids::kP521) return kEcCurve;
    return std::nullopt;
  }
  if (oid == oids::kRsaEncryption || oid == oids::kRsassaPss) {
    const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(cert);
    // The low three bits of flags hold the unused-bit count, but they mean something only when
    // ASN1_STRING_FLAG_BITS_LEFT is set, hence the double test.
    if (!bits || ((bits->flags & ASN1_STRING_FLAG_BITS_LEFT) && (bits->flags & 0x07))) return kRsaUnusedBits;
    if (!pk || pk_len <= 0) return kRsaMalformed;
    // RSAPublicKey ::= SEQUENCE { modulus INTEGER, publicExponent INTEGER }
    ByteReader r(Bytes(pk, static_cast<std::size_t>(pk_len)));
    der::Tlv seq, n, e;
    // The reader must be empty afterwards, so bytes trailing the key sequence make it malformed;
    // the same holds below for anything after the exponent.
    if (!der::read_tagged(r, der::kTagSequence, seq, der::kStrict) || !r.empty()) return kRsaMalformed;
    ByteReader in(seq.content);
    if (!der::read_tagged(in, der::kTagInteger, n, der::kStrict) ||
        !der::read_tagged(in, der::kTagInteger, e, der::kStrict) || !in.empty() || n.content.empty() ||
        e.content.empty())
      return kRsaMalformed;
    // Leading zero octets, such as the DER sign octet, do not count towards the size. A usual
    // 2048-bit modulus has 257 octets starting with 00: i becomes 1, the next octet gives 8 bits
    // and the other 255 give 2040, together 2048. With 256 octets starting 7F the sum is 7 + 2040
    // = 2047, which is too short.
    std::size_t i = 0;
    while (i < n.content.size() && n.content[i] == 0) ++i;
    // A modulus of zeros only has no leading octet to measure; without this return the next read
    // would run past the end.
    if (i == n.content.size()) return kRsaShort;
    unsigned top_bits = 0;
    for (std::uint8_t b = n.content[i]; b != 0; b >>= 1) ++top_bits;
    const std::uint64_t bit_len = top_bits + 8ull * (n.content.size() - i - 1);
    if (bit_len < 2048) return kRsaShort;
    return std::nullopt;
  }
  if (oid == oids::kEd25519) return std::nullopt;
  return kKeyAlgOutside;
}

UniquePtr<ASN1_BIT_STRING> first_key_usage(const X509* cert) {
  auto v = first_extension_value(cert, oids::kKeyUsage);
  if (!v) return nullptr;
  return decode_all(*v, d2i_ASN1_BIT_STRING);
}

// A missing or undecodable extension gives false, and so does a bit string too short to hold the
// bit, which OpenSSL reads as 0.
bool key_usage_bit(const X509* cert, int bit) {
  auto ku = first_key_usage(cert);
  return ku && ASN1_BIT_STRING_get_bit(ku.get(), bit) == 1;
}

}  // namespace

// Looks at presence alone and never decodes the value, so an extension can be present here while
// the asserts_ functions still answer false.
bool has_extension(const X509* cert, std::string_view oid) { return first_extension(cert, oid) != nullptr; }

bool asserts_ca_constraint(const X509* cert) {
  auto bc = first_basic_constraints(cert, oids::kBasicConstraints);
  return bc && bc->ca != 0;
}
bool asserts_key_cert_sign(const X509* cert) { return key_usage_bit(cert, kKeyCertSignBit); }
bool asserts_digital_signature(const X509* cert) { return key_usage_bit(cert, kDigitalSignatureBit); }

// An empty list and no list are different answers: check_eku_profile reports the first as empty
// and the second as missing. Repeated purposes stay in the list, which matters to its size test.
std::optional<std::vector<std::string>> certificate_ekus(const X509* cert) {
  auto v = first_extension_value(cert, oids::kExtKeyUsage);
  if (!v) return std::nullopt;
  auto eku = decode_all(*v, d2i_EXTENDED_KEY_USAGE);
  if (!eku) return std::nullopt;
  std::vector<std::string> out;
  for (int i = 0; i < sk_ASN1_OBJECT_num(eku.get()); ++i) out.push_back(oid_text(sk_ASN1_OBJECT_value(eku.get(), i)));
  return out;
}

std::optional<std::string_view> check_critical_extensions(const X509* cert) {
  const int n = X509_get_ext_count(cert);
  for (int i = 0; i < n; ++i) {
    X509_EXTENSION* e = X509_get_ext(cert, i);
    if (!e || X509_EXTENSION_get_critical(e) <= 0) continue;
    const std::string oid = oid_text(X509_EXTENSION_get_object(e));
    if (std::find(kRecognizedExtensions.begin(), kRecognizedExtensions.end(), oid) == kRecognizedExtensions.end())
      return kCriticalExt;
  }
  return std::nullopt;
}

std::optional<std::string_view> check_eku_profile(const X509* cert) {
  auto ekus = certificate_ekus(cert);
  if (!ekus) return kEkuMissing;
  if (ekus->empty()) return kEkuEmpty;
  auto holds = [&](std::string_view o) { return std::find(ekus->begin(), ekus->end(), o) != ekus->end(); };
  if (holds(oids::kAnyExtendedKeyUsage)) return kEkuAny;
  // Time-stamping and OCSP signing must each stand alone. The size is compared rather than the
  // other entries, so time-stamping listed twice has size 2 and counts as mixed.
  if ((holds(oids::kTimeStamping) || holds(oids::kOcspSigning)) && ekus->size() != 1) return kEkuMixed;
  return std::nullopt;
}

namespace {

// The uncached judgement. Rules common to both roles come first, and the last part splits on
// is_issuer.
std::optional<std::string_view> judge_profile(const X509* cert, bool is_issuer) {
  if (!cert) return kSigAlgOutside;
  if (auto m = check_signature_algorithm(cert)) return m;
  if (auto m = check_public_key(cert)) return m;

  const ASN1_BIT_STRING* sig = nullptr;
  const X509_ALGOR* outer = nullptr;
  X509_get0_signature(&sig, &outer, cert);
  // The outer algorithm lies outside the signed bytes, while the inner one is covered by the
  // signature. Comparing whole encodings takes in the parameters too, so the same OID with a NULL
  // on one side and nothing on the other is a mismatch.
  auto outer_der = i2d_bytes(outer, i2d_X509_ALGOR);
  auto inner_der = i2d_bytes(X509_get0_tbs_sigalg(cert), i2d_X509_ALGOR);
  if (!outer_der || !inner_der || *outer_der != *inner_der) return kSigAlgMismatch;

  if (X509_get_version(cert) != X509_VERSION_3) return kNotV3;

  const ASN1_BIT_STRING* iuid = nullptr;
  const ASN1_BIT_STRING* suid = nullptr;
  X509_get0_uids(cert, &iuid, &suid);
  if (iuid || suid) return kUniqueIds;

  // Self-signed is judged here by equal issuer and subject names; no signature is verified.
  if (!names_equal_der(X509_get_issuer_name(cert), X509_get_subject_name(cert)) &&
      !has_extension(cert, oids::kAuthorityKeyIdentifier))
    return kNoAki;

  if (auto m = check_critical_extensions(cert)) return m;

  const bool ca = asserts_ca_constraint(cert);
  if (ca && !has_extension(cert, oids::kSubjectKeyIdentifier)) return kCaNoSki;
  // A key usage that is present but undecodable gets past this line, then fails below as asserting
  // neither keyCertSign nor digitalSignature.
  if (!has_extension(cert, oids::kKeyUsage)) return kNoKeyUsage;
  const bool key_cert_sign = asserts_key_cert_sign(cert);
  // Applies to both roles, so an issuer with keyCertSign but no cA gets this message, and
  // kIssuerNoCa is left for issuers that assert neither.
  if (key_cert_sign && !ca) return kKeyCertSignNoCa;

  if (is_issuer) {
    if (!ca) return kIssuerNoCa;
    if (!key_cert_sign) return kIssuerNoKeyCertSign;
    return std::nullopt;
  }
  // An end entity must not be a CA, so no certificate conforms in both roles.
  if (ca) return kSignerCa;
  if (!asserts_digital_signature(cert)) return kSignerNoDigitalSignature;
  return check_eku_profile(cert);
}

}  // namespace

// The same certificates come back on every call (signer, time-stamp and OCSP
// paths); the outcome depends on the certificate alone, so the memo keeps it.
std::optional<std::string_view> check_certificate_profile(const X509* cert, bool is_issuer) {
  if (!cert) return kSigAlgOutside;
  // The role changes the outcome for the same certificate, so each role has its own slot: a
  // conforming CA passes as an issuer and fails as a signer with kSignerCa.
  const int slot = is_issuer ? 1 : 0;
  if (const crypto::CertificateFacts* facts = crypto::certificate_facts(cert))
    if (facts->profile[slot]) return *facts->profile[slot];
  const auto outcome = judge_profile(cert, is_issuer);
  // The facts are looked up again instead of holding the earlier pointer across judge_profile, so
  // nothing relies on it staying valid. Without facts the outcome is returned but not kept.
  if (crypto::CertificateFacts* facts = crypto::certificate_facts(cert)) facts->profile[slot] = outcome;
  return outcome;
}

}  // namespace quillmar::trust

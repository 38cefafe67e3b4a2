/*
 * Works out what an OCSP response says about one certificate: good, revoked or unusable. The
 * response bytes are first parsed into views, then a ResponderSearch looks for a certificate that
 * signed the response and may speak for the issuer, and the single responses naming the
 * certificate are judged against the signing and validation times and merged into one status.
 * Parsing proves nothing about the signature, so a status may be used just after the search has
 * succeeded for the same issuer. Parsed responses and certificate facts point into the caller's
 * buffers, which must outlive them. Malformed input ends in nullopt, false or Unusable, while a
 * failing SHA-1 computation throws.
 */
#include "trust/ocsp.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <new>
#include <cstring>
#include <ctime>
#include <memory>

#include "common/der.hpp"
#include "crypto/cert_memo.hpp"
#include "crypto/signature.hpp"
#include "trust/cert.hpp"
#include "trust/ocsp_internal.hpp"

namespace quillmar::trust {

using namespace ocsp_detail;

namespace {

// The empty test keeps memcmp from being called with the null pointers that empty views may carry.
bool equal_bytes(Bytes a, Bytes b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

// Reads exactly one element of `tag` that fills `data`.
bool read_exactly_one(Bytes data, std::uint8_t tag, Bytes& content) {
  // Without the at_end test, bytes appended after the element would be accepted unnoticed.
  DerCursor c(data);
  return c.read_tagged(tag, content) && c.at_end();
}

// Fetched once: an implicit fetch on every verification costs more than the
// signature check itself for small inputs.
const EVP_MD* md_for_choice(int choice) {
  // The numbers are internal choices made by verify_with_facts and by callers of the two public
  // verify functions: 0, 1 and 2 stand for SHA-256, SHA-384 and SHA-512. Another number gives
  // null, which those public functions turn into a failed verification.
  switch (choice) {
    case 0: return fetched_md(HashAlg::Sha256);
    case 1: return fetched_md(HashAlg::Sha384);
    case 2: return fetched_md(HashAlg::Sha512);
    default: return nullptr;
  }
}

const EVP_MD* sha1_md() {
  // A function-local static, so the fetch runs once, even with several threads, and the digest is
  // kept until the process ends.
  static EVP_MD* sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  return sha1;
}

// A null md is right for Ed25519, which hashes internally; the other key types pass their digest.
// Ed25519 also works just through this one-shot call, not through update and final.
bool digest_verify(EVP_PKEY* key, const EVP_MD* md, Bytes signature, Bytes message) {
  UniquePtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  if (!ctx) return false;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) != 1) return false;
  // OpenSSL returns 0 for a bad signature and may return a negative value for other errors, so the
  // test is for exactly 1.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

bool ed25519_verify_strict(Bytes key, Bytes signature, Bytes message) {
  // A signature is 64 bytes: the 32-byte point R followed by the 32-byte scalar S. The length test
  // must come first, as first(32) below relies on it.
  if (key.size() != 32 || signature.size() != 64) return false;
  // With a small-order key, one signature can hold for many messages, so such a key is refused
  // before OpenSSL is asked, and so is a small-order R.
  if (crypto::ed25519_small_order(key) || crypto::ed25519_small_order(signature.first(32))) return false;
  UniquePtr<EVP_PKEY> pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  if (!pkey) return false;
  // OpenSSL itself refuses a non-canonical S.
  return digest_verify(pkey.get(), nullptr, signature, message);
}

}  // namespace

// ---------------------------------------------------------------------------
// DER cursor

std::optional<std::uint8_t> DerCursor::peek_tag() const {
  // At the end of the data the result is nullopt, which equals no tag, so callers can test for an
  // optional element without checking at_end first.
  std::uint8_t tag = 0;
  if (!r_.peek_u8(tag)) return std::nullopt;
  return tag;
}

// The outputs are written after the element has been read whole, so a failure leaves them as they
// were. `content` excludes the tag and length, `whole` includes them.
bool DerCursor::read_any(std::uint8_t& tag, Bytes& content, Bytes* whole) {
  der::Tlv t;
  if (!der::read_tlv(r_, t, kRules)) return false;
  tag = t.tag;
  content = t.content;
  if (whole != nullptr) *whole = t.whole;
  return true;
}

bool DerCursor::peek_element(Bytes& whole) const {
  // Reading from a copy leaves this cursor in place. Callers peek the whole element first and then
  // read it, to get both the bytes that are signed or hashed and the content to descend into.
  ByteReader c = r_;
  der::Tlv t;
  if (!der::read_tlv(c, t, kRules)) return false;
  whole = t.whole;
  return true;
}

// On a wrong tag the cursor has already moved past the element, though `content` is untouched. An
// optional element must therefore be tested with peek_tag before this is called.
bool DerCursor::read_tagged(std::uint8_t tag, Bytes& content) {
  std::uint8_t got = 0;
  Bytes c;
  if (!read_any(got, c)) return false;
  if (got != tag) return false;
  content = c;
  return true;
}

bool DerCursor::read_enumerated(std::uint8_t& first_byte) {
  Bytes c;
  // 0x0A is the ENUMERATED tag. Empty content fails here, which makes reading c[0] valid.
  if (!read_tagged(0x0A, c) || c.empty()) return false;
  first_byte = c[0];
  return true;
}

bool DerCursor::read_bit_string(Bytes& bits) {
  Bytes c;
  // The first content byte of a BIT STRING counts the unused bits at its end. It must be 0 here
  // and is dropped: content 00 AB CD yields AB CD.
  if (!read_tagged(0x03, c) || c.empty() || c[0] != 0) return false;
  bits = c.subspan(1);
  return true;
}

// Yields the encoded content without tag and length, the form that oid_equals is given throughout.
bool DerCursor::read_object_identifier(Bytes& content) {
  Bytes c;
  // The lower bound still admits the shortest identifier needed here, Ed25519's, whose content is
  // the three bytes 2B 65 70.
  if (!read_tagged(0x06, c) || c.size() < 3 || c.size() > 39) return false;
  if (!oid_to_text(c)) return false;
  content = c;
  return true;
}

std::optional<std::string> oid_to_text(Bytes content) { return der::oid_to_text(content); }

// The element is consumed even when its content is no valid time, so callers give up on nullopt
// instead of trying another reading.
std::optional<OcspTime> parse_generalized_time(DerCursor& cur) {
  Bytes c;
  if (!cur.read_tagged(der::kTagGeneralizedTime, c)) return std::nullopt;
  auto t = der::parse_generalized_time(c);
  if (!t) return std::nullopt;
  return t->seconds;
}

// ---------------------------------------------------------------------------
// Certificates

namespace ocsp_detail {

// Reads the same bytes twice. OpenSSL supplies the key object, extensions and validity; the cursor
// supplies the exact slices that signatures and hashes are computed over. Either reading failing
// rejects the certificate. The Bytes members of the result point into `der`, while x509 is owned.
std::optional<CertFacts> decode_cert(Bytes der) {
  if (der.empty() || der.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
  CertFacts f;
  // The exact decoder has to take the full input, and the length bound above keeps the size within
  // a signed 32-bit length.
  f.x509.reset(crypto::decode_x509_exact(der).release());
  if (!f.x509) return std::nullopt;
  f.der = der;

  Bytes cert, tbs_content, sig_alg;
  DerCursor outer(der);
  if (!outer.read_sequence(cert) || !outer.at_end()) return std::nullopt;
  DerCursor c(cert);
  // The issuer's signature covers the tag and length of this element too, so the whole of it is
  // kept beside its content.
  if (!c.peek_element(f.tbs) || !c.read_sequence(tbs_content)) return std::nullopt;
  if (!c.read_sequence(sig_alg)) return std::nullopt;
  {
    DerCursor a(sig_alg);
    if (!a.read_object_identifier(f.sig_alg_oid)) return std::nullopt;
  }
  // The unused-bits byte stays in front. A certificate with an odd count there still decodes, and
  // cert_signature_bits refuses it when its signature is needed.
  if (!c.read_tagged(0x03, f.signature) || f.signature.empty()) return std::nullopt;

  DerCursor t(tbs_content);
  // The version is an optional [0] element, left out in version 1 certificates, so the serial
  // number may come first.
  if (t.peek_tag() == 0xA0) {
    Bytes skip;
    if (!t.read_context_constructed(0, skip)) return std::nullopt;
  }
  Bytes skip;
  // The serial is kept as encoded, including a leading zero byte; the comparison in
  // ocsp_match_single_response strips such zeros.
  if (!t.read_tagged(0x02, f.serial)) return std::nullopt;
  if (!t.read_sequence(skip)) return std::nullopt;  // signature
  if (!t.read_sequence(skip)) return std::nullopt;  // issuer
  if (!t.read_sequence(skip)) return std::nullopt;  // validity
  // The subject is kept with its header, because a CertID's name hash and a by-name responder ID
  // both refer to the complete Name element.
  if (!t.peek_element(f.subject_name) || !t.read_sequence(skip)) return std::nullopt;
  Bytes spki_content, spki_alg, bits;
  if (!t.peek_element(f.spki) || !t.read_sequence(spki_content)) return std::nullopt;
  DerCursor s(spki_content);
  if (!s.read_sequence(spki_alg) || !s.read_tagged(0x03, bits) || bits.empty()) return std::nullopt;
  // A key with unused bits does not fail the decode. It clears this flag, and the signature and
  // key-hash checks test it before using key_bits.
  f.key_bits_whole = bits[0] == 0;
  f.key_bits = bits.subspan(1);
  DerCursor a(spki_alg);
  if (!a.read_object_identifier(f.spki_alg_oid)) return std::nullopt;
  // Parameters are optional: Ed25519 keys have none, while EC keys name their curve here, which
  // verify_with_facts reads later.
  if (!a.at_end()) {
    Bytes params;
    if (!a.peek_element(params)) return std::nullopt;
    f.spki_alg_params = params;
  }

  auto nb = certificate_not_before(f.x509.get());
  auto na = certificate_not_after(f.x509.get());
  if (!nb || !na) return std::nullopt;
  f.not_before = *nb;
  f.not_after = *na;
  return f;
}

std::optional<Bytes> cert_signature_bits(const CertFacts& c) {
  // An absent value means the signature is not a whole number of bytes and cannot be checked.
  if (c.signature.empty() || c.signature[0] != 0) return std::nullopt;
  return c.signature.subspan(1);
}

// Both ends count as valid, so a time equal to not_after still passes.
bool valid_at(const CertFacts& c, OcspTime t) { return c.not_before <= t && t <= c.not_after; }

}  // namespace ocsp_detail

// ---------------------------------------------------------------------------
// Digests and signature primitives

ByteVec sha1_digest(Bytes data) {
  ByteVec out(20);
  unsigned int len = 0;
  // Throwing keeps a digest that could not be computed from being taken for one that merely
  // differs.
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, sha1_md(), nullptr) != 1 || len != 20)
    throw std::bad_alloc();
  return out;
}

// The expected length is compared before hashing, so a value of the wrong size costs no digest and
// leaves `digest` empty, which the final line reports as no match. An unlisted hash algorithm
// never matches.
bool hash_matches(Bytes hash_oid, Bytes data, Bytes expected) {
  std::optional<ByteVec> digest;
  std::size_t want = 0;
  if (oid_equals(hash_oid, oid::kSha1)) {
    want = 20;
    if (expected.size() == want) digest = sha1_digest(data);
  } else if (oid_equals(hash_oid, oid::kSha256)) {
    want = 32;
    if (expected.size() == want) digest = digest_of("sha256", data);
  } else if (oid_equals(hash_oid, oid::kSha384)) {
    want = 48;
    if (expected.size() == want) digest = digest_of("sha384", data);
  } else if (oid_equals(hash_oid, oid::kSha512)) {
    want = 64;
    if (expected.size() == want) digest = digest_of("sha512", data);
  } else {
    return false;
  }
  return digest && equal_bytes(*digest, expected);
}

// Curve and digest are chosen independently, so a P-384 key with SHA-256 is accepted. The
// signature is the DER pair of r and s, not their plain concatenation.
bool ecdsa_verify_by_curve(Bytes curve_oid, int digest_choice, Bytes sec1_point, Bytes der_signature, Bytes message) {
  const EVP_MD* md = md_for_choice(digest_choice);
  if (md == nullptr || sec1_point.empty() || der_signature.empty()) return false;
  UniquePtr<EVP_PKEY> key = crypto::ec_public_key(curve_oid, sec1_point);
  return key && digest_verify(key.get(), md, der_signature, message);
}

bool rsa_verify_by_hash(int digest_choice, Bytes pkcs1_public_key, Bytes signature, Bytes message) {
  const EVP_MD* md = md_for_choice(digest_choice);
  // An empty key or one of 2^28 bytes or more is refused before it reaches the decoder.
  if (md == nullptr || pkcs1_public_key.empty() || pkcs1_public_key.size() >= (std::size_t{1} << 28)) return false;
  UniquePtr<EVP_PKEY> key = d2i_exact(pkcs1_public_key, d2i_rsa_public_key);
  if (!key) return false;
  // The cost of an RSA check grows with the modulus, so larger keys are turned away before the
  // signature is touched.
  if (EVP_PKEY_get_bits(key.get()) > 4096) return false;
  return digest_verify(key.get(), md, signature, message);
}

namespace {

// The key's own algorithm picks the branch, and for RSA and EC keys the signature algorithm must
// fit it. An RSA key with ecdsa-with-SHA256 leaves choice at -1 and fails without any arithmetic.
bool verify_with_facts(const CertFacts& c, Bytes sig_alg_oid, Bytes signature, Bytes signed_bytes) {
  if (!c.key_bits_whole) return false;
  if (oid_equals(c.spki_alg_oid, oid::kEd25519)) return ed25519_verify_strict(c.key_bits, signature, signed_bytes);
  if (oid_equals(c.spki_alg_oid, oid::kRsaEncryption)) {
    int choice = -1;
    if (oid_equals(sig_alg_oid, oid::kSha256WithRsa)) choice = 0;
    else if (oid_equals(sig_alg_oid, oid::kSha384WithRsa)) choice = 1;
    else if (oid_equals(sig_alg_oid, oid::kSha512WithRsa)) choice = 2;
    return choice >= 0 && rsa_verify_by_hash(choice, c.key_bits, signature, signed_bytes);
  }
  if (oid_equals(c.spki_alg_oid, oid::kEcPublicKey)) {
    int choice = -1;
    if (oid_equals(sig_alg_oid, oid::kEcdsaSha256)) choice = 0;
    else if (oid_equals(sig_alg_oid, oid::kEcdsaSha384)) choice = 1;
    else if (oid_equals(sig_alg_oid, oid::kEcdsaSha512)) choice = 2;
    if (choice < 0 || !c.spki_alg_params) return false;
    DerCursor p(*c.spki_alg_params);
    Bytes curve;
    // Parameters spelling out a curve instead of naming it are a SEQUENCE, not an object
    // identifier, and fail here.
    if (!p.read_object_identifier(curve)) return false;
    if (!oid_equals(curve, oid::kP256) && !oid_equals(curve, oid::kP384) && !oid_equals(curve, oid::kP521)) return false;
    // The certificate decoder has already read this SEC 1 point on this curve;
    // importing it again is the costly part of a verification.
    EVP_PKEY* key = X509_get0_pubkey(c.x509.get());
    // The key is borrowed from the certificate object, which keeps ownership, so it must not be
    // freed here.
    if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC || signature.empty()) return false;
    return digest_verify(key, md_for_choice(choice), signature, signed_bytes);
  }
  return false;
}

}  // namespace

// Decodes the certificate on each call. Code that already holds CertFacts goes through
// verify_with_facts and saves that work.
bool verify_with_spki(Bytes cert_der, Bytes sig_alg_oid, Bytes signature, Bytes signed_bytes) {
  auto c = decode_cert(cert_der);
  return c && verify_with_facts(*c, sig_alg_oid, signature, signed_bytes);
}

// ---------------------------------------------------------------------------
// Statuses

CrlReason crl_reason_from_value(std::uint8_t value) {
  // The index is the CRLReason number of RFC 5280, so the order must not change. Number 7 is not
  // assigned there and is listed as Other.
  static constexpr CrlReasonCode kByValue[] = {
      CrlReasonCode::Unspecified,     CrlReasonCode::KeyCompromise,      CrlReasonCode::CaCompromise,
      CrlReasonCode::AffiliationChanged, CrlReasonCode::Superseded,      CrlReasonCode::CessationOfOperation,
      CrlReasonCode::CertificateHold, CrlReasonCode::Other,              CrlReasonCode::RemoveFromCrl,
      CrlReasonCode::PrivilegeWithdrawn, CrlReasonCode::AaCompromise,
  };
  // Numbers past the table also become Other, but the raw value is kept: 12 gives code Other with
  // raw 12.
  const CrlReasonCode code = value < std::size(kByValue) ? kByValue[value] : CrlReasonCode::Other;
  return CrlReason{code, value};
}

namespace {

// This reason lifts an earlier hold, so a "revoked" status carrying it means the certificate is
// usable again; normalised turns it into good.
bool removed_from_crl(const OcspStatus& s) {
  return s.is_revoked() && s.reason && s.reason->code == CrlReasonCode::RemoveFromCrl;
}

OcspStatus normalised(const OcspStatus& s) {
  if (removed_from_crl(s)) return OcspStatus::good();
  return s;
}

// An unknown status is not decisive, so in a merge it weighs no more than an unusable one.
bool decisive(const OcspStatus& s) { return s.is_good() || s.is_revoked(); }

// -1 when a's reason sorts first, 1 when b's does, 0 on a tie.
int compare_reasons(const std::optional<CrlReason>& a, const std::optional<CrlReason>& b) {
  if (!a && !b) return 0;
  // A missing reason sorts before any given one.
  if (!a) return -1;
  if (!b) return 1;
  if (a->code != b->code) return a->code < b->code ? -1 : 1;
  // The raw number matters just for Other, which covers several numbers; each remaining code
  // stands for a single one.
  if (a->code == CrlReasonCode::Other && a->raw != b->raw) return a->raw < b->raw ? -1 : 1;
  return 0;
}

}  // namespace

// Revoked wins over good, and good wins over no decision. Of two revocations the earlier one is
// kept: times 500 and 300 give 300. Equal times fall back on the reason order, so swapping the
// arguments does not change the verdict.
OcspStatus ocsp_merge_outcomes(const OcspStatus& a_in, const OcspStatus& b_in) {
  const OcspStatus a = normalised(a_in);
  const OcspStatus b = normalised(b_in);
  const bool da = decisive(a), db = decisive(b);
  // Unusable is the neutral starting value for folding: merged with it, a decisive status comes
  // back normalised, and anything else, unknown included, becomes Unusable.
  if (!da && !db) return OcspStatus::unusable();
  if (!da) return b;
  if (!db) return a;
  if (a.is_good() && b.is_good()) return a;
  if (a.is_good()) return b;
  if (b.is_good()) return a;
  if (a.revocation_time != b.revocation_time) return a.revocation_time < b.revocation_time ? a : b;
  return compare_reasons(a.reason, b.reason) <= 0 ? a : b;
}

// Consumes just the status element; the update times after it stay on the cursor for
// read_single_response. An unreadable status is Unusable, which differs from a well-formed answer
// of unknown.
OcspStatus parse_cert_status_and_times(DerCursor& cur) {
  std::uint8_t tag = 0;
  Bytes content;
  if (!cur.read_any(tag, content)) return OcspStatus::unusable();
  // Good is [0] and unknown is [2], both implicit NULLs and so primitive and empty. Revoked is
  // [1], a constructed element holding the time and an optional reason.
  if (tag == 0x80) return content.empty() ? OcspStatus::good() : OcspStatus::unusable();
  if (tag == 0x82) return content.empty() ? OcspStatus::unknown() : OcspStatus::unusable();
  if (tag != 0xA1) return OcspStatus::unusable();
  DerCursor r(content);
  auto when = parse_generalized_time(r);
  if (!when) return OcspStatus::unusable();
  std::optional<CrlReason> reason;
  // The reason sits in an explicit [0] box. A damaged reason spoils the whole status instead of
  // being dropped.
  if (r.peek_tag() == 0xA0) {
    Bytes reason_box;
    if (!r.read_context_constructed(0, reason_box)) return OcspStatus::unusable();
    DerCursor e(reason_box);
    std::uint8_t value = 0;
    if (!e.read_enumerated(value) || !e.at_end()) return OcspStatus::unusable();
    reason = crl_reason_from_value(value);
  }
  if (!r.at_end()) return OcspStatus::unusable();
  return OcspStatus::revoked(*when, reason);
}

// ---------------------------------------------------------------------------
// Responses

std::optional<std::vector<Bytes>> parse_response_certs(std::optional<Bytes> certs_content) {
  std::vector<Bytes> out;
  // A response without certificates is legal and gives an empty list; nullopt is kept for a
  // malformed or oversized one. The issuer may then have signed directly.
  if (!certs_content) return out;
  if (certs_content->size() < 2) return std::nullopt;
  Bytes seq;
  if (!read_exactly_one(*certs_content, 0x30, seq)) return std::nullopt;
  DerCursor c(seq);
  std::size_t total = 0;
  while (!c.at_end()) {
    // Tested before reading the next element, so a list of exactly the maximum length passes and
    // one more fails.
    if (out.size() == kOcspMaxResponseCerts) return std::nullopt;
    std::uint8_t tag = 0;
    Bytes content, whole;
    if (!c.read_any(tag, content, &whole) || tag != 0x30) return std::nullopt;
    if (whole.size() > kOcspMaxResponseCertBytes) return std::nullopt;
    total += whole.size();
    if (total > kOcspMaxResponseCertTotalBytes) return std::nullopt;
    // Views of the complete certificates are stored, header included, as decode_cert expects.
    // Whether they decode is left to the responder search.
    out.push_back(whole);
  }
  return out;
}

std::optional<ResponseData> parse_response_data(Bytes content) {
  DerCursor c(content);
  // The version has a default and is then left out, so the responder ID may be the first element.
  if (c.peek_tag() == 0xA0) {
    Bytes skip;
    if (!c.read_context_constructed(0, skip)) return std::nullopt;
  }
  ResponseData d;
  std::uint8_t tag = 0;
  Bytes rid;
  if (!c.read_any(tag, rid) || rid.size() < 2) return std::nullopt;
  if (tag == 0xA1) {
    DerCursor n(rid);
    Bytes name_content, whole;
    std::uint8_t t = 0;
    // The name is wrapped in an explicit tag. It is kept with its own header so that it compares
    // directly with CertFacts::subject_name.
    if (!n.read_any(t, name_content, &whole) || t != 0x30 || !n.at_end()) return std::nullopt;
    d.responder = {ResponderId::Kind::ByName, whole};
  } else if (tag == 0xA2) {
    Bytes key_hash;
    if (!read_exactly_one(rid, 0x04, key_hash)) return std::nullopt;
    d.responder = {ResponderId::Kind::ByKey, key_hash};
  } else {
    return std::nullopt;
  }
  auto produced = parse_generalized_time(c);
  if (!produced) return std::nullopt;
  d.produced_at = *produced;
  // The list is stored as raw content; tile_single_responses splits it after the signature has
  // been checked. Nothing requires the end here, since optional response extensions may follow.
  if (!c.read_sequence(d.responses)) return std::nullopt;
  return d;
}

namespace {

bool responder_matches(const CertFacts& c, const ResponderId& id) {
  if (id.kind == ResponderId::Kind::ByKey) {
    // A by-key ID is the SHA-1 of the key bits without the unused-bits byte, hence exactly 20
    // bytes.
    return c.key_bits_whole && id.value.size() == 20 && equal_bytes(sha1_digest(c.key_bits), id.value);
  }
  // Names are compared byte for byte, so the same name in another string type or letter case does
  // not match.
  return equal_bytes(c.subject_name, id.value);
}

// Looks for the OCSP signing purpose itself. A certificate without the extension, or listing just
// the any-purpose identifier, does not qualify.
bool has_ocsp_signing_eku(const CertFacts& c) {
  const int idx = X509_get_ext_by_NID(c.x509.get(), NID_ext_key_usage, -1);
  if (idx < 0) return false;
  X509_EXTENSION* ext = X509_get_ext(c.x509.get(), idx);
  if (ext == nullptr) return false;
  // The decoded list is a new object owned by this pointer, whereas `ext` belongs to the
  // certificate.
  UniquePtr<EXTENDED_KEY_USAGE> eku(static_cast<EXTENDED_KEY_USAGE*>(X509V3_EXT_d2i(ext)));
  if (!eku) return false;
  for (int i = 0; i < sk_ASN1_OBJECT_num(eku.get()); ++i)
    if (OBJ_obj2nid(sk_ASN1_OBJECT_value(eku.get(), i)) == NID_OCSP_sign) return true;
  return false;
}

// Three cases are accepted: the issuer's own certificate, another certificate with the issuer's
// key, or a delegate that the issuer signed and that carries the OCSP signing purpose. The first
// two need no such purpose.
bool authorised_by_issuer(const CertFacts& candidate, const CertFacts& issuer) {
  if (equal_bytes(candidate.der, issuer.der)) return true;
  if (equal_bytes(candidate.spki, issuer.spki)) return true;
  auto sig = cert_signature_bits(candidate);
  if (!sig) return false;
  // The outcome of this signature check is remembered per pair of candidate and issuer, so the
  // result must depend on nothing but those two certificates. The purpose test therefore stays
  // outside.
  if (!crypto::memo_check(crypto::CheckKind::OcspDelegation, candidate.der, issuer.der, [&] {
        return verify_with_facts(issuer, candidate.sig_alg_oid, *sig, candidate.tbs);
      }))
    return false;
  return has_ocsp_signing_eku(candidate);
}

bool verify_candidate(const CertFacts& c, const CertFacts& issuer, const ResponderId& id, OcspTime produced_at,
                      Bytes sig_alg_oid, Bytes signature, Bytes signed_bytes) {
  // The ID comparison comes first because it is cheap and spares a signature check for
  // certificates that are not the named responder.
  if (!responder_matches(c, id)) return false;
  if (!verify_with_facts(c, sig_alg_oid, signature, signed_bytes)) return false;
  // Validity is taken at the time the response was produced, so an old response still counts after
  // its responder's certificate has expired.
  if (!valid_at(c, produced_at)) return false;
  return authorised_by_issuer(c, issuer);
}

}  // namespace

// One bad certificate does not end the search: those that fail to decode or verify are passed
// over. The issuer is tried last, as a response it signed itself need not carry its certificate.
bool verify_responder(const std::vector<Bytes>& certs, const CertFacts& issuer, const ResponderId& id,
                      OcspTime produced_at, Bytes sig_alg_oid, Bytes signature, Bytes signed_bytes) {
  for (Bytes der : certs) {
    auto c = decode_cert(der);
    if (c && verify_candidate(*c, issuer, id, produced_at, sig_alg_oid, signature, signed_bytes)) return true;
  }
  return verify_candidate(issuer, issuer, id, produced_at, sig_alg_oid, signature, signed_bytes);
}

// Checks structure, limits and the production time, not the signature. The result holds views into
// `response`.
std::optional<ParsedOcspResponse> parse_ocsp_response(Bytes response, OcspTime validation_time) {
  if (response.size() < kOcspMinResponseBytes || response.size() > kOcspMaxResponseBytes) return std::nullopt;
  Bytes outer;
  if (!read_exactly_one(response, 0x30, outer) || outer.size() < 2) return std::nullopt;
  DerCursor o(outer);
  std::uint8_t status = 0xFF;
  // Status 0 means successful; the error statuses carry no answer to read.
  if (!o.read_enumerated(status) || status != 0 || o.remaining() < 2) return std::nullopt;
  Bytes rb_box;
  if (!o.read_context_constructed(0, rb_box) || !o.at_end()) return std::nullopt;
  Bytes response_bytes;
  if (!read_exactly_one(rb_box, 0x30, response_bytes)) return std::nullopt;
  DerCursor rb(response_bytes);
  Bytes type_oid, basic_octets;
  // The basic response type is accepted and any other refused, since the octets below are parsed
  // by its layout.
  if (!rb.read_object_identifier(type_oid) || !oid_equals(type_oid, oid::kOcspBasic)) return std::nullopt;
  if (!rb.read_octet_string(basic_octets) || !rb.at_end()) return std::nullopt;
  Bytes basic;
  if (!read_exactly_one(basic_octets, 0x30, basic)) return std::nullopt;

  ParsedOcspResponse r;
  DerCursor b(basic);
  Bytes tbs, sig_alg;
  // The responder signs the whole element, header included, so it is captured before the cursor
  // enters it.
  if (!b.peek_element(r.signed_bytes) || !b.read_sequence(tbs)) return std::nullopt;
  if (!b.read_sequence(sig_alg)) return std::nullopt;
  {
    DerCursor a(sig_alg);
    if (!a.read_object_identifier(r.sig_alg_oid)) return std::nullopt;
  }
  if (!b.read_bit_string(r.signature)) return std::nullopt;
  std::optional<Bytes> certs_content;
  if (b.peek_tag() == 0xA0) {
    Bytes cc;
    if (!b.read_context_constructed(0, cc)) return std::nullopt;
    certs_content = cc;
  }
  if (!b.at_end()) return std::nullopt;

  auto certs = parse_response_certs(certs_content);
  if (!certs) return std::nullopt;
  auto data = parse_response_data(tbs);
  if (!data) return std::nullopt;
  // A response produced after the moment being judged is refused. Equality passes: produced at
  // 1000 and validated at 1000 is accepted.
  if (data->produced_at > validation_time) return std::nullopt;
  r.certs = std::move(*certs);
  r.data = *data;
  return r;
}

// The response certificates are decoded, and each one's signature over the
// response checked, at most once however many issuers ask.
struct ResponderSearch::Candidate {
  // Empty when the certificate does not decode; verified_for then skips it for every issuer.
  std::optional<CertFacts> facts;
  std::optional<bool> signs;  // its key verifies the response signature
};

ResponderSearch::ResponderSearch(const ParsedOcspResponse& r) : response_(r) {}
// Defined here because destroying the owned candidates needs the complete Candidate type.
ResponderSearch::~ResponderSearch() = default;

bool ResponderSearch::verified_for(const CertFacts& issuer) {
  const ParsedOcspResponse& r = response_;
  // Decoding waits for the first call and is not repeated. The cache is filled without a lock
  // here, so one search should stay on one thread.
  if (!decoded_) {
    decoded_ = true;
    candidates_.reserve(r.certs.size());
    for (Bytes der : r.certs) candidates_.push_back(std::make_unique<Candidate>(Candidate{decode_cert(der), {}}));
  }
  for (auto& cand : candidates_) {
    if (!cand->facts || !responder_matches(*cand->facts, r.data.responder)) continue;
    // Neither the signature nor validity at the production time depends on the issuer, so both are
    // settled once and shared. The authorisation test below does depend on it and runs for each
    // issuer.
    if (!cand->signs)
      cand->signs = verify_with_facts(*cand->facts, r.sig_alg_oid, r.signature, r.signed_bytes) &&
                    valid_at(*cand->facts, r.data.produced_at);
    if (*cand->signs && authorised_by_issuer(*cand->facts, issuer)) return true;
  }
  // The issuer may have signed the response itself. This check is not cached, but it ends at the
  // ID comparison when another responder is named.
  return verify_candidate(issuer, issuer, r.data.responder, r.data.produced_at, r.sig_alg_oid, r.signature,
                          r.signed_bytes);
}

// Establishes who signed the response, not what it says: cert_der has to decode, but it is not
// looked up among the single responses. The certificates are copied into the result.
std::optional<VerifiedOcspResponse> ocsp_parse_and_verify(Bytes response, Bytes issuer_der, Bytes cert_der,
                                                          OcspTime validation_time) {
  // Both certificates must decode; which is decoded first does not change
  // the answer, and each is decoded once.
  auto parsed = parse_ocsp_response(response, validation_time);
  if (!parsed) return std::nullopt;
  auto issuer = decode_cert(issuer_der);
  if (!issuer) return std::nullopt;
  ResponderSearch search(*parsed);
  if (!search.verified_for(*issuer) || !decode_cert(cert_der)) return std::nullopt;
  VerifiedOcspResponse v;
  v.issuer_der.assign(issuer_der.begin(), issuer_der.end());
  v.subject_der.assign(cert_der.begin(), cert_der.end());
  v.produced_at = parsed->data.produced_at;
  v.responses = parsed->data.responses;
  return v;
}

namespace {

Bytes strip_leading_zeros(Bytes b) {
  // The last byte is kept even if it is zero, so serial 0 stays 00, while 00 8F and 8F compare
  // equal.
  std::size_t i = 0;
  while (i + 1 < b.size() && b[i] == 0) ++i;
  return b.subspan(i);
}

}  // namespace

// A CertID names a certificate by the hash of its issuer's name, the hash of its issuer's key and
// its serial. All three must match, since a serial is unique just within one issuer.
bool ocsp_match_single_response(Bytes cert_id, const CertFacts& issuer, const CertFacts& cert) {
  DerCursor c(cert_id);
  Bytes alg, hash_oid, name_hash, key_hash, serial;
  if (!c.read_sequence(alg) || alg.size() < 2) return false;
  DerCursor a(alg);
  if (!a.read_object_identifier(hash_oid)) return false;
  if (!c.read_octet_string(name_hash) || !c.read_octet_string(key_hash) || !c.read_tagged(0x02, serial)) return false;
  if (!c.at_end()) return false;
  // The response chooses the hash algorithm, and both hashes use it. The name is hashed with its
  // header, the key without its unused-bits byte.
  if (!hash_matches(hash_oid, issuer.subject_name, name_hash)) return false;
  if (!issuer.key_bits_whole || !hash_matches(hash_oid, issuer.key_bits, key_hash)) return false;
  return equal_bytes(strip_leading_zeros(serial), strip_leading_zeros(cert.serial));
}

bool ocsp_match_single_response(Bytes cert_id, Bytes issuer_der, Bytes cert_der) {
  auto issuer = decode_cert(issuer_der);
  auto cert = decode_cert(cert_der);
  return issuer && cert && ocsp_match_single_response(cert_id, *issuer, *cert);
}

// Splits the list into the contents of its entries, all or nothing: one element that is not a
// SEQUENCE, or too many entries, discards the list. An empty list also fails, as it answers
// nothing.
std::optional<std::vector<Bytes>> tile_single_responses(Bytes responses) {
  if (responses.empty()) return std::nullopt;
  std::vector<Bytes> out;
  DerCursor c(responses);
  while (!c.at_end()) {
    if (out.size() == kOcspMaxSingleResponses) return std::nullopt;
    Bytes content;
    if (!c.read_sequence(content)) return std::nullopt;
    out.push_back(content);
  }
  return out;
}

// Nullopt has two meanings, told apart by `malformed`: false means the entry concerns another
// certificate and can be skipped, true means the caller must give up on the response.
std::optional<SingleResponseFacts> read_single_response(Bytes single, const CertFacts& issuer, const CertFacts& cert,
                                                        bool& malformed) {
  malformed = false;
  DerCursor c(single);
  Bytes cert_id;
  if (single.size() < 2 || !c.read_sequence(cert_id)) {
    malformed = true;
    return std::nullopt;
  }
  // Tested before the status is read, so damage later in an entry for another certificate does not
  // count.
  if (!ocsp_match_single_response(cert_id, issuer, cert)) return std::nullopt;
  SingleResponseFacts f;
  f.status = parse_cert_status_and_times(c);
  // A well-formed unknown status passes on from here; judge_single_response later makes it
  // Unusable.
  if (f.status.kind == OcspStatusKind::Unusable) {
    malformed = true;
    return std::nullopt;
  }
  auto this_update = parse_generalized_time(c);
  if (!this_update) {
    malformed = true;
    return std::nullopt;
  }
  f.this_update = *this_update;
  if (c.peek_tag() == 0xA0) {
    Bytes box;
    if (c.read_context_constructed(0, box)) {
      DerCursor n(box);
      auto next = parse_generalized_time(n);
      // A trailing byte after the time makes the element malformed.
      if (next && n.at_end()) f.next_update = *next;
    }
  }
  return f;
}

// A good answer speaks for the signature only over a signing time a verified
// time stamp attests and that the answer's window covers. A revocation is
// lasting: it stands whenever it took effect by the validation time, unless
// such a time shows the signature made before it.
OcspStatus judge_single_response(const SingleResponseFacts& f, OcspTime produced_at,
                                 std::optional<OcspTime> signing_time, OcspTime validation_time) {
  // An answer from after the validation time cannot be used, whether by its production or by the
  // start of its window. This comes before the revocation test, so it also sets aside a revoked
  // status.
  if (produced_at > validation_time || validation_time < f.this_update) return OcspStatus::unusable();
  const OcspStatus status = normalised(f.status);
  if (status.is_revoked()) {
    // The comparison is strict. With revocation at 500, signing at 400 gives good, while signing
    // at 500 falls through and is revoked once the validation time reaches 500.
    if (signing_time && *signing_time < status.revocation_time) return OcspStatus::good();
    return status.revocation_time <= validation_time ? status : OcspStatus::unusable();
  }
  if (!status.is_good() || !signing_time) return OcspStatus::unusable();
  std::optional<OcspTime> limit = f.next_update;
  if (!limit) {
    OcspTime l = 0;
    // Without a next update the window has a default length. If the addition overflows, the limit
    // stays empty and the answer is Unusable.
    if (!__builtin_add_overflow(f.this_update, kOcspDefaultValiditySeconds, &l)) limit = l;
  }
  // The end of the window is exclusive: with a limit of 900, signing at 899 is good and at 900 is
  // not.
  return limit && *signing_time < *limit ? OcspStatus::good() : OcspStatus::unusable();
}

// `search` must have been built from `parsed`; otherwise the signature would be proved for one
// response and the status read from another.
OcspStatus evaluate_parsed(const ParsedOcspResponse& parsed, ResponderSearch& search, Bytes issuer_der,
                           Bytes cert_der, std::optional<OcspTime> signing_time, OcspTime validation_time) {
  auto issuer = decode_cert(issuer_der);
  auto cert = decode_cert(cert_der);
  if (!issuer || !cert || !search.verified_for(*issuer)) return OcspStatus::unusable();
  auto singles = tile_single_responses(parsed.data.responses);
  if (!singles) return OcspStatus::unusable();

  // The neutral value of the merge, and also the result when no entry names the certificate.
  OcspStatus acc = OcspStatus::unusable();
  for (Bytes single : *singles) {
    bool malformed = false;
    auto f = read_single_response(single, *issuer, *cert, malformed);
    // Discards what has been merged so far, so a response with a good entry followed by a
    // malformed one gives Unusable.
    if (malformed) return OcspStatus::unusable();
    if (!f) continue;
    acc = ocsp_merge_outcomes(acc, judge_single_response(*f, parsed.data.produced_at, signing_time, validation_time));
  }
  return acc;
}

// Serves a single certificate. For several, ocsp_apply_response parses once and shares one search
// among them.
OcspStatus ocsp_evaluate_response(Bytes response, Bytes issuer_der, Bytes cert_der,
                                  std::optional<OcspTime> signing_time, OcspTime validation_time) {
  auto parsed = parse_ocsp_response(response, validation_time);
  if (!parsed) return OcspStatus::unusable();
  ResponderSearch search(*parsed);
  return evaluate_parsed(*parsed, search, issuer_der, cert_der, signing_time, validation_time);
}

// ---------------------------------------------------------------------------
// Stapled evidence

void ocsp_apply_response(Bytes response, const std::vector<CertificatePair>& pairs,
                         std::vector<OcspPairOutcome>& outcomes, std::optional<OcspTime> signing_time,
                         OcspTime validation_time) {
  // Entry i of `outcomes` belongs to entry i of `pairs`; what the longer list has beyond the
  // shorter is left alone.
  const std::size_t n = std::min(pairs.size(), outcomes.size());
  auto parsed = parse_ocsp_response(response, validation_time);
  std::optional<ResponderSearch> search;
  // Built once outside the loop, so certificates in the response are decoded and checked against
  // its signature once for all pairs.
  if (parsed) search.emplace(*parsed);
  for (std::size_t i = 0; i < n; ++i) {
    const OcspStatus s = parsed ? evaluate_parsed(*parsed, *search, pairs[i].issuer, pairs[i].certificate,
                                                  signing_time, validation_time)
                                : OcspStatus::unusable();
    // Records that some response was good for this pair, which the merged status no longer shows
    // when another response says revoked.
    if (ocsp_merge_outcomes(OcspStatus::unusable(), s).is_good()) outcomes[i].good_seen = true;
    // Outcomes build up over successive calls. A response that does not parse adds Unusable, which
    // cannot displace an earlier good or revoked.
    outcomes[i].status = ocsp_merge_outcomes(outcomes[i].status, s);
  }
}

// Feeds each embedded response the walk hands over into the same outcomes, so a revocation in one
// outweighs a good answer in another. The return value is the walk's own and says nothing about
// the certificates' status.
bool evaluate_embedded_ocsp(Bytes cose_sign1, std::size_t max_responses, crypto::OcspEvidenceBudget& budget,
                            const std::vector<CertificatePair>& pairs, std::vector<OcspPairOutcome>& outcomes,
                            std::optional<OcspTime> signing_time, OcspTime validation_time) {
  return crypto::walk_embedded_ocsp(cose_sign1, max_responses, budget, [&](Bytes response) {
    ocsp_apply_response(response, pairs, outcomes, signing_time, validation_time);
  });
}

}  // namespace quillmar::trust

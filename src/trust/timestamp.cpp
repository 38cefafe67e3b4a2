/*
 * Decides whether a time-stamp token covers given bytes, who signed it and at what time.
 * timestamp_verify parses the token, then checks time, imprint, signed attributes, signature,
 * signer certificate and path in turn, and stops at the first failure with its code;
 * check_timestamp_token turns that into a stamped time or a categorised failure. The path is
 * judged at the token's own time, while the validation time only bounds how far ahead that may
 * lie. While a TimeStampReadingScope is open on a thread, what was read from a token is kept under
 * its bytes, so timestamp_token_info can answer without parsing again.
 */
#include "trust/timestamp.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "common/der.hpp"
#include "common/openssl.hpp"
#include "common/utf8.hpp"
#include "crypto/cert_memo.hpp"
#include "trust/cert.hpp"
#include "trust/ocsp.hpp"
#include "trust/path.hpp"
#include "trust/profile.hpp"

namespace quillmar::trust {

using namespace tsp;

namespace {

// The last instant a date-time may hold (9999-12-31T23:59:59.999999999Z).
constexpr std::int64_t kMaxUnixSeconds = 253402300799;
constexpr std::uint32_t kMaxNanos = 999'999'999;
constexpr std::string_view kExtKeyUsageOid = "2.5.29.37";
constexpr std::string_view kSubjectKeyIdOid = "2.5.29.14";

// validation time + 300 s, held at the end of the date-time range instead of
// running past it.
DateTime future_limit(const DateTime& validation_time) {
  DateTime limit = validation_time;
  // Testing against the maximum less the tolerance avoids forming a sum past the range. The
  // threshold is 253402300499: that value still adds up to exactly the maximum, and one second
  // more is held at the end.
  if (validation_time.unix_seconds > kMaxUnixSeconds - kTimeStampFutureToleranceSeconds) {
    limit.unix_seconds = kMaxUnixSeconds;
    limit.nanos = kMaxNanos;
    return limit;
  }
  limit.unix_seconds += kTimeStampFutureToleranceSeconds;
  return limit;
}

DateTime gen_time_of(const TstInfo& info) { return from_unix_seconds(info.gen_time); }

// Maps a kind to the index that ecdsa_verify_by_curve and rsa_verify_by_hash are given, so the
// order must match theirs. timestamp_verify refuses Unsupported before any signature check, so -1
// does not reach them from there.
int digest_choice(DigestKind k) {
  switch (k) {
    case DigestKind::Sha256: return 0;
    case DigestKind::Sha384: return 1;
    case DigestKind::Sha512: return 2;
    case DigestKind::Unsupported: break;
  }
  return -1;
}

const EVP_MD* md_for(DigestKind k) {
  switch (k) {
    case DigestKind::Sha256: return fetched_md(HashAlg::Sha256);
    case DigestKind::Sha384: return fetched_md(HashAlg::Sha384);
    case DigestKind::Sha512: return fetched_md(HashAlg::Sha512);
    case DigestKind::Unsupported: break;
  }
  return nullptr;
}

// First attribute of the type; none when the type repeats or the value set
// does not hold exactly one value.
const RawValue* find_signed_attribute(const std::vector<Attribute>& attrs, Bytes type) {
  const Attribute* found = nullptr;
  for (const Attribute& a : attrs) {
    if (!bytes_equal(a.attr_type, type)) continue;
    if (found != nullptr) return nullptr;
    found = &a;
  }
  if (found == nullptr || found->attr_values.size() != 1) return nullptr;
  return &found->attr_values.front();
}

// A signer identifier holds either issuer and serial number or a subject key identifier, and the
// certificate is compared on whichever is there. A certificate that does not decode matches
// nothing.
bool certificate_matches(Bytes der, const SignerIdentifier& sid) {
  UniquePtr<X509> x = crypto::decode_x509_exact(der);
  if (!x) return false;
  if (const auto* ias = std::get_if<IssuerAndSerialNumber>(&sid.value)) {
    auto issuer = issuer_name_der(x.get());
    if (!issuer) return false;
    // Issuers are compared as parsed names, so the certificate's name goes through the same parser
    // before the comparison.
    auto name = name_from_der(*issuer);
    if (!name || *name != ias->issuer) return false;
    // The serial is encoded and then stripped of tag and length, so content octets meet content
    // octets, sign octet included: serial 128 compares as 00 80.
    auto enc = i2d_bytes(X509_get0_serialNumber(x.get()), i2d_ASN1_INTEGER);
    der::Tlv t;
    return enc && der::read_single(*enc, t, der::kLenient) && bytes_equal(t.content, ias->serial);
  }
  auto value = first_extension_value(x.get(), kSubjectKeyIdOid);
  if (!value) return false;
  // The extension value is itself an encoded OCTET STRING, which must be unwrapped before its
  // octets can equal the identifier.
  auto key_id = octet_string_from_der(*value);
  return key_id && bytes_equal(*key_id, std::get<ByteVec>(sid.value));
}

// The first match wins, and entries of another certificate form are skipped. The result points
// into sd, so it must not be used after sd is gone.
const ByteVec* find_signer_certificate(const SignedData& sd, const SignerInfo& si) {
  if (!sd.certificates) return nullptr;
  for (const CertificateChoice& c : *sd.certificates)
    if (c.certificate && certificate_matches(*c.certificate, si.sid)) return &*c.certificate;
  return nullptr;
}

// Both the signer certificate and the chain entries pass through here, which lets
// collect_tsa_chain_certificates recognise the signer among them by comparing bytes.
std::optional<ByteVec> reencode_certificate(Bytes der) {
  UniquePtr<X509> x = crypto::decode_x509_exact(der);
  if (!x) return std::nullopt;
  return i2d_bytes(x.get(), i2d_X509);
}

// The subjectPublicKeyInfo pieces of a certificate the signature branches use.
struct SignerKey {
  ByteVec alg_oid;                   // content octets
  std::optional<ByteVec> curve_oid;  // parameters that are an OID
  // Borrowed from the X509 given to signer_key, which must therefore outlive this struct; the two
  // OIDs are copies.
  Bytes key;                         // subjectPublicKey without the unused-bits octet
  // True when the key bit string has no unused bits; verify_signer_signature refuses the key
  // otherwise.
  bool whole_octets = false;
};

ByteVec object_content(const ASN1_OBJECT* obj) {
  const unsigned char* data = OBJ_get0_data(obj);
  if (data == nullptr) return {};
  const Bytes content(data, OBJ_length(obj));
  return ByteVec(content.begin(), content.end());
}

std::optional<SignerKey> signer_key(X509* x) {
  ASN1_OBJECT* alg_obj = nullptr;
  const unsigned char* pk = nullptr;
  int pk_len = 0;
  X509_ALGOR* alg = nullptr;
  if (X509_PUBKEY_get0_param(&alg_obj, &pk, &pk_len, &alg, X509_get_X509_PUBKEY(x)) != 1 || alg_obj == nullptr ||
      pk == nullptr || pk_len <= 0)
    return std::nullopt;
  SignerKey k;
  k.alg_oid = object_content(alg_obj);
  int ptype = 0;
  const void* pval = nullptr;
  X509_ALGOR_get0(nullptr, &ptype, &pval, alg);
  // Parameters of another type, such as NULL for RSA, leave curve_oid empty. That is harmless to
  // RSA and Ed25519, and the EC branch refuses it.
  if (ptype == V_ASN1_OBJECT && pval != nullptr) k.curve_oid = object_content(static_cast<const ASN1_OBJECT*>(pval));
  const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(x);
  k.whole_octets = bits != nullptr && !((bits->flags & ASN1_STRING_FLAG_BITS_LEFT) && (bits->flags & 0x07));
  k.key = Bytes(pk, static_cast<std::size_t>(pk_len));
  return k;
}

bool verify_ed25519_signer(Bytes key, Bytes signature, Bytes message) {
  // These are the fixed Ed25519 sizes of a raw public key and a signature.
  if (key.size() != 32 || signature.size() != 64) return false;
  UniquePtr<EVP_PKEY> pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  UniquePtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  // No digest is named because Ed25519 hashes the message itself, which is also why the message
  // goes in with a single call.
  bool ok = pkey && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
  // A failed check leaves entries in the thread's OpenSSL error queue; clearing them keeps a later
  // call from seeing them as its own. The other verifiers do the same.
  ERR_clear_error();
  return ok;
}

bool verify_ecdsa_signer(Bytes curve_oid, DigestKind kind, Bytes point, Bytes signature, Bytes message) {
  const bool ok = ecdsa_verify_by_curve(curve_oid, digest_choice(kind), point, signature, message);
  ERR_clear_error();
  return ok;
}

// RSASSA-PSS with the hash, MGF1 hash and salt of the parameters, which must
// agree with the signer's digest kind.
bool verify_rsa_pss_signer(const AlgorithmIdentifier& sig_alg, DigestKind kind, Bytes pkcs1_key, Bytes signature,
                           Bytes message) {
  // Absent parameters are refused instead of being read as the standard's defaults.
  if (!sig_alg.parameters) return false;
  // Re-encode the AlgorithmIdentifier for the parameter reader.
  ByteVec oid_tlv = RawValue{0x06, sig_alg.oid}.encode();
  ByteVec params = sig_alg.parameters->encode();
  ByteVec content = oid_tlv;
  content.insert(content.end(), params.begin(), params.end());
  ByteVec der = RawValue{0x30, content}.encode();
  UniquePtr<X509_ALGOR> algor = d2i_exact(der, d2i_X509_ALGOR);
  ERR_clear_error();
  if (!algor) return false;
  auto pss = read_pss_params(algor.get());
  ERR_clear_error();
  const EVP_MD* md = md_for(kind);
  // The hashes are compared by type number, because two EVP_MD pointers can differ and still stand
  // for the same hash.
  if (!pss || md == nullptr || EVP_MD_get_type(pss->md) != EVP_MD_get_type(md)) return false;
  if (pkcs1_key.empty() || pkcs1_key.size() >= kMaxDerLength) return false;
  UniquePtr<EVP_PKEY> key = d2i_exact(pkcs1_key, d2i_rsa_public_key);
  if (!key) {
    ERR_clear_error();
    return false;
  }
  UniquePtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  // The padding mode has to be set before the MGF1 hash and the salt length, which OpenSSL accepts
  // only once PSS is chosen. pctx belongs to ctx and is not freed separately.
  bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, key.get()) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
            EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md) == 1 &&
            EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, static_cast<int>(pss->salt_len)) == 1 &&
            EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
  ERR_clear_error();
  return ok;
}

// The key's algorithm picks the branch, and the signature algorithm must then suit both it and the
// digest kind of the signer. The message is the encoded set of signed attributes, not the
// time-stamp content.
bool verify_signer_signature(X509* cert, const SignerInfo& si, DigestKind kind, Bytes message) {
  auto key = signer_key(cert);
  if (!key || !key->whole_octets) return false;
  const Bytes key_oid = key->alg_oid;
  const Bytes sig_oid = si.signature_algorithm.oid;
  if (oid_equals(key_oid, oid::kRsaEncryption) || oid_equals(key_oid, oid::kRsassaPss)) {
    if (oid_equals(sig_oid, oid::kRsassaPss))
      return verify_rsa_pss_signer(si.signature_algorithm, kind, key->key, si.signature, message);
    // Plain rsaEncryption names no hash, so the signer's digest kind decides. The combined OIDs do
    // name one and must agree: sha256WithRSA beside a SHA-384 digest is refused.
    bool allowed = oid_equals(sig_oid, oid::kRsaEncryption) ||
                   (oid_equals(sig_oid, oid::kSha256WithRsa) && kind == DigestKind::Sha256) ||
                   (oid_equals(sig_oid, oid::kSha384WithRsa) && kind == DigestKind::Sha384) ||
                   (oid_equals(sig_oid, oid::kSha512WithRsa) && kind == DigestKind::Sha512);
    if (!allowed) return false;
    const bool ok = rsa_verify_by_hash(digest_choice(kind), key->key, si.signature, message);
    ERR_clear_error();
    return ok;
  }
  if (oid_equals(key_oid, oid::kEcPublicKey)) {
    DigestKind sig_kind = DigestKind::Unsupported;
    if (oid_equals(sig_oid, oid::kEcdsaSha256)) sig_kind = DigestKind::Sha256;
    else if (oid_equals(sig_oid, oid::kEcdsaSha384)) sig_kind = DigestKind::Sha384;
    else if (oid_equals(sig_oid, oid::kEcdsaSha512)) sig_kind = DigestKind::Sha512;
    // An ECDSA OID fixes the hash as well, and it has to be the one the signer declared for its
    // digest.
    if (sig_kind == DigestKind::Unsupported || sig_kind != kind) return false;
    if (!key->curve_oid) return false;
    return verify_ecdsa_signer(*key->curve_oid, kind, key->key, si.signature, message);
  }
  // The digest kind plays no part in this check; it still applies to the message digest attribute
  // in timestamp_verify.
  if (oid_equals(key_oid, oid::kEd25519) && oid_equals(sig_oid, oid::kEd25519))
    return verify_ed25519_signer(key->key, si.signature, message);
  return false;
}

// The first extKeyUsage: critical, exactly one purpose, id-kp-timeStamping.
bool has_timestamping_eku(X509* cert) {
  const X509_EXTENSION* ext = first_extension(cert, kExtKeyUsageOid);
  if (ext == nullptr || X509_EXTENSION_get_critical(ext) != 1) return false;
  auto value = first_extension_value(cert, kExtKeyUsageOid);
  if (!value) return false;
  // Short-form lengths only.
  static constexpr der::Rules kShortForm{0, false, true};
  der::Tlv seq, purpose;
  // Short-form lengths are enough here: a list holding just the time-stamping purpose is 12
  // octets, 30 0A 06 08 and the eight octets of the OID.
  if (!der::read_single(*value, seq, kShortForm) || seq.tag != der::kTagSequence) return false;
  // The sequence content is read as one single element, which is what rules out a second purpose.
  if (!der::read_single(seq.content, purpose, kShortForm) || purpose.tag != der::kTagOid) return false;
  return oid_equals(purpose.content, oid::kTimeStamping);
}

std::vector<ByteVec> collect_tsa_chain_certificates(const SignedData& sd, Bytes signer_der) {
  std::vector<ByteVec> out;
  if (!sd.certificates) return out;
  for (const CertificateChoice& c : *sd.certificates) {
    if (!c.certificate) continue;
    auto der = reencode_certificate(*c.certificate);
    // The signer is left out because it goes to the path search as the leaf. Entries that do not
    // decode are dropped without failing the token.
    if (!der || bytes_equal(*der, signer_der)) continue;
    out.push_back(std::move(*der));
  }
  return out;
}

// Takes the first common name in encoded order, and none when the subject cannot be parsed or has
// no such attribute.
std::optional<std::string> subject_common_name(X509* cert) {
  auto der = subject_name_der(cert);
  if (!der) return std::nullopt;
  auto name = name_from_der(*der);
  if (!name) return std::nullopt;
  for (const Rdn& rdn : *name)
    for (const NameAttribute& a : rdn)
      if (oid_equals(a.type, oid::kCommonName)) return utf8::lossy(a.value.content, utf8::Replace::WholeSequence);
  return std::nullopt;
}

VerifiedTimeStamp failed(std::string_view code) {
  VerifiedTimeStamp v;
  v.failure = std::string(code);
  return v;
}

}  // namespace

DigestKind digest_kind_from_oid(const AlgorithmIdentifier& alg) {
  if (oid_equals(alg.oid, oid::kSha256)) return DigestKind::Sha256;
  if (oid_equals(alg.oid, oid::kSha384)) return DigestKind::Sha384;
  if (oid_equals(alg.oid, oid::kSha512)) return DigestKind::Sha512;
  return DigestKind::Unsupported;
}

// Gives empty bytes for an unsupported kind or a digest that could not be made; timestamp_verify
// rules out unsupported kinds before it calls this.
ByteVec digest_bytes(DigestKind kind, Bytes data) {
  switch (kind) {
    case DigestKind::Sha256: return digest_of("sha256", data).value_or(ByteVec{});
    case DigestKind::Sha384: return digest_of("sha384", data).value_or(ByteVec{});
    case DigestKind::Sha512: return digest_of("sha512", data).value_or(ByteVec{});
    case DigestKind::Unsupported: break;
  }
  return {};
}

// Codes not named here fall through to Malformed, as parse errors and bad signed attributes do. A
// new failure code therefore needs a place in this function unless Malformed is right for it.
TimeStampFailure timestamp_failure_category(std::string_view code) {
  if (code == kTsImprintMismatch || code == kTsSignatureInvalid || code == kTsMessageDigestMismatch)
    return TimeStampFailure::Mismatch;
  if (code == kTsNoTsaAnchors || code == kTsTsaUntrusted || code == kTsImprintHashUnsupported ||
      code == kTsDigestHashUnsupported)
    return TimeStampFailure::Untrusted;
  if (code == kTsEkuInvalid || code == kTsSignerCertMissing || code == kTsSignerCertInvalid ||
      code == kTsTsaLeafProfileInvalid)
    return TimeStampFailure::CredentialInvalid;
  if (code == kTsTsaOutsideValidity) return TimeStampFailure::OutsideValidity;
  if (code == kTsTimeInFuture) return TimeStampFailure::AfterValidationTime;
  return TimeStampFailure::Malformed;
}

// Unwraps the token layer by layer: ContentInfo, SignedData, the OCTET STRING inside it, then the
// TSTInfo. Each layer has its own code, and no signature or digest is checked here.
Result<ParsedTimeStampToken, std::string_view> parse_timestamp_token(Bytes token) {
  auto ci = content_info_from_der(token);
  if (!ci) return make_err(kTsParseError);
  if (!oid_equals(ci->content_type, oid::kSignedData)) return make_err(kTsNotSignedData);
  if (ci->content.tag != 0x30) return make_err(kTsSignedDataInvalid);
  auto sd = decode_signed_data(ci->content.content);
  if (!sd) return make_err(kTsSignedDataInvalid);
  const EncapsulatedContentInfo& encap = sd->encap_content_info;
  if (!oid_equals(encap.e_content_type, oid::kTstInfo)) return make_err(kTsNotTstInfo);
  if (!encap.e_content) return make_err(kTsTstInfoMissing);
  auto octets = octet_string_from_any(*encap.e_content);
  if (!octets) return make_err(kTsTstInfoInvalid);
  auto info = tst_info_from_der(*octets);
  if (!info) return make_err(kTsTstInfoInvalid);
  ParsedTimeStampToken out;
  // encap refers into sd, so sd may be moved only after its last use above.
  out.signed_data = std::move(sd).value();
  out.tst_info = std::move(info).value();
  // The exact content octets are kept because the signer's message digest is computed over them,
  // not over the parsed fields.
  out.e_content = std::move(octets).value();
  return out;
}

struct TimeStampReadingScope::Memo {
  std::vector<std::pair<ByteVec, TimeStampTokenInfo>> read;
  std::size_t bytes = 0;

  // The pointer goes into the vector, and a later keep() may move its elements, so callers test or
  // copy the result at once.
  const TimeStampTokenInfo* find(Bytes token) const {
    for (const auto& [kept, info] : read)
      if (bytes_equal(kept, token)) return &info;
    return nullptr;
  }
  // Only for a token find() has just missed: both callers look first.
  void keep(Bytes token, const TimeStampTokenInfo& info) {
    // When either bound is reached the new token is simply not kept, and nothing is evicted. bytes
    // never exceeds the limit, so the subtraction cannot wrap; with 100 bytes of room left, a
    // token of 100 is kept and one of 101 is not.
    if (read.size() >= kTimeStampReadingsKept || token.size() > kTimeStampReadingBytes - bytes) return;
    bytes += token.size();
    read.emplace_back(ByteVec(token.begin(), token.end()), info);
  }
};

namespace {

// Borrowed from the scope that opened it and null when none is open. Being thread-local, it needs
// no lock, but a scope has to end on the thread that began it.
thread_local TimeStampReadingScope::Memo* t_readings = nullptr;

// Reports what the token says without verifying it. With several signers the first is used, and
// signer_cert stays empty when no certificate matches it.
TimeStampTokenInfo info_of(const ParsedTimeStampToken& parsed) {
  TimeStampTokenInfo out;
  out.gen_time = gen_time_of(parsed.tst_info);
  if (!parsed.signed_data.signer_infos.empty()) {
    if (const ByteVec* der = find_signer_certificate(parsed.signed_data, parsed.signed_data.signer_infos.front()))
      out.signer_cert = reencode_certificate(*der);
  }
  return out;
}

}  // namespace

TimeStampReadingScope::TimeStampReadingScope(bool open) {
  // A scope opened inside another owns no memo, and readings keep going to the outer one.
  if (!open || t_readings != nullptr) return;
  memo_ = std::make_unique<Memo>();
  t_readings = memo_.get();
}

TimeStampReadingScope::~TimeStampReadingScope() {
  // Only the scope that installed its memo clears the pointer. An inner scope ending leaves the
  // outer readings in use, and without the reset the pointer would outlive the memo.
  if (memo_ && t_readings == memo_.get()) t_readings = nullptr;
}

// covered holds the bytes the token should have stamped. Checks on the token itself come before
// those on its authority, so an authority failure means the imprint and signature have already
// passed.
VerifiedTimeStamp timestamp_verify(Bytes token, Bytes covered, AnchorSpan anchors, const DateTime& validation_time) {
  auto parsed = parse_timestamp_token(token);
  if (!parsed) return failed(parsed.error());
  const ParsedTimeStampToken& t = *parsed;
  // The reading is kept before any check below, so a token that fails verification is still
  // answered from the memo by timestamp_token_info.
  if (t_readings != nullptr && !t_readings->find(token)) t_readings->keep(token, info_of(t));
  const DateTime gen_time = gen_time_of(t.tst_info);

  // The bound itself passes: a validation time of 1000 s gives a limit of 1300 s, so a token from
  // 1300 is accepted and one from 1301 is not.
  if (gen_time > future_limit(validation_time)) return failed(kTsTimeInFuture);

  const DigestKind imprint_kind = digest_kind_from_oid(t.tst_info.message_imprint.hash_algorithm);
  if (imprint_kind == DigestKind::Unsupported) return failed(kTsImprintHashUnsupported);
  // This ties the token to the caller's bytes, using the hash that the token names.
  if (!bytes_equal(digest_bytes(imprint_kind, covered), t.tst_info.message_imprint.hashed_message))
    return failed(kTsImprintMismatch);

  // With exactly one signer required, front() below is the whole set and no other signer can go
  // unchecked.
  if (t.signed_data.signer_infos.size() != 1) return failed(kTsSignerInfoCountInvalid);
  const SignerInfo& si = t.signed_data.signer_infos.front();
  if (!si.signed_attrs) return failed(kTsSignedAttrsMissing);

  const RawValue* content_type = find_signed_attribute(*si.signed_attrs, oid::kContentType);
  // The signed content type has to name TSTInfo, so a signature made over another kind of content
  // cannot serve here.
  if (content_type == nullptr || content_type->tag != 0x06 || !oid_equals(content_type->content, oid::kTstInfo))
    return failed(kTsContentTypeAttrInvalid);

  const DigestKind signer_kind = digest_kind_from_oid(si.digest_algorithm);
  if (signer_kind == DigestKind::Unsupported) return failed(kTsDigestHashUnsupported);

  const RawValue* message_digest = find_signed_attribute(*si.signed_attrs, oid::kMessageDigest);
  if (message_digest == nullptr) return failed(kTsMessageDigestAttrInvalid);
  auto digest = octet_string_from_any(*message_digest);
  if (!digest) return failed(kTsMessageDigestAttrInvalid);
  // The signature covers only the attributes. This digest inside them is what binds the time-stamp
  // content to the signature, so neither check suffices without the other.
  if (!bytes_equal(digest_bytes(signer_kind, t.e_content), *digest)) return failed(kTsMessageDigestMismatch);

  const ByteVec* cert_der = find_signer_certificate(t.signed_data, si);
  if (cert_der == nullptr) return failed(kTsSignerCertMissing);
  // From here on the re-encoded form is used: for the signature key, for leaving the signer out of
  // the chain, and as the leaf of the path.
  auto leaf = reencode_certificate(*cert_der);
  if (!leaf) return failed(kTsSignerCertInvalid);
  UniquePtr<X509> cert = crypto::decode_x509_exact(*leaf);
  if (!cert) return failed(kTsSignerCertInvalid);

  // The signature is made over the attributes as a SET, not under the tag they carry inside the
  // token, so they are encoded afresh first.
  auto attrs_der = signed_attributes_to_der(*si.signed_attrs);
  if (!attrs_der) return failed(kTsSignedAttrsInvalid);
  if (!verify_signer_signature(cert.get(), si, signer_kind, *attrs_der)) {
    // Some authorities write their attributes out of DER order and sign them
    // as written; that signature covers these same attributes too.
    const ByteVec wire = der::encode_tlv(0x31, si.signed_attrs_wire);
    // When the order as written already equals the DER order, a second attempt could only fail the
    // same way, so it is skipped.
    if (bytes_equal(wire, *attrs_der) || !verify_signer_signature(cert.get(), si, signer_kind, wire))
      return failed(kTsSignatureInvalid);
  }

  if (!has_timestamping_eku(cert.get())) return failed(kTsEkuInvalid);
  // A returned message means a rule was broken. Its text is dropped in favour of one code, and
  // false asks for the end-entity rules.
  if (check_certificate_profile(cert.get(), false)) return failed(kTsTsaLeafProfileInvalid);

  const std::vector<ByteVec> intermediates = collect_tsa_chain_certificates(t.signed_data, *leaf);
  // Unlike a plain failure, this result carries the name and time, which check_timestamp_token
  // passes on. It may be used only after the imprint, signature and certificate checks.
  auto unanchored = [&](std::string_view code) {
    VerifiedTimeStamp v = failed(code);
    v.tsa_common_name = subject_common_name(cert.get());
    v.gen_time = gen_time;
    return v;
  };
  if (anchors.empty()) return unanchored(kTsNoTsaAnchors);

  // Passing gen_time lets a token stay good after its authority's certificate expires, provided
  // the chain was valid when the stamp was made.
  const CertificatePathResult path =
      build_certificate_path(*leaf, intermediates, anchors, TrustRole::TimeStampAuthority, gen_time);
  // Tested before anchored, so a chain outside its validity is reported as such and goes back
  // without a name or time.
  if (!path.within_validity) return failed(kTsTsaOutsideValidity);
  if (!path.anchored) return unanchored(kTsTsaUntrusted);

  VerifiedTimeStamp ok;
  ok.tsa_common_name = subject_common_name(cert.get());
  ok.gen_time = gen_time;
  ok.verified = true;
  return ok;
}

// Must name exactly the codes that timestamp_verify returns through unanchored, since
// check_timestamp_token relies on it to offer the unanchored time.
bool only_authority_untrusted(std::string_view code) { return code == kTsNoTsaAnchors || code == kTsTsaUntrusted; }

Result<StampedTime, TimeStampTokenFailure> check_timestamp_token(Bytes token, Bytes covered,
                                                                 std::optional<AnchorSpan> anchors,
                                                                 const DateTime& validation_time) {
  // No anchor list is treated like an empty one: a token that passes the other checks then ends
  // with kTsNoTsaAnchors and can still yield its unanchored time.
  VerifiedTimeStamp v = timestamp_verify(token, covered, anchors.value_or(AnchorSpan{}), validation_time);
  if (v.verified && v.gen_time) return StampedTime{*v.gen_time, std::move(v.tsa_common_name)};
  const std::string code = v.failure.value_or(std::string(kTsParseError));
  TimeStampTokenFailure failure{timestamp_failure_category(code), code, std::nullopt};
  if (v.gen_time && only_authority_untrusted(code))
    failure.unanchored = StampedTime{*v.gen_time, std::move(v.tsa_common_name)};
  return make_err(std::move(failure));
}

// Takes the token out of a time-stamp response and encodes it again on its own, ready for the
// functions here that take a token. Nothing in it is verified.
Result<ByteVec, std::string_view> timestamp_response_token(Bytes response) {
  auto resp = time_stamp_resp_from_der(response);
  if (!resp) return make_err(kTsResponseParseError);
  if (!resp->time_stamp_token) return make_err(kTsResponseTokenMissing);
  auto der = content_info_to_der(*resp->time_stamp_token);
  if (!der) return make_err(kTsResponseTokenInvalid);
  return std::move(der).value();
}

std::optional<TimeStampTokenInfo> timestamp_token_info(Bytes token) {
  // The kept reading is returned as a copy, so the result stays valid after the scope ends.
  if (t_readings != nullptr)
    if (const TimeStampTokenInfo* kept = t_readings->find(token)) return *kept;
  auto parsed = parse_timestamp_token(token);
  // A token that does not parse is not remembered, so asking again parses it again.
  if (!parsed) return std::nullopt;
  TimeStampTokenInfo out = info_of(*parsed);
  if (t_readings != nullptr) t_readings->keep(token, out);
  return out;
}

}  // namespace quillmar::trust

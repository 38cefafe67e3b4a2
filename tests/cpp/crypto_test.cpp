/*
 * Checks COSE signing structures, signature verification and header reading, with keys and
 * certificates made at run time. Most tests encode a structure with the fixtures, change one thing
 * in it and compare the resulting value or error text, which also pins the order in which faults
 * are found. Tables of named cases are common; in the key tables, an expected text that ends in a
 * space is matched as a prefix. The last tests cover the memos. The certificate memo outlives a
 * single test, so its tests clear it first, whereas the verification memo works only while a
 * CoseVerificationScope is open.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cmath>
#include <thread>

#include "crypto/cert_memo.hpp"
#include "crypto/cose_read.hpp"
#include "crypto/cose_memo.hpp"
#include "crypto/cose.hpp"
#include "crypto/memo_table.hpp"
#include "crypto/signature.hpp"
#include "crypto_fixtures.hpp"

using namespace quillmar;
using namespace quillmar::crypto;
using namespace qmtest;

namespace {

// A payload of 300 octets, enough to need a two-octet CBOR length. The factor 7 is odd, so values
// repeat only after 256 positions, and a shifted or cut copy differs from the original.
const ByteVec kClaim = [] {
  ByteVec v(300);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>(i * 7);
  return v;
}();

// Comparing this text with "ok" makes a failed expectation print the actual error, where a bare
// ok() check would print just false.
std::string err_text(const Status<CryptoError>& s) { return s.ok() ? "ok" : s.error().display(); }
template <typename T>
std::string err_text(const Result<T, CryptoError>& s) {
  return s.ok() ? "ok" : s.error().display();
}

// Encodes the protected header {1: alg}. For -7 that is A1 01 26, because CBOR stores a negative
// number n as -1 - n, here 6, under major type 1.
ByteVec alg_header(long long alg) { return enc(M({{I(1), I(alg)}})); }

}  // namespace

// ---------------------------------------------------------------------------
// To-be-signed structures

TEST(CoseSigStructure, MatchesTheSignature1VectorByteForByte) {
  auto tbs = cose_sig_structure(hex("A10126"), {});
  ASSERT_TRUE(tbs.ok());
  // Read from the left: 84 opens an array of four, 6A a text of ten octets, 43 the three header
  // octets, and the two 40s are the empty external data and the empty payload.
  EXPECT_EQ(to_hex(*tbs), "846a" + to_hex(as_bytes("Signature1")) + "43a101264040");
  // The generic definite encoder agrees, for a payload long enough to need a
  // two-byte head.
  const ByteVec payload(300, 0xAB);
  auto long_tbs = cose_sig_structure(hex("A10126"), payload);
  EXPECT_EQ(*long_tbs, enc(A({T("Signature1"), B(hex("A10126")), B({}), B(payload)})));
}

TEST(CoseSigStructure, Sigtst2CountersignatureCoversTheEncodedSignature) {
  const ByteVec sig(64, 0x5A);
  const ByteVec prot = alg_header(-7);
  // The embedded payload {1} is accepted here and has no part in the result: a countersignature of
  // this kind covers the signature.
  auto cs = cose_countersignature_to_be_signed(enc(tagged(B(prot), M({}), B({1}), B(sig))));
  ASSERT_TRUE(cs.ok()) << err_text(cs);
  // 58 40 is the CBOR head of a 64-octet byte string. The countersigned payload is thus the
  // signature together with its encoding head, 66 octets, and not the bare signature.
  ByteVec payload{0x58, 0x40};
  payload.insert(payload.end(), sig.begin(), sig.end());
  EXPECT_EQ(*cs, enc(A({T("CounterSignature"), B(prot), B({}), B(payload)})));
}

// ---------------------------------------------------------------------------
// The seven algorithms, end to end

TEST(VerifyCoseSign1, EveryAlgorithmVerifiesAndRefusesAChangedPayload) {
  // Each algorithm runs the whole path: a key, a self-signed certificate, a detached structure,
  // verification, and the algorithm read back from the protected header.
  for (SigningAlg alg : kAllSigningAlgs) {
    SCOPED_TRACE(std::string(signing_alg_document_name(alg)));
    Pkey key = key_for(alg);
    const ByteVec cert = make_cert(key.get());
    const ByteVec cose = make_cose(alg, key.get(), kClaim);
    EXPECT_EQ(err_text(verify_cose_sign1(cose, kClaim, cert)), "ok");
    auto got = cose_signing_algorithm(cose);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, alg);

    ByteVec changed = kClaim;
    // A single flipped bit is enough. The error kind is compared too, so a structure or
    // certificate fault cannot pass for the expected signature failure.
    changed[17] ^= 0x01;
    auto bad = verify_cose_sign1(cose, changed, cert);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().kind, CryptoErrorKind::SignatureVerification);
  }
}

TEST(VerifyCoseSign1, EcdsaAcceptsFixedAndDerSignatureForms) {
  for (SigningAlg alg : {SigningAlg::Es256, SigningAlg::Es384, SigningAlg::Es512}) {
    Pkey key = key_for(alg);
    const ByteVec cert = make_cert(key.get());
    // The fixed form is twice the field width: 64, 96 and 132 octets for the three curves. The
    // next line sends the DER form, whose length varies with the scalars.
    EXPECT_EQ(err_text(verify_cose_sign1(make_cose(alg, key.get(), kClaim, {}, true), kClaim, cert)), "ok");
    EXPECT_EQ(err_text(verify_cose_sign1(make_cose(alg, key.get(), kClaim, {}, false), kClaim, cert)), "ok");
  }
}

TEST(VerifyCoseSign1, DigestFollowsTheAlgorithmAndCurveFollowsTheKey) {
  // Es384 with a P-256 key: SHA-384 over P-256, as the header says.
  Pkey key = ec_key("P-256");
  const ByteVec cert = make_cert(key.get());
  const ByteVec prot = alg_header(-35);
  auto tbs = cose_sig_structure(prot, kClaim);
  // The signature stays in the DER form that sign() returns, so the test does not depend on a
  // field width, which would be 32 for this key and 48 for the curve usually paired with Es384.
  const ByteVec sig = sign(SigningAlg::Es384, key.get(), *tbs);
  const ByteVec cose = enc(tagged(B(prot), M({}), CborValue::null(), B(sig)));
  EXPECT_EQ(err_text(verify_cose_sign1(cose, kClaim, cert)), "ok");
}

// ---------------------------------------------------------------------------
// Reading the structure: the common steps and their order

TEST(VerifyCoseSign1, StructureFaultsGiveTheirErrorsInOrder) {
  Pkey key = ec_key("P-256");
  const ByteVec cert = make_cert(key.get());
  const ByteVec prot = alg_header(-7);
  const ByteVec good = make_cose(SigningAlg::Es256, key.get(), kClaim);
  // The decoder must report the end of the good item as the offset, which is why the expected text
  // is built from good.size().
  ByteVec trailing = good;
  trailing.push_back(0x00);
  // Some inputs carry two faults to pin the order: the embedded payload case also has an integer
  // as its protected header, and the payload error must win. An empty protected header reports
  // offset 0 because its content is decoded as a CBOR item of its own, with offsets starting over.
  struct Case {
    const char* name;
    ByteVec cose;
    std::string want;
  } cases[] = {
      {"empty input", {}, "CBOR decode failed: unexpected end of input at offset 0"},
      {"trailing byte", trailing,
       "CBOR decode failed: trailing bytes after top-level item at offset " + std::to_string(good.size())},
      {"untagged", enc(A({B(prot), M({}), CborValue::null(), B({1})})),
       "malformed COSE_Sign1: not a COSE_Sign1_Tagged (tag 18) structure"},
      {"tag 17", enc(tagged(B(prot), M({}), CborValue::null(), B({1}), 17)),
       "malformed COSE_Sign1: not a COSE_Sign1_Tagged (tag 18) structure"},
      {"tag 98", enc(tagged(B(prot), M({}), CborValue::null(), B({1}), 98)),
       "malformed COSE_Sign1: not a COSE_Sign1_Tagged (tag 18) structure"},
      {"three elements", enc(CborValue::tag(18, A({B(prot), M({}), CborValue::null()}))),
       "malformed COSE_Sign1: tag 18 content is not a 4-element array"},
      {"embedded payload before protected check", enc(tagged(I(5), M({}), B({1}), B({1}))),
       "COSE_Sign1 payload is not nil (detached content mode is required)"},
      {"protected not bytes", enc(tagged(M({}), M({}), CborValue::null(), I(1))),
       "malformed COSE_Sign1: protected header is not a byte string"},
      {"signature not bytes", enc(tagged(B(prot), M({}), CborValue::null(), I(1))),
       "malformed COSE_Sign1: signature is not a byte string"},
      {"empty protected", enc(tagged(B({}), M({}), CborValue::null(), B({1}))),
       "CBOR decode failed: unexpected end of input at offset 0"},
      {"protected is an array", enc(tagged(B(enc(A({I(1), I(-7)}))), M({}), CborValue::null(), B({1}))),
       "malformed COSE_Sign1: missing algorithm in protected header"},
      {"alg as text value", enc(tagged(B(enc(M({{I(1), T("ES256")}}))), M({}), CborValue::null(), B({1}))),
       "malformed COSE_Sign1: missing algorithm in protected header"},
      {"alg under text key", enc(tagged(B(enc(M({{T("alg"), I(-7)}}))), M({}), CborValue::null(), B({1}))),
       "malformed COSE_Sign1: missing algorithm in protected header"},
      {"unknown alg", enc(tagged(B(alg_header(-47)), M({}), CborValue::null(), B({1}))),
       "unsupported COSE algorithm id: -47"},
      {"RSASSA-PKCS1-v1_5 alg", enc(tagged(B(alg_header(-257)), M({}), CborValue::null(), B({1}))),
       "unsupported COSE algorithm id: -257"},
      // The certificate is only looked at once the structure is sound.
      {"bad certificate after a sound structure", good, "certificate parse failed: DER certificate parse failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case is recognised by the start of its name, so renaming it would switch both the
    // certificate passed in and the way the text is compared. Its certificate is 30 00, an empty
    // SEQUENCE.
    const bool bad_cert = std::string(c.name).rfind("bad certificate", 0) == 0;
    auto r = verify_cose_sign1(c.cose, kClaim, bad_cert ? ByteVec{0x30, 0x00} : cert);
    ASSERT_FALSE(r.ok());
    // Only the beginning is compared, since the rest of the text comes from the certificate
    // decoder.
    if (bad_cert)
      EXPECT_EQ(r.error().display().rfind(c.want, 0), 0u) << r.error().display();
    else
      EXPECT_EQ(r.error().display(), c.want);
  }
  // A huge 128-bit algorithm value survives intact into the message.
  ByteVec big_alg = {0xA1, 0x01, 0x3B, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  // The eight FF octets hold 2^64 - 1 and the head 3B makes the value -1 - (2^64 - 1) = -2^64,
  // which no signed 64-bit integer can hold.
  auto r = cose_signing_algorithm(enc(tagged(B(big_alg), M({}), CborValue::null(), B({}))));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "unsupported COSE algorithm id: -18446744073709551616");
}

TEST(CoseSigningAlgorithm, KeyOneTwiceIsRefusedAndOnlyTheProtectedHeaderIsRead) {
  // A reader taking the first entry sees ES256, one taking the last ES384.
  const ByteVec twice = enc(M({{I(1), I(-7)}, {I(1), I(-35)}}));
  // Embedded payload and a non-byte-string signature do not matter here.
  auto r = cose_signing_algorithm(enc(tagged(B(twice), M({}), B({1, 2}), I(3))));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "CBOR decode failed: duplicate key in the map at offset 0");
  // The same odd payload and signature with a single entry under key 1 succeeds, so the refusal
  // above came from the duplicate and not from the other elements.
  auto once = cose_signing_algorithm(enc(tagged(B(alg_header(-7)), M({}), B({1, 2}), I(3))));
  ASSERT_TRUE(once.ok()) << err_text(once);
  EXPECT_EQ(*once, SigningAlg::Es256);
  // Goes from identifier to algorithm and back, so a wrong entry in either direction of the
  // mapping shows up.
  for (long long id : {-7LL, -35LL, -36LL, -37LL, -38LL, -39LL, -8LL}) {
    auto a = cose_signing_algorithm(enc(tagged(B(alg_header(id)), M({}), CborValue::null(), B({}))));
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(cose_alg_id(*a), id);
  }
}

// ---------------------------------------------------------------------------
// Signer keys

TEST(SignerKeys, ARememberedKeyServesOnlyItsOwnCurveAndPoint) {
  Pkey ec = ec_key("P-256");
  Pkey other = ec_key("P-256");
  const ByteVec msg = kClaim;
  const ByteVec good = sign(SigningAlg::Es256, ec.get(), msg);
  const ByteVec spki = spki_of(ec.get());
  // The second round repeats the checks when both keys may already be remembered. A key looked up
  // too loosely would then accept the signature under the other key.
  for (int round = 0; round < 2; ++round) {
    EXPECT_TRUE(verify_signature_with_spki(SigningAlg::Es256, msg, good, spki).ok());
    EXPECT_FALSE(verify_signature_with_spki(SigningAlg::Es256, msg, good, spki_of(other.get())).ok());
  }
  std::size_t n = 0;
  unsigned char* point = nullptr;
  // OpenSSL allocates the buffer, so it is copied and then released with OPENSSL_free. For P-256
  // it holds 65 octets: the marker 04, then X and Y of 32 octets each.
  n = EVP_PKEY_get1_encoded_public_key(ec.get(), &point);
  ASSERT_GT(n, 0u);
  const ByteVec bytes(point, point + n);
  OPENSSL_free(point);
  // A hand-built SubjectPublicKeyInfo with the same curve and point must name the same key as the
  // one OpenSSL encoded.
  EXPECT_TRUE(verify_signature_with_spki(SigningAlg::Es256, msg, good, ec_spki(kOidP256, bytes)).ok());
  // The same point bytes named on another curve are read for that curve.
  EXPECT_FALSE(verify_signature_with_spki(SigningAlg::Es512, msg, good, ec_spki(kOidP521, bytes)).ok());
  ByteVec moved = bytes;
  // Changing the lowest bit of Y takes the point off the curve while 64 of its 65 octets still
  // match the remembered key.
  moved.back() ^= 0x01;
  EXPECT_FALSE(verify_signature_with_spki(SigningAlg::Es256, msg, good, ec_spki(kOidP256, moved)).ok());
  // The refusals in between must not have displaced or spoiled the good key.
  EXPECT_TRUE(verify_signature_with_spki(SigningAlg::Es256, msg, good, spki).ok());
}

TEST(SignerKeys, AKeptKeyServesOnlyItsAlgorithmAndAnswersEveryCheckAsTheFirst) {
  ByteVec changed = kClaim;
  changed[17] ^= 0x01;
  // One P-256 key under two algorithms: each check hashes with its own.
  Pkey ec = ec_key("P-256");
  const ByteVec ec_spki_der = spki_of(ec.get());
  // Both signatures come from one key and differ in the digest. Each is then tried under both
  // algorithms, so a kept key that brought the wrong digest along would accept or refuse the wrong
  // one.
  const ByteVec s256 = sign(SigningAlg::Es256, ec.get(), kClaim), s384 = sign(SigningAlg::Es384, ec.get(), kClaim);
  for (int round = 0; round < 2; ++round) {
    EXPECT_TRUE(verify_signature_with_spki(SigningAlg::Es256, kClaim, s256, ec_spki_der).ok());
    EXPECT_FALSE(verify_signature_with_spki(SigningAlg::Es256, kClaim, s384, ec_spki_der).ok());
    EXPECT_TRUE(verify_signature_with_spki(SigningAlg::Es384, kClaim, s384, ec_spki_der).ok());
    EXPECT_FALSE(verify_signature_with_spki(SigningAlg::Es384, kClaim, s256, ec_spki_der).ok());
  }
  // A bad signature after good ones under a kept key, and a good one after it,
  // answer as they did when the key was new.
  for (SigningAlg alg : {SigningAlg::Es256, SigningAlg::Ps256, SigningAlg::Ed25519}) {
    SCOPED_TRACE(std::string(signing_alg_document_name(alg)));
    // key_for would return the RSA key shared by the whole process, which earlier tests may
    // already have verified with. A new key makes sure that the first check below meets one not
    // seen before.
    Pkey key = alg == SigningAlg::Ps256 ? rsa_key(2048) : key_for(alg);
    const ByteVec spki = spki_of(key.get());
    const ByteVec good = sign(alg, key.get(), kClaim);
    // The first use of each key is a failing check. Its text is the yardstick for the later
    // failures, which happen after the key has served good signatures.
    const std::string first_bad = err_text(verify_signature_with_spki(alg, changed, good, spki));
    EXPECT_NE(first_bad, "ok");
    for (int round = 0; round < 3; ++round) {
      EXPECT_EQ(err_text(verify_signature_with_spki(alg, kClaim, good, spki)), "ok");
      EXPECT_EQ(err_text(verify_signature_with_spki(alg, changed, good, spki)), first_bad);
    }
  }
  // More keys than a thread keeps: the first ones are taken in again, and all still verify.
  std::vector<std::pair<ByteVec, ByteVec>> keys;
  // The bound is inclusive, so this makes kPreparedKeyEntries + 1 keys, one more than fits.
  for (std::size_t i = 0; i <= kPreparedKeyEntries; ++i) {
    Pkey k = ec_key("P-256");
    keys.emplace_back(spki_of(k.get()), sign(SigningAlg::Es256, k.get(), kClaim));
  }
  for (int round = 0; round < 2; ++round)
    for (const auto& [spki, sig] : keys)
      EXPECT_TRUE(verify_signature_with_spki(SigningAlg::Es256, kClaim, sig, spki).ok());
}

TEST(SignerKeys, KeyFaultsGiveTheirExactErrors) {
  Pkey ec = ec_key("P-256");
  Pkey rsa = cached_rsa2048();
  Pkey k1 = ec_key("secp256k1");
  const ByteVec msg = kClaim;
  const ByteVec es_sig = sign(SigningAlg::Es256, ec.get(), msg);

  // A P-256 point moved off the curve, and the same fault on P-521.
  ByteVec p256_point(65, 0x11);
  // 04 marks an uncompressed point. The lengths then fit the curves, 1 + 32 + 32 = 65 and 1 + 66 +
  // 66 = 133, so length is not what gets these points refused.
  p256_point[0] = 0x04;
  ByteVec p521_point(133, 0x11);
  p521_point[0] = 0x04;
  p521_point[1] = 0x00;

  // 1024- and 8192-bit moduli; the 8192-bit one need not be a real key.
  Pkey rsa1024 = rsa_key(1024);
  // C5 has its top bit set, so 1024 octets make a modulus of exactly 8192 bits.
  ByteVec n8192(1024, 0xC5);
  n8192.back() = 0xC7;

  struct Case {
    const char* name;
    SigningAlg alg;
    // The hand-made 256-octet moduli start with C7 or C6, both with the top bit set, and so count
    // as full 2048-bit numbers. Their size passes, which leaves the exponent, or the even last
    // octet C6, as the reason for refusal.
    ByteVec spki;
    // One octet is enough in the RSA cases, because the expected error is about the key and must
    // come before any judgement of the signature.
    ByteVec sig;
    // An off-curve point is reported differently by curve: for P-256 as a certificate parse
    // failure, for P-521 as a failed signature verification. Both texts are pinned here, so a
    // change that makes them alike will fail this test.
    std::string want;
  } cases[] = {
      {"ES256 with an RSA key", SigningAlg::Es256, spki_of(rsa.get()), es_sig,
       "certificate parse failed: certificate public key is not EC"},
      {"PS256 with an EC key", SigningAlg::Ps256, spki_of(ec.get()), es_sig,
       "certificate parse failed: unsupported RSA SPKI algorithm: 1.2.840.10045.2.1"},
      {"secp256k1", SigningAlg::Es256, spki_of(k1.get()), es_sig,
       "certificate parse failed: unsupported EC curve: 1.3.132.0.10"},
      {"implicit curve", SigningAlg::Es256, seq({seq({oid(kOidEcPublicKey), der_null()}), bitstring(p256_point)}),
       es_sig, "certificate parse failed: EC SPKI has no named curve"},
      {"RSA-1024", SigningAlg::Ps256, spki_of(rsa1024.get()), {1},
       "certificate parse failed: RSA public key modulus is smaller than 2048 bits"},
      {"RSA-8192", SigningAlg::Ps256, rsa_spki_from_parts(n8192, {0x01, 0x00, 0x01}), {1},
       "certificate parse failed: unsupported RSA SPKI algorithm: 1.2.840.113549.1.1.1"},
      {"RSA exponent 1", SigningAlg::Ps256, rsa_spki_from_parts(ByteVec(256, 0xC7), {0x01}), {1},
       "certificate parse failed: unsupported RSA SPKI algorithm: 1.2.840.113549.1.1.1"},
      {"RSA even exponent", SigningAlg::Ps256, rsa_spki_from_parts(ByteVec(256, 0xC7), {0x01, 0x00, 0x00}), {1},
       "certificate parse failed: unsupported RSA SPKI algorithm: 1.2.840.113549.1.1.1"},
      {"RSA exponent 2^33+1", SigningAlg::Ps256, rsa_spki_from_parts(ByteVec(256, 0xC7), {0x02, 0, 0, 0, 0x01}), {1},
       "certificate parse failed: unsupported RSA SPKI algorithm: 1.2.840.113549.1.1.1"},
      {"RSA even modulus", SigningAlg::Ps256, rsa_spki_from_parts(ByteVec(256, 0xC6), {0x01, 0x00, 0x01}), {1},
       "certificate parse failed: unsupported RSA SPKI algorithm: 1.2.840.113549.1.1.1"},
      {"rsaEncryption without NULL parameters", SigningAlg::Ps256,
       seq({seq({oid(kOidRsaEncryption)}), bitstring(rsa_public_key_bits(rsa.get()))}), {1},
       "certificate parse failed: unsupported RSA SPKI algorithm: 1.2.840.113549.1.1.1"},
      {"PSS key with unused bits", SigningAlg::Ps256,
       seq({seq({oid(kOidRsaPss)}), bitstring(rsa_public_key_bits(rsa.get()), 1)}), {1},
       "certificate parse failed: RSASSA-PSS SPKI bit string has unused bits"},
      {"P-256 point off the curve", SigningAlg::Es256, ec_spki(kOidP256, p256_point), es_sig,
       "certificate parse failed: P-256 public key parse failed: "},
      {"P-521 point off the curve", SigningAlg::Es512, ec_spki(kOidP521, p521_point), es_sig,
       "signature verification failed: "},
      {"P-521 bad SEC1 length", SigningAlg::Es512, ec_spki(kOidP521, ByteVec(10, 0x04)), es_sig,
       "certificate parse failed: P-521 public key parse failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = verify_signature_with_spki(c.alg, msg, c.sig, c.spki);
    ASSERT_FALSE(r.ok());
    const std::string got = r.error().display();
    // A trailing space marks an expected text whose remainder comes from a lower layer, so it is
    // compared as a prefix.
    if (c.want.back() == ' ')
      EXPECT_EQ(got.rfind(c.want, 0), 0u) << got;
    else
      EXPECT_EQ(got, c.want);
  }
}

TEST(SignerKeys, RsaPssParametersBindTheKeyToOneAlgorithm) {
  Pkey rsa = cached_rsa2048();
  const ByteVec msg = kClaim;
  // Both signatures are valid for the key. The table wraps the same RSA numbers under the
  // RSASSA-PSS identifier, so whether a case passes depends on the parameters alone.
  const ByteVec ps256 = sign(SigningAlg::Ps256, rsa.get(), msg);
  const ByteVec ps384 = sign(SigningAlg::Ps384, rsa.get(), msg);
  const std::string violates = "certificate parse failed: COSE algorithm violates RSASSA-PSS SPKI constraints";
  struct Case {
    const char* name;
    ByteVec params;  // empty: no parameters
    SigningAlg alg;
    // Points at one of the two local signatures above, which outlive the table.
    const ByteVec* sig;
    // A field left out takes its standard default, SHA-1 or a salt of 20, and so conflicts with
    // PS256, which needs SHA-256 in both places and a salt of 32. Leaving out the parameters
    // altogether sets no limit, and the same key then serves both algorithms.
    std::string want;
  } cases[] = {
      {"SHA-256 salt 32 serves PS256", pss_params(kOidSha256, kOidSha256, 32), SigningAlg::Ps256, &ps256, "ok"},
      {"SHA-256 salt 32 refuses PS384", pss_params(kOidSha256, kOidSha256, 32), SigningAlg::Ps384, &ps384, violates},
      {"no parameters serves PS256", {}, SigningAlg::Ps256, &ps256, "ok"},
      {"no parameters serves PS384", {}, SigningAlg::Ps384, &ps384, "ok"},
      {"MGF left at its SHA-1 default", pss_params(kOidSha256, {}, 32), SigningAlg::Ps256, &ps256, violates},
      {"hash left at its SHA-1 default", pss_params({}, kOidSha256, 32), SigningAlg::Ps256, &ps256, violates},
      {"salt left at its default of 20", pss_params(kOidSha256, kOidSha256, -1), SigningAlg::Ps256, &ps256, violates},
      {"MGF1 hash differs", pss_params(kOidSha256, kOidSha384, 32), SigningAlg::Ps256, &ps256, violates},
      {"MGF1 without parameters", pss_params(kOidSha256, {}, 32, true), SigningAlg::Ps256, &ps256,
       "certificate parse failed: PSS MGF1 parameters are missing"},
      {"parameters that are not RSASSA-PSS-params", ByteVec{0x02, 0x01, 0x05}, SigningAlg::Ps256, &ps256,
       "certificate parse failed: PSS parameters parse failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = verify_signature_with_spki(c.alg, msg, *c.sig, pss_spki(rsa.get(), c.params));
    const std::string got = r.ok() ? "ok" : r.error().display();
    if (c.want.back() == ' ')
      EXPECT_EQ(got.rfind(c.want, 0), 0u) << got;
    else
      EXPECT_EQ(got, c.want);
  }
}

TEST(SignerKeys, RsaPssDemandsASaltOfTheDigestLength) {
  Pkey rsa = cached_rsa2048();
  const ByteVec spki = spki_of(rsa.get());
  // SHA-256 gives 32 octets, so these salts are two shorter ones, a longer one and the longest
  // that fits, which is 256 - 32 - 2 = 222 for this key. They are properly formed PSS signatures,
  // refused for the salt length.
  for (int salt : {0, 20, 48, RSA_PSS_SALTLEN_MAX}) {
    SCOPED_TRACE(salt);
    const ByteVec sig = sign(SigningAlg::Ps256, rsa.get(), kClaim, salt);
    auto r = verify_signature_with_spki(SigningAlg::Ps256, kClaim, sig, spki);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, CryptoErrorKind::SignatureVerification);
  }
  // An explicit salt of 32 verifies with the same key and payload, which ties the refusals above
  // to the salt.
  EXPECT_TRUE(verify_signature_with_spki(SigningAlg::Ps256, kClaim, sign(SigningAlg::Ps256, rsa.get(), kClaim, 32), spki).ok());
}

TEST(SignerKeys, EcdsaRefusesScalarsOutsideTheGroupOrder) {
  Pkey ec = ec_key("P-256");
  const ByteVec spki = spki_of(ec.get());
  ByteVec raw = ecdsa_der_to_raw(sign(SigningAlg::Es256, ec.get(), kClaim), 32);
  // Confirms that the untouched signature verifies; without this the failures below would prove
  // nothing.
  ASSERT_TRUE(verify_signature_with_spki(SigningAlg::Es256, kClaim, raw, spki).ok());
  ByteVec zero_r = raw;
  // The first 32 octets are r, and zero lies below the permitted range of 1 to the order minus 1.
  std::fill(zero_r.begin(), zero_r.begin() + 32, 0);
  ByteVec high_s = raw;
  // The second half is s. Thirty-two FF octets make 2^256 - 1, which is above the order of P-256.
  std::fill(high_s.begin() + 32, high_s.end(), 0xFF);
  // The third input is cut to 63 octets, so it is neither the fixed form nor a DER sequence.
  for (const ByteVec& bad : {zero_r, high_s, ByteVec(raw.begin(), raw.end() - 1)}) {
    auto r = verify_signature_with_spki(SigningAlg::Es256, kClaim, bad, spki);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, CryptoErrorKind::SignatureVerification);
  }
}

// The fixed form is rewritten as DER: a scalar with leading zero octets loses
// them, one with its top bit set gains one.
TEST(SignerKeys, EcdsaFixedFormWithShortScalarsVerifies) {
  Pkey ec = ec_key("P-256");
  const ByteVec spki = spki_of(ec.get());
  bool short_r = false, short_s = false;
  // Signs until both an r and an s with a leading zero octet have turned up. The condition below
  // holds for about one scalar in 512, so 20000 attempts make a miss practically impossible.
  for (int i = 0; i < 20000 && !(short_r && short_s); ++i) {
    ByteVec msg = kClaim;
    // The counter is spread over two octets, so each attempt signs a different message.
    msg[0] = static_cast<std::uint8_t>(i);
    msg[1] = static_cast<std::uint8_t>(i >> 8);
    const ByteVec raw = ecdsa_der_to_raw(sign(SigningAlg::Es256, ec.get(), msg), 32);
    // The second octet matters as well: 00 7F loses its zero in DER, while 00 80 must keep it
    // because 80 alone would read as negative. Only the first kind gives an INTEGER shorter than
    // 32 octets.
    const bool r0 = raw[0] == 0 && raw[1] < 0x80, s0 = raw[32] == 0 && raw[33] < 0x80;
    // Verifies the first short r and the first short s found, not each signature made on the way.
    if ((r0 && !short_r) || (s0 && !short_s)) {
      EXPECT_TRUE(verify_signature_with_spki(SigningAlg::Es256, msg, raw, spki).ok()) << to_hex(raw);
      short_r |= r0;
      short_s |= s0;
    }
  }
  EXPECT_TRUE(short_r && short_s);
}

// Canonical encodings of small-order points of edwards25519.
const char* const kSmallOrder[] = {
    "0100000000000000000000000000000000000000000000000000000000000000",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "0000000000000000000000000000000000000000000000000000000000000080",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
};

TEST(SignerKeys, Ed25519IsVerifiedInItsStrictForm) {
  Pkey ed = ed_key();
  const ByteVec spki = spki_of(ed.get());
  const ByteVec sig = sign(SigningAlg::Ed25519, ed.get(), kClaim);
  ASSERT_TRUE(verify_signature_with_spki(SigningAlg::Ed25519, kClaim, sig, spki).ok());

  // Checks the kind of error and not its text: these inputs must fail as signatures, even where
  // the key is the thing at fault.
  auto expect_sig_error = [&](const ByteVec& s, const ByteVec& key_spki, const char* what) {
    SCOPED_TRACE(what);
    auto r = verify_signature_with_spki(SigningAlg::Ed25519, kClaim, s, key_spki);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, CryptoErrorKind::SignatureVerification) << r.error().display();
  };
  {
    // A signature of 63 octets gets a fixed text of its own, compared in full.
    auto r = verify_signature_with_spki(SigningAlg::Ed25519, kClaim, ByteVec(sig.begin(), sig.end() - 1), spki);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "signature verification failed: signature error");
  }
  // S + L: the same signature modulo L, refused because S is not reduced.
  ByteVec s_plus_l = sig;
  // The group order, lowest octet first, as S is stored in the second half of the signature.
  const std::uint8_t L[32] = {0xED, 0xD3, 0xF5, 0x5C, 0x1A, 0x63, 0x12, 0x58, 0xD6, 0x9C, 0xF7,
                              0xA2, 0xDE, 0xF9, 0xDE, 0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
  // Adds the order octet by octet with a carry. S is below L and L is below 2^253, so the sum
  // stays under 2^254, fits into the 32 octets and leaves no final carry.
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    unsigned v = s_plus_l[32 + i] + L[i] + carry;
    s_plus_l[32 + i] = static_cast<std::uint8_t>(v);
    carry = v >> 8;
  }
  expect_sig_error(s_plus_l, spki, "S + L");

  for (const char* h : kSmallOrder) {
    SCOPED_TRACE(h);
    // A small-order key: with R the identity and S = 0 the equation
    // [S]B = R + [k]A holds for every message, so only the strict check stops it.
    ByteVec forged = hex("0100000000000000000000000000000000000000000000000000000000000000");
    // The first 32 octets are R, the identity; the zeros added here are S.
    forged.resize(64, 0);
    expect_sig_error(forged, ed_spki(hex(h)), "small-order key");
    // A small-order R with the honest key.
    ByteVec r_small = sig;
    const ByteVec rb = hex(h);
    // Overwrites R and leaves S as it was, so this signature would also fail the ordinary
    // equation. What is checked is that the answer is a signature error and not some other kind.
    std::copy(rb.begin(), rb.end(), r_small.begin());
    expect_sig_error(r_small, spki, "small-order R");
  }

  // A non-canonical R (the identity as y = p + 1) is refused like the canonical one.
  ByteVec r_noncanonical = sig;
  const ByteVec nc = hex("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  // The octets encode y = 2^255 - 18, one more than the field prime, which stands for y = 1.
  std::copy(nc.begin(), nc.end(), r_noncanonical.begin());
  expect_sig_error(r_noncanonical, spki, "non-canonical small-order R");

  // Keys that are no point: a y without an x, x = 0 with the sign bit set,
  // and y = p; the key fault is reported even before a short signature.
  for (const char* h : {"0200000000000000000000000000000000000000000000000000000000000000",
                        "0100000000000000000000000000000000000000000000000000000000000080",
                        "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"}) {
    SCOPED_TRACE(h);
    // Tries each bad key with a full and with a 63-octet signature. The same key error must come
    // back both times, which fixes the order of the two checks.
    for (const ByteVec& s : {sig, ByteVec(sig.begin(), sig.end() - 1)}) {
      auto off = verify_signature_with_spki(SigningAlg::Ed25519, kClaim, s, ed_spki(hex(h)));
      ASSERT_FALSE(off.ok());
      EXPECT_EQ(off.error().display().rfind("certificate parse failed: Ed25519 public key parse failed: ", 0), 0u)
          << off.error().display();
    }
  }
}

TEST(SignerKeys, CertificateMustBeOneWholeDerCertificate) {
  Pkey ec = ec_key("P-256");
  ByteVec cert = make_cert(ec.get());
  const ByteVec sig = sign(SigningAlg::Es256, ec.get(), kClaim);
  ASSERT_TRUE(verify_signature_with_certificate(SigningAlg::Es256, kClaim, sig, cert).ok());
  // A key that no longer lies on the curve is the key's fault, not the
  // certificate decoder's.
  const ByteVec spki = spki_of(ec.get());
  // With an uncompressed P-256 key the SubjectPublicKeyInfo ends in the 65-octet point, so its
  // tail can be searched for in the certificate.
  ByteVec point(spki.end() - 65, spki.end());
  ByteVec off = point;
  off[64] ^= 0x01;
  // The certificate's own signature no longer fits the changed key, yet the expected error is
  // about the point: this call judges the key and does not check who signed the certificate. patch
  // works on a copy, so `cert` is still whole for the next step.
  auto k = verify_signature_with_certificate(SigningAlg::Es256, kClaim, sig, patch(cert, point, off));
  ASSERT_FALSE(k.ok());
  EXPECT_EQ(k.error().display().rfind("certificate parse failed: P-256 public key parse failed: ", 0), 0u)
      << k.error().display();

  // One octet after the certificate must make the decoder refuse it, although the part before it
  // has just been accepted.
  cert.push_back(0);
  auto r = verify_signature_with_certificate(SigningAlg::Es256, kClaim, sig, cert);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display().rfind("certificate parse failed: DER certificate parse failed: ", 0), 0u);
}

// ---------------------------------------------------------------------------
// Header readers

TEST(ExtractX5chain, ShapesAndBounds) {
  // The chain reader hands back byte strings without decoding them, so three octets are enough to
  // tell the entries apart.
  const ByteVec c1{0x30, 0x01, 0x01}, c2{0x30, 0x01, 0x02};
  auto cose_with = [](CborMap prot, CborMap unprot) {
    return enc(tagged(B(enc(M(std::move(prot)))), M(std::move(unprot)), CborValue::null(), B({})));
  };
  std::vector<CborValue> many(21, B({0x30}));
  // Twenty entries of 30000 octets make 600000, above the total of 524288. The count is exactly at
  // its limit and each entry is below 65536, so the total is the one bound exceeded.
  std::vector<CborValue> heavy(20, B(ByteVec(30000, 0x30)));
  struct Case {
    const char* name;
    ByteVec cose;
    // The offset in a duplicate key error tells which header was at fault. In the unprotected one
    // the map starts at 4, after the tag, the array head and the two octets of the empty protected
    // header. The protected header is decoded on its own, so its map starts at 0.
    std::string want;  // "n:..." for a chain of n certificates, "!..." for a decoding error
  } cases[] = {
      {"label 33 wins over text", cose_with({{I(33), B(c1)}}, {{T("x5chain"), A({B(c2), B(c2)})}}), "1"},
      {"array in unprotected", cose_with({{I(1), I(-7)}}, {{I(33), A({B(c1), B(c2)})}}), "2"},
      {"text in protected", cose_with({{T("x5chain"), B(c2)}}, {}), "1"},
      {"empty array", cose_with({}, {{I(33), A({})}}), "0"},
      {"label 33 in both", cose_with({{I(33), B(c1)}}, {{I(33), B(c2)}}),
       "integer 33 x5chain appears in both protected and unprotected headers"},
      // A bucket that gives a label twice does not decode: no reader of it picks one.
      {"label 33 twice", cose_with({}, {{I(33), B(c1)}, {I(33), B(c2)}}), "!duplicate key in the map at offset 4"},
      {"text twice", cose_with({{T("x5chain"), B(c1)}, {T("x5chain"), B(c1)}}, {}),
       "!duplicate key in the map at offset 0"},
      {"text in both", cose_with({{T("x5chain"), B(c1)}}, {{T("x5chain"), B(c1)}}),
       "text x5chain appears in both protected and unprotected headers"},
      {"none", cose_with({{I(1), I(-7)}}, {}), "no x5chain in protected or unprotected header"},
      {"21 certificates", cose_with({}, {{I(33), A(many)}}), "x5chain has too many certificates (21 > 20)"},
      {"512 KiB total", cose_with({}, {{I(33), A(heavy)}}), "x5chain exceeds 524288 total certificate bytes"},
      {"one oversized", cose_with({}, {{I(33), B(ByteVec(65537, 0x30))}}), "x5chain certificate exceeds 65536 bytes"},
      {"a map", cose_with({}, {{I(33), M({})}}), "x5chain is neither a byte string nor an array"},
      {"an integer item", cose_with({}, {{I(33), A({B(c1), I(4)})}}), "x5chain entries must be byte strings"},
      {"protected decodes to an array; unprotected still read",
       enc(tagged(B(enc(A({I(1)}))), M({{I(33), B(c1)}}), CborValue::null(), B({}))), "1"},
      {"protected not a byte string; unprotected still read",
       enc(tagged(I(7), M({{I(33), B(c1)}}), B({9}), I(0))), "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = extract_x5chain(c.cose);
    // An expected value that starts with a digit is the number of entries. Anything else is an
    // error text, with "!" choosing the decoder's prefix over the structure's, so no error text in
    // the table may begin with a digit.
    if (std::isdigit(static_cast<unsigned char>(c.want[0]))) {
      ASSERT_TRUE(r.ok()) << err_text(r);
      EXPECT_EQ(r->size(), std::stoul(c.want));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().display(),
                c.want[0] == '!' ? "CBOR decode failed: " + c.want.substr(1) : "malformed COSE_Sign1: " + c.want);
    }
  }
  // The table compares just the number of entries; this checks that they come back in the order in
  // which they were encoded.
  auto order = extract_x5chain(cose_with({}, {{I(33), A({B(c1), B(c2)})}}));
  ASSERT_TRUE(order.ok());
  EXPECT_EQ((*order)[0], c1);
  EXPECT_EQ((*order)[1], c2);
}

TEST(ReadProtectedIat, ValuesAndFaults) {
  auto iat_cose = [](CborMap prot) { return enc(tagged(B(enc(M(std::move(prot)))), M({}), CborValue::null(), B({}))); };
  struct Case {
    const char* name;
    ByteVec cose;
    // Where the value is both of a wrong type and given twice, the duplicate is reported, because
    // the header fails to decode before anyone looks at the value.
    std::string want;  // a number, "none", an error text, or "!" and a decoding error's
  } cases[] = {
      {"integer", iat_cose({{I(6), I(1700000000)}}), "1700000000"},
      {"float", iat_cose({{I(6), CborValue::floating(1.5)}}), "1.5"},
      {"negative zero", iat_cose({{I(6), CborValue::floating(-0.0)}}), "0"},
      {"absent", iat_cose({{I(1), I(-7)}}), "none"},
      {"negative", iat_cose({{I(6), I(-1)}}), "invalid protected iat"},
      {"text", iat_cose({{I(6), T("2024")}}), "invalid protected iat"},
      {"infinity", iat_cose({{I(6), CborValue::floating(INFINITY)}}), "invalid protected iat"},
      {"twice", iat_cose({{I(6), I(1)}, {I(6), I(2)}}), "!duplicate key in the map at offset 0"},
      {"invalid and twice", iat_cose({{I(6), T("x")}, {I(6), I(2)}}), "!duplicate key in the map at offset 0"},
      {"protected is an array", enc(tagged(B(enc(A({}))), M({}), CborValue::null(), B({}))),
       "protected header is not a map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_protected_iat(c.cose);
    // Three outcomes are kept apart: an error, success without a value when the header has no
    // entry 6, and success with a number.
    if (!r.ok()) {
      EXPECT_EQ(r.error().display(),
                c.want[0] == '!' ? "CBOR decode failed: " + c.want.substr(1) : "malformed COSE_Sign1: " + c.want);
    } else if (!r->has_value()) {
      EXPECT_EQ(c.want, "none");
    } else {
      // The first star opens the Result and the second the optional. Negative zero passes as "0"
      // because the two compare equal as doubles.
      EXPECT_DOUBLE_EQ(**r, std::stod(c.want));
    }
  }
}

TEST(CoseSignatureBytes, CopiesTheFourthElementOnly) {
  // The first three elements have types that verification would refuse, and the call still
  // succeeds, since it looks at the fourth element alone.
  auto ok = cose_signature_bytes(enc(tagged(I(1), I(2), B({3}), B({4, 5}))));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, (ByteVec{4, 5}));
  auto bad = cose_signature_bytes(enc(tagged(B({}), M({}), CborValue::null(), T("x"))));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(), "malformed COSE_Sign1: signature is not a byte string");
}

TEST(EmbeddedOcsp, CountsUnderTheBudget) {
  // Puts the items where the walk looks for them: the unprotected header, under "rVals" and then
  // "ocspVals".
  auto with_responses = [](std::vector<CborValue> items) {
    return enc(tagged(B({}), M({{T("rVals"), M({{T("ocspVals"), A(std::move(items))}})}}), CborValue::null(), B({})));
  };
  {
    OcspEvidenceBudget b;
    // An array of 33 items is above the limit of 32, so the call returns false and charges nothing
    // to the budget.
    EXPECT_FALSE(count_embedded_ocsp(with_responses(std::vector<CborValue>(33, B({1}))), 32, b));
    EXPECT_EQ(b.count, 0u);
  }
  {
    OcspEvidenceBudget b;
    EXPECT_TRUE(count_embedded_ocsp(with_responses(std::vector<CborValue>(30, B(ByteVec(40000, 1)))), 32, b));
    // Twenty-six responses of 40000 octets make 1040000; the next would bring the sum to 1080000,
    // past the budget's total. Going over that total sets the overflow flag, and the call still
    // returns true.
    EXPECT_EQ(b.count, 26u);
    EXPECT_EQ(b.total_bytes, 1040000u);
    EXPECT_TRUE(b.overflow);
  }
  {
    OcspEvidenceBudget b;
    // With 30 already counted, a limit of 32 leaves room for two. The budget is carried from one
    // structure to the next, so earlier evidence counts against later.
    b.count = 30;
    std::vector<Bytes> seen;
    std::vector<CborValue> items{B({1}), I(5), B({2}), B({3}), B({4}), B({5})};
    EXPECT_TRUE(walk_embedded_ocsp(with_responses(items), 32, b, [&](Bytes r) { seen.push_back(r); }));
    EXPECT_EQ(b.count, 32u);
    EXPECT_TRUE(b.overflow);
    // The integer among the items is passed over without using a place, so the visitor sees the
    // first two byte strings and the rest is overflow.
    ASSERT_EQ(seen.size(), 2u);
  }
  {
    OcspEvidenceBudget b;
    // 262145 is one more than 256 KiB. One of the two entries is counted, and the flag has to tell
    // that something was left out.
    EXPECT_TRUE(count_embedded_ocsp(with_responses({B(ByteVec(262145, 1)), B({1})}), 32, b));
    EXPECT_EQ(b.count, 1u);
    EXPECT_TRUE(b.overflow);
  }
  // Unreadable surroundings end the walk with true and nothing counted.
  for (const ByteVec& cose : {ByteVec{0x00}, enc(A({})), enc(tagged(B({}), M({{T("rVals"), A({})}}), B({}), B({})))}) {
    OcspEvidenceBudget b;
    EXPECT_TRUE(count_embedded_ocsp(cose, 32, b));
    EXPECT_EQ(b.count, 0u);
    EXPECT_FALSE(b.overflow);
  }
}

TEST(EmbeddedOcsp, EvaluatingWalkMergesPerPair) {
  // Statuses as small integers: 0 unusable, 1 good, 2 revoked; merge keeps the larger.
  const ByteVec cose = enc(tagged(B({}), M({{T("rVals"), M({{T("ocspVals"), A({B({1}), B({2})})}})}}), CborValue::null(), B({})));
  // Three pairs against two outcomes: the walk must stop at the shorter list and not write past
  // the outcomes.
  std::vector<CertificatePair> pairs(3);
  std::vector<PairOutcome<int>> outcomes(2, PairOutcome<int>{0, false});
  OcspEvidenceBudget b;
  int calls = 0;
  // The 0 and 1 after the outcomes are the unusable and the good status. The first function judges
  // one response for one pair, here by returning its single octet, and the second merges that into
  // the outcome.
  EXPECT_TRUE(evaluate_embedded_ocsp_with(
      Bytes(cose), 32, b, pairs, outcomes, 0, 1,
      [&](Bytes resp, const CertificatePair&) { ++calls; return static_cast<int>(resp[0]); },
      [](int a, int c) { return a > c ? a : c; }));
  EXPECT_EQ(calls, 4);  // two responses, two outcomes (the shorter list)
  // The first response takes the status from 0 to 1 and sets good_seen, the second raises it to 2.
  // The flag must stay set, so that a good answer followed by a revoked one can still be noticed.
  EXPECT_TRUE(outcomes[0].good_seen);
  EXPECT_EQ(outcomes[0].status, 2);
}

// ---------------------------------------------------------------------------
// Time-stamp headers

namespace {

// Builds the response layout the readers expect: a SEQUENCE holding a status SEQUENCE with one
// INTEGER, followed by the token.
ByteVec granted_resp(std::uint8_t status, const ByteVec& token) {
  return seq({seq({der(0x02, {status})}), token});
}

}  // namespace

TEST(SigTimestampHeaders, StrictReaderShapes) {
  const ByteVec token = seq({oid({0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02})});
  // Wraps one value in the nesting both header kinds use: a map with "tstTokens", an array, and a
  // map with "val".
  auto tst = [](ByteVec val) { return M({{T("tstTokens"), A({M({{T("val"), B(std::move(val))}})})}}); };
  auto tst_n = [](std::size_t n) {
    std::vector<CborValue> items(n, M({{T("val"), B({1})}}));
    return M({{T("tstTokens"), A(items)}});
  };
  const ByteVec prot_plain = alg_header(-7);
  // The algorithm entry comes first and the extra entries follow, so with no extras the protected
  // header is identical to prot_plain. The check on the signed bytes below relies on that.
  auto cose = [&](CborMap prot_extra, CborMap unprot) {
    CborMap prot{{I(1), I(-7)}};
    for (auto& e : prot_extra) prot.push_back(e);
    return enc(tagged(B(enc(M(prot))), M(std::move(unprot)), CborValue::null(), B(ByteVec(64, 0x5A))));
  };
  using E = TimestampHeaderError;
  struct Case {
    const char* name;
    ByteVec cose;
    // The error enumerators are compared as integers, and the two negative values cover the
    // outcomes that are not errors. This works as long as no enumerator is itself -1 or -2.
    int want;  // -1 none, -2 a header, else the error
  } cases[] = {
      {"none", cose({}, {}), -1},
      {"sigTst granted", cose({}, {{T("sigTst"), tst(granted_resp(0, token))}}), -2},
      {"sigTst grantedWithMods", cose({}, {{T("sigTst"), tst(granted_resp(1, token))}}), -2},
      {"sigTst2 in protected", cose({{T("sigTst2"), tst(token)}}, {}), -2},
      {"both once", cose({{T("sigTst"), tst(granted_resp(0, token))}}, {{T("sigTst2"), tst(token)}}),
       static_cast<int>(E::BothPresent)},
      {"sigTst in each bucket", cose({{T("sigTst"), tst(token)}}, {{T("sigTst"), tst(token)}}),
       static_cast<int>(E::Malformed)},
      {"two tokens", cose({}, {{T("sigTst2"), tst_n(2)}}), static_cast<int>(E::NotOneToken)},
      {"no tokens", cose({}, {{T("sigTst2"), tst_n(0)}}), static_cast<int>(E::NotOneToken)},
      {"extra key", cose({}, {{T("sigTst2"), M({{T("tstTokens"), A({M({{T("val"), B({1})}})})}, {T("x"), I(1)}})}}),
       static_cast<int>(E::Malformed)},
      {"val not bytes", cose({}, {{T("sigTst2"), M({{T("tstTokens"), A({M({{T("val"), I(1)}})})}})}}),
       static_cast<int>(E::Malformed)},
      {"val empty", cose({}, {{T("sigTst2"), tst({})}}), static_cast<int>(E::Malformed)},
      {"bare token in sigTst", cose({}, {{T("sigTst"), tst(token)}}), static_cast<int>(E::NotGrantedResponse)},
      {"rejection", cose({}, {{T("sigTst"), tst(granted_resp(2, token))}}), static_cast<int>(E::NotGrantedResponse)},
      {"status only", cose({}, {{T("sigTst"), tst(seq({seq({der(0x02, {0})})}))}}),
       static_cast<int>(E::NotGrantedResponse)},
      {"trailing after token", cose({}, {{T("sigTst"), tst(cat({granted_resp(0, token), {0x00}}))}}),
       static_cast<int>(E::NotGrantedResponse)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = extract_sig_timestamp_tokens(c.cose, kClaim);
    // Header faults arrive as a value inside a successful result, so even the malformed cases must
    // be ok() here. A failed result is kept for input that is no COSE_Sign1, as the untagged case
    // at the end shows.
    ASSERT_TRUE(r.ok()) << err_text(r);
    if (c.want == -1) {
      EXPECT_TRUE(std::holds_alternative<std::monostate>(*r));
    } else if (c.want == -2) {
      EXPECT_TRUE(std::holds_alternative<SigTimestampHeader>(*r));
    } else {
      ASSERT_TRUE(std::holds_alternative<TimestampHeaderError>(*r));
      EXPECT_EQ(static_cast<int>(std::get<TimestampHeaderError>(*r)), c.want);
    }
  }

  // What each kind's token must cover.
  auto v1 = extract_sig_timestamp_tokens(cose({}, {{T("sigTst"), tst(granted_resp(0, token))}}), kClaim);
  const auto& h1 = std::get<SigTimestampHeader>(*v1);
  EXPECT_EQ(h1.kind, TimestampHeaderKind::SigTst);
  EXPECT_EQ(h1.token, token);
  // The older header kind covers the protected header and the payload, so its token can be checked
  // against kClaim directly.
  EXPECT_EQ(h1.to_be_signed, *countersignature_to_be_signed(prot_plain, kClaim));
  // Kept in a variable because the expected bytes are computed from the same structure: this kind
  // covers the signature inside it.
  const ByteVec c2 = cose({}, {{T("sigTst2"), tst(token)}});
  auto v2 = extract_sig_timestamp_tokens(c2, kClaim);
  const auto& h2 = std::get<SigTimestampHeader>(*v2);
  EXPECT_EQ(h2.kind, TimestampHeaderKind::SigTst2);
  EXPECT_EQ(h2.to_be_signed, *cose_countersignature_to_be_signed(c2));

  auto untagged = extract_sig_timestamp_tokens(enc(A({B({}), M({}), CborValue::null(), B({})})), kClaim);
  ASSERT_FALSE(untagged.ok());
  EXPECT_EQ(untagged.error().kind, CryptoErrorKind::MalformedCoseSign1);
}

TEST(SigTimestampHeaders, GrantedResponseLayout) {
  const ByteVec token = seq({der(0x02, {0x05})});
  // Lengths in the long form need not be minimal; 9 length octets and the
  // indefinite form are refused.
  auto long_len = [](std::uint8_t tag, const ByteVec& content, unsigned octets) {
    // Writes a DER head whose length takes a chosen number of octets: 80 plus the count, then the
    // length padded with zeros. For 10 content octets and a count of 8 that is 88, seven zeros and
    // 0A.
    ByteVec out{tag, static_cast<std::uint8_t>(0x80 | octets)};
    // Positions above the eighth are written as zero outright, because shifting a 64-bit size by
    // 64 or more is undefined.
    for (unsigned i = octets; i > 0; --i)
      out.push_back(i > 8 ? 0 : static_cast<std::uint8_t>(content.size() >> (8 * (i - 1))));
    out.insert(out.end(), content.begin(), content.end());
    return out;
  };
  const ByteVec status = seq({der(0x02, {0x00})});
  struct Case {
    const char* name;
    ByteVec resp;
    bool granted;
  } cases[] = {
      {"short form", seq({status, token}), true},
      {"status with more fields", seq({seq({der(0x02, {0x01}), der(0x0C, {'o', 'k'})}), token}), true},
      {"outer length in 8 octets", long_len(0x30, cat({status, token}), 8), true},
      {"outer length in 9 octets", long_len(0x30, cat({status, token}), 9), false},
      {"indefinite outer length", cat({ByteVec{0x30, 0x80}, status, token, ByteVec{0, 0}}), false},
      {"status INTEGER of two octets", seq({seq({der(0x02, {0x00, 0x00})}), token}), false},
      {"status 2", seq({seq({der(0x02, {0x02})}), token}), false},
      {"empty status", seq({seq({}), token}), false},
      {"no token", seq({status}), false},
      {"token not a SEQUENCE", seq({status, der(0x31, {})}), false},
      {"bytes after the response", cat({seq({status, token}), ByteVec{0}}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = granted_response_token(c.resp);
    EXPECT_EQ(t.has_value(), c.granted);
    if (t && c.granted) {
      // The token comes back with its own tag and length, so it equals the whole encoded SEQUENCE
      // and not just its content.
      EXPECT_EQ(ByteVec(t->begin(), t->end()), token);
    }
  }
}

TEST(SigTimestampHeaders, LenientReaders) {
  auto cose = [](CborMap prot, CborMap unprot) {
    return enc(tagged(B(enc(M(std::move(prot)))), M(std::move(unprot)), CborValue::null(), B({})));
  };
  auto tokens_of = [](std::vector<CborValue> items) { return M({{T("tstTokens"), A(std::move(items))}}); };
  const ByteVec both = cose({}, {{T("sigTst"), tokens_of({M({{T("val"), B({1})}})})},
                                 {T("sigTst2"), tokens_of({M({{T("val"), B({2})}})})}});
  auto r = cose_timestamp_tokens(both);
  ASSERT_TRUE(r.has_value());
  // With both headers present this reader prefers the newer kind, where
  // extract_sig_timestamp_tokens reports BothPresent.
  EXPECT_EQ(r->kind, TimestampHeaderKind::SigTst2);
  ASSERT_EQ(r->tokens.size(), 1u);
  EXPECT_EQ(*r->tokens[0], ByteVec{2});

  // Here the header sits in the protected bucket, which this reader does not consult.
  EXPECT_FALSE(cose_timestamp_tokens(cose({{T("sigTst2"), tokens_of({})}}, {})).has_value());

  auto mixed = cose_timestamp_tokens(cose({}, {{T("sigTst"), tokens_of({M({{T("val"), B({7})}}), M({{T("val"), I(5)}}), I(7)})}}));
  ASSERT_TRUE(mixed.has_value());
  EXPECT_EQ(mixed->kind, TimestampHeaderKind::SigTst);
  // Entries without a usable value keep their place as empty slots, so a caller can tell three
  // entries with one good token from a single entry.
  ASSERT_EQ(mixed->tokens.size(), 3u);
  EXPECT_EQ(*mixed->tokens[0], ByteVec{7});
  EXPECT_FALSE(mixed->tokens[1].has_value());
  EXPECT_FALSE(mixed->tokens[2].has_value());

  auto no_tokens = cose_timestamp_tokens(cose({}, {{T("sigTst"), I(1)}}));
  // The header is present but its value is an integer. The kind is still reported, with an empty
  // list, which differs from no header at all.
  ASSERT_TRUE(no_tokens.has_value());
  EXPECT_TRUE(no_tokens->tokens.empty());

  EXPECT_EQ(cose_sig_tst2_tokens(both).size(), 1u);
  EXPECT_TRUE(cose_sig_tst2_tokens(cose({}, {{T("sigTst"), tokens_of({M({{T("val"), B({1})}})})}})).empty());
  // The unprotected header has a good token, but without tag 18 both lenient readers give nothing.
  const ByteVec untagged = enc(A({B({}), M({{T("sigTst2"), tokens_of({M({{T("val"), B({1})}})})}}), CborValue::null(), B({})}));
  EXPECT_FALSE(cose_timestamp_tokens(untagged).has_value());
  EXPECT_TRUE(cose_sig_tst2_tokens(untagged).empty());
}

// ---------------------------------------------------------------------------
// Signer summary

TEST(SignerSummaryTest, SerialNumbersAreUnsignedDecimalOfTheRawOctets) {
  Pkey ec = ec_key("P-256");
  const ByteVec cose = make_cose(SigningAlg::Es256, ec.get(), kClaim);
  // BN_hex2bn allocates the number because the pointer starts null. The result goes into
  // CertSpec::serial, and make_cert frees it.
  auto bn = [](const char* hexv) {
    BIGNUM* b = nullptr;
    BN_hex2bn(&b, hexv);
    return b;
  };
  struct Case {
    const char* hex_serial;
    bool negative;
    const char* want;
  } cases[] = {
      {"FF", false, "255"},   // 00 FF
      {"100", false, "256"},  // 01 00
      {"0", false, "0"},      // 00
      {"1", true, "255"},     // FF, a negative INTEGER read as unsigned octets
      {"7F1E2D3C4B5A69788796A5B4C3D2E1F001122334", false, "725714790820554028342749557721763314297480553268"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex_serial);
    CertSpec spec;
    spec.serial = bn(c.hex_serial);
    spec.negative_serial = c.negative;
    const ByteVec cert = make_cert(ec.get(), ec.get(), spec);
    // The summary takes the serial from the certificate and the algorithm from the structure, so
    // one structure serves all the certificates here.
    SignerSummary s = signer_summary(cert, cose);
    EXPECT_EQ(s.cert_serial_number.value_or("<none>"), c.want);
    EXPECT_EQ(s.alg.value_or("<none>"), "Es256");
  }
}

TEST(SignerSummaryTest, NamesAndLenientAlgorithm) {
  Pkey ec = ec_key("P-256");
  const ByteVec cose = make_cose(SigningAlg::Es256, ec.get(), kClaim);
  CertSpec two_cn;
  // Two common names check that the first one wins. The issuer lists its common name first, yet
  // the organisation name is the one expected back.
  two_cn.subject = {{NID_organizationName, "Org"}, {NID_commonName, "First"}, {NID_commonName, "Second"}};
  two_cn.issuer = {{NID_commonName, "CA"}, {NID_organizationName, "Issuer Org"}};
  SignerSummary s = signer_summary(make_cert(ec.get(), ec.get(), two_cn), cose);
  EXPECT_EQ(s.common_name.value_or("<none>"), "First");
  EXPECT_EQ(s.issuer.value_or("<none>"), "Issuer Org");

  CertSpec no_cn;
  no_cn.subject = {{NID_organizationName, "Org"}};
  // The length is given because the text contains NUL octets, at which a plain literal would end.
  no_cn.issuer = {{NID_organizationName, std::string("\0A\0B", 4)}};
  no_cn.issuer_string_type = V_ASN1_BMPSTRING;
  SignerSummary b = signer_summary(make_cert(ec.get(), ec.get(), no_cn), cose);
  EXPECT_FALSE(b.common_name.has_value());
  // The two-octet characters of a BMPString come back as stored and are not converted: four octets
  // in, four octets out.
  EXPECT_EQ(b.issuer.value_or("<none>"), std::string("\0A\0B", 4));

  // A well-formed SEQUENCE that is no certificate. The certificate fields stay empty while the
  // algorithm, which comes from the other argument, is still filled in.
  SignerSummary only_alg = signer_summary(ByteVec{0x30, 0x03, 0x02, 0x01, 0x01}, cose);
  EXPECT_EQ(only_alg, (SignerSummary{"Es256", std::nullopt, std::nullopt, std::nullopt}));

  struct Case {
    const char* name;
    ByteVec cose;
    // This reading is more lenient than cose_signing_algorithm: it needs no tag, is content with a
    // one-element array, and passes over a text under key 1 to take the integer after it. Trailing
    // octets still leave it without an answer.
    std::optional<std::string> want;
  } algs[] = {
      {"untagged array", enc(A({B(alg_header(-37))})), "Ps256"},
      {"text then integer", enc(tagged(B(enc(M({{I(1), T("ES256")}, {I(1), I(-7)}}))), M({}), CborValue::null(), B({}))),
       "Es256"},
      {"unknown id", enc(tagged(B(alg_header(-257)), M({}), CborValue::null(), B({}))), std::nullopt},
      {"trailing bytes", cat({cose, {0}}), std::nullopt},
      {"first item not bytes", enc(A({I(1)})), std::nullopt},
  };
  for (const auto& c : algs) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(signer_summary({}, c.cose).alg, c.want);
  }
}

TEST(SignerSummaryTest, InvalidUtf8IsReplaced) {
  Pkey ec = ec_key("P-256");
  CertSpec spec;
  // A T61String keeps its octets as they are; read as UTF-8 they are invalid.
  spec.subject = {{NID_commonName, "A\xFF" "B\xE2\x82"}};
  // With this type OpenSSL stores the octets without converting them, so the invalid ones reach
  // the summary.
  spec.subject_string_type = V_ASN1_T61STRING;
  // EF BF BD is the replacement character. FF gets one, and the cut three-octet sequence E2 82
  // also gets one, not one per octet. The literals are split before B because the letter would
  // otherwise be read as another hex digit.
  EXPECT_EQ(signer_summary(make_cert(ec.get(), ec.get(), spec), {}).common_name.value_or("<none>"),
            "A\xEF\xBF\xBD" "B\xEF\xBF\xBD");
}

// ---------------------------------------------------------------------------
// Threads

TEST(VerifyCoseSign1, ConcurrentVerificationsShareNothingThatBreaks) {
  // The curve parameters are built once and copied per key; verifications on
  // several threads at once, first use included, must all come out right.
  struct Job {
    ByteVec cose, cert;
  };
  // Filled before the first thread starts and read-only from then on, so the threads use it
  // without a lock.
  std::vector<Job> jobs;
  for (SigningAlg alg : {SigningAlg::Es256, SigningAlg::Es384, SigningAlg::Es512, SigningAlg::Ed25519}) {
    Pkey key = key_for(alg);
    jobs.push_back({make_cose(alg, key.get(), kClaim), make_cert(key.get())});
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        // Each thread starts one job further on, so different curves are in use at the same
        // moment. Eight threads of 40 rounds make 320 verifications, 80 for each of the four jobs.
        const Job& j = jobs[static_cast<std::size_t>(t + i) % jobs.size()];
        if (!verify_cose_sign1(j.cose, kClaim, j.cert).ok()) ++failures;
      }
    });
  // Joining comes before the counter is read and before the locals captured by reference go away.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

// The one small-order test every Ed25519 check shares: each point whose order
// divides 8 in every encoding that decodes to it (either sign bit; y and y + p).
TEST(Ed25519Rules, SmallOrderInEveryEncodingAndSBelowTheOrder) {
  const char* const canonical[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",  // y = 0
      "0100000000000000000000000000000000000000000000000000000000000000",  // y = 1
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // y = p - 1
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // y = p (0 + p)
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // y = p + 1
  };
  for (const char* h : canonical) {
    SCOPED_TRACE(h);
    ByteVec p = hex(h);
    EXPECT_TRUE(ed25519_small_order(p));
    // The top bit of the last octet is the sign of x. The order of a point does not depend on it,
    // so the answer must be the same.
    p[31] ^= 0x80;
    EXPECT_TRUE(ed25519_small_order(p));
  }
  Pkey ed = ed_key();
  const ByteVec spki = spki_of(ed.get());
  // An Ed25519 SubjectPublicKeyInfo ends in the 32 key octets. `key` is a view into `spki`, which
  // therefore has to stay alive.
  const Bytes key = Bytes(spki).last(32);
  EXPECT_FALSE(ed25519_small_order(key));
  // This y belongs to no point, and the strict-form test above sees it refused as a key. The
  // small-order test answers false, so it must not be relied on to reject such a key.
  EXPECT_FALSE(ed25519_small_order(hex("0200000000000000000000000000000000000000000000000000000000000000")));
  EXPECT_TRUE(ed25519_small_order(key.first(31)));  // a wrong length is refused

  const ByteVec order = hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  ByteVec below = order;
  // The lowest octet comes first, so taking one from it gives the order minus 1, the largest S
  // allowed.
  below[0] -= 1;
  EXPECT_TRUE(ed25519_s_below_order(below));
  EXPECT_FALSE(ed25519_s_below_order(order));
  ByteVec above = order;
  // Adds 2^128 by changing a middle octet that is zero in the order. The octets below it are
  // equal, so a comparison must work down from the high end to get this right.
  above[16] = 1;
  EXPECT_FALSE(ed25519_s_below_order(above));
  // A value of 31 octets is refused for its length, although its number is below the order.
  EXPECT_FALSE(ed25519_s_below_order(Bytes(below).first(31)));
}

TEST(CertificateMemo, PairsAreKeyedByBothEncodingsAndTheKind) {
  clear_certificate_memo();
  // Both splits join to 41 42 43, so a memo key made by simply joining the parts would confuse
  // them.
  const ByteVec ab = {0x41, 0x42}, c = {0x43}, a = {0x41}, bc = {0x42, 0x43};
  remember_check(CheckKind::ChainSignature, ab, c, true);
  EXPECT_EQ(remembered_check(CheckKind::ChainSignature, ab, c), std::optional<bool>(true));
  // The same bytes split elsewhere, or the other kind of check, are other entries.
  EXPECT_EQ(remembered_check(CheckKind::ChainSignature, a, bc), std::nullopt);
  EXPECT_EQ(remembered_check(CheckKind::OcspDelegation, ab, c), std::nullopt);
  EXPECT_EQ(remembered_check(CheckKind::ChainSignature, c, ab), std::nullopt);
  remember_check(CheckKind::ChainSignature, a, bc, false);
  EXPECT_EQ(remembered_check(CheckKind::ChainSignature, a, bc), std::optional<bool>(false));

  int runs = 0;
  auto check = [&] {
    ++runs;
    return true;
  };
  // The earlier entry for this pair is of the other kind, so the first call runs the check; the
  // second is answered from the memo.
  EXPECT_TRUE(memo_check(CheckKind::OcspDelegation, ab, c, check));
  EXPECT_TRUE(memo_check(CheckKind::OcspDelegation, ab, c, check));
  EXPECT_EQ(runs, 1);

  // Each thread has its own memo.
  std::optional<bool> elsewhere = true;
  // `elsewhere` starts out as true, so an empty result shows that the other thread looked and
  // found nothing. Joining at once makes the read on the next line well ordered.
  std::thread([&] { elsewhere = remembered_check(CheckKind::ChainSignature, ab, c); }).join();
  EXPECT_EQ(elsewhere, std::nullopt);

  clear_certificate_memo();
  EXPECT_EQ(remembered_check(CheckKind::ChainSignature, ab, c), std::nullopt);
}

TEST(CertificateMemo, PathsAreKeyedByEveryEncodingInOrder) {
  clear_certificate_memo();
  const ByteVec ab = {0x41, 0x42}, c = {0x43}, a = {0x41}, bc = {0x42, 0x43};
  const std::vector<Bytes> path{ab, c}, split{a, bc}, reversed{c, ab};
  // A path is remembered with the text of its violation, or with an empty optional when it passed.
  remember_path_check(path, std::optional<std::string_view>("violated"));
  EXPECT_EQ(remembered_path_check(path), std::optional<std::optional<std::string_view>>("violated"));
  EXPECT_EQ(remembered_path_check(split), std::nullopt);
  EXPECT_EQ(remembered_path_check(reversed), std::nullopt);
  remember_path_check(split, std::nullopt);
  // The outer optional says whether the path is remembered and the inner one whether it was
  // violated. in_place builds an outer value around an empty inner one; a plain nullopt would mean
  // that nothing is remembered.
  EXPECT_EQ(remembered_path_check(split), std::optional<std::optional<std::string_view>>(std::in_place));
  clear_certificate_memo();
  EXPECT_EQ(remembered_path_check(path), std::nullopt);
}

TEST(CoseVerificationMemo, KeyedByAllThreeEncodingsAndOnlyWhileAScopeIsOpen) {
  Pkey key = ec_key("P-256");
  const ByteVec cert = make_cert(key.get());
  const ByteVec cose = make_cose(SigningAlg::Es256, key.get(), kClaim);
  ByteVec changed = kClaim;
  changed[17] ^= 0x01;
  int runs = 0;
  // Counts how often the verification behind the memo really runs, which is the one way to tell a
  // remembered answer from a new one.
  auto counted = [&](Bytes payload) {
    return memo_cose_verification(cose, payload, cert, [&] {
      ++runs;
      return verify_cose_sign1(cose, payload, cert);
    });
  };
  EXPECT_TRUE(counted(kClaim).ok());
  EXPECT_TRUE(counted(kClaim).ok());
  EXPECT_EQ(runs, 2);  // no scope: nothing remembered
  {
    const CoseVerificationScope scope;
    const CoseVerificationScope nested;  // does not end the outer one
    runs = 0;
    EXPECT_TRUE(counted(kClaim).ok());
    EXPECT_TRUE(counted(kClaim).ok());
    // Two calls and one run: the scope is open, so the second is answered from the memo.
    EXPECT_EQ(runs, 1);
    // Another payload is another entry, and its failure is kept as it was.
    auto bad = counted(changed);
    ASSERT_FALSE(bad.ok());
    auto again = counted(changed);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), bad.error());
    // One run for the good payload and one for the changed one. The repeated failure was served
    // from the memo with an equal error.
    EXPECT_EQ(runs, 2);
    // The public entry point reads the same memo and answers as before.
    EXPECT_FALSE(verify_cose_sign1(cose, changed, cert).ok());
    EXPECT_TRUE(verify_cose_sign1(cose, kClaim, cert).ok());
    // The same bytes split differently between the parts are not a hit.
    ByteVec joined = cose;
    joined.insert(joined.end(), kClaim.begin(), kClaim.end());
    // The payload has been moved into the structure argument and replaced by an empty one. Were
    // the parts merely joined in the key, this call would find the success remembered for kClaim;
    // instead the callback runs and fails.
    EXPECT_FALSE(memo_cose_verification(joined, {}, cert, [] { return verify_cose_sign1({}, {}, {}); }).ok());
    // The scope opens the memo of its own thread only.
    int elsewhere = 0;
    std::thread([&] {
      (void)memo_cose_verification(cose, kClaim, cert, [&] {
        ++elsewhere;
        // The callback reports success without verifying, since what matters is whether the other
        // thread calls it at all.
        return Status<CryptoError>(kOk);
      });
    }).join();
    EXPECT_EQ(elsewhere, 1);
  }
  runs = 0;
  EXPECT_TRUE(counted(kClaim).ok());
  EXPECT_EQ(runs, 1);  // the scope's memo ended with it
}

TEST(CoseVerificationMemo, BoundedOldestFirst) {
  const CoseVerificationScope scope;
  const ByteVec cert = {0x30};
  // Two octets hold the counter, so the entries stay distinct up to 65536 of them.
  auto payload = [](std::size_t i) { return ByteVec{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)}; };
  int runs = 0;
  auto run = [&](Bytes p) {
    (void)memo_cose_verification({}, p, cert, [&] {
      ++runs;
      return Status<CryptoError>(kOk);
    });
  };
  // The inclusive bound stores one entry more than the memo holds, which pushes out payload(0).
  for (std::size_t i = 0; i <= kCoseMemoMaxEntries; ++i) run(payload(i));
  runs = 0;
  // The newest entry and the second oldest are both still there, so exactly one was dropped. The
  // evicted one is asked for last, because running it again stores it and pushes out another.
  run(payload(kCoseMemoMaxEntries));
  run(payload(1));
  EXPECT_EQ(runs, 0);
  run(payload(0));
  EXPECT_EQ(runs, 1);
  // Larger than the whole bound: verified every time.
  const ByteVec huge(kCoseMemoMaxBytes, 0x00);
  // The payload alone fills the byte bound and the certificate goes past it, so neither call is
  // remembered. `runs` stands at 1 from the step before, hence 3.
  run(huge);
  run(huge);
  EXPECT_EQ(runs, 3);
}

// The recent entries a look-up compares first never outlive the table's own:
// an evicted or cleared entry is not found through them.
TEST(MemoTable, RecentEntriesLeaveWithTheirEntries) {
  // Holds two entries, with a byte bound too large to matter here.
  detail::BoundedTable<int> table(2, 1 << 20);
  auto has = [&](std::string_view k) { return table.find(k) != nullptr; };
  // find_recent takes a predicate on the stored key and returns null without a match, so it can be
  // asked apart from the full look-up.
  auto recent = [&](std::string_view k) { return table.find_recent([&](std::string_view e) { return e == k; }); };
  table.insert("a", 1);
  table.insert("b", 2);
  ASSERT_TRUE(has("a"));
  EXPECT_EQ(*recent("a"), 1);
  table.insert("c", 3);  // "a" leaves while it is a recent entry
  // "a" was looked up just before and still leaves first: age is counted from insertion, and a
  // look-up does not renew it.
  EXPECT_FALSE(has("a"));
  EXPECT_EQ(recent("a"), nullptr);
  EXPECT_TRUE(has("b") && has("c"));
  // Past the recent entries, the table still finds what it holds.
  detail::BoundedTable<int> wide(64, 1 << 20);
  // Twenty entries in a table of 64, so nothing is evicted and each one must be found by the full
  // look-up.
  for (int i = 0; i < 20; ++i) wide.insert(std::to_string(i), i);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(*wide.find(std::string_view(std::to_string(i))), i);
  // Bytes bound: "dddd" pushes out both older entries.
  detail::BoundedTable<int> small(8, 5);
  small.insert("aa", 1);
  small.insert("bb", 2);
  // The five-octet bound holds "aa" and "bb" with 4. Adding "dddd" makes 8; dropping "aa" leaves
  // 6, still too much, so "bb" goes as well and 4 remain. The limit of eight entries plays no
  // part.
  small.insert("dddd", 4);
  EXPECT_EQ(small.find(std::string_view("aa")), nullptr);
  EXPECT_EQ(small.find(std::string_view("bb")), nullptr);
  EXPECT_EQ(*small.find(std::string_view("dddd")), 4);
  table.clear();
  EXPECT_FALSE(has("b") || has("c"));
  // "c" was in the table until the clear, so an answer here would come from a recent entry left
  // behind.
  EXPECT_EQ(recent("c"), nullptr);
}

TEST(CertificateMemo, BoundedOldestFirst) {
  clear_certificate_memo();
  // Spreads the counter over eight octets, which gives each index a key of its own.
  auto key = [](std::size_t i) {
    ByteVec k(8);
    for (int b = 0; b < 8; ++b) k[b] = static_cast<std::uint8_t>(i >> (8 * b));
    return k;
  };
  const ByteVec issuer = {0x01};
  // One check more than the memo keeps, so the first leaves while the second and the last are
  // still found.
  for (std::size_t i = 0; i <= kMemoMaxChecks; ++i) remember_check(CheckKind::ChainSignature, key(i), issuer, true);
  EXPECT_EQ(remembered_check(CheckKind::ChainSignature, key(0), issuer), std::nullopt);
  EXPECT_EQ(remembered_check(CheckKind::ChainSignature, key(1), issuer), std::optional<bool>(true));
  EXPECT_EQ(remembered_check(CheckKind::ChainSignature, key(kMemoMaxChecks), issuer), std::optional<bool>(true));

  // A pair larger than the whole byte bound is not kept, and evicts nothing.
  const ByteVec huge(kMemoMaxBytes, 0x30);
  remember_check(CheckKind::ChainSignature, huge, issuer, true);
  EXPECT_EQ(remembered_check(CheckKind::ChainSignature, huge, issuer), std::nullopt);
  EXPECT_EQ(remembered_check(CheckKind::ChainSignature, key(1), issuer), std::optional<bool>(true));
  clear_certificate_memo();
}

TEST(CertificateMemo, DecodesOnlyWholeCertificatesWhateverIsRemembered) {
  clear_certificate_memo();
  Pkey k = ec_key("P-256");
  const ByteVec cert = make_cert(k.get());
  UniquePtr<X509> first = decode_x509_exact(cert);
  ASSERT_TRUE(first);
  UniquePtr<X509> again = decode_x509_exact(cert);
  ASSERT_TRUE(again);
  EXPECT_EQ(X509_cmp(first.get(), again.get()), 0);
  ByteVec longer = cert;
  longer.push_back(0x00);
  // The certificate inside these longer bytes is remembered, but that must not lead to their
  // acceptance. The next two lines ask the same of cut and of empty input.
  EXPECT_FALSE(decode_x509_exact(longer));
  EXPECT_FALSE(decode_x509_exact(Bytes(cert).first(cert.size() - 1)));
  EXPECT_FALSE(decode_x509_exact(Bytes()));
  // A reference outlives the memo that handed it out.
  clear_certificate_memo();
  // With a null output, i2d_X509 just returns the length. That it still works after the clear
  // shows that `first` holds a reference of its own.
  EXPECT_GT(i2d_X509(first.get(), nullptr), 0);
}

TEST(CertificateMemo, ANewThreadTakesCertificatesAnotherDecoded) {
  clear_certificate_memo();
  Pkey k = ec_key("P-256");
  const ByteVec cert = make_cert(k.get());
  UniquePtr<X509> here = decode_x509_exact(cert);
  ASSERT_TRUE(here);
  auto elsewhere = [&] {
    // The pointer is used for comparison alone. The thread's own reference is already gone when it
    // is returned.
    const X509* got = nullptr;
    std::thread([&] { got = decode_x509_exact(cert).get(); }).join();
    return got;
  };
  // The same address means that the new thread took over the decoded object and did not decode the
  // bytes again.
  EXPECT_EQ(elsewhere(), here.get());
  // Refusals are not shared: bytes that are not one whole certificate are read again, and refused again.
  ByteVec longer = cert;
  longer.push_back(0x00);
  bool refused = false;
  std::thread([&] { refused = !decode_x509_exact(longer); }).join();
  EXPECT_TRUE(refused);
  clear_certificate_memo();
  // Clearing also drops what threads share, so the certificate is decoded anew. `here` is still
  // alive, so a new object cannot end up at its address and make the two look equal.
  EXPECT_NE(elsewhere(), here.get());
  clear_certificate_memo();
}

TEST(CertificateMemo, FactsBelongOnlyToCertificatesTheMemoHolds) {
  clear_certificate_memo();
  Pkey k = ec_key("P-256");
  const ByteVec cert = make_cert(k.get());
  UniquePtr<X509> held = decode_x509_exact(cert);
  ASSERT_TRUE(held);
  // The memo owns the facts; a caller gets a plain pointer that is good only while the entry
  // stays.
  CertificateFacts* facts = certificate_facts(held.get());
  ASSERT_NE(facts, nullptr);
  EXPECT_FALSE(facts->profile[0]);
  // The text is a literal, so the view stored here stays valid. It serves as the mark that the
  // later checks look for.
  facts->profile[1] = std::optional<std::string_view>("remembered");
  EXPECT_EQ(certificate_facts(decode_x509_exact(cert).get()), facts);

  // A certificate decoded elsewhere has none, though its bytes are the same.
  const unsigned char* p = cert.data();
  // d2i_X509 moves the pointer it is given, hence the separate variable. Decoding past the memo
  // gives an object it does not know.
  UniquePtr<X509> own(d2i_X509(nullptr, &p, static_cast<long>(cert.size())));
  ASSERT_TRUE(own);
  EXPECT_EQ(certificate_facts(own.get()), nullptr);

  // Facts leave with their entry, evicted or cleared, while the certificate lives on.
  for (std::size_t i = 0; i < kMemoMaxCertificates; ++i) {
    CertSpec spec;
    spec.serial = BN_new();
    // Serials start at 2, since `cert` has the default serial 1. Each certificate is thus a new
    // entry, and with `cert` that makes one more than the memo holds, so the oldest is evicted.
    // make_cert frees the number.
    BN_set_word(spec.serial, 2 + i);
    ASSERT_TRUE(decode_x509_exact(make_cert(k.get(), k.get(), spec)));
  }
  EXPECT_EQ(certificate_facts(held.get()), nullptr);
  UniquePtr<X509> fresh = decode_x509_exact(cert);
  ASSERT_NE(certificate_facts(fresh.get()), nullptr);
  // The certificate is taken in again as a new entry, and the text stored in the old one must not
  // reappear.
  EXPECT_FALSE(certificate_facts(fresh.get())->profile[1]);
  clear_certificate_memo();
  EXPECT_EQ(certificate_facts(fresh.get()), nullptr);
}

TEST(CoseReading, RepeatedReadingsShareOneTreeAndRefusalsStayRefused) {
  Pkey key = ec_key("P-256");
  const ByteVec a = make_cose(SigningAlg::Es256, key.get(), kClaim);
  const ByteVec b = make_cose(SigningAlg::Es256, key.get(), ByteVec{0x01});
  auto first = detail::read_cose_sign1(a);
  auto again = detail::read_cose_sign1(a);
  auto other = detail::read_cose_sign1(b);
  ASSERT_TRUE(first.ok() && again.ok() && other.ok());
  // Equal pointers show that the second reading returned the same tree and did not parse again.
  EXPECT_EQ(first->get(), again->get());
  EXPECT_NE(first->get(), other->get());
  EXPECT_EQ((*again)->signature(), (*first)->signature());
  EXPECT_NE((*other)->signature(), (*first)->signature());
  // More inputs than the memo keeps: each is still read as itself.
  for (std::size_t i = 0; i <= detail::kCoseReadingEntries; ++i) {
    // Odd rounds read `a` again while even rounds sign another structure, so new inputs keep
    // arriving between the repeated ones.
    auto r = detail::read_cose_sign1(i % 2 ? a : make_cose(SigningAlg::Es256, key.get(), ByteVec{std::uint8_t(i)}));
    ASSERT_TRUE(r.ok());
  }
  // Contents are compared here and not pointers, because by now `a` may have been dropped and
  // parsed again.
  EXPECT_EQ(*(*detail::read_cose_sign1(a))->items, *(*first)->items);
  ByteVec cut(a.begin(), a.end() - 1);
  // The input lacks its last octet. It is read twice so that a remembered refusal, or a leftover
  // of the first attempt, cannot turn into a success.
  EXPECT_FALSE(detail::read_cose_sign1(cut).ok());
  EXPECT_FALSE(detail::read_cose_sign1(cut).ok());
}

/*
 * Checks how OCSP responses are read and judged, and how responder URLs and requests are derived
 * from certificates. Most tests describe a response in a ResponseSpec, have make_response encode
 * and sign it, and pass the bytes through eval or eval_now to ocsp_evaluate_response. Fetched
 * answers go through check_ocsp_response, which applies its own time rules to the same kind of
 * bytes. The certificates come from one shared fixture, whose `now` anchors the times. Responses
 * built by OpenSSL and requests from its command line serve as an independent reference, so that
 * an encoding mistake shared by fixtures and reader does not pass unnoticed.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "trust/ocsp.hpp"
#include "ocsp_fixtures.hpp"

using namespace quillmar;
using namespace quillmar::trust;
using namespace ocsptest;

namespace {

// Built on first use and shared by the tests, so its `now` can lag behind the real clock by the
// time a later test runs.
const Pki& pki() {
  static Pki p;
  return p;
}

// Fixes the issuer and the leaf, so that a test varies just the response and the two times. A
// missing `signing` means that no attested signing time is known, which a good status needs and a
// revocation does not.
OcspStatus eval(const ByteVec& response, std::optional<OcspTime> signing, OcspTime validation) {
  return ocsp_evaluate_response(response, pki().ca_der, pki().leaf_der, signing, validation);
}

// Signs 30 s before validation. A response with thisUpdate at now - 600 and no nextUpdate is then
// 570 s old at signing, well inside its one-day window.
OcspStatus eval_now(const ByteVec& response) { return eval(response, pki().now - 30, pki().now); }

}  // namespace

// ---------------------------------------------------------------------------
// Responses made by OpenSSL's OCSP builder: the reader must agree with an
// independent encoder on every responder form and CertID hash.

TEST(OcspInterop, OpensslBuiltResponses) {
  const Pki& p = pki();
  // Used as thisUpdate, an hour before the fixture's `now`. A nextUpdate of t + 7200 lies an hour
  // after it, and the revocation at t - 100 precedes the signing time.
  const OcspTime t = p.now - 3600;
  struct Case {
    const char* name;
    X509* responder;
    EVP_PKEY* key;
    unsigned long flags;
    const EVP_MD* id_md;
    int status;
    int reason;
    std::optional<OcspTime> next;
    OcspStatusKind want;
  };
  // A reason of -1 means none. Flags of 0 let OpenSSL embed the responder's certificate, which the
  // delegated rows need because the reader is otherwise given just the issuer and the leaf. An
  // unknown status ends as Unusable, since this evaluation path has no separate result for it.
  const Case cases[] = {
      {"issuer by name, no certs", p.ca.get(), p.ca_key.get(), OCSP_NOCERTS, EVP_sha1(), V_OCSP_CERTSTATUS_GOOD, -1,
       t + 7200, OcspStatusKind::Good},
      {"issuer by key", p.ca.get(), p.ca_key.get(), OCSP_NOCERTS | OCSP_RESPID_KEY, EVP_sha1(),
       V_OCSP_CERTSTATUS_GOOD, -1, t + 7200, OcspStatusKind::Good},
      {"sha-256 CertID", p.ca.get(), p.ca_key.get(), OCSP_NOCERTS, EVP_sha256(), V_OCSP_CERTSTATUS_GOOD, -1,
       std::nullopt, OcspStatusKind::Good},
      {"delegated with EKU", p.delegate.get(), p.delegate_key.get(), 0, EVP_sha1(), V_OCSP_CERTSTATUS_GOOD, -1,
       t + 7200, OcspStatusKind::Good},
      {"delegated without EKU", p.delegate_no_eku.get(), p.delegate_key.get(), 0, EVP_sha1(),
       V_OCSP_CERTSTATUS_GOOD, -1, t + 7200, OcspStatusKind::Unusable},
      {"revoked", p.ca.get(), p.ca_key.get(), OCSP_NOCERTS, EVP_sha1(), V_OCSP_CERTSTATUS_REVOKED,
       OCSP_REVOKED_STATUS_KEYCOMPROMISE, t + 7200, OcspStatusKind::Revoked},
      {"unknown", p.ca.get(), p.ca_key.get(), OCSP_NOCERTS, EVP_sha1(), V_OCSP_CERTSTATUS_UNKNOWN, -1, t + 7200,
       OcspStatusKind::Unusable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The producedAt that OpenSSL writes can be later than the fixture's `now`, and a response
    // produced after the validation time is refused. The validation time below is therefore a
    // fresh clock reading with 5 s to spare.
    const ByteVec r = openssl_response(
        p.ca.get(), c.responder, c.key, {{p.leaf.get(), c.id_md, c.status, c.reason, t - 100, t, c.next}}, c.flags);
    // OpenSSL stamps producedAt with the clock at signing.
    const OcspStatus s = eval(r, p.now - 30, static_cast<OcspTime>(std::time(nullptr)) + 5);
    EXPECT_EQ(s.kind, c.want);
    if (c.want == OcspStatusKind::Revoked) {
      EXPECT_EQ(s.revocation_time, t - 100);
      ASSERT_TRUE(s.reason.has_value());
      EXPECT_EQ(s.reason->code, CrlReasonCode::KeyCompromise);
    }
  }
}

// ---------------------------------------------------------------------------
// Responder search and authorisation.

TEST(OcspResponder, CandidatesAndAuthorisation) {
  const Pki& p = pki();
  const ByteVec good = single(p.leaf_id(), status_good(), p.now - 600, p.now + 3600);
  struct Case {
    const char* name;
    ResponseSpec spec;
    OcspStatusKind want;
  };
  // Sets the claimed responder, the key that signs and the attached certificates independently, so
  // that a row can make them disagree.
  auto spec = [&](ByteVec rid, EVP_PKEY* key, std::vector<X509*> certs) {
    ResponseSpec s = p.by_ca({good});
    s.responder_id = std::move(rid);
    s.signer = key;
    s.certs = std::move(certs);
    return s;
  };
  // No OCSP-signing purpose, but the issuer's own key.
  Cert twin = make_cert({"Issuer key twin", {0x24}, p.now - 86400, p.now + 86400}, p.ca_key.get(), p.ca.get(),
                        p.ca_key.get());
  // Equal to the first row of the table apart from the damaged signature, so the signature alone
  // decides between Good and Unusable.
  ResponseSpec corrupt = spec(by_name(p.ca.get()), p.ca_key.get(), {});
  corrupt.corrupt_signature = true;
  // A candidate has to match the responder ID, verify the signature and be authorised, either by
  // holding the issuer's key or by an OCSP-signing purpose. A name match with the wrong key does
  // not end the search, so the issuer is still tried after the impostor. In the last row the ID
  // names the delegate while the issuer signs, so no candidate fits.
  const Case cases[] = {
      {"issuer itself by name", spec(by_name(p.ca.get()), p.ca_key.get(), {}), OcspStatusKind::Good},
      {"issuer itself by key", spec(by_key(p.ca.get()), p.ca_key.get(), {}), OcspStatusKind::Good},
      {"delegate by key", spec(by_key(p.delegate.get()), p.delegate_key.get(), {p.delegate.get()}),
       OcspStatusKind::Good},
      {"delegate not included", spec(by_name(p.delegate.get()), p.delegate_key.get(), {}), OcspStatusKind::Unusable},
      {"delegate lacking EKU", spec(by_name(p.delegate_no_eku.get()), p.delegate_key.get(), {p.delegate_no_eku.get()}),
       OcspStatusKind::Unusable},
      // Same name as the issuer but another key: passed over, the issuer signs.
      {"name match with wrong key first", spec(by_name(p.ca.get()), p.ca_key.get(), {p.impostor.get()}),
       OcspStatusKind::Good},
      {"self-signed stranger with the issuer's name", spec(by_name(p.ca.get()), p.other_key.get(), {p.impostor.get()}),
       OcspStatusKind::Unusable},
      {"responder with the issuer's key, no EKU", spec(by_name(twin.get()), p.ca_key.get(), {twin.get()}),
       OcspStatusKind::Good},
      {"bad signature", corrupt, OcspStatusKind::Unusable},
      {"key hash of another key", spec(by_key(p.delegate.get()), p.ca_key.get(), {}), OcspStatusKind::Unusable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(eval_now(make_response(c.spec)).kind, c.want);
  }
}

TEST(OcspResponder, ResponderOutsideValidityAtProducedAt) {
  const Pki& p = pki();
  Pkey k = p256();
  // Valid from ten days ago until one day ago. It has the OCSP-signing purpose and a correct
  // signature, so its validity period is what decides.
  CertSpec d{"Expired responder", {0x41}, p.now - 10 * 86400, p.now - 86400};
  d.ocsp_signing = true;
  Cert expired = make_cert(d, k.get(), p.ca.get(), p.ca_key.get());
  ResponseSpec s = p.by_ca({single(p.leaf_id(), status_good(), p.now - 600, p.now + 3600)});
  s.responder_id = by_name(expired.get());
  s.signer = k.get();
  s.certs = {expired.get()};
  EXPECT_EQ(eval_now(make_response(s)).kind, OcspStatusKind::Unusable);
  // The same responder made its answer while it was still valid.
  s.produced_at = p.now - 2 * 86400;
  // The signing time of two days ago lies before the single response's thisUpdate of now - 600.
  // For a stapled response that is no obstacle, as the row on signing before thisUpdate in
  // StatusAndTimes shows.
  EXPECT_EQ(eval(make_response(s), p.now - 2 * 86400, p.now).kind, OcspStatusKind::Good);
}

TEST(OcspResponder, IssuerOutsideValidityAtProducedAt) {
  const Pki& p = pki();
  Pkey k = p256();
  Cert ca = make_cert({"Expired CA", {0x50}, p.now - 10 * 86400, p.now - 2 * 86400, true}, k.get(), nullptr, nullptr);
  Cert leaf = make_cert({"Leaf of expired CA", {0x51}, p.now - 9 * 86400, p.now - 3 * 86400}, p.leaf_key.get(),
                        ca.get(), k.get());
  const ByteVec ca_der = der_of(ca.get()), leaf_der = der_of(leaf.get());
  // Four days ago, when both the CA (ten to two days ago) and the leaf (nine to three days ago)
  // were valid.
  const OcspTime tu = p.now - 4 * 86400;
  ResponseSpec s;
  s.responder_id = by_name(ca.get());
  s.signer = k.get();
  // The window runs for a day from tu and contains the signing time tu + 30 in both checks below.
  // Only producedAt moves between them, so the second failure comes from the issuer's validity and
  // not from a stale answer.
  s.singles = {single(cert_id(IdHash::Sha1, ca.get(), serial_content(leaf.get())), status_good(), tu, tu + 86400)};
  s.produced_at = tu + 60;  // while the CA was valid
  EXPECT_EQ(ocsp_evaluate_response(make_response(s), ca_der, leaf_der, tu + 30, p.now).kind, OcspStatusKind::Good);
  s.produced_at = p.now - 60;  // after it expired
  EXPECT_EQ(ocsp_evaluate_response(make_response(s), ca_der, leaf_der, tu + 30, p.now).kind,
            OcspStatusKind::Unusable);
}

TEST(OcspResponder, RsaAndEd25519Responders) {
  const Pki& p = pki();
  for (const char* type : {"RSA", "ED25519"}) {
    SCOPED_TRACE(type);
    // Key types other than the P-256 keys used for the other responders made in these tests.
    // Ed25519 takes no size and signs without a separate digest, so it exercises a different
    // verification path from RSA.
    Pkey k = std::string(type) == "RSA" ? keygen("RSA", nullptr, 2048) : keygen("ED25519");
    CertSpec d{"Responder", {0x42}, p.now - 86400, p.now + 86400};
    d.ocsp_signing = true;
    Cert c = make_cert(d, k.get(), p.ca.get(), p.ca_key.get());
    ResponseSpec s = p.by_ca({single(p.leaf_id(), status_good(), p.now - 600, p.now + 3600)});
    s.responder_id = by_key(c.get());
    s.signer = k.get();
    s.certs = {c.get()};
    EXPECT_EQ(eval_now(make_response(s)).kind, OcspStatusKind::Good);
    // Without this second check, a reader that skipped verification for an algorithm it did not
    // know would pass.
    s.corrupt_signature = true;
    EXPECT_EQ(eval_now(make_response(s)).kind, OcspStatusKind::Unusable);
  }
}

// ---------------------------------------------------------------------------
// Single responses: matching, status and the stapled time rules.

TEST(OcspSingle, StatusAndTimes) {
  const Pki& p = pki();
  // Signing falls 3600 s after thisUpdate, so the default signing time fits the one-day window
  // that applies when nextUpdate is absent.
  const OcspTime tu = p.now - 7200;  // thisUpdate
  const OcspTime sign = p.now - 3600;
  ByteVec padded_serial = serial_content(p.leaf.get());
  // A DER INTEGER would not carry this extra zero byte. The row using it expects a match, so
  // serials are compared by value and not byte for byte.
  padded_serial.insert(padded_serial.begin(), 0x00);
  const ByteVec id = p.leaf_id();
  struct Case {
    const char* name;
    std::vector<ByteVec> singles;
    std::optional<OcspTime> signing;
    OcspTime validation;
    OcspStatusKind want;
  };
  // The window ends before nextUpdate, or before thisUpdate + 86400 without one: an age of 86399 s
  // passes and 86400 s fails. A revocation counts if it is not later than signing, so one at
  // `sign` gives Revoked and one at sign + 1 gives Good. Reason 8, removeFromCRL, turns a
  // revocation into a good status, which then needs a signing time like any other. In the last row
  // nextUpdate holds a NULL, so the default window applies.
  const Case cases[] = {
      {"good", {single(id, status_good(), tu, tu + 86400 * 2)}, sign, p.now, OcspStatusKind::Good},
      {"unknown is unusable", {single(id, status_unknown(), tu)}, sign, p.now, OcspStatusKind::Unusable},
      {"no signing time", {single(id, status_good(), tu)}, std::nullopt, p.now, OcspStatusKind::Unusable},
      {"signing before thisUpdate", {single(id, status_good(), tu)}, tu - 5000, p.now, OcspStatusKind::Good},
      {"signing at thisUpdate", {single(id, status_good(), tu)}, tu, p.now, OcspStatusKind::Good},
      {"no nextUpdate, 86399 s later", {single(id, status_good(), tu)}, tu + 86399, p.now, OcspStatusKind::Good},
      {"no nextUpdate, 86400 s later", {single(id, status_good(), tu)}, tu + 86400, p.now, OcspStatusKind::Unusable},
      {"signing at nextUpdate", {single(id, status_good(), tu, tu + 100)}, tu + 100, p.now, OcspStatusKind::Unusable},
      {"thisUpdate after validation time", {single(id, status_good(), p.now - 59)}, sign, p.now - 60,
       OcspStatusKind::Unusable},
      {"serial with extra leading zero", {single(cert_id(IdHash::Sha1, p.ca.get(), padded_serial), status_good(), tu)},
       sign, p.now, OcspStatusKind::Good},
      {"sha-256 CertID", {single(p.leaf_id(IdHash::Sha256), status_good(), tu)}, sign, p.now, OcspStatusKind::Good},
      {"other certificate only", {single(cert_id(IdHash::Sha1, p.ca.get(), {0x31}), status_good(), tu)}, sign, p.now,
       OcspStatusKind::Unusable},
      {"removeFromCRL counts as good", {single(id, status_revoked(tu - 10, 8), tu)}, sign, p.now,
       OcspStatusKind::Good},
      {"good then revoked", {single(id, status_good(), tu), single(id, status_revoked(tu - 10, 1), tu)}, sign, p.now,
       OcspStatusKind::Revoked},
      // A revocation lasts: without a time stamp it means revoked now, and it
      // needs no freshness window to say so; only an attested signing time
      // before it lets the signature stand.
      {"revoked, no signing time", {single(id, status_revoked(tu - 10, 1), tu)}, std::nullopt, p.now,
       OcspStatusKind::Revoked},
      {"revoked, no signing time, window passed", {single(id, status_revoked(tu - 10, 1), tu, tu + 1)}, std::nullopt,
       p.now, OcspStatusKind::Revoked},
      {"revoked before signing, window passed", {single(id, status_revoked(tu - 10, 1), tu, tu + 1)}, sign, p.now,
       OcspStatusKind::Revoked},
      {"revoked after signing", {single(id, status_revoked(sign + 1, 1), tu)}, sign, p.now, OcspStatusKind::Good},
      {"revoked at the signing time", {single(id, status_revoked(sign, 1), tu)}, sign, p.now,
       OcspStatusKind::Revoked},
      {"revocation after the validation time", {single(id, status_revoked(p.now + 60, 1), tu)}, std::nullopt, p.now,
       OcspStatusKind::Unusable},
      {"revoked, thisUpdate after validation time", {single(id, status_revoked(tu - 10, 1), p.now - 59)},
       std::nullopt, p.now - 60, OcspStatusKind::Unusable},
      {"removeFromCRL, no signing time", {single(id, status_revoked(tu - 10, 8), tu)}, std::nullopt, p.now,
       OcspStatusKind::Unusable},
      {"unusable one does not hide a good one",
       {single(id, status_good(), tu, tu + 1), single(id, status_good(), tu)}, sign, p.now, OcspStatusKind::Good},
      // A malformed certStatus spoils the whole response, even after a good one.
      {"malformed certStatus", {single(id, status_good(), tu), single(id, {0x80, 0x01, 0x00}, tu)}, sign, p.now,
       OcspStatusKind::Unusable},
      {"malformed nextUpdate counts as absent", {tlv(0x30, cat({id, status_good(), gentime(tu), tlv(0xA0, {0x05, 0x00})}))},
       tu + 100, p.now, OcspStatusKind::Good},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ByteVec r = make_response(p.by_ca(c.singles));
    EXPECT_EQ(eval(r, c.signing, c.validation).kind, c.want);
  }
}

// Revocation at tu - 99 precedes the signing time used by eval_now, so each row ends as Revoked
// and keeps its details. Reason 8 is left out because it would come back as good.
TEST(OcspSingle, RevokedKeepsTimeAndReason) {
  const Pki& p = pki();
  const OcspTime tu = p.now - 7200;
  struct Case {
    std::optional<std::uint8_t> value;
    std::optional<CrlReason> want;
  };
  // A number without a name of its own, such as 7 or 11, becomes Other but keeps its raw value. A
  // missing reason stays missing and is not turned into Unspecified, which stands for an explicit
  // 0.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {0, CrlReason{CrlReasonCode::Unspecified, 0}},
      {1, CrlReason{CrlReasonCode::KeyCompromise, 1}},
      {6, CrlReason{CrlReasonCode::CertificateHold, 6}},
      {7, CrlReason{CrlReasonCode::Other, 7}},
      {10, CrlReason{CrlReasonCode::AaCompromise, 10}},
      {11, CrlReason{CrlReasonCode::Other, 11}},
  };
  for (const auto& c : cases) {
    const OcspStatus s = eval_now(make_response(p.by_ca({single(p.leaf_id(), status_revoked(tu - 99, c.value), tu)})));
    ASSERT_EQ(s.kind, OcspStatusKind::Revoked);
    EXPECT_EQ(s.revocation_time, tu - 99);
    EXPECT_EQ(s.reason, c.want);
  }
}

// ---------------------------------------------------------------------------
// Structural bounds of a response.

namespace {

// A good response padded through responseExtensions to exactly `size` bytes
// (ECDSA signatures vary in length, so it may take a few signings).
ByteVec response_of_size(std::size_t size) {
  const Pki& p = pki();
  ResponseSpec s = p.by_ca({single(p.leaf_id(), status_good(), p.now - 600)});
  // A first guess that allows 600 bytes for everything but the padding. `size` must be larger than
  // that, since the subtraction is unsigned and would wrap.
  std::size_t pad = size - 600;
  for (int i = 0; i < 200; ++i) {
    // An OCTET STRING is no list of extensions, yet the size test expects Good, so the content of
    // this field must not affect the result.
    s.extensions = tlv(0xA1, tlv(0x04, ByteVec(pad, 0xAB)));
    ByteVec r = make_response(s);
    if (r.size() == size) return r;
    // Corrects the padding by the amount missed: a result 40 bytes too long shortens it by 40. A
    // signature of another length in the next round can miss again, which is why this repeats.
    pad = pad + size - r.size();
  }
  // An empty result means that no round hit the size. The callers assert the size first, so this
  // cannot pass for a refused response.
  return {};
}

}  // namespace

TEST(OcspBounds, ResponseSize) {
  const ByteVec max = response_of_size(kOcspMaxResponseBytes);
  ASSERT_EQ(max.size(), kOcspMaxResponseBytes);
  EXPECT_EQ(eval_now(max).kind, OcspStatusKind::Good);
  // Built the same way as `max` and one byte longer, so the limit itself is inclusive and the size
  // alone causes the refusal.
  const ByteVec over = response_of_size(kOcspMaxResponseBytes + 1);
  ASSERT_EQ(over.size(), kOcspMaxResponseBytes + 1);
  EXPECT_EQ(eval_now(over).kind, OcspStatusKind::Unusable);
  // A SEQUENCE tag with no length byte after it: the reader has to stop at the end of the input.
  EXPECT_EQ(eval_now({0x30}).kind, OcspStatusKind::Unusable);
}

TEST(OcspBounds, SingleResponseAndCertificateCounts) {
  const Pki& p = pki();
  const ByteVec other = single(cert_id(IdHash::Sha1, p.ca.get(), {0x31}), status_good(), p.now - 600);
  const ByteVec mine = single(p.leaf_id(), status_good(), p.now - 600);
  for (std::size_t n : {64u, 65u}) {
    // The matching answer comes last, behind 63 or 64 about another certificate. With 65 in all
    // the response is refused as a whole and not read up to the limit.
    std::vector<ByteVec> singles(n - 1, other);
    singles.push_back(mine);
    EXPECT_EQ(eval_now(make_response(p.by_ca(singles))).kind, n == 64 ? OcspStatusKind::Good : OcspStatusKind::Unusable)
        << n;
  }
  for (std::size_t n : {16u, 17u}) {
    ResponseSpec s = p.by_ca({mine});
    // The impostor has the issuer's name but another key, so each copy is a candidate that fails.
    // With 16 of them the issuer itself is still reached; 17 exceed the limit.
    s.certs.assign(n, p.impostor.get());
    EXPECT_EQ(eval_now(make_response(s)).kind, n == 16 ? OcspStatusKind::Good : OcspStatusKind::Unusable) << n;
  }
}

TEST(OcspBounds, MalformedEnvelopes) {
  const Pki& p = pki();
  const ResponseSpec good_spec = p.by_ca({single(p.leaf_id(), status_good(), p.now - 600)});
  const ByteVec good = make_response(good_spec);
  // Makes sure that the starting point is accepted, so a refusal below is due to the change made
  // to it.
  ASSERT_EQ(eval_now(good).kind, OcspStatusKind::Good);

  ByteVec trailing = good;
  trailing.push_back(0x00);
  ResponseSpec try_later = good_spec;
  try_later.response_status = 3;
  ResponseSpec future = good_spec;
  future.produced_at = p.now + 60;
  ByteVec long_length;  // the outer length in a five-byte form
  {
    // The outer header is two bytes in short form, otherwise two plus the number of length bytes.
    // With 30 82 01 28 the second byte gives 2, so the header is four bytes long.
    const std::size_t header = good[1] < 0x80 ? 2 : 2 + (good[1] & 0x7f);
    const std::size_t len = good.size() - header;
    // The value is right and only its form is too long: 0x85 announces five length bytes, three
    // zeros and the two that hold `len`. The content must therefore stay below 65536 bytes.
    long_length = {0x30, 0x85, 0x00, 0x00, 0x00, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
    long_length.insert(long_length.end(), good.begin() + static_cast<long>(header), good.end());
  }
  ByteVec indefinite = good;
  // 0x80 announces an indefinite length, which BER allows and DER does not. The old length bytes
  // stay in place and become part of the content.
  indefinite[1] = 0x80;
  const std::vector<std::pair<const char*, ByteVec>> cases = {
      {"trailing byte", trailing},
      {"tryLater", make_response(try_later)},
      {"producedAt after validation", make_response(future)},
      {"five length bytes", long_length},
      {"indefinite length", indefinite},
      {"empty responses", make_response(p.by_ca({}))},
      {"responses not tiled", make_response(p.by_ca({ByteVec{0x04, 0x00}}))},
  };
  for (const auto& [name, r] : cases) EXPECT_EQ(eval_now(r).kind, OcspStatusKind::Unusable) << name;
}

// ---------------------------------------------------------------------------
// Pieces read on their own.

TEST(OcspDer, GeneralizedTime) {
  struct Case {
    const char* text;
    std::optional<OcspTime> want;
  };
  // Accepted is exactly YYYYMMDDHHMMSSZ with a date that exists: 29 February passes in 2024 and
  // fails in 2023. Fractions, offsets and a shortened text are refused instead of being converted.
  const Case cases[] = {
      {"20240229120000Z", 1709208000},
      {"19700101000000Z", 0},
      {"20230229120000Z", std::nullopt},  // not a leap year
      {"20240431000000Z", std::nullopt},
      {"20241301000000Z", std::nullopt},
      {"20240101240000Z", std::nullopt},
      {"20240101235960Z", std::nullopt},  // no leap second
      {"20240101000000.5Z", std::nullopt},
      {"20240101000000+0100", std::nullopt},
      {"2024010100000Z", std::nullopt},
      {"2024010100000aZ", std::nullopt},
  };
  for (const auto& c : cases) {
    const ByteVec der = tlv(0x18, bytes_of(c.text));
    DerCursor cur(der);
    EXPECT_EQ(parse_generalized_time(cur), c.want) << c.text;
  }
  // Tag 0x17 is UTCTime with a two-digit year. It is refused by its tag, although the text names a
  // real date.
  const ByteVec utc = tlv(0x17, bytes_of("240101000000Z"));
  DerCursor cur(utc);
  EXPECT_FALSE(parse_generalized_time(cur));
}

TEST(OcspDer, LengthForms) {
  struct Case {
    ByteVec bytes;
    bool ok;
  };
  // One to four length bytes are accepted, five and the indefinite form are not. In the row 04 02
  // AA the length promises two bytes and one is there, so the read must fail before going past the
  // end.
  const Case cases[] = {
      {{0x04, 0x01, 0xAA}, true},
      {{0x04, 0x81, 0x01, 0xAA}, true},                    // non-minimal is accepted
      {{0x04, 0x84, 0x00, 0x00, 0x00, 0x01, 0xAA}, true},  // four length bytes
      {{0x04, 0x85, 0x00, 0x00, 0x00, 0x00, 0x01, 0xAA}, false},
      {{0x04, 0x80, 0xAA, 0x00, 0x00}, false},
      {{0x04, 0x02, 0xAA}, false},
      {{0x04}, false},
  };
  for (const auto& c : cases) {
    DerCursor cur(c.bytes);
    Bytes content;
    // Both conditions are needed: a read that succeeds but leaves bytes behind has misjudged the
    // length.
    EXPECT_EQ(cur.read_octet_string(content) && cur.at_end(), c.ok) << to_hex(c.bytes);
  }
  // A wrong tag still moves past the element.
  const ByteVec two = {0x05, 0x00, 0x04, 0x00};
  DerCursor cur(two);
  Bytes content;
  EXPECT_FALSE(cur.read_octet_string(content));
  // The NULL element takes two bytes, so the cursor now stands on the OCTET STRING and a caller
  // can skip a field of another type.
  EXPECT_EQ(cur.position(), 2u);
}

TEST(OcspMerge, Table) {
  const OcspStatus good = OcspStatus::good(), unknown = OcspStatus::unknown(), unusable = OcspStatus::unusable();
  const OcspStatus early = OcspStatus::revoked(100, CrlReason{CrlReasonCode::Superseded, 4});
  const OcspStatus late = OcspStatus::revoked(200, CrlReason{CrlReasonCode::KeyCompromise, 1});
  const OcspStatus no_reason = OcspStatus::revoked(100, std::nullopt);
  const OcspStatus key = OcspStatus::revoked(100, CrlReason{CrlReasonCode::KeyCompromise, 1});
  const OcspStatus other7 = OcspStatus::revoked(100, CrlReason{CrlReasonCode::Other, 7});
  const OcspStatus other12 = OcspStatus::revoked(100, CrlReason{CrlReasonCode::Other, 12});
  // Dated 50, earlier than every other revocation here. If it counted as one it would win over
  // `early` on time, but the table expects `early`, so it must be treated as good before times are
  // compared.
  const OcspStatus removed = OcspStatus::revoked(50, CrlReason{CrlReasonCode::RemoveFromCrl, 8});
  struct Case {
    OcspStatus a, b, want;
  };
  // Revoked outranks good, good outranks unusable, and unusable outranks unknown. Between two
  // revocations the earlier time wins. At equal times a missing reason comes before KeyCompromise,
  // that before Other, and Other 7 before Other 12. Most pairs appear in both orders, because the
  // result must not depend on the order in which responses arrive.
  const Case cases[] = {
      {unknown, unusable, unusable}, {unusable, unknown, unusable}, {unknown, good, good},
      {early, unknown, early},       {good, early, early},          {early, good, early},
      {late, early, early},          {early, late, early},          {no_reason, key, no_reason},
      {key, no_reason, no_reason},   {key, other7, key},            {other12, other7, other7},
      {removed, unusable, good},     {removed, early, early},       {good, good, good},
  };
  for (const auto& c : cases) EXPECT_EQ(ocsp_merge_outcomes(c.a, c.b), c.want);
  // A full tie keeps the accumulated value.
  const OcspStatus tie_a = OcspStatus::revoked(100, CrlReason{CrlReasonCode::Other, 12});
  EXPECT_EQ(ocsp_merge_outcomes(tie_a, other12), tie_a);
}

TEST(OcspDigest, Sha1KnownAnswer) {
  EXPECT_EQ(to_hex(sha1_digest(as_bytes("abc"))), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

// ---------------------------------------------------------------------------
// Responder URLs and requests.

namespace {

// The tag is a parameter so that a row can store the location as another kind of name: 0x86 is a
// URI and 0x82 a DNS name.
ByteVec access_description(const ByteVec& method, std::uint8_t tag, const ByteVec& location) {
  return seq({method, tlv(tag, location)});
}

// No value leaves the extension out altogether, which differs from an extension without a usable
// entry. The key can be local because only the encoded certificate is returned.
ByteVec leaf_with_aia(const std::optional<ByteVec>& aia) {
  const Pki& p = pki();
  CertSpec s{"AIA leaf", {0x51}, p.now - 86400, p.now + 86400};
  s.aia_value = aia;
  Pkey k = p256();
  return der_of(make_cert(s, k.get(), p.ca.get(), p.ca_key.get()).get());
}

}  // namespace

TEST(OcspRequest, ResponderUrl) {
  const ByteVec ocsp_url = bytes_of("http://ocsp.example.test/");
  const ByteVec ca_url = bytes_of("http://ca.example.test/ca.crt");
  const ByteVec utf8 = bytes_of("http://ocsp.example.test/\xC3\xA9");
  // C3 opens a two-byte UTF-8 sequence and nothing follows. Together with the A9 in the line
  // above, it would be a valid character.
  const ByteVec bad_utf8 = bytes_of("http://ocsp.example.test/\xC3");
  ByteVec long2048 = bytes_of("http://o.test/");
  long2048.resize(2048, 'a');
  ByteVec long2049 = long2048;
  long2049.push_back('a');
  struct Case {
    const char* name;
    std::optional<ByteVec> aia;
    std::optional<std::string> want;
  };
  // Unsuitable entries are of two kinds. A non-ASCII, empty or 2049-byte URI is skipped and the
  // next entry is used, whereas invalid UTF-8 ends the walk, so the good URL behind it is not
  // found.
  const Case cases[] = {
      {"no extension", std::nullopt, std::nullopt},
      {"caIssuers before OCSP",
       seq({access_description(oids::kAdCaIssuers, 0x86, ca_url), access_description(oids::kAdOcsp, 0x86, ocsp_url)}),
       "http://ocsp.example.test/"},
      {"non-ASCII UTF-8 skipped",
       seq({access_description(oids::kAdOcsp, 0x86, utf8), access_description(oids::kAdOcsp, 0x86, ocsp_url)}),
       "http://ocsp.example.test/"},
      {"invalid UTF-8 ends the walk",
       seq({access_description(oids::kAdOcsp, 0x86, bad_utf8), access_description(oids::kAdOcsp, 0x86, ocsp_url)}),
       std::nullopt},
      {"2049 bytes skipped",
       seq({access_description(oids::kAdOcsp, 0x86, long2049), access_description(oids::kAdOcsp, 0x86, ocsp_url)}),
       "http://ocsp.example.test/"},
      {"2048 bytes accepted", seq({access_description(oids::kAdOcsp, 0x86, long2048)}),
       std::string(long2048.begin(), long2048.end())},
      {"not a URI", seq({access_description(oids::kAdOcsp, 0x82, ocsp_url)}), std::nullopt},
      {"empty URI skipped",
       seq({access_description(oids::kAdOcsp, 0x86, {}), access_description(oids::kAdOcsp, 0x86, ocsp_url)}),
       "http://ocsp.example.test/"},
  };
  for (const auto& c : cases) EXPECT_EQ(ocsp_responder_url(leaf_with_aia(c.aia)), c.want) << c.name;
}

TEST(OcspRequest, DerTlvLengths) {
  // Lengths up to 127 fit in one byte, so 127 bytes of content make 129 with the tag. From 128 on,
  // a byte 0x80 plus the count of length bytes comes first: 128 becomes 81 80 and 256 becomes 82
  // 01 00.
  EXPECT_EQ(der::encode_tlv(0x04, ByteVec(127)).size(), 129u);
  const ByteVec b128 = der::encode_tlv(0x04, ByteVec(128));
  EXPECT_EQ(ByteVec(b128.begin(), b128.begin() + 3), (ByteVec{0x04, 0x81, 0x80}));
  const ByteVec b256 = der::encode_tlv(0x04, ByteVec(256));
  EXPECT_EQ(ByteVec(b256.begin(), b256.begin() + 4), (ByteVec{0x04, 0x82, 0x01, 0x00}));
}

namespace {

std::optional<ByteVec> openssl_cli_request(X509* issuer, X509* cert) {
  // Process ID and a random number keep test processes running at the same time from sharing a
  // directory.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("qm_ocsp_req_" + std::to_string(::getpid()) + "_" + std::to_string(std::rand()));
  std::filesystem::create_directories(dir);
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
  // file. A named one would still hold buffered data when the command reads it.
  std::ofstream(dir / "issuer.pem") << pem_of(issuer);
  std::ofstream(dir / "cert.pem") << pem_of(cert);
  // The nonce has to be switched off, because it is random and would make a byte comparison
  // impossible.
  const std::string cmd = "openssl ocsp -issuer '" + (dir / "issuer.pem").string() + "' -cert '" +
                          (dir / "cert.pem").string() + "' -no_nonce -reqout '" + (dir / "req.der").string() +
                          "' >/dev/null 2>&1";
  // Stays empty if the command fails, so the caller can tell that from a request of zero bytes.
  // The directory is removed in either case.
  std::optional<ByteVec> out;
  if (std::system(cmd.c_str()) == 0) {
    std::ifstream in(dir / "req.der", std::ios::binary);
    out = ByteVec((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  std::filesystem::remove_all(dir);
  return out;
}

}  // namespace

TEST(OcspRequest, MatchesOpensslCli) {
  // The reference comes from an external program, so a machine without it skips the test instead
  // of failing it.
  if (std::system("openssl version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl command";
  const Pki& p = pki();
  Pkey k = p256();
  // High-bit serial (needs a 00 in front), a one-byte serial and a long one.
  const std::vector<ByteVec> serials = {{0x8A, 0x01, 0x02}, {0x05}, ByteVec(20, 0x7F)};
  for (const auto& serial : serials) {
    Cert c = make_cert({"Request subject", serial, p.now - 86400, p.now + 86400}, k.get(), p.ca.get(),
                       p.ca_key.get());
    auto ours = build_ocsp_request(p.ca_der, der_of(c.get()));
    ASSERT_TRUE(ours.has_value());
    auto theirs = openssl_cli_request(p.ca.get(), c.get());
    ASSERT_TRUE(theirs.has_value());
    // Compared as hex so that a mismatch shows readable bytes, and labelled with the serial, the
    // part that varies from round to round.
    EXPECT_EQ(to_hex(*ours), to_hex(*theirs)) << to_hex(serial);
    EXPECT_EQ(*build_ocsp_request(p.ca_der, der_of(c.get())), *ours);  // no nonce, no randomness
  }
  // An unreadable issuer or subject yields no request instead of one built from partial data.
  EXPECT_FALSE(build_ocsp_request(ByteVec{0x30, 0x00}, p.leaf_der));
  EXPECT_FALSE(build_ocsp_request(p.ca_der, ByteVec{0x01}));
}

// ---------------------------------------------------------------------------
// Fetched responses and their own time rules.

TEST(OcspFetched, TimeRulesAndCombination) {
  const Pki& p = pki();
  const OcspTime t = p.now - 600;  // evaluation time when no signing time
  const ByteVec id = p.leaf_id();
  struct Case {
    const char* name;
    std::vector<ByteVec> singles;
    std::optional<OcspTime> signing;
    OcspStatusKind want;
  };
  // Two rules differ from the stapled path. A thisUpdate after the signing time makes a good
  // answer unusable here, while StatusAndTimes accepts it, and unknown is a result of its own,
  // reported even when signing lies long before the answer. Among several matching answers good
  // outranks unknown and a revocation outranks both.
  const Case cases[] = {
      {"good, no nextUpdate, 23 h old", {single(id, status_good(), t - 23 * 3600)}, std::nullopt,
       OcspStatusKind::Good},
      {"good, no nextUpdate, 25 h old", {single(id, status_good(), t - 25 * 3600)}, std::nullopt,
       OcspStatusKind::Unusable},
      {"thisUpdate after the signing time", {single(id, status_good(), t - 100)}, t - 200, OcspStatusKind::Unusable},
      {"revoked after signing, inside the window", {single(id, status_revoked(t - 50, 1), t - 300, t + 3600)}, t - 100,
       OcspStatusKind::Good},
      {"revoked at signing", {single(id, status_revoked(t - 100, 1), t - 300, t + 3600)}, t - 100,
       OcspStatusKind::Revoked},
      {"revoked, no signing time", {single(id, status_revoked(t - 50), t - 300)}, std::nullopt,
       OcspStatusKind::Revoked},
      {"unknown whatever the times", {single(id, status_unknown(), p.now - 60)}, t - 100000, OcspStatusKind::Unknown},
      {"unknown and good", {single(id, status_unknown(), t - 300), single(id, status_good(), t - 300)}, std::nullopt,
       OcspStatusKind::Good},
      {"one revoked among several",
       {single(id, status_good(), t - 300), single(id, status_revoked(t - 400), t - 300),
        single(id, status_unknown(), t - 300)},
       std::nullopt, OcspStatusKind::Revoked},
      {"removeFromCRL is good", {single(id, status_revoked(t - 400, 8), t - 300)}, std::nullopt,
       OcspStatusKind::Good},
      {"no matching SingleResponse", {single(cert_id(IdHash::Sha1, p.ca.get(), {0x31}), status_good(), t - 300)},
       std::nullopt, OcspStatusKind::Unusable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ByteVec r = make_response(p.by_ca(c.singles));
    // Takes the same bytes as eval but returns the bare kind, so revocation time and reason are
    // not available from this path.
    EXPECT_EQ(check_ocsp_response(r, p.ca_der, p.leaf_der, c.signing, p.now), c.want);
  }
}

TEST(OcspFetched, TimeWindow) {
  // Arguments are thisUpdate, nextUpdate and the time to test. The start belongs to the window and
  // the end does not: with the default of 86400 s, 1000 + 86399 is inside and 1000 + 86400
  // outside.
  EXPECT_TRUE(ocsp_time_window(1000, std::nullopt, 1000));
  EXPECT_TRUE(ocsp_time_window(1000, std::nullopt, 1000 + 86399));
  EXPECT_FALSE(ocsp_time_window(1000, std::nullopt, 1000 + 86400));
  EXPECT_FALSE(ocsp_time_window(1000, std::nullopt, 999));
  EXPECT_FALSE(ocsp_time_window(1000, 2000, 2000));
  // 9999-12-31T12:00:00Z has no next calendar day.
  EXPECT_FALSE(ocsp_time_window(253402257600, std::nullopt, 253402257600));
}

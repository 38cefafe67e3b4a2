// COSE_Key signatures, session-key deliveries and signed segment information.
#include <gtest/gtest.h>

#include "common/rfc3339.hpp"
#include "streams/live_segment.hpp"
#include "streams/session_keys.hpp"
#include "streams_fixtures.hpp"

namespace {

using namespace qmtest;
using namespace quillmar;
using streams::SessionKey;

// Each call starts from the full node budget, so one decode can't use up the allowance of another.
// The result is checked before its value is moved out.
CborValue decoded(const ByteVec& bytes) {
  std::uint64_t budget = cbor::CBOR_NODE_BUDGET;
  auto v = cbor::decode_cbor_slice(bytes, budget);
  need(v.ok(), "decode");
  return std::move(v).value();
}

// Code and explanation are joined as "code: explanation", in list order. Tests compare the whole
// vector, which pins the number of failures and their order as well as the wording.
std::vector<std::string> failure_texts(const StatusLists& l) {
  std::vector<std::string> out;
  for (const auto& e : l.failure) out.push_back(e.code + ": " + e.explanation);
  return out;
}

// ---- COSE_Key signatures ----

class SessionSignatureByAlg : public ::testing::TestWithParam<SigningAlg> {};

// Runs once for each algorithm listed in the instantiation below. The ASSERT on the first result
// has to stop the test, because the lines after it read through the result.
TEST_P(SessionSignatureByAlg, VerifiesAndRefusesAnAlteredPayload) {
  const SessionSigner s = session_signer(GetParam(), "k1");
  const ByteVec payload = text_bytes("segment info");
  const ByteVec signed_bytes = session_sign(s, payload);
  auto ok = crypto::verify_session_signature(signed_bytes, cose_key_bytes(s));
  ASSERT_TRUE(ok.ok()) << ok.error().text << " kind " << int(ok.error().kind);
  EXPECT_EQ(ok->payload, payload);
  EXPECT_EQ(ok->kid, s.kid);
  EXPECT_EQ(ok->alg, GetParam());
  // Same structure, another payload under the same signature.
  ByteVec altered = signed_bytes;
  // The payload lies unchanged inside the signed bytes, so it can be found and altered in place.
  // Flipping the lowest bit of its first byte turns "s" (0x73) into "r" (0x72): lengths and CBOR
  // structure stay the same, and only the signature can give the change away.
  auto at = std::search(altered.begin(), altered.end(), payload.begin(), payload.end());
  ASSERT_NE(at, altered.end());
  *at ^= 1;
  EXPECT_FALSE(crypto::verify_session_signature(altered, cose_key_bytes(s)).ok());
  // The bare, untagged form verifies too.
  SignOptions bare;
  bare.tag = false;
  EXPECT_TRUE(crypto::verify_session_signature(session_sign(s, payload, bare), cose_key_bytes(s)).ok());
}

// An algorithm added here gets the round trip, the altered payload and the untagged form checked
// without further code.
INSTANTIATE_TEST_SUITE_P(Algs, SessionSignatureByAlg,
                         ::testing::Values(SigningAlg::Es256, SigningAlg::Es384, SigningAlg::Es512,
                                           SigningAlg::Ps256, SigningAlg::Ed25519));

// Works on its own copy, so one signer's key can serve many altered cases. The first entry with
// this integer label has its value replaced; appending instead would give a second entry with the
// same label, which is a different defect. A label that is absent goes at the end, as -1 does for
// the RSA map below.
CborMap with_entry(CborMap m, CborInt label, CborValue v) {
  for (auto& [k, val] : m)
    if (k.as_integer() && *k.as_integer() == label) {
      val = std::move(v);
      return m;
    }
  m.push_back({CborValue::integer(label), std::move(v)});
  return m;
}

// Each case changes one thing about a key or message that otherwise fits, so a refusal can be put
// down to that change.
TEST(SessionSignature, RefusedKeysAndHeaders) {
  const SessionSigner s = session_signer(SigningAlg::Es256, "k1");
  const ByteVec payload = text_bytes("p");
  const ByteVec good = session_sign(s, payload);
  // Taken by position, not by label: this relies on session_signer placing x (label -2) fifth in
  // the map. If that order changes, x33 is built from another value.
  const ByteVec x = *s.cose_key[4].second.as_bytes();
  ByteVec x33 = x;
  // A leading zero leaves the big-endian number as it was, so this x is refused for its length
  // alone.
  x33.insert(x33.begin(), 0);
  // A 2047-bit and a 4097-bit modulus, refused before any arithmetic.
  ByteVec n2047(256, 0xFF);
  // 256 bytes are 2048 bits, and 0x7F clears the top one, which leaves 2047. For the other
  // modulus, 512 full bytes are 4096 bits, and the leading 0x01 adds one more for 4097.
  n2047[0] = 0x7F;
  ByteVec n4097(513, 0xFF);
  n4097[0] = 0x01;
  // An RSA key still without its modulus, which is label -1 and added by each case. The exponent
  // bytes 1, 0, 1 are 65537.
  CborMap rsa{{I(1), I(3)}, {I(2), B(s.kid)}, {I(3), I(-37)}, {I(-2), B({1, 0, 1})}};
  struct Case {
    const char* name;
    ByteVec key;
    ByteVec message;
  };
  // Canonical encoding sorts the labels, so an entry that with_entry put at the end can't get a
  // key refused for its order.
  auto canon = [](const CborMap& m) { return *cbor::cbor_to_vec(M(m), cbor::EncodeMode::Canonical); };
  SignOptions protected_kid;
  protected_kid.kid_protected = true;
  // In the two modulus cases the key's alg is set to -7 (ES256), the algorithm of the message. A
  // difference between the two algorithms is therefore not the reason for the refusal.
  const std::vector<Case> cases = {
      {"33-byte x", canon(with_entry(s.cose_key, -2, B(x33))), good},
      {"curve 2 for ES256", canon(with_entry(s.cose_key, -1, I(2))), good},
      {"kty 1 for ES256", canon(with_entry(s.cose_key, 1, I(1))), good},
      {"key alg differs", canon(with_entry(s.cose_key, 3, I(-35))), good},
      {"kid in the protected header", cose_key_bytes(s), session_sign(s, payload, protected_kid)},
      {"2047-bit modulus", canon(with_entry(with_entry(rsa, -1, B(n2047)), 3, I(-7))), good},
      {"4097-bit modulus", canon(with_entry(with_entry(rsa, -1, B(n4097)), 3, I(-7))), good},
      {"not a map", enc(A({})), good},
  };
  // Only the refusal is checked here, not its reason; the case name tells which one got through.
  for (const auto& c : cases) EXPECT_FALSE(crypto::verify_session_signature(c.message, c.key).ok()) << c.name;
  // The RSA key checks themselves, without a matching signature.
  for (const ByteVec& n : {n2047, n4097}) {
    // The signature is 256 dummy bytes and would fail in any case. The error kind is what matters:
    // CoseKeyParse shows that the key was turned down before the signature counted.
    auto r = crypto::verify_with_cose_key(SigningAlg::Ps256, with_entry(rsa, -1, B(n)), payload, ByteVec(256, 1));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, crypto::CryptoErrorKind::CoseKeyParse);
  }
}

// The kid must be present under the integer label 2, once, and not empty.
TEST(SessionSignature, KidLookups) {
  const SessionSigner s = session_signer(SigningAlg::Ed25519, "kid-1");
  EXPECT_EQ(*crypto::cose_key_kid(cose_key_bytes(s)), s.kid);
  EXPECT_FALSE(crypto::cose_key_kid(enc(M(with_entry(s.cose_key, 2, B({}))))).ok());
  CborMap twice = s.cose_key;
  // Appended directly, since with_entry would replace the existing kid and leave the map with just
  // one.
  twice.push_back({I(2), B(s.kid)});
  EXPECT_FALSE(crypto::cose_key_kid(enc(M(twice))).ok());
  // A text key never matches an integer label.
  EXPECT_FALSE(crypto::cose_key_kid(enc(M({{T("2"), B(s.kid)}}))).ok());
}

// ---- session-key deliveries ----

struct Delivery {
  // Declared before leaf, because members are initialised in declaration order and the certificate
  // is made from this key.
  Pkey signer_key = ec_key("P-256");
  ByteVec leaf = make_cert(signer_key.get());
  // Kept as text and read each time entry is called, so a test that wants another creation time
  // must set it before building its entries.
  std::string created_at = *format_rfc3339(utc_now());

  // Builds one well-formed entry, and each parameter lets a test bend a single part of it. The
  // binding is signed with the session key itself over the signer's certificate; bound puts other
  // bytes in the certificate's place, while o changes how the binding's headers are laid out.
  CborValue entry(const SessionSigner& s, CborInt validity = 3600, CborInt min_seq = 0,
                  std::optional<ByteVec> bound = std::nullopt, const SignOptions& o = {}) const {
    // The order counts for RefusedEntriesLeaveTheOthers, which overwrites the second member by
    // index. The binding is decoded first so that it is embedded as a CBOR item and not as a byte
    // string.
    return M({{T("key"), M(s.cose_key)},
              {T("minSequenceNumber"), CborValue::integer(min_seq)},
              {T("createdAt"), CborValue::tag(0, T(created_at))},
              {T("validityPeriod"), CborValue::integer(validity)},
              {T("signerBinding"), decoded(session_sign(s, bound.value_or(leaf), o))}});
  }
  static ByteVec of(std::vector<CborValue> entries) { return enc(M({{T("keys"), A(std::move(entries))}})); }

  // Passes the leaf as the sole certificate, the same one that entry signs into the binding by
  // default. Failures are added to the caller's list, so each check needs a fresh one.
  std::vector<SessionKey> read(const ByteVec& delivery, StatusLists& lists) const {
    return streams::validate_session_keys(delivery, {leaf}, lists, "url");
  }
};

// The one text reported for refused entries, whatever was wrong with them. A test comparing with
// it can't tell the reasons apart, so its input must differ from a good entry in a single respect.
const std::string kGeneric = "livevideo.sessionkey.invalid: one or more session keys or signer bindings are invalid";

// The second argument of entry is the validity, the third the lowest sequence number: 60 seconds
// from createdAt to expiry, and 5 carried over as given.
TEST(SessionKeys, AcceptedKeyCarriesItsWindow) {
  Delivery d;
  const SessionSigner a = session_signer(SigningAlg::Es256, "a");
  StatusLists lists;
  auto keys = d.read(Delivery::of({d.entry(a, 60, 5)}), lists);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_TRUE(lists.failure.empty());
  EXPECT_EQ(keys[0].kid, a.kid);
  EXPECT_EQ(keys[0].min_sequence_number, 5u);
  EXPECT_EQ(keys[0].expiry.unix_seconds - keys[0].created_at.unix_seconds, 60);
}

// These faults concern the delivery as a whole: no key comes out, and each has its own text
// instead of the generic one.
TEST(SessionKeys, DeliveryShapeRefusals) {
  Delivery d;
  const SessionSigner a = session_signer(SigningAlg::Es256, "a");
  std::vector<CborValue> many;
  // Every entry gets its own kid, k0 to k64, so that the count is the only thing wrong with the
  // list, and so that all 64 can be accepted once the last is taken off.
  for (int i = 0; i < 65; ++i) many.push_back(d.entry(session_signer(SigningAlg::Ed25519, "k" + std::to_string(i))));
  struct Case {
    const char* name;
    ByteVec delivery;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"extra member", enc(M({{T("keys"), A({d.entry(a)})}, {T("x"), I(1)}})),
       "session-keys assertion has an invalid shape"},
      {"keys not an array", enc(M({{T("keys"), I(1)}})), "session-keys keys value is not an array"},
      {"no entries", Delivery::of({}), "session-key cardinality is invalid"},
      {"65 entries", Delivery::of(many), "session-key cardinality is invalid"},
      {"trailing byte", [&] { auto b = Delivery::of({d.entry(a)}); b.push_back(0); return b; }(),
       "session-keys assertion CBOR is malformed"},
  };
  for (const auto& c : cases) {
    StatusLists lists;
    EXPECT_TRUE(d.read(c.delivery, lists).empty()) << c.name;
    // Comparing the whole list also shows that a refused delivery is reported once, without a
    // further failure for its entries.
    EXPECT_EQ(failure_texts(lists), std::vector<std::string>{"livevideo.sessionkey.invalid: " + std::string(c.text)})
        << c.name;
  }
  StatusLists lists;
  // The entry itself is good; only the certificate chain is empty. Using at(0) makes a missing
  // failure throw instead of reading past the end.
  EXPECT_TRUE(streams::validate_session_keys(Delivery::of({d.entry(a)}), {}, lists, "u").empty());
  EXPECT_EQ(lists.failure.at(0).explanation, "session-key delivery has no signer certificate");
  // 64 entries are the limit.
  many.pop_back();
  StatusLists at_limit;
  EXPECT_EQ(d.read(Delivery::of(many), at_limit).size(), 64u);
  EXPECT_TRUE(at_limit.failure.empty());
}

// Each faulty entry stands after a good one. The good key must still be returned, and the fault
// must leave exactly one generic failure.
TEST(SessionKeys, RefusedEntriesLeaveTheOthers) {
  Delivery d;
  const SessionSigner good = session_signer(SigningAlg::Es256, "good");
  const SessionSigner bad = session_signer(SigningAlg::Ed25519, "bad");
  CborValue sixth = d.entry(bad);
  sixth.as_map()->push_back({T("extra"), I(1)});
  CborValue twice = d.entry(bad);
  (*twice.as_map())[1] = {T("key"), M(bad.cose_key)};  // "key" twice, no minSequenceNumber
  SignOptions protected_kid;
  protected_kid.kid_protected = true;
  const Pkey other_key = ec_key("P-256");
  struct Case {
    const char* name;
    CborValue entry;
  };
  std::vector<Case> cases;
  cases.push_back({"sixth member", sixth});
  cases.push_back({"validity 0", d.entry(bad, 0)});
  cases.push_back({"validity -1", d.entry(bad, -1)});
  // Added to a createdAt of today, 2^63-1 seconds would pass the range of a signed 64-bit count,
  // so the sum may not wrap round to an expiry that looks usable.
  cases.push_back({"validity 2^63-1 leaves the date range", d.entry(bad, std::numeric_limits<std::int64_t>::max())});
  cases.push_back({"negative minSequenceNumber", d.entry(bad, 60, -1)});
  // This binding carries a valid signature by the session key, but over a certificate other than
  // the delivery's leaf. Checking the signature without comparing the payload would let it
  // through.
  cases.push_back({"binding over another certificate", d.entry(bad, 60, 0, make_cert(other_key.get()))});
  cases.push_back({"binding kid in the protected header", d.entry(bad, 60, 0, std::nullopt, protected_kid)});
  // Another key under the kid "good". The entry that comes first keeps the kid, which is why the
  // good one leads the delivery below.
  cases.push_back({"same kid as the accepted key", d.entry(session_signer(SigningAlg::Es384, "good"))});
  for (auto& c : cases) {
    StatusLists lists;
    auto keys = d.read(Delivery::of({d.entry(good), c.entry}), lists);
    ASSERT_EQ(keys.size(), 1u) << c.name;
    EXPECT_EQ(keys[0].kid, good.kid) << c.name;
    EXPECT_EQ(failure_texts(lists), std::vector<std::string>{kGeneric}) << c.name;
  }
  {
    // A key given twice makes the whole delivery invalid CBOR, the good entry with it.
    StatusLists lists;
    EXPECT_TRUE(d.read(Delivery::of({d.entry(good), twice}), lists).empty());
    EXPECT_EQ(failure_texts(lists),
              std::vector<std::string>{"livevideo.sessionkey.invalid: session-keys assertion CBOR is malformed"});
  }
  // A binding without any kid is fine.
  SignOptions no_kid;
  no_kid.kid_unprotected = false;
  StatusLists lists;
  EXPECT_EQ(d.read(Delivery::of({d.entry(bad, 60, 0, std::nullopt, no_kid)}), lists).size(), 1u);
  EXPECT_TRUE(lists.failure.empty());
}

TEST(SessionKeys, SignerCertificateOutsideItsValidityAtCreatedAt) {
  Delivery d;
  // Must be set before d.entry runs, as the text is copied into the entry there.
  d.created_at = "2001-01-01T00:00:00Z";  // long before the certificate's notBefore
  StatusLists lists;
  EXPECT_TRUE(d.read(Delivery::of({d.entry(session_signer(SigningAlg::Es256, "a"))}), lists).empty());
  EXPECT_EQ(failure_texts(lists), std::vector<std::string>{kGeneric});
}

// ---- signed segment information ----

struct LiveStream {
  // Comes first because the constructor and the signer's entry need a finished delivery, with its
  // certificate and creation time.
  Delivery delivery;
  SessionSigner signer = session_signer(SigningAlg::Es256, "live-1");
  std::string init_label = "urn:c2pa:init";
  std::vector<SessionKey> keys;
  // Read after the delivery took its creation time, which puts it inside the default window of
  // 3600 seconds.
  DateTime now = utc_now();

  // Takes the lowest sequence number first and the validity second, the reverse of
  // Delivery::entry, so the two are swapped when passed on. The keys come from the real delivery
  // check, and without exactly one the stream is of no use to a test.
  LiveStream(CborInt min_seq = 0, CborInt validity = 3600) {
    StatusLists lists;
    keys = delivery.read(Delivery::of({delivery.entry(signer, validity, min_seq)}), lists);
    need(keys.size() == 1, "session key");
  }

  // The body holds no emsg yet. With "/emsg" excluded, its digest equals that of the finished
  // segment once the emsg boxes are attached.
  static ByteVec hash_of(const ByteVec& body, std::vector<std::string> exclusions = {"/emsg"}) {
    return *streams::segment_digest(body, "sha256", exclusions);
  }

  // The signed information for a segment whose boxes before the emsg are `body`.
  ByteVec message(const ByteVec& body, CborInt seq, const SessionSigner* by = nullptr, SignOptions o = {},
                  std::optional<std::string> manifest = std::nullopt,
                  std::vector<std::string> exclusions = {"/emsg"}) const {
    // The same exclusions go into the digest and into the signed map, since the verifier
    // recomputes the hash from the list it finds there.
    std::vector<CborValue> ex;
    for (const auto& e : exclusions) ex.push_back(M({{T("xpath"), T(e)}}));
    const CborValue info = M({{T("sequenceNumber"), CborValue::integer(seq)},
                              {T("manifestId"), T(manifest.value_or(init_label))},
                              {T("bmffHash"), M({{T("alg"), T("sha256")},
                                                 {T("hash"), B(hash_of(body, exclusions))},
                                                 {T("exclusions"), A(ex)}})}});
    // The signed message can't cover the emsg that will carry it. It signs the hash of the body,
    // and the box is attached afterwards.
    return session_sign(by ? *by : signer, enc(info), o);
  }

  // Appends one emsg for each number, in the given order, all signed over the same body. {7, 5}
  // thus gives a segment with two valid candidates, 7 standing first.
  ByteVec segment(std::uint8_t fill, std::initializer_list<CborInt> seqs) const {
    const ByteVec body = concat_all({kStyp, media_boxes(fill)});
    ByteVec out = body;
    for (CborInt s : seqs) {
      const ByteVec box = emsg_box(message(body, s));
      out.insert(out.end(), box.begin(), box.end());
    }
    return out;
  }

  // The sequence number comes before the flag here, but after it in validate_live_segment. With
  // expecting false, the expected number is not enforced.
  std::optional<streams::SignedSegmentInfo> check(const ByteVec& segment, std::uint64_t expected, StatusLists& lists,
                                                  bool expecting = true) const {
    return streams::validate_live_segment(segment, expecting, expected, init_label, keys, now, lists,
                                          "self#segment=1");
  }
};

// Shared by all cases where candidates were missing or turned down, so it doesn't tell which check
// refused them.
const std::string kNoInfo = "livevideo.segment.invalid: no emsg box carried valid signed segment information";

TEST(LiveSegment, AcceptsTheExpectedSignedSequence) {
  LiveStream live;
  StatusLists lists;
  auto info = live.check(live.segment(1, {5}), 5, lists);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->sequence_number, 5u);
  EXPECT_EQ(info->manifest_id, live.init_label);
  EXPECT_TRUE(lists.failure.empty());
}

// The expected number wins wherever it stands among the candidates. Without a match, a valid
// candidate is still returned, so a result and a reported failure can come together.
TEST(LiveSegment, CandidateOrderAndDiscontinuity) {
  LiveStream live;
  {
    StatusLists lists;  // 7 first, then the expected 5: 5 is taken, nothing reported
    EXPECT_EQ(live.check(live.segment(1, {7, 5}), 5, lists)->sequence_number, 5u);
    EXPECT_TRUE(lists.failure.empty());
  }
  {
    StatusLists lists;
    EXPECT_EQ(live.check(live.segment(1, {5, 7}), 5, lists)->sequence_number, 5u);
    EXPECT_TRUE(lists.failure.empty());
  }
  {
    StatusLists lists;  // only 7: reported, and the driver continues from it
    EXPECT_EQ(live.check(live.segment(1, {7}), 5, lists)->sequence_number, 7u);
    EXPECT_EQ(failure_texts(lists),
              std::vector<std::string>{
                  "livevideo.segment.invalid: unexpected sequence discontinuity: signed sequenceNumber 7 does not "
                  "follow 5"});
  }
  {
    StatusLists lists;  // after a seek any number is taken
    EXPECT_EQ(live.check(live.segment(1, {7}), 5, lists, false)->sequence_number, 7u);
    EXPECT_TRUE(lists.failure.empty());
  }
}

TEST(LiveSegment, SignaturesThatDoNotFit) {
  LiveStream live;
  const ByteVec body = concat_all({kStyp, media_boxes(1)});
  // Sharing the kid makes the lookup succeed, so the refusal has to come from the signature.
  const SessionSigner stranger = session_signer(SigningAlg::Es256, "live-1");  // same kid, other key
  SignOptions protected_kid;
  protected_kid.kid_protected = true;
  SignOptions no_kid;
  no_kid.kid_unprotected = false;
  SignOptions early;  // iat an hour before the key was created
  early.protected_extra = {{I(6), CborValue::integer(live.keys[0].created_at.unix_seconds - 3600)}};
  SignOptions late;  // iat after the key's expiry
  late.protected_extra = {{I(6), CborValue::integer(live.keys[0].expiry.unix_seconds + 1)}};
  // The change is made after signing: the signature still holds, and only the media hash can show
  // it. Twenty bytes into the moof is past its own box header, so the top-level walk finds the
  // same boxes as before.
  ByteVec tampered = concat_all({body, emsg_box(live.message(body, 1))});
  tampered[kStyp.size() + 20] ^= 1;  // a moof byte
  struct Case {
    const char* name;
    ByteVec segment;
  };
  const std::vector<Case> cases = {
      {"key outside the session keys", concat_all({body, emsg_box(live.message(body, 1, &stranger))})},
      {"kid in the protected header", concat_all({body, emsg_box(live.message(body, 1, nullptr, protected_kid))})},
      {"no kid", concat_all({body, emsg_box(live.message(body, 1, nullptr, no_kid))})},
      {"signed before the key's window", concat_all({body, emsg_box(live.message(body, 1, nullptr, early))})},
      {"signed after the key's window", concat_all({body, emsg_box(live.message(body, 1, nullptr, late))})},
      {"another manifest", concat_all({body, emsg_box(live.message(body, 1, nullptr, {}, "urn:c2pa:other"))})},
      {"a media byte changed", tampered},
      {"value C2PA is no candidate",
       concat_all({body, emsg_box(live.message(body, 1), streams::kSegmentInfoScheme, "C2PA")})},
      {"no emsg at all", body},
  };
  // Every message signs number 1 and 1 is expected, so no case can fail for a sequence gap.
  for (const auto& c : cases) {
    StatusLists lists;
    EXPECT_FALSE(live.check(c.segment, 1, lists)) << c.name;
    EXPECT_EQ(failure_texts(lists), std::vector<std::string>{kNoInfo}) << c.name;
  }
  // Within the window by iat, and an emsg of version 1, are accepted.
  SignOptions inside;
  // An iat with a fraction of a second is accepted too: 1.5 seconds after creation lies well
  // within the 3600 of the window.
  inside.protected_extra = {{I(6), CborValue::floating(static_cast<double>(live.keys[0].created_at.unix_seconds) + 1.5)}};
  const ByteVec v1 = concat_all({body, emsg_box(live.message(body, 1, nullptr, inside), streams::kSegmentInfoScheme,
                                                streams::kSegmentInfoValue, 1)});
  StatusLists lists;
  EXPECT_TRUE(live.check(v1, 1, lists));
  EXPECT_TRUE(lists.failure.empty());
}

// The signed number equals the expected one, which leaves the key's minimum as the only ground for
// refusal. The bound is inclusive: with a minimum of 10, 9 is refused and 10 accepted.
TEST(LiveSegment, BelowTheKeysLowestSequenceNumber) {
  LiveStream live(10);
  StatusLists lists;
  EXPECT_FALSE(live.check(live.segment(1, {9}), 9, lists));
  EXPECT_EQ(failure_texts(lists), std::vector<std::string>{kNoInfo});
  StatusLists at_min;
  EXPECT_TRUE(live.check(live.segment(1, {10}), 10, at_min));
}

// The segment is properly signed, but an empty key list is reported with its own text and not as a
// missing emsg.
TEST(LiveSegment, NoSessionKeys) {
  LiveStream live;
  StatusLists lists;
  EXPECT_FALSE(streams::validate_live_segment(live.segment(1, {1}), true, 1, live.init_label, {}, live.now, lists,
                                              "u"));
  EXPECT_EQ(failure_texts(lists), std::vector<std::string>{"livevideo.segment.invalid: segment has no valid session keys"});
}

TEST(LiveSegment, HashExclusions) {
  const ByteVec body = concat_all({kStyp, media_boxes(3)});
  // The emsg content is no signed information, which doesn't matter here: live_segment_bmff_hash
  // is called directly and only the digest is compared.
  const ByteVec segment = concat_all({body, emsg_box(text_bytes("x"))});
  // The stored hash covers the body with nothing excluded. It therefore matches the whole segment
  // only if the emsg, and nothing else, is left out.
  auto hash_value = [&](std::vector<CborValue> exclusions, bool twice = false) {
    CborMap m{{T("alg"), T("sha256")},
              {T("hash"), B(*streams::segment_digest(body, "sha256", {}))},
              {T("exclusions"), A(exclusions)}};
    if (twice) m.push_back({T("exclusions"), A(exclusions)});
    return M(m);
  };
  const CborValue emsg = M({{T("xpath"), T("/emsg")}});
  EXPECT_TRUE(streams::live_segment_bmff_hash(hash_value({emsg}), segment));
  // This exclusion drops the mdat, which the stored hash covers, and keeps the emsg, which it
  // doesn't.
  EXPECT_FALSE(streams::live_segment_bmff_hash(hash_value({M({{T("xpath"), T("/mdat")}})}), segment));
  // Listed twice: no exclusion applies, so the emsg is hashed and the digest differs.
  EXPECT_FALSE(streams::live_segment_bmff_hash(hash_value({emsg}, true), segment));
  EXPECT_TRUE(streams::live_segment_bmff_hash(hash_value({emsg}, true), body));
  // The entries are all the same, so 129 of them would exclude no more than one does. The limit of
  // 128 is on the length of the list, not on distinct paths.
  std::vector<CborValue> at_limit(128, emsg), past(129, emsg);
  EXPECT_TRUE(streams::live_segment_bmff_hash(hash_value(at_limit), segment));
  EXPECT_FALSE(streams::live_segment_bmff_hash(hash_value(past), segment));
}

// Checks box sizes at their edges through the init-segment check, which reports what the walk
// found.
TEST(LiveSegment, TopLevelWalk) {
  auto free_boxes = [](std::size_t n) {
    ByteVec out;
    for (std::size_t i = 0; i < n; ++i) {
      const ByteVec b = bmff_box("free", {});
      out.insert(out.end(), b.begin(), b.end());
    }
    return out;
  };
  // A box size includes its own 8-byte header, so 4 can't be right; accepting it would move the
  // walk to the middle of a header.
  ByteVec size4{0, 0, 0, 4, 'f', 'r', 'e', 'e'};
  // Size 1 announces a 64-bit size in the eight bytes after the type, and only three are there.
  ByteVec large_short{0, 0, 0, 1, 'f', 'r', 'e', 'e', 0, 0, 0};
  ByteVec to_end = concat_all({kStyp, ByteVec{0, 0, 0, 0, 'm', 'd', 'a', 't', 1, 2, 3}});
  struct Case {
    const char* name;
    ByteVec init;
    std::vector<std::string> failures;
  };
  const std::string malformed = "livevideo.init.invalid: " + std::string(streams::kMsgBoxesMalformed);
  const std::vector<Case> cases = {
      {"empty", {}, {}},
      {"4096 boxes", free_boxes(4096), {}},
      {"4097 boxes", free_boxes(4097), {"livevideo.init.invalid: " + std::string(streams::kMsgBoxStorm)}},
      {"size 4", size4, {malformed}},
      {"64-bit size cut short", large_short, {malformed}},
      {"seven bytes left", ByteVec{0, 0, 0, 8, 'f', 'r', 'e'}, {malformed}},
      {"size 0 runs to the end: an mdat", to_end, {"livevideo.init.invalid: live init segment contains mdat"}},
  };
  for (const auto& c : cases) {
    StatusLists lists;
    // The return value and the list must agree: true exactly when nothing was reported.
    EXPECT_EQ(streams::validate_live_init_segment(c.init, lists, "self#init-segment"), c.failures.empty()) << c.name;
    EXPECT_EQ(failure_texts(lists), c.failures) << c.name;
  }
  auto walked = streams::walk_top_level_boxes(to_end);
  ASSERT_TRUE(walked.ok());
  // A size of 0 is resolved to the real end of the data, so a caller gets an offset it can use and
  // not the raw zero.
  EXPECT_EQ(walked->back().end, to_end.size());
}

}  // namespace

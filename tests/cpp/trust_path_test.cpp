// Path search, path constraints and signer acceptance over generated chains.
#include <gtest/gtest.h>

#include "trust/constraints.hpp"
#include "trust/path.hpp"
#include "trust/profile.hpp"
#include "trust_fixtures.hpp"

using namespace trusttest;
using namespace quillmar::trust;
using quillmar::DateTime;
using quillmar::from_unix_seconds;

namespace {

// The position of a certificate in the argument list is the anchor_index the tests expect back.
// The DER is copied, and the anchors' own validity windows stay unset.
std::vector<TrustAnchor> anchors_of(std::initializer_list<const Cert*> certs, TrustRole role = TrustRole::ClaimSigning) {
  std::vector<TrustAnchor> out;
  for (const Cert* c : certs) {
    TrustAnchor a;
    a.cert_der = c->der;
    a.role = role;
    out.push_back(a);
  }
  return out;
}

// Every search made through here asks for the ClaimSigning role. Without a time, the tests expect
// judgement by the current clock, which fits the default windows of the fixtures.
CertificatePathResult build(const Cert& leaf_cert, std::vector<ByteVec> chain, const std::vector<TrustAnchor>& anchors,
                            std::optional<DateTime> t = std::nullopt) {
  return build_certificate_path(leaf_cert.der, chain, AnchorSpan(anchors), TrustRole::ClaimSigning, t);
}

// The path runs from the leaf to the anchor. No search and no signature check happens here, so a
// test can line up certificates that did not issue one another. An empty result means that no rule
// was broken.
std::optional<std::string_view> constraints(std::initializer_list<const Cert*> path) {
  std::vector<const X509*> v;
  for (const Cert* c : path) v.push_back(c->get());
  return validate_path_constraints(v);
}

}  // namespace

TEST(CertificatePath, TrustedThroughIntermediate) {
  Cert root = root_ca();
  Cert inter = intermediate(root);
  Cert signer = leaf(inter);
  auto anchors = anchors_of({&root});
  // The chain also holds the leaf itself and an empty SEQUENCE that is no certificate. Neither may
  // disturb the search.
  auto r = build(signer, {signer.der, inter.der, ByteVec{0x30, 0x00}}, anchors);
  EXPECT_TRUE(r.anchored);
  EXPECT_EQ(r.status, PathStatus::Trusted);
  EXPECT_EQ(r.anchor_index, 0u);
  EXPECT_FALSE(r.message.has_value());
  EXPECT_TRUE(r.within_validity);
  EXPECT_TRUE(r.signer_acceptable);

  // Without the intermediate no path exists.
  auto missing = build(signer, {}, anchors);
  EXPECT_FALSE(missing.anchored);
  EXPECT_EQ(missing.message, std::string(kNoTrustedAnchor));
  // With no path to judge, this flag still reports on the leaf alone, which is inside its window
  // here.
  EXPECT_TRUE(missing.within_validity);
  // An anchor of another role is no anchor here.
  auto tsa = anchors_of({&root}, TrustRole::TimeStampAuthority);
  EXPECT_FALSE(build(signer, {inter.der}, tsa).anchored);
}

TEST(CertificatePath, ValidityWindows) {
  Cert root = root_ca();
  // Only the intermediate has expired, one day ago. The leaf and the root are current, so the
  // verdict must come from checking the middle of the path.
  CertSpec expired;
  expired.cn = "Expired Intermediate";
  expired.ca = true;
  expired.issuer = &root;
  expired.not_before = now_s() - 86400 * 30;
  expired.not_after = now_s() - 86400;
  Cert old_inter = make(expired);
  Cert signer = leaf(old_inter);
  auto anchors = anchors_of({&root});
  auto r = build(signer, {old_inter.der}, anchors);
  EXPECT_FALSE(r.anchored);
  EXPECT_EQ(r.message, std::string(kChainOutsideValidity));
  EXPECT_EQ(r.status, PathStatus::OutsideValidity);
  EXPECT_FALSE(r.within_validity);

  // Both ends of a window count as inside.
  CertSpec wide;
  wide.cn = "Wide Intermediate";
  wide.ca = true;
  wide.issuer = &root;
  wide.not_before = 1'600'000'000;
  wide.not_after = 1'900'000'000;
  Cert inter = make(wide);
  CertSpec s;
  s.not_before = 1'700'000'000;
  s.not_after = 1'800'000'000;
  Cert dated = leaf(inter, s);
  // The first root became valid only an hour ago and could not serve for dates in the past. This
  // one has the same name and key, so the intermediate still verifies under it, but its window
  // runs from 1'600'000'000 to 1'900'000'000.
  CertSpec wide_root = wide;
  wide_root.cn = "Test Root";
  wide_root.issuer = nullptr;
  wide_root.key = root.key;
  Cert old_root = make(wide_root);
  anchors = anchors_of({&old_root});
  DateTime at_start = from_unix_seconds(1'700'000'000);
  at_start.nanos = 999'000'000;  // the fraction is dropped
  EXPECT_TRUE(build(dated, {inter.der}, anchors, at_start).anchored);
  EXPECT_TRUE(build(dated, {inter.der}, anchors, from_unix_seconds(1'800'000'000)).anchored);
  // One second past the end of the leaf, while the intermediate and root are valid for another
  // 100'000'000 seconds. The leaf alone decides.
  auto after = build(dated, {inter.der}, anchors, from_unix_seconds(1'800'000'001));
  EXPECT_EQ(after.message, std::string(kChainOutsideValidity));
  // No anchor and an expired leaf.
  auto lost = build(dated, {}, anchors, from_unix_seconds(1'800'000'001));
  // The missing anchor determines the message even though the leaf has expired too; the expiry
  // shows only in within_validity.
  EXPECT_EQ(lost.message, std::string(kNoTrustedAnchor));
  EXPECT_FALSE(lost.within_validity);
}

TEST(CertificatePath, AnchorWindowAndDuplicates) {
  Cert root = root_ca();
  Cert signer = leaf(root);
  // The same root listed twice: the lower index is the one reported.
  auto anchors = anchors_of({&root, &root});
  EXPECT_EQ(build(signer, {}, anchors).anchor_index, 0u);

  auto windowed = anchors_of({&root});
  // This window belongs to the anchor entry, not to the certificate, which is still valid. Outside
  // it the entry does not count as an anchor, so the message is the missing anchor and not an
  // expired chain.
  windowed[0].not_after = from_unix_seconds(now_s() - 10);
  auto r = build(signer, {}, windowed);
  EXPECT_FALSE(r.anchored);
  EXPECT_EQ(r.message, std::string(kNoTrustedAnchor));
  // Cleared so that the next check fails on the start of the window alone.
  windowed[0].not_after.reset();
  windowed[0].not_before = from_unix_seconds(now_s() + 3600);
  EXPECT_FALSE(build(signer, {}, windowed).anchored);

  // Anchors are not profiled (a SHA-1 root still anchors) and an anchor that
  // does not decode is passed over without shifting the indices.
  CertSpec old;
  old.cn = "SHA-1 Root";
  old.ca = true;
  old.key = rsa2048();
  old.md = EVP_sha1();
  old.aki = false;
  Cert sha1_root = make(old);
  // The leaf is signed with SHA-256, the default of its own spec, so SHA-1 appears only in the
  // root's signature over itself.
  Cert under_old = leaf(sha1_root);
  auto mixed = anchors_of({&sha1_root});
  TrustAnchor junk;
  // A SEQUENCE with one stray byte. It takes index 0, so the usable root behind it must be
  // reported as 1.
  junk.cert_der = {0x30, 0x01, 0x00};
  mixed.insert(mixed.begin(), junk);
  auto via_old = build(under_old, {}, mixed);
  EXPECT_TRUE(via_old.anchored);
  EXPECT_EQ(via_old.anchor_index, 1u);

  // The leaf itself as an anchor: a one-certificate path.
  auto self = anchors_of({&signer});
  auto one = build(signer, {}, self);
  EXPECT_TRUE(one.anchored);
  EXPECT_EQ(one.anchor_index, 0u);
}

TEST(CertificatePath, LoopsAndSelfIssuedEndTheSearch) {
  Cert root = root_ca();
  // Two intermediates that name each other as issuer.
  Pkey ka = p256(), kb = p256();
  CertSpec sa;
  sa.cn = "Loop A";
  sa.ca = true;
  sa.key = ka;
  Cert a0 = make(sa);  // self-signed, only to carry the name and key
  CertSpec sb;
  sb.cn = "Loop B";
  sb.ca = true;
  sb.key = kb;
  sb.issuer = &a0;
  Cert b = make(sb);  // B issued by A
  // The same spec with only the issuer changed gives A the name and key of the self-signed a0. B
  // therefore still verifies under it, and the circle is closed.
  sa.issuer = &b;
  Cert a = make(sa);  // A issued by B
  Cert signer = leaf(a);
  auto anchors = anchors_of({&root});
  // From the leaf the search can go to A, to B and back to A. Neither is an anchor, so it has to
  // give up instead of going round.
  auto r = build(signer, {a.der, b.der}, anchors);
  EXPECT_FALSE(r.anchored);
  EXPECT_EQ(r.message, std::string(kNoTrustedAnchor));

  // A self-issued intermediate that is not an anchor ends its branch.
  Cert lone = root_ca("Lone Root");
  Cert under = leaf(lone);
  EXPECT_FALSE(build(under, {lone.der}, anchors).anchored);
}

TEST(CertificatePath, TwentyCertificatesAtMost) {
  Cert root = root_ca("Deep Root");
  std::vector<Cert> inters;
  // The loop keeps a pointer to the last element as the next issuer. Without the reserved room, a
  // growing vector would move its elements and leave that pointer dangling.
  inters.reserve(19);
  const Cert* up = &root;
  for (int i = 0; i < 19; ++i) {
    inters.push_back(intermediate(*up, "Deep " + std::to_string(i)));
    up = &inters.back();
  }
  auto anchors = anchors_of({&root});
  std::vector<ByteVec> chain;
  for (const Cert& c : inters) chain.push_back(c.der);
  // Leaf under the 19th intermediate: 21 certificates with the anchor.
  Cert deep = leaf(inters[18]);
  EXPECT_FALSE(build(deep, chain, anchors).anchored);
  // Leaf under the 18th: 20 certificates.
  Cert shallower = leaf(inters[17]);
  // The 19th intermediate is not on this path and is dropped. What remains is the leaf, 18
  // intermediates and the anchor, exactly 20.
  chain.pop_back();
  EXPECT_TRUE(build(shallower, chain, anchors).anchored);
}

TEST(CertificatePath, OutcomeOrderPrefersOutsideValidity) {
  // Two intermediates with one name and key: one breaks a constraint, the other expired.
  Cert root = root_ca();
  Pkey k = p256();
  CertSpec mapped;
  mapped.cn = "Twin";
  mapped.ca = true;
  mapped.key = k;
  mapped.issuer = &root;
  // A policyMappings extension with one pair, 1.2.3 mapped to 1.2.4. Path validation refuses any
  // certificate that carries it.
  mapped.extra = {Ext{"2.5.29.33", false, seq({seq({oid("1.2.3"), oid("1.2.4")})})}};
  Cert twin_mapped = make(mapped);
  // The copy keeps the name, key and issuer, so a leaf signed by one twin verifies under the other
  // as well and the search has two ways up.
  CertSpec expired = mapped;
  expired.extra.clear();
  expired.serial = 2;
  expired.not_before = now_s() - 86400 * 10;
  expired.not_after = now_s() - 86400;
  Cert twin_expired = make(expired);
  Cert signer = leaf(twin_mapped);
  auto anchors = anchors_of({&root});
  auto r = build(signer, {twin_mapped.der, twin_expired.der}, anchors);
  // The twin with the mapping stands first in the chain, yet the report names the expired one.
  EXPECT_EQ(r.message, std::string(kChainOutsideValidity));
  EXPECT_FALSE(r.within_validity);
  // With the mapped twin alone, the constraint message comes through, and within_validity is true
  // because every date on that path holds.
  auto only_mapped = build(signer, {twin_mapped.der}, anchors);
  EXPECT_EQ(only_mapped.message, std::string("certificate policy mapping is not supported"));
  EXPECT_TRUE(only_mapped.within_validity);
}

// Checks a single link with neither search nor profile, so a test can tell a refused signature
// from a path that failed for another reason. A certificate that does not decode gives false as
// well.
bool step(const Cert& subject, const Cert& issuer) {
  auto s = decode_certificate(subject.der);
  auto i = decode_certificate(issuer.der);
  return s.ok() && i.ok() && verify_certificate_signature(*s, *i);
}

// The certificate with its public key replaced by the same RSA key under
// id-RSASSA-PSS, with these parameters (empty: none); self-signed, as an anchor.
Cert with_pss_spki(const Cert& c, const ByteVec& params) {
  namespace der = quillmar::der;
  auto f = tbs_fields(c.der);
  quillmar::ByteReader r(f[6]);
  der::Tlv spki, alg, bits;
  need(der::read_tlv(r, spki, der::kStrict), "spki");
  quillmar::ByteReader in(spki.content);
  need(der::read_tlv(in, alg, der::kStrict) && der::read_tlv(in, bits, der::kStrict), "spki fields");
  const ByteVec pss = oid("1.2.840.113549.1.1.10");
  // Only the algorithm identifier changes; the BIT STRING with the key is carried over byte for
  // byte. Empty parameters are left out entirely, not written as NULL.
  f[6] = seq({params.empty() ? seq({pss}) : seq({pss, params}), ByteVec(bits.whole.begin(), bits.whole.end())});
  // The result keeps the plain RSA key, so make can sign under it with either padding, including
  // the PKCS#1 v1.5 form that such an issuer must not be accepted for. Its signature over itself
  // is v1.5 too, and it still serves as an anchor.
  return from_der(assemble(f, seq({oid("1.2.840.113549.1.1.11"), der_null()}), c.key.get(), EVP_sha256()), c.key);
}

// The three explicitly tagged fields are the hash [0], the mask generation function MGF1 with its
// own hash [1], and the salt length [2]. The salt is one INTEGER byte, enough for the 32 used
// below.
ByteVec pss_params(const char* hash, const char* mgf1_hash, std::uint8_t salt) {
  return seq({tlv(0xA0, seq({oid(hash)})), tlv(0xA1, seq({oid("1.2.840.113549.1.1.8"), seq({oid(mgf1_hash)})})),
              tlv(0xA2, tlv(0x02, ByteVec{salt}))});
}

constexpr const char* kSha256 = "2.16.840.1.101.3.4.2.1";
constexpr const char* kSha384 = "2.16.840.1.101.3.4.2.2";

TEST(CertificatePath, RsassaPssPathSteps) {
  Cert rsa_root = root_ca("RSA Root", rsa2048());
  auto anchors = anchors_of({&rsa_root});
  struct Row {
    const char* name;
    const EVP_MD* md;
    const EVP_MD* mgf1;  // null: md
    int salt;            // -1: the digest's length
    bool verifies;
  };
  // A step verifies only if MGF1 uses the signature's digest and the salt is as long as that
  // digest. SHA-256 needs 32 bytes, so 20 is too short; SHA-384 needs 48, so 64 is too long. SHA-1
  // is refused even with matching values.
  const Row rows[] = {
      {"SHA-256", EVP_sha256(), nullptr, -1, true},
      {"SHA-384", EVP_sha384(), nullptr, -1, true},
      {"SHA-512", EVP_sha512(), nullptr, -1, true},
      {"MGF1 over another digest", EVP_sha256(), EVP_sha384(), -1, false},
      {"salt shorter than the digest", EVP_sha256(), nullptr, 20, false},
      {"salt longer than the digest", EVP_sha384(), nullptr, 64, false},
      {"SHA-1", EVP_sha1(), nullptr, -1, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CertSpec ps;
    ps.cn = "PSS Intermediate";
    ps.ca = true;
    ps.issuer = &rsa_root;
    ps.pss = true;
    ps.md = row.md;
    ps.pss_mgf1 = row.mgf1;
    ps.pss_salt = row.salt;
    Cert inter = make(ps);
    // Signed with ECDSA by the intermediate's own P-256 key, so the only RSASSA-PSS link on the
    // path is the one from the root to the intermediate.
    Cert signer = leaf(inter);
    EXPECT_EQ(step(inter, rsa_root), row.verifies);
    // A refused step leaves no path at all (the profile never sees it).
    auto r = build(signer, {inter.der}, anchors);
    EXPECT_EQ(r.anchored, row.verifies);
    if (!row.verifies) {
      EXPECT_EQ(r.message, std::string(kNoTrustedAnchor));
    } else {
      ByteVec broken = inter.der;
      // The signature is the last field, so flipping the final bit damages only the signature and
      // the certificate still decodes.
      broken.back() ^= 0x01;
      EXPECT_FALSE(step(from_der(broken), rsa_root));
    }
  }

  // An issuer key under id-RSASSA-PSS signs RSASSA-PSS only, and its own
  // parameters must name the digest and salt of the signature.
  CertSpec v15;
  v15.cn = "v1.5 Intermediate";
  v15.ca = true;
  // The three issuers share the name and key of the RSA root and differ only in the parameters
  // attached to the key, so any difference in outcome comes from those.
  Cert bare = with_pss_spki(rsa_root, {});
  Cert bound = with_pss_spki(rsa_root, pss_params(kSha256, kSha256, 32));
  Cert other_mgf = with_pss_spki(rsa_root, pss_params(kSha256, kSha384, 32));
  CertSpec ps;
  ps.cn = "PSS Intermediate";
  ps.ca = true;
  ps.pss = true;
  CertSpec ps384 = ps;
  ps384.md = EVP_sha384();
  struct KeyRow {
    const char* name;
    const Cert* issuer;
    const CertSpec* spec;
    bool verifies;
  };
  // Without parameters the key accepts either digest, but only as PSS. With SHA-256 and salt 32 in
  // the key, a SHA-384 signature is refused although it is sound in itself, and so is a SHA-256
  // signature when the key names SHA-384 for MGF1.
  const KeyRow key_rows[] = {
      {"no parameters, PSS SHA-256", &bare, &ps, true},
      {"no parameters, PSS SHA-384", &bare, &ps384, true},
      {"no parameters, PKCS#1 v1.5", &bare, &v15, false},
      {"SHA-256 parameters, PSS SHA-256", &bound, &ps, true},
      {"SHA-256 parameters, PSS SHA-384", &bound, &ps384, false},
      {"MGF1 over SHA-384 in the key", &other_mgf, &ps, false},
  };
  for (const KeyRow& row : key_rows) {
    SCOPED_TRACE(row.name);
    // A copy, because the rows share their specs and each needs its own issuer.
    CertSpec s = *row.spec;
    s.issuer = row.issuer;
    Cert inter = make(s);
    EXPECT_EQ(step(inter, *row.issuer), row.verifies);
    auto pss_anchor = anchors_of({row.issuer});
    EXPECT_EQ(build(leaf(inter), {inter.der}, pss_anchor).anchored, row.verifies);
  }
}

TEST(CertificatePath, SignatureForms) {
  // An Ed25519 issuer verifies only a subject whose identifier says Ed25519.
  CertSpec ed;
  ed.cn = "Ed Root";
  ed.ca = true;
  ed.key = keygen("ED25519");
  ed.md = nullptr;
  Cert ed_root = make(ed);
  CertSpec sub;
  // The digest goes with the signing key, not with the subject's. This leaf has a P-256 key of its
  // own but is signed with Ed25519, so md must be null.
  sub.md = nullptr;
  Cert ed_leaf = leaf(ed_root, sub);
  EXPECT_TRUE(step(ed_leaf, ed_root));
  for (const char* label : {"1.2.840.10045.4.3.2", "1.2.840.113549.1.1.11"}) {
    SCOPED_TRACE(label);
    auto f = tbs_fields(ed_leaf.der);
    const ByteVec alg = seq({oid(label)});
    // The same label goes into the signed part and the outer field, and the signature is made
    // afresh over the changed bytes. The two identifiers agree and the Ed25519 signature is sound,
    // so only the wrong label is left as a reason to refuse.
    f[2] = alg;
    Cert relabelled = from_der(assemble(f, alg, ed_root.key.get(), nullptr));
    EXPECT_FALSE(step(relabelled, ed_root));
    EXPECT_FALSE(build(relabelled, {}, anchors_of({&ed_root})).anchored);
  }
  auto ed_r = decode_certificate(ed_root.der);
  // Asserted separately, so that the refusals below come from the signature check and not from a
  // certificate that failed to decode.
  ASSERT_TRUE(ed_r.ok());
  // The same bytes with a flipped signature bit do not verify.
  ByteVec broken = ed_leaf.der;
  broken.back() ^= 0x01;
  auto br = decode_certificate(broken);
  ASSERT_TRUE(br.ok());
  EXPECT_FALSE(verify_certificate_signature(*br, *ed_r));
  // S + L is the same signature in a non-canonical form: refused.
  ByteVec malleable = ed_leaf.der;
  // The order L of the Ed25519 base point, least significant byte first, as S is stored.
  static const std::uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                          0xa2, 0xde, 0xf9, 0xde, 0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
  unsigned carry = 0;
  // Adds L to S, the last 32 bytes of the certificate, carrying from byte to byte: 0xff + 0xed is
  // 0x1ec, so 0xec is stored and 1 carried. S is below L, so the sum fits in 32 bytes and no carry
  // is left at the end.
  for (std::size_t i = 0; i < 32; ++i) {
    unsigned v = malleable[malleable.size() - 32 + i] + kOrder[i] + carry;
    malleable[malleable.size() - 32 + i] = static_cast<std::uint8_t>(v);
    carry = v >> 8;
  }
  auto mal = decode_certificate(malleable);
  ASSERT_TRUE(mal.ok());
  EXPECT_FALSE(verify_certificate_signature(*mal, *ed_r));

  // The identity point as a key accepts (R = B, S = 1) for any message; a
  // small-order key is refused.
  auto rf = tbs_fields(ed_root.der);
  // The identity point has y = 1, and with the low byte first that is a 1 followed by 31 zeros.
  const ByteVec identity = [] { ByteVec k(32, 0); k[0] = 1; return k; }();
  rf[6] = seq({seq({oid("1.3.101.112")}), tlv(0x03, cat({ByteVec{0x00}, identity}))});
  // The signature made here does not match the new key. The certificate only has to decode, as it
  // serves purely as the issuer in the check below.
  Cert weak_issuer = from_der(assemble(rf, seq({oid("1.3.101.112")}), ed_root.key.get(), nullptr));
  // After the count of unused bits comes R, the encoded base point (0x58, then 31 times 0x66), and
  // then S = 1, low byte first. The equation S·B = R + h·A becomes B = B when A is the identity,
  // whatever the hash h of the message is.
  ByteVec forged_sig{0x00, 0x58};
  forged_sig.insert(forged_sig.end(), 31, 0x66);
  forged_sig.push_back(0x01);
  forged_sig.insert(forged_sig.end(), 31, 0x00);
  auto lf = tbs_fields(ed_leaf.der);
  // The signed part of the real leaf is unchanged; only its signature is swapped for the forged
  // one.
  const ByteVec forged = seq({tlv(0x30, cat_all(lf)), seq({oid("1.3.101.112")}), tlv(0x03, forged_sig)});
  auto wi = decode_certificate(weak_issuer.der);
  auto fg = decode_certificate(forged);
  ASSERT_TRUE(wi.ok() && fg.ok());
  EXPECT_FALSE(verify_certificate_signature(*fg, *wi));

  // issued_by_any_candidate picks the issuer among candidates.
  Cert root = root_ca();
  Cert other = root_ca("Other Root");
  Cert s2 = leaf(root);
  // A root that did not issue the leaf and a byte that is no certificate come first; both must be
  // passed over. The result is the DER of the issuer itself, not its position.
  auto found = issued_by_any_candidate(s2.der, {other.der, ByteVec{0x01}, root.der});
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, root.der);
  EXPECT_FALSE(issued_by_any_candidate(s2.der, {other.der}).has_value());
}

// Names read once are taken again only while the same bytes lie where they were read.
TEST(CertificatePath, ACandidateIsReadAgainWhenOtherBytesTakeItsPlace) {
  Cert root = root_ca();
  Cert a = intermediate(root, "Intermediate A");
  Cert b = intermediate(root, "Intermediate Beta");
  Cert leaf_a = leaf(a);
  Cert leaf_b = leaf(b);
  auto anchors = anchors_of({&root});
  ByteVec place;
  // Room for both certificates, so that assign never has to reallocate. The ASSERT_EQ on the
  // address below confirms it.
  place.reserve(a.der.size() + b.der.size());
  const std::uint8_t* at = place.data();
  // The second round puts A back after B has been there, so the change is tested in both
  // directions.
  for (int round = 0; round < 2; ++round) {
    place.assign(a.der.begin(), a.der.end());
    // Each leaf is asked about both certificates in turn. Only the issuer whose bytes are in place
    // now may be found, by the single lookup as well as by the full search.
    EXPECT_EQ(issued_by_any_candidate(leaf_a.der, {place}), std::optional<ByteVec>(a.der));
    EXPECT_FALSE(issued_by_any_candidate(leaf_b.der, {place}).has_value());
    EXPECT_TRUE(build(leaf_a, {place}, anchors).anchored);
    EXPECT_FALSE(build(leaf_b, {place}, anchors).anchored);
    place.assign(b.der.begin(), b.der.end());
    ASSERT_EQ(place.data(), at);
    EXPECT_FALSE(issued_by_any_candidate(leaf_a.der, {place}).has_value());
    EXPECT_EQ(issued_by_any_candidate(leaf_b.der, {place}), std::optional<ByteVec>(b.der));
    EXPECT_FALSE(build(leaf_a, {place}, anchors).anchored);
    EXPECT_TRUE(build(leaf_b, {place}, anchors).anchored);
  }
}

// Names read when a list is made count only for the bytes they were read
// from: an anchor given other bytes afterwards is judged by those.
TEST(CertificatePath, AnchorNamesStandOnlyForTheBytesTheyWereReadFrom) {
  Cert root_a = root_ca("Root A");
  Cert root_b = root_ca("Root Beta");
  Cert inter_b = intermediate(root_b);
  Cert signer_b = leaf(inter_b);
  // The anchors come out in the order of the PEM blocks, so Root Beta is index 1.
  auto parsed = parse_pem_certificates(pem_of(root_a.der) + pem_of(root_b.der), TrustRole::ClaimSigning);
  ASSERT_TRUE(parsed.ok());
  ASSERT_EQ(parsed->size(), 2u);
  auto two = build(signer_b, {inter_b.der}, *parsed);
  EXPECT_TRUE(two.anchored);
  EXPECT_EQ(two.anchor_index, 1u);

  std::vector<TrustAnchor> swapped{(*parsed)[0]};
  swapped[0].cert_der = root_b.der;  // names of Root A stay behind
  // Judged by the names read from Root A, this anchor would not match the issuer of the
  // intermediate and the path would be lost. Finding it shows that the new bytes were read.
  EXPECT_TRUE(build(signer_b, {inter_b.der}, swapped).anchored);
}

TEST(CertificatePath, UndecodableLeafIsNeverAcceptable) {
  Cert root = root_ca();
  auto anchors = anchors_of({&root});
  // Sound DER, a SEQUENCE holding the INTEGER 1, but not a certificate. The failure is therefore
  // in decoding the certificate, not in the outer encoding.
  const ByteVec junk{0x30, 0x03, 0x02, 0x01, 0x01};
  auto r = build_certificate_path(junk, {}, AnchorSpan(anchors), TrustRole::ClaimSigning, std::nullopt);
  EXPECT_FALSE(r.anchored);
  EXPECT_EQ(r.status, PathStatus::InvalidLeaf);
  // Stays true although the leaf has no readable dates, while certificate_valid_at below answers
  // false for the same bytes. A caller cannot take this flag alone as proof of a valid leaf.
  EXPECT_TRUE(r.within_validity);
  EXPECT_FALSE(r.signer_acceptable);
  ASSERT_TRUE(r.message.has_value());
  // Searching backwards from position 0 tests for a prefix, so the detail after it may vary.
  EXPECT_EQ(r.message->rfind(kInvalidLeafPrefix, 0), 0u) << *r.message;
  EXPECT_FALSE(check_leaf_profile(junk));
  EXPECT_FALSE(certificate_valid_at(junk, quillmar::utc_now()));
}

TEST(SignerAcceptance, ExtendedKeyUsage) {
  Cert root = root_ca();
  // Each of the first five purposes is enough by itself. Adding timeStamping spoils an otherwise
  // good certificate, and neither anyExtendedKeyUsage nor a missing extension, written "-", counts
  // as permission.
  struct Row {
    const char* eku;
    bool acceptable;
  } rows[] = {
      {"emailProtection", true},
      {"1.3.6.1.5.5.7.3.36", true},
      {"1.3.6.1.4.1.62558.2.1", true},
      {"1.2.840.113583.1.1.5", true},
      {"1.3.6.1.4.1.311.76.59.1.9", true},
      {"codeSigning", false},
      {"emailProtection,timeStamping", false},
      {"anyExtendedKeyUsage", false},
      {"-", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.eku);
    CertSpec s;
    s.eku = row.eku;
    Cert c = leaf(root, s);
    // One function takes the parsed certificate and the other its DER; both must reach the same
    // verdict.
    EXPECT_EQ(signer_certificate_acceptable(c.get()), row.acceptable);
    EXPECT_EQ(check_leaf_profile(c.der), row.acceptable);
  }
  // A caller's purposes replace the fixed five, and loosen nothing else: time stamping still stands alone,
  // and anyExtendedKeyUsage stays refused.
  const std::vector<std::string> own{"1.3.6.1.4.1.99999.1", "1.3.6.1.5.5.7.3.8", "2.5.29.37.0"};
  // One listed purpose is enough even beside an unlisted one such as codeSigning, but not beside
  // timeStamping. emailProtection fails here because the caller's list does not contain it.
  const struct {
    const char* eku;
    bool acceptable;
  } own_rows[] = {
      {"1.3.6.1.4.1.99999.1", true}, {"1.3.6.1.4.1.99999.1,codeSigning", true},
      {"emailProtection", false},    {"1.3.6.1.4.1.99999.1,timeStamping", false},
      {"timeStamping", false},       {"anyExtendedKeyUsage", false},
  };
  for (const auto& row : own_rows) {
    SCOPED_TRACE(std::string("own list: ") + row.eku);
    CertSpec spec;
    spec.eku = row.eku;
    Cert c = leaf(root, spec);
    EXPECT_EQ(signer_certificate_acceptable(c.get(), &own), row.acceptable);
    EXPECT_EQ(check_leaf_profile(c.der, &own), row.acceptable);
    // The judgement against the fixed five that this thread keeps is not the caller's.
    EXPECT_EQ(check_leaf_profile(c.der), std::string(row.eku) == "emailProtection");
  }
  // A purpose identifier longer than any fixed buffer comes back whole.
  std::string long_oid = "1.3.6.1.4.1";
  // Eleven characters and forty times seven more make an identifier of 291 characters.
  for (int i = 0; i < 40; ++i) long_oid += ".123456";
  CertSpec s;
  s.eku = long_oid + ",emailProtection";
  Cert c = leaf(root, s);
  auto ekus = certificate_ekus(c.get());
  ASSERT_TRUE(ekus.has_value());
  // The purposes keep the order of the certificate and come back as dotted numbers, also where the
  // spec used a name.
  EXPECT_EQ(*ekus, (std::vector<std::string>{long_oid, "1.3.6.1.5.5.7.3.4"}));
}

TEST(PathConstraints, PathLength) {
  CertSpec r0;
  r0.cn = "Root pathLen 0";
  r0.ca = true;
  // Zero allows no intermediate below the root. The path to leaf0 has one, so it breaks the limit;
  // with 1, set further down, the same shape passes.
  r0.pathlen = 0;
  Cert root0 = make(r0);
  Cert inter0 = intermediate(root0);
  Cert leaf0 = leaf(inter0);
  EXPECT_EQ(constraints({&leaf0, &inter0, &root0}), std::optional<std::string_view>("issuer pathLenConstraint violated"));
  r0.pathlen = 1;
  // The spec has no key of its own, so this root gets a new one, and the intermediate and leaf
  // have to be issued again under it.
  Cert root1 = make(r0);
  Cert inter1 = intermediate(root1);
  Cert leaf1 = leaf(inter1);
  EXPECT_FALSE(constraints({&leaf1, &inter1, &root1}).has_value());
  // An intermediate with pathLen 0 directly above the leaf is fine.
  Cert root = root_ca();
  CertSpec i0;
  i0.cn = "Inter pathLen 0";
  i0.ca = true;
  i0.pathlen = 0;
  i0.issuer = &root;
  Cert inter = make(i0);
  Cert l = leaf(inter);
  EXPECT_FALSE(constraints({&l, &inter, &root}).has_value());
  // The profile runs before the other stages.
  CertSpec nosign = i0;
  nosign.key_usage = "critical,cRLSign";
  Cert bad_inter = make(nosign);
  Cert l2 = leaf(bad_inter);
  // This path breaks two rules: the intermediate may not sign certificates, and root0 allows no
  // intermediate at all. The message shows which is checked first. That root0 did not issue
  // bad_inter does not matter, as signatures are not looked at here.
  EXPECT_EQ(constraints({&l2, &bad_inter, &root0}),
            std::optional<std::string_view>("CA certificate does not assert keyCertSign"));
  // One certificate: nothing is checked.
  CertSpec junk;
  // Without a key usage this certificate would not pass as a signer, so an empty result shows that
  // the check was skipped for a path of one.
  junk.key_usage = "-";
  Cert lone = make(junk);
  EXPECT_FALSE(constraints({&lone}).has_value());
}

TEST(PathConstraints, NameConstraintsPerForm) {
  const char* kOutside = "certificate name falls outside every permitted name subtree";
  const char* kInside = "certificate name falls inside an excluded name subtree";
  struct Row {
    const char* name;
    std::vector<ByteVec> permitted, excluded;
    std::vector<ByteVec> san;  // empty: no subjectAltName
    std::vector<std::pair<int, std::string>> subject_extra;
    // Null means the path must be accepted; otherwise the exact text is expected.
    const char* message;
    bool empty_subject = false;
    // Uses the first san entry as the complete extension value instead of wrapping the entries in
    // a SEQUENCE.
    bool raw_san = false;
  };
  const ByteVec ip4_net{192, 168, 0, 0, 255, 255, 0, 0};
  const std::vector<Row> rows = {
      {"DNS one label below", {subtree(gn_dns("example.com"))}, {}, {gn_dns("a.example.com")}, {}, nullptr},
      {"DNS equal", {subtree(gn_dns("example.com"))}, {}, {gn_dns("EXAMPLE.com")}, {}, nullptr},
      {"DNS letters only", {subtree(gn_dns("example.com"))}, {}, {gn_dns("badexample.com")}, {}, kOutside},
      {"DNS dotted base excludes itself", {subtree(gn_dns(".example.com"))}, {}, {gn_dns("example.com")}, {}, kOutside},
      {"DNS excluded", {}, {subtree(gn_dns("example.com"))}, {gn_dns("x.example.com")}, {}, kInside},
      {"email excluded domain below", {}, {subtree(gn_email(".example.com"))}, {gn_email("Me@MAIL.EXAMPLE.COM")}, {},
       kInside},
      {"email excluded domain itself", {}, {subtree(gn_email(".example.com"))}, {gn_email("me@example.com")}, {},
       nullptr},
      {"email mailbox base", {subtree(gn_email("me@example.com"))}, {}, {gn_email("you@example.com")}, {}, kOutside},
      {"email host base", {subtree(gn_email("example.com"))}, {}, {gn_email("you@example.com")}, {}, nullptr},
      {"subject emailAddress constrained", {subtree(gn_email("example.com"))}, {}, {},
       {{NID_pkcs9_emailAddress, "me@other.org"}}, kOutside},
      {"URI with user, port and path", {subtree(gn_uri("example.com"))}, {}, {gn_uri("https://u:p@a.example.com:8443/x?q")},
       {}, nullptr},
      {"URI without scheme separator", {subtree(gn_uri("example.com"))}, {}, {gn_uri("example.com")}, {}, kOutside},
      {"IPv4 inside", {subtree(gn_ip(ip4_net))}, {}, {gn_ip({192, 168, 5, 7})}, {}, nullptr},
      {"IPv4 outside", {subtree(gn_ip(ip4_net))}, {}, {gn_ip({10, 0, 0, 1})}, {}, kOutside},
      {"IPv6 against an IPv4 subtree", {subtree(gn_ip(ip4_net))}, {}, {gn_ip(ByteVec(16, 0x20))}, {}, kOutside},
      {"directoryName prefix", {subtree(gn_dir(dn({"Test Signer"})))}, {}, {}, {}, nullptr},
      {"directoryName other", {subtree(gn_dir(dn({"Someone Else"})))}, {}, {}, {}, kOutside},
      {"directoryName empty subject", {subtree(gn_dir(dn({"Test Signer"})))}, {}, {gn_dns("a.example")}, {}, kOutside,
       true},
      {"unsupported form", {subtree(gn_other())}, {}, {}, {}, "name constraints use an unsupported name form"},
      {"minimum 1", {subtree(gn_dns("example.com"), 1)}, {}, {}, {},
       "name constraints use the unsupported minimum/maximum fields"},
      {"maximum present", {subtree(gn_dns("example.com"), 0, true)}, {}, {}, {},
       "name constraints use the unsupported minimum/maximum fields"},
      // A subjectAltName that cannot be read does not slip past the constraint.
      {"malformed subjectAltName", {subtree(gn_dns("example.com"))}, {}, {ByteVec{0x30, 0x05, 0x82, 0x01}}, {},
       "certificate subjectAltName is malformed under name constraints", false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CertSpec rs;
    rs.cn = "Constrained Root";
    rs.ca = true;
    rs.extra = {name_constraints(row.permitted, row.excluded)};
    Cert root = make(rs);
    CertSpec ls;
    ls.empty_subject = row.empty_subject;
    ls.extra_subject = row.subject_extra;
    // A broken value goes in as it is. With no entries at all the leaf carries no subjectAltName,
    // which leaves only its subject to be judged.
    if (row.raw_san)
      ls.extra = {Ext{"2.5.29.17", false, row.san[0]}};
    else if (!row.san.empty())
      ls.extra = {subject_alt_names(row.san)};
    Cert l = leaf(root, ls);
    auto got = constraints({&l, &root});
    if (row.message == nullptr) {
      // The streamed text is evaluated only when the expectation fails, and got holds a value in
      // that case.
      EXPECT_FALSE(got.has_value()) << *got;
    } else {
      EXPECT_EQ(got, std::optional<std::string_view>(row.message));
    }
  }
  // A malformed extension itself.
  CertSpec bad;
  bad.ca = true;
  // The outer SEQUENCE is complete with two bytes, but the element inside announces five bytes and
  // has none.
  bad.extra = {Ext{"2.5.29.30", true, ByteVec{0x30, 0x02, 0xA0, 0x05}}};
  Cert root = make(bad);
  Cert l = leaf(root);
  EXPECT_EQ(constraints({&l, &root}), std::optional<std::string_view>("name constraints extension is malformed"));
}

TEST(PathConstraints, ExplicitPolicy) {
  // Each policy is a SEQUENCE with just its identifier and no qualifiers.
  auto policies = [](std::initializer_list<const char*> oids) {
    ByteVec body;
    for (const char* o : oids) {
      ByteVec pi = seq({oid(o)});
      body.insert(body.end(), pi.begin(), pi.end());
    }
    return Ext{"2.5.29.32", false, tlv(0x30, body)};
  };
  // Writes requireExplicitPolicy, the [0] field of the policy constraints. With 0 the rows expect
  // a policy to be demanded of the leaf; with 1 in the same certificate the last row expects no
  // demand.
  auto require = [](std::uint8_t r) { return Ext{"2.5.29.36", true, seq({tlv(0x80, ByteVec{r})})}; };
  struct Row {
    const char* name;
    std::uint8_t require_explicit;
    std::vector<Ext> leaf_ext, inter_ext;
    const char* message;
  };
  const std::vector<Row> rows = {
      {"common policy", 0, {policies({"1.2.3.4"})}, {policies({"1.2.3.4", "1.2.3.5"})}, nullptr},
      {"leaf asserts nothing", 0, {}, {policies({"1.2.3.4"})},
       "an explicit certificate policy is required but not asserted"},
      {"leaf asserts only anyPolicy", 0, {policies({"2.5.29.32.0"})}, {policies({"1.2.3.4"})},
       "an explicit certificate policy is required but not asserted"},
      {"disjoint policies", 0, {policies({"1.2.3.9"})}, {policies({"1.2.3.4"})},
       "no certificate policy is common to the whole path"},
      {"malformed policies", 0, {Ext{"2.5.29.32", false, {0x30, 0x03, 0x30}}}, {policies({"1.2.3.4"})},
       "certificate policies extension is malformed"},
      {"not required at its position", 1, {}, {}, nullptr},
  };
  // The root asserts no policy, and the first row is still accepted. A policy common to the whole
  // path thus means the certificates below the anchor.
  Cert root = root_ca();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CertSpec is;
    is.cn = "Policy Intermediate";
    is.ca = true;
    is.issuer = &root;
    is.extra = row.inter_ext;
    // Added after the row's own extensions, so each intermediate carries the requirement whether
    // or not it asserts a policy.
    is.extra.push_back(require(row.require_explicit));
    Cert inter = make(is);
    CertSpec ls;
    ls.extra = row.leaf_ext;
    Cert l = leaf(inter, ls);
    auto got = constraints({&l, &inter, &root});
    if (row.message == nullptr) {
      EXPECT_FALSE(got.has_value()) << *got;
    } else {
      EXPECT_EQ(got, std::optional<std::string_view>(row.message));
    }
  }
  // Policy mapping is refused even when no policy is required.
  CertSpec ms;
  ms.ca = true;
  ms.issuer = &root;
  // The outer SEQUENCE is the list and the inner one its only pair. No certificate here asks for
  // an explicit policy, so the refusal rests on the mapping alone.
  ms.extra = {Ext{"2.5.29.33", false, seq({seq({oid("1.2.3"), oid("1.2.4")})})}};
  Cert mapped = make(ms);
  Cert l = leaf(mapped);
  EXPECT_EQ(constraints({&l, &mapped, &root}), std::optional<std::string_view>("certificate policy mapping is not supported"));
  CertSpec pcs;
  pcs.ca = true;
  pcs.issuer = &root;
  // A SEQUENCE that announces one byte and ends, so it cannot be read as policy constraints.
  pcs.extra = {Ext{"2.5.29.36", false, {0x30, 0x01}}};
  Cert badpc = make(pcs);
  Cert l2 = leaf(badpc);
  EXPECT_EQ(constraints({&l2, &badpc, &root}), std::optional<std::string_view>("policy constraints extension is malformed"));
}

TEST(PathConstraints, DnsRule) {
  // A base matches itself and names below it, but only at a label boundary: "badexample.com" ends
  // in the right letters and still fails. A leading dot excludes the base itself, an empty base
  // matches everything, and case does not count.
  struct Row {
    const char* name;
    const char* base;
    bool match;
  } rows[] = {
      {"a.example.com", "example.com", true},  {"example.com", "example.com", true},
      {"badexample.com", "example.com", false}, {"example.com", ".example.com", false},
      {"a.example.com", ".example.com", true}, {"anything", "", true},
      {"A.EXAMPLE.COM", "example.com", true},  {"com", "example.com", false},
  };
  for (const Row& r : rows) EXPECT_EQ(match_dns_constraint(r.name, r.base), r.match) << r.name << " / " << r.base;
}

TEST(CertificatePath, CrossSignedThicketEndsWithinTheBudget) {
  // Ten certificates "A by B" and ten "B by A": every branch runs to the
  // depth bound unless the shared budget stops it.
  Pkey ka = p256(), kb = p256();
  CertSpec a;
  a.cn = "Thicket A";
  a.ca = true;
  a.key = ka;
  // The two self-signed certificates only supply names and keys to issue from. They are not put
  // into the chain.
  Cert a_self = make(a);
  CertSpec b = a;
  b.cn = "Thicket B";
  b.key = kb;
  Cert b_self = make(b);
  std::vector<ByteVec> chain;
  for (int i = 0; i < 10; ++i) {
    CertSpec ai = a;
    ai.issuer = &b_self;
    // Different serials make ten distinct certificates with one name and key, so they cannot be
    // taken for repeats of a single one.
    ai.serial = 100 + i;
    chain.push_back(make(ai).der);
    CertSpec bi = b;
    bi.issuer = &a_self;
    bi.serial = 200 + i;
    chain.push_back(make(bi).der);
  }
  // Any of the ten "A by B" certificates can be the issuer of this leaf, any of the ten "B by A"
  // the issuer of those, and so on. The number of branches grows tenfold with each step.
  Cert signer = leaf(a_self);
  Cert root = root_ca();
  auto anchors = anchors_of({&root});
  // The root issued nothing in this chain, so no branch can succeed. Running out of budget must
  // look like any other search without an anchor, with no message of its own.
  auto r = build(signer, chain, anchors);
  EXPECT_FALSE(r.anchored);
  EXPECT_EQ(r.message, std::string(kNoTrustedAnchor));
}

// The signer's revocation evidence and the trust decision.
#include <gtest/gtest.h>

#include "cbor/cbor.hpp"
#include "jumbf/jumbf.hpp"
#include "validate/trust/signer_trust.hpp"
#include "ocsp_fixtures.hpp"

using namespace quillmar;
using namespace quillmar::validate;
using namespace ocsptest;
using cbor::CborValue;
using trust::OcspTime;

namespace {

// root (anchor) -> intermediate -> leaf, the leaf naming an OCSP responder.
struct Chain {
  // One clock reading dates the certificates and responses and serves as validation time, so the
  // distances between them stay fixed however long the run takes.
  OcspTime now = static_cast<OcspTime>(std::time(nullptr));
  Pkey root_key = p256(), inter_key = p256(), leaf_key = p256();
  Cert root, inter, leaf;
  ByteVec root_der, inter_der, leaf_der;
  std::vector<trust::TrustAnchor> anchors;

  // Built from the root down, because make_cert for the intermediate and the leaf needs the
  // certificate and key of the one above. The root passes null for both and goes into the anchors.
  Chain() {
    const OcspTime year = 365 * 86400;
    root = make_cert({"Root", {0x01}, now - year, now + year, true}, root_key.get(), nullptr, nullptr);
    inter = make_cert({"Intermediate", {0x02}, now - year, now + year, true}, inter_key.get(), root.get(),
                      root_key.get());
    CertSpec l{"Leaf", {0x03}, now - year, now + year};
    // An authority information access value with one entry: the OCSP method and a URI, whose
    // GeneralName tag is 0x86. The intermediate gets none, so for this chain an unanswered check
    // leads to one request, the leaf's.
    l.aia_value = seq({seq({oids::kAdOcsp, tlv(0x86, bytes_of("http://ocsp.example.test/"))})});
    leaf = make_cert(l, leaf_key.get(), inter.get(), inter_key.get());
    root_der = der_of(root.get());
    inter_der = der_of(inter.get());
    leaf_der = der_of(leaf.get());
    trust::TrustAnchor a;
    a.cert_der = root_der;
    anchors.push_back(a);
  }
  // Leaf first, then its issuer; the root is left out and has to be found among the anchors. The
  // result is a fresh copy, so a caller that borrows from it must store it first.
  std::vector<ByteVec> x5chain() const { return {leaf_der, inter_der}; }

  // A stapled-style response about `subject`, signed by its issuer.
  ByteVec response(X509* subject, X509* issuer, EVP_PKEY* issuer_key, const ByteVec& status) const {
    // The CertID combines hashes of the issuer with the subject's serial, so the two arguments
    // must belong together or the response matches no certificate. The window from now - 600 to
    // now + 3600 covers the signing time now - 30 used by gather and run_revocation.
    ResponseSpec s;
    s.responder_id = by_name(issuer);
    s.produced_at = now - 60;
    s.singles = {single(cert_id(IdHash::Sha1, issuer, serial_content(subject)), status, now - 600, now + 3600)};
    s.signer = issuer_key;
    return make_response(s);
  }
  ByteVec leaf_status(const ByteVec& status) const { return response(leaf.get(), inter.get(), inter_key.get(), status); }
  ByteVec inter_status(const ByteVec& status) const {
    return response(inter.get(), root.get(), root_key.get(), status);
  }
  std::string leaf_fingerprint() const { return to_hex(*digest_of("sha256", leaf_der)); }
};

const Chain& chain() {
  // Built on first use and then shared, which saves generating keys and signatures for every test.
  // `now` therefore stays the time of that first call.
  static Chain c;
  return c;
}

CborValue text(const char* s) { return CborValue::text(s); }

CborValue ocsp_vals(const std::vector<ByteVec>& responses) {
  cbor::CborArray items;
  for (const auto& r : responses) items.push_back(CborValue::bytes(r));
  return CborValue::array(std::move(items));
}

// A tagged COSE_Sign1 whose unprotected header staples `responses`.
ByteVec cose_with(const std::vector<ByteVec>& responses) {
  // Stapled responses sit under rVals, then ocspVals, as an array of byte strings. An unprotected
  // header is not covered by the signature, so they can be added after signing.
  cbor::CborMap rvals{{text("ocspVals"), ocsp_vals(responses)}};
  cbor::CborMap unprotected{{text("rVals"), CborValue::map(rvals)}};
  // Tag 18 marks COSE_Sign1: protected header, unprotected header, payload, signature. Protected
  // header and signature are empty here, yet the tests expect verdicts, so gathering evidence must
  // not depend on a valid signature.
  CborValue sign1 = CborValue::tag(
      18, CborValue::array({CborValue::bytes(ByteVec{}), CborValue::map(unprotected), CborValue::null(),
                            CborValue::bytes(ByteVec{})}));
  return *cbor::cbor_to_vec(sign1, cbor::EncodeMode::Definite);
}

ByteVec encode(const CborValue& v) { return *cbor::cbor_to_vec(v, cbor::EncodeMode::Definite); }

// A certificate-status value with its ocspVals map `depth` levels down.
ByteVec status_value_at_depth(const std::vector<ByteVec>& responses, int depth) {
  // Depth 0 is the bare map, and each round wraps the value in a one-element array. Depth 4 gives
  // [[[[map]]]], the deepest nesting that GatherVerdicts expects to be read.
  CborValue v = CborValue::map({{text("ocspVals"), ocsp_vals(responses)}});
  for (int i = 0; i < depth; ++i) v = CborValue::array({v});
  return encode(v);
}

// Signing is placed at now - 30 and validation at now, so the revocations dated now - 900 lie
// before the signature and count against it. `contents` holds the store-wide values, the second
// source beside the stapled ones.
GatheredStatus gather(const ByteVec& cose, const std::vector<ByteVec>& contents = {}, bool strict = false) {
  const Chain& c = chain();
  std::vector<Bytes> views(contents.begin(), contents.end());
  return gather_certificate_status(cose, views, c.x5chain(), c.now - 30, c.now, c.anchors, strict);
}

}  // namespace

TEST(SignerEvidence, CertificateStatusLabels) {
  // After the base label comes either nothing or two underscores and a number from 1 to
  // 18446744073709551615, the largest unsigned 64-bit value. A leading plus is accepted; zero, a
  // minus, missing digits and trailing letters are not. The row one above the maximum would pass
  // if overflow were clamped.
  const std::pair<const char*, bool> cases[] = {
      {"c2pa.certificate-status", true},
      {"c2pa.certificate-status__1", true},
      {"c2pa.certificate-status__+7", true},
      {"c2pa.certificate-status__18446744073709551615", true},
      {"c2pa.certificate-status__18446744073709551616", false},
      {"c2pa.certificate-status__", false},
      {"c2pa.certificate-status__0", false},
      {"c2pa.certificate-status__-1", false},
      {"c2pa.certificate-status__+", false},
      {"c2pa.certificate-status__1a", false},
      {"c2pa.certificate-status_1", false},
      {"c2pa.certificate-statusx", false},
  };
  for (const auto& [label, want] : cases) EXPECT_EQ(is_certificate_status_label(label), want) << label;
}

TEST(SignerEvidence, OrderedChain) {
  const Chain& c = chain();
  const std::vector<ByteVec> x5chain = c.x5chain();  // the pairs borrow it
  auto pairs = order_certificate_chain(x5chain, c.anchors);
  ASSERT_TRUE(pairs.has_value());
  // Two pairs from two certificates: leaf with intermediate, then intermediate with root. The
  // second issuer is not in x5chain and comes from the anchors, so the call without anchors below
  // gives one pair.
  ASSERT_EQ(pairs->size(), 2u);
  EXPECT_TRUE(std::equal((*pairs)[0].issuer.begin(), (*pairs)[0].issuer.end(), c.inter_der.begin(),
                         c.inter_der.end()));
  EXPECT_TRUE(std::equal((*pairs)[1].issuer.begin(), (*pairs)[1].issuer.end(), c.root_der.begin(),
                         c.root_der.end()));
  // Without anchors the walk ends at the intermediate's missing issuer.
  EXPECT_EQ(order_certificate_chain(x5chain, {})->size(), 1u);
  EXPECT_TRUE(order_certificate_chain({}, c.anchors)->empty());
  // Twenty certificates are still accepted. Nineteen copies of the leaf offer repeated candidates,
  // and the walk must end with no more pairs than certificates.
  std::vector<ByteVec> twenty(20, c.leaf_der);
  twenty[1] = c.inter_der;
  EXPECT_LE(order_certificate_chain(twenty, c.anchors)->size(), 20u);
  // At 21 certificates order_certificate_chain gives no value, unlike the empty list it gives for
  // an empty chain; collect_ordered_chain reports the same excess as an empty list.
  std::vector<ByteVec> long_chain(21, c.leaf_der);
  EXPECT_FALSE(order_certificate_chain(long_chain, c.anchors).has_value());
  EXPECT_TRUE(collect_ordered_chain(long_chain, c.anchors).empty());
}

TEST(SignerEvidence, GatherVerdicts) {
  using V = EmbeddedRevocationVerdict;
  const Chain& c = chain();
  const ByteVec leaf_good = c.leaf_status(status_good());
  // Dated before the signing time on purpose: a leaf revoked after signing would count as good
  // instead.
  const ByteVec leaf_revoked = c.leaf_status(status_revoked(c.now - 900, 1));
  const ByteVec inter_revoked = c.inter_status(status_revoked(c.now - 900, 2));
  const ByteVec inter_good = c.inter_status(status_good());
  struct Case {
    const char* name;
    ByteVec cose;
    std::vector<ByteVec> contents;
    V want;
  };
  // A good answer about the intermediate says nothing of the leaf, so alone it gives
  // Indeterminate. Evidence beyond a limit, such as a map under five arrays or 32 stapled
  // responses plus one store-wide, gives Indeterminate too, since the unread part may hold a
  // revocation. A content of 0xFF, a CBOR break with nothing to end, is skipped and leaves the
  // stapled answer in force.
  const Case cases[] = {
      {"nothing stapled", cose_with({}), {}, V::NoEvidence},
      {"leaf good", cose_with({leaf_good}), {}, V::LeafGood},
      {"leaf revoked", cose_with({leaf_revoked}), {}, V::LeafRevoked},
      {"intermediate revoked only", cose_with({leaf_good, inter_revoked}), {}, V::CaRevoked},
      {"both revoked", cose_with({leaf_revoked, inter_revoked}), {}, V::LeafAndCaRevoked},
      {"only the intermediate answered", cose_with({inter_good}), {}, V::Indeterminate},
      {"store-wide evidence", cose_with({}), {status_value_at_depth({leaf_revoked}, 4)}, V::LeafRevoked},
      {"ocspVals at nesting level 5", cose_with({}), {status_value_at_depth({leaf_good}, 5)}, V::Indeterminate},
      {"33 stapled responses", cose_with(std::vector<ByteVec>(33, leaf_good)), {}, V::Indeterminate},
      {"33 responses across sources", cose_with(std::vector<ByteVec>(32, leaf_good)),
       {status_value_at_depth({leaf_good}, 0)}, V::Indeterminate},
      {"undecodable content skipped", cose_with({leaf_good}), {ByteVec{0xFF}}, V::LeafGood},
      {"unreadable signature", ByteVec{0x01}, {}, V::NoEvidence},
  };
  for (const auto& cs : cases) EXPECT_EQ(gather(cs.cose, cs.contents).verdict, cs.want) << cs.name;
}

TEST(SignerEvidence, BudgetLimits) {
  using V = EmbeddedRevocationVerdict;
  const Chain& c = chain();
  const ByteVec good = c.leaf_status(status_good());
  // 32 responses is the limit, counted together over both sources.
  EXPECT_EQ(gather(cose_with(std::vector<ByteVec>(31, good)), {status_value_at_depth({good}, 1)}).verdict,
            V::LeafGood);
  // Bytes: 1048576 in all. Padded responses (trailing bytes make them unusable
  // but they still count) fill the budget up to the good one.
  auto padded = [&](std::size_t n) {
    // n must be at least good.size(), since resize would otherwise cut the response short instead
    // of padding it.
    ByteVec b = good;
    b.resize(n, 0x00);
    return b;
  };
  const ByteVec big = padded(kEvidenceMaxResponseBytes);
  // Three large responses, `room` bytes of filler and the good response add up to
  // kEvidenceMaxTotalBytes exactly, so the good one at the end is still read. With room + 1 the
  // sum is one byte over and the verdict falls to Indeterminate.
  const std::size_t room = kEvidenceMaxTotalBytes - 3 * big.size() - good.size();
  EXPECT_EQ(gather(cose_with({big, big, big, padded(room), good})).verdict, V::LeafGood);
  EXPECT_EQ(gather(cose_with({big, big, big, padded(room + 1), good})).verdict, V::Indeterminate);
  // One byte over the limit for a single response, in the store-wide source. The item is not just
  // dropped: the whole evaluation becomes Indeterminate despite the good stapled answer.
  ByteVec too_big(kEvidenceMaxResponseBytes + 1, 0x00);
  EXPECT_EQ(gather(cose_with({good}), {encode(CborValue::map({{text("ocspVals"), ocsp_vals({too_big})}}))}).verdict,
            V::Indeterminate);
  // Node visits: 4096 per evaluation. 
  auto wide = [&](std::size_t n) {
    // Plain integers cost a node visit apiece but hold no response, so n moves the visit count
    // without touching the response limits.
    cbor::CborArray filler(n, CborValue::integer(0));
    return encode(CborValue::map(
        {{text("filler"), CborValue::array(std::move(filler))}, {text("ocspVals"), ocsp_vals({good})}}));
  };
  // Visits: the map, the filler list, its n items, the ocspVals entry, its item.
  EXPECT_EQ(gather(cose_with({}), {wide(4092)}).verdict, V::LeafGood);
  EXPECT_EQ(gather(cose_with({}), {wide(4093)}).verdict, V::Indeterminate);
}

TEST(SignerEvidence, GoodOverRevokedOnlyInStrictProfile) {
  const Chain& c = chain();
  // Two contradicting answers about the same leaf, the revoked one first. The regular profile lets
  // the revocation win and reports no conflict; the strict one takes the good answer and sets
  // `conflict`.
  const ByteVec cose = cose_with({c.leaf_status(status_revoked(c.now - 900, 1)), c.leaf_status(status_good())});
  const GatheredStatus regular = gather(cose, {}, false);
  EXPECT_EQ(regular.verdict, EmbeddedRevocationVerdict::LeafRevoked);
  EXPECT_FALSE(regular.conflict);
  const GatheredStatus strict = gather(cose, {}, true);
  EXPECT_EQ(strict.verdict, EmbeddedRevocationVerdict::LeafGood);
  EXPECT_TRUE(strict.conflict);
}

// ---------------------------------------------------------------------------
// The revocation step: entries pushed and needs recorded.

namespace {

struct RevocationRun {
  StatusLists lists;
  NetworkNeeds needs;
  bool revoked = false;
};

RevocationRun run_revocation(const ByteVec& cose, const trust::BinaryItems* responses,
                             std::vector<std::string> unreachable = {}, bool default_profile = true) {
  const Chain& c = chain();
  // The input takes a pointer to the chain, so the chain is static and outlives the returned
  // result. The assignment replaces it on each call, so nothing borrowed from one run may be used
  // after the next begins.
  static std::vector<ByteVec> x5chain;
  x5chain = c.x5chain();
  RevocationRun r;
  SignerRevocationInput in;
  in.claim_signature = cose;
  in.chain = &x5chain;
  in.attested_time = from_unix_seconds(c.now - 30);
  in.validation_time = from_unix_seconds(c.now);
  in.claim_signing_anchors = c.anchors;
  // Null `responses` means that no response map was supplied, whereas a pointer to an empty map
  // means one without answers. `unreachable` holds certificate fingerprints, the same keys the
  // response map uses.
  in.online = OnlineOcspInputs{unreachable, responses};
  // True is the regular profile and false the strict one, the reverse of the `strict` flag that
  // gather takes.
  in.default_profile = default_profile;
  in.signature_uri = "self#jumbf=/c2pa/urn:test/c2pa.signature";
  r.revoked = check_signer_revocation(in, r.lists, r.needs);
  return r;
}

std::vector<std::string> codes(const std::vector<StatusEntry>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.code);
  return out;
}

}  // namespace

TEST(SignerRevocation, EntriesByEvidence) {
  const Chain& c = chain();
  const std::string fp = c.leaf_fingerprint();
  trust::BinaryItems none;
  trust::BinaryItems online_good{{fp, c.leaf_status(status_good())}};
  trust::BinaryItems online_revoked{{fp, c.leaf_status(status_revoked(c.now - 900))}};
  trust::BinaryItems online_unknown{{fp, c.leaf_status(status_unknown())}};
  // An empty SEQUENCE is well-formed DER but no OCSP response. The table expects it to be reported
  // as inaccessible, like a responder that could not be reached, and not as skipped.
  trust::BinaryItems online_garbage{{fp, ByteVec{0x30, 0x00}}};
  const ByteVec stapled_good = cose_with({c.leaf_status(status_good())});
  const ByteVec stapled_revoked = cose_with({c.leaf_status(status_revoked(c.now - 900, 1))});
  struct Case {
    const char* name;
    ByteVec cose;
    const trust::BinaryItems* responses;
    std::vector<std::string> unreachable;
    std::vector<std::string> success, informational, failure;
    bool revoked;
    // Whether the entries must carry the online_ocsp_details() text, which tells results based on
    // online inputs from those based on stapled evidence.
    bool online_details;
    // Requests still to be sent. A supplied answer, usable or not, and an unreachable mark both
    // count as the online check having been made, so the row without evidence of either kind is
    // the one that expects a request.
    std::size_t needs;
  };
  // For the leaf's entry an online answer replaces the stapled one: a stapled good with an online
  // revoked reports revoked. A supplied response also outranks an unreachable mark. A revoked
  // intermediate is reported as untrusted, not with the code used for a revoked leaf.
  const Case cases[] = {
      {"nothing", cose_with({}), &none, {}, {}, {std::string(sc::kSigningCredentialOcspSkipped)}, {}, false, false, 1},
      {"stapled good", stapled_good, &none, {}, {std::string(sc::kSigningCredentialOcspNotRevoked)}, {}, {}, false, false, 0},
      {"stapled revoked", stapled_revoked, &none, {}, {}, {}, {std::string(sc::kSigningCredentialOcspRevoked)}, true, false, 0},
      {"online good beats stapled revoked", stapled_revoked, &online_good, {}, {std::string(sc::kSigningCredentialOcspNotRevoked)}, {},
       {}, true, true, 0},
      {"online revoked", stapled_good, &online_revoked, {}, {}, {}, {std::string(sc::kSigningCredentialOcspRevoked)}, true, true, 0},
      {"online unknown", cose_with({}), &online_unknown, {}, {}, {std::string(sc::kSigningCredentialOcspUnknown)}, {}, false, true, 0},
      {"online unusable", cose_with({}), &online_garbage, {}, {}, {std::string(sc::kSigningCredentialOcspInaccessible)}, {}, false,
       true, 0},
      {"unreachable leaf", cose_with({}), &none, {fp}, {}, {std::string(sc::kSigningCredentialOcspInaccessible)}, {}, false, true, 0},
      {"unreachable and supplied: the response wins", cose_with({}), &online_good, {fp},
       {std::string(sc::kSigningCredentialOcspNotRevoked)}, {}, {}, false, true, 0},
      {"no response map, unreachable leaf", cose_with({}), nullptr, {fp}, {}, {std::string(sc::kSigningCredentialOcspInaccessible)},
       {}, false, true, 0},
      {"intermediate revoked", cose_with({c.leaf_status(status_good()), c.inter_status(status_revoked(c.now - 900))}),
       &none, {}, {}, {}, {std::string(sc::kSigningCredentialUntrusted)}, true, false, 0},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    RevocationRun r = run_revocation(cs.cose, cs.responses, cs.unreachable);
    EXPECT_EQ(codes(r.lists.success), cs.success);
    EXPECT_EQ(codes(r.lists.informational), cs.informational);
    EXPECT_EQ(codes(r.lists.failure), cs.failure);
    EXPECT_EQ(r.revoked, cs.revoked);
    EXPECT_EQ(r.needs.size(), cs.needs);
    for (const auto* list : {&r.lists.success, &r.lists.informational, &r.lists.failure})
      for (const auto& e : *list) {
        EXPECT_EQ(e.url, "self#jumbf=/c2pa/urn:test/c2pa.signature");
        if (e.code == sc::kSigningCredentialUntrusted) continue;
        EXPECT_EQ(e.details.has_value(), cs.online_details) << e.code;
        if (e.details) {
          EXPECT_EQ(*e.details, online_ocsp_details());
        }
      }
  }
}

TEST(SignerRevocation, SkippedRecordsRequestForSigner) {
  const Chain& c = chain();
  RevocationRun r = run_revocation(cose_with({}), nullptr);
  ASSERT_EQ(r.needs.size(), 1u);
  const auto* need = std::get_if<OcspNeed>(&r.needs[0]);
  ASSERT_NE(need, nullptr);
  EXPECT_EQ(need->responder_url, "http://ocsp.example.test/");
  EXPECT_EQ(need->certificate_sha256, c.leaf_fingerprint());
  EXPECT_FALSE(need->assertion_label.has_value());
  // The intermediate comes first because the request identifies the leaf through its issuer. A
  // byte comparison works because build_ocsp_request adds no nonce.
  EXPECT_EQ(need->ocsp_request, *trust::build_ocsp_request(c.inter_der, c.leaf_der));
  ASSERT_EQ(r.lists.informational.size(), 1u);
  EXPECT_EQ(r.lists.informational[0].explanation,
            "no usable embedded OCSP response for the leaf, and no online check was performed; revocation check "
            "skipped");
}

// A request goes to whichever certificate of the chain names a responder, the
// intermediate alone included; a chain naming none asks for nothing.
TEST(SignerRevocation, RequestsFollowTheCertificatesThatNameAResponder) {
  const Chain& c = chain();
  const OcspTime year = 365 * 86400;
  // Name, serial and key equal those of the shared intermediate, so the plain leaf issued by the
  // shared one chains to either version. The two differ in the responder URL.
  CertSpec i{"Intermediate", {0x02}, c.now - year, c.now + year, true};
  i.aia_value = seq({seq({oids::kAdOcsp, tlv(0x86, bytes_of("http://ocsp-ca.example.test/"))})});
  const Cert named_inter = make_cert(i, c.inter_key.get(), c.root.get(), c.root_key.get());
  const Cert plain_leaf =
      make_cert({"Leaf", {0x04}, c.now - year, c.now + year}, c.leaf_key.get(), c.inter.get(), c.inter_key.get());
  const ByteVec named_inter_der = der_of(named_inter.get());
  const ByteVec cose = cose_with({});
  for (const bool inter_named : {true, false}) {
    SCOPED_TRACE(inter_named);
    const std::vector<ByteVec> x5chain{der_of(plain_leaf.get()), inter_named ? named_inter_der : c.inter_der};
    SignerRevocationInput in;
    in.claim_signature = cose;
    in.chain = &x5chain;
    in.validation_time = from_unix_seconds(c.now);
    in.claim_signing_anchors = c.anchors;
    in.signature_uri = "self#jumbf=/c2pa/urn:test/c2pa.signature";
    StatusLists lists;
    NetworkNeeds needs;
    EXPECT_FALSE(check_signer_revocation(in, lists, needs));
    // The skipped entry appears whether or not there is a responder to ask; a chain naming none
    // just records no request.
    EXPECT_EQ(codes(lists.informational), std::vector<std::string>{std::string(sc::kSigningCredentialOcspSkipped)});
    ASSERT_EQ(needs.size(), inter_named ? 1u : 0u);
    if (!inter_named) continue;
    const auto* need = std::get_if<OcspNeed>(&needs[0]);
    ASSERT_NE(need, nullptr);
    EXPECT_EQ(need->responder_url, "http://ocsp-ca.example.test/");
    // The request is filed under the intermediate's fingerprint, not the leaf's, so it shows which
    // certificate it concerns.
    EXPECT_EQ(need->certificate_sha256, to_hex(*digest_of("sha256", named_inter_der)));
  }
}

TEST(SignerRevocation, ConflictEntryInStrictProfile) {
  const Chain& c = chain();
  const ByteVec cose = cose_with({c.leaf_status(status_revoked(c.now - 900, 1)), c.leaf_status(status_good())});
  trust::BinaryItems none;
  // The profile alone differs between the two runs. Strict takes the good answer and notes the
  // overruled revocation; regular takes the revocation and adds no informational entry.
  RevocationRun strict = run_revocation(cose, &none, {}, false);
  EXPECT_EQ(codes(strict.lists.informational), std::vector<std::string>{std::string(sc::kQmOcspConflictingRevokedResponse)});
  EXPECT_EQ(codes(strict.lists.success), std::vector<std::string>{std::string(sc::kSigningCredentialOcspNotRevoked)});
  EXPECT_FALSE(strict.revoked);
  RevocationRun regular = run_revocation(cose, &none, {}, true);
  EXPECT_TRUE(regular.lists.informational.empty());
  EXPECT_TRUE(regular.revoked);
}

// An ingredient's signer: only a revoked leaf is its finding. The manifest
// linking it signed later, so a revocation after that one's attested time
// came after this signature too.
TEST(IngredientSigner, RevokedWhereTheResponseSaysSoBeforeItsChildSigned) {
  const Chain& c = chain();
  const std::string fp = c.leaf_fingerprint();
  const std::vector<ByteVec> x5chain = c.x5chain();
  const trust::BinaryItems none;
  const trust::BinaryItems good{{fp, c.leaf_status(status_good())}};
  // With the child signing at now - 300, a revocation at now - 900 came first and counts, while
  // one at now - 100 came later and does not. If the child's time is unknown, even the late one
  // counts.
  const trust::BinaryItems revoked_long_ago{{fp, c.leaf_status(status_revoked(c.now - 900))}};
  const trust::BinaryItems revoked_lately{{fp, c.leaf_status(status_revoked(c.now - 100))}};
  struct Case {
    const char* name;
    const trust::BinaryItems* responses;
    bool ask_online;
    std::optional<OcspTime> child_signed;
    bool revoked;
  };
  const Case cases[] = {
      {"offline, nothing given", &none, false, std::nullopt, false},
      {"online, nothing fetched yet", &none, true, std::nullopt, false},
      {"good", &good, true, std::nullopt, false},
      {"revoked, no time known", &revoked_lately, false, std::nullopt, true},
      {"revoked before the child signed", &revoked_long_ago, false, c.now - 300, true},
      {"revoked after the child signed", &revoked_lately, false, c.now - 300, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    IngredientSignerInput in;
    in.chain = &x5chain;
    if (k.child_signed) in.signed_before = from_unix_seconds(*k.child_signed);
    in.validation_time = from_unix_seconds(c.now);
    in.claim_signing_anchors = c.anchors;
    in.online = OnlineOcspInputs{{}, k.responses};
    in.ask_online = k.ask_online;
    in.signature_uri = "self#jumbf=/c2pa/urn:ingredient/c2pa.signature";
    StatusLists lists;
    NetworkNeeds needs;
    check_ingredient_signer(in, lists, needs);
    // A good or missing answer leaves no entry here, unlike in check_signer_revocation, which
    // reports both.
    EXPECT_TRUE(lists.success.empty() && lists.informational.empty());
    EXPECT_EQ(codes(lists.failure),
              k.revoked ? std::vector<std::string>{std::string(sc::kSigningCredentialOcspRevoked)}
                        : std::vector<std::string>{});
    if (k.revoked) {
      EXPECT_EQ(lists.failure[0].url, in.signature_uri);
      EXPECT_EQ(*lists.failure[0].details, online_ocsp_details());
    }
    // The request depends on ask_online alone: the good row records one although an answer is
    // supplied, and the offline row without an answer records none.
    ASSERT_EQ(needs.size(), k.ask_online ? 1u : 0u);
    if (k.ask_online) {
      EXPECT_EQ(std::get<OcspNeed>(needs[0]).certificate_sha256, fp);
    }
  }
}

// ---------------------------------------------------------------------------
// The trust decision.

TEST(SignerTrust, Decision) {
  const Chain& c = chain();
  // An allowed list that exists but is empty differs from an absent one. The leaf is then not on
  // the list, and the last row expects a failure even in the regular profile, where an absent list
  // gives no entry.
  const trust::TrustList allowed = trust::TrustList::owned({});
  const trust::TrustList absent = trust::TrustList::absent();
  struct Case {
    const char* name;
    bool leaf, path_built, anchored, acceptable, well_formed, default_profile, revoked;
    const trust::TrustList* allowed;
    const char* want_success;
    const char* want_failure;
  };
  // Rows two to five change a single flag of the anchored row, and each change alone loses the
  // trust. With no path built and no allowed list, the regular profile pushes nothing and the
  // strict one fails, unless there is no leaf to judge.
  const Case cases[] = {
      {"anchored", true, true, true, true, true, true, false, &absent, "signingCredential.trusted", nullptr},
      {"not anchored", true, true, false, true, true, true, false, &absent, nullptr, "signingCredential.untrusted"},
      {"leaf not acceptable", true, true, true, false, true, true, false, &absent, nullptr,
       "signingCredential.untrusted"},
      {"revoked", true, true, true, true, true, true, true, &absent, nullptr, "signingCredential.untrusted"},
      {"not well formed", true, true, true, true, false, true, false, &absent, nullptr, "signingCredential.untrusted"},
      {"no anchors, default profile", true, false, false, false, true, true, false, &absent, nullptr, nullptr},
      {"no anchors, strict profile", true, false, false, false, true, false, false, &absent, nullptr,
       "signingCredential.untrusted"},
      {"no leaf, strict profile", false, false, false, false, true, false, false, &absent, nullptr, nullptr},
      {"allowed list without the leaf", true, false, false, false, true, true, false, &allowed, nullptr,
       "signingCredential.untrusted"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    TrustDecisionInput in;
    if (cs.leaf) in.leaf = Bytes(c.leaf_der);
    in.path_built = cs.path_built;
    in.anchored = cs.anchored;
    in.leaf_acceptable = cs.acceptable;
    in.allowed_list = cs.allowed;
    in.reference_time = from_unix_seconds(c.now);
    in.well_formed = cs.well_formed;
    in.default_profile = cs.default_profile;
    in.revoked = cs.revoked;
    in.signature_uri = "uri";
    StatusLists lists;
    decide_signer_trust(in, lists);
    EXPECT_EQ(codes(lists.success), cs.want_success ? std::vector<std::string>{cs.want_success}
                                                    : std::vector<std::string>{});
    EXPECT_EQ(codes(lists.failure), cs.want_failure ? std::vector<std::string>{cs.want_failure}
                                                    : std::vector<std::string>{});
  }
  // An untrusted failure already pushed (a revoked CA) is not repeated.
  TrustDecisionInput in;
  in.leaf = Bytes(c.leaf_der);
  in.path_built = true;
  in.anchored = true;
  in.leaf_acceptable = true;
  in.well_formed = true;
  in.revoked = true;
  StatusLists lists;
  // The revoked row above shows that the flag by itself pushes this same failure code, so a count
  // of 1 proves that the existing entry was noticed.
  push_failure(lists, sc::kSigningCredentialUntrusted, "uri", "verified OCSP response: CA certificate revoked");
  decide_signer_trust(in, lists);
  EXPECT_EQ(lists.failure.size(), 1u);
  EXPECT_TRUE(lists.success.empty());
}

// ---------------------------------------------------------------------------
// Store-wide certificate-status evidence.

namespace {

struct StoreBuilder {
  // Each string has an inner vector of its own. When the outer vector grows, the inner ones are
  // moved but the strings they hold stay in place, so views handed out earlier remain valid.
  std::vector<std::vector<ByteVec>> owned;  // keeps every viewed byte string alive
  std::vector<jumbf::Manifest> manifests;

  Bytes keep(ByteVec b) {
    owned.emplace_back();
    owned.back().push_back(std::move(b));
    return owned.back().back();
  }

  // A version-2 claim referencing `refs` (assertion labels, or full URLs).
  void add(const std::string& label, const std::vector<std::string>& refs,
           const std::vector<std::pair<std::string, ByteVec>>& assertions) {
    cbor::CborArray created;
    for (const auto& r : refs) {
      // A bare label such as c2pa.actions becomes self#jumbf=c2pa.assertions/c2pa.actions,
      // relative to its manifest. A full URL is kept as given, so a test can point at another
      // manifest.
      const std::string url = r.rfind("self#", 0) == 0 ? r : "self#jumbf=c2pa.assertions/" + r;
      created.push_back(CborValue::map({{text("url"), CborValue::text(url)}}));
    }
    jumbf::Manifest m;
    m.label = label;
    m.claim_label = "c2pa.claim.v2";
    m.claim_cbor = keep(encode(CborValue::map({{text("created_assertions"), CborValue::array(created)}})));
    for (const auto& [alabel, payload] : assertions) {
      Bytes p = keep(payload);
      m.assertions.push_back({alabel, p});
      m.contents.push_back({alabel, p});
    }
    manifests.push_back(std::move(m));
  }
};

}  // namespace

TEST(SignerEvidence, StoreWideCollection) {
  const Chain& c = chain();
  const ByteVec value = status_value_at_depth({c.leaf_status(status_good())}, 0);
  const std::string cs = "c2pa.certificate-status";
  {
    StoreBuilder s;
    // c2pa.actions is referenced properly but is no status label, so the two manifests yield two
    // contents, not three. The second manifest shows that an absolute URL to itself and a numbered
    // label are accepted.
    s.add("urn:a", {cs, "c2pa.actions"}, {{cs, value}, {"c2pa.actions", encode(CborValue::map({}))}});
    s.add("urn:b", {"self#jumbf=/c2pa/urn:b/c2pa.assertions/" + cs + "__2"}, {{cs + "__2", value}});
    auto ev = collect_certificate_status_evidence(s.manifests);
    EXPECT_FALSE(ev.overflow);
    EXPECT_EQ(ev.contents.size(), 2u);
  }
  {
    // Every manifest here must yield nothing, so a single value wrongly accepted makes the list
    // non-empty. Such drops leave `overflow` unset, which is kept for too many values.
    StoreBuilder s;
    s.add("urn:a", {cs, cs}, {{cs, value}});                     // referenced twice
    s.add("urn:b", {cs}, {{cs, value}, {cs, value}});             // two boxes, one label
    s.add("urn:c", {"self#jumbf=/c2pa/urn:x/c2pa.assertions/" + cs}, {{cs, value}});  // another manifest's URI
    s.add("urn:d", {cs + "__0"}, {{cs + "__0", value}});          // not a status label
    s.add("urn:e", {cs}, {{cs, ByteVec{0xFF}}});                  // undecodable: dropped
    auto ev = collect_certificate_status_evidence(s.manifests);
    EXPECT_FALSE(ev.overflow);
    EXPECT_TRUE(ev.contents.empty());
  }
  {
    StoreBuilder s;
    // One value per manifest gives 33, one over the limit of 32. Overflow empties the result
    // instead of returning the first 32, and removing one manifest brings all 32 back.
    for (int i = 0; i < 33; ++i) s.add("urn:m" + std::to_string(i), {cs}, {{cs, value}});
    auto ev = collect_certificate_status_evidence(s.manifests);
    EXPECT_TRUE(ev.overflow);
    EXPECT_TRUE(ev.contents.empty());
    s.manifests.pop_back();
    auto ok = collect_certificate_status_evidence(s.manifests);
    EXPECT_FALSE(ok.overflow);
    EXPECT_EQ(ok.contents.size(), 32u);
  }
}

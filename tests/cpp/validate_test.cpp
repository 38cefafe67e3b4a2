// Claim references, hashed URIs, claim checks and the manifest driver.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "trust/context.hpp"
#include "validate/claim/claim_checks.hpp"
#include "validate/refs/claim_refs.hpp"
#include "validate/manifest_result.hpp"
#include "validate/manifest_validation.hpp"
#include "validate/claim/redactions.hpp"
#include "validate/refs/refs.hpp"
#include "validate/store_driver.hpp"
#include "validate/claim/versions.hpp"
#include "validate_fixture.hpp"
#include "fragment_tree.hpp"

using namespace quillmar;
using namespace quillmar::validate;
using namespace qmtest;

namespace {

// Must equal the default label of ManifestBuilder, since the expected URLs below are built from it
// while the manifests take theirs from the builder.
constexpr const char* kLabel = "urn:c2pa:3fa85f64-5717-4562-b3fc-2c963f66afa6";

std::string sig_uri(const std::string& label = kLabel) { return "self#jumbf=/c2pa/" + label + "/c2pa.signature"; }
std::string a_uri(const std::string& a, const std::string& label = kLabel) {
  return "self#jumbf=/c2pa/" + label + "/c2pa.assertions/" + a;
}

// An entry counts only when code, url and explanation are all equal, so two findings that share a
// code are still told apart.
bool has_entry(const std::vector<StatusEntry>& list, const Want& want) {
  for (const auto& e : list)
    if (e.code == want.code && e.url == want.url && e.explanation == want.explanation) return true;
  return false;
}

std::string dump(const std::vector<StatusEntry>& list) {
  std::string out;
  for (const auto& e : list) out += "  " + e.code + " | " + e.url + " | " + e.explanation + "\n";
  return out;
}

// A well-formed v2 manifest: created action and a data hash.
ManifestBuilder well_formed() {
  // The assertions go in before the claim because ref() hashes bytes already stored. No signature
  // is set, so the driver still reports one failure, claimSignature.missing, for this manifest.
  ManifestBuilder b;
  b.add("c2pa.actions.v2", created_actions()).add("c2pa.hash.data", data_hash());
  b.set_claim(b.claim_v2({b.ref("c2pa.actions.v2"), b.ref("c2pa.hash.data")}));
  return b;
}

ManifestValidationResult run_driver(const jumbf::Manifest& m, EngineProfile profile = kDefaultProfile,
                                    std::vector<jumbf::Manifest> others = {}) {
  // The manifest under test joins the store first, and only then is a reference to the last
  // element taken. Taking it earlier would leave it dangling if the vector grew. The store is a
  // local copy of the records, whose views still point into the callers' builders.
  others.push_back(m);
  trust::VerificationContext ctx;
  ctx.profile = profile;
  // Each run starts with a full report budget, so one run cannot use up what another needs.
  std::uint64_t budget = kReportNodeBudget;
  ManifestValidationInput in{others.back(), others, nullptr, ctx, formats::AssetFormat::Jpeg, {}, {}, budget};
  return validate_manifest(in);
}

}  // namespace

// ---- claim references and their bounds ----

TEST(ClaimRefs, ReferenceBoundAtAndPastTheLimit) {
  ManifestBuilder b;
  b.add("c2pa.icon", T("x"));
  const CborValue one = b.ref("c2pa.icon");
  // The limit covers list entries and a local icon together: 4095 entries and one icon make 4096
  // and pass, while 4096 and one icon make 4097 and fail. An https icon adds nothing to the sum,
  // so 4096 entries with it still pass.
  struct Case {
    std::size_t list;
    const char* icon_url;  // nullptr: no icon
    bool collected;
  } cases[] = {
      {4096, nullptr, true},
      {4095, "self#jumbf=c2pa.assertions/c2pa.icon", true},
      {4096, "self#jumbf=c2pa.assertions/c2pa.icon", false},
      {4096, "https://example.com/icon.png", true},  // external icons are not references
      {4097, nullptr, false},
  };
  for (const auto& c : cases) {
    // The same reference is repeated, which shows that the limit applies to the raw number of
    // entries, before duplicates are merged.
    CborArray refs(c.list, one);
    std::vector<std::pair<std::string, CborValue>> info{{"name", T("g")}};
    if (c.icon_url) info.emplace_back("icon", M({{"url", T(c.icon_url)}, {"hash", B({1})}}));
    CborValue claim = M({{"created_assertions", A(refs)}, {"claim_generator_info", M(info)}});
    auto r = collect_claim_assertion_refs(b.manifest(), claim, true);
    EXPECT_EQ(r.collected, c.collected) << c.list << " " << (c.icon_url ? c.icon_url : "-");
    // Past the limit the result is left empty, not cut off at 4096, so a caller never works on
    // part of a claim's references.
    if (!c.collected) {
      EXPECT_TRUE(r.references.empty());
      EXPECT_TRUE(r.decoded.empty());
      EXPECT_TRUE(r.undeclared_labels.empty());
    }
  }
}

TEST(ClaimRefs, OverBoundStopsTheClaimChecksAfterTheEarlierOnes) {
  ManifestBuilder b;
  // The label "stray" is absent from the claim and the other label is repeated 4097 times. Either
  // would give a finding of its own if the checks went on after the limit was hit.
  b.add("c2pa.hash.data", data_hash()).add("stray", I(1));
  CborArray refs(4097, b.ref("c2pa.hash.data"));
  CborValue claim = b.claim_v2(refs);
  // Two claim boxes give a finding that comes before the reference limit, which shows that the
  // earlier checks still run.
  b.manifest().claim_box_count = 2;
  auto r = collect_claim_assertion_refs(b.manifest(), claim, true);
  StatusLists lists;
  DigestCache cache;
  EXPECT_TRUE(validate_claim_and_assertions(b.manifest(), {&b.manifest(), 1}, claim, true, r,
                                            formats::AssetFormat::Jpeg, sig_uri(), kDefaultProfile, lists, cache));
  // Exactly two entries, in this order, prove both halves of the test: the box count is reported
  // first, and nothing is added for the stray or repeated labels after the limit.
  ASSERT_EQ(lists.failure.size(), 2u) << dump(lists.failure);
  EXPECT_EQ(lists.failure[0].explanation, "2 claim boxes in manifest (expected 1)");
  EXPECT_EQ(lists.failure[1].explanation, "claim assertion-reference count exceeds verifier bound (4096)");
}

TEST(ClaimRefs, DuplicatesIconsAndUndeclaredLabels) {
  ManifestBuilder b;
  b.add("c2pa.hash.data", data_hash()).add("c2pa.icon", T("png")).add("c2pa.thumbnail.claim.jpeg", T("jpg"));
  CborValue claim = M({
      {"created_assertions", A({b.ref("c2pa.hash.data"), b.ref("c2pa.hash.data")})},
      {"claim_generator_info",
       M({{"name", T("g")}, {"icon", M({{"url", T("self#jumbf=c2pa.assertions/c2pa.icon")}, {"hash", B({1})}})}})},
  });
  auto r = collect_claim_assertion_refs(b.manifest(), claim, true);
  ASSERT_TRUE(r.collected);
  EXPECT_EQ(r.first_duplicate_label, "c2pa.hash.data");
  // The repeated label stays twice in binding_labels although the references are merged to one.
  // The hard-binding count of 2 further down comes from this, and it lets a claim that repeats its
  // single binding be reported as having more than one.
  EXPECT_EQ(r.binding_labels, (std::vector<std::string>{"c2pa.hash.data", "c2pa.hash.data"}));
  ASSERT_EQ(r.references.size(), 2u);  // one list reference, one icon
  EXPECT_EQ(r.references[1].list_key, kListIcon);
  // A claim may point at its icon without declaring it as an assertion. The icon is therefore
  // referenced but not declared, and it appears among the undeclared labels next to the thumbnail,
  // which nothing refers to.
  EXPECT_TRUE(r.referenced_labels.count("c2pa.icon"));
  EXPECT_FALSE(r.declared_labels.count("c2pa.icon"));
  EXPECT_EQ(r.undeclared_labels, (std::vector<std::string>{"c2pa.icon", "c2pa.thumbnail.claim.jpeg"}));
  EXPECT_EQ(summarize_hard_binding_refs(r, false).hard_binding_count, 2u);

  // An icon naming another manifest's assertion is a reference without a label.
  CborValue other = M({{"created_assertions", A({})},
                       {"claim_generator_info",
                        M({{"name", T("g")},
                           {"icon", M({{"url", T("self#jumbf=/c2pa/urn:c2pa:other/c2pa.assertions/c2pa.icon")},
                                       {"hash", B({1})}})}})}});
  auto r2 = collect_claim_assertion_refs(b.manifest(), other, true);
  // The foreign icon still takes a place in the reference list, so later checks can report it. It
  // has no label because labels are resolved only within the current manifest.
  ASSERT_EQ(r2.references.size(), 1u);
  EXPECT_FALSE(r2.references[0].label.has_value());
}

// A numbered suffix is accepted from 1 upward, also with a plus sign, so __1 and __+2 match while
// __0 does not. A longer name such as c2pa.hash.datas is no match either. The compound label
// counts only when the second argument is true, and the multi-asset label counts in neither mode.
TEST(ClaimRefs, HardBindingLabels) {
  struct Case {
    const char* label;
    bool plain, compound;
  } cases[] = {{"c2pa.hash.data", true, true},          {"c2pa.hash.boxes", true, true},
               {"c2pa.hash.bmff.v2", true, true},       {"c2pa.hash.bmff.v3", true, true},
               {"c2pa.hash.collection.data", true, true}, {"c2pa.hash.bmff", true, true},
               {"c2pa.hash.data__1", true, true},       {"c2pa.hash.boxes__+2", true, true},
               {"c2pa.hash.data__0", false, false},     {"c2pa.hash.datas", false, false},
               {"c2pa.compound.content", false, true},  {"c2pa.compound.content__1", false, true},
               {"c2pa.hash.multi-asset", false, false}, {"c2pa.hash.multi-asset__1", false, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(is_hard_binding_label(c.label, false), c.plain) << c.label;
    EXPECT_EQ(is_hard_binding_label(c.label, true), c.compound) << c.label;
  }
}

TEST(ClaimRefs, DigestWorkBoundAtTheLimitAndOnePast) {
  // Work is 2 x superbox + payload per referenced label, from lengths alone.
  ManifestBuilder small;
  small.add("b", I(7));
  // The sizes are measured, not written down, so the sum below stays right if the encoding of the
  // small assertion changes.
  const std::size_t s = small.superbox("b").size();
  const std::size_t p = small.content("b").size();
  // Twice this size leaves 128 units of work below an even limit. The small assertion takes 73 of
  // them: its superbox is 36 bytes, counted twice, and its content is 1 byte. That leaves 55 for
  // the content of the large one.
  const std::size_t big = (MAX_AGGREGATE_DIGEST_WORK / 2) - 64;
  // Declared outside the loop because the manifest records made inside it only point at these
  // bytes.
  ByteVec blob(big, 0);
  for (std::uint64_t extra : {0u, 1u}) {
    jumbf::Manifest m = small.manifest();
    // Chosen so that the total is exactly the limit when extra is 0 and one more when it is 1.
    // With an even limit the content view is 55 bytes long in the first round and 56 in the
    // second.
    const std::uint64_t c = MAX_AGGREGATE_DIGEST_WORK - 2 * big - 2 * s - p + extra;
    m.assertions.push_back({"a", Bytes(blob)});
    m.contents.push_back({"a", Bytes(blob).subspan(0, c)});
    // The hashes can stay empty, as collecting references does not compare them. Only the labels
    // and the lengths of the boxes matter here.
    CborValue claim = M({{"created_assertions",
                          A({M({{"url", T("self#jumbf=c2pa.assertions/a")}, {"hash", B({})}}),
                             M({{"url", T("self#jumbf=c2pa.assertions/b")}, {"hash", B({})}})})}});
    auto r = collect_claim_assertion_refs(m, claim, true);
    EXPECT_EQ(r.within_digest_bound, extra == 0);
    // One unit too much stops decoding for the whole claim, so even the tiny assertion "b" has no
    // value. It is still found by label, only without its content.
    EXPECT_EQ(find_decoded_assertion(r, "b")->value.has_value(), extra == 0);
    // Nothing was decoded, so no label may be listed as failed and no nodes may be counted. An
    // assertion that was skipped must not look like one with broken CBOR.
    if (extra) {
      EXPECT_TRUE(r.cbor_failed_labels.empty());
      EXPECT_EQ(r.nodes_consumed, 0u);
    }
  }
}

TEST(ClaimRefs, NodeBudgetIsSharedAndStopsAtTheThirdAssertion) {
  ManifestBuilder b;
  // Two chunks use 800002 of the 1048576 nodes. A third would bring the sum to 1200003, so the
  // budget runs out there.
  CborValue chunk = A(CborArray(400000, I(0)));  // 400001 nodes each
  b.add("one", chunk).add("two", chunk).add("three", chunk).add("four", I(1)).add("five", T("x"));
  b.add_raw("bad", {0x18}, false);  // truncated CBOR
  // The broken assertion stands before the one that exhausts the budget, so it is tried and
  // recorded as failed. "five" is left out of the claim on purpose.
  CborValue claim = b.claim_v2({b.ref("one"), b.ref("two"), b.ref("bad"), b.ref("three"), b.ref("four")});
  auto r = collect_claim_assertion_refs(b.manifest(), claim, true);
  EXPECT_TRUE(r.node_budget_exceeded);
  EXPECT_TRUE(find_decoded_assertion(r, "two")->value.has_value());
  EXPECT_FALSE(find_decoded_assertion(r, "three")->value.has_value());
  // "four" needs a single node and would fit in what is left, yet it has no value: once the budget
  // has run out, later assertions are not decoded.
  EXPECT_FALSE(find_decoded_assertion(r, "four")->value.has_value());
  // Only "bad" is a decoding failure. "three" and "four" lack a value because of the budget and
  // must not be listed here.
  EXPECT_EQ(r.cbor_failed_labels, (std::vector<std::string>{"bad"}));
  EXPECT_EQ(r.undeclared_labels, (std::vector<std::string>{"five"}));

  StatusLists lists;
  DigestCache cache;
  validate_claim_and_assertions(b.manifest(), {&b.manifest(), 1}, claim, true, r, formats::AssetFormat::Jpeg,
                                sig_uri(), kDefaultProfile, lists, cache);
  // The number of nodes is taken from the result and not fixed here, because how much of the third
  // chunk is counted before the stop is a detail of the decoder.
  EXPECT_TRUE(has_entry(lists.failure, {"claim.malformed", sig_uri(),
                                        "aggregate decoded assertion values exceed verifier bound (1048576 nodes; " +
                                            std::to_string(r.nodes_consumed) + " nodes consumed)"}))
      << dump(lists.failure);
  // The budget finding does not hide the earlier decoding failure; both are reported, each at its
  // own URL.
  EXPECT_TRUE(has_entry(lists.failure, {"assertion.cbor.invalid", a_uri("bad"), "assertion 'bad' CBOR could not be decoded"}));
}

// ---- URIs and the claim's hashed-URI references ----

TEST(HashedUris, AssertionLabelFromUri) {
  // A label resolves from the relative form, or from the rooted form when it names the current
  // manifest, here urn:c2pa:m. An empty label, a trailing slash, another manifest or a different
  // letter case gives no result.
  struct Case {
    const char* url;
    const char* label;  // nullptr: does not resolve
  } cases[] = {
      {"self#jumbf=c2pa.assertions/c2pa.hash.data", "c2pa.hash.data"},
      {"self#jumbf=c2pa.assertions/", nullptr},
      {"self#jumbf=c2pa.assertions/a/", nullptr},
      {"self#jumbf=/c2pa/urn:c2pa:m/c2pa.assertions/c2pa.actions", "c2pa.actions"},
      {"self#jumbf=/c2pa/urn:c2pa:other/c2pa.assertions/c2pa.actions", nullptr},
      {"self#jumbf=/c2pa/urn:c2pa:m/c2pa.signature", nullptr},
      {"https://example.com/a", nullptr},
      // The rooted form without its slash names the same; near misses name nothing.
      {"self#jumbf=c2pa/urn:c2pa:m/c2pa.assertions/c2pa.actions", "c2pa.actions"},
      {"self#jumbf=c2pa/urn:c2pa:other/c2pa.assertions/c2pa.actions", nullptr},
      {"self#jumbf=c2pa/urn:c2pa:m/c2pa.assertions/", nullptr},
      {"self#jumbf=c2paurn:c2pa:m/c2pa.assertions/c2pa.actions", nullptr},
      {"self#jumbf=//c2pa/urn:c2pa:m/c2pa.assertions/c2pa.actions", nullptr},
      {"self#jumbf=C2PA/urn:c2pa:m/c2pa.assertions/c2pa.actions", nullptr},
      {"self#jumbf=c2pa.assertionsX/c2pa.actions", nullptr},
  };
  for (const auto& c : cases) {
    auto got = assertion_label_from_uri(c.url, "urn:c2pa:m");
    if (c.label) {
      ASSERT_TRUE(got.has_value()) << c.url;
      EXPECT_EQ(*got, c.label);
    } else {
      EXPECT_FALSE(got.has_value()) << c.url;
    }
  }
  // This reader takes the first segment after the root, whichever manifest that is and whatever
  // follows it. An empty segment gives no label, and neither does a relative URL, since it has no
  // manifest part.
  EXPECT_EQ(manifest_label_from_uri("self#jumbf=/c2pa/urn:c2pa:m/c2pa.signature"), "urn:c2pa:m");
  EXPECT_FALSE(manifest_label_from_uri("self#jumbf=/c2pa//x").has_value());
  EXPECT_EQ(manifest_label_from_uri("self#jumbf=c2pa/urn:c2pa:m/c2pa.signature"), "urn:c2pa:m");
  EXPECT_EQ(manifest_label_from_uri("self#jumbf=c2pa/urn:c2pa:m"), "urn:c2pa:m");
  EXPECT_FALSE(manifest_label_from_uri("self#jumbf=c2pa//x").has_value());
  EXPECT_FALSE(manifest_label_from_uri("self#jumbf=c2pa.signature").has_value());
}

TEST(HashedUris, RootedFormWithAndWithoutItsSlash) {
  // Only "c2pa/" directly after the scheme part gains a slash. Names that merely begin with c2pa,
  // such as c2pa.signature, and a bare c2pa without a slash stay as written, as do external URLs
  // and the empty string.
  struct Case {
    const char* url;
    const char* rooted;  // as reports write it
  } cases[] = {
      {"self#jumbf=c2pa/urn:c2pa:m/c2pa.signature", "self#jumbf=/c2pa/urn:c2pa:m/c2pa.signature"},
      {"self#jumbf=/c2pa/urn:c2pa:m/c2pa.signature", "self#jumbf=/c2pa/urn:c2pa:m/c2pa.signature"},
      {"self#jumbf=c2pa/", "self#jumbf=/c2pa/"},
      {"self#jumbf=c2pa.signature", "self#jumbf=c2pa.signature"},
      {"self#jumbf=c2pa.assertions/c2pa.actions", "self#jumbf=c2pa.assertions/c2pa.actions"},
      {"self#jumbf=c2pa", "self#jumbf=c2pa"},
      {"https://example.com/c2pa/x", "https://example.com/c2pa/x"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jumbf::rooted_form(c.url), c.rooted) << c.url;
    EXPECT_TRUE(jumbf::same_jumbf_uri(c.url, c.rooted)) << c.url;
  }
  // Both spellings give the same path without the root. A relative URL has no rooted path, so it
  // gives no value instead of an empty one.
  EXPECT_EQ(jumbf::rooted_path("self#jumbf=c2pa/urn:a/x"), "urn:a/x");
  EXPECT_EQ(jumbf::rooted_path("self#jumbf=/c2pa/urn:a/x"), "urn:a/x");
  EXPECT_FALSE(jumbf::rooted_path("self#jumbf=c2pa.assertions/x").has_value());
  // Treating the two spellings as equal must not go further: different manifests, a rooted against
  // a relative URL, and different relative labels all stay unequal.
  EXPECT_FALSE(jumbf::same_jumbf_uri("self#jumbf=c2pa/urn:a/x", "self#jumbf=/c2pa/urn:b/x"));
  EXPECT_FALSE(jumbf::same_jumbf_uri("self#jumbf=c2pa/urn:a/x", "self#jumbf=c2pa.assertions/x"));
  EXPECT_FALSE(jumbf::same_jumbf_uri("self#jumbf=c2pa.assertions/x", "self#jumbf=c2pa.assertions/y"));
}

// What each builder writes is what the readers take back.
TEST(HashedUris, BuiltFormsReadBack) {
  EXPECT_EQ(jumbf::manifest_uri("urn:m"), "self#jumbf=/c2pa/urn:m");
  EXPECT_EQ(jumbf::assertion_store_uri("urn:m"), "self#jumbf=/c2pa/urn:m/c2pa.assertions");
  EXPECT_EQ(jumbf::assertion_uri("urn:m", "c2pa.actions"), "self#jumbf=/c2pa/urn:m/c2pa.assertions/c2pa.actions");
  EXPECT_EQ(jumbf::claim_uri("urn:m"), "self#jumbf=/c2pa/urn:m/c2pa.claim");
  EXPECT_EQ(jumbf::claim_signature_uri("urn:m"), "self#jumbf=/c2pa/urn:m/c2pa.signature");
  EXPECT_EQ(jumbf::relative_assertion_uri("c2pa.actions"), "self#jumbf=c2pa.assertions/c2pa.actions");

  // Each reader is fed what its builder wrote, so a change to the layout on one side alone shows
  // up here, even if the literal strings above are updated with it.
  EXPECT_EQ(jumbf::label_of_manifest_uri(jumbf::manifest_uri("urn:m")), "urn:m");
  EXPECT_EQ(jumbf::label_of_claim_signature_uri(jumbf::claim_signature_uri("urn:m")), "urn:m");
  EXPECT_EQ(assertion_label_from_uri(jumbf::assertion_uri("urn:m", "a__2"), "urn:m"), "a__2");
  // The relative form carries no manifest, so it resolves against whichever label the caller
  // passes.
  EXPECT_EQ(assertion_label_from_uri(jumbf::relative_assertion_uri("a__2"), "urn:other"), "a__2");
  EXPECT_EQ(manifest_label_from_uri(jumbf::claim_uri("urn:m")), "urn:m");

  for (const char* yes : {"self#jumbf=", "self#jumbf=/c2pa/urn:m", "self#jumbf=c2pa.assertions/x"})
    EXPECT_TRUE(jumbf::is_jumbf_uri(yes)) << yes;
  // The prefix is case-sensitive, needs its equals sign, and must stand at the start, so a URL
  // that contains it further on does not count.
  for (const char* no : {"self#jumbf", "SELF#jumbf=/c2pa/urn:m", "https://example.com/self#jumbf=", ""})
    EXPECT_FALSE(jumbf::is_jumbf_uri(no)) << no;
}

// An ingredient links a whole manifest, and a v3 ingredient its claim signature too.
TEST(HashedUris, ManifestAndSignatureLinksNameOneLabel) {
  // The two readers exclude each other: in no row does a URL give both labels. The manifest label
  // must be a single non-empty segment. That is why /c2pa/c2pa.signature is read as a manifest
  // that happens to be called c2pa.signature, and not as a signature without a manifest.
  struct Case {
    const char* url;
    const char* manifest;   // label_of_manifest_uri
    const char* signature;  // label_of_claim_signature_uri
  } cases[] = {
      {"self#jumbf=/c2pa/urn:m", "urn:m", nullptr},
      {"self#jumbf=c2pa/urn:m", "urn:m", nullptr},
      {"self#jumbf=/c2pa/urn:m/c2pa.signature", nullptr, "urn:m"},
      {"self#jumbf=c2pa/urn:m/c2pa.signature", nullptr, "urn:m"},
      {"self#jumbf=/c2pa/c2pa.signature", "c2pa.signature", nullptr},
      {"self#jumbf=/c2pa/", nullptr, nullptr},
      {"self#jumbf=/c2pa/urn:m/", nullptr, nullptr},
      {"self#jumbf=/c2pa//c2pa.signature", nullptr, nullptr},
      {"self#jumbf=/c2pa/a/b/c2pa.signature", nullptr, nullptr},
      {"self#jumbf=/c2pa/urn:m/c2pa.signatures", nullptr, nullptr},
      {"self#jumbf=/c2pa/urn:m/c2pa.assertions/x", nullptr, nullptr},
      {"self#jumbf=c2pa.signature", nullptr, nullptr},
      {"self#jumbf=c2pa.assertions/x", nullptr, nullptr},
      {"https://example.com/c2pa/urn:m", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const auto manifest = jumbf::label_of_manifest_uri(c.url);
    const auto signature = jumbf::label_of_claim_signature_uri(c.url);
    // Presence is compared first and separately, because the value is compared only when both
    // sides have one. Without this check, an unexpected result of none would pass.
    EXPECT_EQ(manifest.has_value(), c.manifest != nullptr) << c.url;
    if (manifest && c.manifest) { EXPECT_EQ(*manifest, c.manifest) << c.url; }
    EXPECT_EQ(signature.has_value(), c.signature != nullptr) << c.url;
    if (signature && c.signature) { EXPECT_EQ(*signature, c.signature) << c.url; }
  }
}

// The split itself judges nothing: each reader decides what an empty or
// slashed part means to it.
TEST(HashedUris, AssertionUrlsSplitAtTheirFirstAssertionsSegment) {
  // The first c2pa.assertions segment divides the URL, so a/c2pa.assertions/b/c2pa.assertions/c
  // gives "a" and "b/c2pa.assertions/c". An empty manifest occurs both in relative URLs and in
  // rooted ones with a doubled slash; the relative flag is what tells them apart.
  struct Case {
    const char* url;
    bool splits;
    const char* manifest;
    const char* assertion;
    bool relative;
  } cases[] = {
      {"self#jumbf=c2pa.assertions/c2pa.actions", true, "", "c2pa.actions", true},
      {"self#jumbf=c2pa.assertions/", true, "", "", true},
      {"self#jumbf=c2pa.assertions/a/b", true, "", "a/b", true},
      {"self#jumbf=/c2pa/urn:m/c2pa.assertions/c2pa.actions", true, "urn:m", "c2pa.actions", false},
      {"self#jumbf=c2pa/urn:m/c2pa.assertions/c2pa.actions", true, "urn:m", "c2pa.actions", false},
      {"self#jumbf=/c2pa/a/c2pa.assertions/b/c2pa.assertions/c", true, "a", "b/c2pa.assertions/c", false},
      {"self#jumbf=/c2pa/a/b/c2pa.assertions/c", true, "a/b", "c", false},
      {"self#jumbf=/c2pa//c2pa.assertions/x", true, "", "x", false},
      {"self#jumbf=/c2pa/urn:m/c2pa.assertions/", true, "urn:m", "", false},
      {"self#jumbf=/c2pa/urn:m/c2pa.assertions", false, "", "", false},
      {"self#jumbf=/c2pa/urn:m/c2pa.signature", false, "", "", false},
      {"self#jumbf=c2pa.assertionsX/a", false, "", "", false},
      {"self#jumbf=//c2pa/urn:m/c2pa.assertions/x", false, "", "", false},
      {"https://example.com/c2pa.assertions/a", false, "", "", false},
  };
  for (const auto& c : cases) {
    const auto parts = jumbf::split_assertion_uri(c.url);
    ASSERT_EQ(parts.has_value(), c.splits) << c.url;
    // The assertion above has already confirmed that this row should not split, so there are no
    // parts left to compare.
    if (!parts) continue;
    EXPECT_EQ(parts->manifest, c.manifest) << c.url;
    EXPECT_EQ(parts->assertion, c.assertion) << c.url;
    EXPECT_EQ(parts->relative, c.relative) << c.url;
  }
}

TEST(HashedUris, RedactionsClassifyAnAssertionUrlByItsManifest) {
  // Only a URL into another manifest fills in the two labels; for the other kinds they stay empty.
  // A slash is allowed in the manifest part, as in "a/b", but makes the URL invalid in the
  // assertion part.
  struct Case {
    const char* url;
    AssertionUriKind kind;
    const char* manifest;  // OtherManifest only
    const char* assertion;
  } cases[] = {
      {"self#jumbf=/c2pa/urn:m/c2pa.assertions/c2pa.actions", AssertionUriKind::OwnManifest, "", ""},
      {"self#jumbf=c2pa/urn:m/c2pa.assertions/c2pa.actions", AssertionUriKind::OwnManifest, "", ""},
      {"self#jumbf=c2pa.assertions/c2pa.actions", AssertionUriKind::OwnManifest, "", ""},
      {"self#jumbf=/c2pa/urn:o/c2pa.assertions/c2pa.actions", AssertionUriKind::OtherManifest, "urn:o", "c2pa.actions"},
      {"self#jumbf=/c2pa/a/b/c2pa.assertions/c", AssertionUriKind::OtherManifest, "a/b", "c"},
      {"self#jumbf=/c2pa//c2pa.assertions/c2pa.actions", AssertionUriKind::Invalid, "", ""},
      {"self#jumbf=/c2pa/urn:m/c2pa.assertions/", AssertionUriKind::Invalid, "", ""},
      {"self#jumbf=/c2pa/urn:m/c2pa.assertions/a/b", AssertionUriKind::Invalid, "", ""},
      {"self#jumbf=c2pa.assertions/", AssertionUriKind::Invalid, "", ""},
      {"self#jumbf=c2pa.assertions/a/b", AssertionUriKind::Invalid, "", ""},
      {"self#jumbf=/c2pa/urn:m/c2pa.signature", AssertionUriKind::Invalid, "", ""},
      {"https://example.com/c2pa.assertions/c2pa.actions", AssertionUriKind::Invalid, "", ""},
  };
  for (const auto& c : cases) {
    const AssertionUriClass got = classify_assertion_uri(c.url, "urn:m");
    EXPECT_EQ(got.kind, c.kind) << c.url;
    EXPECT_EQ(got.manifest_label, c.manifest) << c.url;
    EXPECT_EQ(got.assertion_label, c.assertion) << c.url;
  }
  // A rooted url with no manifest names none, even where the current label is empty.
  EXPECT_EQ(classify_assertion_uri("self#jumbf=/c2pa//c2pa.assertions/x", "").kind, AssertionUriKind::Invalid);
}

TEST(HashedUris, AnIngredientLinksThroughActiveManifestFirst) {
  const CborValue link = M({{"url", T("self#jumbf=/c2pa/urn:a")}});
  const CborValue old_link = M({{"url", T("self#jumbf=/c2pa/urn:b")}});
  // activeManifest wins over c2pa_manifest when both are present, whatever their order in the map.
  // It wins even when its value is the integer 5, so a malformed new link is not quietly replaced
  // by the old one.
  struct Case {
    const char* name;
    CborValue ingredient;
    const char* chosen;  // "active", "legacy" or nullptr
  } cases[] = {
      {"both", M({{"c2pa_manifest", old_link}, {"activeManifest", link}}), "active"},
      {"active only", M({{"activeManifest", link}}), "active"},
      {"legacy only", M({{"c2pa_manifest", old_link}}), "legacy"},
      // The key decides, whatever its value holds.
      {"active not a map", M({{"activeManifest", I(5)}, {"c2pa_manifest", old_link}}), "active"},
      {"neither", M({{"claimSignature", link}}), nullptr},
      {"not a map", A({link}), nullptr},
  };
  for (const auto& c : cases) {
    // The links are pointers, and the comparisons below test identity. They are taken from the row
    // held by reference, not from a temporary copy of the ingredient.
    const jumbf::IngredientLinks links = jumbf::ingredient_links(c.ingredient);
    const CborValue* want = c.chosen == nullptr                      ? nullptr
                            : std::string_view(c.chosen) == "active" ? links.active
                                                                     : links.legacy;
    // The expected pointer comes from the same result as the one being tested. Without this check,
    // two null pointers would compare equal and a link that was not found would pass.
    if (c.chosen != nullptr) { EXPECT_NE(want, nullptr) << c.name; }
    EXPECT_EQ(links.chosen(), want) << c.name;
    EXPECT_EQ(links.chosen_is_legacy(), c.chosen != nullptr && std::string_view(c.chosen) == "legacy") << c.name;
  }
  const jumbf::IngredientLinks both = jumbf::ingredient_links(cases[0].ingredient);
  ASSERT_NE(both.legacy, nullptr);
  // The loop compares only pointers from one result, so it would not notice the two links being
  // swapped. Here their contents are compared with the original values.
  EXPECT_EQ(*both.legacy, old_link);
  EXPECT_EQ(*both.active, link);
}

TEST(HashedUris, OneEntryPerReference) {
  ManifestBuilder b;
  b.add("c2pa.hash.data", data_hash()).add("c2pa.actions", created_actions());
  const ByteVec content(b.content("c2pa.actions").begin(), b.content("c2pa.actions").end());
  struct Case {
    const char* name;
    CborValue ref;
    bool v2;
    const char* claim_alg;
    Want want;
    bool success;
  };
  // References are written with the full URL and reported at it, while the match and mismatch
  // explanations quote the relative form. The expected strings therefore use both.
  const std::string u = a_uri("c2pa.hash.data");
  std::vector<Case> cases;
  cases.push_back({"match", b.ref("c2pa.hash.data"), true, "sha256",
                   {"assertion.hashedURI.match", u, "hashed uri matched: self#jumbf=c2pa.assertions/c2pa.hash.data"},
                   true});
  // The reference names no algorithm, so the claim's sha384 has to be used. Falling back to sha256
  // would turn this row into a mismatch.
  cases.push_back({"claim alg sha384", M({{"url", T(b.url("c2pa.hash.data"))},
                                          {"hash", B(sha(ByteVec(b.superbox("c2pa.hash.data").begin(),
                                                                 b.superbox("c2pa.hash.data").end()),
                                                         "sha384"))}}),
                   true, "sha384",
                   {"assertion.hashedURI.match", u, "hashed uri matched: self#jumbf=c2pa.assertions/c2pa.hash.data"},
                   true});
  cases.push_back({"mismatch", M({{"url", T(b.url("c2pa.hash.data"))}, {"hash", B(ByteVec(32, 1))}}), true, "sha256",
                   {"assertion.hashedURI.mismatch", u, "hashed uri mismatch: self#jumbf=c2pa.assertions/c2pa.hash.data"},
                   false});
  // A reference without a hash is reported as a mismatch, with the same code and wording as a
  // wrong hash.
  cases.push_back({"no hash", M({{"url", T(b.url("c2pa.hash.data"))}}), true, "sha256",
                   {"assertion.hashedURI.mismatch", u, "hashed uri mismatch: self#jumbf=c2pa.assertions/c2pa.hash.data"},
                   false});
  // url() only joins strings, so it can name an assertion that was never added.
  cases.push_back({"missing", M({{"url", T(b.url("c2pa.ingredient.v3"))}, {"hash", B({1})}}), true, "sha256",
                   {"assertion.missing", a_uri("c2pa.ingredient.v3"),
                    "referenced assertion 'c2pa.ingredient.v3' not found in manifest"},
                   false});
  cases.push_back({"outside", M({{"url", T("self#jumbf=/c2pa/urn:c2pa:other/c2pa.assertions/x")}, {"hash", B({1})}}),
                   true, "sha256",
                   {"assertion.outsideManifest", "self#jumbf=/c2pa/urn:c2pa:other/c2pa.assertions/x",
                    "assertion reference names a location outside the current manifest"},
                   false});
  // With no url in the reference there is nothing to point at, so the entry is placed at the claim
  // itself.
  cases.push_back({"no url", M({{"hash", B({1})}}), true, "sha256",
                   {"claim.malformed", "self#jumbf=/c2pa/" + std::string(kLabel) + "/c2pa.claim",
                    "claim assertion reference has no textual url"},
                   false});
  // Algorithm names are case-sensitive, and the reference's own alg goes before the claim's: the
  // valid sha256 in the claim does not rescue SHA256 here.
  cases.push_back({"upper-case alg", M({{"url", T(b.url("c2pa.hash.data"))}, {"hash", B({1})}, {"alg", T("SHA256")}}),
                   true, "sha256",
                   {"algorithm.unsupported", u, "hashed-URI reference uses unsupported hash algorithm 'SHA256'"}, false});
  // Neither the reference nor the claim names an algorithm. No default is assumed, and the
  // explanation differs from that for an unknown name.
  cases.push_back({"no alg", M({{"url", T(b.url("c2pa.hash.data"))}, {"hash", B({1})}}), true, nullptr,
                   {"algorithm.unsupported", u, "hashed-URI reference has no hash algorithm"}, false});
  // The content payload's digest only counts for v1 claims.
  const std::string ua = a_uri("c2pa.actions");
  cases.push_back({"v1 content digest", M({{"url", T(b.url("c2pa.actions"))}, {"hash", B(sha(content))}}), false,
                   "sha256",
                   {"assertion.hashedURI.match", ua, "hashed uri matched: self#jumbf=c2pa.assertions/c2pa.actions"},
                   true});
  cases.push_back({"v2 content digest", M({{"url", T(b.url("c2pa.actions"))}, {"hash", B(sha(content))}}), true,
                   "sha256",
                   {"assertion.hashedURI.mismatch", ua, "hashed uri mismatch: self#jumbf=c2pa.assertions/c2pa.actions"},
                   false});
  for (auto& c : cases) {
    // The claim version decides the key of the list: created_assertions for v2, assertions for v1.
    // Each claim holds one reference and little else, since only the hashed-URI check is run on
    // it.
    std::vector<std::pair<std::string, CborValue>> claim_entries{
        {c.v2 ? "created_assertions" : "assertions", A({c.ref})}};
    if (c.claim_alg) claim_entries.emplace_back("alg", T(c.claim_alg));
    CborValue claim = M(claim_entries);
    auto refs = collect_claim_assertion_refs(b.manifest(), claim, c.v2);
    StatusLists lists;
    DigestCache cache;
    check_assertion_hashed_uris(claim, refs, c.v2, kLabel, lists, cache);
    const auto& list = c.success ? lists.success : lists.failure;
    // Counting both lists together makes sure that a reference gives one outcome only, never a
    // match and a failure at once.
    EXPECT_EQ(lists.success.size() + lists.failure.size(), 1u) << c.name;
    EXPECT_TRUE(has_entry(list, c.want)) << c.name << "\n" << dump(lists.failure) << dump(lists.success);
  }
}

// 10^5 references to one large assertion hash it once.
TEST(HashedUris, NestedReferencesHashEachAssertionOnce) {
  ManifestBuilder b;
  // The blob of one mebibyte makes repeated hashing costly: 100000 references would mean reading
  // about 98 GiB.
  b.add("c2pa.ingredient.v3", M({{"relationship", T("componentOf")}, {"blob", B(ByteVec(1 << 20, 7))}}));
  const CborValue ingredient_ref = b.ref("c2pa.ingredient.v3");
  for (bool spoil : {false, true}) {
    CborArray refs(100000, ingredient_ref);
    // Only the last reference is wrong, so the mismatch is found only if the whole list is
    // compared. Remembering the digest must not turn into remembering the verdict.
    if (spoil) refs[99999] = M({{"url", T(b.url("c2pa.ingredient.v3"))}, {"hash", B(ByteVec(32, 0))}});
    CborValue actions =
        M({{"actions", A({M({{"action", T("c2pa.created")}, {"digitalSourceType", T(kIptcCapture)}}),
                          M({{"action", T("c2pa.placed")}, {"parameters", M({{"ingredients", A(refs)}})}})})}});
    // The copy's record still points at the ingredient bytes stored in b, which lives longer than
    // the copy. What is added next is stored in the copy itself.
    ManifestBuilder m = b;
    m.add("c2pa.actions.v2", actions).add("c2pa.hash.data", data_hash());
    CborValue claim = m.claim_v2({m.ref("c2pa.ingredient.v3"), m.ref("c2pa.actions.v2"), m.ref("c2pa.hash.data")});
    auto r = collect_claim_assertion_refs(m.manifest(), claim, true);
    StatusLists lists;
    // One cache serves the three calls below. With a cache for each call, the same boxes would be
    // hashed again and the count at the end would say nothing about sharing.
    DigestCache cache;
    validate_claim_and_assertions(m.manifest(), {&m.manifest(), 1}, claim, true, r, formats::AssetFormat::Jpeg,
                                  sig_uri(), kDefaultProfile, lists, cache);
    check_hashed_uri_references(claim, r, true, kDefaultProfile, kLabel, {&m.manifest(), 1}, lists, cache);
    check_assertion_hashed_uris(claim, r, true, kLabel, lists, cache);
    // One digest per distinct box: the ingredient, the actions and the data hash.
    EXPECT_LE(cache.computed(), 3u);
    EXPECT_EQ(has_entry(lists.failure, {"assertion.action.ingredientMismatch", sig_uri(),
                                        "c2pa.placed does not resolve its componentOf ingredient"}),
              spoil)
        << dump(lists.failure);
    // References inside an action add no success entries, so 100000 matching ones leave the list
    // at three. The spoiled one does not lower that number either, as the claim's own references
    // are intact.
    EXPECT_EQ(lists.success.size(), 3u);  // the three claim references match
  }
}

// ---- the manifest driver: each defect with its code, url and explanation ----

TEST(ManifestDriver, DefectsGiveTheirEntriesAndAWellFormedClaimNone) {
  // Each row lists its findings in full, apart from the absent signature that the rows have in
  // common. A builder is made only when its row runs.
  struct Case {
    const char* name;
    std::function<ManifestBuilder()> make;
    std::vector<Want> want;  // empty: only the missing signature
  };
  const std::string hd = a_uri("c2pa.hash.data");
  std::vector<Case> cases = {
      {"well formed", [] { return well_formed(); }, {}},
      {"duplicate declaration",
       [] {
         // Repeating the data hash breaks two rules at once: a label may be declared only once,
         // and there may be only one hard binding. Both findings are expected.
         auto b = well_formed();
         b.set_claim(b.claim_v2({b.ref("c2pa.actions.v2"), b.ref("c2pa.hash.data"), b.ref("c2pa.hash.data")}));
         return b;
       },
       {{"claim.malformed", sig_uri(), "claim declares assertion 'c2pa.hash.data' more than once"},
        {"assertion.multipleHardBindings", "self#jumbf=/c2pa/" + std::string(kLabel) + "/c2pa.assertions",
         "claim declares more than one supported primary hard binding"}}},
      {"undeclared assertion",
       [] {
         // The claim was encoded inside well_formed(), so the thumbnail added now is in the store
         // but not in the claim.
         auto b = well_formed();
         b.add("c2pa.thumbnail.claim.jpeg", B({1, 2}));
         return b;
       },
       {{"assertion.undeclared", a_uri("c2pa.thumbnail.claim.jpeg"),
         "assertion 'c2pa.thumbnail.claim.jpeg' is present in the assertion store but absent from the claim"}}},
      {"no hard binding",
       [] {
         ManifestBuilder b;
         b.add("c2pa.actions.v2", created_actions());
         b.set_claim(b.claim_v2({b.ref("c2pa.actions.v2")}));
         return b;
       },
       {{"claim.hardBindings.missing", sig_uri(), "claim references no supported primary hard binding"}}},
      {"bad label",
       [] {
         // The space makes the label invalid. The label is also part of the URLs, so the expected
         // entries have to be built with it and not with the default one.
         ManifestBuilder b("urn:c2pa:3fa85f64-5717-4562-b3fc-2c963f66afa6:has space");
         b.add("c2pa.actions.v2", created_actions()).add("c2pa.hash.data", data_hash());
         b.set_claim(b.claim_v2({b.ref("c2pa.actions.v2"), b.ref("c2pa.hash.data")}));
         return b;
       },
       {{"claim.malformed", sig_uri("urn:c2pa:3fa85f64-5717-4562-b3fc-2c963f66afa6:has space"),
         "claim box label invalid: urn:c2pa:3fa85f64-5717-4562-b3fc-2c963f66afa6:has space"}}},
      {"empty actions",
       [] {
         // An empty list gives two findings: one for the assertion itself, and one because no
         // assertion then holds a created or opened action.
         ManifestBuilder b;
         b.add("c2pa.actions.v2", M({{"actions", A({})}})).add("c2pa.hash.data", data_hash());
         b.set_claim(b.claim_v2({b.ref("c2pa.actions.v2"), b.ref("c2pa.hash.data")}));
         return b;
       },
       {{"assertion.action.malformed", sig_uri(), "c2pa.actions.v2 has an empty actions array"},
        {"assertion.action.malformed", sig_uri(),
         "standard manifest carries a c2pa.created or c2pa.opened action in 0 actions assertions, expected exactly one"}}},
      {"action without a name",
       [] {
         // Actions are counted from 0 in the explanation, so the second one is called action 1.
         // The first is valid, which keeps the finding about the opening action away.
         ManifestBuilder b;
         b.add("c2pa.actions.v2",
               M({{"actions", A({M({{"action", T("c2pa.created")}, {"digitalSourceType", T(kIptcCapture)}}),
                                 M({{"when", T("now")}})})}}))
             .add("c2pa.hash.data", data_hash());
         b.set_claim(b.claim_v2({b.ref("c2pa.actions.v2"), b.ref("c2pa.hash.data")}));
         return b;
       },
       {{"assertion.action.malformed", sig_uri(), "c2pa.actions.v2 action 1 has no action"}}},
      {"bad digital source type",
       [] {
         // The action still counts as the created one although its source type is rejected, so
         // there is no second finding about a lack of one.
         ManifestBuilder b;
         b.add("c2pa.actions.v2",
               M({{"actions",
                   A({M({{"action", T("c2pa.created")},
                         {"digitalSourceType", T("https://cv.iptc.org/newscodes/digitalsourcetype/x/y")}})})}}))
             .add("c2pa.hash.data", data_hash());
         b.set_claim(b.claim_v2({b.ref("c2pa.actions.v2"), b.ref("c2pa.hash.data")}));
         return b;
       },
       {{"assertion.action.malformed", sig_uri(), "digitalSourceType is not a registered IPTC or C2PA value"}}},
      {"opened without its parent",
       [] {
         // An opened action satisfies the rule for the first action, so only the parent ingredient
         // it fails to name is reported.
         ManifestBuilder b;
         b.add("c2pa.actions.v2", M({{"actions", A({M({{"action", T("c2pa.opened")}})})}}))
             .add("c2pa.hash.data", data_hash());
         b.set_claim(b.claim_v2({b.ref("c2pa.actions.v2"), b.ref("c2pa.hash.data")}));
         return b;
       },
       {{"assertion.action.ingredientMismatch", sig_uri(), "c2pa.opened does not resolve its parentOf ingredient"}}},
      {"redacted hard binding",
       [] {
         auto b = well_formed();
         CborValue claim = b.claim_v2({b.ref("c2pa.actions.v2"), b.ref("c2pa.hash.data")});
         // The other manifest is not in the store. The redaction is still refused, so the label of
         // a hard binding is enough to decide it.
         claim.as_map()->emplace_back(T("redacted_assertions"),
                                      A({T("self#jumbf=/c2pa/urn:c2pa:other/c2pa.assertions/c2pa.hash.data")}));
         b.set_claim(claim);
         return b;
       },
       {{"assertion.hardBinding.redacted", "self#jumbf=/c2pa/urn:c2pa:other/c2pa.assertions/c2pa.hash.data",
         "assertion 'c2pa.hash.data' in manifest 'urn:c2pa:other' may not be redacted"}}},
      {"missing field",
       [] {
         auto b = well_formed();
         CborValue claim = b.claim_v2({b.ref("c2pa.actions.v2"), b.ref("c2pa.hash.data")});
         // Relies on claim_v2() writing instanceID first. The encoded claim is replaced only by
         // the set_claim() call that follows.
         claim.as_map()->erase(claim.as_map()->begin());  // instanceID
         b.set_claim(claim);
         return b;
       },
       {{"claim.malformed", sig_uri(), "claim missing required field(s): instanceID"}}},
      {"created in two actions assertions",
       [] {
         // Two assertions each start with a created action. That gives one finding for the second
         // assertion, where the action is out of place, and one for the total of 2.
         ManifestBuilder b;
         b.add("c2pa.actions.v2", created_actions())
             .add("c2pa.actions.v2__1", created_actions())
             .add("c2pa.hash.data", data_hash());
         b.set_claim(b.claim_v2({b.ref("c2pa.actions.v2"), b.ref("c2pa.actions.v2__1"), b.ref("c2pa.hash.data")}));
         return b;
       },
       {{"assertion.action.malformed", sig_uri(),
         "c2pa.actions.v2__1 places c2pa.created or c2pa.opened outside the first action of the first actions "
         "assertion"},
        {"assertion.action.malformed", sig_uri(),
         "standard manifest carries a c2pa.created or c2pa.opened action in 2 actions assertions, expected exactly one"}}},
      {"bad ingredient relationship",
       [] {
         // The relationship is case-sensitive, so ParentOf is not parentOf. This finding is placed
         // at the ingredient's own URL, unlike the action findings, which are placed at the
         // signature.
         ManifestBuilder b;
         b.add("c2pa.actions.v2", created_actions())
             .add("c2pa.hash.data", data_hash())
             .add("c2pa.ingredient.v3", M({{"relationship", T("ParentOf")}}));
         b.set_claim(b.claim_v2({b.ref("c2pa.actions.v2"), b.ref("c2pa.hash.data"), b.ref("c2pa.ingredient.v3")}));
         return b;
       },
       {{"assertion.ingredient.malformed", a_uri("c2pa.ingredient.v3"), "ingredient has invalid relationship 'ParentOf'"}}},
  };
  for (auto& c : cases) {
    ManifestBuilder b = c.make();
    auto result = run_driver(b.manifest());
    const auto& failures = result.status.failure;
    ASSERT_FALSE(failures.empty()) << c.name;
    const std::string label = b.manifest().label;
    EXPECT_TRUE(has_entry(failures, {"claimSignature.missing", sig_uri(label), "no claim signature present"}))
        << c.name << "\n" << dump(failures);
    // The one extra entry is the absent signature. Comparing the size as well as the entries
    // catches findings that a row does not list.
    EXPECT_EQ(failures.size(), c.want.size() + 1) << c.name << "\n" << dump(failures);
    for (const auto& w : c.want) EXPECT_TRUE(has_entry(failures, w)) << c.name << ": " << w.explanation << "\n" << dump(failures);
    // The report carries the same entries.
    const Json report_failures =
        fragment_tree(validate::build_manifest_report(result)["validation_results"]["activeManifest"])["failure"];
    EXPECT_EQ(report_failures.size(), failures.size()) << c.name;
  }
}

TEST(ManifestDriver, EarlyExits) {
  ManifestBuilder none;
  auto r = run_driver(none.manifest());
  // Without a claim the driver stops at once; even the absent signature is not reported.
  ASSERT_EQ(r.status.failure.size(), 1u);
  EXPECT_EQ(r.status.failure[0].code, "claim.missing");

  ManifestBuilder trailing = well_formed();
  // The claim is valid CBOR followed by one extra byte. Decoding has to use up the whole input, so
  // this counts as undecodable, and it is again the only finding.
  ByteVec bytes = enc(trailing.claim_v2({}));
  bytes.push_back(0);
  ByteVec& kept = *new ByteVec(bytes);  // outlives the record; the test process ends soon
  trailing.manifest().claim_cbor = Bytes(kept);
  r = run_driver(trailing.manifest());
  ASSERT_EQ(r.status.failure.size(), 1u);
  EXPECT_EQ(r.status.failure[0].explanation, "claim CBOR could not be decoded");
  delete &kept;
}

TEST(ManifestDriver, SignatureWithoutCertificatesSkipsTheDependentChecks) {
  ManifestBuilder b = well_formed();
  // The signature has its four parts, but they are empty and hold no certificate. The box is
  // therefore present and gets past the check for an absent signature.
  b.set_signature(enc(CborValue::tag(18, A({B({}), M({}), CborValue::null(), B({})}))));
  auto r = run_driver(b.manifest());
  const auto& f = r.status.failure;
  ASSERT_GE(f.size(), 2u) << dump(f);
  // The order matters: the credential problem is the cause and comes first, and the signature that
  // cannot be verified for lack of a certificate follows.
  EXPECT_EQ(f[0].code, "signingCredential.invalid");
  EXPECT_EQ(f[1].code, "claimSignature.mismatch");
  EXPECT_EQ(f[1].explanation, "claim signature could not be verified without an integrity-protected signing certificate");
  // The references in this claim do match, yet no match may be reported, because the checks that
  // depend on the signature are skipped. A success entry here would vouch for a claim nobody has
  // proved to be signed.
  for (const auto& e : r.status.success) EXPECT_NE(e.code, "assertion.hashedURI.match");
  EXPECT_FALSE(has_code(r.status.success, sc::kClaimSignatureValidated));
}

TEST(ManifestDriver, SignatureReferenceForms) {
  // The relative form and the full URL of this manifest are accepted. A signature in another
  // manifest is not, and neither is the bare name without its self#jumbf= prefix.
  struct Case {
    std::string reference;
    bool accepted;
  } cases[] = {{"self#jumbf=c2pa.signature", true},
               {sig_uri(), true},
               {"self#jumbf=/c2pa/urn:c2pa:other/c2pa.signature", false},
               {"c2pa.signature", false}};
  for (const auto& c : cases) {
    ManifestBuilder b = well_formed();
    CborValue claim = b.claim_v2({b.ref("c2pa.actions.v2"), b.ref("c2pa.hash.data")});
    for (auto& [k, v] : *claim.as_map())
      if (*k.as_text() == "signature") v = T(c.reference);
    b.set_claim(claim);
    // An integer is no usable signature, but it makes the box present. The outcome then depends on
    // the reference alone. Other failures may occur and do not matter, because the explanation is
    // compared too.
    b.set_signature(enc(I(0)));
    auto r = run_driver(b.manifest());
    EXPECT_EQ(has_entry(r.status.failure, {"claimSignature.missing", sig_uri(),
                                           "claim signature reference does not resolve to c2pa.signature"}),
              !c.accepted)
        << c.reference;
  }
}

TEST(ManifestDriver, SpecVersionFindingsAndVerdictInTheReport) {
  // "2.1" has two parts where SemVer needs three. The explanation is the same in both profiles;
  // the strict one makes it a failure with the general claim.malformed code, the default one a
  // note under its own code.
  struct Case {
    const char* spec_version;
    EngineProfile profile;
    const char* code;
    bool failure;
  } cases[] = {
      {"2.1", kDefaultProfile, "com.quillmar.claim.specVersionNotSemver", false},
      {"2.1", kStrictProfile, "claim.malformed", true},
  };
  for (const auto& c : cases) {
    ManifestBuilder b = well_formed();
    CborValue claim = b.claim_v2({b.ref("c2pa.actions.v2"), b.ref("c2pa.hash.data")});
    // The whole generator info is replaced, as the one written by claim_v2() has no specVersion.
    for (auto& [k, v] : *claim.as_map())
      if (*k.as_text() == "claim_generator_info") v = M({{"name", T("g")}, {"specVersion", T(c.spec_version)}});
    b.set_claim(claim);
    auto r = run_driver(b.manifest(), c.profile);
    const auto& list = c.failure ? r.status.failure : r.status.informational;
    EXPECT_TRUE(has_entry(list, {c.code, sig_uri(),
                                 "claim_generator_info.specVersion '" + std::string(c.spec_version) +
                                     "' is not a SemVer value"}))
        << c.spec_version << dump(list);
    const Json vv = fragment_tree(validate::build_manifest_report(r)["version_verdict"]);
    ASSERT_TRUE(vv.is_object());
    EXPECT_EQ(vv["claim_generation"], 2);
    // The declared version is reported as written, although it was found not to be valid SemVer.
    EXPECT_EQ(vv["declared_spec_version"], c.spec_version);
    // The missing signature counts against validity, which clears it.
    EXPECT_TRUE(vv["validated_under"].is_null());
    // The first evaluation gives a reason against the claim, since v2 claims came in with 2.0. The
    // last finds the structure conformant, even though the absent signature keeps the manifest
    // from being valid: structure and validity are judged apart.
    ASSERT_EQ(vv["evaluations"].size(), 6u);
    EXPECT_EQ(vv["evaluations"][0]["reasons"][0], "claim is v2 (c2pa.claim.v2); introduced in 2.0");
    EXPECT_EQ(vv["evaluations"][5]["structure_conformant"], true);
  }
}

TEST(HashedUris, ActionIngredientReferences) {
  ManifestBuilder other("urn:c2pa:other");
  other.add("c2pa.ingredient.v3", M({{"relationship", T("componentOf")}}));
  const CborValue other_ref = other.ref("c2pa.ingredient.v3");
  // The rules depend on the action: c2pa.removed needs an ingredient in another manifest,
  // c2pa.placed accepts a local componentOf, and c2pa.opened accepts only parentOf.
  struct Case {
    const char* name;
    const char* action;
    bool use_other;             // the ingredient lives in the other manifest
    const char* relationship;   // of the local ingredient
    bool accepted;
  } cases[] = {
      {"removed from another manifest", "c2pa.removed", true, "componentOf", true},
      {"removed naming this manifest", "c2pa.removed", false, "componentOf", false},
      {"placed local componentOf", "c2pa.placed", false, "componentOf", true},
      {"opened local componentOf", "c2pa.opened", false, "componentOf", false},
      {"opened local parentOf", "c2pa.opened", false, "parentOf", true},
  };
  for (const auto& c : cases) {
    ManifestBuilder b;
    b.add("c2pa.ingredient.v3", M({{"relationship", T(c.relationship)}}));
    const CborValue ingredient = c.use_other ? other_ref : b.ref("c2pa.ingredient.v3");
    b.add("c2pa.actions.v2",
          M({{"actions", A({M({{"action", T(c.action)}, {"parameters", M({{"ingredients", A({ingredient})}})}})})}}))
        .add("c2pa.hash.data", data_hash());
    CborValue claim = b.claim_v2({b.ref("c2pa.ingredient.v3"), b.ref("c2pa.actions.v2"), b.ref("c2pa.hash.data")});
    // The store holds copies of the two records, whose bytes stay with their builders. Both
    // manifests are needed, since a removed ingredient is looked up in the other one.
    std::vector<jumbf::Manifest> store{other.manifest(), b.manifest()};
    auto r = collect_claim_assertion_refs(b.manifest(), claim, true);
    StatusLists lists;
    DigestCache cache;
    validate_claim_and_assertions(b.manifest(), store, claim, true, r, formats::AssetFormat::Jpeg, sig_uri(),
                                  kDefaultProfile, lists, cache);
    bool mismatch = false;
    // Only this code is looked for. Rows without a created or opened action give other findings as
    // well, so an empty failure list cannot be expected.
    for (const auto& e : lists.failure)
      if (e.code == "assertion.action.ingredientMismatch") mismatch = true;
    EXPECT_EQ(mismatch, !c.accepted) << c.name << "\n" << dump(lists.failure);
  }
}

TEST(Redactions, ManyEntriesNamingOneLargeAssertionTestItOnce) {
  ManifestBuilder ingredient("urn:c2pa:ing");
  // Zero bytes make the content count as wiped, which a redaction requires. Testing 32 MiB anew
  // for each of the 4096 entries would mean reading 128 GiB.
  ingredient.add_raw("stds.big", ByteVec(32 << 20, 0), false);
  const std::vector<jumbf::Manifest> store{ingredient.manifest()};
  CborArray entries(4096, T("self#jumbf=/c2pa/urn:c2pa:ing/c2pa.assertions/stds.big"));
  StatusLists lists;
  check_redacted_assertions("urn:c2pa:me", M({{"redacted_assertions", A(entries)}}), store, lists);
  EXPECT_TRUE(lists.failure.empty());  // zeroed: accepted, and within the test's time
  // Entries that name the same assertion are merged, so 4096 of them give one redaction.
  EXPECT_EQ(lawful_redactions("urn:c2pa:me", M({{"redacted_assertions", A(entries)}}), store).size(), 1u);
}

TEST(ClaimRefs, NodeBudgetAtTheLimitAndOnePastWithoutAllocatingForDeclaredCounts) {
  // An array of n items costs n + 1 nodes.
  for (std::size_t extra : {0u, 1u}) {
    ManifestBuilder b;
    // Each array costs 524288 nodes, and two make exactly 1048576. One more item in the second
    // takes the sum one past the limit.
    b.add("a", A(CborArray(524287, I(0)))).add("b", A(CborArray(524287 + extra, I(0))));
    CborValue claim = b.claim_v2({b.ref("a"), b.ref("b")});
    auto r = collect_claim_assertion_refs(b.manifest(), claim, true);
    EXPECT_EQ(r.node_budget_exceeded, extra == 1);
    EXPECT_EQ(find_decoded_assertion(r, "b")->value.has_value(), extra == 0);
    // Running out of budget is not a decoding failure, so the list stays empty in both rounds.
    EXPECT_TRUE(r.cbor_failed_labels.empty());
    if (extra == 0) {
      EXPECT_EQ(r.nodes_consumed, MAX_AGGREGATE_DECODED_NODES);
    }
  }
  // Declared counts far beyond the bytes present cost nothing up front.
  ManifestBuilder huge;
  huge.add_raw("huge", {0x9b, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}, false);
  auto r = collect_claim_assertion_refs(huge.manifest(), huge.claim_v2({huge.ref("huge")}), true);
  // The array promises items that are not there, so decoding fails at the end of the input. The
  // promised count must not be charged to the node budget, or the wrong limit would be reported.
  EXPECT_EQ(r.cbor_failed_labels, (std::vector<std::string>{"huge"}));
  EXPECT_FALSE(r.node_budget_exceeded);

  // A claim declaring 2^40 references is refused by the decoder, not reserved for.
  ManifestBuilder b = well_formed();
  // Static storage keeps the bytes alive for the record, which only points at them. They are
  // written by hand because the encoder would write the true number of items.
  static const ByteVec kHugeClaim{0xa1, 0x72, 'c', 'r', 'e', 'a', 't', 'e', 'd', '_', 'a', 's', 's', 'e', 'r', 't',
                                  'i',  'o',  'n', 's', 0x9b, 0, 0, 1, 0, 0, 0, 0, 0};
  b.manifest().claim_cbor = Bytes(kHugeClaim);
  auto result = run_driver(b.manifest());
  // Decoding the claim ends the run, so no finding about assertions or the signature is added to
  // this one.
  ASSERT_EQ(result.status.failure.size(), 1u);
  EXPECT_EQ(result.status.failure[0].code, "claim.cbor.invalid");
}

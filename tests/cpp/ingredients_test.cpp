// Ingredient links against the store, compound content, the graph's
// ceilings, and the rules of update chains and remote assertions.
#include <gtest/gtest.h>
#include <algorithm>

#include <deque>
#include <list>
#include <set>
#include <string>
#include <vector>

#include "jumbf/jumbf.hpp"
#include "validate/claim/assertion_semantics.hpp"
#include "validate/claim/claim_checks.hpp"
#include "validate/claim/versions.hpp"
#include "validate/ingredients/ingredient_graph.hpp"
#include "validate/ingredients/ingredients.hpp"
#include "validate/refs/refs.hpp"
#include "validate/refs/remote_assertions.hpp"
#include "validate/store_driver.hpp"
#include "validate/update/update_rules.hpp"
#include "allocation_count.hpp"
#include "validate_fixture.hpp"

using namespace quillmar;
using namespace quillmar::validate;
using namespace qmtest;

namespace {

// One entry a line, so that a failed check prints the whole list with code, url and explanation
// instead of only a wrong count.
std::string dump(const std::vector<StatusEntry>& list) {
  std::string out;
  for (const auto& e : list) out += "  " + e.code + " | " + e.url + " | " + e.explanation + "\n";
  return out;
}

// Order and repeats are kept, so a comparison with an expected list also catches a finding that
// comes twice or in another place.
std::vector<std::string> codes(const std::vector<StatusEntry>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.code);
  return out;
}

// The label is appended as it is. Adding "/c2pa.signature" or "/c2pa.assertions/<label>" to the
// result names a box inside that manifest, which the tests below rely on.
std::string manifest_url(const std::string& label) { return "self#jumbf=/c2pa/" + label; }

// The second argument stays empty, so a row starts out with nothing but the superbox bytes.
ManifestBoxDigest digest_row(Bytes superbox) { return ManifestBoxDigest(superbox, std::nullopt); }

// Gives a builder's manifest superbox bytes of its own, so that manifest
// digests differ from one manifest to the next; kind "c2um" makes an update.
void give_superbox(ManifestBuilder& m, const char* kind = "c2ma") {
  // The list is static and a std::list does not move its elements as it grows, so the Bytes handed
  // to earlier manifests still refer to live storage after later calls, and after the builder
  // itself is gone.
  static std::list<ByteVec> keep;
  // The payload is a single description box: the kind's uuid, a byte 0x03, the manifest's label
  // and a closing zero. The label is what makes two digests differ, so manifests of one kind with
  // equal labels would also hash alike.
  ByteVec d = uuid_of(kind);
  d.push_back(0x03);
  d.insert(d.end(), m.manifest().label.begin(), m.manifest().label.end());
  d.push_back(0);
  m.manifest().superbox = Bytes(keep.emplace_back(box("jumd", d)));
}

// The claim-signature superbox payload as a store would carry it.
ByteVec signature_box_payload(const ByteVec& signature) {
  // The description box comes first and the cbor box holding the signature after it. The result is
  // the payload without a header for the superbox around it, and a claimSignature link's hash
  // covers exactly these bytes.
  ByteVec d = uuid_of("c2cs");
  d.push_back(0x03);
  for (char c : std::string("c2pa.signature")) d.push_back(static_cast<std::uint8_t>(c));
  d.push_back(0);
  ByteVec out = box("jumd", d);
  ByteVec content = box("cbor", signature);
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

}  // namespace

// Every case puts one ingredient in a fresh root and links it to the same manifest. What varies is
// the link's hash and alg, the optional claimSignature link, what the root claim redacts and the
// claim's own alg. Each case expects exactly one finding, taken from the success and failure lists
// together.
TEST(Ingredients, LinkRoutesRedactionAndAlgorithms) {
  ManifestBuilder linked("urn:c2pa:linked");
  linked.add("c2pa.actions.v2", created_actions()).add("stds.exif", M({{"a", I(1)}}));
  linked.set_claim(linked.claim_v2({linked.ref("c2pa.actions.v2"), linked.ref("stds.exif")}));
  const ByteVec signature{0xD2, 0x84, 0x40, 0xA0, 0xF6, 0x40};
  linked.set_signature(signature);
  give_superbox(linked);
  const Bytes sb = linked.manifest().superbox;
  const ByteVec box_sha256 = sha(ByteVec(sb.begin(), sb.end()));
  const ByteVec box_sha384 = sha(ByteVec(sb.begin(), sb.end()), "sha384");
  // Hashed from the box payload built above and not from the bare signature bytes; a hash of the
  // signature alone would not match.
  const ByteVec sig_sha256 = sha(signature_box_payload(signature));
  ManifestBoxDigests digests;
  // Rows are keyed by manifest label, the part of the link's url that follows "/c2pa/". The root
  // has no row because no link here points at it.
  digests.rows.emplace("urn:c2pa:linked", digest_row(sb));

  const std::string url = manifest_url("urn:c2pa:linked");
  const std::string sig_url = url + "/c2pa.signature";
  // Handed to validate_ingredient as the url to report when an ingredient has no claimSignature
  // link of its own. It names the root's signature, not the linked manifest's, as the "redacted,
  // no signature link" case expects.
  const std::string fallback = "self#jumbf=/c2pa/urn:c2pa:root/c2pa.signature";
  const std::string redact_exif = url + "/c2pa.assertions/stds.exif";
  const std::string redact_actions = url + "/c2pa.assertions/c2pa.actions.v2";
  // Without an alg the field is left out altogether, not written empty, so the algorithm has to
  // come from the root claim. With "sha384" there, the hash is compared with the 48-byte SHA-384
  // digest of the superbox.
  auto link = [&](std::optional<std::string> alg, const ByteVec& hash) {
    std::vector<std::pair<std::string, CborValue>> e{{"url", T(url)}, {"hash", B(hash)}};
    if (alg) e.emplace_back("alg", T(*alg));
    return M(std::move(e));
  };
  auto sig_link = [&](const char* alg, const ByteVec& hash) {
    return M({{"url", T(sig_url)}, {"alg", T(alg)}, {"hash", B(hash)}});
  };
  // As long as a SHA-256 digest, so the mismatch comes from the content of the hash and not from
  // its length.
  const ByteVec wrong(32, 0x5A);
  // The order of two checks shows in the cases: the manifest hash is compared first, and a match
  // settles the link even beside a wrong signature link. Only after a mismatch, and only if the
  // claim redacts something of the linked manifest other than its actions, does the signature link
  // decide.
  struct Case {
    const char* name;
    CborValue active;
    std::optional<CborValue> claim_signature;
    std::optional<std::string> redacted;  // an assertion URI the root claim redacts
    const char* claim_alg;  // the root claim's alg, none when null
    std::vector<Want> want;
  } cases[] = {
      {"sha256 match", link("sha256", box_sha256), std::nullopt, std::nullopt, "sha256",
       {{"ingredient.manifest.validated", url, "ingredient manifest hash matched"}}},
      {"sha384 from the claim's alg", link(std::nullopt, box_sha384), std::nullopt, std::nullopt, "sha384",
       {{"ingredient.manifest.validated", url, "ingredient manifest hash matched"}}},
      {"upper-case alg", link("SHA256", box_sha256), std::nullopt, std::nullopt, "sha256",
       {{"algorithm.unsupported", url, "ingredient manifest uses unsupported hash algorithm 'SHA256'"}}},
      {"no alg anywhere", link(std::nullopt, box_sha256), std::nullopt, std::nullopt, nullptr,
       {{"algorithm.unsupported", url, "ingredient manifest reference has no hash algorithm"}}},
      {"a match ignores a wrong signature link", link("sha256", box_sha256), sig_link("sha256", wrong), redact_exif,
       "sha256", {{"ingredient.manifest.validated", url, "ingredient manifest hash matched"}}},
      {"redacted, signature link matches", link("sha256", wrong), sig_link("sha256", sig_sha256), redact_exif, "sha256",
       {{"ingredient.claimSignature.validated", sig_url, "ingredient claim signature hash matched"}}},
      {"redacted, signature link differs", link("sha256", wrong), sig_link("sha256", wrong), redact_exif, "sha256",
       {{"ingredient.claimSignature.mismatch", sig_url, "ingredient claim signature hash mismatch"}}},
      {"redacted, no signature link", link("sha256", wrong), std::nullopt, redact_exif, "sha256",
       {{"ingredient.claimSignature.missing", fallback, "redacted ingredient is missing claimSignature"}}},
      {"redacted, signature alg unsupported", link("sha256", wrong), sig_link("md5", sig_sha256), redact_exif, "sha256",
       {{"algorithm.unsupported", sig_url, "ingredient claim signature uses unsupported hash algorithm 'md5'"}}},
      // Redacting actions is not a redaction the signature link may stand in for.
      {"redacted actions only", link("sha256", wrong), sig_link("sha256", sig_sha256), redact_actions, "sha256",
       {{"ingredient.manifest.mismatch", url, "ingredient manifest hash mismatch"}}},
  };
  for (auto& c : cases) {
    ManifestBuilder root("urn:c2pa:root");
    // The claimSignature field is added only where a case has one, since its absence is itself a
    // case.
    std::vector<std::pair<std::string, CborValue>> ing{{"relationship", T("componentOf")}, {"activeManifest", c.active}};
    if (c.claim_signature) ing.emplace_back("claimSignature", *c.claim_signature);
    root.add("c2pa.ingredient.v3", M(std::move(ing)));
    // Assembled by hand rather than with claim_v2, because a case must be able to leave out alg
    // and to add redacted_assertions.
    std::vector<std::pair<std::string, CborValue>> claim{{"created_assertions", A({root.ref("c2pa.ingredient.v3")})}};
    if (c.claim_alg) claim.emplace_back("alg", T(c.claim_alg));
    if (c.redacted) claim.emplace_back("redacted_assertions", A({T(*c.redacted)}));
    CborValue claim_value = M(std::move(claim));
    root.set_claim(claim_value);
    // The store holds copies of the manifests as they stand now, so the root needs its assertion
    // and its claim set before this line.
    std::vector<jumbf::Manifest> store{linked.manifest(), root.manifest()};
    // Collected from the root's copy in the store, the same object the validation sees. The final
    // true says that the claim is a v2 claim.
    auto refs = collect_claim_assertion_refs(store[1], claim_value, true);
    StatusLists lists;
    DigestCache cache;
    validate_ingredient("urn:c2pa:root", refs, claim_value, store, &digests, cache, fallback, kDefaultProfile, lists);
    // Successes go first and failures after them. Informational entries are not looked at in this
    // test.
    std::vector<StatusEntry> all = lists.success;
    all.insert(all.end(), lists.failure.begin(), lists.failure.end());
    // An assertion and not an expectation, because the loop below indexes the wanted list by the
    // position in the found one and would run past its end if that were longer.
    ASSERT_EQ(all.size(), c.want.size()) << c.name << "\n" << dump(all);
    for (std::size_t i = 0; i < all.size(); ++i) {
      EXPECT_EQ(all[i].code, c.want[i].code) << c.name;
      EXPECT_EQ(all[i].url, c.want[i].url) << c.name;
      EXPECT_EQ(all[i].explanation, c.want[i].explanation) << c.name;
    }
  }
}

// Follows the two hash links of a compound asset: from a component to the root's ingredient
// assertion, and from that assertion to the child manifest. Each case breaks at most one of them,
// and one finding for the whole compound assertion is expected, not one per component.
TEST(Ingredients, CompoundContentComponents) {
  ManifestBuilder child("urn:c2pa:child");
  child.set_claim(child.claim_v2({}));
  give_superbox(child);
  ManifestBoxDigests digests;
  // The validation gets these rows and no store, so the child is looked up here by its label and
  // its hash is checked against this superbox.
  digests.rows.emplace("urn:c2pa:child", digest_row(child.manifest().superbox));
  const ByteVec child_hash = sha(ByteVec(child.manifest().superbox.begin(), child.manifest().superbox.end()));

  // The ingredient carries the hash it is given, right or wrong. Since the component's reference
  // is hashed over the finished assertion afterwards, a wrong child hash leaves that first link
  // intact and fails at the second.
  auto component_ingredient = [&](const ByteVec& hash, const char* relationship = "componentOf") {
    return M({{"relationship", T(relationship)},
              {"activeManifest", M({{"url", T(manifest_url("urn:c2pa:child"))}, {"hash", B(hash)}, {"alg", T("sha256")}})}});
  };
  const std::string url = "self#jumbf=/c2pa/urn:c2pa:root/c2pa.assertions/c2pa.compound.content";
  // Component numbers in the explanations count from zero while instance suffixes do not: the
  // second of three components is number 1 and has the label "c2pa.ingredient.v3__2". Suffix 0 is
  // refused as malformed, and the first case expects "__+7" to be accepted beside "__7" as an
  // ingredient of its own.
  struct Case {
    const char* name;
    std::vector<std::string> labels;  // ingredient labels, one component each
    int broken;                       // index of a component whose ingredientRef hash is wrong, or -1
    ByteVec child;
    Want want;
  } cases[] = {
      {"three components", {"c2pa.ingredient.v3", "c2pa.ingredient.v3__7", "c2pa.ingredient.v3__+7"}, -1, child_hash,
       {"assertion.compoundContent.match", url, "compound binding verified: 3 component(s)"}},
      {"the second of three fails", {"c2pa.ingredient.v3", "c2pa.ingredient.v3__2", "c2pa.ingredient.v3__3"}, 1,
       child_hash,
       {"assertion.compoundContent.mismatch", url,
        "compound component 1 ingredientRef hash did not match 'c2pa.ingredient.v3__2'"}},
      {"instance zero", {"c2pa.ingredient.v3__0"}, -1, child_hash,
       {"assertion.compoundContent.malformed", url,
        "compound component 0 does not reference a c2pa.ingredient.v3 assertion (c2pa.ingredient.v3__0)"}},
      {"substituted child", {"c2pa.ingredient.v3"}, -1, ByteVec(32, 1),
       {"assertion.compoundContent.mismatch", url,
        "compound component 0 child manifest absent or hash mismatch (tampered/substituted child)"}},
  };
  for (const auto& c : cases) {
    ManifestBuilder root("urn:c2pa:root");
    CborArray created, components;
    // Each ingredient must be in the root before it is referred to, because the reference carries
    // a hash of the assertion. The claim's own reference stays right even for the broken
    // component; only the copy inside the compound content is spoilt.
    for (std::size_t i = 0; i < c.labels.size(); ++i) {
      root.add(c.labels[i], component_ingredient(c.child));
      created.push_back(root.ref(c.labels[i]));
      CborValue ref = root.ref(c.labels[i], "sha256");
      // The url and the alg stay correct and the hash keeps the length of a SHA-256 digest, so the
      // comparison itself has to find the fault.
      if (static_cast<int>(i) == c.broken) ref = M({{"url", T(root.url(c.labels[i]))}, {"hash", B(ByteVec(32, 9))},
                                                    {"alg", T("sha256")}});
      components.push_back(M({{"ingredientRef", ref}}));
    }
    // Added after the loop, when all the component references exist, and before the claim, which
    // must refer to this assertion as well.
    root.add("c2pa.compound.content", M({{"components", A(components)}}));
    created.push_back(root.ref("c2pa.compound.content"));
    CborValue claim = root.claim_v2(created);
    root.set_claim(claim);
    auto refs = collect_claim_assertion_refs(root.manifest(), claim, true);
    StatusLists lists;
    validate_compound_content(refs, "urn:c2pa:root", &digests, lists);
    std::vector<StatusEntry> all = lists.success;
    all.insert(all.end(), lists.failure.begin(), lists.failure.end());
    // A component that fails must not leave a match beside its mismatch, nor add a second finding.
    ASSERT_EQ(all.size(), 1u) << c.name << "\n" << dump(all);
    EXPECT_EQ(all[0].code, c.want.code) << c.name;
    EXPECT_EQ(all[0].url, c.want.url) << c.name;
    EXPECT_EQ(all[0].explanation, c.want.explanation) << c.name;
  }
}

namespace {

// Manifests linked by v3 ingredients: links[i] lists the manifests i links.
// That many more items in each claim of a graph.
struct Padding {
  // Being explicit, it keeps a bare number from being passed where Graph expects a padding.
  explicit Padding(std::size_t n) : items(n) {}
  std::size_t items;
};

// Manifest i has the label "urn:c2pa:m<i>", and the tests walk from m0. For links {{1, 2}, {2},
// {}}, m0 links m1 and m2, m1 links m2, and m2 links nothing. The store is filled with copies at
// the end of the constructor, so a test that changes a builder later must copy its manifest into
// the store again.
struct Graph {
  std::deque<ManifestBuilder> builders;
  std::vector<jumbf::Manifest> store;

  explicit Graph(const std::vector<std::vector<std::size_t>>& links) : Graph(links, Padding(0)) {}
  Graph(const std::vector<std::vector<std::size_t>>& links, Padding padding) {
    for (std::size_t i = 0; i < links.size(); ++i) builders.emplace_back("urn:c2pa:m" + std::to_string(i));
    for (std::size_t i = 0; i < links.size(); ++i) {
      ManifestBuilder& m = builders[i];
      CborArray refs;
      for (std::size_t k = 0; k < links[i].size(); ++k) {
        // The first link has the plain label and the next ones count from 2, so k = 1 gives
        // "c2pa.ingredient.v3__2" and no two links of a manifest share a label.
        const std::string label = k == 0 ? "c2pa.ingredient.v3" : "c2pa.ingredient.v3__" + std::to_string(k + 1);
        // The links carry neither hash nor alg. The tests below pass a null digest table as well,
        // so the shape of the graph is what they exercise.
        m.add(label, M({{"relationship", T("componentOf")},
                        {"activeManifest", M({{"url", T(manifest_url("urn:c2pa:m" + std::to_string(links[i][k])))}})}}));
        refs.push_back(m.ref(label));
      }
      CborValue claim = m.claim_v2(std::move(refs));
      // Goes into the claim's map before set_claim encodes it: one extra field with an array of
      // that many zeros, which makes the claim costly to decode without changing its links.
      if (padding.items > 0) claim.as_map()->emplace_back(T("padding"), A(CborArray(padding.items, I(0))));
      m.set_claim(claim);
    }
    for (auto& b : builders) store.push_back(b.manifest());
  }
};

// An entry without details still yields an element, a null Json, so a ceiling reported without its
// details shows up as a difference and is not lost.
std::vector<Json> ceiling_details(const IngredientGraphResult& r) {
  std::vector<Json> out;
  for (const auto& e : r.lists.informational)
    if (e.code == sc::kQmIngredientGraphLimitExceeded) out.push_back(e.details.value_or(Json()));
  return out;
}

}  // namespace

// The walk has no ceiling of its own: a chain as deep as a store may hold
// manifests, and a root with as many ingredients, are walked to their ends.
TEST(IngredientGraph, WalksToTheEndOfTheGraph) {
  // In the chain, manifest 0 links 1, 1 links 2 and so on to 1023, which links back to 0. In the
  // fan, manifest 0 links 1 to 1023 directly. Both reach 1023 manifests besides the root, the
  // deepest or last being m1023.
  constexpr std::size_t kManifests = 1024;
  std::vector<std::vector<std::size_t>> chain(kManifests), fan(kManifests);
  for (std::size_t i = 0; i + 1 < kManifests; ++i) chain[i] = {i + 1};
  chain.back() = {0};  // and back to the root: a cycle is a link, followed once
  for (std::size_t i = 1; i < kManifests; ++i) fan[0].push_back(i);
  for (const auto* links : {&chain, &fan}) {
    Graph g(*links);
    auto r = validate_ingredient_graph("urn:c2pa:m0", g.store, nullptr, kDefaultProfile);
    EXPECT_TRUE(ceiling_details(r).empty());
    // The root is not an ingredient of its own walk, and the chain's link back to it adds no
    // further claim, hence one fewer than the store holds.
    EXPECT_EQ(r.ingredient_claims.size(), kManifests - 1);
    // Each examined manifest lacks a signature; the deepest one says so too.
    const std::string deepest = claim_signature_uri("urn:c2pa:m" + std::to_string(kManifests - 1));
    EXPECT_TRUE(std::any_of(r.ingredient_deltas.begin(), r.ingredient_deltas.end(), [&](const auto& d) {
      const auto& failures = d.validation_deltas.failure;
      return std::any_of(failures.begin(), failures.end(), [&](const StatusEntry& e) { return e.url == deepest; });
    }));
  }
}

// A manifest the store does not hold is absent by right only where every
// examined ingredient linking it recorded it as missing, or belongs to a live
// segment's manifest; the root's own links are its own ingredient check's.
TEST(IngredientGraph, AbsentManifestsByRight) {
  // No store below holds a manifest with this label; the cases differ in who links to it and what
  // they recorded.
  const std::string gone = manifest_url("urn:c2pa:gone");
  auto status = [](const char* code, const std::string& url) { return M({{"code", T(code)}, {"url", T(url)}}); };
  // The entry can be filed under another list than the failures, which lets one case record the
  // right code in the wrong place.
  auto results = [](CborValue entry, const char* list = "failure") {
    return M({{"activeManifest", M({{list, A({std::move(entry)})}})}});
  };
  const CborValue missing = status("ingredient.manifest.missing", gone);
  // The record among the ingredient's deltas: of its own ingredients, not of it.
  const CborValue in_deltas =
      M({{"activeManifest", M({{"failure", A({})}})},
         {"ingredientDeltas", A({M({{"ingredientAssertionURI", T(gone + "/c2pa.assertions/c2pa.ingredient.v3")},
                                    {"validationDeltas", M({{"failure", A({missing})}})}})})}});
  // A holder is a manifest that the root links and that itself links the absent one. Its fields
  // are what its ingredient recorded, and live gives it a live segment's assertion.
  struct Holder {
    std::vector<std::pair<std::string, CborValue>> fields;
    bool live = false;
  };
  struct Case {
    const char* name;
    std::vector<Holder> holders;
    bool root_links;
    bool by_right;
  };
  // An empty pair of braces inside the holders list is one holder that recorded nothing, while an
  // empty list means that no ingredient links the absent manifest. One holder without a record is
  // enough to undo the right given by another, and a status list is not consulted when validation
  // results stand beside it.
  const Case cases[] = {
      {"recorded as validated", {{{{"validationResults", results(status("claimSignature.validated", gone))}}}},
       false, false},
      {"nothing recorded", {{}}, false, false},
      {"recorded as missing", {{{{"validationResults", results(missing)}}}}, false, true},
      {"recorded missing, of another manifest",
       {{{{"validationResults", results(status("ingredient.manifest.missing", manifest_url("urn:c2pa:other")))}}}},
       false, false},
      {"recorded missing in the older status list", {{{{"validationStatus", A({missing})}}}}, false, true},
      {"recorded missing as a success", {{{{"validationResults", results(missing, "success")}}}}, false, false},
      {"recorded missing only among its deltas", {{{{"validationResults", in_deltas}}}}, false, false},
      {"the older list beside validation results",
       {{{{"validationResults", results(status("claimSignature.validated", gone), "success")},
          {"validationStatus", A({missing})}}}},
       false, false},
      {"a live segment's manifest", {{{}, true}}, false, true},
      {"one of two holders did not record it", {{{{"validationResults", results(missing)}}}, {}}, false, false},
      {"the root links it too", {{{{"validationResults", results(missing)}}}}, true, true},
      {"only the root links it", {}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A deque leaves its elements in place when it grows at the back, so the reference to a holder
    // stays valid while more are added, as does the root at the front.
    std::deque<ManifestBuilder> builders;
    builders.emplace_back("urn:c2pa:m0");
    CborArray root_refs;
    // Takes the fields by value because it adds the relationship and the link to them. The
    // reference returned is hashed over the assertion just stored, so it belongs in the claim of
    // the same manifest.
    auto link = [&](ManifestBuilder& m, const std::string& label, const std::string& url,
                    std::vector<std::pair<std::string, CborValue>> fields) {
      fields.emplace_back("relationship", T("componentOf"));
      fields.emplace_back("activeManifest", M({{"url", T(url)}}));
      m.add(label, M(std::move(fields)));
      return m.ref(label);
    };
    // The root's links to its holders are labelled from "__1" upwards, which leaves the plain
    // label free for the root's own link to the absent manifest further down.
    for (std::size_t i = 0; i < c.holders.size(); ++i) {
      ManifestBuilder& h = builders.emplace_back("urn:c2pa:h" + std::to_string(i));
      CborArray refs{link(h, "c2pa.ingredient.v3", gone, c.holders[i].fields)};
      if (c.holders[i].live) {
        // The assertion is listed in the holder's claim as well as added to the manifest, so it is
        // a claimed assertion like the ingredient.
        h.add(std::string(kLiveSegmentIdentityLabel), M({{"sequenceNumber", I(1)}}));
        refs.push_back(h.ref(std::string(kLiveSegmentIdentityLabel)));
      }
      h.set_claim(h.claim_v2(std::move(refs)));
      root_refs.push_back(
          link(builders.front(), "c2pa.ingredient.v3__" + std::to_string(i + 1), manifest_url(h.manifest().label), {}));
    }
    if (c.root_links) root_refs.push_back(link(builders.front(), "c2pa.ingredient.v3", gone, {}));
    builders.front().set_claim(builders.front().claim_v2(std::move(root_refs)));
    std::vector<jumbf::Manifest> store;
    for (auto& b : builders) store.push_back(b.manifest());
    const auto r = validate_ingredient_graph("urn:c2pa:m0", store, nullptr, kDefaultProfile);
    // The whole set is compared, so a manifest wrongly taken for absent by right fails the case
    // even if the expected one is there too.
    EXPECT_EQ(r.absent_by_right, c.by_right ? std::set<std::string>{gone} : std::set<std::string>{});
  }
}

// Many links to one manifest each repeat its findings: the deltas stop at the
// one that would pass the bound on their text, which the root's list then names.
TEST(IngredientGraph, DeltaBytesCeilingAtTheLimitAndOnePast) {
  // The ceiling of 8388608 bytes is 8 MiB. With about 2 MiB for each delta, three fit and a fourth
  // would pass it.
  const Json ceiling = Json::parse(R"({"limit":"delta bytes","ceiling":8388608})");
  // Uses the library's own measure of a delta's text, the figure that the ceiling is stated in,
  // rather than the size of the objects in memory.
  auto bytes_of = [](const std::vector<documents::IngredientDelta>& deltas) {
    std::size_t n = 0;
    for (const auto& d : deltas) n += documents::ingredient_delta_text_size(d);
    return n;
  };
  // m1 links a manifest the store does not hold, under a label of 1 MiB: a
  // finding of its own, about 2 MiB of text, that each link to m1 repeats.
  auto graph = [](std::size_t links) {
    // The parentheses matter: this makes as many entries as there are links, each with the value
    // 1, so the root links m1 that many times. Braces would make a list of two numbers instead.
    Graph g({std::vector<std::size_t>(links, 1), {}});
    ManifestBuilder& child = g.builders[1];
    const std::string absent = "urn:c2pa:" + std::string(1 << 20, 'a');
    child.add("c2pa.ingredient.v3", M({{"relationship", T("componentOf")},
                                       {"activeManifest", M({{"url", T(manifest_url(absent))}})}}));
    child.set_claim(child.claim_v2({child.ref("c2pa.ingredient.v3")}));
    // The graph copied its manifests when it was built, before the child had this ingredient.
    // Without the new copy the walk would still see a child that links nothing.
    g.store[1] = child.manifest();
    return g;
  };
  const auto single = validate_ingredient_graph("urn:c2pa:m0", graph(1).store, nullptr, kDefaultProfile);
  ASSERT_EQ(single.ingredient_deltas.size(), 1u);
  const std::size_t each = bytes_of(single.ingredient_deltas);
  // Guards the premise of the counts below. If the text of a delta grew or shrank so far that
  // three no longer fit or four did, the test would stop here and print the size, instead of
  // failing on the number of deltas.
  ASSERT_TRUE(3 * each + 64 <= MAX_INGREDIENT_DELTA_BYTES && 4 * each > MAX_INGREDIENT_DELTA_BYTES) << each;
  // Three links stay under the bound and report nothing. Four is the first count past it, and 4000
  // shows that the ceiling is named once, however many links are left out.
  for (std::size_t links : {3u, 4u, 4000u}) {
    const Graph g = graph(links);
    auto r = validate_ingredient_graph("urn:c2pa:m0", g.store, nullptr, kDefaultProfile);
    EXPECT_EQ(r.ingredient_deltas.size(), 3u) << links;
    EXPECT_LE(bytes_of(r.ingredient_deltas), MAX_INGREDIENT_DELTA_BYTES) << links;
    EXPECT_EQ(ceiling_details(r), links == 3 ? std::vector<Json>{} : std::vector<Json>{ceiling}) << links;
  }
}

// The verdict weighs every link, those whose deltas the bound leaves out of
// the report too, and takes the first failure in link order that the
// ingredient did not record.
TEST(IngredientGraph, TheVerdictWeighsEveryLink) {
  const std::string absent = "urn:c2pa:" + std::string(1 << 20, 'a');
  // Without a failure list the ingredient has no validation results at all, which is different
  // from having results with an empty list.
  auto ingredient = [](const std::string& label, std::optional<CborValue> failures) {
    std::vector<std::pair<std::string, CborValue>> e{{"relationship", T("componentOf")},
                                                     {"activeManifest", M({{"url", T(manifest_url(label))}})}};
    if (failures) e.emplace_back("validationResults", M({{"activeManifest", M({{"failure", *failures}})}}));
    return M(std::move(e));
  };
  auto entry = [](const char* code, const std::string& url) { return M({{"code", T(code)}, {"url", T(url)}}); };
  // m1 links a manifest absent by right under a label of 1 MiB: its delta is
  // about 2 MiB of text, none of which counts. m2 fails, and no one says so.
  auto graph = [&](std::size_t links) {
    // The root links m1 as often as asked, each time recording m1's missing signature, and m2 once
    // at the very end without any record. What m1 shows is therefore accounted for, and m2 holds
    // the failure that counts.
    std::deque<ManifestBuilder> b;
    for (const char* label : {"urn:c2pa:m0", "urn:c2pa:m1", "urn:c2pa:m2"}) b.emplace_back(label);
    CborArray root_refs;
    // Runs one step past the number of links; that last step adds the link to m2. With links = 4
    // the labels "__1" to "__4" lead to m1 and "__5" leads to m2.
    for (std::size_t i = 0; i <= links; ++i) {
      const std::string label = "c2pa.ingredient.v3__" + std::to_string(i + 1);
      if (i < links)
        b[0].add(label, ingredient("urn:c2pa:m1", A({entry("claimSignature.missing",
                                                            claim_signature_uri("urn:c2pa:m1"))})));
      else
        b[0].add(label, ingredient("urn:c2pa:m2", std::nullopt));
      root_refs.push_back(b[0].ref(label));
    }
    b[0].set_claim(b[0].claim_v2(std::move(root_refs)));
    // This record makes the absent manifest absent by right. Without it m1's own link would count
    // as a failure and come before the one of m2.
    b[1].add("c2pa.ingredient.v3",
             ingredient(absent, A({entry("ingredient.manifest.missing", manifest_url(absent))})));
    b[1].set_claim(b[1].claim_v2({b[1].ref("c2pa.ingredient.v3")}));
    b[2].set_claim(b[2].claim_v2({}));
    std::vector<jumbf::Manifest> store;
    for (auto& m : b) store.push_back(m.manifest());
    // Returns the builders with the store, so the caller keeps both for the walk. Moving the deque
    // hands over its elements without relocating them.
    return std::pair{std::move(b), std::move(store)};
  };
  for (std::size_t links : {1u, 4u, 400u}) {
    SCOPED_TRACE(links);
    const auto [builders, store] = graph(links);
    auto r = validate_ingredient_graph("urn:c2pa:m0", store, nullptr, kDefaultProfile);
    // One link to m1 gives two deltas, m1's and m2's. From four links on the bound stops the list
    // at three, all for m1, so the delta of m2 is no longer in the report and the checks below
    // show that the verdict names it all the same.
    EXPECT_EQ(r.ingredient_deltas.size(), links < 4 ? links + 1 : 3u);
    ASSERT_TRUE(r.counting_failure.has_value());
    EXPECT_EQ(r.counting_failure->code, "claimSignature.missing");
    EXPECT_EQ(r.counting_failure->url, claim_signature_uri("urn:c2pa:m2"));
    EXPECT_EQ(r.counting_failure->ingredient_uri,
              assertion_uri("urn:c2pa:m0", "c2pa.ingredient.v3__" + std::to_string(links + 1)));
  }
}

// What an ingredient recorded of its manifest comes from its validation
// results or, in older ingredients, its flat status list. A record that the
// manifest's claim signature fails, which the manifest still shows, excuses
// what follows from that signature alone (findings at its url, here one about
// its signer); the link still binds the claim and the claim its assertions, so
// a changed assertion counts unless it was recorded too.
TEST(IngredientGraph, ARecordedBadSignatureExcusesOnlyWhatFollowsFromIt) {
  // Findings about the signature and about its signer are both reported at this url, which is how
  // a recorded bad signature can excuse the signer's finding.
  const std::string sig = claim_signature_uri("urn:c2pa:m1");
  const std::string tampered = "self#jumbf=/c2pa/urn:c2pa:m1/c2pa.assertions/stds.exif";
  using Pair = std::pair<std::string, std::string>;
  auto failures = [](std::vector<Pair> entries) {
    CborArray out;
    for (auto& [code, url] : entries) out.push_back(M({{"code", T(code)}, {"url", T(url)}}));
    return A(std::move(out));
  };
  auto results = [](CborValue failure) { return M({{"activeManifest", M({{"failure", std::move(failure)}})}}); };
  // The failure that m1's signature shows in every case. A record excuses it only with this same
  // code and url; one that says the signature was missing does not.
  const Pair bad_signature{"claimSignature.mismatch", sig};
  const Pair changed{"assertion.hashedURI.mismatch", tampered};
  const Pair revoked{"signingCredential.ocsp.revoked", sig};
  // The counting field is the first failure left once the recorded ones are set aside, or nothing
  // if all are accounted for.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, CborValue>> record;  // of the root's ingredient
    bool tamper;        // m1's claim no longer matches one of its assertions
    bool links_absent;  // m1 links a manifest the store does not hold
    std::optional<Pair> counting;
    bool signer_excused;  // the revoked signer follows from the recorded bad signature
  };
  // The order of m1's failures shows in the first case: with nothing recorded both the changed
  // assertion and the bad signature count, and the changed assertion is the one named. The bad
  // signature is named where the change was recorded or there is none.
  const Case cases[] = {
      {"nothing recorded", {}, true, false, changed, false},
      {"the bad signature recorded, an assertion changed", {{"validationResults", results(failures({bad_signature}))}},
       true, false, changed, true},
      {"in the older flat list", {{"validationStatus", failures({bad_signature})}}, true, false, changed, true},
      {"the change recorded too", {{"validationResults", results(failures({bad_signature, changed}))}}, true, false,
       std::nullopt, true},
      {"the same in the older flat list", {{"validationStatus", failures({bad_signature, changed})}}, true, false,
       std::nullopt, true},
      {"only the bad signature, nothing changed", {{"validationResults", results(failures({bad_signature}))}}, false,
       false, std::nullopt, true},
      {"the change recorded, not the bad signature", {{"validationResults", results(failures({changed}))}}, true,
       false, bad_signature, false},
      {"recorded as another failure than it shows now",
       {{"validationResults", results(failures({{"claimSignature.missing", sig}}))}}, false, false, bad_signature,
       false},
      {"of another manifest",
       {{"validationResults", results(failures({{"claimSignature.mismatch", claim_signature_uri("urn:c2pa:m2")}}))}},
       false, false, bad_signature, false},
      {"its own links still count", {{"validationResults", results(failures({bad_signature}))}}, false, true,
       Pair{"ingredient.manifest.missing", manifest_url("urn:c2pa:gone")}, true},
  };
  // No certificate it holds verifies anything, so the signature fails.
  const ByteVec signature{0xD2, 0x84, 0x43, 0xA1, 0x01, 0x26, 0xA1, 0x18, 0x21, 0x41, 0x01, 0xF6, 0x40};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::deque<ManifestBuilder> b;
    b.emplace_back("urn:c2pa:m0");
    b.emplace_back("urn:c2pa:m1");
    // A copy, since the case is const and the relationship and the link still have to be added to
    // the recorded fields.
    auto fields = c.record;
    fields.emplace_back("relationship", T("componentOf"));
    fields.emplace_back("activeManifest", M({{"url", T(manifest_url("urn:c2pa:m1"))}}));
    b[0].add("c2pa.ingredient.v3", M(std::move(fields)));
    b[0].set_claim(b[0].claim_v2({b[0].ref("c2pa.ingredient.v3")}));
    b[1].add("stds.exif", M({{"a", I(1)}}));
    // The assertion in m1 is left as it is and the claim's reference gets a hash that does not fit
    // it. The mismatch is thus reported at the assertion's url, the one that a record must name to
    // cover it.
    CborArray refs{c.tamper ? M({{"url", T(tampered)}, {"hash", B(ByteVec(32, 7))}}) : b[1].ref("stds.exif")};
    if (c.links_absent) {
      b[1].add("c2pa.ingredient.v3", M({{"relationship", T("componentOf")},
                                        {"activeManifest", M({{"url", T(manifest_url("urn:c2pa:gone"))}})}}));
      refs.push_back(b[1].ref("c2pa.ingredient.v3"));
    }
    b[1].set_claim(b[1].claim_v2(std::move(refs)));
    b[1].set_signature(signature);
    std::vector<jumbf::Manifest> store;
    for (auto& m : b) store.push_back(m.manifest());
    // A signer revoked, in the profile that counts it.
    IngredientGraphHooks hooks;
    std::size_t asked = 0;
    hooks.check_signer = [&](const jumbf::Manifest& m, const std::vector<ByteVec>& chain, const std::string& uri,
                             StatusLists& lists) {
      ++asked;
      EXPECT_EQ(m.label, "urn:c2pa:m1");
      EXPECT_EQ(chain, std::vector<ByteVec>{ByteVec{0x01}});
      push_failure(lists, sc::kSigningCredentialOcspRevoked, uri, "revoked");
    };
    // The empty braces pass no decoded root, so the walk decodes the root's claim itself; the true
    // keeps the claims, and the hooks come last.
    const auto r = validate_ingredient_graph("urn:c2pa:m0", store, nullptr, kStrictProfile, {}, true, hooks);
    // The signer is asked about once, for m1, although its signature does not verify. The root is
    // not asked about, as the hook's check of the label shows.
    EXPECT_EQ(asked, 1u);
    ASSERT_EQ(r.counting_failure.has_value(), c.counting.has_value());
    if (c.counting) {
      EXPECT_EQ(r.counting_failure->code, c.counting->first);
      EXPECT_EQ(r.counting_failure->url, c.counting->second);
    }
    // The revoked signer is reported in the delta whether it counts or not.
    ASSERT_EQ(r.ingredient_deltas.size(), 1u);
    const auto& delta = r.ingredient_deltas.front();
    const auto& failure = delta.validation_deltas.failure;
    // The two lists run in parallel: entry i says why failure i does not count, or is empty if it
    // does. The lookup below depends on their equal length.
    ASSERT_EQ(delta.failure_not_counted.size(), failure.size());
    const auto at = std::find_if(failure.begin(), failure.end(),
                                 [&](const StatusEntry& e) { return Pair{e.code, e.url} == revoked; });
    ASSERT_NE(at, failure.end());
    // The position of the revoked entry among the failures is also its position among the reasons.
    // In the first case the reason is empty, because nobody recorded the bad signature that would
    // excuse the signer.
    const auto why = delta.failure_not_counted[static_cast<std::size_t>(at - failure.begin())];
    EXPECT_EQ(why, c.signer_excused ? std::optional{NotCounted::RecordedUnsigned} : std::nullopt) << dump(failure);
  }
}

// The root's claim handed over by its validation walks as the graph's own
// decode does; one of another manifest than the store's root is not taken.
TEST(IngredientGraph, DecodedRootGivesTheSameWalk) {
  // Manifest 2 is linked by both 0 and 1, so the comparison covers a manifest reached by two ways
  // as well as a plain link.
  Graph g({{1, 2}, {2}, {}});
  // Flattens a result to lines of text that can be compared at once: code and url of each finding
  // in the root's lists, the labels of the claims kept, and the number of deltas. Explanations and
  // the content of the deltas are not part of it.
  auto summary = [](const IngredientGraphResult& r) {
    std::vector<std::string> out;
    for (const auto* list : {&r.lists.success, &r.lists.informational, &r.lists.failure})
      for (const auto& e : *list) out.push_back(e.code + " " + e.url);
    for (const auto& c : r.ingredient_claims) out.push_back("claim " + c.label);
    out.push_back(std::to_string(r.ingredient_deltas.size()) + " deltas");
    return out;
  };
  const auto plain = summary(validate_ingredient_graph("urn:c2pa:m0", g.store, nullptr, kDefaultProfile));
  // Makes sure that the plain walk reached m1, so that the comparisons below do not pass on two
  // empty results.
  ASSERT_EQ(std::count(plain.begin(), plain.end(), "claim urn:c2pa:m1"), 1);
  // Index 0 hands over the claim of the manifest the walk starts from. Index 1 hands over that of
  // m1, which must be ignored: taken for the root's, it would leave out the links of m0 and change
  // the summary.
  for (std::size_t given : {0u, 1u}) {
    // Set to the full budget for each turn, so the second decode does not depend on what the first
    // one used.
    std::uint64_t budget = cbor::CBOR_NODE_BUDGET;
    auto claim = cbor::decode_cbor_slice(*g.store[given].claim_cbor, budget);
    ASSERT_TRUE(claim.ok());
    const bool is_v2 = claim_assertion_list_keys(g.store[given], claim.value());
    const ClaimReferences refs = collect_claim_assertion_refs(g.store[given], claim.value(), is_v2);
    // Holds pointers to the store's manifest, the decoded claim and the references, so all three
    // must outlive the walk. They are locals of this turn, declared before it.
    const DecodedRoot root{&g.store[given], &claim.value(), &refs, is_v2};
    EXPECT_EQ(summary(validate_ingredient_graph("urn:c2pa:m0", g.store, nullptr, kDefaultProfile, root)), plain)
        << given;
  }
}

// Manifests no ingredient link reaches are never decoded: a store padded with
// large claims costs the walk no more than the linked manifests do.
TEST(IngredientGraph, UnreachedClaimsAreNotDecoded) {
  // The padding manifests go into both the builders and the store, but no ingredient names them.
  // They are made before the counting starts, so only the allocations of the walk and its result
  // are measured.
  auto walk_bytes = [](std::size_t unreached) {
    Graph g({{1}, {}});
    for (std::size_t i = 0; i < unreached; ++i) {
      g.builders.emplace_back("urn:c2pa:pad" + std::to_string(i));
      g.builders.back().set_claim(M({{"x", A(CborArray(4096, I(0)))}}));
      g.store.push_back(g.builders.back().manifest());
    }
    quillmar::testing::AllocationCount count;
    auto r = validate_ingredient_graph("urn:c2pa:m0", g.store, nullptr, kDefaultProfile);
    // One claim whatever the padding: m1, the only manifest that the root links.
    EXPECT_EQ(r.ingredient_claims.size(), 1u) << unreached;
    return count.so_far().bytes;
  };
  const std::size_t alone = walk_bytes(0);
  // The allowance comes to 256 bytes for each of the 256 unreached manifests. Decoding them would
  // mean 256 arrays of 4096 items, 1048576 in all, far past it even at one byte an item.
  EXPECT_LE(walk_bytes(256), alone + 65536) << alone;
}

// Claims no identity check will read are let go after their turn: a walk over
// many large ones holds one at a time, with the same findings.
TEST(IngredientGraph, ClaimsNotKeptAreLetGoAfterTheirTurn) {
  // Seventeen manifests in a chain, m0 to m16, where the last links nothing. Sixteen claims are
  // therefore reached through ingredients, each with 20000 padding items, so a walk that keeps
  // them holds many times what one claim takes.
  constexpr std::size_t kLinked = 16;
  std::vector<std::vector<std::size_t>> links(kLinked + 1);
  for (std::size_t i = 0; i < kLinked; ++i) links[i] = {i + 1};
  Graph g(links, Padding(20000));
  auto walk = [&](bool keep) {
    // Constructed before the walk, so the peak covers everything the walk holds, including the
    // claims that it keeps in its result.
    quillmar::testing::PeakHeld held;
    auto r = validate_ingredient_graph("urn:c2pa:m0", g.store, nullptr, kDefaultProfile, {}, keep);
    // Without keeping, the list of claims is empty by design. The findings collected below are
    // what shows that the manifests were still examined.
    EXPECT_EQ(r.ingredient_claims.size(), keep ? kLinked : 0u);
    std::vector<std::string> findings;
    for (const auto* list : {&r.lists.success, &r.lists.informational, &r.lists.failure})
      for (const auto& e : *list) findings.push_back(e.code + " " + e.url);
    // The explanations are compared here too, with the ingredient each finding belongs to, so
    // letting a claim go too early would show as a changed or missing line.
    for (const auto& d : r.ingredient_deltas)
      for (const auto& e : d.validation_deltas.failure)
        findings.push_back(d.ingredient_assertion_uri + " " + e.code + " " + e.explanation);
    return std::pair{held.so_far(), findings};
  };
  const auto [kept, kept_findings] = walk(true);
  const auto [released, released_findings] = walk(false);
  EXPECT_EQ(released_findings, kept_findings);
  // Two walks that found nothing would also agree, so the equality above needs this check.
  EXPECT_FALSE(kept_findings.empty());
  // Less than a third leaves room for what both walks hold alike, while a walk that released
  // nothing would hold about as much as the first and fail.
  EXPECT_LT(released * 3, kept) << released << " held at most, against " << kept;
}

TEST(UpdateRules, ChainBoundAtTheLimitAndOnePast) {
  // 2000 manifests: update manifests u0 -> u1 -> ... then one standard manifest.
  for (std::size_t updates : {1024u, 1025u}) {
    std::deque<ManifestBuilder> builders;
    for (std::size_t i = 0; i < 2000; ++i) builders.emplace_back("urn:c2pa:u" + std::to_string(i));
    for (std::size_t i = 0; i < 2000; ++i) {
      ManifestBuilder& m = builders[i];
      if (i < updates) {
        const std::string parent = manifest_url("urn:c2pa:u" + std::to_string(i + 1));
        m.add("c2pa.ingredient.v3", M({{"relationship", T("parentOf")},
                                       {"activeManifest", M({{"url", T(parent)}})},
                                       {"claimSignature", M({{"url", T(parent + "/c2pa.signature")}})}}));
        m.set_claim(m.claim_v2({m.ref("c2pa.ingredient.v3")}));
        // The kind of the superbox is what sets an update manifest apart from a standard one here;
        // the parentOf ingredient alone does not make one.
        give_superbox(m, "c2um");
      } else {
        m.set_claim(m.claim_v2({}));
        give_superbox(m);
      }
    }
    std::vector<jumbf::Manifest> store;
    for (auto& b : builders) store.push_back(b.manifest());
    // Starts at u0, the copy in the store, and looks up each parent by its label in that same
    // store.
    auto outcome = walk_update_parent_chain(store[0], store);
    if (updates == 1024) {
      ASSERT_EQ(outcome.kind, UpdateChainKind::Reached);
      EXPECT_EQ(outcome.reached->label, "urn:c2pa:u1024");
    } else {
      EXPECT_EQ(outcome.kind, UpdateChainKind::BoundExceeded);
      // The claim checks turn it into the manifest's finding.
      const CborValue claim = builders[0].claim_v2({builders[0].ref("c2pa.ingredient.v3")});
      auto refs = collect_claim_assertion_refs(store[0], claim, true);
      StatusLists lists;
      DigestCache cache;
      validate_claim_and_assertions(store[0], store, claim, true, refs, formats::AssetFormat::Jpeg, "sig",
                                    kDefaultProfile, lists, cache);
      bool found = false;
      // Both the code and the explanation have to fit. Other failures may stand in the list, so it
      // is searched rather than compared as a whole.
      for (const auto& e : lists.failure)
        found |= e.code == "claim.hardBindings.missing" &&
                 e.explanation == "update manifest parent chain exceeds the verifier bound";
      EXPECT_TRUE(found) << dump(lists.failure);
    }
  }
}

TEST(AssertionSemantics, ParentOfIngredientsInBoxOrder) {
  ManifestBuilder m;
  // Five boxes of which two say parentOf: the v3 one labelled "__2" and "c2pa.ingredient__4",
  // whose label is not a v3 one. The calls below expect the first to be found and the second not.
  m.add("c2pa.ingredient.v3", M({{"relationship", T("componentOf")}}))
      .add("c2pa.ingredient.v3__2", M({{"relationship", T("parentOf")}, {"dc:title", T("p")}}))
      .add("c2pa.ingredient.v3__3", M({{"relationship", T("inputTo")}}))
      .add("c2pa.ingredient__4", M({{"relationship", T("parentOf")}}))
      .add_raw("c2pa.ingredient.v3__5", ByteVec{0xA1, 0x61}, false);  // truncated
  // The cursor keeps its place between calls, so each call goes on behind the box that the last
  // one returned.
  AssertionCursor cursor{m.manifest().contents};
  auto first = decode_ingredient_relationship(cursor);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->box->label, "c2pa.ingredient.v3__2");
  EXPECT_EQ(cbor_map_get_text(first->value, "dc:title"), "p");
  // From "__3" on nothing qualifies, and the truncated last box ends the search quietly instead of
  // giving a value. The repeated call shows that a cursor at its end stays there.
  EXPECT_FALSE(decode_ingredient_relationship(cursor).has_value());
  EXPECT_FALSE(decode_ingredient_relationship(cursor).has_value());
}

TEST(RemoteAssertions, TargetsProfilesAndLists) {
  const ByteVec data{'d', 'a', 't', 'a'};
  const std::string loc = "https://example.invalid/d";
  // By default the location is complete and its hash fits the data, so a finding in a case comes
  // from the one thing that the case changes. Extra fields are added after these.
  auto location = [&](std::vector<std::pair<std::string, CborValue>> extra = {}) {
    std::vector<std::pair<std::string, CborValue>> e{{"url", T(loc)}, {"alg", T("sha256")}, {"hash", B(sha(data))}};
    for (auto& x : extra) e.push_back(std::move(x));
    return M(std::move(e));
  };
  auto cloud = [&](const char* label, CborValue where) {
    // The size of 4 is the length of the data above.
    return M({{"label", T(label)}, {"size", I(4)}, {"location", std::move(where)}});
  };
  // The expected codes are given in order with repeats: under the strict profile the two redundant
  // location fields, size and dc:format, yield two informational entries with the same code, and
  // under the default profile none.
  struct Case {
    const char* name;
    const char* label;
    CborValue value;
    bool update, strict, gathered;
    std::vector<std::string> failure, informational;
  } cases[] = {
      {"actions in a standard manifest", "c2pa.cloud-data", cloud("c2pa.actions", location()), false, false, false,
       {"assertion.cloud-data.malformed"}, {}},
      {"actions in an update manifest", "c2pa.cloud-data", cloud("c2pa.actions__2", location()), true, false, false,
       {"assertion.cloud-data.actions"}, {}},
      {"redundant fields, default", "c2pa.cloud-data__2",
       cloud("c2pa.metadata", location({{"size", I(4)}, {"dc:format", T("application/cbor")}})), false, false, false,
       {}, {}},
      {"redundant fields, strict", "c2pa.cloud-data__2",
       cloud("c2pa.metadata", location({{"size", I(4)}, {"dc:format", T("application/cbor")}})), false, true, false,
       {}, {sc::kQmAssertionCloudDataRedundantLocationField.text().data(), sc::kQmAssertionCloudDataRedundantLocationField.text().data()}},
      {"no location url", "c2pa.cloud-data", cloud("c2pa.metadata", M({{"alg", T("sha256")}})), false, false, false,
       {"assertion.cloud-data.malformed"}, {}},
      {"created external reference, strict", "c2pa.external-reference",
       M({{"label", T("com.example")}, {"location", location()}}), false, true, false,
       {"assertion.external-reference.created"}, {}},
      {"gathered external reference, strict", "c2pa.external-reference",
       M({{"label", T("com.example")}, {"location", location()}}), false, true, true, {}, {}},
      {"external reference to itself", "c2pa.external-reference",
       M({{"label", T("c2pa.external-reference__3")}, {"location", location()}}), false, false, false,
       {"assertion.external-reference.malformed"}, {}},
  };
  // Keyed by the location's url. With the data supplied beforehand nothing has to be fetched, so
  // each case also expects that no network need is recorded.
  ExternalDataMap supplied{{loc, data}};
  for (const auto& c : cases) {
    ManifestBuilder m("urn:c2pa:r");
    m.add(c.label, c.value);
    // A gathered assertion goes into the second list and leaves the created one empty. The strict
    // cases for external references differ in this alone: created fails, gathered passes.
    CborValue claim = c.gathered ? m.claim_v2({}, CborArray{m.ref(c.label)}) : m.claim_v2({m.ref(c.label)});
    m.set_claim(claim);
    auto refs = collect_claim_assertion_refs(m.manifest(), claim, true);
    StatusLists lists;
    NetworkNeeds needs;
    validate_remote_assertions(refs, {"urn:c2pa:r", c.update, true, c.strict ? kStrictProfile : kDefaultProfile,
                                      &supplied},
                               lists, needs);
    EXPECT_EQ(codes(lists.failure), c.failure) << c.name << "\n" << dump(lists.failure);
    EXPECT_EQ(codes(lists.informational), c.informational) << c.name;
    EXPECT_TRUE(needs.empty()) << c.name;
    // Failures are reported at the assertion in this manifest, suffix included, and not at the
    // remote location.
    for (const auto& e : lists.failure) EXPECT_EQ(e.url, "self#jumbf=/c2pa/urn:c2pa:r/c2pa.assertions/" + std::string(c.label));
  }
}

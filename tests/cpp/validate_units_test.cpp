// The pure rules under the claim checks: versions, label grammar, assertion
// semantics, redactions, inner references and update chains.
#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

#include "bindings/exclusions.hpp"
#include "validate/claim/assertion_semantics.hpp"
#include "validate/claim/claim_checks.hpp"
#include "validate/claim/redactions.hpp"
#include "validate/refs/refs.hpp"
#include "validate/update/update_rules.hpp"
#include "validate/claim/versions.hpp"
#include "validate_fixture.hpp"
#include "fragment_tree.hpp"

using namespace quillmar;
using namespace quillmar::validate;
using namespace quillmar::bindings;
using namespace qmtest;

namespace {

// Puts one finding on each line as code, url and explanation, so a failed count prints what was
// actually reported. An empty list gives an empty string.
std::string dump(const std::vector<StatusEntry>& list) {
  std::string out;
  for (const auto& e : list) out += "  " + e.code + " | " + e.url + " | " + e.explanation + "\n";
  return out;
}

// Builds a claim in which only the declared version varies. The remaining fields are present so
// that no missing-field reason gets in the way, and created_assertions holds one empty map because
// these tests judge the labels stored in the manifest, not the references in the claim.
CborValue v2_claim_declaring(const char* spec_version) {
  return M({{"instanceID", T("i")},
            {"claim_generator_info", M({{"name", T("g")}, {"specVersion", T(spec_version)}})},
            {"signature", T("self#jumbf=c2pa.signature")},
            {"created_assertions", A({M({})})}});
}

}  // namespace

TEST(Versions, SemverGrammar) {
  // Zero alone is a valid number, but a leading zero is not, neither in the core (01.0.0) nor in a
  // numeric pre-release part (1.0.0-01). A hyphen may occur inside a pre-release identifier, as in
  // alpha-1.
  for (const char* ok : {"2.1.0", "1.0.0-alpha-1+build.7", "1.0.0-x.7.z.92", "0.0.0"}) EXPECT_TRUE(is_semver(ok)) << ok;
  for (const char* bad : {"2.1", "01.0.0", "1.0.0-01", "1.0.0+", "1.0.0-", "1.0.0+a+b", "", "1.2.3.4"})
    EXPECT_FALSE(is_semver(bad)) << bad;
}

TEST(Versions, ValidatedUnderFollowsTheDeclaredVersion) {
  struct Case {
    const char* declared;
    const char* extra_assertion;  // nullptr: none
    const char* validated_under;  // nullptr: none
  } cases[] = {
      {"2.1.0", nullptr, "2.1"},          {"2.1.0-rc.1", nullptr, "2.1"}, {"2.1.0+build", nullptr, "2.1"},
      {"2.1.1", nullptr, "2.4"},          {"2.1", nullptr, "2.4"},         {"2.x.0", nullptr, "2.4"},
      {"2.0.0", "c2pa.hash.collection.data", "2.4"},  // 2.0 is not conformant: the newest conformant stands
      {"2.0.0", "c2pa.hash.collection.data__2", "2.4"}, {"2.0.0", "c2pa.hash.collection", "2.0"},
      {"2.2.0", "c2pa.hash.multi-asset", "2.2"},
      {"2.1.0", "c2pa.hash.multi-asset__+1", "2.4"},
  };
  // Labels are matched by whole name plus instance suffix. c2pa.hash.collection.data__2 rules out
  // 2.0 just as the plain label does, while the shorter c2pa.hash.collection does not. The suffix
  // __+1 also reads as an instance, so the multi-asset label rules out 2.1 and the result moves to
  // 2.4.
  for (const auto& c : cases) {
    ManifestBuilder b;
    b.manifest().claim_label = "c2pa.claim.v2";
    // The body is a bare integer, since the version check goes by the label and not by the
    // content.
    if (c.extra_assertion) b.add(c.extra_assertion, I(0));
    auto v = check_assertion_versions(b.manifest(), v2_claim_declaring(c.declared), formats::AssetFormat::Jpeg);
    EXPECT_EQ(spec_version_text(v.validated_under), c.validated_under ? c.validated_under : "") << c.declared;
    // The declared text is reported as written, even when it is malformed or when another version
    // was chosen.
    EXPECT_EQ(v.declared_spec_version, c.declared);
  }

  // A v1 claim declaring 1.3.0 counts as 1.4.
  ManifestBuilder v1;
  v1.manifest().claim_label = "c2pa.claim";
  // In a v1 claim the generator info is an array of maps, where the v2 claim above has a single
  // map. The declared version has to be found in either shape.
  CborValue claim = M({{"instanceID", T("i")},
                       {"claim_generator", T("g")},
                       {"dc:format", T("image/jpeg")},
                       {"assertions", A({M({})})},
                       {"signature", T("s")},
                       {"claim_generator_info", A({M({{"name", T("g")}, {"specVersion", T("1.3.0")}})})}});
  auto v = check_assertion_versions(v1.manifest(), claim, formats::AssetFormat::Jpeg);
  EXPECT_EQ(v.claim_generation, 1);
  EXPECT_EQ(spec_version_text(v.validated_under), "1.4");
  // Evaluations are indexed by version in ascending order: index 1 is 2.0, index 2 is 2.1 and
  // index 5 is 2.4. The exact one-element list shows that the claim generation is the sole
  // obstacle to 2.0 here.
  EXPECT_EQ(v.evaluations[1].reasons, (std::vector<std::string>{"claim is v1 (c2pa.claim); 2.x manifests require claim v2"}));

  // A missing field is a reason under every version.
  auto none = check_assertion_versions(v1.manifest(), M({}), formats::AssetFormat::TextHtml);
  // With no conformant version there is nothing to fall back on, so the sentinel stays and the
  // verdict writes it as null rather than as an empty string.
  EXPECT_EQ(none.validated_under, kNoSpecVersion);
  const Json verdict = build_version_verdict(none);
  Json j = fragment_tree(verdict);
  EXPECT_TRUE(j["validated_under"].is_null());
  EXPECT_TRUE(j["declared_spec_version"].is_null());
  // Only the last reason is compared, because the reasons for the missing fields come before it.
  // The HTML format adds its own reason to each version older than 2.4, and index 4 is the last of
  // those.
  EXPECT_EQ(j["evaluations"][4]["reasons"].back(), "text embedding (A.7/A.8/A.9) requires >= 2.4");
  // The first 60 characters fix the key order and the null for an undeclared version. The
  // generation is still 1 although the claim map is empty, because it comes from the manifest's
  // claim label.
  EXPECT_EQ(json_to_compact(verdict).value().substr(0, 60),
            R"({"claim_generation":1,"declared_spec_version":null,"validate)");
}

TEST(Versions, VerdictTextIsWhatTheWriterWritesForItsTree) {
  VersionVerdict v;
  // The strings are chosen to need care in writing: a quote and a control character here, then a
  // newline and a two-byte UTF-8 character in the reasons.
  v.declared_spec_version = "2.1.0-\"q\"\x01";
  v.validated_under = 2;
  v.evaluations[0].reasons = {"a\nb", "\xC3\xA9"};
  v.evaluations[3].deprecations = {"d"};
  v.evaluations[5].structure_conformant = false;
  for (std::size_t i = 0; i < v.evaluations.size(); ++i) v.evaluations[i].version = static_cast<SpecVersion>(i);
  // The second argument overrides the version stored in the verdict. The stored value is 2, yet
  // this call writes null, while the call without the argument further down writes 2.1.
  const Json verdict = build_version_verdict(v, kNoSpecVersion);
  const auto text = json_fragment_text(verdict);
  // The text is dereferenced below, so the test has to stop here if the verdict was not rendered
  // as text.
  ASSERT_TRUE(text);
  const Json tree = fragment_tree(verdict);
  // Parsing the text and writing the tree again must give the same bytes, which covers key order
  // and escaping as well as the values.
  EXPECT_EQ(json_to_compact(tree).value(), *text);
  EXPECT_EQ(tree["declared_spec_version"], *v.declared_spec_version);
  EXPECT_TRUE(tree["validated_under"].is_null());
  EXPECT_EQ(tree["evaluations"][0]["reasons"], Json(v.evaluations[0].reasons));
  EXPECT_EQ(tree["evaluations"][5]["structure_conformant"], false);
  EXPECT_EQ(fragment_tree(build_version_verdict(v))["validated_under"], "2.1");

  // A text the writer refuses keeps the verdict a tree, and the refusal with it.
  v.evaluations[2].reasons = {"\xFF"};
  // The byte 0xFF cannot occur in valid UTF-8. Building the verdict still succeeds and yields an
  // object; the error appears only when that object is written out.
  const Json refused = build_version_verdict(v);
  EXPECT_TRUE(refused.is_object());
  EXPECT_EQ(json_to_compact(refused).error().message, kJsonInvalidUtf8);
}

TEST(Versions, DeprecationsAndRequirements) {
  ManifestBuilder b;
  b.add("c2pa.ingredient.v2__1", I(0)).add("c2pa.ingredient.v3", I(0)).add("c2pa.hash.collection.data", I(0));
  auto v = check_assertion_versions(b.manifest(), v2_claim_declaring("2.4.0"), formats::AssetFormat::Jpeg);
  // The finding quotes the full label with its instance suffix, so the reader can tell which
  // instance is meant. The deprecation starts at 2.4, so the evaluation just before it stays
  // empty.
  EXPECT_EQ(v.evaluations[5].deprecations, (std::vector<std::string>{"assertion 'c2pa.ingredient.v2__1' is deprecated as of 2.4"}));
  EXPECT_TRUE(v.evaluations[4].deprecations.empty());
  // Reasons follow the order in which the assertions were added. The v2 ingredient is absent from
  // the list because it does not conflict with 2.0.
  EXPECT_EQ(v.evaluations[1].reasons,
            (std::vector<std::string>{"assertion 'c2pa.ingredient.v3' requires >= 2.1",
                                      "assertion 'c2pa.hash.collection.data' requires >= 2.1"}));
  EXPECT_TRUE(v.evaluations[2].structure_conformant);
}

TEST(Versions, GeneratorIconReference) {
  // The one-byte hash is never a real digest. The check looks at the form of the reference and
  // does not compare content, so the tests vary only the url and the presence of alg.
  auto icon = [](const char* url, bool alg) {
    std::vector<std::pair<std::string, CborValue>> e{{"url", T(url)}, {"hash", B({1})}};
    if (alg) e.emplace_back("alg", T("sha256"));
    return M(e);
  };
  // An external icon must name its hash algorithm, whereas the self#jumbf reference in the last
  // line passes without one.
  EXPECT_FALSE(check_icon_reference(icon("https://example.com/i.png", false)));
  EXPECT_TRUE(check_icon_reference(icon("https://example.com/i.png", true)));
  // The host decides the next two refusals: COM in capitals fails where com passes, and e.com
  // fails where example.com passes. User information and a port around an accepted host do no
  // harm.
  EXPECT_FALSE(check_icon_reference(icon("https://example.COM/i.png", true)));
  EXPECT_FALSE(check_icon_reference(icon("https://e.com/i.png", true)));
  EXPECT_TRUE(check_icon_reference(icon("https://user@example.com:443/i.png", true)));
  EXPECT_TRUE(check_icon_reference(icon("self#jumbf=c2pa.assertions/c2pa.icon", false)));
}

TEST(ClaimChecks, ManifestLabelGrammar) {
  // A urn:c2pa label may carry two more parts after its identifier, and both may be empty, as in
  // urn:c2pa:x::. The urn:uuid form is looser and accepts a:b:c:d, and it may follow a vendor
  // prefix such as acme.
  for (const char* ok : {"urn:c2pa:3fa85f64-5717-4562-b3fc-2c963f66afa6", "urn:uuid:a:b:c:d",
                         "acme:urn:uuid:3fa85f64-5717-4562-b3fc-2c963f66afa6", "urn:c2pa:3fa85f64:gen:1_2",
                         "urn:c2pa:x::"})
    EXPECT_TRUE(is_valid_v2_manifest_label(ok)) << ok;
  // The second part is limited in length and may not contain a space. The third must be two
  // numbers joined by an underscore, so 1_2 passes and a_1 fails. A further part is refused, as is
  // urn:c2pa with no identifier.
  for (const char* bad : {"urn:c2pa:3fa85f64:has space", "urn:c2pa:3fa85f64:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
                          "urn:c2pa:3fa85f64:gen:a_1", "urn:c2pa:a:b:c:d", "c2pa:urn:x", "urn:c2pa"})
    EXPECT_FALSE(is_valid_v2_manifest_label(bad)) << bad;
}

// The claim leaves out claim_generator_info and is otherwise filled in. The same omission is an
// informational entry under the default profile and a failure under the strict one, never both.
TEST(ClaimChecks, LegacyGeneratorInfoAllowanceOnlyOutsideTheProgram) {
  ManifestBuilder b;
  b.manifest().claim_label = "c2pa.claim";
  b.add("c2pa.hash.data", data_hash());
  CborValue claim = M({{"instanceID", T("i")},
                       {"claim_generator", T("g/1")},
                       {"dc:format", T("image/jpeg")},
                       {"assertions", A({b.ref("c2pa.hash.data")})},
                       {"signature", T("self#jumbf=c2pa.signature")}});
  for (EngineProfile p : {kDefaultProfile, kStrictProfile}) {
    // The references must be collected before validation, which takes them as input. The false
    // flag here and below marks a v1 claim, whose references stand under assertions.
    auto refs = collect_claim_assertion_refs(b.manifest(), claim, false);
    // Lists and cache are new for each profile, so nothing found or computed in the first pass can
    // affect the second.
    StatusLists lists;
    DigestCache cache;
    validate_claim_and_assertions(b.manifest(), {&b.manifest(), 1}, claim, false, refs, formats::AssetFormat::Jpeg,
                                  "sig", p, lists, cache);
    const bool strict = p == kStrictProfile;
    EXPECT_EQ(has_code(lists.informational, sc::kQmClaimGeneratorInfoMissing), !strict);
    // The list is searched for the exact text instead of being counted, so unrelated failures do
    // not change the result.
    bool missing = false;
    for (const auto& e : lists.failure)
      if (e.explanation == "claim missing required field(s): claim_generator_info") missing = true;
    EXPECT_EQ(missing, strict) << dump(lists.failure);
  }
}

TEST(AssertionSemantics, Rules) {
  // The relationship is compared with case, so ParentOf is invalid. A value that is not text
  // counts as no relationship at all, which is why the integer gets a different message.
  EXPECT_EQ(check_ingredient_relationship(M({{"relationship", T("ParentOf")}})),
            "ingredient has invalid relationship 'ParentOf'");
  EXPECT_EQ(check_ingredient_relationship(M({{"relationship", I(1)}})), "ingredient has no relationship field");
  // The older key c2pa_manifest counts as an active manifest too, and the message uses the name
  // activeManifest for both.
  EXPECT_EQ(check_ingredient_relationship(
                M({{"relationship", T("inputTo")}, {"c2pa_manifest", M({})}, {"digitalSourceType", T("x")}})),
            "ingredient carries both activeManifest and digitalSourceType");
  EXPECT_FALSE(check_ingredient_relationship(M({{"relationship", T("componentOf")}})).has_value());

  const std::string iptc(kIptcDigitalSourceTypePrefix);
  // A source type is the IPTC prefix plus one plain term. Surrounding spaces are tolerated and so
  // is the https spelling, but an empty term or one containing a slash, ? or # is refused. Under
  // c2pa.org only the exact constant passes, and there https is not tolerated.
  struct Dst {
    std::string value;
    bool ok;
  } dsts[] = {{iptc + "trainedAlgorithmicMedia", true},
              {"  " + iptc + "digitalCapture ", true},
              {"https://cv.iptc.org/newscodes/digitalsourcetype/digitalCapture", true},
              {"https://cv.iptc.org/newscodes/digitalsourcetype/", false},
              {"https://cv.iptc.org/newscodes/digitalsourcetype/a?b", false},
              {"https://c2pa.org/digitalsourcetype/empty", false},
              {iptc + "a/", false},
              {iptc + "a#b", false},
              {iptc, false},
              {std::string(kC2paDigitalSourceTypeEmpty), true},
              {"http://c2pa.org/digitalsourcetype/other", false}};
  for (const auto& d : dsts)
    EXPECT_EQ(check_digital_source_type(M({{"digitalSourceType", T(d.value)}}), 0, true).empty(), d.ok) << d.value;

  // The second argument is the number of software agents. With the last argument false, even index
  // 0 of two agents names no entry.
  EXPECT_EQ(check_digital_source_type(M({{"softwareAgentIndex", I(0)}}), 2, false),
            (std::vector<std::string>{"softwareAgentIndex does not name a softwareAgents entry"}));
  // Valid indexes run from zero to one below the count: with two agents 1 passes, while 2 and -1
  // give one finding each.
  EXPECT_TRUE(check_digital_source_type(M({{"softwareAgentIndex", I(1)}}), 2, true).empty());
  EXPECT_EQ(check_digital_source_type(M({{"softwareAgentIndex", I(2)}}), 2, true).size(), 1u);
  EXPECT_EQ(check_digital_source_type(M({{"softwareAgentIndex", I(-1)}}), 2, true).size(), 1u);
  // Index 1 would be valid by itself, so the single finding comes from the two fields appearing
  // together.
  EXPECT_EQ(check_digital_source_type(M({{"softwareAgent", M({})}, {"softwareAgentIndex", I(1)}}), 2, true),
            (std::vector<std::string>{"softwareAgent and softwareAgentIndex are mutually exclusive"}));
  // A changes entry without content is accepted when the last argument is true and gives one
  // finding when it is false. An empty list is accepted in the true case as well.
  EXPECT_TRUE(check_digital_source_type(M({{"changes", A({M({})})}}), 0, true).empty());
  EXPECT_TRUE(check_digital_source_type(M({{"changes", A({})}}), 0, true).empty());
  EXPECT_EQ(check_digital_source_type(M({{"changes", A({M({})})}}), 0, false).size(), 1u);

  // The last two arguments say whether a multi-asset assertion exists and how many parts it has.
  // The index counts from zero, so with one part 0 is inside and 1 is outside.
  EXPECT_FALSE(check_alternative_content(M({{"multiAssetPartIndex", I(0)}}), true, 1).has_value());
  // Index 0 is also out of range for zero parts, but the missing assertion is the cause that gets
  // reported.
  EXPECT_EQ(check_alternative_content(M({{"multiAssetPartIndex", I(0)}}), false, 0),
            "multiAssetPartIndex requires a c2pa.hash.multi-asset assertion");
  EXPECT_EQ(check_alternative_content(M({{"multiAssetPartIndex", I(1)}}), true, 1),
            "multiAssetPartIndex is outside the multi-asset parts array");
  // The embedded image is an empty map and thus incomplete as well. The number of representations
  // is judged first, so that is the finding. In the next check the image stands alone, and its
  // missing hash is reported.
  EXPECT_EQ(check_alternative_content(M({{"multiAssetPartIndex", I(0)}, {"embeddedOriginalPreservationImage", M({})}}),
                                      true, 1),
            "alternative content must contain exactly one representation reference");
  EXPECT_EQ(check_alternative_content(M({{"embeddedOriginalPreservationImage", M({{"url", T("u")}})}}), false, 0),
            "embeddedOriginalPreservationImage is not a complete hashed URI");
}

TEST(Redactions, EntriesAndTheirFindings) {
  ManifestBuilder ingredient("urn:c2pa:ing");
  ingredient.add("c2pa.thumbnail.ingredient.jpeg", B({1, 2, 3}));
  // Five zero bytes stand for content that has been wiped. An assertion in this state counts as
  // redacted although its box is still there, unlike the thumbnail with real bytes.
  ingredient.add_raw("stds.zeroed", ByteVec(5, 0), false);
  // The vector takes a copy of the manifest, so the assertions have to be added before this line.
  const std::vector<jumbf::Manifest> store{ingredient.manifest()};
  const std::string claim_uri = "self#jumbf=/c2pa/urn:c2pa:me/c2pa.claim.v2";
  const std::string other = "self#jumbf=/c2pa/urn:c2pa:ing/c2pa.assertions/";
  const std::string unslashed = "self#jumbf=c2pa/urn:c2pa:ing/c2pa.assertions/";
  // An entry may be a text or a map with a url. Protected labels are refused by name even when the
  // ingredient does not hold them, as with c2pa.hash.data. Findings about another manifest's
  // assertion carry that assertion's rooted URI; self-redaction and malformed entries carry the
  // claim's URI.
  struct Case {
    CborValue entry;
    Want want;  // empty code: accepted silently
  } cases[] = {
      {T(other + "c2pa.actions.v2__1"),
       {"assertion.action.redacted", other + "c2pa.actions.v2__1",
        "assertion 'c2pa.actions.v2__1' in manifest 'urn:c2pa:ing' may not be redacted"}},
      {M({{"url", T(other + "c2pa.hash.data")}}),
       {"assertion.hardBinding.redacted", other + "c2pa.hash.data",
        "assertion 'c2pa.hash.data' in manifest 'urn:c2pa:ing' may not be redacted"}},
      {T(other + "c2pa.actions__+1"),
       {"assertion.action.redacted", other + "c2pa.actions__+1",
        "assertion 'c2pa.actions__+1' in manifest 'urn:c2pa:ing' may not be redacted"}},
      {T(other + "c2pa.actions__0"), {}},  // not an instance: an ordinary label, absent
      {T(other + "c2pa.hash"), {}},        // absent from the ingredient: accepted
      {T(other + "stds.zeroed"), {}},
      {T(other + "c2pa.thumbnail.ingredient.jpeg"),
       {"assertion.notRedacted", other + "c2pa.thumbnail.ingredient.jpeg",
        "assertion 'c2pa.thumbnail.ingredient.jpeg' is declared redacted but is still present in manifest "
        "'urn:c2pa:ing'"}},
      {T("self#jumbf=c2pa.assertions/c2pa.thumbnail.claim.jpeg"),
       {"assertion.selfRedacted", claim_uri,
        "claim redacts an assertion of its own manifest: 'self#jumbf=c2pa.assertions/c2pa.thumbnail.claim.jpeg'"}},
      {T("self#jumbf=/c2pa//c2pa.assertions/x"),
       {"claim.malformed", claim_uri,
        "redacted_assertions entry 'self#jumbf=/c2pa//c2pa.assertions/x' is not an absolute JUMBF assertion URI"}},
      {M({{"url", B({1})}}), {"claim.malformed", claim_uri, "redacted_assertions entry is not a JUMBF URI"}},
      // The rooted form without its slash: read as rooted, reported in the rooted form.
      {T(unslashed + "c2pa.actions.v2__1"),
       {"assertion.action.redacted", other + "c2pa.actions.v2__1",
        "assertion 'c2pa.actions.v2__1' in manifest 'urn:c2pa:ing' may not be redacted"}},
      {T(unslashed + "c2pa.thumbnail.ingredient.jpeg"),
       {"assertion.notRedacted", other + "c2pa.thumbnail.ingredient.jpeg",
        "assertion 'c2pa.thumbnail.ingredient.jpeg' is declared redacted but is still present in manifest "
        "'urn:c2pa:ing'"}},
      {T(unslashed + "stds.zeroed"), {}},
      {T("self#jumbf=c2pa/urn:c2pa:me/c2pa.assertions/c2pa.thumbnail.claim.jpeg"),
       {"assertion.selfRedacted", claim_uri,
        "claim redacts an assertion of its own manifest: "
        "'self#jumbf=c2pa/urn:c2pa:me/c2pa.assertions/c2pa.thumbnail.claim.jpeg'"}},
      {T("self#jumbf=c2pa//c2pa.assertions/x"),
       {"claim.malformed", claim_uri,
        "redacted_assertions entry 'self#jumbf=c2pa//c2pa.assertions/x' is not an absolute JUMBF assertion URI"}},
  };
  for (const auto& c : cases) {
    // Each entry gets a claim and lists of its own, so the count of one below also proves that an
    // entry is not reported twice.
    StatusLists lists;
    const CborValue claim = M({{"redacted_assertions", A({c.entry})}});
    check_redacted_assertions("urn:c2pa:me", claim, store, lists);
    // What the check accepts is a lawful redaction, and nothing else is.
    const auto lawful = lawful_redactions("urn:c2pa:me", claim, store);
    if (c.want.code.empty()) {
      EXPECT_TRUE(lists.failure.empty()) << dump(lists.failure);
      const std::string uri = c.entry.as_text() != nullptr ? *c.entry.as_text() : "";
      // The set holds rooted forms, so an accepted entry written without the slash has to be
      // converted before the comparison.
      EXPECT_EQ(lawful, std::set<std::string>{jumbf::rooted_form(uri)});
    } else {
      EXPECT_TRUE(lawful.empty()) << c.want.explanation;
      ASSERT_EQ(lists.failure.size(), 1u) << c.want.explanation;
      EXPECT_EQ(lists.failure[0].code, c.want.code);
      EXPECT_EQ(lists.failure[0].url, c.want.url);
      EXPECT_EQ(lists.failure[0].explanation, c.want.explanation);
    }
  }
  // The limit counts entries, not distinct targets. 4096 copies of one accepted URI pass and
  // collapse to a single redaction; 4097 give one failure, and then none of them takes effect.
  for (std::size_t n : {4096u, 4097u}) {
    StatusLists lists;
    const CborValue claim = M({{"redacted_assertions", A(CborArray(n, T(other + "stds.zeroed")))}});
    check_redacted_assertions("urn:c2pa:me", claim, store, lists);
    EXPECT_EQ(lists.failure.size(), n == 4096 ? 0u : 1u);
    EXPECT_EQ(lawful_redactions("urn:c2pa:me", claim, store).size(), n == 4096 ? 1u : 0u);
  }
  // A manifest the store does not hold is accepted silently, but redacts nothing here.
  EXPECT_TRUE(lawful_redactions("urn:c2pa:me",
                                M({{"redacted_assertions", A({T("self#jumbf=/c2pa/urn:c2pa:gone/c2pa.assertions/x")})}}),
                                store)
                  .empty());
  // This question is answered from the claim alone, without a store, so stds.x counts although no
  // manifest here contains it. A protected label such as c2pa.hash.data does not count as a
  // redaction.
  EXPECT_TRUE(claim_redacts_assertion_of(M({{"redacted_assertions", A({T(other + "stds.x")})}}), "urn:c2pa:ing"));
  EXPECT_FALSE(claim_redacts_assertion_of(M({{"redacted_assertions", A({T(other + "c2pa.hash.data")})}}), "urn:c2pa:ing"));
  EXPECT_TRUE(claim_redacts_assertion_of(M({{"redacted_assertions", A({T(unslashed + "stds.x")})}}), "urn:c2pa:ing"));
  // The slash may be missing on either side, in the claim's entry or in the URI asked about, since
  // both are compared in the same form.
  EXPECT_TRUE(claim_lists_redaction(M({{"redacted_assertions", A({T(unslashed + "stds.x")})}}), other + "stds.x"));
  EXPECT_TRUE(claim_lists_redaction(M({{"redacted_assertions", A({T(other + "stds.x")})}}), unslashed + "stds.x"));
  EXPECT_FALSE(claim_lists_redaction(M({{"redacted_assertions", A({T(unslashed + "stds.x")})}}), other + "stds.y"));
}

TEST(InnerReferences, PathsProfilesAndTheBound) {
  ManifestBuilder b("urn:c2pa:me");
  b.add("c2pa.thumbnail.ingredient.jpeg", B({9, 9}));
  const CborValue thumb = b.ref("c2pa.thumbnail.ingredient.jpeg");
  const std::string thumb_url = b.url("c2pa.thumbnail.ingredient.jpeg");
  // Lists only the named assertions in the claim and returns the failures of the inner reference
  // check. References are taken at call time, so the builder must already hold its assertions. The
  // claim states sha256, while the references written by hand below carry no alg.
  auto run = [&](ManifestBuilder& m, bool v2, EngineProfile p, std::vector<std::string> labels) {
    CborArray refs;
    for (auto& l : labels) refs.push_back(m.ref(l));
    CborValue claim = M({{v2 ? "created_assertions" : "assertions", A(refs)}, {"alg", T("sha256")}});
    auto r = collect_claim_assertion_refs(m.manifest(), claim, v2);
    StatusLists lists;
    DigestCache cache;
    check_hashed_uri_references(claim, r, v2, p, "urn:c2pa:me", {&m.manifest(), 1}, lists, cache);
    return lists.failure;
  };
  {
    // Each block works on its own copy of the base builder, so assertions added in one block do
    // not reach the next.
    ManifestBuilder m = b;
    m.add("c2pa.ingredient.v3", M({{"thumbnail", M({{"url", T(thumb_url)}, {"hash", B({0})}})},
                                   {"data", M({{"url", T("https://example.com/d")}, {"hash", B({0})}})}}));
    // v1 claims in the default profile are not examined at all.
    EXPECT_TRUE(run(m, false, kDefaultProfile, {"c2pa.ingredient.v3"}).empty());
    auto f = run(m, false, kStrictProfile, {"c2pa.ingredient.v3"});
    // Both hashes are a single zero byte and match nothing. Only the thumbnail is reported,
    // because the other reference points to an external address and its content is not compared.
    ASSERT_EQ(f.size(), 1u) << dump(f);
    EXPECT_EQ(f[0].code, "hashedURI.mismatch");
    EXPECT_EQ(f[0].url, thumb_url);
    EXPECT_EQ(f[0].explanation, "c2pa.ingredient.v3 field 'thumbnail' hashed uri mismatch: " + thumb_url);
  }
  {
    ManifestBuilder m = b;
    // The first action has a good reference and the second has a hash without a url, so the path
    // in the message must carry the right index at each level. The label with __x is no instance
    // of c2pa.actions, and its broken ingredient is therefore not looked at.
    m.add("c2pa.actions__2", M({{"actions", A({M({{"parameters", M({{"ingredient", thumb}})}}),
                                              M({{"parameters", M({{"ingredients", A({M({{"hash", B({1})}})})}})}})})}}));
    m.add("c2pa.actions__x", M({{"actions", A({M({{"parameters", M({{"ingredient", M({})}})}})})}}));
    auto f = run(m, true, kDefaultProfile, {"c2pa.actions__2", "c2pa.actions__x"});
    ASSERT_EQ(f.size(), 1u) << dump(f);
    EXPECT_EQ(f[0].explanation, "c2pa.actions__2 field 'actions[1].parameters.ingredients[0]' is not a hashed URI: no url");
  }
  // The claim's own reference counts towards the bound as well: 4095 icons plus one make 4096 and
  // pass, while 4096 icons plus one make 4097 and give a single failure.
  for (std::size_t n : {4095u, 4096u}) {
    ManifestBuilder m = b;
    m.add("c2pa.actions.v2", M({{"softwareAgents", A(CborArray(n, M({{"icon", thumb}})))}}));
    auto f = run(m, true, kDefaultProfile, {"c2pa.actions.v2"});
    EXPECT_EQ(f.size(), n == 4096 ? 1u : 0u) << n;
    if (!f.empty()) {
      EXPECT_EQ(f[0].explanation, "assertion reference count exceeds verifier bound (4096)");
    }
  }
  {
    // Nine nested related levels: the ninth is never visited.
    CborValue action = M({{"parameters", M({{"ingredient", M({{"hash", B({1})}})}})}});
    for (int i = 0; i < 9; ++i) action = M({{"related", A({action})}});
    ManifestBuilder m = b;
    m.add("c2pa.actions.v2", M({{"actions", A({action})}}));
    EXPECT_TRUE(run(m, true, kDefaultProfile, {"c2pa.actions.v2"}).empty());
  }
}

// Writers of v1 claims recorded a hash as an array of byte values: a v1
// claim's reference reads as those bytes, a v2 claim's does not.
TEST(InnerReferences, HashAsByteValuesOnlyInV1Claims) {
  ManifestBuilder b("urn:c2pa:me");
  b.add("c2pa.ingredient", M({{"relationship", T("parentOf")}}));
  const CborValue ingredient_ref = b.ref("c2pa.ingredient");
  const ByteVec* digest = cbor_map_get_bytes(ingredient_ref, "hash");
  ASSERT_NE(digest, nullptr);
  // Writes the digest as an array of integers and lets the caller spoil it, so each case differs
  // from the correct array in one respect.
  auto values = [&](auto edit) {
    CborArray a;
    for (std::uint8_t byte : *digest) a.push_back(I(byte));
    edit(a);
    return A(std::move(a));
  };
  struct Case {
    const char* what;
    CborValue hash;
    bool v2;
    bool mismatch;
  };
  // Adding 256 keeps the low byte: a first byte of 18 becomes 274, which would turn back into 18
  // if it were cut to eight bits. The case thus proves that values are range-checked. The array
  // must also have the digest's exact length, and an empty one is a mismatch, not an absent hash.
  const Case cases[] = {
      {"the digest's byte values", values([](CborArray&) {}), false, false},
      {"the same under a v2 claim", values([](CborArray&) {}), true, true},
      {"one value other than the digest's", values([&](CborArray& a) { a[0] = I((*digest)[0] ^ 1); }), false, true},
      {"a value above 255", values([&](CborArray& a) { a[0] = I((*digest)[0] + 256); }), false, true},
      {"a negative value", values([](CborArray& a) { a[0] = I(-1); }), false, true},
      {"a text among the values", values([](CborArray& a) { a[0] = T("0"); }), false, true},
      {"one value too many", values([](CborArray& a) { a.push_back(I(0)); }), false, true},
      {"no value", A({}), false, true},
      {"the byte string itself", B(*digest), false, false},
  };
  for (const auto& c : cases) {
    ManifestBuilder m = b;
    m.add("c2pa.actions",
          M({{"actions", A({M({{"action", T("c2pa.opened")},
                               {"parameters", M({{"ingredient", M({{"url", T("self#jumbf=c2pa.assertions/c2pa.ingredient")},
                                                                   {"hash", c.hash}})}})}})})}}));
    // Both claim-level references are computed from the finished manifest and match, so the hash
    // inside the action is the only one that can fail.
    CborValue claim = M({{c.v2 ? "created_assertions" : "assertions", A({m.ref("c2pa.ingredient"), m.ref("c2pa.actions")})},
                         {"alg", T("sha256")}});
    auto r = collect_claim_assertion_refs(m.manifest(), claim, c.v2);
    StatusLists lists;
    DigestCache cache;
    // The strict profile is needed because the default one does not examine v1 claims, and the
    // mismatch cases would then pass unnoticed.
    check_hashed_uri_references(claim, r, c.v2, kStrictProfile, "urn:c2pa:me", {&m.manifest(), 1}, lists, cache);
    EXPECT_EQ(lists.failure.size(), c.mismatch ? 1u : 0u) << c.what << dump(lists.failure);
    if (c.mismatch && !lists.failure.empty()) {
      EXPECT_EQ(lists.failure[0].code, "hashedURI.mismatch") << c.what;
    }
  }
}

TEST(UpdateRules, ChainOutcomes) {
  // The parent link is made of urls without hashes, which is enough here because the chain is
  // followed by label.
  auto update_manifest = [](const std::string& label, const std::string& parent) {
    ManifestBuilder m(label);
    m.add("c2pa.ingredient.v3",
          M({{"relationship", T("parentOf")},
             {"activeManifest", M({{"url", T("self#jumbf=/c2pa/" + parent)}})},
             {"claimSignature", M({{"url", T("self#jumbf=/c2pa/" + parent + "/c2pa.signature")}})}}));
    m.set_claim(M({{"created_assertions", A({m.ref("c2pa.ingredient.v3")})}}));
    return m;
  };
  // The first two manifests name each other as parent and form a loop. The third names a parent
  // that is not in the store.
  ManifestBuilder a = update_manifest("urn:c2pa:a", "urn:c2pa:b");
  ManifestBuilder b = update_manifest("urn:c2pa:b", "urn:c2pa:a");
  ManifestBuilder c = update_manifest("urn:c2pa:c", "urn:c2pa:none");
  // The description UUID of the superbox is what makes a manifest an update.
  for (auto* m : {&a, &b, &c}) {
    // The superbox is a view, so its bytes must outlive the loop. The static list is created once,
    // and its elements stay in place as more are added.
    static std::list<ByteVec> keep;
    // The description box holds the type UUID, one byte of toggles, the label and a terminating
    // zero, in that order.
    ByteVec d = uuid_of("c2um");
    d.push_back(0x03);
    d.insert(d.end(), m->manifest().label.begin(), m->manifest().label.end());
    d.push_back(0);
    auto& bytes = keep.emplace_back(box("jumd", d));
    m->manifest().superbox = Bytes(bytes);
  }
  ASSERT_TRUE(jumbf::is_update_manifest(a.manifest()));
  // The store copies the manifests, so it can be built only after their superboxes are set.
  std::vector<jumbf::Manifest> store{a.manifest(), b.manifest(), c.manifest()};
  auto cycle = walk_update_parent_chain(store[0], store);
  EXPECT_EQ(cycle.kind, UpdateChainKind::Cycle);
  // The label is the one met for the second time: the walk goes from a to b and back to a. For an
  // absent parent it is the label that could not be found.
  EXPECT_EQ(cycle.label, "urn:c2pa:a");
  auto absent = walk_update_parent_chain(store[2], store);
  EXPECT_EQ(absent.kind, UpdateChainKind::ParentAbsent);
  EXPECT_EQ(absent.label, "urn:c2pa:none");

  // An instance suffix does not hide a forbidden label, but a longer name that merely begins the
  // same way, such as c2pa.hash.datastore, is another label.
  EXPECT_TRUE(is_update_forbidden_binding_label("c2pa.hash.data__2"));
  EXPECT_TRUE(is_update_forbidden_binding_label("c2pa.thumbnail.claim.jpeg"));
  EXPECT_FALSE(is_update_forbidden_binding_label("c2pa.hash.datastore"));

  // The carrier span at 10 grows from 100 to 150 bytes, so the later span moves by 50, from 1000
  // to 1050, and keeps its length of 20.
  auto adjusted = adjust_exclusions_for_update_carrier({{10, 100}, {1000, 20}}, {{10, 150}}, 2000);
  ASSERT_TRUE(adjusted.has_value());
  EXPECT_EQ(*adjusted, (std::vector<ExclusionSpan>{{10, 150}, {1050, 20}}));
  // The moved span would end at 1070, beyond the limit of 1060, so no adjusted list is returned.
  EXPECT_FALSE(adjust_exclusions_for_update_carrier({{10, 100}, {1000, 20}}, {{10, 150}}, 1060).has_value());
}

TEST(ClaimChecks, UpdateManifestRules) {
  // Static for the same reason as the list in the chain test: the manifests only view these bytes.
  // It also lets the lambda use the list without capturing it.
  static std::list<ByteVec> keep;
  auto as_update = [](ManifestBuilder& m) {
    ByteVec d = uuid_of("c2um");
    d.push_back(0x03);
    d.insert(d.end(), m.manifest().label.begin(), m.manifest().label.end());
    d.push_back(0);
    m.manifest().superbox = Bytes(keep.emplace_back(box("jumd", d)));
  };
  const std::string uri = "self#jumbf=/c2pa/urn:c2pa:u";
  // The wanted texts are the complete list of update findings. The case with a hard binding also
  // has an absent parent, yet only the forbidden content is expected, so that finding stands in
  // place of the chain's.
  struct Case {
    const char* name;
    bool with_ingredient;
    bool with_binding;
    std::vector<std::string> want;
  } cases[] = {
      {"no parent", false, false, {"update manifest must declare exactly one parentOf ingredient"}},
      {"a hard binding", true, true, {"update manifest contains forbidden content or an incomplete parent link"}},
      {"parent absent", true, false, {"update chain parent manifest 'urn:c2pa:gone' is absent"}},
  };
  for (const auto& c : cases) {
    ManifestBuilder m("urn:c2pa:u");
    CborArray refs;
    if (c.with_ingredient) {
      m.add("c2pa.ingredient.v3",
            M({{"relationship", T("parentOf")},
               {"activeManifest", M({{"url", T("self#jumbf=/c2pa/urn:c2pa:gone")}})},
               {"claimSignature", M({{"url", T("self#jumbf=/c2pa/urn:c2pa:gone/c2pa.signature")}})}}));
      refs.push_back(m.ref("c2pa.ingredient.v3"));
    }
    if (c.with_binding) {
      m.add("c2pa.hash.data", data_hash());
      refs.push_back(m.ref("c2pa.hash.data"));
    }
    CborValue claim = m.claim_v2(refs);
    m.set_claim(claim);
    as_update(m);
    auto r = collect_claim_assertion_refs(m.manifest(), claim, true);
    StatusLists lists;
    DigestCache cache;
    // The return value is true although each case has a failure: rule violations are reported
    // through the lists, so a caller must read those as well.
    EXPECT_TRUE(validate_claim_and_assertions(m.manifest(), {&m.manifest(), 1}, claim, true, r,
                                              formats::AssetFormat::Jpeg, "sig", kDefaultProfile, lists, cache))
        << c.name;
    std::vector<std::string> update_findings;
    // Findings outside the update rules are ignored. The missing hard binding code is collected
    // too, so the exact comparison below also proves that an update manifest without a binding is
    // not reported for lacking one.
    for (const auto& e : lists.failure)
      if (e.code.starts_with("manifest.update") || e.code == "claim.hardBindings.missing") {
        update_findings.push_back(e.explanation);
        EXPECT_EQ(e.url, e.code == "claim.hardBindings.missing" ? "sig" : uri) << c.name;
      }
    EXPECT_EQ(update_findings, c.want) << c.name << "\n" << dump(lists.failure);
  }
}

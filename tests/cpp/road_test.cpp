// The verify road: verdict judgements, store-level reports, manifest report
// assembly, the report's summaries and JSON text, network needs, pipelines.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "jumbf/jumbf.hpp"
#include "validate/manifest_result.hpp"
#include "validate/network_needs.hpp"
#include "documents/manifest_json.hpp"
#include "documents/status_json.hpp"
#include "validate/trust/signer_trust.hpp"
#include "validate/store_driver.hpp"
#include "validate/verdict.hpp"
#include "validate/claim/versions.hpp"
#include "common/options.hpp"
#include "online/online.hpp"
#include "pipeline/pipeline.hpp"
#include "report/report.hpp"
#include "telemetry/telemetry.hpp"
#include "fragment_tree.hpp"
#include "jumbf_fixtures.hpp"

namespace quillmar {
namespace {

using validate::ValidationState;

// Fills only the code and, if given, the details; url and explanation stay empty. Leaving out
// details is not the same as passing a JSON null: absent details leave the member out when the
// entry is written, while a null is written as "details":null.
StatusEntry entry(std::string code, std::optional<Json> details = std::nullopt) {
  return StatusEntry{std::move(code), "", "", std::move(details)};
}

// Keeps the order given and any repeats. Tests below rely on both, for example where caveats come
// out in list order or where findings are looked up by index.
std::vector<StatusEntry> entries(std::initializer_list<const char*> codes) {
  std::vector<StatusEntry> out;
  for (auto c : codes) out.push_back(entry(c));
  return out;
}

// ---- classification, state and verdict ----

TEST(RoadVerdict, CountsAgainstValidityEdges) {
  // One row holds an entry and its answer in two settings: counts_default is held against
  // counts_against_validity, counts_strict against counts_under with the strict column.
  struct Case {
    StatusEntry e;
    bool counts_default;
    bool counts_strict;
  };
  // A hashed URI mismatch is exempt only when external_data is the JSON boolean true. The same
  // word as text leaves the failure counting in both columns, so the check must look at the type
  // and not just at the presence of the member.
  const Json ext_true = {{"external_data", true}};
  const Json ext_text = {{"external_data", "true"}};
  const Case cases[] = {
      {entry("cawg.x509.signature.mismatch"), false, false},
      {entry("com.quillmar.cawg.metadata.invalid"), false, false},
      {entry("cawg.x"), true, true},  // outside the catalogue, whatever its family
      {entry("com.quillmar.cawg.y"), true, true},
      {entry("cawg"), true, true},
      {entry("com.quillmar.cawg"), true, true},
      {entry("Cawg.x509.signature.mismatch"), true, true},  // case matters
      {entry("timeStamp.untrusted"), false, true},
      {entry("timeStamp.untrusted "), true, true},    // trailing character
      {entry("signingCredential.untrusted"), false, false},
      {entry("signingCredential.ocsp.revoked"), true, true},
      {entry("assertion.inaccessible"), false, false},
      {entry("assertion.hashedURI.mismatch"), true, true},
      {entry("assertion.hashedURI.mismatch", ext_true), false, false},
      {entry("assertion.hashedURI.mismatch", ext_text), true, true},
      {entry("assertion.dataHash.mismatch"), true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.e.code);
    EXPECT_EQ(validate::counts_against_validity(c.e), c.counts_default);
    EXPECT_EQ(validate::counts_under(c.e, validate::ExemptionColumn::Strict), c.counts_strict);
  }
  // The version column differs from the strict one for these two.
  EXPECT_FALSE(validate::counts_under(entry("signingCredential.ocsp.skipped"), validate::ExemptionColumn::Version));
  // The table above has this same code exempt under Strict, yet here it counts. The two columns
  // therefore cannot be swapped for one another, though they agree on many codes.
  EXPECT_TRUE(validate::counts_under(entry("assertion.inaccessible"), validate::ExemptionColumn::Version));
  // The CAWG exemption holds in the version column too, so identity findings from the catalogue do
  // not count there either.
  EXPECT_FALSE(validate::counts_under(entry("cawg.ica.invalid_issuer"), validate::ExemptionColumn::Version));
}

// Checks two results drawn from the same lists. compute_validation_state sees only the lists and
// the profile; build_provenance_verdict is also told whether a manifest is present. The "not
// present" row shows the gap: the state is still Trusted, while integrity becomes invalid and
// trust unknown.
TEST(RoadVerdict, StateAndProvenanceVerdictTable) {
  struct Case {
    const char* name;
    std::vector<StatusEntry> success, informational, failure;
    bool present;
    EngineProfile profile;
    ValidationState state;
    // Integrity does not simply follow the state. With timeStamp.untrusted under the strict
    // profile the state is Invalid, but integrity stays "valid" and the problem appears as a
    // caveat. A revoked signer turns both to invalid.
    const char* integrity;
    const char* trust;
    // Order matters here. In the "caveat once at first place" row the failures are taken before
    // the informational entries, so timeStamp.outsideValidity comes first from the failure list,
    // its repeat in the informational list is dropped, and outOfScope ends up last.
    std::vector<std::string> caveats;
  };
  const Case cases[] = {
      {"exempt failures only", {}, {}, entries({"signingCredential.untrusted", "cawg.ica.invalid_issuer"}), true,
       kDefaultProfile, ValidationState::Valid, "valid", "untrusted", {}},
      {"exempt failures, strict", {}, {}, entries({"signingCredential.untrusted", "cawg.ica.invalid_issuer"}), true,
       kStrictProfile, ValidationState::Valid, "valid", "untrusted", {}},
      {"trusted", entries({"signingCredential.trusted"}), {}, entries({"signingCredential.untrusted"}), true,
       kDefaultProfile, ValidationState::Trusted, "valid", "trusted", {}},
      {"untrusted tsa default", {}, {}, entries({"timeStamp.untrusted"}), true, kDefaultProfile,
       ValidationState::Valid, "valid", "untrusted", {"timeStamp.untrusted"}},
      {"untrusted tsa strict", entries({"signingCredential.trusted"}), {}, entries({"timeStamp.untrusted"}), true,
       kStrictProfile, ValidationState::Invalid, "valid", "trusted", {"timeStamp.untrusted"}},
      // A revoked signer makes the manifest invalid in either profile: it is no caveat.
      {"revoked default", entries({"signingCredential.trusted"}), {}, entries({"signingCredential.ocsp.revoked"}),
       true, kDefaultProfile, ValidationState::Invalid, "invalid", "untrusted", {}},
      {"revoked strict", entries({"signingCredential.trusted"}), {}, entries({"signingCredential.ocsp.revoked"}),
       true, kStrictProfile, ValidationState::Invalid, "invalid", "untrusted", {}},
      {"caveat once at first place", {},
       entries({"com.quillmar.conformance.outOfScope", "timeStamp.outsideValidity"}),
       entries({"timeStamp.outsideValidity", "claimSignature.outsideValidity"}), true, kDefaultProfile,
       ValidationState::Valid, "valid", "untrusted",
       {"timeStamp.outsideValidity", "claimSignature.outsideValidity", "com.quillmar.conformance.outOfScope"}},
      {"not present", entries({"signingCredential.trusted"}), {}, {}, false, kDefaultProfile,
       ValidationState::Trusted, "invalid", "unknown", {}},
      {"counting failure", entries({"signingCredential.trusted"}), {}, entries({"assertion.dataHash.mismatch"}), true,
       kDefaultProfile, ValidationState::Invalid, "invalid", "untrusted", {}},
      {"case differs", {}, {}, entries({"TimeStamp.untrusted"}), true, kDefaultProfile, ValidationState::Invalid,
       "invalid", "untrusted", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The three lists have the same type and are filled by position: success, informational,
    // failure. Swapping two of them would still compile and silently change what a row tests.
    StatusLists lists{c.success, c.informational, c.failure};
    EXPECT_EQ(validate::compute_validation_state(lists, c.profile), c.state);
    // The verdict is compared as dumped text, so the member order present, integrity, trust,
    // caveats is checked along with the values, and an extra member would fail the row.
    const Json v = validate::build_provenance_verdict(lists, c.present, c.profile);
    EXPECT_EQ(v.dump(), (Json{{"present", c.present}, {"integrity", c.integrity}, {"trust", c.trust},
                              {"caveats", c.caveats}})
                            .dump());
  }
}

// Checks a failure found in an ingredient, where the question is not only whether it counts but
// which word explains that it does not. The two functions called for a row must agree: a failure
// counts exactly when there is no reason against it.
TEST(RoadVerdict, IngredientFailuresThatCount) {
  // Details with this source mark a failure that the ingredient already recorded. It turns
  // claimSignature.mismatch, which counts without details, into one that does not, even though the
  // code is the same.
  const Json recorded = {{"source", "recorded"}};
  struct Case {
    const char* name;
    StatusEntry failure;
    EngineProfile profile;
    const char* why;  // the word it is not counted for; null where it counts
  };
  const Json external = {{"external_data", true}};
  const Case cases[] = {
      {"exempt in both profiles", entry("signingCredential.untrusted"), kStrictProfile, "not_in_profile"},
      {"a CAWG finding", entry("cawg.ica.invalid_issuer"), kStrictProfile, "not_in_profile"},
      {"only recorded", entry("claimSignature.mismatch", recorded), kDefaultProfile, "recorded_by_ingredient"},
      {"a manifest the store does not carry", entry("ingredient.manifest.missing"), kDefaultProfile, nullptr},
      {"a bad signature", entry("claimSignature.mismatch"), kDefaultProfile, nullptr},
      {"exempt by default only", entry("claimSignature.outsideValidity"), kDefaultProfile, "not_in_profile"},
      {"counts when strict", entry("claimSignature.outsideValidity"), kStrictProfile, nullptr},
      {"over external data", entry("assertion.hashedURI.mismatch", external), kStrictProfile, "external_data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validate::counts_as_ingredient_failure(c.failure, c.profile), c.why == nullptr);
    // The empty last argument means that no lawful absences are known, so the reason can come only
    // from the code, its details and the profile.
    const auto why = validate::why_ingredient_failure_not_counted(c.failure, c.profile, {});
    // A missing reason and a null why both become the empty string, which lets one comparison
    // cover the rows that count and the rows that do not.
    EXPECT_EQ(why ? std::string(not_counted_word(*why)) : "", c.why ? c.why : "");
  }
  // An assertion the active manifest lawfully redacted, or a manifest the
  // store does not hold by right, is gone by right wherever it shows as missing.
  for (const auto& [code, url] :
       {std::pair<const char*, const char*>{"assertion.missing", "self#jumbf=/c2pa/urn:a/c2pa.assertions/x"},
        {"ingredient.manifest.missing", "self#jumbf=/c2pa/urn:b"}}) {
    SCOPED_TRACE(code);
    StatusEntry gone = entry(code);
    gone.url = url;
    // Without a list of lawful absences both codes count in the default profile. This is the
    // baseline that the next checks change by adding URLs only.
    EXPECT_TRUE(validate::counts_as_ingredient_failure(gone, kDefaultProfile));
    EXPECT_FALSE(validate::counts_as_ingredient_failure(gone, kDefaultProfile, {gone.url}));
    // The sets are passed by address, so they have to outlive the calls below. One holds the
    // entry's own URL, the other an unrelated one, and swapping their places shows what each
    // position means.
    const std::set<std::string> by_right = {gone.url}, other = {"self#jumbf=/c2pa/urn:c"};
    // A URL found in the first set is explained as redacted. The same URL in the second set gives
    // AbsentByRight instead, so the order of the two pointers decides the word a reader sees.
    EXPECT_EQ(validate::why_ingredient_failure_not_counted(gone, kDefaultProfile, {&by_right, &other}),
              NotCounted::Redacted);
    EXPECT_EQ(validate::why_ingredient_failure_not_counted(gone, kDefaultProfile, {&other, &by_right}),
              NotCounted::AbsentByRight);
    // With the URL in neither set there is no reason left and the failure counts again: the sets
    // match on the exact URL and do not excuse the code in general.
    EXPECT_EQ(validate::why_ingredient_failure_not_counted(gone, kDefaultProfile, {&other, &other}), std::nullopt);
  }
}

TEST(RoadVerdict, BelievedOnlyWhenPresentValidAndNoIngredientFails) {
  using validate::ValidationState;
  // The members are, in order, code, url, the ingredient's name and the URI of its assertion. The
  // name is what the expected words quote as 'parent'.
  const validate::IngredientFailure forged{"ingredient.manifest.mismatch", "self#jumbf=/c2pa/urn:old", "parent",
                                           "self#jumbf=/c2pa/urn:new/c2pa.assertions/c2pa.ingredient.v3"};
  // This failure is exempt, so it must leave no reason behind. In the row that mixes it with two
  // mismatches only the mismatch code appears, and only once.
  StatusEntry untrusted = entry("signingCredential.untrusted");
  StatusEntry mismatch = entry("claimSignature.mismatch");
  // The explanation of a counting failure becomes the words of its reason, so it is set here to
  // have something to compare.
  mismatch.explanation = "claim signature invalid";
  // This entry is placed in the informational list in the rows below and still keeps the verdict
  // from being ok. It is the case where a reason comes from something other than a failure or the
  // state.
  const StatusEntry alone = entry("com.quillmar.hardBinding.notChecked");
  const std::string kAlone = "com.quillmar.hardBinding.notChecked: a manifest store without its asset: its signatures "
                             "are checked, but it vouches for no bytes here; give the asset with --sidecar";
  struct Case {
    const char* name;
    StatusLists lists;
    bool present;
    // No value means that no state could be given. For a present manifest that alone produces a
    // general.error reason; for an absent one the single reason is claim.missing.
    std::optional<ValidationState> state;
    bool forged_ancestor;
    // Reasons come in a fixed order: counting failures first, then the ingredient failure or the
    // notice about a store without its asset. A verdict with an empty list here must be ok.
    std::vector<std::string> reasons;  // code: words
  };
  const Case cases[] = {
      {"trusted", {}, true, ValidationState::Trusted, false, {}},
      {"valid with a failure that does not count", {{}, {}, {untrusted}}, true, ValidationState::Valid, false, {}},
      {"a forged ancestor under a trusted state", {}, true, ValidationState::Trusted, true,
       {"ingredient.manifest.mismatch: the manifest of ingredient 'parent' fails now as its ingredient did not "
        "record when it was signed"}},
      {"each counting code once", {{}, {}, {untrusted, mismatch, mismatch}}, true, ValidationState::Invalid, true,
       {"claimSignature.mismatch: claim signature invalid",
        "ingredient.manifest.mismatch: the manifest of ingredient 'parent' fails now as its ingredient did not "
        "record when it was signed"}},
      {"no credentials", {}, false, std::nullopt, false,
       {"claim.missing: the asset carries no content credentials"}},
      {"no state", {}, true, std::nullopt, false, {"general.error: the active manifest has no validation state"}},
      // A store read alone vouches for no bytes, whatever its state; a failing one says both.
      {"a store alone", {{}, {alone}, {}}, true, ValidationState::Trusted, false, {kAlone}},
      {"a failing store alone", {{}, {alone}, {mismatch}}, true, ValidationState::Invalid, false,
       {"claimSignature.mismatch: claim signature invalid", kAlone}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The state is handed in and not worked out from the lists, which lets a row pair Trusted with
    // a forged ancestor and show that a good state alone does not make the verdict ok.
    const auto v = validate::judge_verdict(c.lists, c.present, c.state, kDefaultProfile,
                                           c.forged_ancestor ? std::optional(forged) : std::nullopt);
    // This ties the flag to the list: ok must be true exactly when there are no reasons, so a
    // caller can always tell a user why something was turned down.
    EXPECT_EQ(v.ok, c.reasons.empty());
    std::vector<std::string> got;
    for (const auto& r : v.reasons) got.push_back(r.code + ": " + r.words);
    EXPECT_EQ(got, c.reasons);
  }
}

// ---- status objects and conformance evidence ----

TEST(RoadStatusObjects, EntryMemberOrderAndDetails) {
  // An empty url is still written, whereas absent details are left out altogether. The second
  // check has details holding a JSON null, and there the member must appear.
  EXPECT_EQ(documents::status_entry_to_map(StatusEntry{"c", "", "e", std::nullopt}).dump(),
            R"({"code":"c","url":"","explanation":"e"})");
  EXPECT_EQ(documents::status_entry_to_map(StatusEntry{"c", "u", "e", Json(nullptr)}).dump(),
            R"({"code":"c","url":"u","explanation":"e","details":null})");
}

// Entries can be written straight to text or built as a tree first. The two forms must give
// identical bytes once compacted, because a report may hold either.
TEST(RoadStatusObjects, WrittenEntriesAreWhatTheirTreesWrite) {
  // The second entry is chosen for escaping: a quote in the code, a newline in the url, a control
  // byte and a two-byte UTF-8 letter in the explanation, and details with a negative number, a
  // fraction, a text and an empty array.
  const std::vector<StatusEntry> list = {
      {"c", "", "e", std::nullopt},
      {"c\"q", "u\n", "e\x01\xC3\xA9", Json::object({{"n", -5}, {"f", 1.5}, {"s", "x"}, {"a", Json::array()}})},
      {"c", "u", "e", Json(nullptr)},
  };
  const StatusLists lists{list, {}, {list[1]}};
  const Json entries = documents::status_entries_text(list);
  const Json results = documents::status_lists_text(lists);
  // Makes sure that the value really is written text. If it were a tree, the comparisons below
  // would set one tree against another and prove nothing about the text writer.
  ASSERT_TRUE(json_fragment_text(entries));
  ASSERT_TRUE(json_fragment_text(results["activeManifest"]));
  EXPECT_EQ(json_to_compact(entries).value(), json_to_compact(documents::status_entries_to_array(list)).value());
  EXPECT_EQ(json_to_compact(results).value(), json_to_compact(documents::status_lists_to_json(lists)).value());
  // Turns the text form back into a tree, for callers that need to look inside it. It must equal
  // the tree built directly from the same lists.
  EXPECT_EQ(documents::active_manifest_tree(results["activeManifest"]),
            documents::status_lists_to_json(lists)["activeManifest"]);
  EXPECT_TRUE(documents::status_entries_text({}) == json_fragment("[]"));

  // Entries the writer refuses, or whose details nest deep, stay trees.
  Json deep = Json::array();
  // Each pass wraps the value in one more array, so 70 passes around the first empty array give 71
  // levels. That is deeper than the text form accepts.
  for (int i = 0; i < 70; ++i) deep = Json::array({std::move(deep)});
  // Two reasons to fall back to a tree: a byte that is not valid UTF-8, which cannot be written as
  // JSON, and nesting that is valid but too deep for the text form.
  for (const Json& details : {Json(std::string("\xFF")), deep}) {
    const std::vector<StatusEntry> kept = {list[0], {"c", "u", "e", details}};
    const Json tree = documents::status_entries_text(kept);
    // One such entry keeps the whole list a tree, even though list[0] beside it could be written
    // as text. A list is never half text and half tree.
    EXPECT_TRUE(tree.is_array());
    EXPECT_TRUE(documents::status_lists_text({{}, {}, kept})["activeManifest"].is_object());
    const auto text = json_to_compact(tree);
    // Only the array case can be written later. The deep tree compacts normally, while the bad
    // byte is still refused at that point, so falling back to a tree delays the error and does not
    // hide it.
    EXPECT_EQ(text.ok(), details.is_array());
    if (text.ok()) { EXPECT_EQ(text.value(), json_to_compact(documents::status_entries_to_array(kept)).value()); }
  }
}

TEST(RoadStatusObjects, JudgedEntriesSayWhetherTheyCountLast) {
  // A judge gets the list, the index in it and the entry, and returns why the entry does not
  // count, or no value if it does. This one lets only the first failure count, so a mixed-up index
  // or list shows in the output.
  const documents::EntryJudge judge = [](StatusList list, std::size_t index, const StatusEntry&) {
    if (list != StatusList::Failure) return std::optional(NotCounted::NotAFailure);
    return index == 0 ? std::nullopt : std::optional(NotCounted::NotInProfile);
  };
  const std::vector<StatusEntry> list = {{"a", "u", "e", std::nullopt}, {"b", "", "", Json(nullptr)}};
  // The judgement members follow details, even a null one. not_counted is written only beside
  // "counts":false; a counting entry carries no reason.
  const std::string want = R"([{"code":"a","url":"u","explanation":"e","counts":true},)"
                           R"({"code":"b","url":"","explanation":"","details":null,"counts":false,)"
                           R"("not_counted":"not_in_profile"}])";
  EXPECT_EQ(json_to_compact(documents::status_entries_text(list, StatusList::Failure, &judge)).value(), want);
  const Json lists = documents::status_lists_text({{list[0]}, {}, list}, &judge);
  // The judge is asked about the success list too, where its first branch answers. The fragment
  // has to be made into a tree before it can be indexed.
  EXPECT_EQ(fragment_tree(lists["activeManifest"])["success"][0]["not_counted"], "not_a_failure");
  // The tree kept for details the text cannot hold carries the same judgement, in the same place.
  Json deep = Json::array();
  for (int i = 0; i < 70; ++i) deep = Json::array({std::move(deep)});
  // The deep details force the tree form for the same two kinds of entries, so both writers are
  // held to the same member order with a judge in place.
  const Json tree = documents::status_entries_text({list[0], {"b", "", "", deep}}, StatusList::Failure, &judge);
  ASSERT_TRUE(tree.is_array());
  EXPECT_EQ(json_to_compact(tree[0]).value(), R"({"code":"a","url":"u","explanation":"e","counts":true})");
  // Collects the keys in stored order. Comparing the values alone would not notice if the
  // judgement moved ahead of details.
  std::vector<std::string> keys;
  for (auto it = tree[1].begin(); it != tree[1].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"code", "url", "explanation", "details", "counts", "not_counted"}));

  // A delta's failure counts unless the walk said why not; its other entries never count.
  documents::IngredientDelta delta{"i", {{list[0]}, {}, list}, {std::nullopt, NotCounted::RecordedByIngredient}};
  const Json judged = documents::ingredient_delta_to_json(delta, true)["validationDeltas"];
  EXPECT_EQ(judged["success"][0]["not_counted"], "not_a_failure");
  EXPECT_EQ(judged["failure"][0]["counts"], true);
  EXPECT_EQ(judged["failure"][1]["not_counted"], "recorded_by_ingredient");
  // With the reasons gone, index 1 has no partner in that vector. A missing reason is read as
  // counting, so a failure nobody explained is never excused by accident.
  delta.failure_not_counted.clear();
  EXPECT_EQ(documents::ingredient_delta_to_json(delta, true)["validationDeltas"]["failure"][1]["counts"], true);
  // Without the second argument the delta is written with no judgement at all, so the counts
  // member is absent and not false.
  EXPECT_FALSE(documents::ingredient_delta_to_json(delta)["validationDeltas"]["failure"][0].contains("counts"));
}

TEST(RoadStatusObjects, ConformanceEvidence) {
  const std::string uri = "self#jumbf=/c2pa/m/c2pa.signature";
  // Two failures are given at the start, so whatever the check adds must be found at index 2 and
  // after it.
  StatusLists strict{{}, entries({"signingCredential.ocsp.unknown"}), entries({"signingCredential.ocsp.revoked",
                                                                               "signingCredential.ocsp.skipped"})};
  validate::check_conformance_evidence(strict, true, uri);
  // Two given plus two added makes four. The revocation finding comes before the time stamp
  // finding, and both are appended, leaving the earlier failures where they were.
  ASSERT_EQ(strict.failure.size(), 4u);
  EXPECT_EQ(strict.failure[2].code, sc::kQmConformanceRevocationInformationMissing);
  EXPECT_EQ(strict.failure[2].url, uri);
  EXPECT_EQ(strict.failure[3].code, sc::kQmConformanceTrustedTimeStampMissing);

  // A skipped entry counts only in the informational list; a trusted stamp satisfies the second rule.
  StatusLists only_failure{entries({"timeStamp.trusted"}), {}, entries({"signingCredential.ocsp.skipped"})};
  validate::check_conformance_evidence(only_failure, true, uri);
  // The size stays at the one failure given: a skipped entry among the failures brings no
  // revocation finding, and timeStamp.trusted among the successes keeps the time stamp finding
  // away.
  EXPECT_EQ(only_failure.failure.size(), 1u);

  StatusLists core{};
  // With the flag false neither rule is applied, so even lists without any evidence stay empty.
  validate::check_conformance_evidence(core, false, uri);
  EXPECT_TRUE(core.failure.empty());
}

TEST(RoadStatusObjects, IngredientDeltasWrittenOnlyWhenThereAreAny) {
  documents::IngredientDelta delta{"self#jumbf=/c2pa/m/c2pa.assertions/c2pa.ingredient.v3", {}, {}};
  delta.validation_deltas.failure.push_back(StatusEntry{"x", "y", "z", std::nullopt});
  // A store failure is used here as a quick way to get a complete result; its own code does not
  // matter to the deltas being tested.
  auto r = validate::report_store_failure(sc::kGeneralError, "x", kDefaultProfile);
  // The member is left out when there are no deltas, not written as an empty array, so readers
  // have to allow for its absence.
  EXPECT_FALSE(validate::build_manifest_report(r)["validation_results"].contains("ingredientDeltas"));
  r.report.ingredient_deltas.push_back(delta);
  // The delta has no reasons attached, so its only failure is written with "counts":true. The
  // empty success and informational lists are still written out.
  EXPECT_EQ(validate::build_manifest_report(r)["validation_results"]["ingredientDeltas"].dump(),
            R"([{"ingredientAssertionURI":"self#jumbf=/c2pa/m/c2pa.assertions/c2pa.ingredient.v3",)"
            R"("validationDeltas":{"success":[],"informational":[],"failure":[{"code":"x","url":"y","explanation":"z",)"
            R"("counts":true}]}}])");
}

// ---- network needs ----

TEST(RoadNetworkNeeds, RepeatsAndCapAndJson) {
  // Six needs go in and five stay, because an exact repeat is dropped. The two OCSP needs differ
  // only in the assertion label, and the last two hold the same texts under different kinds; both
  // pairs must survive.
  validate::NetworkNeeds needs;
  validate::record_network_need(needs, validate::RemoteManifestNeed{"https://a/m"});
  validate::record_network_need(needs, validate::RemoteManifestNeed{"https://a/m"});
  validate::record_network_need(needs, validate::OcspNeed{"http://o", {1, 2}, "ab", std::nullopt});
  validate::record_network_need(needs, validate::OcspNeed{"http://o", {1, 2}, "ab", std::string("cawg.identity")});
  validate::record_network_need(needs, validate::DidDocumentNeed{"x", "y"});
  validate::record_network_need(needs, validate::ExternalDataNeed{"x", "y"});
  ASSERT_EQ(needs.size(), 5u);
  // The label decides the purpose: without one the need belongs to the claim signer, with one to
  // the CAWG identity, and only then is the label written. The certificate appears as its digest
  // text; the raw bytes are not written.
  EXPECT_EQ(validate::network_need_to_json(needs[1]).dump(),
            R"({"kind":"ocsp","purpose":"claim_signer","responder_url":"http://o","certificate_sha256":"ab"})");
  EXPECT_EQ(validate::network_need_to_json(needs[2]).dump(),
            R"({"kind":"ocsp","purpose":"cawg_identity","responder_url":"http://o","certificate_sha256":"ab",)"
            R"("assertion_label":"cawg.identity"})");
  EXPECT_EQ(validate::network_need_to_json(needs[4]).dump(),
            R"({"kind":"external_data","uri":"x","assertion_label":"y"})");

  // Five places are taken, so the texts 0 to 58 fill the next 59 and reach the cap of 64. Needs 59
  // to 99 are dropped; a later need never pushes out an earlier one.
  for (int i = 0; i < 100; ++i) validate::record_network_need(needs, validate::RemoteManifestNeed{std::to_string(i)});
  ASSERT_EQ(needs.size(), validate::kMaxNetworkNeeds);
  EXPECT_EQ(std::get<validate::RemoteManifestNeed>(needs.back()).uri, "58");
}

// ---- store-level reports ----

TEST(RoadStoreReports, NoManifestByProfile) {
  // The last argument says whether a store was found at all. Without one, the default profile
  // treats the missing manifest as a plain fact: no state, no failure, and the word "None" in the
  // report.
  auto def = validate::report_no_manifest("no C2PA manifest found", kDefaultProfile, false);
  EXPECT_FALSE(validate::validation_state_of(def).has_value());
  EXPECT_EQ(json_to_compact(validate::build_manifest_report(def)).value(),
            R"({"active_manifest":null,"manifests":{},"validation_status":[],)"
            R"("validation_results":{"activeManifest":{"success":[],"informational":[],"failure":[]}},)"
            R"("validation_state":"None","provenance_verdict":{"present":false,"integrity":"invalid",)"
            R"("trust":"unknown","caveats":[]}})");

  // The strict profile turns the same situation into a failure with claim.missing, so the state
  // becomes Invalid although nothing was there to check.
  auto strict = validate::report_no_manifest("no C2PA manifest found", kStrictProfile, false);
  EXPECT_EQ(validate::validation_state_of(strict), ValidationState::Invalid);
  ASSERT_EQ(strict.status.failure.size(), 1u);
  EXPECT_EQ(strict.status.failure[0].code, "claim.missing");
  EXPECT_EQ(validate::build_manifest_report(strict)["validation_state"], "Invalid");

  // Adds a finding to a finished result. It has to run before the report is built, since the
  // caveat below is drawn from the informational list at that point.
  validate::report_out_of_scope(strict, "image/x-foo");
  EXPECT_EQ(strict.status.informational.at(0).explanation,
            "format image/x-foo is outside the certified conformance scope");
  const Json written = validate::build_manifest_report(strict);
  EXPECT_EQ(written["provenance_verdict"]["caveats"].dump(), R"(["com.quillmar.conformance.outOfScope"])");
  // An Invalid state does not imply presence: the strict report still says that there was no
  // manifest.
  EXPECT_EQ(written["provenance_verdict"]["present"], false);
  EXPECT_FALSE(written.contains("engine_profile"));

  // An empty store found counts as present even in the default profile.
  auto empty = validate::report_no_manifest("manifest store contained no manifests", kDefaultProfile, true);
  EXPECT_EQ(validate::validation_state_of(empty), ValidationState::Invalid);
}

// Checks which code and URL a parse error leads to. The URL is as exact as the error allows: the
// manifest's own for a failed decompression, the signature box for a missing signature, and
// otherwise the store as a whole.
TEST(RoadStoreReports, ParseErrorMapping) {
  using jumbf::JumbfError;
  struct Case {
    JumbfError error;
    const char* code;
    const char* url;
  };
  const Case cases[] = {
      {JumbfError::compressed_invalid("urn:m", JumbfError::brotli_failed()), "manifest.compressed.invalid",
       "self#jumbf=/c2pa/urn:m"},
      {JumbfError::expected_label("x", "c2pa.signature"), "claimSignature.missing", "self#jumbf=/c2pa/c2pa.signature"},
      {JumbfError::expected_label("x", "c2pa.assertions"), "claim.malformed", "self#jumbf=/c2pa"},
      {JumbfError::ambiguous_label("x"), "claim.malformed", "self#jumbf=/c2pa"},
      {JumbfError::invalid_structure("x"), "claim.malformed", "self#jumbf=/c2pa"},
      {JumbfError::truncated_header(3), "general.error", "self#jumbf=/c2pa"},
  };
  // The parse error is handed in ready made, so these bytes are not parsed here. They matter only
  // for the digest in the report, which is the SHA-256 of 01 02 03 in every row.
  const std::vector<std::uint8_t> store = {1, 2, 3};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto r = validate::report_store_parse_error(c.error, store, kDefaultProfile);
    ASSERT_EQ(r.status.failure.size(), 1u);
    EXPECT_EQ(r.status.failure[0].code, c.code);
    EXPECT_EQ(r.status.failure[0].url, c.url);
    // The error's display text is carried over as the explanation, so a change to that wording
    // reaches the report as well.
    EXPECT_EQ(r.status.failure[0].explanation, c.error.display());
    const Json m = validate::build_manifest_report(r);
    // Gathers the keys as they are stored. Json keeps the order of insertion, so this checks the
    // layout of the report and not just which members it has.
    std::vector<std::string> keys;
    for (auto it = m.begin(); it != m.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"active_manifest", "manifests", "validation_status",
                                              "validation_results", "validation_state", "provenance_verdict",
                                              "engine_profile", "manifest_store_sha256"}));
    EXPECT_EQ(m["manifest_store_sha256"], "039058c6f2c0cb492c533b0a4d14ef77cc0f78abccced5287d84a1a2011cfb81");
    EXPECT_EQ(m["engine_profile"].dump(),
              R"({"spec_version":"2.4","operating_mode":"regular","compliance_level":"core-spec"})");
  }
}

// Findings added after the result was made must still show in the report. That works only if the
// report's parts are drawn from the result when build_manifest_report runs and not stored earlier.
TEST(RoadStoreReports, LateFindingsReachEveryPartOfTheReport) {
  auto r = validate::report_store_failure(sc::kGeneralError, "x", kDefaultProfile);
  documents::IngredientDelta delta{"self#jumbf=/c2pa/m/c2pa.assertions/c2pa.ingredient.v3", {}, {}};
  r.report.ingredient_deltas.push_back(delta);
  r.report.ingredient_failure = validate::IngredientFailure{"c", "u", "i", "iu"};
  validate::report_out_of_scope(r, "image/jpeg");
  const Json m = validate::build_manifest_report(r);
  EXPECT_EQ(m["validation_results"]["ingredientDeltas"].size(), 1u);
  // The store failure gives integrity and trust, the late out-of-scope finding gives the caveat,
  // and the ingredient failure is written as a last member that is present only when there is one.
  EXPECT_EQ(m["provenance_verdict"].dump(),
            R"({"present":true,"integrity":"invalid","trust":"untrusted",)"
            R"("caveats":["com.quillmar.conformance.outOfScope"],)"
            R"("ingredient_failure":{"code":"c","url":"u","ingredient":"i","ingredient_uri":"iu"}})");
  EXPECT_EQ(fragment_tree(m["validation_results"]["activeManifest"])["informational"].size(), 1u);
  // Late findings must not move members around: validation_results keeps its fourth place, after
  // active_manifest, manifests and validation_status.
  EXPECT_EQ(std::next(m.begin(), 3).key(), "validation_results");
}

// ---- manifest report ----

// A manifest record borrowing from `bytes` (kept alive by the caller).
jumbf::Manifest manifest_with(std::string label, std::vector<std::pair<std::string, const ByteVec*>> contents) {
  jumbf::Manifest m;
  m.label = std::move(label);
  // The contents come as pointers so that each view refers to the caller's buffer. Passing byte
  // vectors by value would leave the views pointing into a parameter that is destroyed on return.
  for (auto& [l, b] : contents) {
    m.contents.push_back({l, Bytes(*b)});
  }
  return m;
}

TEST(RoadManifestReport, AssertionDataDecodingAndDeclaredLabels) {
  const ByteVec good = {0xA1, 0x61, 'a', 0x01};         // {"a": 1}
  const ByteVec trailing = {0xA1, 0x61, 'a', 0x01, 0x00};  // one stray byte
  // The map header promises one pair and the text header one letter, but the bytes end there, so
  // decoding fails partway.
  const ByteVec truncated = {0xA1, 0x61};
  auto m = manifest_with("urn:m", {{"x.good", &good}, {"x.trailing", &trailing}, {"x.truncated", &truncated}});
  // The budget is passed by reference and counts down as values are decoded, so calls that share
  // the variable also share what is left of it.
  std::uint64_t budget = validate::kReportNodeBudget;
  Json all = documents::build_manifest_json(m, nullptr, false, nullptr, {}, std::nullopt, budget, {});
  const std::string assertions = json_to_compact(all["assertions"]).value();
  // Contents that cannot be decoded cleanly keep their place and label with empty data. One stray
  // byte after a complete value is enough for that, so x.trailing does not show the part that did
  // decode.
  EXPECT_EQ(assertions,
            R"([{"label":"x.good","data":{"a":1}},{"label":"x.trailing","data":{}},{"label":"x.truncated","data":{}}])");
  EXPECT_EQ(json_to_compact(all).value(), R"({"claim_generator_info":[],"title":"","instance_id":"","assertions":)" +
                                              assertions + R"(,"signature_info":{},"claim_version":2})");
  // Only shows that decoding was charged at all; the exact cost per node is checked in the budget
  // tests further down.
  EXPECT_LT(budget, validate::kReportNodeBudget);

  // A null pointer means that no filter applies, while a set lists only the labels it holds. An
  // empty set therefore lists nothing, which is the opposite of passing null.
  const std::unordered_set<std::string> declared = {"x.trailing"};
  Json some = documents::build_manifest_json(m, nullptr, false, &declared, {}, std::nullopt, budget, {});
  ASSERT_EQ(some["assertions"].size(), 1u);
  EXPECT_EQ(some["assertions"][0]["label"], "x.trailing");
  const std::unordered_set<std::string> none;
  EXPECT_TRUE(
      documents::build_manifest_json(m, nullptr, false, &none, {}, std::nullopt, budget, {})["assertions"].empty());
}

// A thumbnail of `size` bytes between two CBOR assertions, as the store reader records them.
struct ThumbnailBetween {
  // The format box needs an explicit length because its text starts with a zero byte: one zero,
  // ten letters and one zero make 12. The manifest's views point into this object's own members,
  // so they are declared before it, and a copied object would still refer to the first one's
  // bytes.
  explicit ThumbnailBetween(std::size_t size)
      : thumb(jf::superbox(
            jumbf::kUuidEmbeddedFile, "c2pa.thumbnail.claim.jpeg",
            {jf::box("bfdb", std::string_view("\0image/jpeg\0", 12)), jf::box("bidb", ByteVec(size, 'a'))})) {
    m.label = "urn:m";
    // Drops the outer box header of eight bytes, length and type, leaving the payload. The
    // thumbnail is listed among the assertions but not among the contents below, so its place in
    // the middle can come only from this list.
    m.assertions = {{"a.one", {}}, {"c2pa.thumbnail.claim.jpeg", Bytes(thumb).subspan(8)}, {"b.two", {}}};
    m.contents = {{"a.one", Bytes(good)}, {"b.two", Bytes(good)}};
  }
  const ByteVec good = {0xA1, 0x61, 'a', 0x01};
  const ByteVec thumb;
  jumbf::Manifest m;
};

TEST(RoadManifestReport, FilesKeptWholeAreListedInPlaceAndTheirBytesOnlyOnRequest) {
  const ThumbnailBetween three(3);
  std::uint64_t budget = validate::kReportNodeBudget;
  // Size and digest describe the file's bytes alone, here "aaa", and not the boxes around them.
  // The text stops before the value of data so that it can be finished with null below.
  const std::string entry = R"({"label":"c2pa.thumbnail.claim.jpeg","format":"image/jpeg","size":3,)"
                            R"("sha256":"9834876dcfb05cb167a5c24953eba58c4ac89b1adf57f28f2f9d09af107ee8f0","data":)";
  const std::string one = R"({"label":"a.one","data":{"a":1}})", two = R"({"label":"b.two","data":{"a":1}})";
  EXPECT_EQ(json_to_compact(documents::build_manifest_json(three.m, nullptr, false, nullptr, {}, std::nullopt, budget,
                                                           {})["assertions"])
                .value(),
            "[" + one + "," + entry + "null}," + two + "]");
  // The first member of the options asks for file bytes. "aaa" becomes YWFh in base64; without the
  // request the same entry has null there.
  EXPECT_EQ(documents::build_manifest_json(three.m, nullptr, false, nullptr, {}, std::nullopt, budget,
                                           {true, {}})["assertions"][1]["data"],
            "YWFh");
  // The filter applies to kept files too: the thumbnail is not declared, so only the two CBOR
  // assertions remain even with the bytes requested.
  const std::unordered_set<std::string> declared = {"a.one", "b.two"};
  EXPECT_EQ(documents::build_manifest_json(three.m, nullptr, false, &declared, {}, std::nullopt, budget,
                                           {true, {}})["assertions"]
                .size(),
            2u);

  // The base64 text, quotes included, is held to one assertion's echo bound: 786,429 bytes give the
  // longest text within it, one more is left out.
  for (const std::size_t size : {786429, 786430}) {
    SCOPED_TRACE(size);
    const ThumbnailBetween big(size);
    const Json data = documents::build_manifest_json(big.m, nullptr, false, nullptr, {}, std::nullopt, budget,
                                                     {true, {}})["assertions"][1]["data"];
    if (size == 786429) {
      ASSERT_TRUE(data.is_string());
      // The text falls two short of the bound and cannot come closer, because base64 grows in
      // steps of four characters.
      EXPECT_EQ(data.get<std::string>().size() + 2, documents::kAssertionEchoBytes - 2);
    } else {
      // The file box is the last one in the superbox, so the final bytes of the whole are exactly
      // the file. The marker is built from those bytes, without the headers before them.
      EXPECT_EQ(data, documents::assertion_echo_marker(Bytes(big.thumb).subspan(big.thumb.size() - size)));
    }
  }
}

TEST(RoadManifestReport, FilesKeptWholeShareTheDocumentsEchoBound) {
  // Eight of the longest base64 texts within one assertion's bound fit the document's; the ninth does not.
  const ByteVec thumb = jf::superbox(jumbf::kUuidEmbeddedFile, "t",
                                     {jf::box("bfdb", std::string_view("\0image/jpeg\0", 12)),
                                      jf::box("bidb", ByteVec(786429, 'a'))});
  jumbf::Manifest m;
  // The nine entries view the same buffer, which keeps memory low, yet each one is charged in
  // full: eight texts with their quotes already come to 8,388,592 bytes.
  for (int i = 0; i < 9; ++i) m.assertions.push_back({"t" + std::to_string(i), Bytes(thumb).subspan(8)});
  std::uint64_t budget = validate::kReportNodeBudget;
  const Json listed =
      documents::build_manifest_json(m, nullptr, false, nullptr, {}, std::nullopt, budget, {true, {}})["assertions"];
  // The ninth entry is still listed. Only its data gives way to a marker, so a reader can tell
  // that something was left out and where.
  ASSERT_EQ(listed.size(), 9u);
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(listed[i]["data"].is_string()) << i;
  EXPECT_EQ(listed[8]["data"]["_quillmar_omitted"], documents::kAssertionEchoOmitted);
}

// A COSE_Sign1 whose unprotected x5chain holds `chain`; nothing else of it is read here.
ByteVec cose_with_chain(const std::vector<ByteVec>& chain) {
  // The tag 18 and the header label 33 are those that COSE assigns to a single-signer message and
  // to x5chain. The protected header holds an empty map and the signature is two filler bytes, so
  // this message could not pass a signature check.
  cbor::CborArray certificates;
  for (const auto& der : chain) certificates.push_back(cbor::CborValue::bytes(der));
  const cbor::CborValue cose = cbor::CborValue::tag(
      18, cbor::CborValue::array(
              {cbor::CborValue::bytes({0xA0}),
               cbor::CborValue::map({{cbor::CborValue::integer(33), cbor::CborValue::array(std::move(certificates))}}),
               cbor::CborValue::null(), cbor::CborValue::bytes({1, 2})}));
  ByteVec out;
  // EXPECT is used because the function returns a value; the ASSERT macros return without one and
  // compile only in void functions.
  EXPECT_TRUE(cbor::encode_cbor_value(out, cose, cbor::EncodeMode::Definite).ok());
  return out;
}

TEST(RoadManifestReport, SignerChainsComeWithTheResourcesWithinTheEchoBound) {
  // Two byte strings of different length, so the base64 below shows both kinds of ending and the
  // order of the chain.
  const std::vector<ByteVec> chain = {ByteVec{0x30, 0x03, 1, 2, 3}, ByteVec{0x30, 0x00}};
  const ByteVec signature = cose_with_chain(chain);
  jumbf::Manifest m;
  std::uint64_t budget = validate::kReportNodeBudget;
  // The budget is captured by reference and shared by the calls; it is large enough here that only
  // the resources flag changes the outcome.
  auto info = [&](const jumbf::Manifest& of, bool resources) {
    return documents::build_manifest_json(of, nullptr, false, nullptr, chain, Bytes(signature), budget,
                                          {resources, {}})["signature_info"];
  };
  EXPECT_FALSE(info(m, false).contains("certificates"));
  // The five bytes 30 03 01 02 03 become MAMBAgM= and the two bytes 30 00 become MAA=. They are
  // written one text per certificate, in chain order.
  EXPECT_EQ(info(m, true)["certificates"].dump(), R"(["MAMBAgM=","MAA="])");

  // Seven of the longest thumbnails leave too little room of the document's bound for the active
  // manifest's chain of 786,000 bytes and another manifest's chain after it.
  const ByteVec thumb =
      jf::superbox(jumbf::kUuidEmbeddedFile, "t",
                   {jf::box("bfdb", std::string_view("\0image/jpeg\0", 12)), jf::box("bidb", ByteVec(786429, 'a'))});
  for (int i = 0; i < 7; ++i) m.assertions.push_back({"t" + std::to_string(i), Bytes(thumb).subspan(8)});
  // 786,000 bytes become 1,048,000 base64 characters. After seven thumbnails of 1,048,574 with
  // their quotes this still fits, which is why the active manifest keeps its chain as an array.
  const std::vector<ByteVec> long_chain = {ByteVec(786000, 0x30)};
  const ByteVec long_signature = cose_with_chain(long_chain);
  Json report = {{"manifests", Json::object()}};
  report["manifests"]["urn:active"] =
      documents::build_manifest_json(m, nullptr, false, nullptr, long_chain, Bytes(long_signature), budget, {true, {}});
  EXPECT_TRUE(report["manifests"]["urn:active"]["signature_info"]["certificates"].is_array());
  // This chain is small, about 1,336 characters, so it would fit easily alone. It is refused only
  // because of what the active manifest has already used.
  const ByteVec other_signature = cose_with_chain({ByteVec(1000, 0x30)});
  jumbf::Manifest other;
  other.label = "urn:other";
  other.signature_cbor = Bytes(other_signature);
  // The active manifest is already in the map when the others are added. What it echoed counts
  // against the same document-wide bound, so the order of these two steps matters.
  documents::build_manifests_json(report["manifests"], {other}, "urn:active", budget, true);
  EXPECT_EQ(report["manifests"]["urn:other"]["signature_info"]["certificates"].dump(),
            R"({"_quillmar_omitted":"certificate chain exceeds the report's echo bound"})");
}

TEST(RoadManifestReport, BudgetOmitsLaterContentsAndClaims) {
  // Two arrays of 10 integers: 11 nodes each.
  ByteVec big = {0x8A};
  for (int i = 0; i < 10; ++i) big.push_back(0x01);
  // A map with one pair: an eight-letter key dc:title and the one-letter text T. It serves to show
  // whether the claim was decoded.
  const ByteVec claim = {0xA1, 0x68, 'd', 'c', ':', 't', 'i', 't', 'l', 'e', 0x61, 'T'};
  auto active = manifest_with("urn:active", {{"a.one", &big}, {"a.two", &big}});
  auto other = manifest_with("urn:other", {});
  other.claim_cbor = Bytes(claim);
  auto dup = manifest_with("urn:other", {{"a.one", &big}});

  // The first array takes 11 of the 15 nodes and leaves 4, too few for the second array's 11. The
  // value is then left out whole and not cut short.
  std::uint64_t budget = 15;
  Json report = {{"manifests", Json::object()}};
  report["manifests"]["urn:active"] =
      documents::build_manifest_json(active, nullptr, false, nullptr, {}, std::nullopt, budget, {});
  EXPECT_EQ(report["manifests"]["urn:active"]["assertions"][1]["data"].dump(),
            R"({"_quillmar_omitted":"decoded assertion report node budget exceeded"})");
  // The 4 nodes left over are gone as well: running out sets the budget to zero, so whatever comes
  // later is also omitted, even if it is small.
  EXPECT_EQ(budget, 0u);
  // The list repeats the label urn:other and includes the active manifest again. Neither may be
  // written a second time, and for a repeated label the first one is kept, the one with the claim.
  documents::build_manifests_json(report["manifests"], {other, dup, active}, "urn:active", budget, false);
  ASSERT_EQ(report["manifests"].size(), 2u);  // the repeated label is described once
  EXPECT_EQ(report["manifests"]["urn:other"]["claim_generator_info"].dump(),
            R"([{"_quillmar_omitted":"decoded claim report node budget exceeded"}])");
  // The title is empty because the claim was never decoded, not because it has none. The marker in
  // claim_generator_info is what tells the two apart.
  EXPECT_EQ(report["manifests"]["urn:other"]["title"], "");

  // Repeats the call with a full budget to prove the point: the same claim now gives its title,
  // and an empty generator list takes the place of the marker.
  budget = validate::kReportNodeBudget;
  Json fresh = {{"manifests", Json::object()}};
  documents::build_manifests_json(fresh["manifests"], {other}, "urn:active", budget, false);
  EXPECT_EQ(fresh["manifests"]["urn:other"]["title"], "T");
  EXPECT_EQ(fresh["manifests"]["urn:other"]["claim_generator_info"].dump(), "[]");
}

// A value the checks already decoded stands in for decoding the same bytes
// again: the echo and the budget left are what decoding gives, at every budget.
TEST(RoadManifestReport, PriorDecodeEchoesAndSpendsWhatDecodingDoes) {
  // A map key is charged as a node of its own, so the array, the map, "a", 1 and the text come to
  // five.
  const ByteVec one = {0x82, 0xA1, 0x61, 'a', 0x01, 0x63, 'x', '"', 'y'};  // [{"a": 1}, "x\"y"]: 5 nodes
  const ByteVec two = {0x83, 0x01, 0x02, 0x03};                             // [1, 2, 3]: 4 nodes
  const ByteVec copy_of_two = two;
  auto m = manifest_with("urn:m", {{"a.one", &one}, {"a.two", &two}});
  // Decodes with a budget of 100 and takes what was spent as the node count, so the counts given
  // later come from the decoder itself and not from hand counting.
  auto decoded = [](const ByteVec& bytes) {
    cbor::CborDecoder d(Bytes(bytes), 100);
    auto v = cbor::decode_cbor_value(d, 0);
    EXPECT_TRUE(v.ok());
    return std::make_pair(std::move(v).value(), 100 - d.budget);
  };
  auto [one_value, one_nodes] = decoded(one);
  auto [two_value, two_nodes] = decoded(two);
  ASSERT_EQ(one_nodes, 5u);
  // Each record pairs a view of the content with a pointer to its decoded value and the nodes that
  // cost. The values must stay alive while the record is used.
  const std::vector<documents::PriorDecode> prior = {{Bytes(one), &one_value, one_nodes},
                                                     {Bytes(two), &two_value, two_nodes}};
  // Equal bytes elsewhere are not the content: the second is decoded again.
  const std::vector<documents::PriorDecode> elsewhere = {{Bytes(copy_of_two), &two_value, two_nodes}};
  // The budgets sit around the costs of 5 and 4: 4 is too little for the first value, 5 pays for
  // it exactly, 8 is one short of both, and 9 pays for both with nothing left.
  for (std::uint64_t start : {0, 4, 5, 6, 8, 9, 10, 100}) {
    SCOPED_TRACE(start);
    std::uint64_t decoding = start;
    const std::string expected =
        documents::build_manifest_json(m, nullptr, false, nullptr, {}, std::nullopt, decoding, {}).dump();
    // With the first list neither content needs decoding again; with the second, both do, because
    // equal bytes at another place are not taken as a match. The output must not tell which way
    // was used.
    for (const auto* given : {&prior, &elsewhere}) {
      std::uint64_t budget = start;
      EXPECT_EQ(documents::build_manifest_json(m, nullptr, false, nullptr, {}, std::nullopt, budget, {}, *given).dump(),
                expected);
      // The remaining budget must match too. Reusing a value for free would leave more for later
      // contents and make the report depend on what had been decoded before.
      EXPECT_EQ(budget, decoding);
    }
  }
}

TEST(RoadManifestReport, FinishClearsVersionVerdictOnlyWhereFailuresCount) {
  auto m = manifest_with("urn:m", {});
  // Starts with a version already decided. Finishing may withdraw it, and the test shows when.
  validate::VersionVerdict vv;
  vv.validated_under = 5;
  for (EngineProfile profile : {kDefaultProfile, kStrictProfile}) {
    SCOPED_TRACE(profile);
    // This code is exempt in the default profile and counts in the strict one, so the same lists
    // leave the version standing in one pass and clear it in the other.
    StatusLists lists{{}, {}, entries({"timeStamp.untrusted"})};
    std::uint64_t budget = validate::kReportNodeBudget;
    auto r = validate::finish_manifest_result("urn:m", m, nullptr, nullptr, {}, std::nullopt, lists, {}, &vv, profile,
                                              budget, {});
    const Json report = validate::build_manifest_report(r);
    std::vector<std::string> keys;
    for (auto it = report.begin(); it != report.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"active_manifest", "manifests", "validation_status",
                                              "validation_results", "validation_state", "provenance_verdict",
                                              "version_verdict"}));
    const Json verdict = fragment_tree(report["version_verdict"]);
    ASSERT_TRUE(verdict.is_object()) << verdict;
    if (profile == kStrictProfile) {
      // The verdict object remains in the report; only validated_under turns to null when a
      // failure counts.
      EXPECT_TRUE(verdict["validated_under"].is_null());
      EXPECT_EQ(report["validation_state"], "Invalid");
    } else {
      EXPECT_EQ(verdict["validated_under"], "2.4");
      EXPECT_EQ(report["validation_state"], "Valid");
    }
    // The failure is listed under both profiles. The profile changes what it means for the state,
    // not whether it is reported.
    EXPECT_EQ(fragment_tree(report["validation_status"]).size(), 1u);
  }
}

// ---- the report ----

validate::ManifestValidationResult result_with(StatusLists lists, bool present = true) {
  // Fills in only the status and the presence flag; the rest of the result keeps its defaults, so
  // a test that cares about has_state sets it itself.
  validate::ManifestValidationResult r;
  r.status = std::move(lists);
  r.report.present = present;
  return r;
}

TEST(RoadReport, SummariesFromCodes) {
  // Only the source online_ocsp is reported as online. Any other source in these rows, or none at
  // all, is described as embedded.
  const Json online = {{"source", "online_ocsp"}};
  const Json stapled = {{"source", "embedded"}};
  struct Case {
    const char* name;
    StatusLists lists;
    // The label names the trust material and is repeated as the basis. With "none" the trust
    // status stays not_evaluated whatever the codes say, as in the row with both a trusted and a
    // revoked code.
    const char* label;
    // Where codes disagree the precedence differs by column. Revoked beats not revoked and an
    // invalid segment beats a matching hash, but a validated signature beats a mismatch. A
    // malformed box hash reads as a mismatch, while a malformed data hash stays unknown.
    const char* trust, *rev_status, *rev_source, *responder, *signature, *binding;
  };
  const Case cases[] = {
      {"nothing", {}, "bundled_static_material", "not_evaluated", "not_checked", "none", "not_applicable", "unknown",
       "unknown"},
      {"trusted but revoked", {entries({"signingCredential.trusted"}), {}, entries({"signingCredential.ocsp.revoked"})},
       "bundled_static_material", "not_valid_for_supplied_material", "revoked", "embedded_ocsp", "valid", "unknown",
       "unknown"},
      {"revoked without basis",
       {entries({"signingCredential.trusted"}), {}, entries({"signingCredential.ocsp.revoked"})}, "none",
       "not_evaluated", "revoked", "embedded_ocsp", "valid", "unknown", "unknown"},
      {"revoked wins over not revoked",
       {entries({"signingCredential.ocsp.notRevoked"}), {}, entries({"signingCredential.ocsp.revoked"})},
       "bundled_static_material", "not_valid_for_supplied_material", "revoked", "embedded_ocsp", "valid", "unknown",
       "unknown"},
      {"online source", {{entry("signingCredential.ocsp.notRevoked", online)}, {}, {}}, "none", "not_evaluated",
       "not_revoked", "online_ocsp", "valid", "unknown", "unknown"},
      {"other source", {{entry("signingCredential.ocsp.notRevoked", stapled)}, {}, {}}, "none", "not_evaluated",
       "not_revoked", "embedded_ocsp", "valid", "unknown", "unknown"},
      {"validated wins", {entries({"claimSignature.validated", "assertion.dataHash.match"}), {},
                          entries({"claimSignature.mismatch", "signingCredential.untrusted"})},
       "caller_supplied_static_material", "not_valid_for_supplied_material", "not_checked", "none", "not_applicable",
       "valid", "match"},
      {"segment invalid first", {entries({"assertion.bmffHash.match"}), {}, entries({"livevideo.segment.invalid"})},
       "none", "not_evaluated", "not_checked", "none", "not_applicable", "unknown", "mismatch"},
      {"data hash malformed unknown", {{}, {}, entries({"assertion.dataHash.malformed", "claimSignature.missing"})},
       "none", "not_evaluated", "not_checked", "none", "not_applicable", "missing", "unknown"},
      {"malformed box hash", {{}, {}, entries({"assertion.boxesHash.malformed", "claim.hardBindings.missing"})},
       "none", "not_evaluated", "not_checked", "none", "not_applicable", "unknown", "mismatch"},
      {"missing binding", {{}, {}, entries({"claim.hardBindings.missing", "claimSignature.mismatch"})}, "none",
       "not_evaluated", "not_checked", "none", "not_applicable", "invalid", "missing"},
      {"near miss codes", {entries({"claimSignature.validated.", "assertion.DataHash.match"}), {}, {}}, "none",
       "not_evaluated", "not_checked", "none", "not_applicable", "unknown", "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = report::build_report_with(result_with(c.lists), "image/jpeg", c.label, "2026-01-01T00:00:00Z");
    EXPECT_EQ(r.trust.status, c.trust);
    EXPECT_EQ(r.trust.basis, c.label);
    EXPECT_EQ(r.trust.revocation.status, c.rev_status);
    EXPECT_EQ(r.trust.revocation.source, c.rev_source);
    EXPECT_EQ(r.trust.revocation.responder_signature, c.responder);
    EXPECT_EQ(r.signature, c.signature);
    EXPECT_EQ(r.hard_binding, c.binding);
  }
}

// The summary fields at the top and the embedded manifest report state the same facts in two
// places, so a row checks both against one expected value.
TEST(RoadReport, PresentIntegrityAndStateFromTheLists) {
  struct Case {
    const char* name;
    StatusLists lists;
    bool present;
    bool has_state;
    const char* integrity;
    const char* state;
  };
  const Case cases[] = {
      {"no store", {}, false, false, "invalid", "None"},
      {"clean", {}, true, true, "valid", "Valid"},
      {"mismatch", {{}, {}, entries({"claimSignature.mismatch"})}, true, true, "invalid", "Invalid"},
      {"trusted", {entries({"signingCredential.trusted"}), {}, {}}, true, true, "valid", "Trusted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = result_with(c.lists, c.present);
    // Without a state the word is "None", whatever the lists hold; this is set by hand because the
    // helper does not touch it.
    r.has_state = c.has_state;
    auto rep = report::build_report_with(std::move(r), "image/png", "none", "t");
    EXPECT_EQ(rep.present, c.present);
    EXPECT_EQ(rep.integrity, c.integrity);
    EXPECT_EQ(rep.validation_state, c.state);
    EXPECT_EQ(rep.manifest_report["provenance_verdict"]["integrity"], c.integrity);
    EXPECT_EQ(rep.manifest_report["validation_state"], c.state);
  }
}

TEST(RoadReport, JsonTextMemberOrderAndEscaping) {
  StatusLists lists;
  // Picks out what the writer must escape: tab, newline, quote, backslash and the control bytes 01
  // and 1f. The byte 7f and the accented letter go out unchanged.
  lists.success.push_back(StatusEntry{"a", "u", "tab\tnl\nq\"b\\\x01\x1f\x7f é", std::nullopt});
  lists.failure.push_back(StatusEntry{"f", "", "", Json(nullptr)});
  auto rep = report::build_report_with(result_with(lists), "image/jpeg", "none", "2026-01-01T00:00:00+02:00");
  // The writer's part alone: what it is given, it writes as it stands.
  rep.validation_state = "Trusted";
  rep.integrity = "valid";
  rep.manifest_report = {{"provenance_verdict", {{"present", true}, {"integrity", "valid"}}}};
  rep.network.needed.push_back(Json{{"kind", "remote_manifest"}, {"uri", "x"}});
  rep.network.requests.push_back({"remote_manifest", "x", "failed", "d"});
  auto text = report::report_to_json(rep);
  ASSERT_TRUE(text.ok());
  // The whole text is compared, which fixes the order of members and the nulls for parts that are
  // absent. The time keeps its +02:00 offset as given, and the plain piece in the middle is needed
  // because a raw string cannot spell the byte 7f.
  EXPECT_EQ(text.value(),
            std::string(R"({"schema_version":"1.0","profile":"c2pa-2.4","mime_type":"image/jpeg","present":true,)"
                        R"("integrity":"valid","signature":"unknown","hard_binding":"unknown",)"
                        R"("trust":{"status":"not_evaluated","basis":"none","validation_time":"2026-01-01T00:00:00+02:00",)"
                        R"("revocation":{"status":"not_checked","source":"none","responder_signature":"not_applicable"},)"
                        R"("freshness":{"status":"unknown","as_of":null}},"policy":null,"managed_receipt":null,)"
                        R"("validation_state":"Trusted","verdict":{"ok":false,"reasons":[{"code":"f","url":"",)"
                        R"("words":""}]},"validation_results":{"success":[{"code":"a","url":"u",)"
                        R"("explanation":"tab\tnl\nq\"b\\\u0001\u001f)") +
                "\x7f é" +
                R"(","counts":false,"not_counted":"not_a_failure"}],"informational":[],"failure":[{"code":"f",)"
                R"("url":"","explanation":"","details":null,"counts":true}]},)"
                R"("manifest_report":{"provenance_verdict":{"present":true,"integrity":"valid"}},)"
                R"("content_credentials":null,"signals":null,"rubrics":null,"conforming_product":null,)"
                R"("conforming_products_list":null,"network":{"enabled":false,"needed":[{"kind":"remote_manifest","uri":"x"}],)"
                R"("requests":[{"purpose":"remote_manifest","url":"x","outcome":"failed","detail":"d"}]}})");
}

TEST(RoadReport, UnfetchedRemoteEntriesAreExplainedEverywhereTheyAreWritten) {
  const StatusEntry unfetched{std::string(sc::kManifestInaccessible.text()), "https://r/m",
                              std::string(validate::kRemoteManifestNotFetched), std::nullopt};
  // Same code and same words as the entry before it, differing only in its URL. It has no request
  // in the network report, so its explanation must stay as it is.
  const StatusEntry elsewhere{std::string(sc::kManifestInaccessible.text()), "https://r/other",
                              std::string(validate::kRemoteManifestNotFetched), std::nullopt};
  const StatusLists lists{{}, {{"i", "", "e", std::nullopt}}, {unfetched, elsewhere}};
  // The failed request is present in both calls; only the enabled flag changes, so any difference
  // in the text comes from that flag.
  auto report_of = [&](bool enabled) {
    online::NetworkReport network;
    network.enabled = enabled;
    network.requests.push_back({"remote_manifest", "https://r/m", "failed", "refused"});
    auto rep = report::build_report(result_with(lists), "image/jpeg", {"none", "t"}, network);
    rep.network = network;
    return report::report_to_json(rep).value();
  };
  // Counts occurrences by searching again from one character after the last hit.
  auto count = [](const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  const std::string text = report_of(true);
  // The top-level list, the manifest report's status and its results, and the verdict's words.
  EXPECT_EQ(count(text, "fetching it online failed: refused"), 4u) << text;
  // The entry for the other URL keeps its first wording in the three lists. It is missing from the
  // verdict, where the shared code appears once, with the words of the first entry.
  EXPECT_EQ(count(text, validate::kRemoteManifestNotFetched), 3u) << text;
  EXPECT_EQ(count(report_of(false), "fetching it online failed"), 0u);
}

TEST(RoadReport, WriterFailureIsSerializationError) {
  auto rep = report::build_report_with(result_with({}), "image/jpeg", "none", "t");
  // Two bytes that can never start a UTF-8 character, placed where the writer meets them late. The
  // failure must come back as an error value and not as an exception or a partial text.
  rep.manifest_report = Json{{"bad", std::string("\xff\xfe")}};
  auto text = report::report_to_json(rep);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().kind, ModuleErrorKind::SerializationError);
  EXPECT_TRUE(text.error().display().starts_with("could not serialize report: "));
}

TEST(RoadReport, StreamReportJson) {
  report::StreamReport s;
  s.encapsulation = streams::StreamEncapsulation::Cmaf;
  s.method = streams::StreamMethod::PerSegment;
  s.integrity = "valid";
  // A valid chain with a failure listed makes no sense as a finding, but the writer only passes on
  // what it is given and does not compare the two.
  s.chain_valid = true;
  s.chain_failures = {"gap"};
  report::SegmentReport seg;
  // The largest 64-bit unsigned value. It must be written digit for digit; a detour through a
  // floating-point number would round it.
  seg.sequence_number = 18446744073709551615ull;
  seg.manifest_label = "m";
  seg.report = report::build_report_with(result_with({}), "video/mp4", "none", "t");
  s.segments.push_back(seg);
  auto text = report::serialize_stream_report(s);
  ASSERT_TRUE(text.ok());
  // The text is parsed to check the order of the members, and the checks after it look at the raw
  // text, where a changed spelling of a number or a word would show.
  const Json parsed = Json::parse(text.value());
  std::vector<std::string> keys;
  for (auto it = parsed.begin(); it != parsed.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "encapsulation", "method", "integrity", "stream",
                                            "segments", "chain_valid", "chain_failures", "network"}));
  EXPECT_TRUE(text.value().starts_with(
      R"({"schema_version":"1.0","encapsulation":"CMAF","method":"per-segment","integrity":"valid","stream":null,)"));
  EXPECT_NE(text.value().find(R"({"sequence_number":18446744073709551615,"manifest_label":"m","previous_manifest_label":null,"report":{)"),
            std::string::npos);
}

// ---- pipelines ----

TEST(RoadPipeline, DetachedStoreChecksComeFirst) {
  // The time is broken on purpose and acts as a marker: whichever error comes back tells how far
  // the call got. Store errors must win, as the size checks run before the options are read.
  VerifyOptions bad_time;
  bad_time.validation_time = "not a time";
  const ByteVec asset = {0xFF, 0xD8, 0xFF, 0xD9};
  auto empty = pipeline::verify_detached(asset, {}, "image/jpeg", bad_time);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().kind, ModuleErrorKind::VerificationError);
  EXPECT_EQ(empty.error().display(), "verification failed: manifest store is empty");
  EXPECT_EQ(empty.error().failure, VerificationFailure::DetachedStore);

  // One byte over the limit is enough. The message gives the limit as 67108864, which is 64 MiB.
  const ByteVec huge(jumbf::kMaxManifestStoreBytes + 1, 0);
  auto over = pipeline::verify_detached(asset, huge, "image/jpeg", bad_time);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().display(), "verification failed: manifest store exceeds the 67108864 byte limit");
  EXPECT_EQ(over.error().failure, VerificationFailure::DetachedStore);

  // Exactly at the limit passes the size check and reaches the context.
  const Bytes at_limit(huge.data(), jumbf::kMaxManifestStoreBytes);
  auto exact = pipeline::verify_detached(asset, at_limit, "image/jpeg", bad_time);
  ASSERT_FALSE(exact.ok());
  EXPECT_EQ(exact.error().kind, ModuleErrorKind::InvalidValidationTime);
}

TEST(RoadPipeline, MimeRefusals) {
  const VerifyOptions options;
  const ByteVec asset = {0xFF, 0xD8, 0xFF, 0xD9};
  struct Case {
    const char* name;
    Result<report::VerificationReport, ModuleError> got;
  };
  // Fragmented input is refused for JPEG before the empty fragment list matters, and the refused
  // type is kept in the payload for the caller.
  auto frag_jpeg = pipeline::verify_fragmented_with_telemetry(asset, {}, "image/jpeg", options);
  ASSERT_FALSE(frag_jpeg.ok());
  EXPECT_EQ(frag_jpeg.error().kind, ModuleErrorKind::UnsupportedMime);
  EXPECT_EQ(frag_jpeg.error().payload, "image/jpeg");

  auto unknown = pipeline::verify_bytes_with_telemetry(asset, "application/x-nothing", options);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().kind, ModuleErrorKind::UnsupportedMime);

  // The type of a manifest store is not accepted for the asset itself, even though the same bytes
  // are handed over for both.
  auto store_as_asset = pipeline::verify_detached(asset, asset, "application/c2pa", options);
  ASSERT_FALSE(store_as_asset.ok());
  EXPECT_EQ(store_as_asset.error().kind, ModuleErrorKind::UnsupportedMime);

  auto stream = pipeline::verify_stream(asset, {}, "image/jpeg", streams::StreamEncapsulation::Fmp4,
                                        streams::StreamMethod::PerSegment, options);
  ASSERT_FALSE(stream.ok());
  EXPECT_EQ(stream.error().kind, ModuleErrorKind::UnsupportedMime);
  // Same bytes and options, but a type that streams support. The kind changes to
  // VerificationError, so the refusal above came from the type and not from the content.
  auto stream_mp4 = pipeline::verify_stream(asset, {}, "video/mp4", streams::StreamEncapsulation::Fmp4,
                                            streams::StreamMethod::PerSegment, options);
  ASSERT_FALSE(stream_mp4.ok());
  EXPECT_EQ(stream_mp4.error().kind, ModuleErrorKind::VerificationError);
}

TEST(RoadPipeline, SeekPositionsFailBeforeValidation) {
  VerifyOptions options;
  // Four fragments of one zero byte each, and an empty first argument in the call below. None of
  // it is real media, so getting the message about positions shows that they are checked before
  // anything is parsed.
  const std::vector<ByteVec> frags(4, ByteVec{0});
  const std::vector<Bytes> views(frags.begin(), frags.end());
  struct Case {
    std::vector<std::uint64_t> positions;
    const char* display;
  };
  // Positions count from zero: with four segments 3 is the last allowed and 4 is already outside.
  // Equal neighbours are refused with the same message as falling ones.
  const Case cases[] = {
      {{3, 2}, "verification failed: stream verification failed: expected seek positions must be unique and strictly "
               "increasing"},
      {{1, 1}, "verification failed: stream verification failed: expected seek positions must be unique and strictly "
               "increasing"},
      {{4}, "verification failed: stream verification failed: expected seek position 4 is outside 4 presented "
            "segment(s)"},
  };
  for (const auto& c : cases) {
    options.expected_seek_positions = c.positions;
    auto got = pipeline::verify_fragmented_with_telemetry({}, views, "video/mp4", options);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().display(), c.display);
  }
}

// Checks how an inner error is carried outward: the kind, the text with its prefix, and a failure
// class that callers can branch on without reading the words.
TEST(RoadPipeline, ValidationErrorsBecomeModuleErrors) {
  using validate::ValidationError;
  using F = VerificationFailure;
  struct Case {
    ValidationError error;
    ModuleErrorKind kind;
    const char* display;
    VerificationFailure failure;
    // Only the extraction error that was created with its flag set may arrive as truncated, so a
    // caller can tell input that ended too early from input that is wrong.
    bool truncated = false;
  };
  const Case cases[] = {
      {ValidationError::unsupported_mime("image/x"), ModuleErrorKind::UnsupportedMime, "unsupported MIME type: image/x",
       F::Unspecified},
      {ValidationError::format_extraction("bad", false), ModuleErrorKind::VerificationError,
       "verification failed: format extraction failed: bad", F::FormatExtraction},
      {ValidationError::format_extraction("short", true), ModuleErrorKind::VerificationError,
       "verification failed: format extraction failed: short", F::FormatExtraction, true},
      {ValidationError::store_parse("bad"), ModuleErrorKind::VerificationError,
       "verification failed: manifest store parse failed: bad", F::ManifestStoreParse},
      {ValidationError::hard_binding("bad"), ModuleErrorKind::VerificationError,
       "verification failed: hard binding invalid: bad", F::HardBinding},
      {ValidationError::stream("bad"), ModuleErrorKind::VerificationError,
       "verification failed: stream verification failed: bad", F::Stream},
      {ValidationError::contained(), ModuleErrorKind::VerificationError,
       "verification failed: internal failure during verification (contained)", F::Contained},
  };
  for (const auto& c : cases) {
    // An unsupported type keeps its own kind and leaves the failure class Unspecified; the other
    // rows share one kind and are told apart only by their class.
    const ModuleError m = pipeline::to_module_error(c.error);
    EXPECT_EQ(m.kind, c.kind);
    EXPECT_EQ(m.display(), c.display);
    EXPECT_EQ(m.failure, c.failure) << c.display;
    EXPECT_EQ(m.truncated, c.truncated) << c.display;
  }
}

// A real signed sample takes the whole road; the calls share no mutable state.
TEST(RoadPipeline, ConcurrentCallsAgree) {
  const std::string path = std::string(QM_SHARED_DIR) + "/testdata/public/adobe-20220124-C.jpg";
  std::ifstream in(path, std::ios::binary);
  // A missing sample skips the test instead of failing it, so the suite can run where the assets
  // are not installed.
  if (!in) GTEST_SKIP() << "sample assets not present";
  const ByteVec asset((std::istreambuf_iterator<char>(in)), {});
  VerifyOptions options;
  // A fixed time keeps the outcome independent of the clock; otherwise texts made at different
  // moments could differ for reasons that have nothing to do with threads.
  options.validation_time = "2024-01-01T00:00:00Z";
  options.telemetry.enabled = false;
  // Returns an error's text in place of a report, so a failing call on a thread shows up as a
  // differing string when the results are compared.
  auto once = [&]() -> std::string {
    auto r = pipeline::verify_bytes_with_telemetry(asset, "image/jpeg", options);
    if (!r) return r.error().display();
    auto text = report::report_to_json(r.value());
    return text ? text.value() : text.error().display();
  };
  const std::string expected = once();
  // Checks the single call first. If it had failed, eight threads returning the same error would
  // agree and the test would pass without having verified anything.
  ASSERT_NE(expected.find(R"("present":true)"), std::string::npos);
  // The vector has its full size before the threads start. Each thread writes only its own element
  // and nothing is resized, so no lock is needed.
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&, i] {
      // Four rounds per thread raise the chance of overlap. Only the last text is kept, so a
      // difference in an earlier round would go unnoticed.
      for (int k = 0; k < 4; ++k) got[i] = once();
    });
  // Joining first makes the results visible to this thread; reading them while a thread may still
  // write would be a data race.
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, expected);
}

TEST(RoadPipeline, InternalFailureIsContainedAndTheNextCallWorks) {
  // One pass throws an out-of-memory error and the other an ordinary exception. Both must come
  // back as the same contained failure, and the text "bug" must not leak into the message.
  for (int kind = 0; kind < 2; ++kind) {
    auto failed = validate::run_contained([&]() -> validate::ValidationResult {
      if (kind == 0) throw std::bad_alloc();
      throw std::runtime_error("bug");
    });
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().kind, validate::ValidationErrorKind::ContainedFailure);
    EXPECT_EQ(failed.error().display(), "internal failure during verification (contained)");
  }
  // A bare JPEG with no manifest. The call succeeds with the state "None", so the exceptions
  // before it left nothing behind that disturbs a later call.
  const ByteVec asset = {0xFF, 0xD8, 0xFF, 0xD9};
  auto next = pipeline::verify_bytes_with_telemetry(asset, "image/jpeg", VerifyOptions{});
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next.value().validation_state, "None");
}

// Points the preference at a fresh folder for one test.
class RoadPreferenceFile : public ::testing::Test {
 protected:
  // The folder name combines the run's seed and the test's name, so tests do not share a file. The
  // configured folder "nested" is deliberately not created, which makes saving responsible for
  // creating it.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("road-pref-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    ::setenv("QUILLMAR_C2PA_CONFIG_DIR", (dir_ / "nested").c_str(), 1);
    ::unsetenv("QUILLMAR_C2PA_TELEMETRY");
  }
  // Environment variables belong to the whole process, so they are removed again; otherwise a
  // value set by one test would reach those that run after it.
  void TearDown() override {
    ::unsetenv("QUILLMAR_C2PA_CONFIG_DIR");
    ::unsetenv("QUILLMAR_C2PA_TELEMETRY");
    std::filesystem::remove_all(dir_);
  }
  // Writes the text as it is, bypassing the save function, so that a test can supply files which
  // saving would not produce.
  void write(const std::string& text) {
    std::filesystem::create_directories(dir_ / "nested");
    std::ofstream(dir_ / "nested" / "c2pa.json") << text;
  }
  std::filesystem::path dir_;
};

TEST_F(RoadPreferenceFile, SaveLoadAndOverrides) {
  auto unset = telemetry::load_telemetry_preference();
  ASSERT_TRUE(unset.ok());
  // A missing file is a success without a value and not an error, so callers can tell "never
  // chosen" from "could not be read".
  EXPECT_FALSE(unset.value().has_value());
  EXPECT_FALSE(telemetry::resolve_telemetry_enabled(std::nullopt));  // nothing stored: off, no prompt

  ASSERT_TRUE(telemetry::save_telemetry_preference(true).ok());
  std::ifstream in(dir_ / "nested" / "c2pa.json");
  std::string body((std::istreambuf_iterator<char>(in)), {});
  // The exact bytes are checked, including the two-space indent and the absence of a final
  // newline.
  EXPECT_EQ(body, "{\n  \"telemetry_enabled\": true\n}");
  EXPECT_EQ(telemetry::load_telemetry_preference().value(), std::optional<bool>(true));
  EXPECT_TRUE(telemetry::resolve_telemetry_enabled(std::nullopt));
  // An explicit choice by the caller wins over the stored value, which is true at this point.
  EXPECT_FALSE(telemetry::resolve_telemetry_enabled(false));

  ::setenv("QUILLMAR_C2PA_TELEMETRY", " OFF ", 1);
  // The variable wins over the file, which still says true. Surrounding spaces and capitals are
  // ignored, so " OFF " is read as false.
  EXPECT_EQ(telemetry::load_telemetry_preference().value(), std::optional<bool>(false));
  ::setenv("QUILLMAR_C2PA_TELEMETRY", "maybe", 1);
  // A value that cannot be understood is an error and does not fall back to the stored true.
  // Resolving then gives off, so a mistyped setting never turns telemetry on.
  auto bad_env = telemetry::load_telemetry_preference();
  ASSERT_FALSE(bad_env.ok());
  EXPECT_EQ(bad_env.error().display(), "invalid QUILLMAR_C2PA_TELEMETRY value: maybe");
  EXPECT_FALSE(telemetry::resolve_telemetry_enabled(std::nullopt));
}

TEST_F(RoadPreferenceFile, MalformedFilesAreRefused) {
  // These fail for different reasons: an unknown member, a repeated one, a wrong type, a missing
  // member, text after the value, and an array with one element too many.
  const char* bad[] = {
      R"({"telemetry_enabled": false, "other": 1})", R"({"telemetry_enabled": false, "telemetry_enabled": true})",
      R"({"telemetry_enabled": "no"})",          R"({})",
      R"({"telemetry_enabled": true} x)",        R"([true, false])",
  };
  for (const char* text : bad) {
    write(text);
    auto loaded = telemetry::load_telemetry_preference();
    ASSERT_FALSE(loaded.ok()) << text;
    EXPECT_TRUE(loaded.error().display().starts_with("invalid telemetry preference file: ")) << text;
  }
  // An array with exactly one boolean is accepted as the preference, so the object form is not the
  // only one that loads.
  write("[false]");
  EXPECT_EQ(telemetry::load_telemetry_preference().value(), std::optional<bool>(false));
}

TEST(RoadOnline, OffFetchesNothingAndMarksOnlyFetched) {
  VerifyOptions options;
  options.online = false;
  validate::NetworkNeeds needs;
  validate::record_network_need(needs, validate::RemoteManifestNeed{"https://x/m"});
  // With online access off nothing is fetched, but the need is still passed on in the report, so
  // the user can see what would have been asked for.
  auto out = online::fetch_network_needs(options, needs);
  EXPECT_FALSE(out.report.enabled);
  EXPECT_TRUE(out.fetched.nothing_fetched());
  ASSERT_EQ(out.report.needed.size(), 1u);

  // The four requests are laid out to pin down the choice: one with another purpose, one with the
  // right purpose that was not fetched, and two that both qualify.
  online::NetworkReport report;
  report.requests = {{"ocsp", "a", "fetched", ""}, {"remote_manifest", "b", "refused", ""},
                     {"remote_manifest", "c", "fetched", ""}, {"remote_manifest", "d", "fetched", ""}};
  online::mark_fetch_failed(report, "remote_manifest", "why");
  EXPECT_EQ(report.requests[1].outcome, "refused");
  // The first request with this purpose and the outcome "fetched" is changed and given the reason.
  // The refused one before it and the second fetched one after it keep their outcomes.
  EXPECT_EQ(report.requests[2].outcome, "failed");
  EXPECT_EQ(report.requests[2].detail, "why");
  EXPECT_EQ(report.requests[3].outcome, "fetched");
}

}  // namespace
}  // namespace quillmar

/*
 * Checks the crJSON document built from C2PA manifest stores, from single CBOR values up to a
 * whole verification run. Small helpers make CBOR, JUMBF boxes, certificates and COSE signatures
 * byte by byte; StoreFixture keeps those bytes alive and passes its manifests, a report and a time
 * to build_crjson. The early tests call the conversion functions directly, the middle ones build
 * whole documents, and the last one runs the validator on an image. Many checks compare dumped
 * text or key lists, so the order of members is part of what they pin, not only the values.
 */
#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <iterator>
#include <limits>

#include "cbor/cbor.hpp"
#include "jumbf/jumbf.hpp"
#include "documents/crjson.hpp"
#include "documents/status_json.hpp"
#include "trust/context.hpp"
#include "validate/store_driver.hpp"
#include "common/json_writer.hpp"
#include "common/options.hpp"
#include "common/rfc3339.hpp"
#include "key_sequences.hpp"
#include "trust_fixtures.hpp"

namespace quillmar::documents {
namespace {

using cbor::CborValue;
namespace j = jumbf;

CborValue T(std::string s) { return CborValue::text(std::move(s)); }
CborValue I(long long v) { return CborValue::integer(v); }
CborValue B(ByteVec b) { return CborValue::bytes(std::move(b)); }
CborValue A(cbor::CborArray a) { return CborValue::array(std::move(a)); }
CborValue M(cbor::CborMap m) { return CborValue::map(std::move(m)); }

// A failed encoding is recorded as a test failure, but the function still returns whatever was
// written, so the calling test runs on.
ByteVec enc(const CborValue& v) {
  ByteVec out;
  EXPECT_TRUE(cbor::encode_cbor_value(out, v, cbor::EncodeMode::Definite).ok());
  return out;
}

// Wraps a payload in a JUMBF box: a four-byte length, the four-character type, then the payload.
// The length counts its own header of 8 bytes, so a payload of 2 bytes is written with length 10,
// as 00 00 00 0A.
ByteVec box(std::string_view type, Bytes payload) {
  ByteVec out;
  const std::uint32_t len = static_cast<std::uint32_t>(payload.size() + 8);
  // The shifts 24, 16, 8 and 0 write the length high byte first. The counter must be signed, since
  // the loop ends when it falls below zero.
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(len >> s));
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// The payload of an assertion superbox: description box and one content box.
ByteVec assertion_payload(const j::Uuid& uuid, std::string_view label, std::string_view content_type, Bytes content) {
  // The description is the UUID, one toggle byte, and the label closed by a zero byte. The closing
  // zero is needed because the label carries no length of its own.
  ByteVec desc(uuid.begin(), uuid.end());
  desc.push_back(0x03);
  desc.insert(desc.end(), label.begin(), label.end());
  desc.push_back(0);
  ByteVec out = box("jumd", desc);
  ByteVec c = box(content_type, content);
  out.insert(out.end(), c.begin(), c.end());
  return out;
}

Json parse(std::string_view text) { return Json::parse(text); }

// Owns the bytes the manifests borrow.
struct StoreFixture {
  // A deque, because adding at its end leaves references to the elements already there valid. The
  // views given out by keep therefore hold for the life of the fixture, provided the stored
  // vectors are not changed.
  std::deque<ByteVec> bytes;
  std::vector<j::Manifest> manifests;

  Bytes keep(ByteVec v) {
    bytes.push_back(std::move(v));
    return bytes.back();
  }
  // The reference points into a vector, and the next add may move its elements. Finish filling one
  // manifest before adding another, as the tests below do.
  j::Manifest& add(std::string label) {
    j::Manifest m;
    m.label = std::move(label);
    manifests.push_back(std::move(m));
    return manifests.back();
  }
  // Stores the content twice under one label: wrapped in its boxes as the superbox, and bare as
  // the entry in contents. A test that wants an assertion without readable content pushes to
  // m.assertions itself and leaves contents alone.
  void assertion(j::Manifest& m, const std::string& label, const j::Uuid& uuid, std::string_view type,
                 ByteVec content) {
    Bytes c = keep(std::move(content));
    m.assertions.push_back({label, keep(assertion_payload(uuid, label, type, c))});
    m.contents.push_back({label, c});
  }
  void cbor_assertion(j::Manifest& m, const std::string& label, const CborValue& v) {
    assertion(m, label, j::kUuidCborAssertion, "cbor", enc(v));
  }
  // Passing nullopt as the label gives a manifest that has claim bytes but no claim label, a case
  // the builder must also place under some member name.
  void claim(j::Manifest& m, const CborValue& v, std::optional<std::string> label = "c2pa.claim.v2") {
    m.claim_cbor = keep(enc(v));
    m.claim_label = std::move(label);
  }
  // With no arguments this gives a document for an empty report at the Unix epoch, so tests about
  // assertions or claims need not set up either.
  Json build(const Json& report = Json::object(), DateTime at = from_unix_seconds(0)) const {
    return build_crjson(manifests, at, report, kStrictProfile);
  }
};

// Returns a reference into doc, so doc must be a named object that outlives the result. Binding it
// to a temporary document would leave the reference dangling.
const Json& entry_of(const Json& doc, std::string_view label) {
  for (const auto& e : doc["manifests"])
    if (e["label"] == label) return e;
  // Static because the function returns a reference: a missing label is recorded as a failure and
  // the caller still gets a live, null value.
  static const Json none;
  ADD_FAILURE() << "no manifest " << label;
  return none;
}

// Lists the keys in the order of iteration. Comparing the whole vector checks the order of members
// and that no extra member is there.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

// ---- values ----

TEST(CrjsonValue, ConversionRules) {
  CborValue big = CborValue::integer(static_cast<cbor::CborInt>(std::numeric_limits<std::uint64_t>::max()));
  // Seven entries that must give six members, since the integer key 1 comes twice. Between them
  // the keys cover positive and negative integers, text, and a boolean, which takes its debug text
  // as its name.
  CborValue map = M({{I(1), T("first")},
                     {T("a"), B({0x01, 0x02, 0x03, 0x04})},
                     {CborValue::boolean(true), CborValue::tag(1, CborValue::tag(2, I(7)))},
                     {I(1), T("later")},
                     {I(-3), big},
                     {T("f"), CborValue::floating(std::numeric_limits<double>::quiet_NaN())},
                     {T("empty"), B({})}});
  // The whole map sits inside a tag as well, so the conversion has to drop a tag at the root and
  // not only on a member's value.
  Json v = cbor_to_crjson_value(CborValue::tag(24, map));
  EXPECT_EQ(keys_of(v), (std::vector<std::string>{"1", "a", cbor::fmt_cbor_value_debug(CborValue::boolean(true)),
                                                   "-3", "f", "empty"}));
  EXPECT_EQ(v["1"], "later") << "a repeated key keeps its first place and takes the later value";
  // Byte strings become base64 between b64' and a closing quote. The first three bytes give AQID,
  // and the lone 0x04 left over gives BA with two pads.
  EXPECT_EQ(v["a"], "b64'AQIDBA=='");
  EXPECT_EQ(v[cbor::fmt_cbor_value_debug(CborValue::boolean(true))], 7) << "nested tags are dropped";
  // An integer this large is written as text, while the 7 above stays a number.
  EXPECT_EQ(v["-3"], "18446744073709551615");
  // JSON has no NaN, so the value becomes null and the member stays.
  EXPECT_TRUE(v["f"].is_null());
  EXPECT_EQ(v["empty"], "b64''");
  // Both ends of the standard alphabet, with one pad and none.
  EXPECT_EQ(cbor_to_crjson_value(B({0xfb, 0xff})), "b64'+/8='");
  // The 24 bits split into 111110, 111111, 111110 and 111111, that is 62, 63, 62 and 63, which the
  // standard alphabet writes as + / + /. The URL-safe alphabet would give - and _ here.
  EXPECT_EQ(cbor_to_crjson_value(B({0xfb, 0xff, 0xbf})), "b64'+/+/'");
  // Integer and text keys that give the same text are one member.
  EXPECT_EQ(cbor_to_crjson_value(M({{T("5"), I(1)}, {I(5), I(2)}})).dump(), R"({"5":2})");
}

// Each value is the position of its key in the sequence, so the output tells which occurrence of a
// repeated key won. For the keys x, y, x the expected object is {"x":2,"y":1}.
TEST(CrjsonValue, RepeatedKeysKeepFirstPlaceAndTakeLastValue) {
  auto cases = key_sequences::small_cases();
  cases.push_back({"many", key_sequences::many(6000)});
  for (const auto& c : cases) {
    cbor::CborMap entries;
    for (std::size_t i = 0; i < c.keys.size(); ++i) {
      const std::string& k = c.keys[i];
      // Every other decimal name comes as an integer key, which gives the same name.
      const bool decimal = !k.empty() && k.size() < 10 && k.find_first_not_of("0123456789") == std::string::npos;
      // The size limit of nine digits keeps stoll in range. A decimal name with a leading zero at
      // an odd position would come back without that zero and no longer match, so the sequences
      // must not hold one there.
      entries.emplace_back(decimal && i % 2 ? I(std::stoll(k)) : T(k), I(static_cast<long long>(i)));
    }
    // Comparing dumps checks the place of each member as well as its value; comparing parsed
    // objects might hide a wrong order.
    EXPECT_EQ(cbor_to_crjson_value(M(std::move(entries))).dump(), key_sequences::assigned_object(c.keys).dump())
        << c.name;
  }
}

// An entry survives only if it is an object whose code is text, so the entry with code 5 and the
// bare string vanish. A url or explanation that is not text is dropped on its own and the entry
// stays. The members come out as code, url, explanation, whatever their order was.
TEST(CrjsonStatuses, EntriesKeepOnlyTextCodeUrlExplanation) {
  Json results = parse(R"({
    "success": [{"code": "a", "url": "u", "explanation": "e", "details": {"x": 1}},
                {"code": 5, "url": "u"},
                "text",
                {"url": 1, "code": "b", "explanation": null}],
    "informational": {"code": "not-a-list"},
    "failure": [{"explanation": "e", "code": "c"}]})");
  CrjsonStatuses s = crjson_group_statuses(results);
  EXPECT_EQ(s.success.dump(), R"([{"code":"a","url":"u","explanation":"e"},{"code":"b"}])");
  // An object where a list is expected counts as an empty list, not as an error.
  EXPECT_EQ(s.informational.dump(), "[]");
  EXPECT_EQ(s.failure.dump(), R"([{"code":"c","explanation":"e"}])");
  // Results that are not an object at all still give empty lists, so callers need no check of
  // their own.
  EXPECT_EQ(crjson_group_statuses(Json::array()).success.dump(), "[]");
}

// The rows fix where a label ends. Before an assertions part the label may itself hold a slash, as
// in a/b; otherwise it is the first segment. An empty label gives nothing, and the store prefix
// must be followed by a slash, with at most one slash before it. A segment that merely looks like
// the assertions part, directly after the prefix, is taken as the label.
TEST(CrjsonUri, ManifestLabelOfUri) {
  struct Case {
    const char* uri;
    std::optional<std::string> label;
  } cases[] = {
      {"self#jumbf=/c2pa/urn:a/c2pa.assertions/c2pa.ingredient", "urn:a"},
      {"self#jumbf=/c2pa/urn:a", "urn:a"},
      {"self#jumbf=/c2pa/urn:a/c2pa.signature", "urn:a"},
      {"self#jumbf=/c2pa/a/b/c2pa.assertions/x", "a/b"},
      {"self#jumbf=/c2pa//c2pa.assertions/x", std::nullopt},
      {"self#jumbf=/c2pa/c2pa.assertions/x", "c2pa.assertions"},
      {"self#jumbf=/c2pa/", std::nullopt},
      {"self#jumbf=/c2pa//x", std::nullopt},
      {"self#jumbf=c2pa/urn:a", "urn:a"},
      {"self#jumbf=c2pa/urn:a/c2pa.assertions/c2pa.ingredient", "urn:a"},
      {"self#jumbf=c2pa//c2pa.assertions/x", std::nullopt},
      {"self#jumbf=c2paurn:a", std::nullopt},
      {"self#jumbf=//c2pa/urn:a", std::nullopt},
      {"self#jumbf=c2pa.assertions/c2pa.ingredient", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(crjson_manifest_label_of_uri(c.uri), c.label) << c.uri;
}

// ---- the document ----

TEST(CrjsonDocument, StoreInReverseWithFixedMembers) {
  // The manifest added last is the active one. It comes first in the document, and the report's
  // active results go to it although the report does not name it.
  StoreFixture f;
  f.add("urn:A");
  f.add("urn:B");
  f.add("urn:C");
  Json report = parse(R"({"validation_results": {"activeManifest": {
      "success": [{"code": "claimSignature.validated", "url": "u", "explanation": "ok"}],
      "informational": [], "failure": [{"code": "x"}]}}})");
  // These seconds are 2025-01-02T12:00:00Z. The offset of 90 minutes moves the written clock time
  // to 13:30 with +01:30, and 120,000,000 nanoseconds are written as .12 without trailing zeros.
  DateTime at = from_unix_seconds(1735819200, 90);
  at.nanos = 120'000'000;
  Json doc = f.build(report, at);
  EXPECT_EQ(keys_of(doc), (std::vector<std::string>{"@context", "manifests", "jsonGenerator"}));
  EXPECT_EQ(keys_of(doc["@context"]), (std::vector<std::string>{"@vocab", "extras"}));
  EXPECT_EQ(doc["jsonGenerator"].dump(), R"({"name":"Quillmar Engine","version":"1.1.0"})");
  ASSERT_EQ(doc["manifests"].size(), 3u);
  EXPECT_EQ(doc["manifests"][0]["label"], "urn:C");
  EXPECT_EQ(doc["manifests"][1]["label"], "urn:B");
  EXPECT_EQ(doc["manifests"][2]["label"], "urn:A");

  const Json& c = doc["manifests"][0];
  // There is no ingredientDeltas member when the report gives none for the manifest. The claim,
  // signature and results members are present even when there is nothing to put in them.
  EXPECT_EQ(keys_of(c), (std::vector<std::string>{"label", "assertions", "claim.v2", "signature", "validationResults"}));
  EXPECT_EQ(c["claim.v2"].dump(), "{}") << "no claim bytes: an empty claim without defaults";
  EXPECT_EQ(c["signature"].dump(), "{}");
  EXPECT_EQ(c["validationResults"].dump(),
            R"({"success":[{"code":"claimSignature.validated","url":"u","explanation":"ok"}],"informational":[],)"
            R"("failure":[{"code":"x"}],"specVersion":"2.4.0","validationTime":"2025-01-02T13:30:00.12+01:30"})");
  // A manifest for which the report has no results still gets the three empty lists, the spec
  // version and the time, so readers find the same shape for each manifest.
  EXPECT_EQ(doc["manifests"][1]["validationResults"].dump(),
            R"({"success":[],"informational":[],"failure":[],"specVersion":"2.4.0",)"
            R"("validationTime":"2025-01-02T13:30:00.12+01:30"})");
}

// The report may hold the active manifest's lists as a JSON tree or as text already written. Both
// forms are built from the same lists here and must lead to the same document.
TEST(CrjsonDocument, WrittenActiveManifestReadsAsItsTree) {
  StoreFixture f;
  f.add("urn:A");
  const StatusLists lists{
      {{"claimSignature.validated", "u", "ok\n", Json::object({{"k", -1}})}}, {}, {{"x", "", "", std::nullopt}}};
  const Json tree = Json::object({{"validation_results", documents::status_lists_to_json(lists)}});
  const Json written = Json::object({{"validation_results", documents::status_lists_text(lists)}});
  // Makes sure the second form really is held as text. Without this check the test could end up
  // comparing one tree with another and prove nothing.
  ASSERT_TRUE(json_fragment_text(written["validation_results"]["activeManifest"]));
  const Json doc = f.build(written);
  EXPECT_EQ(doc, f.build(tree));
  // The line break is escaped in the written text, so this shows that the text is read back as
  // JSON and not copied over with its escapes.
  EXPECT_EQ(doc["manifests"][0]["validationResults"]["success"][0]["explanation"], "ok\n");
  EXPECT_EQ(doc["manifests"][0]["validationResults"]["failure"].size(), 1u);
}

// An empty store gives a complete document with no manifests. A time past the last four-digit year
// cannot be written, and then the validationTime member stays with empty text rather than going
// away.
TEST(CrjsonDocument, EmptyStoreAndUnwritableTime) {
  StoreFixture f;
  Json doc = f.build();
  EXPECT_EQ(doc["manifests"].dump(), "[]");
  EXPECT_EQ(keys_of(doc), (std::vector<std::string>{"@context", "manifests", "jsonGenerator"}));

  f.add("urn:A");
  doc = f.build(Json::object(), from_unix_seconds(253402300800));  // the year 10000
  EXPECT_EQ(doc["manifests"][0]["validationResults"]["validationTime"], "");
}

TEST(CrjsonDocument, AssertionValuesByContentKind) {
  StoreFixture f;
  j::Manifest& m = f.add("urn:A");
  f.cbor_assertion(m, "c2pa.actions.v2", M({{T("actions"), A({M({{T("action"), T("c2pa.created")}})})}}));
  // The blank after the closing brace is allowed, since JSON permits white space after a value.
  // The x in the next assertion is not, and makes that whole content unreadable.
  f.assertion(m, "stds.schema-org.CreativeWork", j::kUuidJsonAssertion, "json", ByteVec{'{', '"', 'a', '"', ':', '1', '}', ' '});
  f.assertion(m, "json.trailing", j::kUuidJsonAssertion, "json", ByteVec{'{', '}', 'x'});
  // A complete empty map followed by one more byte. The content must be exactly one CBOR value, so
  // the extra byte costs the whole assertion its value.
  f.assertion(m, "cbor.trailing", j::kUuidCborAssertion, "cbor", ByteVec{0xA0, 0x00});
  // The content byte is valid CBOR for the integer 1, so the empty result comes from the box's
  // UUID and not from a failed decode.
  f.assertion(m, "other.kind", j::c2pa_uuid('u', 'u', 'i', 'd'), "cbor", ByteVec{0x01});
  // Takes over the first assertion's superbox under a new label but adds nothing to contents, so
  // no content is found for that label.
  m.assertions.push_back({"no.content", m.assertions.front().superbox});
  Json a = f.build()["manifests"][0]["assertions"];
  // An assertion whose value can't be given keeps its member and its place; only the value is an
  // empty object.
  EXPECT_EQ(keys_of(a), (std::vector<std::string>{"c2pa.actions.v2", "stds.schema-org.CreativeWork", "json.trailing",
                                                   "cbor.trailing", "other.kind", "no.content"}));
  EXPECT_EQ(a["c2pa.actions.v2"].dump(), R"({"actions":[{"action":"c2pa.created"}]})");
  EXPECT_EQ(a["stds.schema-org.CreativeWork"].dump(), R"({"a":1})");
  for (const char* k : {"json.trailing", "cbor.trailing", "other.kind", "no.content"})
    EXPECT_EQ(a[k].dump(), "{}") << k;
}

// The driver hands the validation's lists over as they are; the document is
// the one the manifest report of those lists would give.
TEST(CrjsonDocument, FromTheValidationListsAsFromTheirReport) {
  StoreFixture f;
  f.add("urn:I1");
  j::Manifest& p = f.add("urn:P");
  f.cbor_assertion(p, "c2pa.ingredient.v3",
                   M({{T("relationship"), T("parentOf")},
                      {T("activeManifest"), M({{T("url"), T("self#jumbf=/c2pa/urn:I1")}, {T("hash"), B({0})}})}}));
  StatusLists active;
  // The details value given here must not reach the document. The informational entry of the delta
  // below carries one for the same reason.
  active.success.push_back({"claimSignature.validated", "self#jumbf=/c2pa/urn:P/c2pa.signature", "valid", Json(1)});
  active.failure.push_back({"signingCredential.untrusted", "", "no url", std::nullopt});
  IngredientDelta delta;
  delta.ingredient_assertion_uri = "self#jumbf=/c2pa/urn:P/c2pa.assertions/c2pa.ingredient.v3";
  delta.validation_deltas.informational.push_back({"signingCredential.ocsp.skipped", "u", "skipped", parse("{}")});
  // One failure that is not counted is added so that the two routes are also compared on a delta
  // that carries such an entry.
  delta.failure_not_counted.emplace_back();
  const std::vector<IngredientDelta> deltas{delta};

  // Puts together by hand the report that these lists would give: the active lists first, then the
  // deltas beside them under ingredientDeltas.
  Json results = status_lists_to_json(active);
  results["ingredientDeltas"] = ingredient_deltas_json(deltas);
  Json report = Json::object();
  report["validation_results"] = std::move(results);
  const DateTime at = from_unix_seconds(0);
  const Json direct = build_crjson(f.manifests, at, active, deltas, kStrictProfile);
  EXPECT_EQ(direct.dump(), build_crjson(f.manifests, at, report, kStrictProfile).dump());
  // The delta names an assertion of urn:P whose activeManifest points to urn:I1, so the delta's
  // lists become the results of urn:I1.
  EXPECT_EQ(entry_of(direct, "urn:I1")["validationResults"]["informational"].dump(),
            R"([{"code":"signingCredential.ocsp.skipped","url":"u","explanation":"skipped"}])");
}

// An embedded-file assertion: its description box, then the file's description
// (toggles, media type) and its bytes.
ByteVec embedded_file_payload(std::string_view label, std::uint8_t toggles, std::string_view media_type) {
  ByteVec desc(j::kUuidEmbeddedFile.begin(), j::kUuidEmbeddedFile.end());
  desc.push_back(0x03);
  desc.insert(desc.end(), label.begin(), label.end());
  desc.push_back(0);
  ByteVec out = box("jumd", desc);
  // The media type is closed by a zero byte like the label above. An empty media type therefore
  // leaves just the toggle byte and the zero.
  ByteVec file{toggles};
  file.insert(file.end(), media_type.begin(), media_type.end());
  file.push_back(0);
  // The same four bytes are used for each media type, so the png case shows that the format is
  // taken from the bfdb box and not worked out from the content.
  for (const ByteVec& b : {box("bfdb", file), box("bidb", ByteVec{0xFF, 0xD8, 0xFF, 0xD9})})
    out.insert(out.end(), b.begin(), b.end());
  return out;
}

// A thumbnail is named by its media type, its rooted url and the claim's hash
// of it, the hash only from a reference to this manifest's own assertion.
TEST(CrjsonDocument, BinaryAssertionIsAReferenceToItsBytes) {
  struct Case {
    const char* label;
    std::uint8_t toggles;
    const char* media_type;
    const char* expected;
  };
  const Case cases[] = {
      {"c2pa.thumbnail.claim.jpeg", 0x00, "image/jpeg",
       R"({"format":"image/jpeg","identifier":"self#jumbf=/c2pa/urn:A/c2pa.assertions/c2pa.thumbnail.claim.jpeg",)"
       R"("hash":"b64'AQ=='"})"},
      {"c2pa.thumbnail.ingredient", 0x01, "image/png",
       R"({"format":"image/png","identifier":"self#jumbf=/c2pa/urn:A/c2pa.assertions/c2pa.thumbnail.ingredient",)"
       R"("hash":"b64'Ag=='"})"},
      // No media type, and the claim's only reference of that label names another manifest.
      {"c2pa.thumbnail.ingredient__1", 0x00, "",
       R"({"identifier":"self#jumbf=/c2pa/urn:A/c2pa.assertions/c2pa.thumbnail.ingredient__1"})"},
      // A file kept outside the store is no binary assertion of this manifest.
      {"c2pa.thumbnail.claim.png", 0x02, "image/png", "{}"},
  };
  StoreFixture f;
  j::Manifest& m = f.add("urn:A");
  // The three references carry the hashes 1, 2 and 3, written as AQ==, Ag== and Aw==. The first
  // url is relative and the second rooted at urn:A, and both count as this manifest's own. The
  // third is rooted at urn:B, so its hash must not show up.
  cbor::CborArray created, gathered;
  created.push_back(M({{T("url"), T("self#jumbf=c2pa.assertions/c2pa.thumbnail.claim.jpeg")}, {T("hash"), B({1})}}));
  gathered.push_back(
      M({{T("url"), T("self#jumbf=/c2pa/urn:A/c2pa.assertions/c2pa.thumbnail.ingredient")}, {T("hash"), B({2})}}));
  gathered.push_back(
      M({{T("url"), T("self#jumbf=/c2pa/urn:B/c2pa.assertions/c2pa.thumbnail.ingredient__1")}, {T("hash"), B({3})}}));
  f.claim(m, M({{T("created_assertions"), A(std::move(created))}, {T("gathered_assertions"), A(std::move(gathered))}}));
  for (const auto& c : cases) {
    // Only the superbox is stored, with no entry in contents, so the builder has to find the media
    // type and the file boxes inside the superbox.
    m.assertions.push_back({c.label, f.keep(embedded_file_payload(c.label, c.toggles, c.media_type))});
  }
  const Json a = f.build()["manifests"][0]["assertions"];
  for (const auto& c : cases) EXPECT_EQ(a[c.label].dump(), c.expected) << c.label;
}

// Each decode has its own budget; all of them together stop at the document's.
TEST(CrjsonDocument, DocumentNodeBudgetBoundsTheWhole) {
  StoreFixture f;
  j::Manifest& m = f.add("urn:A");
  // An array of a million items counts as 1,000,001 nodes with the array itself. Four of them make
  // 4,000,004 and must fit the document's budget, while five make 5,000,005 and must not. The two
  // assertions below stop the test if the budget constant moves out of that range.
  const std::size_t items = 1000000;
  ByteVec bulk = enc(A(cbor::CborArray(items, I(0))));
  for (int i = 0; i < 5; ++i) f.assertion(m, "bulk" + std::to_string(i), j::kUuidCborAssertion, "cbor", bulk);
  ASSERT_GT(5 * (items + 1), kCrjsonDocumentNodeBudget);
  ASSERT_LE(4 * (items + 1), kCrjsonDocumentNodeBudget);
  Json a = f.build()["manifests"][0]["assertions"];
  // Each is too long to echo, yet its decoding still draws on the budget.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(a["bulk" + std::to_string(i)]["content_size"], bulk.size()) << i;
  // The fifth decode runs out of what the document has left, so it gives an empty object and not
  // even a content_size.
  EXPECT_EQ(a["bulk4"].dump(), "{}");
}

TEST(CrjsonDocument, ClaimFieldsByClaimKind) {
  // Both claim kinds are built from this one source, so the differences in the output come from
  // the claim label alone. It mixes members of both kinds, an unlisted one, and references with
  // extra members or with members in another order.
  auto source = [] {
    return M({{T("claim_generator"), T("gen/1.0")},
              {T("claim_generator_info"), A({I(3), M({{T("name"), T("one")}}), M({{T("name"), T("two")}})})},
              {T("unlisted"), I(1)},
              {T("created_assertions"),
               A({M({{T("hash"), B({0x01})}, {T("url"), T("u1")}, {T("alg"), T("sha256")}, {T("extra"), I(1)}}),
                  T("plain"), M({{T("url"), T("u3")}, {T("alg"), T("a")}}), M({{T("alg"), T("a")}, {T("url"), T("u4")}})})},
              {T("assertions"), A({M({{T("extra"), I(1)}, {T("url"), T("u2")}})})},
              {T("instanceID"), T("xmp:iid:1")},
              {T("dc:title"), T("t")},
              {T("signature"), T("self#jumbf=s")}});
  };
  StoreFixture f;
  f.claim(f.add("urn:v2"), source(), "c2pa.claim.v2");
  f.claim(f.add("urn:v1"), source(), "c2pa.claim");
  // The claim_generator is a number here, so it can't serve as a name, and the claim has no label
  // either. The expected text below shows the result: the name Unknown, under claim.v2.
  f.claim(f.add("urn:none"), M({{T("claim_generator"), I(5)}}), std::nullopt);
  f.claim(f.add("urn:v1-bare"), M({{T("claim_generator"), T("g")}, {T("gathered_assertions"), A({})}}),
          "c2pa.claim");
  Json doc = f.build();

  const Json& v2 = entry_of(doc, "urn:v2")["claim.v2"];
  // The order is the document's own and not the claim's. A version 2 claim leaves out
  // claim_generator and assertions although the source has them, and gathered_assertions and
  // redacted_assertions are added as empty lists.
  EXPECT_EQ(keys_of(v2), (std::vector<std::string>{"instanceID", "claim_generator_info", "signature",
                                                    "created_assertions", "dc:title", "gathered_assertions",
                                                    "redacted_assertions"}));
  // Version 2 takes a single object: the first map in the list, skipping the integer 3. Version 1
  // below keeps both maps in a list.
  EXPECT_EQ(v2["claim_generator_info"].dump(), R"({"name":"one"})");
  // A reference is cut down to url, hash and alg in that order, leaving out those it lacks. An
  // item that is not a map, such as the text, passes through unchanged.
  EXPECT_EQ(v2["created_assertions"].dump(), R"([{"url":"u1","hash":"b64'AQ=='","alg":"sha256"},"plain",)"
                                             R"({"url":"u3","alg":"a"},{"url":"u4","alg":"a"}])");
  EXPECT_EQ(v2["gathered_assertions"].dump(), "[]");
  EXPECT_EQ(v2["redacted_assertions"].dump(), "[]");

  const Json& v1 = entry_of(doc, "urn:v1")["claim"];
  EXPECT_FALSE(entry_of(doc, "urn:v1").contains("claim.v2"));
  EXPECT_EQ(keys_of(v1), (std::vector<std::string>{"claim_generator", "claim_generator_info", "signature", "assertions",
                                                    "instanceID", "dc:title", "redacted_assertions"}));
  EXPECT_EQ(v1["claim_generator_info"].dump(), R"([{"name":"one"},{"name":"two"}])");
  EXPECT_EQ(v1["assertions"].dump(), R"([{"url":"u2"}])");

  EXPECT_EQ(entry_of(doc, "urn:none")["claim.v2"].dump(),
            R"({"claim_generator_info":{"name":"Unknown"},"gathered_assertions":[],"redacted_assertions":[]})");
  // With no claim_generator_info, a version 1 claim makes one from the claim_generator text. The
  // gathered_assertions list is dropped, being no member of that kind of claim.
  EXPECT_EQ(entry_of(doc, "urn:v1-bare")["claim"].dump(),
            R"({"claim_generator":"g","claim_generator_info":[{"name":"g"}],"redacted_assertions":[]})");
}

// Three ways for claim bytes to be unreadable: a second value after the first, a root that is not
// a map, and a map cut off inside its first key. Each gives an empty claim without the defaults
// that a readable but bare claim receives.
TEST(CrjsonDocument, UnreadableClaimIsEmpty) {
  StoreFixture f;
  j::Manifest& trailing = f.add("urn:trailing");
  trailing.claim_cbor = f.keep({0xA0, 0xA0});
  j::Manifest& not_map = f.add("urn:array");
  not_map.claim_cbor = f.keep(enc(A({T("claim_generator")})));
  j::Manifest& truncated = f.add("urn:truncated");
  truncated.claim_cbor = f.keep({0xA1, 0x61});
  Json doc = f.build();
  for (const char* label : {"urn:trailing", "urn:array", "urn:truncated"})
    EXPECT_EQ(entry_of(doc, label)["claim.v2"].dump(), "{}") << label;
}

// Manifest P (active) holds two ingredient assertions naming I1 (one by
// activeManifest, one by c2pa_manifest) and its report carries a delta for each.
TEST(CrjsonDocument, IngredientDeltasGiveIngredientResults) {
  StoreFixture f;
  f.add("urn:I1");
  f.add("urn:I2");
  j::Manifest& p = f.add("urn:P");
  // The key chooses which field of the ingredient names the manifest, so one helper serves both
  // activeManifest and c2pa_manifest.
  auto link = [](const char* key, const char* url) {
    return M({{T("relationship"), T("componentOf")}, {T(key), M({{T("url"), T(url)}, {T("hash"), B({0})}})}});
  };
  f.cbor_assertion(p, "c2pa.ingredient.v3", link("activeManifest", "self#jumbf=/c2pa/urn:I1"));
  f.cbor_assertion(p, "c2pa.ingredient.v3__1", link("c2pa_manifest", "self#jumbf=/c2pa/urn:I1"));
  // The url leads to the signature box inside urn:I2, not to the manifest itself; the label taken
  // from it must still be urn:I2.
  f.cbor_assertion(p, "c2pa.ingredient.v3__2", link("c2pa_manifest", "self#jumbf=/c2pa/urn:I2/c2pa.signature"));
  // The activeManifest here is present but has no url, while c2pa_manifest names urn:I2.
  f.cbor_assertion(p, "c2pa.ingredient.v3__3", M({{T("activeManifest"), M({})}, {T("c2pa_manifest"),
                                                                                   M({{T("url"), T("self#jumbf=/c2pa/urn:I2")}})}}));
  f.cbor_assertion(p, "c2pa.other", link("activeManifest", "self#jumbf=/c2pa/urn:I2"));
  // Eight entries. The first five name assertions of urn:P, one has an empty manifest label, one
  // has a number as its uri, and the last is no object. The delta for c2pa.other belongs to urn:P
  // by its uri, although that label is not an ingredient's.
  Json report = parse(R"({"validation_results": {"activeManifest": {"success": [{"code": "active"}]},
    "ingredientDeltas": [
      {"ingredientAssertionURI": "self#jumbf=/c2pa/urn:P/c2pa.assertions/c2pa.ingredient.v3",
       "validationDeltas": {"success": [{"code": "first", "details": 1}], "informational": [], "failure": []}},
      {"ingredientAssertionURI": "self#jumbf=/c2pa/urn:P/c2pa.assertions/c2pa.ingredient.v3__1",
       "validationDeltas": {"failure": [{"code": "second"}]}},
      {"ingredientAssertionURI": "self#jumbf=/c2pa/urn:P/c2pa.assertions/c2pa.ingredient.v3__2",
       "validationDeltas": {"failure": [{"code": "third"}]}},
      {"ingredientAssertionURI": "self#jumbf=/c2pa/urn:P/c2pa.assertions/c2pa.ingredient.v3__3",
       "validationDeltas": {"failure": [{"code": "fourth"}]}},
      {"ingredientAssertionURI": "self#jumbf=/c2pa/urn:P/c2pa.assertions/c2pa.other",
       "validationDeltas": {"failure": [{"code": "not-an-ingredient"}]}},
      {"ingredientAssertionURI": "self#jumbf=/c2pa//c2pa.assertions/c2pa.ingredient.v3",
       "validationDeltas": {"failure": [{"code": "no-label"}]}},
      {"ingredientAssertionURI": 7, "validationDeltas": {}},
      "junk"]}})");
  Json doc = f.build(report);

  const Json& pe = entry_of(doc, "urn:P");
  EXPECT_EQ(pe["validationResults"]["success"].dump(), R"([{"code":"active"}])");
  ASSERT_TRUE(pe.contains("ingredientDeltas"));
  const Json& deltas = pe["ingredientDeltas"];
  ASSERT_EQ(deltas.size(), 5u) << "every delta naming P, readable or not, and no other";
  // Deltas pass through the same filter as the active results, so the details member is gone. In
  // the next check the lists missing from the report are filled in as empty.
  EXPECT_EQ(deltas[0].dump(),
            R"({"ingredientAssertionURI":"self#jumbf=/c2pa/urn:P/c2pa.assertions/c2pa.ingredient.v3",)"
            R"("validationDeltas":{"success":[{"code":"first"}],"informational":[],"failure":[]}})");
  EXPECT_EQ(deltas[1]["validationDeltas"].dump(), R"({"success":[],"informational":[],"failure":[{"code":"second"}]})");

  EXPECT_EQ(entry_of(doc, "urn:I1")["validationResults"]["success"].dump(), R"([{"code":"first"}])")
      << "of two deltas naming one manifest the earlier gives its results";
  EXPECT_EQ(entry_of(doc, "urn:I1")["validationResults"]["failure"].dump(), "[]");
  EXPECT_EQ(entry_of(doc, "urn:I2")["validationResults"]["failure"].dump(), R"([{"code":"third"}])")
      << "a url naming the signature still names the manifest; an empty activeManifest blocks c2pa_manifest";
  // Being the target of an ingredient gives a manifest results but no deltas of its own; those go
  // by the manifest that holds the ingredient assertion.
  EXPECT_FALSE(entry_of(doc, "urn:I1").contains("ingredientDeltas"));
}

// ---- signature information ----

struct NameAttr {
  // The oid is given in dotted form, and type is an OpenSSL MBSTRING flag or a V_ASN1 string type.
  // The value is a std::string so that it can hold zero bytes.
  const char* oid;
  int type;
  std::string value;
};

// Makes a DER certificate with the given subject and a fixed issuer. The default validity runs
// from 2023-11-14T22:13:20Z to 2027-01-15T08:00:00Z, the texts expected further down. The issuer's
// name differs from the subject's although the certificate's own key signs it.
ByteVec cert_with(const std::vector<NameAttr>& subject, long serial, std::int64_t not_before = 1700000000,
                  std::int64_t not_after = 1800000000) {
  trusttest::Pkey key = trusttest::p256();
  quillmar::UniquePtr<X509> x(X509_new());
  // X.509 counts versions from zero, so 2 means version 3.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial);
  X509_NAME* name = X509_get_subject_name(x.get());
  // Attributes are appended in the given order, and the explicit size lets a value with a zero
  // byte through whole, where -1 would stop at the zero.
  for (const auto& a : subject)
    X509_NAME_add_entry_by_OBJ(name, OBJ_txt2obj(a.oid, 1), a.type,
                               reinterpret_cast<const unsigned char*>(a.value.data()), static_cast<int>(a.value.size()),
                               -1, 0);
  X509_NAME* issuer = X509_get_issuer_name(x.get());
  X509_NAME_add_entry_by_txt(issuer, "C", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("DE"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Issuer"), -1, -1, 0);
  ASN1_TIME_set(X509_getm_notBefore(x.get()), static_cast<time_t>(not_before));
  ASN1_TIME_set(X509_getm_notAfter(x.get()), static_cast<time_t>(not_after));
  X509_set_pubkey(x.get(), key.get());
  // Signing comes last because the signature covers the names, serial, validity and key set above;
  // a change made afterwards would no longer match it. X509_sign returns the signature's size, or
  // zero on failure.
  trusttest::need(X509_sign(x.get(), key.get(), EVP_sha256()) > 0, "sign");
  return trusttest::to_der(x.get());
}

// A file that can't be opened gives an empty vector and no error, so callers must check for that
// before using the bytes.
ByteVec read_data(const char* name) {
  std::ifstream in(std::string(QM_SOURCE_DIR) + "/tests/cpp/timestamp_data/" + name, std::ios::binary);
  return ByteVec(std::istreambuf_iterator<char>(in), {});
}

// A tagged COSE_Sign1 with the given protected algorithm, x5chain and sigTst items.
ByteVec cose(std::optional<CborValue> alg, std::optional<CborValue> x5chain, std::vector<CborValue> tst_items = {},
             bool with_tst = false) {
  // COSE keeps the algorithm under label 1 and the certificate chain under label 33. An argument
  // left out leaves its label out too, which lets tests tell a missing value from one of the wrong
  // type.
  cbor::CborMap prot;
  if (alg) prot.emplace_back(I(1), *alg);
  cbor::CborMap unprot;
  if (x5chain) unprot.emplace_back(I(33), *x5chain);
  // The with_tst flag writes sigTst even when there are no items, to tell an empty token list from
  // none at all.
  if (with_tst || !tst_items.empty())
    unprot.emplace_back(T("sigTst"), M({{T("tstTokens"), A(std::move(tst_items))}}));
  // The protected map is encoded on its own and wrapped as a byte string, as COSE_Sign1 requires.
  // The payload is null and the signature only two filler bytes, so what the tests read from it
  // can't depend on the signature verifying.
  return enc(CborValue::tag(18, A({B(enc(M(std::move(prot)))), M(std::move(unprot)), CborValue::null(), B({1, 2})})));
}

CborValue tst_item(ByteVec token) { return M({{T("val"), B(std::move(token))}}); }

// An integer that is not among the known algorithms gives the name Unknown, while a text value or
// a missing one gives no member at all.
TEST(CrjsonSignature, AlgorithmNames) {
  struct Case {
    std::optional<CborValue> alg;
    const char* expected;  // nullptr: no member
  } cases[] = {
      {I(-7), "ES256"},  {I(-35), "ES384"},  {I(-36), "ES512"}, {I(-37), "PS256"}, {I(-38), "PS384"},
      {I(-39), "PS512"}, {I(-8), "Ed25519"}, {I(-257), "Unknown"}, {T("ES256"), nullptr}, {std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    // The helper value returns empty text for a missing member, so a lost algorithm shows as a
    // failed comparison and not as an exception.
    Json s = crjson_signature_info(cose(c.alg, std::nullopt));
    if (c.expected)
      EXPECT_EQ(s.value("algorithm", ""), c.expected);
    else
      EXPECT_FALSE(s.contains("algorithm")) << s.dump();
  }
  // A root that is no signature and bytes that are no CBOR both give an empty object.
  EXPECT_EQ(crjson_signature_info(enc(A({}))).dump(), "{}");
  EXPECT_EQ(crjson_signature_info(ByteVec{0xff}).dump(), "{}");
}

// Leading zero digits are removed across the whole number, not per byte: 00 0A BC gives abc and 01
// 00 gives 100. A value of zero or no bytes gives a single 0. The time rows sit on both sides of
// the first and last writable second, years 0000 to 9999, and take in the extremes of the type.
TEST(CrjsonSignature, SerialHexAndTimeText) {
  struct Hex {
    ByteVec bytes;
    const char* text;
  } hex[] = {{{0x00, 0x0A, 0xBC}, "abc"}, {{0x00}, "0"}, {{0x01, 0x00}, "100"}, {{}, "0"}, {{0xFF, 0x0F}, "ff0f"}};
  for (const auto& c : hex) EXPECT_EQ(crjson_serial_hex(c.bytes), c.text);

  struct Time {
    std::int64_t t;
    const char* text;
  } times[] = {{0, "1970-01-01T00:00:00Z"},
               {-62167219200, "0000-01-01T00:00:00Z"},
               {-62167219201, ""},
               {-377705116800, ""},
               {-377705116801, ""},
               {253402300799, "9999-12-31T23:59:59Z"},
               {253402300800, ""},
               {std::numeric_limits<std::int64_t>::min(), ""},
               {std::numeric_limits<std::int64_t>::max(), ""}};
  for (const auto& c : times) EXPECT_EQ(crjson_time_text(c.t), c.text) << c.t;
}

TEST(CrjsonSignature, CertificateInformation) {
  const int utf8 = MBSTRING_UTF8;
  ByteVec der = cert_with({{"2.5.4.3", utf8, "Signer"},
                           {"2.5.4.10", utf8, "Org"},
                           {"2.5.4.11", utf8, "Unit 1"},
                           {"2.5.4.11", utf8, "Unit 2"},
                           {"2.5.4.5", utf8, "12345"},
                           {"1.2.840.113549.1.9.1", V_ASN1_IA5STRING, "a@example.com"},
                           {"2.5.4.97", utf8, "VATDE-1"}},
                          0x0ABC);
  auto info = crjson_certificate_info(der);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->dump(),
            R"({"serialNumber":"abc","issuer":{"C":"DE","CN":"Issuer"},)"
            R"("subject":{"O":"Org","OU":"Unit 2","CN":"Signer","E":"a@example.com","2.5.4.97":"VATDE-1"},)"
            R"("validity":{"notBefore":"2023-11-14T22:13:20Z","notAfter":"2027-01-15T08:00:00Z"}})");

  // The hex is taken from the DER content bytes. 0x80 is stored as 00 80 and loses its leading
  // zero, while -1 is stored as FF and -256 as FF 00, so no minus sign appears.
  struct Serial {
    long serial;
    const char* hex;
  } serials[] = {{0, "0"}, {0x100, "100"}, {0x80, "80"}, {-1, "ff"}, {-256, "ff00"}};
  // A certificate that gives no information falls back to a null value here, so the check fails
  // with the serial in its message and does not read an empty optional.
  for (const auto& c : serials)
    EXPECT_EQ(crjson_certificate_info(cert_with({{"2.5.4.3", utf8, "x"}}, c.serial)).value_or(Json())["serialNumber"],
              c.hex)
        << c.serial;

  // The subject member stays, empty, when its only attribute is one that is left out.
  auto serial_only = crjson_certificate_info(cert_with({{"2.5.4.5", utf8, "1"}}, 1));
  ASSERT_TRUE(serial_only);
  EXPECT_EQ((*serial_only)["subject"].dump(), "{}");

  // The string type is not looked at: the bytes are read as UTF-8, invalid ones as U+FFFD.
  auto odd = crjson_certificate_info(cert_with({{"2.5.4.7", V_ASN1_BMPSTRING, std::string("\0L", 2)},
                                                {"2.5.4.3", V_ASN1_T61STRING, std::string("a\xff", 2)}},
                                               1));
  ASSERT_TRUE(odd);
  EXPECT_EQ((*odd)["subject"]["CN"], "a\xEF\xBF\xBD");
  // The length is given because a plain literal would end at the zero byte. The two bytes are kept
  // as they are, not turned from UTF-16 into a lone L.
  EXPECT_EQ((*odd)["subject"]["L"], std::string("\0L", 2));

  EXPECT_FALSE(crjson_certificate_info(ByteVec{0x30, 0x00}));
  // The input must be exactly one certificate: a single byte after a good one makes it give
  // nothing.
  ByteVec trailing = der;
  trailing.push_back(0);
  EXPECT_FALSE(crjson_certificate_info(trailing));
}

TEST(CrjsonSignature, SignerCertificateAndTimeStamp) {
  ByteVec signer = cert_with({{"2.5.4.3", MBSTRING_UTF8, "Signer"}}, 7);
  ByteVec token = read_data("token.der");
  ByteVec response = read_data("response.der");
  ASSERT_FALSE(token.empty());
  ASSERT_FALSE(response.empty());

  // The second certificate and the first time-stamp item are unreadable on purpose. Only the first
  // certificate is looked at for the signer, and an unreadable item is passed over in favour of
  // the next.
  Json full = crjson_signature_info(cose(I(-7), A({B(signer), B({0x30, 0x00})}), {tst_item({0x30, 0x03, 1}), tst_item(token)}));
  EXPECT_EQ(keys_of(full), (std::vector<std::string>{"algorithm", "certificateInfo", "timeStampInfo"}));
  EXPECT_EQ(full["certificateInfo"]["subject"].dump(), R"({"CN":"Signer"})");
  const Json& ts = full["timeStampInfo"];
  EXPECT_EQ(keys_of(ts), (std::vector<std::string>{"timestamp", "certificateInfo"}));
  ASSERT_TRUE(ts["timestamp"].is_string());
  const std::string when = ts["timestamp"];
  // Ten characters of date, a T, eight of time and a Z make 20; a fraction or a numeric offset
  // would make the text longer.
  EXPECT_EQ(when.size(), 20u) << when << ": whole seconds, UTC";
  EXPECT_EQ(ts["certificateInfo"]["subject"].dump(),
            R"({"C":"US","O":"Quillmar Test TSA","CN":"Quillmar Test TSA"})");

  // A single certificate instead of an array; a whole response inside an item.
  Json from_response = crjson_signature_info(cose(I(-7), B(signer), {tst_item(response)}));
  EXPECT_EQ(from_response["certificateInfo"], full["certificateInfo"]);
  ASSERT_TRUE(from_response.contains("timeStampInfo"));
  // Only the type is checked, as the response is a separate data file whose time need not be the
  // token's.
  EXPECT_TRUE(from_response["timeStampInfo"]["timestamp"].is_string());

  // No readable x5chain: algorithm and time stamp still written.
  Json no_chain = crjson_signature_info(cose(I(-7), T("not a chain"), {T("skipped"), tst_item(token)}));
  EXPECT_EQ(keys_of(no_chain), (std::vector<std::string>{"algorithm", "timeStampInfo"}));
  EXPECT_EQ(no_chain["timeStampInfo"], ts);

  // A readable certificate in second place must not stand in for an unreadable first one, or the
  // document would name the wrong signer.
  Json bad_leaf = crjson_signature_info(cose(I(-7), A({B({0x30, 0x00}), B(signer)}), {}, true));
  EXPECT_EQ(keys_of(bad_leaf), (std::vector<std::string>{"algorithm"}))
      << "the signer is the first certificate; an empty token list gives no time-stamp information";
}

TEST(CrjsonDocument, ManifestSignatureMember) {
  StoreFixture f;
  j::Manifest& m = f.add("urn:A");
  // With an unknown algorithm and no chain, the signature member holds just the algorithm, which
  // shows that the manifest's signature bytes reach crjson_signature_info's kind of output.
  m.signature_cbor = f.keep(cose(I(-257), std::nullopt));
  EXPECT_EQ(f.build()["manifests"][0]["signature"].dump(), R"({"algorithm":"Unknown"})");
}

// ---- the document a verification makes ----

// The rubrics read the document whether or not the report carries it; with
// neither asking, none is made.
TEST(CrjsonVerification, MadeWhenTheReportOrTheRubricsNeedIt) {
  // This test uses a real image file, since it runs the whole validation and not just the document
  // builder.
  std::ifstream in(std::string(QM_SHARED_DIR) + "/testdata/signals/edit-genai.jpg", std::ios::binary);
  const ByteVec asset(std::istreambuf_iterator<char>(in), {});
  ASSERT_FALSE(asset.empty());
  struct Case {
    // Text added inside the options object after validation_time, which is why the rows that are
    // not empty start with a comma.
    const char* options;
    bool made;
    bool reported;
  };
  // Each after a fixed validation time, so that two documents compare equal.
  const Case cases[] = {
      {"", true, false},
      {R"(,"signals":true)", true, false},
      {R"(,"signals":false)", false, false},
      {R"(,"signals":false,"content_credentials":true)", true, true},
      {R"(,"content_credentials":true)", true, true},
      {R"(,"signals":false,"strict_conformance":true)", true, true},
  };
  // Keeps the first document made as the reference for the later cases. The first row sets no
  // options and still makes one, without reporting it, so the reference comes from the defaults.
  std::optional<Json> first;
  for (const auto& c : cases) {
    const std::string text = std::string(R"({"validation_time":"2026-12-18T00:00:00Z")") + c.options + "}";
    auto options = parse_verify_options(text);
    ASSERT_TRUE(options.ok()) << text;
    auto ctx = trust::build_verification_context(options.value());
    ASSERT_TRUE(ctx.ok()) << text;
    auto result = validate::validate_asset_contained(ctx.value(), asset, "image/jpeg");
    ASSERT_TRUE(result.ok()) << text;
    // Made and reported are checked apart: a document can exist for the rubrics alone. With
    // signals off, asking for content_credentials or strict_conformance is still enough to have it
    // made and reported.
    EXPECT_EQ(result->content_credentials.has_value(), c.made) << text;
    EXPECT_EQ(result->report_content_credentials, c.reported) << text;
    // Cases without a document have nothing to compare, and those whose profile has
    // profile_crjson_on are left out of the comparison, though the two checks above still cover
    // them.
    if (!c.made || profile_crjson_on(result->profile)) continue;
    // The same document whether the report carries it or only the rubrics read it.
    if (!first) first = result->content_credentials;
    EXPECT_EQ(*result->content_credentials, *first) << text;
  }
}

}  // namespace
}  // namespace quillmar::documents

/*
 * Checks how parse_verify_options turns a JSON text into VerifyOptions, or refuses it with a
 * message that ends in a line and column. The same options can be written as an object, read by
 * key, or as an array, read by place. The helpers boil a result down to its message or its value,
 * so that a case is one comparison. The sample table gives each key a text for its default and one
 * for another value; one test walks kVerifyOptionKeys with it and compares both forms, so the
 * order of those keys is the order of the array.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>

#include "common/options.hpp"

using namespace quillmar;

namespace {

// A text that parses comes back as "accepted", which matches no expected message, so a case that
// should be refused fails with a readable difference.
std::string refusal(std::string_view text) {
  auto r = parse_verify_options(text);
  if (r.ok()) return "accepted";
  return r.error().message;
}

// Gives default options when the text is refused, so the caller goes on after the recorded
// failure. ASSERT_TRUE cannot stand here, as it returns without a value.
VerifyOptions accepted(std::string_view text) {
  auto r = parse_verify_options(text);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().message);
  return r.ok() ? r.value() : VerifyOptions{};
}

// The keys between backquotes, as the "unknown field" message lists them.
std::string listed(const auto& keys) {
  std::string out;
  // The first key gets just its opening backquote and later ones a comma before it: keys a and b
  // give `a`, `b`.
  for (std::string_view k : keys) out += (out.empty() ? "`" : ", `") + std::string(k) + "`";
  return out;
}

// Built from the key table itself, so the expected messages follow its order and a new option
// needs no edit in the refusal cases.
const std::string kAllKeys = listed(kVerifyOptionKeys);

// Every option by key: a JSON text of its default and one of another value. The one line a new option adds.
struct Sample {
  // Both are complete JSON texts, quotes included, ready to be pasted into an object or array. The
  // first must parse to the default: null for an optional, but false, [] or {} for such members as
  // no_default_trust, expected_seek_positions and telemetry. The second must parse to something
  // else; "" or [] will do for an optional, since present and empty differs from unset.
  std::string_view absent, other;
};
// The order of the lines has no effect, because the map sorts by key and the places in the array
// form come from kVerifyOptionKeys.
const std::map<std::string_view, Sample> kSamples = {
    {"trust_pem", {"null", R"("T")"}},
    {"tsa_trust_pem", {"null", R"("")"}},
    {"allowed_list_pem", {"null", R"("A")"}},
    {"cawg_trust_pem", {"null", R"("C")"}},
    {"cawg_allowed_certs_pem", {"null", R"("CA")"}},
    {"trust_anchor_not_before", {"null", R"("2020-01-01T00:00:00Z")"}},
    {"trust_anchor_not_after", {"null", R"("2030-01-01T00:00:00Z")"}},
    {"no_default_trust", {"false", "true"}},
    {"cawg_did_documents", {"null", R"({"did:web:x": {"b": 1}})"}},
    {"cawg_ica_trusted_issuers", {"null", "[]"}},
    {"cawg_ica_trust_anchors", {"null", R"(["p"])"}},
    {"cawg_ica_status_lists", {"null", R"({"u": "v"})"}},
    {"ocsp_responses", {"null", R"({"a": "x"})"}},
    {"ocsp_unreachable", {"null", R"(["s1", "s2"])"}},
    {"external_data", {"null", "{}"}},
    {"expected_seek_positions", {"[]", "[0, 3]"}},
    {"strict_conformance", {"false", "true"}},
    {"cawg_strict_encoding", {"false", "true"}},
    {"validation_time", {"null", R"("2024-05-01T00:00:00Z")"}},
    {"telemetry", {"{}", R"({"enabled": false, "endpoint": "https://e.test/x"})"}},
    {"online", {"null", "false"}},
    {"online_allow_private_networks", {"false", "true"}},
    {"include_resources", {"false", "true"}},
    {"allowed_ekus", {"null", R"(["1.3.6.1.5.5.7.3.4"])"}},
    {"content_credentials", {"false", "true"}},
    {"signals", {"null", "false"}},
    {"products", {"null", R"("[]")"}},
    {"rubrics", {"null", R"(["own.yml", "more.yml"])"}},
};

}  // namespace

TEST(VerifyOptionsParse, DefaultsFromEmptyForms) {
  // White space around and inside the brackets, an explicit null for an optional, and arrays that
  // stop early or hold nulls must all leave the defaults untouched.
  for (const char* t : {"{}", "[]", " \n\t{}\r\n", "\t[ ]  ", "{\"online\":null}", "{\"telemetry\":{}}",
                        "{\"telemetry\":[]}", "{\"telemetry\":[null,null,null]}", "[null,null]"}) {
    EXPECT_EQ(accepted(t), VerifyOptions{}) << t;
  }
  // The loop just compares with a default-built value, so these checks pin what that value holds:
  // unset is a third state beside true and false.
  const VerifyOptions d;
  EXPECT_FALSE(d.online.has_value());
  EXPECT_FALSE(d.telemetry.enabled.has_value());
  EXPECT_TRUE(d.expected_seek_positions.empty());
}

// An integer is taken up to 18446744073709551615; one more no longer fits 64 bits and is reported
// as a floating point number. So are -0 and 1e2, the latter printed as 100.0. Null is refused for
// a plain boolean although the optional online takes it.
TEST(VerifyOptionsParse, RefusalsWithMessageAndPosition) {
  // Columns count bytes from 1. A wrong scalar is reported at its last byte: in
  // {"no_default_trust":null} the value fills columns 21 to 24, hence 24. A wrong map or sequence
  // is reported just before its opening bracket, and a duplicate key at its closing quote. In the
  // last case the accented letter counts as two bytes, which makes 59.
  const std::pair<std::string, std::string> cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"null", "invalid type: null, expected an object of options at line 1 column 4"},
      {"\"x\"", "invalid type: string \"x\", expected an object of options at line 1 column 3"},
      {"12", "invalid type: integer `12`, expected an object of options at line 1 column 2"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{\"online\":true", "EOF while parsing an object at line 1 column 14"},
      {"{\"online\"}", "expected `:` at line 1 column 10"},
      {"{\"online\":true,}", "trailing comma at line 1 column 16"},
      {R"({"no_default_trust":null})", "invalid type: null, expected a boolean at line 1 column 24"},
      {R"({"no_default_trust":"yes"})", "invalid type: string \"yes\", expected a boolean at line 1 column 25"},
      {R"({"strict_conformance":1})", "invalid type: integer `1`, expected a boolean at line 1 column 23"},
      {R"({"include_resources":null})", "invalid type: null, expected a boolean at line 1 column 25"},
      {R"({"online":"on"})", "invalid type: string \"on\", expected a boolean at line 1 column 14"},
      {R"({"online":tru})", "expected ident at line 1 column 14"},
      {R"({"trust_pem":5})", "invalid type: integer `5`, expected a string at line 1 column 14"},
      {R"({"trust_pem":-2.5})", "invalid type: floating point `-2.5`, expected a string at line 1 column 17"},
      {R"({"trust_pem":false})", "invalid type: boolean `false`, expected a string at line 1 column 18"},
      {R"({"ocsp_unreachable":{}})", "invalid type: map, expected a sequence at line 1 column 20"},
      {R"({"ocsp_unreachable":[1]})", "invalid type: integer `1`, expected a string at line 1 column 22"},
      {R"({"ocsp_responses":[]})", "invalid type: sequence, expected a map at line 1 column 18"},
      {R"({"ocsp_responses":{"a":1}})", "invalid type: integer `1`, expected a string at line 1 column 24"},
      {R"({"cawg_did_documents":"x"})", "invalid type: string \"x\", expected a map at line 1 column 25"},
      {R"({"expected_seek_positions":null})", "invalid type: null, expected a sequence at line 1 column 31"},
      {R"({"telemetry":null})", "invalid type: null, expected an object of telemetry options at line 1 column 17"},
      {R"({"telemetry":{"enabled":"yes"}})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 29"},
      {"{\"foo\":1}", "unknown field `foo`, expected one of " + kAllKeys + " at line 1 column 6"},
      {"{\"foo\"  :1}", "unknown field `foo`, expected one of " + kAllKeys + " at line 1 column 8"},
      {"{\"foo\"}", "unknown field `foo`, expected one of " + kAllKeys + " at line 1 column 7"},
      {"{\"Online\":true}", "unknown field `Online`, expected one of " + kAllKeys + " at line 1 column 9"},
      {"{\n  \"foo\": 1\n}", "unknown field `foo`, expected one of " + kAllKeys + " at line 2 column 7"},
      {R"({"telemetry":{"foo":1}})",
       "unknown field `foo`, expected one of `enabled`, `endpoint`, `sdk_name` at line 1 column 19"},
      {R"({"online":true,"online":true})", "duplicate field `online` at line 1 column 23"},
      // The repeated value is never read.
      {R"({"online":true,"online":[)", "duplicate field `online` at line 1 column 23"},
      {R"({"telemetry":{"sdk_name":"a","sdk_name":"b"}})", "duplicate field `sdk_name` at line 1 column 39"},
      {R"({"expected_seek_positions":[-1]})", "invalid value: integer `-1`, expected a non-negative integer at line 1 column 30"},
      {R"({"expected_seek_positions":[1.0]})",
       "invalid type: floating point `1.0`, expected a non-negative integer at line 1 column 31"},
      {R"({"expected_seek_positions":[1e2]})",
       "invalid type: floating point `100.0`, expected a non-negative integer at line 1 column 31"},
      {R"({"expected_seek_positions":[-0]})",
       "invalid type: floating point `-0.0`, expected a non-negative integer at line 1 column 30"},
      {R"({"expected_seek_positions":[18446744073709551616]})",
       "invalid type: floating point `1.8446744073709552e19`, expected a non-negative integer at line 1 column 48"},
      {R"({"expected_seek_positions":["1"]})",
       "invalid type: string \"1\", expected a non-negative integer at line 1 column 31"},
      {R"({"expected_seek_positions":[1,]})", "trailing comma at line 1 column 31"},
      {R"({"no_default_trust":"a\"\\\t\r\n\u0000\u0001\u007f\u0085é"})",
       "invalid type: string \"a\\\"\\\\\\t\\r\\n\\0\\u{1}\\u{7f}\\u{85}\xC3\xA9\", expected a boolean at line 1 "
       "column 59"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(refusal(text), message) << text;
}

TEST(VerifyOptionsParse, ObjectFormReadsEveryMember) {
  // The repeated keys inside cawg_did_documents and ocsp_responses are deliberate input: maps
  // accept them, whereas a repeated option is refused.
  auto o = accepted(R"({
    "trust_pem": "T", "tsa_trust_pem": "", "allowed_list_pem": "A", "cawg_trust_pem": "C",
    "cawg_allowed_certs_pem": "CA", "trust_anchor_not_before": "2020-01-01T00:00:00Z",
    "trust_anchor_not_after": null, "no_default_trust": true,
    "cawg_did_documents": {"did:web:x": {"b": 1, "a": [2], "b": 3}},
    "cawg_ica_trusted_issuers": [], "cawg_ica_trust_anchors": ["p"],
    "cawg_ica_status_lists": {"u": "v"}, "ocsp_responses": {"a": "x", "a": "y"},
    "ocsp_unreachable": ["s1", "s2"], "external_data": {},
    "expected_seek_positions": [0, 3, 3], "strict_conformance": true, "cawg_strict_encoding": false,
    "validation_time": "2024-05-01T00:00:00Z",
    "telemetry": {"enabled": false, "endpoint": "https://e.test/x", "sdk_name": null},
    "online": false, "online_allow_private_networks": true, "include_resources": true,
    "allowed_ekus": ["1.3.6.1.5.5.7.3.4"]
  })");
  EXPECT_EQ(o.trust_pem, "T");
  EXPECT_EQ(o.tsa_trust_pem, "");  // present and empty differs from unset
  EXPECT_FALSE(o.trust_anchor_not_after.has_value());
  EXPECT_TRUE(o.no_default_trust);
  ASSERT_TRUE(o.cawg_did_documents.has_value());
  const Json& doc = o.cawg_did_documents->at("did:web:x");
  // Insertion order is kept; a sorted object would begin with "a".
  EXPECT_EQ(doc.begin().key(), "b");
  // The later value wins but stays at the place of the first "b".
  EXPECT_EQ(doc["b"], 3);
  ASSERT_TRUE(o.cawg_ica_trusted_issuers.has_value());
  EXPECT_TRUE(o.cawg_ica_trusted_issuers->empty());
  EXPECT_EQ(o.ocsp_responses->at("a"), "y");
  EXPECT_EQ(o.ocsp_responses->size(), 1u);
  EXPECT_EQ(*o.ocsp_unreachable, (std::vector<std::string>{"s1", "s2"}));
  EXPECT_TRUE(o.external_data.has_value() && o.external_data->empty());
  // A list keeps its repeated 3, unlike a map with a repeated key.
  EXPECT_EQ(o.expected_seek_positions, (std::vector<std::uint64_t>{0, 3, 3}));
  EXPECT_TRUE(o.strict_conformance);
  EXPECT_EQ(o.validation_time, "2024-05-01T00:00:00Z");
  // Compares an optional with false, so an unset member would fail here too.
  EXPECT_EQ(o.telemetry.enabled, false);
  EXPECT_EQ(o.telemetry.endpoint, "https://e.test/x");
  EXPECT_FALSE(o.telemetry.sdk_name.has_value());
  EXPECT_EQ(o.online, false);
  EXPECT_TRUE(o.online_allow_private_networks);
  EXPECT_TRUE(o.include_resources);
  EXPECT_EQ(o.allowed_ekus, (std::vector<std::string>{"1.3.6.1.5.5.7.3.4"}));
}

TEST(VerifyOptionsParse, EveryOptionIsReadByKeyAndAtItsPlace) {
  // Equal sizes, together with the lookup of each key below, leave no room for a sample whose key
  // is no longer an option.
  ASSERT_EQ(kSamples.size(), kVerifyOptionKeys.size());
  std::string object = "{", array = "[", defaults = "[";
  for (std::string_view key : kVerifyOptionKeys) {
    ASSERT_TRUE(kSamples.count(key)) << key << " has no sample";
    const Sample& sample = kSamples.at(key);
    const VerifyOptions alone = accepted("{\"" + std::string(key) + "\":" + std::string(sample.other) + "}");
    // Without this a sample equal to the default would let the place check below pass even if
    // nothing were read.
    EXPECT_NE(alone, VerifyOptions{}) << key;
    EXPECT_EQ(accepted("{\"" + std::string(key) + "\":" + std::string(sample.absent) + "}"), VerifyOptions{}) << key;
    // At its place in the array form, behind the defaults of the options before it.
    EXPECT_EQ(accepted(defaults + std::string(sample.other) + "]"), alone) << key;
    // The object text starts as a lone bracket of size 1, so the first option gets no comma.
    const char* comma = object.size() > 1 ? "," : "";
    object += comma + ("\"" + std::string(key) + "\":") + std::string(sample.other);
    array += comma + std::string(sample.other);
    // Ends in a comma so that the next value can follow directly: the third option,
    // allowed_list_pem, is tried as [null,null,"A"].
    defaults += std::string(sample.absent) + ",";
  }
  EXPECT_EQ(accepted(array + "]"), accepted(object + "}"));
  // The array text still lacks its closing bracket, so an added comma stands at column n + 1 and
  // the byte that is refused at n + 2.
  const std::size_t n = array.size();
  EXPECT_EQ(refusal(array + ",1]"), "trailing characters at line 1 column " + std::to_string(n + 2));
  EXPECT_EQ(refusal(array + ",]"), "trailing comma at line 1 column " + std::to_string(n + 2));
  // A short array leaves the rest at their defaults.
  auto shortened = accepted(R"(["a",null,"c"])");
  EXPECT_EQ(shortened.allowed_list_pem, "c");
  EXPECT_FALSE(shortened.tsa_trust_pem.has_value());
  EXPECT_FALSE(shortened.no_default_trust);
  // The nested options have an array form too, in the order enabled, endpoint, sdk_name.
  EXPECT_EQ(accepted(R"({"telemetry":[true,"ep","sdk"]})").telemetry, (TelemetryOptions{true, "ep", "sdk"}));
}

TEST(VerifyOptionsParse, KeysMatchAfterEscapesDecode) {
  EXPECT_EQ(accepted(R"({"onlin\u0065":true})").online, true);
  // The column counts the text as written: the escaped key takes 13 bytes, columns 16 to 28, where
  // the plain one would end at 23.
  EXPECT_EQ(refusal(R"({"online":true,"\u006fnline":false})"), "duplicate field `online` at line 1 column 28");
}

TEST(VerifyOptionsParse, NestingBudgetCountsTheOuterObject) {
  // Outer object, the map and 125 arrays: 127 levels.
  auto nest = [](int arrays) {
    // The text before the arrays is 27 bytes long and opens two levels.
    return R"({"cawg_did_documents":{"d":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}}";
  };
  EXPECT_TRUE(parse_verify_options(nest(125)).ok());
  // The 126th array would be level 128; its bracket is byte 27 + 126 = 153.
  EXPECT_EQ(refusal(nest(126)), "recursion limit exceeded at line 1 column 153");
}

// Metadata and training-and-mining assertions, and the readers under the
// identity claims aggregation credentials.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cawg/cawg.hpp"
#include "cawg/internal.hpp"
#include "common/json_reader.hpp"
#include "jumbf/jumbf.hpp"

using namespace quillmar;
using namespace quillmar::cawg;

namespace {

CborValue T(std::string s) { return CborValue::text(std::move(s)); }
CborValue I(long long i) { return CborValue::integer(i); }
CborValue M(cbor::CborMap m) { return CborValue::map(std::move(m)); }

CborValue from_json(std::string_view text) {
  auto j = parse_json(text);
  EXPECT_TRUE(j.ok()) << text;
  std::uint64_t budget = cbor::CBOR_NODE_BUDGET;
  return *cbor::json_to_cbor_value(j.value(), budget);
}

ByteVec box(std::string_view type, const ByteVec& payload) {
  ByteVec out;
  const std::uint32_t size = static_cast<std::uint32_t>(payload.size() + 8);
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(size >> s));
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

ByteVec cat(std::initializer_list<ByteVec> parts) {
  ByteVec out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::optional<std::string> metadata_reason(jumbf::ContentKind kind, std::optional<ByteVec> superbox,
                                           const CborValue* value) {
  StatusLists lists;
  std::optional<Bytes> sb;
  if (superbox) sb = Bytes(*superbox);
  validate_cawg_metadata(kind, sb, value, "u", lists);
  EXPECT_TRUE(lists.success.empty() && lists.informational.empty());
  if (lists.failure.empty()) return std::nullopt;
  EXPECT_EQ(lists.failure.size(), 1u);
  EXPECT_EQ(lists.failure[0].code, "com.quillmar.cawg.metadata.invalid");
  EXPECT_EQ(lists.failure[0].explanation, "CAWG metadata assertion does not conform to version 1.1");
  return lists.failure[0].details->at("reason").get<std::string>();
}

}  // namespace

TEST(CawgMetadata, BoxLayout) {
  const ByteVec jumd = box("jumd", ByteVec(20, 1));
  const ByteVec json = box("json", ByteVec(4, 2));
  const CborValue good = from_json(R"({"@context": {"dc": "http://purl.org/dc/elements/1.1/"}, "dc:title": "x"})");
  ByteVec extended = {0, 0, 0, 1, 'j', 's', 'o', 'n', 0, 0, 0, 0, 0, 0, 0, 16};
  struct Case {
    const char* name;
    jumbf::ContentKind kind;
    std::optional<ByteVec> superbox;
    std::optional<std::string> reason;
  } cases[] = {
      {"conforming", jumbf::ContentKind::Json, cat({jumd, json}), std::nullopt},
      {"nested superbox passed over", jumbf::ContentKind::Json, cat({jumd, json, box("jumb", jumd)}), std::nullopt},
      {"extended size", jumbf::ContentKind::Json, cat({jumd, extended}), std::nullopt},
      {"cbor", jumbf::ContentKind::Cbor, cat({jumd, json}), "cawg.metadata must use the JSON JUMBF content type"},
      {"no superbox", jumbf::ContentKind::Json, std::nullopt, "cawg.metadata has no assertion superbox"},
      {"empty superbox", jumbf::ContentKind::Json, ByteVec{}, "cawg.metadata contains a truncated JUMBF box"},
      {"short extended", jumbf::ContentKind::Json, cat({jumd, ByteVec{0, 0, 0, 1, 'j', 's', 'o', 'n', 0}}),
       "cawg.metadata contains an invalid extended JUMBF box"},
      {"size past the end", jumbf::ContentKind::Json, cat({jumd, ByteVec{0, 0, 0, 9, 'j', 's', 'o', 'n'}}),
       "cawg.metadata contains an invalid JUMBF box length"},
      {"size below header", jumbf::ContentKind::Json, cat({jumd, ByteVec{0, 0, 0, 7, 'j', 's', 'o', 'n'}}),
       "cawg.metadata contains an invalid JUMBF box length"},
      {"no description", jumbf::ContentKind::Json, cat({json, json}),
       "cawg.metadata assertion is missing its JUMBF description box"},
      {"description only", jumbf::ContentKind::Json, jumd, "cawg.metadata must contain exactly one JSON content box"},
      {"two json boxes", jumbf::ContentKind::Json, cat({jumd, json, json}),
       "cawg.metadata must contain exactly one JSON content box"},
      {"other content box", jumbf::ContentKind::Json, cat({jumd, box("bfdb", ByteVec(2, 0))}),
       "cawg.metadata contains a content box other than its JSON content box"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(metadata_reason(c.kind, c.superbox, &good), c.reason) << c.name;
}

TEST(CawgMetadata, JsonLdValues) {
  const ByteVec superbox = cat({box("jumd", ByteVec(20, 1)), box("json", ByteVec(4, 2))});
  const std::string no_context = "cawg.metadata must include a non-empty JSON-LD @context";
  struct Case {
    const char* json;
    std::optional<std::string> reason;
  } cases[] = {
      {R"({"@context": "https://schema.org", "x": ""})", std::nullopt},
      {R"({"@context": ["https://schema.org", null], "x": 1})", std::nullopt},
      {R"({"@context": [{"a": "b"}], "x": 1})", std::nullopt},
      {R"(["@context"])", "cawg.metadata JSON-LD must be an object"},
      {R"({"x": 1})", no_context},
      {R"({"@context": [], "x": 1})", no_context},
      {R"({"@context": [null, null], "x": 1})", no_context},
      {R"({"@context": [""], "x": 1})", no_context},
      {R"({"@context": ["a", 5], "x": 1})", no_context},
      {R"({"@context": {}, "x": 1})", no_context},
      {R"({"@context": 5, "x": 1})", no_context},
      {R"({"@context": "https://schema.org"})", "cawg.metadata must contain at least one metadata value"},
  };
  for (const auto& c : cases) {
    const CborValue v = from_json(c.json);
    EXPECT_EQ(metadata_reason(jumbf::ContentKind::Json, superbox, &v), c.reason) << c.json;
  }
  EXPECT_EQ(metadata_reason(jumbf::ContentKind::Json, superbox, nullptr), "cawg.metadata JSON could not be decoded");
}

namespace {

struct TmResult {
  std::optional<std::string> reason;
  Json entries;
};

TmResult training(const CborValue* v, jumbf::ContentKind kind = jumbf::ContentKind::Cbor) {
  StatusLists lists;
  validate_training_mining(kind, v, "u", lists);
  EXPECT_EQ(lists.failure.size() + lists.informational.size(), 1u);
  EXPECT_TRUE(lists.success.empty());
  if (!lists.failure.empty()) {
    EXPECT_EQ(lists.failure[0].code, "com.quillmar.cawg.trainingMining.invalid");
    return {lists.failure[0].details->at("reason").get<std::string>(), nullptr};
  }
  EXPECT_EQ(lists.informational[0].code, "com.quillmar.cawg.trainingMining.effectiveUse");
  EXPECT_EQ(lists.informational[0].explanation, "effective uses after applying CAWG constrained-use semantics");
  return {std::nullopt, lists.informational[0].details->at("entries")};
}

}  // namespace

TEST(CawgTrainingMining, EffectiveUses) {
  const CborValue v = from_json(R"({"entries": {
      "cawg.ai_training": {"use": "constrained"},
      "cawg.data_mining": {"use": "constrained", "constraint_info": "ask first"},
      "cawg.ai_inference": {"use": "notAllowed", "constraint_info": "never"},
      "com.example.ai-use": 5,
      "cawg.ai_generative_training": {"use": "allowed"}},
    "metadata": {"any": "thing"}})");
  const TmResult r = training(&v);
  ASSERT_FALSE(r.reason) << *r.reason;
  EXPECT_EQ(r.entries.dump(),
            R"({"cawg.ai_training":{"declaredUse":"constrained","effectiveUse":"notAllowed"},)"
            R"("cawg.data_mining":{"declaredUse":"constrained","effectiveUse":"constrained","constraintInfo":"ask first"},)"
            R"("cawg.ai_inference":{"declaredUse":"notAllowed","effectiveUse":"notAllowed","constraintInfo":"never"},)"
            R"("cawg.ai_generative_training":{"declaredUse":"allowed","effectiveUse":"allowed"}})");
}

TEST(CawgTrainingMining, Refusals) {
  const std::string p = "cawg.training-mining ";
  struct Case {
    const char* json;
    std::string reason;
  } cases[] = {
      {R"([1])", p + "must be a CBOR map"},
      {R"({"Entries": {}})", p + "contains unknown field 'Entries'"},
      {R"({"metadata": 1, "entries": {}})", p + "metadata must be a map"},
      {R"({"metadata": {}})", p + "is missing entries"},
      {R"({"entries": []})", p + "entries must be a map"},
      {R"({"entries": {}})", p + "entries must not be empty"},
      {R"({"entries": {"cawg.ai_training_v2": {"use": "allowed"}}})",
       p + "entry 'cawg.ai_training_v2' uses the reserved cawg namespace"},
      {R"({"entries": {"cawg.ai_training": 1}})", p + "entry 'cawg.ai_training' must be a map"},
      {R"({"entries": {"cawg.ai_training": {"use": 1}}})", p + "entry 'cawg.ai_training' use must be text"},
      {R"({"entries": {"cawg.ai_training": {"use": "allowed", "constraint_info": ""}}})",
       p + "entry 'cawg.ai_training' constraint_info must be non-empty text"},
      {R"({"entries": {"cawg.ai_training": {"use": "allowed", "why": "x"}}})",
       p + "entry 'cawg.ai_training' contains unknown field 'why'"},
      {R"({"entries": {"cawg.ai_training": {}}})", p + "entry 'cawg.ai_training' is missing its use field"},
      {R"({"entries": {"cawg.ai_training": {"use": "maybe"}}})", p + "entry 'cawg.ai_training' has unknown use 'maybe'"},
  };
  for (const auto& c : cases) {
    const CborValue v = from_json(c.json);
    EXPECT_EQ(training(&v).reason, c.reason) << c.json;
  }
  for (const char* bad : {"example", "com..example", "com._example", "com.ex__ample", "com.example."}) {
    const CborValue v = M({{T("entries"), M({{T(bad), I(1)}})}});
    EXPECT_EQ(training(&v).reason, p + "custom entry '" + bad + "' is not a valid namespaced label") << bad;
  }
  for (const char* good : {"com.example.ai-use", "1.2"}) {
    const CborValue v = M({{T("entries"), M({{T(good), I(1)}})}});
    EXPECT_FALSE(training(&v).reason) << good;
  }
  const CborValue entries = M({{T("cawg.ai_training"), M({{T("use"), T("allowed")}})}});
  const CborValue dup_top = M({{T("entries"), entries}, {T("entries"), entries}});
  EXPECT_EQ(training(&dup_top).reason, p + "contains duplicate field 'entries'");
  const CborValue int_key = M({{I(1), entries}});
  EXPECT_EQ(training(&int_key).reason, p + "contains a non-text map key");
  const CborValue dup_entry =
      M({{T("entries"), M({{T("cawg.ai_training"), M({{T("use"), T("allowed")}})},
                           {T("cawg.ai_training"), M({{T("use"), T("allowed")}})}})}});
  EXPECT_EQ(training(&dup_entry).reason, p + "contains duplicate entry 'cawg.ai_training'");
  const CborValue int_label = M({{T("entries"), M({{I(2), I(1)}})}});
  EXPECT_EQ(training(&int_label).reason, p + "contains a non-text entry label");
  const CborValue dup_field =
      M({{T("entries"), M({{T("cawg.ai_training"), M({{T("use"), T("allowed")}, {T("use"), T("allowed")}})}})}});
  EXPECT_EQ(training(&dup_field).reason, p + "entry 'cawg.ai_training' contains duplicate field 'use'");
  const CborValue int_field = M({{T("entries"), M({{T("cawg.ai_training"), M({{I(0), T("allowed")}})}})}});
  EXPECT_EQ(training(&int_field).reason, p + "entry 'cawg.ai_training' contains a non-text field");
  EXPECT_EQ(training(nullptr).reason, p + "CBOR could not be decoded");
  EXPECT_EQ(training(&entries, jumbf::ContentKind::Json).reason, p + "must use the CBOR JUMBF content type");
}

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

// Each call starts with the full node budget, so the size of one case has no effect on the next.
// Text that does not parse is reported with the text itself.
CborValue from_json(std::string_view text) {
  auto j = parse_json(text);
  EXPECT_TRUE(j.ok()) << text;
  std::uint64_t budget = cbor::CBOR_NODE_BUDGET;
  return *cbor::json_to_cbor_value(j.value(), budget);
}

// The big-endian size counts the 8 header bytes too. A 20-byte payload gives 28, written as 00 00
// 00 1C, followed by the four type characters and the payload.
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

// Returns nullopt when the assertion is accepted and the reason text when it is refused. Each
// refusal must be exactly one failure with the fixed code and explanation, so the case tables only
// need to list reasons.
std::optional<std::string> metadata_reason(jumbf::ContentKind kind, std::optional<ByteVec> superbox,
                                           const CborValue* value) {
  StatusLists lists;
  std::optional<Bytes> sb;
  // A missing superbox stays nullopt, while an empty one becomes an empty byte range. The two have
  // different reasons in the table below.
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
  // The payloads of both boxes are filler. The conforming case passes with them, so this check
  // depends on box types and sizes while the decoded JSON arrives separately.
  const ByteVec jumd = box("jumd", ByteVec(20, 1));
  const ByteVec json = box("json", ByteVec(4, 2));
  const CborValue good = from_json(R"({"@context": {"dc": "http://purl.org/dc/elements/1.1/"}, "dc:title": "x"})");
  // A size field of 1 means that a 64-bit size follows the type. Here it is 16, just the extended
  // header itself, so the box is complete with an empty payload.
  ByteVec extended = {0, 0, 0, 1, 'j', 's', 'o', 'n', 0, 0, 0, 0, 0, 0, 0, 16};
  // The two length cases sit on either side of the valid range: a size of 9 with only 8 bytes left
  // runs past the end, and a size of 7 cannot even cover the 8-byte header. The short extended
  // case announces a 64-bit size but has one byte of it.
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
  // Every case uses the same valid JSON value, so a refusal can only come from the content type or
  // the boxes.
  for (const auto& c : cases)
    EXPECT_EQ(metadata_reason(c.kind, c.superbox, &good), c.reason) << c.name;
}

TEST(CawgMetadata, JsonLdValues) {
  const ByteVec superbox = cat({box("jumd", ByteVec(20, 1)), box("json", ByteVec(4, 2))});
  const std::string no_context = "cawg.metadata must include a non-empty JSON-LD @context";
  // A context may be a non-empty string, a non-empty object, or an array holding at least one of
  // these. Nulls in an array are passed over, but [null, null] has nothing left, and the number in
  // ["a", 5] spoils the whole array. An empty string still counts as a metadata value, as the
  // first case shows.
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
  // A null value pointer is how the caller reports JSON that could not be decoded.
  EXPECT_EQ(metadata_reason(jumbf::ContentKind::Json, superbox, nullptr), "cawg.metadata JSON could not be decoded");
}

namespace {

// Exactly one side carries the result: on refusal reason is set and entries is null, otherwise
// reason is nullopt and entries holds the reported uses.
struct TmResult {
  std::optional<std::string> reason;
  Json entries;
};

TmResult training(const CborValue* v, jumbf::ContentKind kind = jumbf::ContentKind::Cbor) {
  StatusLists lists;
  validate_training_mining(kind, v, "u", lists);
  // A call must leave one status in total, either a failure or the informational report. This also
  // makes the index 0 reads below valid.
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

// A constrained use without constraint_info takes effect as notAllowed, while one with the text
// stays constrained. The custom label com.example.ai-use is accepted with a plain number as its
// value and left out of the report.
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
  // Comparing the dumped text also pins the order: entries appear as they were declared, with
  // cawg.ai_generative_training last, not sorted by name.
  EXPECT_EQ(r.entries.dump(),
            R"({"cawg.ai_training":{"declaredUse":"constrained","effectiveUse":"notAllowed"},)"
            R"("cawg.data_mining":{"declaredUse":"constrained","effectiveUse":"constrained","constraintInfo":"ask first"},)"
            R"("cawg.ai_inference":{"declaredUse":"notAllowed","effectiveUse":"notAllowed","constraintInfo":"never"},)"
            R"("cawg.ai_generative_training":{"declaredUse":"allowed","effectiveUse":"allowed"}})");
}

TEST(CawgTrainingMining, Refusals) {
  const std::string p = "cawg.training-mining ";
  // Some cases fix which rule speaks first. With metadata 1 and empty entries, the metadata reason
  // is given. Field names are case-sensitive, so 'Entries' is unknown, and an empty
  // constraint_info is refused even when the use is allowed and needs none.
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
  // In turn: a single segment, an empty middle segment, a segment starting with an underscore, a
  // doubled underscore, and a trailing dot that leaves the last segment empty.
  for (const char* bad : {"example", "com..example", "com._example", "com.ex__ample", "com.example."}) {
    const CborValue v = M({{T("entries"), M({{T(bad), I(1)}})}});
    EXPECT_EQ(training(&v).reason, p + "custom entry '" + bad + "' is not a valid namespaced label") << bad;
  }
  // Segments may consist of digits alone, and the integer value shows that a custom entry need not
  // be a map.
  for (const char* good : {"com.example.ai-use", "1.2"}) {
    const CborValue v = M({{T("entries"), M({{T(good), I(1)}})}});
    EXPECT_FALSE(training(&v).reason) << good;
  }
  // The maps from here on are built as CBOR because they hold repeated or non-text keys. Going
  // through JSON would make the result depend on how the reader treats a repeated name, and JSON
  // has no integer keys.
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
  // The entries map would be refused as a top-level value as well, since its key is not a known
  // field. Getting the content type reason shows that the type is checked before the contents.
  EXPECT_EQ(training(&entries, jumbf::ContentKind::Json).reason, p + "must use the CBOR JUMBF content type");
}

#include "cawg/did.hpp"
#include "cawg/status_list.hpp"

TEST(CawgDid, Base64Text) {
  // The url flag selects the alphabet, so "/+8" decodes only when it is false. Padding may be
  // absent or incomplete, but not excessive or in the middle. "_-8" is 111111 111110 111100: the
  // first 16 bits give FF EF and the last two must be zero. In "YR" the four bits left after 'a'
  // are 0001, so it is refused; a lone "Y" has too few bits for a byte.
  struct Case {
    const char* text;
    bool url;
    std::optional<std::string> bytes;
  } cases[] = {
      {"", true, ""},           {"YQ", true, "a"},        {"YQ==", true, "a"},     {"YQ=", true, "a"},
      {"YWI", true, "ab"},      {"_-8", true, "\xff\xef"}, {"/+8", false, "\xff\xef"}, {"/+8", true, std::nullopt},
      {"Y", true, std::nullopt}, {"YR", true, std::nullopt} /* pending bits not zero */,
      {"Y=Q", true, std::nullopt}, {"YQ===", true, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = decode_base64_text(c.text, c.url);
    if (!c.bytes) {
      EXPECT_FALSE(got) << c.text;
    } else {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(std::string(got->begin(), got->end()), *c.bytes) << c.text;
    }
  }
}

TEST(CawgDid, IssuerSyntaxAndWebUrls) {
  auto code = [](std::string_view issuer) {
    // A store that is present but empty differs from a null one: here a did:web issuer is reported
    // as absent from the store, while the null pointer used further down produces a network need.
    const JsonMap empty;
    auto r = resolve_issuer_key(issuer, &empty);
    const auto* f = std::get_if<IssuerFailure>(&r);
    return f ? std::string(f->code) + ": " + f->text : std::string("resolved");
  };
  // The method name must be lowercase, and neither the method nor the identifier after it may be
  // empty.
  EXPECT_EQ(code("did:Web:example.com"), "cawg.ica.invalid_issuer: issuer is not a DID: did:Web:example.com");
  EXPECT_EQ(code("did::x"), "cawg.ica.invalid_issuer: issuer is not a DID: did::x");
  EXPECT_EQ(code("did:web:"), "cawg.ica.invalid_issuer: issuer is not a DID: did:web:");
  EXPECT_EQ(code("did:key:z6Mk"), "cawg.ica.did_unsupported_method: unsupported DID method: key");
  EXPECT_EQ(code("did:web:example.com#k"),
            "cawg.ica.did_unavailable: did:web issuer is absent from the pinned offline DID-document store");
  // A query is not removed from a did:jwk issuer, so the '?' reaches the base64url decoder and is
  // refused. A fragment is removed: e30#0 becomes e30, which decodes to {}, and fails only because
  // that JWK has no key type.
  EXPECT_EQ(code("did:jwk:e30?x=1"), "cawg.ica.invalid_did_document: did:jwk identifier is not base64url");
  EXPECT_EQ(code("did:jwk:e+0"), "cawg.ica.invalid_did_document: did:jwk identifier is not base64url");
  // The identifier decodes to the text "not json", so base64url succeeds and the JSON step refuses
  // it.
  EXPECT_EQ(code("did:jwk:bm90IGpzb24"), "cawg.ica.invalid_did_document: did:jwk identifier is not a JSON JWK");
  EXPECT_EQ(code("did:jwk:e30#0"), "cawg.ica.invalid_did_document: JWK key type is unsupported");

  // The query and fragment are dropped from the recorded DID. In the URL, %3A becomes the port's
  // colon, the other colons become slashes, and the empty segment in users::alice disappears.
  auto blocked = resolve_issuer_key("did:web:example.com%3A8443:users::alice?v=1#k", nullptr);
  const auto& f = std::get<IssuerFailure>(blocked);
  EXPECT_EQ(f.code, "cawg.identity.network_traffic_blocked");
  ASSERT_TRUE(f.need);
  EXPECT_EQ(f.need->did, "did:web:example.com%3A8443:users::alice");
  EXPECT_EQ(f.need->url, "https://example.com:8443/users/alice/did.json");
  // The hex digit may be lowercase, and a DID without path segments points to
  // /.well-known/did.json.
  EXPECT_EQ(did_web_to_url("did:web:example.com%3a8443"), "https://example.com:8443/.well-known/did.json");
  EXPECT_EQ(did_web_to_url("did:web::path"), std::nullopt);
  // Only the encoded colon is decoded. %2F stays as written, so an encoded slash cannot turn part
  // of the host into a path.
  EXPECT_EQ(did_web_to_url("did:web:a%2Fb"), "https://a%2Fb/.well-known/did.json");
  EXPECT_EQ(did_web_to_url("did:jwk:abc"), std::nullopt);
  // After "a", %3A and %3a each give a colon. The next percent sign starts no %3A and stays, the
  // %3A after it gives a colon, "3A" is plain text, and the final "%3" is too short to decode.
  EXPECT_EQ(did_web_to_url("did:web:a%3A%3a%%3A3A%3"), "https://a::%:3A%3/.well-known/did.json");
  EXPECT_EQ(split_did_url("did:web:a?q#f"), "did:web:a");
  // An issuer of a few MiB with a port colon encoded again and again: one pass, not one search per colon.
  std::string many = "did:web:";
  for (int i = 0; i < 1 << 20; ++i) many += "%3A";
  const auto url = did_web_to_url(many + "x.example");
  ASSERT_TRUE(url);
  // Each of the 1,048,576 encoded colons shrinks from three characters to one.
  EXPECT_EQ(*url, "https://" + std::string(1 << 20, ':') + "x.example/.well-known/did.json");
}

TEST(CawgDid, DocumentKeySelection) {
  const std::string did = "did:web:example.com";
  const std::string ec_jwk =
      R"({"kty":"EC","crv":"P-256","x":"f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU","y":"x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0"})";
  // The store is keyed by the bare DID while the issuer carries #key-1, so a result other than
  // "absent" also shows that the fragment is dropped before the lookup.
  auto resolve = [&](const std::string& doc_text) {
    JsonMap store;
    store[did] = parse_json(doc_text).value();
    auto r = resolve_issuer_key(did + "#key-1", &store);
    if (const auto* f = std::get_if<IssuerFailure>(&r)) return f->text;
    return std::string("resolved");
  };
  // The extra text goes in front of publicKeyJwk, so it must bring its own trailing comma.
  auto method = [&](const std::string& extra, const std::string& jwk) {
    return R"({"id":")" + did + R"(#key-1","type":"JsonWebKey2020",)" + extra + R"("publicKeyJwk":)" + jwk + "}";
  };
  const std::string good = method(R"("controller":")" + did + R"(",)", ec_jwk);
  auto doc = [&](const std::string& methods, const std::string& assertion) {
    return R"({"id":")" + did + R"(","verificationMethod":[)" + methods + R"(],"assertionMethod":)" + assertion + "}";
  };
  const std::string ref = "[\"" + did + "#key-1\"]";
  // The key may be reached in two ways: by a reference to an entry in verificationMethod, or, as
  // in the next line, by a whole method embedded in assertionMethod with verificationMethod empty.
  EXPECT_EQ(resolve(doc(good, ref)), "resolved");
  EXPECT_EQ(resolve(doc("", "[" + good + "]")), "resolved");
  EXPECT_EQ(resolve(R"({"id":"did:web:other","assertionMethod":[]})"), "DID document id does not match the issuer DID");
  // A document that is not an object has no id to compare, so it gets the same reason as a wrong
  // id.
  EXPECT_EQ(resolve("\"text\""), "DID document id does not match the issuer DID");
  EXPECT_EQ(resolve(R"({"id":")" + did + R"("})"), "DID document has no assertionMethod array");
  const std::string unmatched = "assertionMethod does not resolve to a matching JsonWebKey2020 verificationMethod";
  // The controller must be a plain string equal to the DID; the same DID inside an array does not
  // match. Likewise, the relative reference "#key-1" below is not expanded to the full method id.
  EXPECT_EQ(resolve(doc(method(R"("controller":[")" + did + R"("],)", ec_jwk), ref)), unmatched);
  EXPECT_EQ(resolve(doc(good, "[\"#key-1\"]")), unmatched);
  // This x has 42 characters, which decode to 31 bytes with four zero bits left over. The
  // base64url is therefore valid, and the refusal comes from the point check.
  const std::string x31 = R"({"kty":"EC","crv":"P-256","x":"83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEQ","y":"x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0"})";
  EXPECT_EQ(resolve(doc(method(R"("controller":")" + did + R"(",)", x31), ref)), "P-256 JWK point is invalid");
  // The first accepted candidate decides; a later good one is not tried.
  const std::string both = "[" + method(R"("controller":")" + did + R"(",)", R"({"kty":"OKP","crv":"X25519","x":"AA"})") +
                           "," + good + "]";
  EXPECT_EQ(resolve(doc("", both)), "JWK key type is unsupported");
}

TEST(CawgDid, JwkKeys) {
  // The key function returns either a key or the reason text; "ok" stands for any key.
  auto reason = [](const std::string& text) {
    auto k = ica_did_document_key(parse_json(text).value());
    if (const auto* r = std::get_if<std::string>(&k)) return *r;
    return std::string("ok");
  };
  EXPECT_EQ(reason("[1]"), "JWK is not an object");
  EXPECT_EQ(reason(R"({"kty":"oct"})"), "JWK key type is unsupported");
  // Each case leaves out one member and gives the others, so the reason names the missing one.
  EXPECT_EQ(reason(R"({"kty":"EC","crv":"P-256","y":"AA"})"), "JWK x is missing or not base64url");
  EXPECT_EQ(reason(R"({"kty":"EC","crv":"P-256","x":"AA"})"), "JWK y is missing or not base64url");
  EXPECT_EQ(reason(R"({"kty":"EC","crv":"secp256k1","x":"AA","y":"AA"})"), "EC JWK curve is unsupported");
  EXPECT_EQ(reason(R"({"kty":"RSA","e":"AQAB"})"), "JWK n is missing or not base64url");
  // "AAAA" decodes to three bytes, so the text is valid and only the length is wrong. With X25519
  // the same x is refused for its curve instead.
  EXPECT_EQ(reason(R"({"kty":"OKP","crv":"Ed25519","x":"AAAA"})"), "Ed25519 x is not 32 bytes");
  EXPECT_EQ(reason(R"({"kty":"OKP","crv":"X25519","x":"AAAA"})"), "JWK key type is unsupported");
  // y = 2 has no x on the curve.
  EXPECT_EQ(reason(R"({"kty":"OKP","crv":"Ed25519","x":"AgAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"})"),
            "Ed25519 x is not a valid point");
  EXPECT_EQ(reason(R"({"kty":"OKP","crv":"Ed25519","x":"11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo"})"), "ok");
  // A modulus of 8192 bits is refused.
  std::string n8192 = "w";
  // "w" is 110000, so the top bit is set. With 1365 more characters there are 8196 bits, that is
  // 1024 bytes and four zero bits left over, which makes the modulus exactly 8192 bits long.
  for (int i = 0; i < 1365; ++i) n8192 += "A";
  EXPECT_EQ(reason(R"({"kty":"RSA","n":")" + n8192 + R"(","e":"AQAB"})"), "RSA JWK modulus or exponent is invalid");
  // An Ed25519 key never pairs with ES256.
  auto k = ica_did_document_key(
      parse_json(R"({"kty":"OKP","crv":"Ed25519","x":"11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo"})").value());
  // -7 is ES256. A signature of 64 bytes has the right size for Ed25519 as well as for P-256, so
  // the length does not give the mismatch away.
  EXPECT_FALSE(verify_ica_signature(std::get<DidVerificationKey>(k), -7, ByteVec{1}, ByteVec(64, 0)));
}

TEST(CawgStatusList, IdentitiesAndSchemes) {
  // A scheme starts with a letter, continues with letters, digits, '+', '-' or '.', and ends at a
  // colon. Nothing has to follow the colon, as "z:" shows.
  for (const char* ok : {"https://x", "a+b-c.d:", "z:"}) EXPECT_TRUE(has_uri_scheme(ok)) << ok;
  for (const char* bad : {"1http://x", ":x", "no scheme", "ht tp://x", ""}) EXPECT_FALSE(has_uri_scheme(bad)) << bad;
  auto valid = [](const char* text) { return ica_verified_identities(parse_json(text).value()); };
  // Holds the members shared by the identities below, so that each line varies only the type and
  // what that type requires.
  const std::string base = R"("verifiedAt":"2025-01-01T00:00:00Z","provider":{"name":"P"})";
  // An unknown type passes with just the shared members, whereas cawg.web_site with the same
  // members is refused. For cawg.social_media, a uri without a scheme is not enough.
  EXPECT_TRUE(valid((R"([{"type":"x.other",)" + base + "}]").c_str()));
  EXPECT_FALSE(valid((R"([{"type":"",)" + base + "}]").c_str()));
  EXPECT_FALSE(valid((R"([{"type":"cawg.web_site",)" + base + "}]").c_str()));
  EXPECT_FALSE(valid((R"([{"type":"cawg.social_media","username":"u","uri":"nouri",)" + base + "}]").c_str()));
  // The provider name may also be a map from language to text, but the map must have an entry and
  // its text must not be empty.
  EXPECT_TRUE(valid(R"([{"type":"t","verifiedAt":"2025-01-01T00:00:00Z","provider":{"name":{"en":"A","fr":"B"}}}])"));
  EXPECT_FALSE(valid(R"([{"type":"t","verifiedAt":"2025-01-01T00:00:00Z","provider":{"name":{}}}])"));
  EXPECT_FALSE(valid(R"([{"type":"t","verifiedAt":"2025-01-01T00:00:00Z","provider":{"name":{"en":""}}}])"));
  // A date without a time is not accepted for verifiedAt.
  EXPECT_FALSE(valid(R"([{"type":"t","verifiedAt":"2025-01-01","provider":{"name":"P"}}])"));
}

TEST(CawgStatusList, EntriesAndBits) {
  // Bits count from the most significant bit of the first byte; 0x40 sets bit 1.
  const TextMap lists = {{"L", "QAE="}, {"Z", "H4sIAAAAAAACA2NgQAUAVUu77BAAAAA="}};
  // List "L" decodes to the bytes 40 01, that is 16 bits with numbers 1 and 15 set. Those two
  // indexes are revoked, 0 is not, and 16 is the first one outside.
  auto outcome = [&](const char* status) {
    const Json s = parse_json(status).value();
    return check_credential_status(&s, &lists);
  };
  // The index is inserted as raw JSON, so a case can pass a number or, with its own quotes, a
  // string.
  auto entry = [](const char* list, const char* index) {
    return std::string(R"({"type":"BitstringStatusListEntry","statusPurpose":"revocation","statusListCredential":")") +
           list + R"(","statusListIndex":)" + index + "}";
  };
  using O = StatusListOutcome;
  EXPECT_EQ(outcome(entry("L", "\"1\"").c_str()), O::Revoked);
  // A leading plus sign is accepted in the string form, and 15 is the lowest bit of the second
  // byte.
  EXPECT_EQ(outcome(entry("L", "\"+15\"").c_str()), O::Revoked);
  EXPECT_EQ(outcome(entry("L", "0").c_str()), O::NotRevoked);
  EXPECT_EQ(outcome(entry("L", "\"16\"").c_str()), O::Unavailable);  // past the end
  EXPECT_EQ(outcome(entry("Z", "\"127\"").c_str()), O::NotRevoked);   // a GZIP list of 16 zero bytes
  // Sixteen bytes hold bits 0 to 127, so 128 is the first index past the end.
  EXPECT_EQ(outcome(entry("Z", "\"128\"").c_str()), O::Unavailable);
  // An index must be a whole number that fits in 64 bits without a sign. 18446744073709551616 is
  // 2^64, one more than the largest value, and must not wrap round to 0. A bad index counts as
  // unavailable, not as "not revoked".
  for (const char* bad : {"\"-1\"", "\"1.0\"", "\"\"", "\"18446744073709551616\"", "12.0"})
    EXPECT_EQ(outcome(entry("L", bad).c_str()), O::Unavailable) << bad;
  EXPECT_EQ(outcome(entry("missing", "0").c_str()), O::Unavailable);
  // A status that is present but null is unsupported, unlike the null pointer below, which means
  // the credential has no status at all.
  EXPECT_EQ(outcome("null"), O::Unsupported);
  EXPECT_EQ(outcome(R"([{"type":"BitstringStatusListEntry","statusPurpose":"suspension"}])"), O::Unsupported);
  // With several entries, the most serious result wins whatever its position: a revoked entry
  // outweighs an unavailable one before it, and an unavailable one outweighs an entry that is not
  // revoked.
  EXPECT_EQ(outcome(("[" + entry("missing", "0") + "," + entry("L", "\"1\"") + "]").c_str()), O::Revoked);
  EXPECT_EQ(outcome(("[" + entry("L", "0") + "," + entry("missing", "0") + "]").c_str()), O::Unavailable);
  EXPECT_EQ(check_credential_status(nullptr, &lists), O::NoStatus);
  // The leading "u" marks base64url in the W3C form. The bytes behind it are the same 40 01 as in
  // list "L", but they are not GZIP data.
  EXPECT_FALSE(decode_status_list("u" + std::string("QAE")));  // the W3C form must be GZIP
  EXPECT_FALSE(decode_status_list("QA-_"));                       // standard alphabet only
}

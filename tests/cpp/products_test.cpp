/*
 * Checks how a signer's certificate and the facts of its manifest are matched to a record of a
 * products list, and which findings the match carries. The table tests share one path: record_json
 * writes list text, small_list loads it once, cert_of issues a leaf certificate, and product_of
 * passes both to conforming_product, whose JSON answer is compared. Other tests load the built-in,
 * shared and caller-given lists and compare version texts. The last ones sign whole manifests and
 * validate them, to show that a product needs a chain to the C2PA list and not merely a trusted
 * signer.
 */
#include <functional>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/json_compact.hpp"
#include "common/json_reader.hpp"
#include "common/rfc3339.hpp"
#include "common/status_codes.hpp"
#include "crypto/cose.hpp"
#include "products/builtin_data.hpp"
#include "products/products.hpp"
#include "trust/context.hpp"
#include "trust/trust_list.hpp"
#include "validate/manifest_validation.hpp"
#include "validate/store_driver.hpp"
#include "trust_fixtures.hpp"
#include "validate_fixture.hpp"

namespace {

using quillmar::Json;
using quillmar::products::conforming_product;
using quillmar::products::load_list;
using quillmar::products::ManifestFacts;
using quillmar::products::ProductsList;
using quillmar::products::SignerFacts;
using namespace trusttest;

// One record of a small list; the members a case changes are its arguments.
struct Rec {
  std::string id;
  std::string cn;
  std::string ou = "";
  std::string status = "conformant";
  // ISO date text, written as lastModification. It decides between several records with one DN.
  std::string modified = "2026-01-01";
  std::string type = "generatorProduct";
  // Reaches the JSON for a generatorProduct only; record_json leaves the assurance block out for
  // other types.
  int max_level = 1;
};

// Pastes the members into the JSON text unescaped, so they must hold no quotes or backslashes. The
// text has to satisfy the list schema, since small_list loads it through the same load_list that
// refuses bad records.
std::string record_json(const Rec& r) {
  const bool gen = r.type == "generatorProduct";
  std::string product = R"({"productType": ")" + r.type + R"(", "DN": {"CN": ")" + r.cn +
                        R"(", "O": "Acme Ltd", "OU": ")" + r.ou + R"(", "C": "GB"}, "minVersion": "2.3.0")";
  // The signal disallowed at inception here is the one FindingsOfTheManifest fires. A validator
  // record has neither this block nor the assurance block.
  if (gen)
    product += R"(, "assurance": {"maxAssuranceLevel": )" + std::to_string(r.max_level) +
               R"(}, "disallowedSignals": {"inception": ["nonGenAIDigitalCreation"], "transformation": []})";
  product += "}";
  // These fixed values are what good_manifest is tuned to: specVersion 2.2, and image/jpeg among
  // the generated types. The two x- entries are family names, which cover concrete types such as
  // image/x-adobe-dng and video/quicktime.
  return R"({"recordId": ")" + r.id + R"(", "applicant": "Acme Ltd", "product": )" + product +
         R"(, "specVersion": ["2.2"], "conformanceProgramVersion": "0.1",
            "containers": {"generate": {"image": ["image/jpeg", "image/x-tiff-based"], "video": ["video/x-bmff-based"]},
                           "validate": {}},
            "status": ")" + r.status + R"(", "dates": {"creation": "2025-01-01", "conformance": "2025-01-01",
            "earliestPublicDisclosure": "2025-01-01", "lastModification": ")" + r.modified + R"("}})";
}

// The record id of the plain conformant product, in lower case and 36 characters long; the schema
// test relies on that length when it cuts the id out.
constexpr const char* kCam = "0197aaaa-0000-7000-8000-000000000001";

// Built on first use and kept for the whole run, so each test reads the same list. A load failure
// throws from the initialiser, which fails the test that asked for it instead of letting it go on
// with no list.
const ProductsList& small_list() {
  static const auto list = [] {
    // Records 5 to 8 share one DN on purpose, with their dates out of order, so that taking the
    // first or the last record would give the wrong one.
    const std::vector<Rec> recs = {
        {kCam, "Cam"},
        {"0197aaaa-0000-7000-8000-000000000002", "Revoked", "", "revoked"},
        {"0197aaaa-0000-7000-8000-000000000003", "Eol", "", "revoked_eol"},
        {"0197aaaa-0000-7000-8000-000000000004", "Vuln", "", "revoked_vulnerability"},
        {"0197aaaa-0000-7000-8000-000000000005", "Shared", "Unit", "conformant", "2026-01-01"},
        {"0197aaaa-0000-7000-8000-000000000006", "Shared", "Unit", "conformant", "2026-03-01"},
        {"0197aaaa-0000-7000-8000-000000000007", "Shared", "Unit", "conformant", "2025-12-01"},
        // Newest of the DN, but a validator: a DN match never takes it.
        {"0197aaaa-0000-7000-8000-000000000008", "Shared", "Unit", "conformant", "2026-09-01", "validatorProduct"},
        {"0197aaaa-0000-7000-8000-000000000009", "Level2", "", "conformant", "2026-01-01", "generatorProduct", 2},
    };
    std::string text = "[";
    // The text starts as "[", so its size is 1 before the first record and a comma is put only
    // before the later ones.
    for (const Rec& r : recs) text += (text.size() > 1 ? "," : "") + record_json(r);
    text += "]";
    auto loaded = load_list(text);
    if (!loaded) throw std::runtime_error(loaded.error());
    return *loaded;
  }();
  return *list;
}

// 0x0C is the DER tag of a UTF8String, the form in which the record id is expected in the
// certificate.
ByteVec utf8_ext(std::string_view s) { return tlv(0x0C, text(s)); }

// What a case wants in its certificate. The setters return a changed copy, so cases can chain them
// from the const kAny without affecting each other: kAny.org("Other Ltd").id(kCam) changes two
// members and leaves kAny as it was.
struct CertCase {
  std::string cn = "Cam";
  std::string ou;  // empty: none
  std::string o = "Acme Ltd";
  // Set either this or record_raw. cert_of adds one extension for each, so setting both would put
  // the same OID in the certificate twice.
  std::optional<std::string> record;           // the record-id extension
  std::optional<ByteVec> record_raw;           // its value as raw DER instead
  // The default OID ends in 3.10 and is read as level 1; the one ending in 3.20 is read as level
  // 2.
  std::optional<std::string> level = "1.3.6.1.4.1.62558.3.10";  // the assurance OID; none: no extension

  CertCase named(std::string v) const { CertCase c = *this; c.cn = std::move(v); return c; }
  CertCase unit(std::string v) const { CertCase c = *this; c.ou = std::move(v); return c; }
  CertCase org(std::string v) const { CertCase c = *this; c.o = std::move(v); return c; }
  CertCase id(std::string v) const { CertCase c = *this; c.record = std::move(v); return c; }
  CertCase id_der(ByteVec v) const { CertCase c = *this; c.record_raw = std::move(v); return c; }
  CertCase assurance(std::optional<std::string> v) const { CertCase c = *this; c.level = std::move(v); return c; }
};
// Matches the Cam record by DN and carries no record id, so a case that adds none tests the DN
// match.
const CertCase kAny;

// Issues a new leaf on each call, from one root made on the first call. The root plays no part in
// the product match: whether the signer chains to the C2PA list is told to conforming_product
// separately.
ByteVec cert_of(const CertCase& c) {
  static const Cert root = root_ca("Products Root");
  CertSpec s;
  s.cn = c.cn;
  // The country is fixed to the GB that record_json writes, so a case can make the DN differ only
  // through CN, O or OU.
  s.extra_subject = {{NID_organizationName, c.o}, {NID_countryName, "GB"}};
  if (!c.ou.empty()) s.extra_subject.emplace_back(NID_organizationalUnitName, c.ou);
  if (c.record) s.extra.push_back({"1.3.6.1.4.1.62558.4", false, utf8_ext(*c.record)});
  // The value goes in as given, which lets a case use a DER type other than UTF8String.
  if (c.record_raw) s.extra.push_back({"1.3.6.1.4.1.62558.4", false, *c.record_raw});
  if (c.level) s.extra.push_back({"1.3.6.1.4.1.62558.3", false, oid(c.level->c_str())});
  return leaf(root, s).der;
}

// Facts that raise no finding against a record of small_list: 2.2 is listed, 2.3.1 is above the
// minimum 2.3.0, image/jpeg is generated, and capturedMedia is not a disallowed signal. A case
// then changes one fact and owns whatever finding appears.
ManifestFacts good_manifest() {
  ManifestFacts m;
  m.spec_version = "2.2";
  m.generator_version = "2.3.1";
  m.mime_type = "image/jpeg";
  m.fired_signals = {"capturedMedia"};
  return m;
}

// Keeps the order of the findings, so the comparisons in the tests fix their order as well as
// their content.
std::vector<std::string> codes(const Json& product) {
  std::vector<std::string> out;
  for (const Json& f : product.at("findings")) out.push_back(f.at("code").get<std::string>());
  return out;
}

// With chains left at true the signer counts as one on the C2PA list; no chain is built or
// verified here.
Json product_of(const CertCase& c, const ManifestFacts& m = good_manifest(), bool chains = true) {
  const ByteVec der = cert_of(c);
  return conforming_product(small_list(), SignerFacts{der, chains}, m);
}

TEST(ConformingProduct, MatchesAndItsFindingsByCertificate) {
  struct Case {
    const char* name;
    CertCase cert;
    // Also set where the id is not on the list: the product then reports the id the certificate
    // claims.
    std::string record_id;  // empty: no product
    std::string matched_by;
    std::vector<std::string> findings;
    // Defaults to 1 because kAny carries the level 1 OID. Cases with an unknown or absent level
    // give nullptr, which becomes JSON null.
    Json level = 1;
  };
  const std::string pre = "com.quillmar.product.";
  // A record id wins over the DN: with O "Other Ltd" the Cam record is still found, and the
  // difference becomes a dnMismatch finding. An id that can be read but is not listed does not
  // fall back to the DN, although kAny's DN would match Cam; an id under tag 0x13, a
  // PrintableString, cannot be read and does fall back. An id may also reach a validator record,
  // which gives notGenerator.
  const std::vector<Case> cases = {
      {"record id", kAny.id(kCam), kCam, "record_id", {}},
      {"record id in capitals", kAny.id("0197AAAA-0000-7000-8000-000000000001"), kCam, "record_id", {}},
      {"DN only", kAny, kCam, "dn", {}},
      {"record id, DN differs in O", kAny.org("Other Ltd").id(kCam), kCam, "record_id", {pre + "dnMismatch"}},
      {"record id, subject has an OU the record has none of", kAny.unit("Extra").id(kCam), kCam, "record_id",
       {pre + "dnMismatch"}},
      {"record id not on the list", kAny.id("0197aaaa-0000-7000-8000-0000000000ff"), "0197aaaa-0000-7000-8000-0000000000ff",
       "", {pre + "recordUnknown"}},
      {"record id not a UTF8String falls back to the DN", kAny.id_der(tlv(0x13, text(kCam))), kCam, "dn",
       {pre + "recordIdUnreadable"}},
      {"revoked", kAny.named("Revoked"), "0197aaaa-0000-7000-8000-000000000002", "dn", {pre + "status.revoked"}},
      {"revoked at end of life", kAny.named("Eol"), "0197aaaa-0000-7000-8000-000000000003", "dn", {pre + "status.revokedEol"}},
      {"revoked for a vulnerability", kAny.named("Vuln"), "0197aaaa-0000-7000-8000-000000000004", "dn",
       {pre + "status.revokedVulnerability"}},
      {"level 2 within a maximum of 2", kAny.named("Level2").assurance("1.3.6.1.4.1.62558.3.20"),
       "0197aaaa-0000-7000-8000-000000000009", "dn", {}, 2},
      {"level 2 above a maximum of 1", kAny.assurance("1.3.6.1.4.1.62558.3.20"), kCam, "dn", {pre + "assurance.aboveMaximum"}, 1},
      {"unknown level OID", kAny.assurance("1.3.6.1.4.1.62558.3.30"), kCam, "dn", {pre + "assurance.unknown"}, nullptr},
      {"no level", kAny.assurance(std::nullopt), kCam, "dn", {pre + "assurance.missing"}, nullptr},
      {"record id of a validator product", kAny.named("Shared").unit("Unit").id("0197aaaa-0000-7000-8000-000000000008"),
       "0197aaaa-0000-7000-8000-000000000008", "record_id", {pre + "notGenerator"}},
      {"no record id and no DN match", kAny.named("Stranger"), "", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json p = product_of(c.cert);
    // The validation judges a chain only where the lookup says a product could come of it.
    EXPECT_EQ(quillmar::products::may_name_product(small_list(), cert_of(c.cert)), !p.is_null());
    // may_name_product has to be false for this case too, as the check above compares it with
    // whether a product came back.
    if (c.record_id.empty()) {
      EXPECT_TRUE(p.is_null()) << p.dump();
      continue;
    }
    // A fatal check, because at() on a null value would throw. It ends the whole test, so the
    // cases after a failing one do not run.
    ASSERT_TRUE(p.is_object());
    EXPECT_EQ(p.at("record_id"), c.record_id);
    // An empty matched_by in the table stands for JSON null, the answer when no record was found.
    EXPECT_EQ(p.at("matched_by"), c.matched_by.empty() ? Json(nullptr) : Json(c.matched_by));
    EXPECT_EQ(codes(p), c.findings) << p.dump();
    EXPECT_EQ(p.at("assurance_level"), c.level);
    // Only the presence of an explanation is checked, so its wording can change freely.
    for (const Json& f : p.at("findings")) EXPECT_FALSE(f.at("explanation").get<std::string>().empty());
  }
}

TEST(ConformingProduct, SeveralRecordsOfOneDnTakeTheNewestGenerator) {
  // Three generator records have this DN, last modified 2026-01-01, 2026-03-01 and 2025-12-01, so
  // the one ending in 6 is chosen. The validator of 2026-09-01 is newer but neither chosen nor
  // counted, hence 3 and not 4.
  const Json p = product_of(kAny.named("Shared").unit("Unit"));
  ASSERT_TRUE(p.is_object());
  EXPECT_EQ(p.at("record_id"), "0197aaaa-0000-7000-8000-000000000006");
  EXPECT_EQ(p.at("matched_records"), 3);
}

TEST(ConformingProduct, OnlyAChainToTheC2paListMakesAProduct) {
  // The certificate names a listed record by its id, so the chain flag alone turns the answer to
  // null.
  EXPECT_TRUE(product_of(kAny.id(kCam), good_manifest(), false).is_null());
  EXPECT_TRUE(conforming_product(small_list(), SignerFacts{{}, true}, good_manifest()).is_null());
  // Bytes that do not parse as a certificate are treated like no certificate at all: a null
  // product and a false lookup, not an exception.
  const ByteVec junk = text("not a certificate");
  EXPECT_TRUE(conforming_product(small_list(), SignerFacts{junk, true}, good_manifest()).is_null());
  EXPECT_FALSE(quillmar::products::may_name_product(small_list(), {}));
  EXPECT_FALSE(quillmar::products::may_name_product(small_list(), junk));
}

TEST(ConformingProduct, FindingsOfTheManifest) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table can capture nothing; they work only on
    // the facts passed in.
    void (*change)(ManifestFacts&);
    std::vector<std::string> findings;
  };
  const std::string pre = "com.quillmar.product.";
  // Versions are compared number by number: 2.10 passes the minimum 2.3.0 because 10 is above 3,
  // 2.3 equals 2.3.0, and v2.3.0-beta is read as 2.3.0. Container types match through their family
  // or after dropping parameters and case: "Image/JPEG; q=1" counts as image/jpeg, while image/png
  // belongs to no listed entry.
  const std::vector<Case> cases = {
      {"as the record says", [](ManifestFacts&) {}, {}},
      {"a disallowed signal fired", [](ManifestFacts& m) { m.fired_signals.push_back("nonGenAIDigitalCreation"); },
       {pre + "signal.disallowed"}},
      {"signals not evaluated", [](ManifestFacts& m) { m.signals_evaluated = false; m.fired_signals.clear(); },
       {pre + "signal.notEvaluated"}},
      {"no specVersion", [](ManifestFacts& m) { m.spec_version.reset(); }, {pre + "specVersion.missing"}},
      {"specVersion not listed", [](ManifestFacts& m) { m.spec_version = "2.4"; }, {pre + "specVersion.notListed"}},
      {"specVersion with a patch zero", [](ManifestFacts& m) { m.spec_version = "2.2.0"; }, {}},
      {"type not generated", [](ManifestFacts& m) { m.mime_type = "image/png"; }, {pre + "container.notListed"}},
      {"type under a family spelling", [](ManifestFacts& m) { m.mime_type = "image/x-adobe-dng"; }, {}},
      {"video under the BMFF family", [](ManifestFacts& m) { m.mime_type = "video/quicktime"; }, {}},
      {"type with parameters and capitals", [](ManifestFacts& m) { m.mime_type = "Image/JPEG; q=1"; }, {}},
      {"version below the minimum", [](ManifestFacts& m) { m.generator_version = "2.2.9"; },
       {pre + "version.belowMinimum"}},
      {"version compared as numbers, not text", [](ManifestFacts& m) { m.generator_version = "2.10"; }, {}},
      {"version equal to the minimum, shorter", [](ManifestFacts& m) { m.generator_version = "2.3"; }, {}},
      {"version with a pre-release text", [](ManifestFacts& m) { m.generator_version = "v2.3.0-beta"; }, {}},
      {"no version", [](ManifestFacts& m) { m.generator_version.reset(); }, {pre + "version.missing"}},
      {"version not numbers", [](ManifestFacts& m) { m.generator_version = "latest"; },
       {pre + "version.notComparable"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh facts for each case, so one case's change cannot leak into the next.
    ManifestFacts m = good_manifest();
    c.change(m);
    const Json p = product_of(kAny.id(kCam), m);
    ASSERT_TRUE(p.is_object());
    EXPECT_EQ(codes(p), c.findings) << p.dump();
  }
}

TEST(ConformingProduct, RevokedProductStillSaysItsOtherFindings) {
  // Two faults at once: the status finding does not end the assessment, and it comes before the
  // one on the manifest.
  ManifestFacts m = good_manifest();
  m.spec_version.reset();
  const Json p = product_of(kAny.named("Revoked"), m);
  EXPECT_EQ(codes(p), (std::vector<std::string>{"com.quillmar.product.status.revoked",
                                                "com.quillmar.product.specVersion.missing"}));
}

// The shape of a real processing-service certificate, matched against the
// built-in list.
TEST(ConformingProduct, BuiltInListMatchesTheGoogleProcessingServiceShape) {
  static const Cert root = root_ca("Products Root");
  // The subject and both extensions repeat what the built-in record holds, so a record id match
  // leaves no DN mismatch. The expected empty findings also need good_manifest to meet that
  // record's own limits.
  CertSpec s;
  s.cn = "Google Media Processing Services";
  s.extra_subject = {{NID_countryName, "US"}, {NID_organizationName, "Google LLC"},
                     {NID_organizationalUnitName, "Google System 90291"}};
  s.extra.push_back({"1.3.6.1.4.1.62558.3", false, oid("1.3.6.1.4.1.62558.3.10")});
  s.extra.push_back({"1.3.6.1.4.1.62558.4", false, utf8_ext("019a7a56-7744-7062-96d9-220b58359619")});
  const Cert c = leaf(root, s);
  // The chain is asserted by the flag; the certificate comes from a test root, not from an anchor
  // of the C2PA list.
  const Json p = conforming_product(quillmar::products::builtin_list(), SignerFacts{c.der, true}, good_manifest());
  ASSERT_TRUE(p.is_object());
  EXPECT_EQ(p.at("record_id"), "019a7a56-7744-7062-96d9-220b58359619");
  EXPECT_EQ(p.at("name"), "Google Media Processing Services");
  EXPECT_EQ(p.at("organisation"), "Google LLC");
  EXPECT_EQ(p.at("status"), "conformant");
  EXPECT_EQ(p.at("assurance_level"), 1);
  EXPECT_EQ(p.at("max_assurance_level"), 1);
  EXPECT_EQ(p.at("matched_by"), "record_id");
  EXPECT_EQ(codes(p), std::vector<std::string>{}) << p.dump();
}

TEST(ProductsList, BuiltInListReadsWithItsDate) {
  // Checked first, since the count and date below mean little if the embedded list could not be
  // read.
  EXPECT_FALSE(quillmar::products::builtin_list_failure().has_value());
  // The count and the date belong to the embedded data and have to change together with it. The
  // same count is expected below, and again in the test of the shared file.
  EXPECT_EQ(quillmar::products::builtin_list().records.size(), 173u);
  EXPECT_EQ(quillmar::products::builtin_list_date(), "2026-08-20");
  // The process skips the schema for the embedded list; it must match it all the same.
  auto checked = load_list(quillmar::products::builtin_list_json());
  ASSERT_TRUE(checked.ok()) << checked.error();
  EXPECT_EQ((*checked)->records.size(), 173u);
}

// The process decodes the list the build step read: it must be what reading the embedded text gives now.
TEST(ProductsList, ThePreparedBuiltInListIsWhatItsTextReadsAs) {
  auto parsed = quillmar::parse_json(quillmar::products::builtin_list_json());
  ASSERT_TRUE(parsed.ok());
  // The prepared form is a "J" followed by the compact JSON, so the text is rebuilt with that
  // prefix before comparing.
  std::string want = "J";
  quillmar::put_compact_json(want, *parsed);
  // Compared inside EXPECT_TRUE, so a mismatch reports false and does not print two whole lists.
  EXPECT_TRUE(quillmar::products::builtin_list_read() == want);
}

TEST(ProductsList, NewerListIsCheckedAgainstItsSchema) {
  const std::string good = record_json({kCam, "Cam"});
  struct Case {
    const char* name;
    std::string text;
    std::string error_part;  // empty: loads
  };
  std::string bad_status = good;
  // 12 is the length of "conformant" with its two quotes. Searching with the closing quote skips
  // the conformance date and conformanceProgramVersion keys.
  bad_status.replace(bad_status.find("\"conformant\""), 12, "\"fine\"");
  std::string bad_id = good;
  // 36 is the length of the id in kCam, so the whole id is replaced.
  bad_id.replace(bad_id.find(kCam), 36, "not-a-uuid");
  std::string extra_member = good;
  // Position 1 is just after the opening brace, so the new member comes first and the object stays
  // well formed.
  extra_member.insert(1, R"("surprise": 1, )");
  // The cases stop at different stages: reading the JSON, the check for an array, then the schema.
  // The 200 nested brackets are balanced, yet are expected to be refused as not JSON because of
  // their depth; the 5000-letter id is refused for its length, before the schema is named.
  const std::vector<Case> cases = {
      {"one good record", "[" + good + "]", ""},
      {"empty list", "[]", ""},
      {"not JSON", "[{", "not JSON"},
      {"an object, not an array", "{}", "not an array"},
      {"status outside the enum", "[" + bad_status + "]", "schema"},
      {"record id not a version 7 UUID", "[" + bad_id + "]", "schema"},
      {"a member the schema does not know", "[" + extra_member + "]", "schema"},
      {"a record missing its members", R"([{"recordId": "0197aaaa-0000-7000-8000-000000000001"}])", "schema"},
      {"an overlong text", "[" + std::string(R"({"recordId": ")") + std::string(5000, 'a') + "\"}]", "longer than"},
      {"deep nesting", std::string(200, '[') + std::string(200, ']'), "not JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto loaded = load_list(c.text);
    if (c.error_part.empty()) {
      EXPECT_TRUE(loaded.ok()) << (loaded ? "" : loaded.error());
      continue;
    }
    ASSERT_FALSE(loaded.ok());
    // Each failure carries this prefix whatever stage it came from, so a caller can tell which
    // input was at fault.
    EXPECT_NE(loaded.error().find("products list: "), std::string::npos) << loaded.error();
    EXPECT_NE(loaded.error().find(c.error_part), std::string::npos) << loaded.error();
  }
}

TEST(ProductsList, SharedListPassesItsSchemaAsANewerList) {
  // QM_SHARED_DIR comes from the build. The file is opened at run time, so the test needs the
  // shared directory to be present.
  std::ifstream in(std::string(QM_SHARED_DIR) + "/conformance/conforming-products-list.json");
  ASSERT_TRUE(in);
  std::stringstream text;
  text << in.rdbuf();
  // Unlike the built-in list, this text takes the full path of a list handed in from outside,
  // schema check included.
  auto loaded = load_list(text.str());
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ((*loaded)->records.size(), 173u);
}

TEST(ConformingProduct, GeneratorFactsFromEitherFormOfTheInfo) {
  struct Case {
    const char* name;
    const char* info;
    std::optional<std::string> spec, version;
  };
  // In an array only the first entry counts: the "9" of the second is not used to fill the missing
  // version. Values that are not text, such as 3 or null, give no value.
  const std::vector<Case> cases = {
      {"object", R"({"name": "Cam", "version": "2.3.1", "specVersion": "2.2"})", "2.2", "2.3.1"},
      {"array, first is the generator", R"([{"name": "Cam", "specVersion": "2.4"}, {"version": "9"}])", "2.4",
       std::nullopt},
      {"not text", R"({"version": 3, "specVersion": null})", std::nullopt, std::nullopt},
      {"empty array", "[]", std::nullopt, std::nullopt},
      {"text, not an object", R"("Cam 2.3")", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts with 2.2 and 2.3.1 already set, so the cases expecting nothing show that
    // read_generator_info clears old values and does not just skip absent ones.
    ManifestFacts m = good_manifest();
    // The parse result is dereferenced unchecked, so the info text of each case has to be valid
    // JSON.
    quillmar::products::read_generator_info(*quillmar::parse_json(c.info), m);
    EXPECT_EQ(m.spec_version, c.spec);
    EXPECT_EQ(m.generator_version, c.version);
  }
}

TEST(ProductsList, TheOptionsNameTheListAVerificationReads) {
  using quillmar::products::list_for_options;
  quillmar::VerifyOptions none;
  auto builtin = list_for_options(none);
  ASSERT_TRUE(builtin.ok());
  // Comparing addresses shows that without a given list the built-in one itself is used, not a
  // copy.
  EXPECT_EQ(builtin->get(), &quillmar::products::builtin_list());

  quillmar::VerifyOptions given;
  given.products = "[" + record_json({kCam, "Cam"}) + "]";
  auto first = list_for_options(given);
  auto again = list_for_options(given);
  ASSERT_TRUE(first.ok() && again.ok());
  EXPECT_EQ(first->get(), again->get());  // read once for the same text
  EXPECT_EQ((*first)->records.size(), 1u);
  // A changed text in the same options object must give a new list: the reuse above goes by the
  // text, not by the object.
  given.products = "[]";
  auto other = list_for_options(given);
  ASSERT_TRUE(other.ok());
  EXPECT_TRUE((*other)->records.empty());

  // An array of one empty record gets past the JSON and array checks and fails only at the schema.
  // The failure comes back as a module error, with the list's own message in its payload.
  given.products = "[{}]";
  auto bad = list_for_options(given);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, quillmar::ModuleErrorKind::InvalidTrustMaterial);
  EXPECT_NE(bad.error().payload.find("products list: does not match its schema"), std::string::npos)
      << bad.error().payload;
}

TEST(ProductsList, VersionsCompareAsDottedNumbers) {
  using quillmar::products::compare_versions;
  // The result is -1, 0 or 1, or nothing if either side cannot be compared. Here 10 is above 9,
  // where a text comparison would say the opposite.
  EXPECT_EQ(compare_versions("2.10", "2.9"), 1);
  EXPECT_EQ(compare_versions("2.3", "2.3.0"), 0);
  EXPECT_EQ(compare_versions("68566598", "69134609"), -1);
  EXPECT_EQ(compare_versions("v1.1", "1.1"), 0);
  EXPECT_EQ(compare_versions("", "1"), std::nullopt);
  EXPECT_EQ(compare_versions("1..2", "1"), 0);  // the dotted numbers stop at the empty part
  // The number has 23 digits, more than 64 bits can hold, so the versions count as not comparable
  // instead of wrapping round.
  EXPECT_EQ(compare_versions("99999999999999999999999", "1"), std::nullopt);
  // Seventeen parts are more than the comparison takes. It gives no answer rather than ignoring
  // the rest.
  EXPECT_EQ(compare_versions("1.2.3.4.5.6.7.8.9.10.11.12.13.14.15.16.17", "1"), std::nullopt);
  // A pre-release or build text after the numbers is not compared; numbers joined otherwise are another
  // numbering, which no dotted minimum can be compared with.
  EXPECT_EQ(compare_versions("7.35.1-beta+5", "7.35"), 1);
  EXPECT_EQ(compare_versions("7.34 (build 12)", "7.35"), -1);
  // The number ends at the first letter, so this reads as 8 and is above 7.35.
  EXPECT_EQ(compare_versions("8rc1", "7.35"), 1);
  for (const char* other : {"796167407:796596142", "7/35", "7,35", "7_35", "7.35:2"}) {
    SCOPED_TRACE(other);
    // Both orders are tried, since an unreadable version must give no answer on the left and on
    // the right.
    EXPECT_EQ(compare_versions(other, "7.35"), std::nullopt);
    EXPECT_EQ(compare_versions("7.35", other), std::nullopt);
  }
}

// The same certificate given by a caller is the caller's anchor, not the
// built-in list's: only the list's own anchors make a product conformant.
TEST(C2paListAnchors, OnlyTheBuiltInListsOwnAnchorsCount) {
  using quillmar::trust::TrustRole;
  const auto& c2pa = quillmar::trust::claim_signing_list();
  ASSERT_FALSE(c2pa.anchors.empty());
  const std::string copy = pem_of(ByteVec(c2pa.anchors.front().cert_der.begin(), c2pa.anchors.front().cert_der.end()));
  // The second argument supplies the built-in anchors to load beside the caller's text; null loads
  // the caller's alone.
  auto with_builtin = quillmar::trust::load_trust_list(copy, &c2pa.anchors, TrustRole::ClaimSigning, {});
  auto caller_alone = quillmar::trust::load_trust_list(copy, nullptr, TrustRole::ClaimSigning, {});
  ASSERT_TRUE(with_builtin.ok() && caller_alone.ok());
  const auto both = with_builtin->anchors();
  // The copy is not merged with the anchor it duplicates: the built-in anchors come first and the
  // caller's last, one more in all. The checks below depend on that order.
  ASSERT_EQ(both.size(), c2pa.anchors.size() + 1);
  EXPECT_TRUE(quillmar::trust::is_anchor_of(both.front(), c2pa));
  EXPECT_TRUE(quillmar::trust::is_anchor_of(both[c2pa.anchors.size() - 1], c2pa));
  // This anchor has the same certificate bytes as both.front(), yet is not the list's own, so
  // equal bytes alone must not decide membership.
  EXPECT_FALSE(quillmar::trust::is_anchor_of(both.back(), c2pa));
  EXPECT_FALSE(quillmar::trust::is_anchor_of(caller_alone->anchors().front(), c2pa));
  // The end-entity list is not governed by the C2PA's certificate policy.
  const auto& allowed = quillmar::trust::iptc_vnpl_claim_signing_list();
  ASSERT_FALSE(allowed.anchors.empty());
  EXPECT_FALSE(quillmar::trust::is_anchor_of(allowed.anchors.front(), c2pa));
}

// A signer trusted through the caller's own anchor: trusted all the same,
// but no chain to the C2PA list, so no product is named for it.
TEST(C2paListAnchors, ACallersAnchorTrustsTheSignerButMakesNoProduct) {
  namespace v = quillmar::validate;
  // The certificate has Cam's DN and record id, so it would name a product if the chain were the
  // right one. Only the anchor it ends at stands in the way.
  const Cert root = root_ca("Caller Root");
  CertSpec s;
  s.cn = "Cam";
  s.key = keygen("ED25519");
  s.extra_subject = {{NID_organizationName, "Acme Ltd"}, {NID_countryName, "GB"}};
  s.extra.push_back({"1.3.6.1.4.1.62558.4", false, utf8_ext(kCam)});
  s.extra.push_back({"1.3.6.1.4.1.62558.3", false, oid("1.3.6.1.4.1.62558.3.10")});
  const Cert signer = leaf(root, s);

  qmtest::ManifestBuilder b;
  b.add("c2pa.actions.v2", qmtest::created_actions()).add("c2pa.hash.data", qmtest::data_hash());
  // The claim refers to the two assertions, so they are added before it, and the claim must be set
  // before signing because its bytes are part of what is signed.
  b.set_claim(b.claim_v2({b.ref("c2pa.actions.v2"), b.ref("c2pa.hash.data")}));
  quillmar::cbor::CborMap header;
  // COSE header 1 is the algorithm and -8 is EdDSA, which has to agree with the Ed25519 key.
  // Header 33 carries the certificate, here the leaf alone, so the root must come from the
  // configured anchors.
  header.emplace_back(qmtest::I(1), qmtest::I(-8));
  header.emplace_back(qmtest::I(33), qmtest::B(signer.der));
  const ByteVec protected_header = qmtest::enc(quillmar::cbor::CborValue::map(std::move(header)));
  auto tbs = quillmar::crypto::cose_sig_structure(protected_header, *b.manifest().claim_cbor);
  ASSERT_TRUE(tbs.ok());
  UniquePtr<EVP_MD_CTX> md(EVP_MD_CTX_new());
  // No digest is named, because Ed25519 hashes the message itself and OpenSSL requires a null
  // digest for it.
  ASSERT_EQ(EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, signer.key.get()), 1);
  std::size_t len = 0;
  // Called with no buffer, this only reports the signature length; the second call writes the
  // signature.
  ASSERT_EQ(EVP_DigestSign(md.get(), nullptr, &len, tbs->data(), tbs->size()), 1);
  ByteVec sig(len);
  ASSERT_EQ(EVP_DigestSign(md.get(), sig.data(), &len, tbs->data(), tbs->size()), 1);
  // Tag 18 marks a COSE_Sign1: protected header, empty unprotected header, payload, signature. The
  // payload is null because the claim is stored apart from it, and the protected bytes must be the
  // very ones that were signed.
  b.set_signature(qmtest::enc(quillmar::cbor::CborValue::tag(
      18, qmtest::A({qmtest::B(protected_header), qmtest::M({}), quillmar::cbor::CborValue::null(), qmtest::B(sig)}))));

  auto run = [&](quillmar::trust::TrustList anchors) {
    quillmar::trust::VerificationContext ctx;
    ctx.validation_time = quillmar::utc_now();
    ctx.claim_signing_anchors = std::move(anchors);
    // The manifest under validation is the last of the store, which is why store.back() is passed
    // along with the store.
    std::vector<quillmar::jumbf::Manifest> store{b.manifest()};
    std::uint64_t budget = 1u << 20;
    v::ManifestValidationInput in{store.back(), store, nullptr, ctx, quillmar::formats::AssetFormat::Jpeg, {}, {},
                                  budget};
    return v::validate_manifest(in);
  };
  auto anchors = quillmar::trust::parse_pem_certificates(pem_of(root.der), quillmar::trust::TrustRole::ClaimSigning);
  ASSERT_TRUE(anchors.ok());
  const v::ManifestValidationResult yours = run(quillmar::trust::TrustList::owned(*anchors));
  // Trust is asserted first: without it the false chain flag below would prove nothing, as any
  // rejected signer would have it too.
  ASSERT_TRUE(quillmar::has_code(yours.status.success, quillmar::sc::kSigningCredentialTrusted))
      << yours.status.failure.size();
  EXPECT_EQ(yours.signer_leaf, signer.der);
  EXPECT_FALSE(yours.signer_chains_to_c2pa_list);
  EXPECT_TRUE(conforming_product(small_list(), SignerFacts{yours.signer_leaf, yours.signer_chains_to_c2pa_list},
                                 good_manifest())
                  .is_null());

  // Beside the built-in list, the caller's anchor is still the caller's.
  std::vector<quillmar::trust::TrustAnchor> both = quillmar::trust::claim_signing_list().anchors;
  // The caller's anchors are appended after the built-in ones, so the signer is trusted in a mixed
  // list and the origin of the matching anchor has to be kept apart.
  both.insert(both.end(), anchors->begin(), anchors->end());
  const v::ManifestValidationResult beside = run(quillmar::trust::TrustList::owned(std::move(both)));
  ASSERT_TRUE(quillmar::has_code(beside.status.success, quillmar::sc::kSigningCredentialTrusted));
  EXPECT_FALSE(beside.signer_chains_to_c2pa_list);
}

}  // namespace

// Every manifest of the store is judged for its product as the active one is: a manifest whose signer
// chains to the C2PA list (a list the test stands in for it) is named with its leaf, one that chains only
// to the caller's anchor, or whose signature fails, is not.
TEST(C2paListAnchors, EveryManifestsSignerIsJudgedForItsProduct) {
  namespace v = quillmar::validate;
  using quillmar::trust::TrustRole;
  const Cert listed_root = root_ca("Listed Root");
  const Cert own_root = root_ca("Own Root");
  // Both signers get the same organisation and the same listed record id, so the editor could name
  // a product as well. What separates them is the root they chain to.
  auto signer_of = [](const Cert& root, const char* cn) {
    CertSpec s;
    s.cn = cn;
    s.key = keygen("ED25519");
    s.extra_subject = {{NID_organizationName, "Acme Ltd"}, {NID_countryName, "GB"}};
    s.extra.push_back({"1.3.6.1.4.1.62558.4", false, utf8_ext(kCam)});
    return leaf(root, s);
  };
  const Cert camera = signer_of(listed_root, "Cam");
  const Cert editor = signer_of(own_root, "Editor");
  // Returns a signed manifest builder. It uses EXPECT checks, because the fatal ASSERT forms
  // return without a value and do not compile in a lambda that returns one.
  auto signed_manifest = [](const char* label, const Cert& signer, bool spoil) {
    auto b = std::make_unique<qmtest::ManifestBuilder>(label);
    b->add("c2pa.actions.v2", qmtest::created_actions()).add("c2pa.hash.data", qmtest::data_hash());
    b->set_claim(b->claim_v2({b->ref("c2pa.actions.v2"), b->ref("c2pa.hash.data")}));
    quillmar::cbor::CborMap header;
    header.emplace_back(qmtest::I(1), qmtest::I(-8));
    header.emplace_back(qmtest::I(33), qmtest::B(signer.der));
    const ByteVec protected_header = qmtest::enc(quillmar::cbor::CborValue::map(std::move(header)));
    auto tbs = quillmar::crypto::cose_sig_structure(protected_header, *b->manifest().claim_cbor);
    EXPECT_TRUE(tbs.ok());
    UniquePtr<EVP_MD_CTX> md(EVP_MD_CTX_new());
    EXPECT_EQ(EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, signer.key.get()), 1);
    std::size_t len = 0;
    EXPECT_EQ(EVP_DigestSign(md.get(), nullptr, &len, tbs->data(), tbs->size()), 1);
    ByteVec sig(len);
    EXPECT_EQ(EVP_DigestSign(md.get(), sig.data(), &len, tbs->data(), tbs->size()), 1);
    // Flipping one bit keeps the signature's length and the structure around it, so the manifest
    // still parses and fails only at the signature.
    if (spoil) sig[0] ^= 1;
    b->set_signature(qmtest::enc(quillmar::cbor::CborValue::tag(
        18, qmtest::A({qmtest::B(protected_header), qmtest::M({}), quillmar::cbor::CborValue::null(), qmtest::B(sig)}))));
    return b;
  };
  const auto camera_made = signed_manifest("urn:c2pa:00000000-0000-4000-8000-00000000000a", camera, false);
  const auto spoiled = signed_manifest("urn:c2pa:00000000-0000-4000-8000-00000000000b", camera, true);
  const auto edited_elsewhere = signed_manifest("urn:c2pa:00000000-0000-4000-8000-00000000000c", editor, false);
  const auto active = signed_manifest("urn:c2pa:00000000-0000-4000-8000-00000000000d", editor, false);

  auto listed = quillmar::trust::parse_pem_certificates(pem_of(listed_root.der), TrustRole::ClaimSigning);
  auto own = quillmar::trust::parse_pem_certificates(pem_of(own_root.der), TrustRole::ClaimSigning);
  ASSERT_TRUE(listed.ok() && own.ok());
  // Takes the place of the C2PA list for this test, so a signer whose private key the test holds
  // can chain to it.
  quillmar::trust::BuiltinList stand_in;
  stand_in.anchors = *listed;
  std::vector<quillmar::trust::TrustAnchor> both = stand_in.anchors;
  both.insert(both.end(), own->begin(), own->end());

  // The switches under test are the parameters. An empty may_name sets no lookup, so no signer is
  // filtered out beforehand.
  auto run = [&](bool signals, std::function<bool(quillmar::Bytes)> may_name = {}) {
    quillmar::trust::VerificationContext ctx;
    ctx.validation_time = quillmar::utc_now();
    // Both roots are trusted, so the editor is accepted as a signer. The c2pa_list pointer below
    // tells which anchors count for a product.
    ctx.claim_signing_anchors = quillmar::trust::TrustList::owned(both);
    ctx.c2pa_list = &stand_in;
    ctx.signals = signals;
    ctx.may_name_product = std::move(may_name);
    std::vector<quillmar::jumbf::Manifest> store{camera_made->manifest(), spoiled->manifest(),
                                                 edited_elsewhere->manifest(), active->manifest()};
    std::uint64_t budget = 1u << 20;
    v::ManifestValidationInput in{store.back(), store, nullptr, ctx, quillmar::formats::AssetFormat::Jpeg, {}, {},
                                  budget};
    return v::validate_manifest(in);
  };
  const v::ManifestValidationResult judged = run(true);
  EXPECT_FALSE(judged.signer_chains_to_c2pa_list);  // the active signer chains to the caller's anchor alone
  EXPECT_EQ(judged.trust_source, "your_anchors");
  // One of the four manifests remains: the spoiled one fails its signature although its
  // certificate is the camera's, and the two signed by the editor chain to the caller's root.
  ASSERT_EQ(judged.c2pa_signers.size(), 1u);
  EXPECT_EQ(judged.c2pa_signers[0].first, camera_made->manifest().label);
  EXPECT_EQ(judged.c2pa_signers[0].second, camera.der);
  // The leaf that is handed back is enough for the product lookup: it carries the id in kCam,
  // which small_list holds.
  EXPECT_FALSE(conforming_product(small_list(), SignerFacts{judged.c2pa_signers[0].second, true}, good_manifest())
                   .is_null());
  // Only the products read them: without the assessment no manifest's signer is judged.
  EXPECT_TRUE(run(false).c2pa_signers.empty());
  // Narrowed: the lookup is asked of each other signer, the camera is judged as before, and a signer the
  // lookup refuses is not judged at all.
  std::vector<ByteVec> asked;
  const auto narrowed = run(true, [&](quillmar::Bytes leaf) {
    // The bytes are copied out, since asked is read after the run that supplied them has ended.
    asked.emplace_back(leaf.begin(), leaf.end());
    return quillmar::products::may_name_product(small_list(), leaf);
  });
  ASSERT_EQ(narrowed.c2pa_signers.size(), 1u);
  EXPECT_EQ(narrowed.c2pa_signers[0].second, camera.der);
  // Four manifests less the active one. The spoiled manifest's signer is among those asked, and
  // the editor passes the lookup through its record id but is still left out for its chain.
  EXPECT_EQ(asked.size(), 3u);
  // A refusal for everyone drops even the camera, whose signature and chain are good, so the
  // lookup's answer is final.
  EXPECT_TRUE(run(true, [](quillmar::Bytes) { return false; }).c2pa_signers.empty());
}

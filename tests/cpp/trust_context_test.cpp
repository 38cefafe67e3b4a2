// Verification context, PEM lists, built-in lists and RFC 3339 date-times.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "trust/context.hpp"
#include "common/base64.hpp"
#include "common/options.hpp"
#include "trust_fixtures.hpp"

using namespace trusttest;
using namespace quillmar::trust;
using quillmar::ModuleErrorKind;
using quillmar::VerifyOptions;

namespace {

const std::string& test_pem() {
  static std::string pem = pem_of(root_ca("Caller Root").der);
  return pem;
}

}  // namespace

TEST(Rfc3339, ParseAndFormatKeepTheOffset) {
  struct Row {
    const char* in;
    const char* out;  // nullptr: must fail
  } rows[] = {
      {"2024-03-01T12:00:00+01:00", "2024-03-01T12:00:00+01:00"},
      {"2024-03-01T12:00:00.500Z", "2024-03-01T12:00:00.5Z"},
      {"2024-03-01t12:00:00.123456789z", "2024-03-01T12:00:00.123456789Z"},
      {"2024-03-01T12:00:00.1234567891Z", "2024-03-01T12:00:00.123456789Z"},
      {"2024-02-29T00:00:00-05:30", "2024-02-29T00:00:00-05:30"},
      {"0000-01-01T00:00:00+01:00", "0000-01-01T00:00:00+01:00"},
      {"9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z"},
      {"0001-01-01T00:00:00.000000001-23:59", "0001-01-01T00:00:00.000000001-23:59"},
      {"2024-03-01T09:05:07.010Z", "2024-03-01T09:05:07.01Z"},
      {"2016-12-31T23:59:60Z", "2016-12-31T23:59:59.999999999Z"},
      {"2023-02-29T00:00:00Z", nullptr},
      {"2024-03-01 12:00:00Z", "2024-03-01T12:00:00Z"},
      {"2024-03-01T12:00:00", nullptr},
      {"2024-03-01T12:00:00+0100", nullptr},
      {"2024-03-01T24:00:00Z", nullptr},
      {"2024-03-01T12:00:00.Z", nullptr},
      {"2024-03-01T12:00:00Z ", nullptr},
      {"2024-3-01T12:00:00Z", nullptr},
      {"", nullptr},
      {"not a date", nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    auto t = quillmar::parse_rfc3339(r.in);
    if (!r.out) {
      ASSERT_FALSE(t.ok());
      EXPECT_FALSE(t.error().empty());
      continue;
    }
    ASSERT_TRUE(t.ok()) << t.error();
    auto s = quillmar::format_rfc3339(*t);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(*s, r.out);
  }
  auto a = quillmar::parse_rfc3339("2024-03-01T12:00:00+01:00");
  auto b = quillmar::parse_rfc3339("2024-03-01T11:00:00Z");
  EXPECT_TRUE(*a == *b);
  EXPECT_FALSE(a->identical(*b));
  EXPECT_EQ(b->unix_seconds, 1709290800);
  EXPECT_FALSE(quillmar::format_rfc3339(quillmar::from_unix_seconds(253402300800)).ok());  // year 10000
}

TEST(PemLists, ParsedAsWritten) {
  const std::string one = test_pem();
  const std::string two = "Subject\tCN=One\n" + one + "\nSubject\tCN=Two\n" + pem_of(root_ca("Second").der);
  struct Row {
    const char* name;
    std::string text;
    std::size_t count;      // when it parses
    const char* error;      // nullptr: parses; else the text's start
  };
  const std::vector<Row> rows = {
      {"two with explanatory lines", two, 2, nullptr},
      {"trailing blank lines", one + "\n\n", 1, nullptr},
      {"trailing text", one + "more\n", 0, "failed to decode certificate: "},
      {"private key only", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", 0,
       "no certificates found in PEM input"},
      {"empty", "", 0, "no certificates found in PEM input"},
      {"bad base64", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n", 0,
       "failed to decode certificate: "},
      {"not a certificate", "-----BEGIN CERTIFICATE-----\nMAA=\n-----END CERTIFICATE-----\n", 0,
       "failed to decode certificate: "},
      {"begin without end", "-----BEGIN CERTIFICATE-----\nMAA=\n", 0, "failed to decode certificate: "},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = parse_pem_certificates(r.text, TrustRole::TimeStampAuthority);
    if (!r.error) {
      ASSERT_TRUE(got.ok()) << fmt_pem_error(got.error());
      ASSERT_EQ(got->size(), r.count);
      EXPECT_EQ((*got)[0].role, TrustRole::TimeStampAuthority);
      EXPECT_FALSE((*got)[0].not_after.has_value());
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(fmt_pem_error(got.error()).rfind(r.error, 0), 0u) << fmt_pem_error(got.error());
    }
  }
}

TEST(BuiltinLists, LoadWithTheirCountsOnceAcrossThreads) {
  std::vector<std::thread> threads;
  std::vector<const BuiltinList*> seen(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      const BuiltinList* lists[] = {&claim_signing_list(), &timestamp_authority_list(), &iptc_vnpl_claim_signing_list(),
                                    &iptc_vnpl_identity_list(), &cawg_identity_interim_list()};
      seen[static_cast<std::size_t>(i)] = lists[i % 5];
    });
  for (auto& t : threads) t.join();
  struct Row {
    const BuiltinList& list;
    std::size_t count;
    TrustRole role;
  } rows[] = {
      {claim_signing_list(), 30, TrustRole::ClaimSigning},
      {timestamp_authority_list(), 22, TrustRole::TimeStampAuthority},
      {iptc_vnpl_claim_signing_list(), 86, TrustRole::ClaimSigning},
      {iptc_vnpl_identity_list(), 86, TrustRole::CawgIdentity},
      {cawg_identity_interim_list(), 89, TrustRole::CawgIdentity},
  };
  for (const Row& r : rows) {
    EXPECT_FALSE(r.list.failure.has_value()) << *r.list.failure;
    EXPECT_EQ(r.list.anchors.size(), r.count);
    for (const TrustAnchor& a : r.list.anchors) {
      EXPECT_EQ(a.role, r.role);
      EXPECT_EQ(a.identity_source, IdentityAnchorSource::SmimeInterim);
      EXPECT_FALSE(a.not_before || a.not_after);
    }
  }
  EXPECT_EQ(seen[0], &claim_signing_list());
  EXPECT_TRUE(collect_anchors_for_role(claim_signing_list().anchors, TrustRole::TimeStampAuthority,
                                       quillmar::utc_now())
                  .empty());
  auto broken = build_builtin_trust_list(TrustRole::ClaimSigning, "sample", "no marker", "");
  EXPECT_EQ(broken.failure, std::optional<std::string>("bundled sample trust list is empty"));
  auto bad = build_builtin_trust_list(TrustRole::ClaimSigning, "sample", "-----BEGIN CERTIFICATE-----\n", "");
  ASSERT_TRUE(bad.failure.has_value());
  EXPECT_EQ(bad.failure->rfind("invalid bundled sample trust list: failed to decode certificate: ", 0), 0u);
}

// The DER prepared at build time is what reading the PEM files in place gives.
TEST(BuiltinLists, EmbeddedDerMatchesThePemFiles) {
  struct Row {
    const BuiltinList& list;
    const char* file;
    TrustRole role;
  } rows[] = {
      {claim_signing_list(), "claim-signing.pem", TrustRole::ClaimSigning},
      {timestamp_authority_list(), "timestamp-authority.pem", TrustRole::TimeStampAuthority},
      {iptc_vnpl_claim_signing_list(), "end-entity-allowed.pem", TrustRole::ClaimSigning},
      {iptc_vnpl_identity_list(), "end-entity-allowed.pem", TrustRole::CawgIdentity},
      {cawg_identity_interim_list(), "cawg-identity-smime-roots.pem", TrustRole::CawgIdentity},
  };
  for (const Row& r : rows) {
    std::ifstream in(std::string(QM_SOURCE_DIR) + "/src/trust-lists/data/" + r.file, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto parsed = parse_pem_certificates(text, r.role);
    ASSERT_TRUE(parsed.ok()) << r.file;
    ASSERT_EQ(parsed->size(), r.list.anchors.size()) << r.file;
    for (std::size_t i = 0; i < parsed->size(); ++i)
      EXPECT_TRUE(std::ranges::equal((*parsed)[i].cert_der.bytes(), r.list.anchors[i].cert_der.bytes()))
          << r.file << " #" << i;
  }
}

// The lists are copies of the project's public trust data, byte for byte.
TEST(BuiltinLists, DataFilesAreCopiesOfTheirSource) {
  const std::string source = std::string(QM_SHARED_DIR) + "/trust/";
  if (!std::ifstream(source + "claim-signing.pem")) GTEST_SKIP() << "no trust data at " << source;
  const auto text = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  for (const char* file : {"claim-signing.pem", "timestamp-authority.pem", "end-entity-allowed.pem", "web-roots.pem",
                           "cawg-identity-smime-roots.pem"}) {
    const std::string copy = text(std::string(QM_SOURCE_DIR) + "/src/trust-lists/data/" + file);
    EXPECT_FALSE(copy.empty()) << file;
    EXPECT_TRUE(copy == text(source + file)) << file;
  }
}

// A copy of unpinned bytes keeps them alive on its own; a copy of pinned
// bytes views the original's, and a copy of that copy owns nothing either.
TEST(SharedDer, CopiesOwnUnlessPinned) {
  SharedDer copy;
  {
    SharedDer original(ByteVec{1, 2, 3});
    copy = original;
  }
  EXPECT_EQ(ByteVec(copy.begin(), copy.end()), (ByteVec{1, 2, 3}));

  SharedDer pinned(ByteVec{4, 5});
  pinned.pin();
  SharedDer view = pinned;
  SharedDer view_of_view = view;
  EXPECT_EQ(view.data(), pinned.data());
  EXPECT_EQ(view_of_view.data(), pinned.data());

  // Each call's list borrows the built-in bytes and owns the caller's.
  const auto& builtin = claim_signing_list().anchors;
  auto combined = load_trust_list(test_pem(), &builtin, TrustRole::ClaimSigning, {});
  ASSERT_TRUE(combined.ok());
  const AnchorSpan anchors = combined.value().anchors();
  ASSERT_EQ(anchors.size(), builtin.size() + 1);
  EXPECT_EQ(anchors[0].cert_der.data(), builtin[0].cert_der.data());
  const auto caller = parse_pem_certificates(test_pem(), TrustRole::ClaimSigning).value();
  EXPECT_EQ(ByteVec(anchors.back().cert_der.begin(), anchors.back().cert_der.end()),
            ByteVec(caller[0].cert_der.begin(), caller[0].cert_der.end()));
}

TEST(VerificationContext, ListsAndLabels) {
  using K = TrustList::Kind;
  {
    auto ctx = build_verification_context(VerifyOptions{});
    ASSERT_TRUE(ctx.ok());
    for (const TrustList* l : {&ctx->claim_signing_anchors, &ctx->tsa_anchors, &ctx->allowed_signers,
                               &ctx->cawg_anchors, &ctx->cawg_allowed_signers})
      EXPECT_EQ(l->kind(), K::Builtin);
    EXPECT_EQ(ctx->trust_material, "bundled_static_material");
    EXPECT_EQ(ctx->profile, quillmar::kDefaultProfile);
    EXPECT_FALSE(ctx->validation_time_given);
    EXPECT_EQ(ctx->validation_time.offset_minutes, 0);
    EXPECT_TRUE(ctx->ocsp_responses.empty() && ctx->external_data.empty() && ctx->ocsp_unreachable.empty());
  }
  {
    VerifyOptions o;
    o.no_default_trust = true;
    auto ctx = build_verification_context(o);
    ASSERT_TRUE(ctx.ok());
    EXPECT_TRUE(ctx->claim_signing_anchors.is_absent() && ctx->cawg_allowed_signers.is_absent());
    EXPECT_EQ(ctx->trust_material, "none");
    o.trust_pem = test_pem();
    o.strict_conformance = true;
    ctx = build_verification_context(o);
    ASSERT_TRUE(ctx.ok());
    EXPECT_EQ(ctx->claim_signing_anchors.kind(), K::Owned);
    EXPECT_EQ(ctx->claim_signing_anchors.anchors().size(), 1u);
    EXPECT_TRUE(ctx->tsa_anchors.is_absent() && ctx->allowed_signers.is_absent() && ctx->cawg_anchors.is_absent());
    EXPECT_EQ(ctx->trust_material, "caller_supplied_static_material");
    EXPECT_EQ(ctx->profile, quillmar::kStrictProfile);
  }
  {
    VerifyOptions o;
    o.cawg_trust_pem = test_pem();
    o.tsa_trust_pem = test_pem();
    o.trust_anchor_not_after = "2001-01-01T00:00:00Z";
    auto ctx = build_verification_context(o);
    ASSERT_TRUE(ctx.ok());
    EXPECT_EQ(ctx->trust_material, "bundled_static_material");
    auto cawg = ctx->cawg_anchors.anchors();
    ASSERT_EQ(cawg.size(), 90u);
    EXPECT_EQ(cawg.back().identity_source, IdentityAnchorSource::CallerSupplied);
    EXPECT_TRUE(cawg.back().not_after.has_value());
    EXPECT_FALSE(cawg.front().not_after.has_value());
    EXPECT_EQ(ctx->tsa_anchors.anchors().size(), 23u);
    EXPECT_EQ(ctx->tsa_anchors.anchors().back().identity_source, IdentityAnchorSource::SmimeInterim);
  }
  {
    // The window keeps a caller anchor out but never a built-in one.
    VerifyOptions o;
    o.trust_pem = test_pem();
    o.allowed_list_pem = test_pem();
    o.trust_anchor_not_after = "2001-01-01T00:00:00Z";
    auto ctx = build_verification_context(o);
    ASSERT_TRUE(ctx.ok());
    EXPECT_EQ(ctx->trust_material, "bundled_and_caller_supplied_static_material");
    auto got = collect_anchors_for_role(ctx->claim_signing_anchors.anchors(), TrustRole::ClaimSigning,
                                        quillmar::utc_now());
    ASSERT_EQ(got.size(), 30u);
    EXPECT_EQ(got.back().index, 29u);
    EXPECT_EQ(ctx->allowed_signers.anchors().size(), 87u);
  }
}

TEST(VerificationContext, AnchorWindowEndsAreInclusive) {
  // Path anchors and allowed certificates are held to one window.
  auto anchors = parse_pem_certificates(test_pem(), TrustRole::ClaimSigning);
  ASSERT_TRUE(anchors.ok());
  const Bytes der = (*anchors)[0].cert_der;
  auto t = *quillmar::parse_rfc3339("2030-01-01T00:00:00Z");
  auto counts = [&](std::size_t want) {
    EXPECT_EQ(collect_anchors_for_role(*anchors, TrustRole::ClaimSigning, t).size(), want);
    EXPECT_EQ(trust_list_contains(*anchors, der, t), want == 1);
    EXPECT_EQ(find_trust_anchor(*anchors, der, t) != nullptr, want == 1);
  };
  (*anchors)[0].not_before = t;
  counts(1);
  (*anchors)[0].not_before = quillmar::add_seconds(t, 1);
  counts(0);
  (*anchors)[0].not_before.reset();
  (*anchors)[0].not_after = quillmar::add_seconds(t, -1);
  counts(0);
  // An offset does not change the instant.
  (*anchors)[0].not_after = *quillmar::parse_rfc3339("2030-01-01T01:00:00+01:00");
  counts(1);
  // A copy of the certificate without a window (a built-in one) still counts.
  (*anchors)[0].not_after = quillmar::add_seconds(t, -1);
  TrustAnchor builtin = (*anchors)[0];
  builtin.not_after.reset();
  anchors->push_back(builtin);
  EXPECT_EQ(find_trust_anchor(*anchors, der, t), &anchors->back());
}

TEST(VerificationContext, Refusals) {
  const std::string big_ok = quillmar::base64::encode(ByteVec(65536, 7));
  const std::string big_bad = quillmar::base64::encode(ByteVec(65537, 7));
  struct Row {
    const char* name;
    VerifyOptions options;
    ModuleErrorKind kind;
    std::string message;  // exact, or a prefix when ending in "*"
  };
  auto with = [](auto f) {
    VerifyOptions o;
    f(o);
    return o;
  };
  const std::vector<Row> rows = {
      {"empty trust_pem", with([](VerifyOptions& o) { o.trust_pem = ""; }), ModuleErrorKind::InvalidTrustMaterial,
       "no certificates found in PEM input"},
      {"bad cawg pem", with([](VerifyOptions& o) { o.cawg_allowed_certs_pem = "-----BEGIN CERTIFICATE-----\nx\n"; }),
       ModuleErrorKind::InvalidTrustMaterial, "failed to decode certificate: *"},
      {"time before trust", with([](VerifyOptions& o) { o.validation_time = "2024-13-01T00:00:00Z"; o.trust_pem = ""; }),
       ModuleErrorKind::InvalidValidationTime, "a component was out of range"},
      {"literal", with([](VerifyOptions& o) { o.validation_time = "2024-01-01X00:00:00Z"; }),
       ModuleErrorKind::InvalidValidationTime, "a character literal was not valid"},
      {"window start", with([](VerifyOptions& o) { o.trust_anchor_not_before = "soon"; }),
       ModuleErrorKind::InvalidValidationTime, "trust_anchor_not_before: *"},
      {"window end", with([](VerifyOptions& o) { o.trust_anchor_not_after = "2024-01-01"; }),
       ModuleErrorKind::InvalidValidationTime, "trust_anchor_not_after: *"},
      {"ocsp over limit", with([&](VerifyOptions& o) { o.ocsp_responses = {{{"ab", big_bad}}}; }),
       ModuleErrorKind::VerificationError, "ocsp_responses[ab] exceeds the 65536 byte limit"},
      {"ocsp not base64", with([](VerifyOptions& o) { o.ocsp_responses = {{{"k", "a-b_"}}}; }),
       ModuleErrorKind::VerificationError, "ocsp_responses[k] is not standard base64"},
      {"external not base64", with([](VerifyOptions& o) { o.external_data = {{{"https://x/", "TQ"}}}; }),
       ModuleErrorKind::VerificationError, "external_data[https://x/] is not standard base64"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto ctx = build_verification_context(r.options);
    ASSERT_FALSE(ctx.ok());
    EXPECT_EQ(ctx.error().kind, r.kind);
    if (r.message.back() == '*')
      EXPECT_EQ(ctx.error().payload.rfind(r.message.substr(0, r.message.size() - 1), 0), 0u) << ctx.error().payload;
    else
      EXPECT_EQ(ctx.error().payload, r.message);
  }
  // A purpose that is no dotted OID is refused, not left to match nothing.
  for (const char* eku : {"", "1", "3.1", "1..2", "1.2.", "1.02", "1.2 ", "emailProtection", "1.2.x"}) {
    SCOPED_TRACE(eku);
    VerifyOptions o;
    o.allowed_ekus = {{"1.3.6.1.5.5.7.3.4", eku}};
    auto ctx = build_verification_context(o);
    ASSERT_FALSE(ctx.ok());
    EXPECT_EQ(ctx.error().kind, ModuleErrorKind::InvalidTrustMaterial);
    EXPECT_EQ(ctx.error().payload, std::string("allowed_ekus: \"") + eku + "\" is not a dotted OID");
  }
  VerifyOptions o;
  o.ocsp_responses = {{{"fp", big_ok}}};
  o.external_data = {{{"u", "TW Fu\n"}}};
  o.ocsp_unreachable = std::vector<std::string>{"aa"};
  o.validation_time = "2024-03-01T12:00:00.500+01:00";
  auto ctx = build_verification_context(o);
  ASSERT_TRUE(ctx.ok());
  EXPECT_EQ(ctx->ocsp_responses.at("fp").size(), 65536u);
  EXPECT_EQ(ctx->external_data.at("u"), (ByteVec{'M', 'a', 'n'}));
  EXPECT_EQ(ctx->ocsp_unreachable, std::vector<std::string>{"aa"});
  EXPECT_EQ(ctx->validation_time_text, "2024-03-01T12:00:00.5+01:00");
  EXPECT_TRUE(ctx->validation_time_given);
  EXPECT_FALSE(ctx->allowed_ekus.has_value());
  o.allowed_ekus = {{"0.9", "2.999.1", "1.3.6.1.4.1.311.76.59.1.9"}};
  EXPECT_EQ(build_verification_context(o)->allowed_ekus, o.allowed_ekus);
}

TEST(VerificationContext, FromVerifyOptions) {
  quillmar::VerifyOptions v;
  v.no_default_trust = true;
  v.trust_pem = test_pem();
  v.ocsp_responses = quillmar::TextMap{{"k", "AAAA"}};
  v.validation_time = "2025-06-01T00:00:00-02:00";
  auto ctx = build_verification_context(v);
  ASSERT_TRUE(ctx.ok());
  EXPECT_EQ(ctx->trust_material, "caller_supplied_static_material");
  EXPECT_EQ(ctx->ocsp_responses.at("k").size(), 3u);
  EXPECT_EQ(ctx->validation_time_text, "2025-06-01T00:00:00-02:00");
}

// The ICA options come through as given: an empty list stays a list (no
// issuer trusted), an absent option stays absent (no store at all).
TEST(VerificationContext, CarriesTheCawgIcaOptions) {
  auto v = quillmar::parse_verify_options(
      R"({"cawg_did_documents":{"did:web:a":{"id":"did:web:a"}},"cawg_ica_trusted_issuers":[],)"
      R"("cawg_ica_status_lists":{"u":"v"}})");
  ASSERT_TRUE(v);
  auto ctx = build_verification_context(v.value());
  ASSERT_TRUE(ctx.ok());
  const CawgIcaOptions& ica = ctx->cawg_ica;
  ASSERT_TRUE(ica.did_documents);
  EXPECT_EQ(ica.did_documents->at("did:web:a").at("id"), "did:web:a");
  ASSERT_TRUE(ica.trusted_issuers);
  EXPECT_TRUE(ica.trusted_issuers->empty());
  EXPECT_FALSE(ica.trust_anchors);
  EXPECT_EQ(ica.status_lists, (quillmar::TextMap{{"u", "v"}}));

  auto none = build_verification_context(VerifyOptions{});
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->cawg_ica.did_documents || none->cawg_ica.trusted_issuers || none->cawg_ica.trust_anchors ||
               none->cawg_ica.status_lists);
}

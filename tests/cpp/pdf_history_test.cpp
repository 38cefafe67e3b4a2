/*
 * Checks what validate_pdf_history adds to a manifest result and how build_manifest_report shows
 * it under pdf_incremental_history. One result after another is given no sections, a broken chain,
 * and a list of three sections, none of which leads to a nested validation.
 */
#include <gtest/gtest.h>

#include "trust/context.hpp"
#include "validate/manifest_result.hpp"
#include "validate/pdf_history.hpp"

using namespace quillmar;
using namespace quillmar::validate;

namespace {

ManifestValidationResult finished() {
  ManifestValidationResult r;
  r.report.active_manifest = "urn:uuid:newest";
  return r;
}

// The explanation is pasted in unescaped, so it must hold no quote or backslash.
Json inaccessible(const char* explanation) {
  return Json::parse(std::string(R"([{"code":"manifest.inaccessible","url":"self#jumbf","explanation":")") +
                     explanation + "\"}]");
}

}  // namespace

TEST(PdfHistory, EntriesWithoutNestedValidation) {
  const trust::VerificationContext ctx;
  const std::string asset(100, ' ');
  const formats::ParsedAsset parsed(formats::AssetFormat::Pdf, as_bytes(asset));

  // No store-bearing section: no member at all.
  auto none = finished();
  validate_pdf_history(none, ctx, parsed, "application/pdf", {}, std::nullopt);
  EXPECT_FALSE(build_manifest_report(none).contains("pdf_incremental_history"));

  // A chain that cannot be walked: one entry without section members.
  auto broken = finished();
  validate_pdf_history(broken, ctx, parsed, "application/pdf", {}, std::string("chain is broken"));
  Json want = Json::array();
  // The whole entry is compared, so an added section_index or section_end would fail.
  want.push_back({{"validation_state", "Invalid"}, {"validation_status", inaccessible("chain is broken")}});
  EXPECT_EQ(build_manifest_report(broken)["pdf_incremental_history"], want);

  // An unreadable store, a boundary beyond the asset, and the asset itself.
  auto r = finished();
  // Taken before the history is added, because the entry for the asset itself must hold the report
  // without a history inside it.
  const Json before = build_manifest_report(r);
  // The asset has 100 bytes: 150 lies beyond it, while 100 is its very end and so takes over the
  // finished result.
  const std::vector<formats::PdfUpdateSection> sections = {
      {std::nullopt, 0, 40, std::string_view("C2PA stream object has no /Length")},
      {formats::CarrierRange{10, 5}, 1, 150, std::nullopt},
      {formats::CarrierRange{60, 5}, 2, 100, std::nullopt},
  };
  validate_pdf_history(r, ctx, parsed, "application/pdf", sections, std::nullopt);
  const Json h = build_manifest_report(r)["pdf_incremental_history"];
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[0]["validation_status"], inaccessible("C2PA stream object has no /Length"));
  EXPECT_EQ(h[0]["section_end"], 40);
  EXPECT_EQ(h[1]["validation_state"], "Invalid");
  EXPECT_EQ(h[1]["validation_status"], inaccessible("PDF update boundary exceeds asset"));
  EXPECT_EQ(h[2]["section_index"], 2);
  EXPECT_EQ(h[2]["section_end"], 100);
  EXPECT_EQ(h[2]["validation_state"], "Valid");
  EXPECT_EQ(h[2]["report"], before);
  // The findings live in the history only.
  EXPECT_TRUE(r.status.failure.empty());
}

/*
 * Turns the update sections of a PDF into a JSON array with one entry per section, in the order
 * given, and stores it in the result. A section that ends where the asset ends reuses the result
 * passed in, so that result must hold its findings before the call; an earlier one is validated
 * afresh on its prefix. A section with an error of its own, a boundary past the asset or a failed
 * validation becomes an Invalid entry, and the loop goes on.
 */
#include "validate/pdf_history.hpp"

#include "common/status_codes.hpp"
#include "jumbf/uri.hpp"
#include "validate/manifest_result.hpp"

namespace quillmar::validate {

namespace {

Json inaccessible(std::string explanation) {
  Json status = Json::object();
  status["code"] = sc::kManifestInaccessible;
  status["url"] = jumbf::kAssetJumbfUri;
  status["explanation"] = std::move(explanation);
  Json list = Json::array();
  list.push_back(std::move(status));
  return list;
}

Json failed_entry(const formats::PdfUpdateSection& s, std::string explanation) {
  Json entry = Json::object();
  entry["section_index"] = s.section_index;
  entry["section_end"] = s.section_end;
  entry["validation_state"] = "Invalid";
  entry["validation_status"] = inaccessible(std::move(explanation));
  return entry;
}

Json report_entry(const formats::PdfUpdateSection& s, std::uint64_t end, const std::optional<ValidationState>& state,
                  Json report) {
  Json entry = Json::object();
  entry["section_index"] = s.section_index;
  entry["section_end"] = end;
  entry["validation_state"] = validation_state_text(state);
  entry["report"] = std::move(report);
  return entry;
}

}  // namespace

void validate_pdf_history(ManifestValidationResult& result, const trust::VerificationContext& ctx,
                          const formats::ParsedAsset& asset, std::string_view mime,
                          const std::vector<formats::PdfUpdateSection>& sections,
                          const std::optional<std::string>& revision_error) {
  // With a revision error the sections are not looked at: the history is a single Invalid entry
  // without section fields.
  if (revision_error) {
    Json entry = Json::object();
    entry["validation_state"] = "Invalid";
    entry["validation_status"] = inaccessible(*revision_error);
    Json history = Json::array();
    history.push_back(std::move(entry));
    result.report.pdf_incremental_history = std::move(history);
    return;
  }
  if (sections.empty()) return;
  const std::uint64_t length = asset.bytes().size();
  Json history = Json::array();
  for (const auto& s : sections) {
    if (s.error) {
      history.push_back(failed_entry(s, std::string(*s.error)));
    } else if (s.section_end > length) {
      // For an asset of 1000 bytes, a section ending at 1200 stops here, one at 1000 takes the
      // next branch and one at 400 is validated on its first 400 bytes.
      history.push_back(failed_entry(s, std::string(kPdfBoundaryBeyondAsset)));
    } else if (s.section_end == length) {
      // This history is attached after the loop, so the report built here does not contain it.
      history.push_back(report_entry(s, length, validation_state_of(result), build_manifest_report(result)));
    } else {
      const Bytes prefix = asset.bytes().first(static_cast<std::size_t>(s.section_end));
      auto nested = run_contained([&] { return validate_asset(ctx, prefix, mime, {}, {}, false, &asset); });
      if (!nested) {
        history.push_back(failed_entry(s, nested.error().display()));
      } else {
        // The state has to be read before the next line moves the value out.
        const auto state = validation_state_of(nested.value());
        history.push_back(report_entry(s, s.section_end, state, build_manifest_report(std::move(nested).value())));
      }
    }
  }
  result.report.pdf_incremental_history = std::move(history);
}

}  // namespace quillmar::validate

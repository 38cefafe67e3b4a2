// The incremental history of a PDF: how each update section that declares a
// manifest store validates on its own, as "pdf_incremental_history".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/container.hpp"
#include "formats/pdf.hpp"
#include "validate/store_driver.hpp"

namespace quillmar::validate {

inline constexpr std::string_view kPdfBoundaryBeyondAsset = "PDF update boundary exceeds asset";

// Gives `result` its history. Earlier revisions are
// validated again on their prefix of `asset`, through its state, with the
// history off; a problem of an earlier revision, an error of its validation
// included, stays a finding inside its entry and never fails the asset.
void validate_pdf_history(ManifestValidationResult& result, const trust::VerificationContext& ctx,
                          const formats::ParsedAsset& asset, std::string_view mime,
                          const std::vector<formats::PdfUpdateSection>& sections,
                          const std::optional<std::string>& revision_error);

}  // namespace quillmar::validate

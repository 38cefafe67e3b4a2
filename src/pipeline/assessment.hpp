// What the asset is, beside whether it can be believed: the signals, integrity
// and conformance rubrics and the caller's own over the crJSON document, and
// the conforming product of each manifest's signer. It runs once a validation
// is done and reads its result; it never changes the validation.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/module_error.hpp"
#include "common/result.hpp"
#include "report/report.hpp"

namespace quillmar {
struct VerifyOptions;
}

namespace quillmar::rubrics {
class Rubric;
}
namespace quillmar::products {
struct ProductsList;
}
namespace quillmar::trust {
struct VerificationContext;
}

namespace quillmar::pipeline {

// What one call evaluates, read before its validation so that a bad rubric
// file or products list ends the call before any work: the caller's rubrics,
// each loaded once, and the list the products are looked up in.
struct AssessmentInputs {
  bool enabled = true;
  std::vector<std::shared_ptr<const rubrics::Rubric>> user_rubrics;
  std::shared_ptr<const products::ProductsList> list;  // null: the built-in list
  bool given_list = false;
};

// Rubric files one call may name.
inline constexpr std::size_t kMaxUserRubrics = 64;

// A rubric file that does not load, or one named as another rubric is, is a
// RubricError naming the file and where it fails; a products list given that
// does not read is the list's own error.
Result<AssessmentInputs, ModuleError> prepare_assessment(const VerifyOptions& options);

// Lets the validation judge for their products only the signers the call's list could name.
void narrow_product_signers(trust::VerificationContext& ctx, const AssessmentInputs& inputs);

// What the assessment says of one validation.
struct Assessment {
  report::AssessmentMembers members;
  // By manifest label: {"signals": output manifest, "conforming_product": ...}.
  std::optional<Json> by_manifest;
};

// Never fails: a rubric statement that cannot be evaluated says so in its output.
Assessment assess(const validate::ManifestValidationResult& result, std::string_view mime,
                  const AssessmentInputs& inputs);

// The report of a validation with its assessment: the one place that joins them.
report::VerificationReport assessed_report(validate::ManifestValidationResult result, std::string mime,
                                           const report::ReportContext& ctx, const online::NetworkReport& network,
                                           const AssessmentInputs& inputs);

}  // namespace quillmar::pipeline

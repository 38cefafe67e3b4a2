// The entry from the verify pipelines into validation: from asset bytes (or a
// detached store) to a finished manifest report.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "documents/status_json.hpp"
#include "validate/network_needs.hpp"
#include "validate/verdict.hpp"
#include "common/byte_reader.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "common/status.hpp"

namespace quillmar::trust {
struct VerificationContext;
}
namespace quillmar::jumbf {
struct Manifest;
struct JumbfError;
struct ExpandedStore;
}
namespace quillmar::formats {
class ParsedAsset;
}

namespace quillmar::validate {

struct VersionVerdict;

// Decoded CBOR nodes all manifest objects of one report may take together.
inline constexpr std::uint64_t kReportNodeBudget = 1048576;

// What the manifest report holds besides the status lists and the judgements
// made of them: `build_manifest_report` (manifest_result.hpp) writes it all
// once the validation is done, so a finding pushed late is never missed.
struct ManifestReportParts {
  // The active manifest's label; none in a store-level report.
  std::optional<std::string> active_manifest;
  // The manifest descriptions by label, the active manifest's first.
  Json manifests = Json::object();
  std::vector<documents::IngredientDelta> ingredient_deltas;
  // Whether the asset carries a manifest store.
  bool present = true;
  std::optional<IngredientFailure> ingredient_failure;
  // Judged from the lists of the active manifest's own validation.
  std::optional<Json> version_verdict;
  std::optional<std::string> manifest_store_sha256;
  bool engine_profile = false;
  std::optional<Json> pdf_incremental_history;
  // What the assessment after validation says of each manifest, by label: {"signals", "conforming_product"};
  // each description the report carries gains both (null where it says nothing). None: no assessment ran
  // for this report (an earlier revision's), whose descriptions stay as they are.
  std::optional<Json> manifest_assessments;
};

struct ManifestValidationResult {
  StatusLists status;
  NetworkNeeds network_needs;
  ManifestReportParts report;
  // The crJSON document of the store, made once per verification when the
  // report or the rubrics need it; the report carries it only when
  // `report_content_credentials`.
  std::optional<Json> content_credentials;
  bool report_content_credentials = false;
  // The profile the lists are judged under.
  EngineProfile profile = kDefaultProfile;
  // False only for the no-manifest report under the default profile, which has no state.
  bool has_state = true;
  // The claim signer's certificate, and whether the signer is trusted through
  // a chain to the built-in C2PA claim-signing list: what the conforming
  // product is looked up by.
  ByteVec signer_leaf;
  bool signer_chains_to_c2pa_list = false;
  // What the signer's trust rests on (trust_source_text), empty where it is not trusted.
  std::string_view trust_source;
  // The same of every other manifest of the store whose signer chains to the
  // built-in C2PA list, by label (the first of a label): its product is named
  // as the active one's is.
  std::vector<std::pair<std::string, ByteVec>> c2pa_signers;
};

// The state of the lists as they stand; none where the result has no state.
std::optional<ValidationState> validation_state_of(const ManifestValidationResult& result);

enum class ValidationErrorKind {
  UnsupportedMime,
  FormatExtraction,
  ManifestStoreParse,
  HardBindingInvalid,
  StreamVerification,
  ContainedFailure,
};

// Why a validation cannot run at all. The payload is the MIME type, the
// display text of the format or store error, or a reason.
struct ValidationError {
  ValidationErrorKind kind = ValidationErrorKind::ContainedFailure;
  std::string text;
  // A format extraction that ran out of bytes.
  bool truncated = false;

  static ValidationError unsupported_mime(std::string mime) { return {ValidationErrorKind::UnsupportedMime, std::move(mime)}; }
  static ValidationError format_extraction(std::string e, bool truncated) {
    return {ValidationErrorKind::FormatExtraction, std::move(e), truncated};
  }
  static ValidationError store_parse(std::string e) { return {ValidationErrorKind::ManifestStoreParse, std::move(e)}; }
  static ValidationError hard_binding(std::string e) { return {ValidationErrorKind::HardBindingInvalid, std::move(e)}; }
  static ValidationError stream(std::string e) { return {ValidationErrorKind::StreamVerification, std::move(e)}; }
  static ValidationError contained() { return {ValidationErrorKind::ContainedFailure, {}}; }

  std::string display() const;
  bool operator==(const ValidationError&) const = default;
};

inline constexpr std::string_view kContainedFailureText = "internal failure during verification (contained)";
// The offline pass's explanation of a remote manifest; the report says instead what an online fetch met.
inline constexpr std::string_view kRemoteManifestDeclared = "the asset declares a remote manifest";
inline constexpr std::string_view kRemoteManifestNotFetched =
    "the asset declares a remote manifest; this verifier does not fetch";

struct CompressedBoxDigests {
  std::array<std::uint8_t, 32> sha256{};
  std::array<std::uint8_t, 48> sha384{};
  std::array<std::uint8_t, 64> sha512{};
};

// The digests of one manifest's box, taken when first asked for: most calls
// have no ingredient that compares against them. The bytes are borrowed from
// the store the table was made from, which must outlive it.
class ManifestBoxDigest {
 public:
  ManifestBoxDigest(Bytes payload, std::optional<Bytes> origin) : payload_(payload), origin_(origin) {}

  // Of the manifest superbox payload.
  const std::array<std::uint8_t, 32>& sha256() const;
  // Of the compressed box the manifest was expanded from; null for a plain one.
  const CompressedBoxDigests* compressed() const;
  // Whether a SHA-256 hash names this manifest: that of its box, or of the
  // compressed box it was expanded from.
  bool sha256_matches(Bytes hash) const;

 private:
  Bytes payload_;
  std::optional<Bytes> origin_;
  mutable std::optional<std::array<std::uint8_t, 32>> sha256_;
  mutable std::optional<CompressedBoxDigests> compressed_;
};

// Manifest label to the digests of its box; a later label replaces an earlier one.
struct ManifestBoxDigests {
  std::map<std::string, ManifestBoxDigest, std::less<>> rows;

  const ManifestBoxDigest* find(std::string_view label) const {
    auto it = rows.find(label);
    return it == rows.end() ? nullptr : &it->second;
  }
};

using ValidationResult = Result<ManifestValidationResult, ValidationError>;

// Runs `work` so that an internal failure anywhere below (any exception,
// allocation failure included) becomes ContainedFailure; nothing partial survives.
template <typename F>
ValidationResult run_contained(F&& work) {
  try {
    return work();
  } catch (...) {
    return make_err(ValidationError::contained());
  }
}

// The pipelines' entries, each under containment: an internal failure below
// becomes ContainedFailure and the partial result is dropped.
ValidationResult validate_asset_contained(const trust::VerificationContext& ctx, Bytes asset, std::string_view mime);
ValidationResult validate_fragmented_contained(const trust::VerificationContext& ctx, Bytes asset,
                                               std::string_view mime, const std::vector<Bytes>& fragments,
                                               const std::vector<std::uint64_t>& seek_positions);
// A store given apart over an asset that embeds another one that reads makes
// two stores (com.quillmar.manifest.multipleStores); one the asset embeds as it
// is given is the same store, whose carriers its exclusions may then cover.
ValidationResult validate_with_manifest_store(Bytes asset, Bytes store, std::string_view mime,
                                              const trust::VerificationContext& ctx);

// The caller's expected seek positions: each names one of the `segments`
// presented, in strictly increasing order.
Status<ValidationError> check_seek_positions(const std::vector<std::uint64_t>& positions, std::size_t segments);

// The driver without containment; `mime` is the normalised MIME type. With
// `whole`, `asset` is a prefix of its bytes (an earlier revision) and is read
// through its state.
ValidationResult validate_asset(const trust::VerificationContext& ctx, Bytes asset, std::string_view mime,
                                const std::vector<Bytes>& fragments, const std::vector<std::uint64_t>& seek_positions,
                                bool pdf_history, const formats::ParsedAsset* whole = nullptr);

// ---- store-level reports and helpers ----

ManifestValidationResult report_no_manifest(std::string explanation, EngineProfile profile, bool present);
ManifestValidationResult report_store_failure(FailureCode code, std::string explanation, EngineProfile profile);
ManifestValidationResult report_store_failure_with_detail(FailureCode code, std::string url, std::string explanation,
                                                          std::optional<Json> details, EngineProfile profile);
// Store parse errors become a report with one failure, mapped by error kind.
ManifestValidationResult report_store_parse_error(const jumbf::JumbfError& error, Bytes store, EngineProfile profile);
Result<ManifestBoxDigests, jumbf::JumbfError> index_manifest_boxes(const jumbf::ExpandedStore& expanded,
                                                                  const std::vector<jumbf::Manifest>& manifests);
void put_manifest_store_sha256(ManifestValidationResult& result, Bytes store);
void report_out_of_scope(ManifestValidationResult& result, std::string_view mime);

}  // namespace quillmar::validate

#include "pipeline/pipeline.hpp"
#include "common/bounded_text.hpp"

#include <new>
#include <variant>

#include "formats/formats.hpp"
#include "trust/context.hpp"
#include "validate/store_driver.hpp"
#include "common/options.hpp"
#include "online/online.hpp"
#include "streams/driver.hpp"
#include "telemetry/telemetry.hpp"

namespace quillmar::pipeline {
namespace {

using validate::ValidationError;
using validate::ValidationErrorKind;

struct PassOutcome {
  report::VerificationReport report;
  validate::NetworkNeeds needs;
};

using PassResult = Result<PassOutcome, ModuleError>;

ModuleError verification_error(std::string text) { return ModuleError{ModuleErrorKind::VerificationError, std::move(text)}; }
ModuleError detached_store_error(std::string text) {
  return ModuleError{ModuleErrorKind::VerificationError, std::move(text), VerificationFailure::DetachedStore};
}

PassResult outcome_of(validate::ValidationResult validated, const std::string& mime,
                      const trust::VerificationContext& ctx) {
  if (!validated) return make_err(to_module_error(validated.error()));
  // The report does not read the needs, so they move out before it is built.
  validate::NetworkNeeds needs = std::move(validated.value().network_needs);
  return PassOutcome{report::build_report(std::move(validated).value(), mime, ctx), std::move(needs)};
}

PassResult verify_embedded_pass(Bytes asset, const std::vector<Bytes>* fragments, const std::string& mime,
                                const VerifyOptions& options) {
  QM_TRY_ASSIGN(auto ctx, trust::build_verification_context(options));
  if (fragments)
    return outcome_of(
        validate::validate_fragmented_contained(ctx, asset, mime, *fragments, options.expected_seek_positions), mime,
        ctx);
  return outcome_of(validate::validate_asset_contained(ctx, asset, mime), mime, ctx);
}

PassResult verify_detached_pass(Bytes asset, Bytes store, const std::string& mime, const VerifyOptions& options) {
  if (store.empty()) return make_err(detached_store_error("manifest store is empty"));
  if (store.size() > jumbf::kMaxManifestStoreBytes)
    return make_err(detached_store_error("manifest store exceeds the " + std::to_string(jumbf::kMaxManifestStoreBytes) +
                                         " byte limit"));
  QM_TRY_ASSIGN(auto ctx, trust::build_verification_context(options));
  return outcome_of(validate::validate_with_manifest_store(asset, store, mime, ctx), mime, ctx);
}

// What a failed second pass leaves.
enum class SecondPassFailure {
  Refuse,
  // The failure is recorded as a failed remote-manifest fetch and the first report stands.
  FirstReportStands,
};

// The online step after a first pass. When it fetched anything, `second_pass`
// runs over the options with the fetched resources applied; the report given
// back carries the network report.
template <typename Outcome, typename SecondPass>
Result<decltype(Outcome::report), ModuleError> with_online_step(Outcome&& first, const VerifyOptions& options,
                                                                SecondPassFailure on_failure, SecondPass second_pass) {
  online::FetchOutcome online_step = online::fetch_network_needs(options, first.needs);
  if (online_step.fetched.nothing_fetched()) {
    first.report.network = std::move(online_step.report);
    report::explain_unfetched_remote_manifest(first.report);
    return std::move(first.report);
  }
  const VerifyOptions second_options = online::apply_fetched_resources(options, online_step.fetched);
  Result<Outcome, ModuleError> second = second_pass(second_options, online_step.fetched);
  if (!second) {
    if (on_failure == SecondPassFailure::Refuse) return make_err(std::move(second).error());
    online::mark_fetch_failed(online_step.report, online::kPurposeRemoteManifest, second.error().display());
    first.report.network = std::move(online_step.report);
    report::explain_unfetched_remote_manifest(first.report);
    return std::move(first.report);
  }
  second.value().report.network = std::move(online_step.report);
  return std::move(second.value().report);
}

ReportResult verify_embedded(Bytes asset, const std::vector<Bytes>* fragments, std::string_view mime_in,
                             const VerifyOptions& options) {
  QM_TRY_ASSIGN(const std::string mime, formats::resolve_supported_mime(mime_in));
  QM_TRY_ASSIGN(PassOutcome first, verify_embedded_pass(asset, fragments, mime, options));
  return with_online_step(std::move(first), options, SecondPassFailure::FirstReportStands,
                          [&](const VerifyOptions& second_options, const online::FetchedResources& fetched) {
                            return (!fragments && fetched.remote_manifest_store)
                                       ? verify_detached_pass(asset, *fetched.remote_manifest_store, mime,
                                                              second_options)
                                       : verify_embedded_pass(asset, fragments, mime, second_options);
                          });
}

void telemetry_hand_off(std::string_view mime, const ReportResult& result, const VerifyOptions& options,
                        bool decision) {
  const ModuleError* error = result ? nullptr : &result.error();
  std::optional<telemetry::ReportFacts> facts;
  if (result)
    facts.emplace(telemetry::ReportFacts{result.value().integrity, result.value().mime_type,
                                         &result.value().validation_results.failure});
  auto event = telemetry::build_telemetry_event(mime, error, facts ? &*facts : nullptr, options.telemetry, decision);
  if (!event) return;
  const std::string_view endpoint =
      options.telemetry.endpoint ? std::string_view(*options.telemetry.endpoint) : telemetry::kDefaultEndpoint;
  telemetry::enqueue_telemetry_event(endpoint, std::move(*event));
}


struct StreamPassOutcome {
  report::StreamReport report;
  validate::NetworkNeeds needs;
};

Result<StreamPassOutcome, ModuleError> verify_stream_pass(Bytes init, const std::vector<Bytes>& segments,
                                                          const std::string& mime,
                                                          streams::StreamEncapsulation encapsulation,
                                                          streams::StreamMethod method, const VerifyOptions& options) {
  QM_TRY_ASSIGN(auto ctx, trust::build_verification_context(options));
  const streams::StreamInputs in{mime, init, &segments, &options.expected_seek_positions,
                                 encapsulation, method};
  Result<streams::StreamVerification, ValidationError> verified = make_err(ValidationError::contained());
  try {
    verified = streams::verify_stream_segments(ctx, in);
  } catch (...) {
    verified = make_err(ValidationError::contained());
  }
  if (!verified) return make_err(to_module_error(verified.error()));

  StreamPassOutcome out;
  out.report.encapsulation = encapsulation;
  out.report.method = method;
  if (auto* combined = std::get_if<validate::ManifestValidationResult>(&verified.value())) {
    out.needs = combined->network_needs;
    out.report.stream = report::build_report(std::move(*combined), mime, ctx);
    out.report.integrity = out.report.stream->integrity;
    return out;
  }
  auto& per_segment = std::get<streams::SegmentsVerification>(verified.value());
  bool all_valid = true;
  out.report.segments.reserve(per_segment.segments.size());
  for (auto& s : per_segment.segments) {
    out.needs.insert(out.needs.end(), s.outcome.network_needs.begin(), s.outcome.network_needs.end());
    report::SegmentReport row;
    row.sequence_number = s.sequence_number;
    row.manifest_label = std::move(s.manifest_label);
    row.previous_manifest_label = std::move(s.previous_manifest_label);
    row.report = report::build_report(std::move(s.outcome), mime, ctx);
    all_valid = all_valid && row.report.integrity == "valid";
    out.report.segments.push_back(std::move(row));
  }
  out.report.chain_failures = std::move(per_segment.chain_failures);
  out.report.chain_valid = per_segment.chain_valid;
  // No segment at all proves nothing.
  out.report.integrity =
      (per_segment.chain_valid && all_valid && !out.report.segments.empty()) ? "valid" : "invalid";
  return out;
}

}  // namespace

ModuleError to_module_error(const validate::ValidationError& e) {
  if (e.kind == ValidationErrorKind::UnsupportedMime) return ModuleError{ModuleErrorKind::UnsupportedMime, e.text};
  ModuleError error = verification_error(e.display());
  switch (e.kind) {
    case ValidationErrorKind::UnsupportedMime: break;
    case ValidationErrorKind::FormatExtraction: error.failure = VerificationFailure::FormatExtraction; break;
    case ValidationErrorKind::ManifestStoreParse: error.failure = VerificationFailure::ManifestStoreParse; break;
    case ValidationErrorKind::HardBindingInvalid: error.failure = VerificationFailure::HardBinding; break;
    case ValidationErrorKind::StreamVerification: error.failure = VerificationFailure::Stream; break;
    case ValidationErrorKind::ContainedFailure: error.failure = VerificationFailure::Contained; break;
  }
  return error;
}

ReportResult verify_bytes_with_telemetry(Bytes asset, std::string_view mime, const VerifyOptions& options) {
  const bool decision = telemetry::resolve_telemetry_enabled(options.telemetry.enabled);
  ReportResult result = verify_embedded(asset, nullptr, mime, options);
  telemetry_hand_off(mime, result, options, decision);
  return result;
}

ReportResult verify_fragmented_with_telemetry(Bytes init_segment, const std::vector<Bytes>& fragments,
                                              std::string_view mime, const VerifyOptions& options) {
  const bool decision = telemetry::resolve_telemetry_enabled(options.telemetry.enabled);
  const std::string normalised = formats::normalize_mime_type(mime);
  const auto format = formats::format_for_mime(normalised);
  ReportResult result = (format && *format == formats::AssetFormat::Bmff)
                            ? verify_embedded(init_segment, &fragments, normalised, options)
                            : ReportResult(make_err(ModuleError{ModuleErrorKind::UnsupportedMime, bounded_quote(normalised)}));
  telemetry_hand_off(mime, result, options, decision);
  return result;
}

ReportResult verify_detached(Bytes asset, Bytes store, std::string_view mime_in, const VerifyOptions& options) {
  const bool decision = telemetry::resolve_telemetry_enabled(options.telemetry.enabled);
  auto run = [&]() -> ReportResult {
    QM_TRY_ASSIGN(const std::string mime, formats::resolve_supported_mime(mime_in));
    QM_TRY_ASSIGN(PassOutcome first, verify_detached_pass(asset, store, mime, options));
    // A fetched remote manifest is never used here: the caller's store stands.
    return with_online_step(std::move(first), options, SecondPassFailure::Refuse,
                            [&](const VerifyOptions& second_options, const online::FetchedResources&) {
                              return verify_detached_pass(asset, store, mime, second_options);
                            });
  };
  ReportResult result = run();
  telemetry_hand_off(mime_in, result, options, decision);
  return result;
}

Result<report::StreamReport, ModuleError> verify_stream(Bytes init_segment, const std::vector<Bytes>& segments,
                                                        std::string_view mime_in,
                                                        streams::StreamEncapsulation encapsulation,
                                                        streams::StreamMethod method, const VerifyOptions& options) {
  QM_TRY_ASSIGN(const std::string mime, formats::resolve_supported_mime(mime_in));
  const auto format = formats::format_for_mime(mime);
  if (!format || *format != formats::AssetFormat::Bmff)
    return make_err(ModuleError{ModuleErrorKind::UnsupportedMime, bounded_quote(mime)});
  QM_TRY_ASSIGN(StreamPassOutcome first,
                verify_stream_pass(init_segment, segments, mime, encapsulation, method, options));
  return with_online_step(std::move(first), options, SecondPassFailure::Refuse,
                          [&](const VerifyOptions& second_options, const online::FetchedResources&) {
                            return verify_stream_pass(init_segment, segments, mime, encapsulation, method,
                                                      second_options);
                          });
}

}  // namespace quillmar::pipeline

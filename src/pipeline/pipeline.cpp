/*
 * Runs a verification from the caller's bytes to a finished report. An entry point reads the
 * rubrics and products list once, and a first pass validates under a context built from the
 * options. An online step then tries to fetch what that pass reported as needed. If anything was
 * fetched, the whole pass runs again over options that carry it. Reports are built in finish(),
 * after the online step, because they take in the network report. The embedded, fragmented and
 * detached entries hand the outcome to telemetry, success or failure; the stream entry does not.
 */
#include "pipeline/pipeline.hpp"
#include "pipeline/assessment.hpp"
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

// One pass's validation, whose report is built once its online step is done.
struct PassOutcome {
  validate::ManifestValidationResult result;
  std::string mime;
  report::ReportContext context;
  // Borrowed from the entry point, whose local AssessmentInputs must outlive both passes. finish()
  // dereferences it without a check, so an outcome must not be finished while this is null.
  const AssessmentInputs* assessment = nullptr;

  const validate::NetworkNeeds& needs() const { return result.network_needs; }
  // Callable on an rvalue only, as it moves the result and the MIME type into the report: an
  // outcome can be finished once.
  report::VerificationReport finish(online::NetworkReport network) && {
    report::VerificationReport r =
        assessed_report(std::move(result), std::move(mime), context, network, *assessment);
    // Moved only now, since assessed_report above still reads it by reference.
    r.network = std::move(network);
    return r;
  }
};

using PassResult = Result<PassOutcome, ModuleError>;

ModuleError verification_error(std::string text) { return ModuleError{ModuleErrorKind::VerificationError, std::move(text)}; }
// Marks a store refused for its size before any parsing; to_module_error gives a store that fails
// to parse a different failure value.
ModuleError detached_store_error(std::string text) {
  return ModuleError{ModuleErrorKind::VerificationError, std::move(text), VerificationFailure::DetachedStore};
}

// An unusable switch value counts as off, as the online step counts it.
bool online_checks(const VerifyOptions& options) {
  auto on = online::online_switch(options);
  return on && on.value();
}

// Joins a validation to what its report will need later. The context is local to the pass, so its
// report facts are taken here, before it goes away. The address of `assessment` is kept, so a
// temporary must not be passed for it.
PassResult outcome_of(validate::ValidationResult validated, const std::string& mime,
                      const trust::VerificationContext& ctx, const AssessmentInputs& assessment) {
  if (!validated) return make_err(to_module_error(validated.error()));
  return PassOutcome{std::move(validated).value(), mime, report::report_context(ctx), &assessment};
}

// One pass over an asset with its own manifest store. It builds a fresh context each time, because
// the second pass brings options that hold the fetched resources.
PassResult verify_embedded_pass(Bytes asset, const std::vector<Bytes>* fragments, const std::string& mime,
                                const VerifyOptions& options, const AssessmentInputs& assessment) {
  QM_TRY_ASSIGN(auto ctx, trust::build_verification_context(options));
  // Installs a filter in the context that holds a bare pointer to the products list, so
  // `assessment` has to live as long as `ctx`.
  narrow_product_signers(ctx, assessment);
  ctx.online_checks = online_checks(options);
  // The pointer decides, not the count: an empty fragment list still takes the fragmented path.
  if (fragments)
    return outcome_of(
        validate::validate_fragmented_contained(ctx, asset, mime, *fragments, options.expected_seek_positions), mime,
        ctx, assessment);
  return outcome_of(validate::validate_asset_contained(ctx, asset, mime), mime, ctx, assessment);
}

PassResult verify_detached_pass(Bytes asset, Bytes store, const std::string& mime, const VerifyOptions& options,
                                const AssessmentInputs& assessment) {
  // Both size checks come before the trust options are read, so a bad store is reported ahead of
  // bad trust material. The limit is inclusive: a store of exactly kMaxManifestStoreBytes passes
  // and one byte more is refused. A fetched remote store goes through the same checks.
  if (store.empty()) return make_err(detached_store_error("manifest store is empty"));
  if (store.size() > jumbf::kMaxManifestStoreBytes)
    return make_err(detached_store_error("manifest store exceeds the " + std::to_string(jumbf::kMaxManifestStoreBytes) +
                                         " byte limit"));
  QM_TRY_ASSIGN(auto ctx, trust::build_verification_context(options));
  narrow_product_signers(ctx, assessment);
  ctx.online_checks = online_checks(options);
  return outcome_of(validate::validate_with_manifest_store(asset, store, mime, ctx), mime, ctx, assessment);
}

// What a failed second pass leaves.
enum class SecondPassFailure {
  // The second pass's error becomes the call's error; the first report and the network report are
  // both dropped.
  Refuse,
  // The failure is recorded as a failed remote-manifest fetch and the first report stands.
  FirstReportStands,
};

// The online step after a first pass. When it fetched anything, `second_pass`
// runs over the options with the fetched resources applied; the report given
// back is built with the network report.
template <typename Outcome, typename SecondPass>
auto with_online_step(Outcome&& first, const VerifyOptions& options, SecondPassFailure on_failure,
                      SecondPass second_pass)
    -> Result<decltype(std::move(first).finish(online::NetworkReport{})), ModuleError> {
  online::FetchOutcome online_step = online::fetch_network_needs(options, first.needs());
  if (online_step.fetched.nothing_fetched()) return std::move(first).finish(std::move(online_step.report));
  const VerifyOptions second_options = online::apply_fetched_resources(options, online_step.fetched);
  Result<Outcome, ModuleError> second = second_pass(second_options, online_step.fetched);
  if (!second) {
    if (on_failure == SecondPassFailure::Refuse) return make_err(std::move(second).error());
    // The network report has to be marked before the next line moves it into the report.
    online::mark_fetch_failed(online_step.report, online::kPurposeRemoteManifest, second.error().display());
    // `first` is still whole here: the second pass was given only the options and the fetched
    // resources.
    return std::move(first).finish(std::move(online_step.report));
  }
  return std::move(second.value()).finish(std::move(online_step.report));
}

ReportResult verify_embedded(Bytes asset, const std::vector<Bytes>* fragments, std::string_view mime_in,
                             const VerifyOptions& options, const AssessmentInputs& assessment) {
  // Fragments come only with ISO BMFF, so a bare store here is a whole asset.
  QM_TRY_ASSIGN(const std::string mime, formats::resolve_supported_or_store_mime(mime_in));
  // A first pass that fails returns here, before any fetch, as there is no outcome to take needs
  // from.
  QM_TRY_ASSIGN(PassOutcome first, verify_embedded_pass(asset, fragments, mime, options, assessment));
  return with_online_step(std::move(first), options, SecondPassFailure::FirstReportStands,
                          [&](const VerifyOptions& second_options, const online::FetchedResources& fetched) {
                            // A fetched remote store is validated as a detached one over the same
                            // asset. With fragments, or when only other resources came back, the
                            // embedded pass is repeated with the new options. If the fetched store
                            // turns out empty, for example, the detached pass fails and the first
                            // report stands with that failure recorded.
                            return (!fragments && fetched.remote_manifest_store)
                                       ? verify_detached_pass(asset, *fetched.remote_manifest_store, mime,
                                                              second_options, assessment)
                                       : verify_embedded_pass(asset, fragments, mime, second_options, assessment);
                          });
}

// Passes on either the error or the facts, never both: the one that does not apply goes as null.
// The facts point into `result`, which must stay in place until the event is built.
void telemetry_hand_off(std::string_view mime, const ReportResult& result, const VerifyOptions& options,
                        bool decision) {
  const ModuleError* error = result ? nullptr : &result.error();
  std::optional<telemetry::ReportFacts> facts;
  if (result)
    facts.emplace(telemetry::ReportFacts{result.value().integrity, result.value().mime_type,
                                         &result.value().validation_results.failure});
  auto event = telemetry::build_telemetry_event(mime, error, facts ? &*facts : nullptr, options.telemetry, decision);
  // No event means nothing to send, so the endpoint is not even looked up.
  if (!event) return;
  const std::string_view endpoint =
      options.telemetry.endpoint ? std::string_view(*options.telemetry.endpoint) : telemetry::kDefaultEndpoint;
  telemetry::enqueue_telemetry_event(endpoint, std::move(*event));
}


// A stream's validations, whose report is built once its online step is done.
struct StreamPassOutcome {
  // Holds either one result for the whole stream or a list of results by segment. The pass and
  // finish() both branch on which it is.
  streams::StreamVerification verified;
  std::string mime;
  report::ReportContext context;
  streams::StreamEncapsulation encapsulation = streams::StreamEncapsulation::Fmp4;
  streams::StreamMethod method = streams::StreamMethod::VerifiableSegmentInfo;
  // The needs of all segments together, so that one online step serves the whole stream.
  validate::NetworkNeeds all_needs;
  const AssessmentInputs* assessment = nullptr;

  const validate::NetworkNeeds& needs() const { return all_needs; }
  report::StreamReport finish(online::NetworkReport network) &&;
};

Result<StreamPassOutcome, ModuleError> verify_stream_pass(Bytes init, const std::vector<Bytes>& segments,
                                                          const std::string& mime,
                                                          streams::StreamEncapsulation encapsulation,
                                                          streams::StreamMethod method, const VerifyOptions& options,
                                                          const AssessmentInputs& assessment) {
  QM_TRY_ASSIGN(auto ctx, trust::build_verification_context(options));
  narrow_product_signers(ctx, assessment);
  const streams::StreamInputs in{mime, init, &segments, &options.expected_seek_positions,
                                 encapsulation, method};
  // Starts as a contained failure because a Result must hold something before the try block
  // assigns it.
  Result<streams::StreamVerification, ValidationError> verified = make_err(ValidationError::contained());
  try {
    verified = streams::verify_stream_segments(ctx, in);
  } catch (...) {
    // Whatever the verifier throws, of any type, becomes an ordinary error here and does not leave
    // the call as an exception.
    verified = make_err(ValidationError::contained());
  }
  if (!verified) return make_err(to_module_error(verified.error()));

  StreamPassOutcome out{std::move(verified).value(), mime, report::report_context(ctx), encapsulation, method, {},
                        &assessment};
  // Reads `out.verified`, as the local `verified` has been moved from.
  if (auto* combined = std::get_if<validate::ManifestValidationResult>(&out.verified)) {
    out.all_needs = combined->network_needs;
  } else {
    // Needs are appended in segment order and repeats are kept: segments with 3 and 2 needs give 5
    // entries.
    for (const auto& s : std::get<streams::SegmentsVerification>(out.verified).segments)
      out.all_needs.insert(out.all_needs.end(), s.outcome.network_needs.begin(), s.outcome.network_needs.end());
  }
  return out;
}

// Builds one report for a combined result, or one for each segment. Every report reads the same
// network report, which is therefore moved into the stream's report last.
report::StreamReport StreamPassOutcome::finish(online::NetworkReport network) && {
  report::StreamReport report;
  report.encapsulation = encapsulation;
  report.method = method;
  if (auto* combined = std::get_if<validate::ManifestValidationResult>(&verified)) {
    report.stream = assessed_report(std::move(*combined), mime, context, network, *assessment);
    report.integrity = report.stream->integrity;
  } else {
    auto& per_segment = std::get<streams::SegmentsVerification>(verified);
    // Starts true, so an empty list would pass on this alone; the integrity line below checks for
    // that case separately.
    bool all_valid = true;
    report.segments.reserve(per_segment.segments.size());
    for (auto& s : per_segment.segments) {
      report::SegmentReport row;
      row.sequence_number = s.sequence_number;
      row.manifest_label = std::move(s.manifest_label);
      row.previous_manifest_label = std::move(s.previous_manifest_label);
      row.report = assessed_report(std::move(s.outcome), mime, context, network, *assessment);
      // Must be read before the row is moved into the list. Anything but "valid" counts against
      // the stream: valid, valid, invalid gives "invalid" even when the chain holds.
      all_valid = all_valid && row.report.integrity == "valid";
      report.segments.push_back(std::move(row));
    }
    report.chain_failures = std::move(per_segment.chain_failures);
    report.chain_valid = per_segment.chain_valid;
    // No segment at all proves nothing.
    report.integrity = (per_segment.chain_valid && all_valid && !report.segments.empty()) ? "valid" : "invalid";
  }
  report.network = std::move(network);
  return report;
}

}  // namespace

// An unsupported type keeps its own error kind and its bare text. The other kinds become a
// VerificationError with the full display text, and `failure` tells them apart.
ModuleError to_module_error(const validate::ValidationError& e) {
  if (e.kind == ValidationErrorKind::UnsupportedMime) return ModuleError{ModuleErrorKind::UnsupportedMime, e.text};
  ModuleError error = verification_error(e.display());
  switch (e.kind) {
    // Already returned above. The label stays because the switch has no default, which lets a
    // compiler warn when a new kind is left out.
    case ValidationErrorKind::UnsupportedMime: break;
    case ValidationErrorKind::FormatExtraction:
      error.failure = VerificationFailure::FormatExtraction;
      error.truncated = e.truncated;
      break;
    case ValidationErrorKind::ManifestStoreParse: error.failure = VerificationFailure::ManifestStoreParse; break;
    case ValidationErrorKind::HardBindingInvalid: error.failure = VerificationFailure::HardBinding; break;
    case ValidationErrorKind::StreamVerification: error.failure = VerificationFailure::Stream; break;
    case ValidationErrorKind::ContainedFailure: error.failure = VerificationFailure::Contained; break;
  }
  return error;
}

ReportResult verify_bytes_with_telemetry(Bytes asset, std::string_view mime, const VerifyOptions& options) {
  // A rubric or list of the caller's that does not load says nothing of the asset: no telemetry for it.
  QM_TRY_ASSIGN(const AssessmentInputs assessment, prepare_assessment(options));
  const bool decision = telemetry::resolve_telemetry_enabled(options.telemetry.enabled);
  // Kept in a variable and not returned on failure, so that a failed verification reaches the
  // telemetry hand-off too.
  ReportResult result = verify_embedded(asset, nullptr, mime, options, assessment);
  telemetry_hand_off(mime, result, options, decision);
  return result;
}

ReportResult verify_fragmented_with_telemetry(Bytes init_segment, const std::vector<Bytes>& fragments,
                                              std::string_view mime, const VerifyOptions& options) {
  QM_TRY_ASSIGN(const AssessmentInputs assessment, prepare_assessment(options));
  const bool decision = telemetry::resolve_telemetry_enabled(options.telemetry.enabled);
  const std::string normalised = formats::normalize_mime_type(mime);
  const auto format = formats::format_for_mime(normalised);
  // Another format becomes an error result and not an early return, so that it is still handed to
  // telemetry. That hand-off gets the caller's own MIME text, not the normalised one.
  ReportResult result = (format && *format == formats::AssetFormat::Bmff)
                            ? verify_embedded(init_segment, &fragments, normalised, options, assessment)
                            : ReportResult(make_err(ModuleError{ModuleErrorKind::UnsupportedMime, bounded_quote(normalised)}));
  telemetry_hand_off(mime, result, options, decision);
  return result;
}

ReportResult verify_detached(Bytes asset, Bytes store, std::string_view mime_in, const VerifyOptions& options) {
  QM_TRY_ASSIGN(const AssessmentInputs assessment, prepare_assessment(options));
  const bool decision = telemetry::resolve_telemetry_enabled(options.telemetry.enabled);
  // The early returns inside leave only this lambda, so an unsupported type or a failed pass still
  // gets to the hand-off below.
  auto run = [&]() -> ReportResult {
    QM_TRY_ASSIGN(const std::string mime, formats::resolve_supported_mime(mime_in));
    QM_TRY_ASSIGN(PassOutcome first, verify_detached_pass(asset, store, mime, options, assessment));
    // A fetched remote manifest is never used here: the caller's store stands.
    return with_online_step(std::move(first), options, SecondPassFailure::Refuse,
                            [&](const VerifyOptions& second_options, const online::FetchedResources&) {
                              return verify_detached_pass(asset, store, mime, second_options, assessment);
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
  // Read after the type check, so an unsupported type is reported ahead of a bad rubric. The
  // outcomes of both passes point at this local.
  QM_TRY_ASSIGN(const AssessmentInputs assessment, prepare_assessment(options));
  QM_TRY_ASSIGN(StreamPassOutcome first,
                verify_stream_pass(init_segment, segments, mime, encapsulation, method, options, assessment));
  return with_online_step(std::move(first), options, SecondPassFailure::Refuse,
                          [&](const VerifyOptions& second_options, const online::FetchedResources&) {
                            // Every segment is validated again, even if just one of them needed
                            // what was fetched.
                            return verify_stream_pass(init_segment, segments, mime, encapsulation, method,
                                                      second_options, assessment);
                          });
}

}  // namespace quillmar::pipeline

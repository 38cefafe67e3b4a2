// The verify pipelines: telemetry decision, MIME check, offline pass, at most
// one online step with a second pass, and the telemetry hand-off.
#pragma once

#include <string_view>
#include <vector>

#include "common/byte_reader.hpp"
#include "common/module_error.hpp"
#include "common/result.hpp"
#include "report/report.hpp"

namespace quillmar {
struct VerifyOptions;
}

namespace quillmar::pipeline {

using ReportResult = Result<report::VerificationReport, ModuleError>;

// An unsupported MIME type stays unsupported_mime; every other validation
// error becomes verification_error with its display text.
ModuleError to_module_error(const validate::ValidationError& error);

ReportResult verify_bytes_with_telemetry(Bytes asset, std::string_view mime, const VerifyOptions& options);
ReportResult verify_detached(Bytes asset, Bytes store, std::string_view mime, const VerifyOptions& options);
ReportResult verify_fragmented_with_telemetry(Bytes init_segment, const std::vector<Bytes>& fragments,
                                              std::string_view mime, const VerifyOptions& options);

// A live stream: the initialisation segment and its media segments in order.
Result<report::StreamReport, ModuleError> verify_stream(Bytes init_segment, const std::vector<Bytes>& segments,
                                                        std::string_view mime,
                                                        streams::StreamEncapsulation encapsulation,
                                                        streams::StreamMethod method, const VerifyOptions& options);

}  // namespace quillmar::pipeline

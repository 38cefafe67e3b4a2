// The one error type that leaves the verify pipelines.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillmar {

enum class ModuleErrorKind {
  UnsupportedMime,
  InvalidTrustMaterial,
  InvalidValidationTime,
  VerificationError,
  IoError,
  TelemetryPreferenceError,
  OnlinePreferenceError,
  SerializationError,
  RubricError,
};

// The step that kept a verification from running, for a VerificationError: what a caller may act on
// (reading the asset as another type when it does not open as the one given) without reading the text.
enum class VerificationFailure {
  Unspecified,
  FormatExtraction,
  ManifestStoreParse,
  HardBinding,
  Stream,
  Contained,
  DetachedStore,
};

struct ModuleError {
  ModuleErrorKind kind;
  // The payload text; for the two preference kinds it is already the full display text.
  std::string payload;
  VerificationFailure failure = VerificationFailure::Unspecified;
  // A VerificationError of a format extraction that ran out of bytes: the asset was cut short.
  bool truncated = false;
  // A RubricError: the file, the statement (empty when not one) and the line (0 when unknown).
  std::string rubric_file{};
  std::string rubric_statement{};
  std::size_t rubric_line = 0;

  std::string_view kind_name() const {
    switch (kind) {
      case ModuleErrorKind::UnsupportedMime: return "unsupported_mime";
      case ModuleErrorKind::InvalidTrustMaterial: return "invalid_trust_material";
      case ModuleErrorKind::InvalidValidationTime: return "invalid_validation_time";
      case ModuleErrorKind::VerificationError: return "verification_error";
      case ModuleErrorKind::IoError: return "io_error";
      case ModuleErrorKind::TelemetryPreferenceError: return "telemetry_preference_error";
      case ModuleErrorKind::OnlinePreferenceError: return "online_preference_error";
      case ModuleErrorKind::SerializationError: return "serialization_error";
      case ModuleErrorKind::RubricError: return "rubric_error";
    }
    return "verification_error";
  }

  std::string display() const {
    switch (kind) {
      case ModuleErrorKind::UnsupportedMime: return "unsupported MIME type: " + payload;
      case ModuleErrorKind::InvalidTrustMaterial: return "invalid trust material: " + payload;
      case ModuleErrorKind::InvalidValidationTime: return "invalid validation time: " + payload;
      case ModuleErrorKind::VerificationError: return "verification failed: " + payload;
      case ModuleErrorKind::IoError: return "could not read asset: " + payload;
      case ModuleErrorKind::TelemetryPreferenceError:
      case ModuleErrorKind::OnlinePreferenceError: return payload;
      case ModuleErrorKind::SerializationError: return "could not serialize report: " + payload;
      case ModuleErrorKind::RubricError: return "invalid rubric: " + payload;
    }
    return payload;
  }
};

}  // namespace quillmar

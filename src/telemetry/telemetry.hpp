// Failure telemetry: the per-call decision, the stored preference and the
// event hand-off. Sending is not built yet: no event ever leaves the process,
// and the user is never prompted.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/module_error.hpp"
#include "common/result.hpp"

namespace quillmar {
struct VerifyOptions;
struct TelemetryOptions;
}

namespace quillmar::telemetry {

inline constexpr std::string_view kTelemetryEnv = "QUILLMAR_C2PA_TELEMETRY";
inline constexpr std::string_view kConfigDirEnv = "QUILLMAR_C2PA_CONFIG_DIR";
inline constexpr std::string_view kPreferenceFile = "c2pa.json";
inline constexpr std::string_view kPreferenceKey = "telemetry_enabled";
inline constexpr std::string_view kDefaultEndpoint =
    "https://telemetry.quillmar.invalid/api/v1/sdk-validation-failures";

enum class TelemetryPreferenceErrorKind { NoConfigDir, InvalidEnv, Io, InvalidFile };

struct TelemetryPreferenceError {
  TelemetryPreferenceErrorKind kind;
  std::string text;  // the variable's value, the OS error text or the parser's message
  std::string display() const;
};

// The stored (or environment) choice; nullopt when nothing is stored. Never prompts.
Result<std::optional<bool>, TelemetryPreferenceError> load_telemetry_preference();
Result<Unit, TelemetryPreferenceError> save_telemetry_preference(bool enabled);

// A set option decides; otherwise the environment or stored choice; otherwise
// false (the consent prompt is not built). Never fails.
bool resolve_telemetry_enabled(std::optional<bool> option_enabled);

struct TelemetryEvent {
  std::string mime_type;
  std::string sdk_name;
  std::string payload;
};

// None when the decision is false; for an error only verification_error of an
// in-scope type; for a report only when its integrity is "invalid".
std::optional<TelemetryEvent> build_telemetry_event(std::string_view mime, const ModuleError* error,
                                                    const std::string* report_integrity,
                                                    const TelemetryOptions& options, bool decision);

// Offers the event without waiting; nothing is sent yet, so it is dropped.
void enqueue_telemetry_event(std::string_view endpoint, TelemetryEvent event);

}  // namespace quillmar::telemetry

// Failure telemetry: the per-call decision with the stored preference and the
// consent prompt, the event of a failed verification, and the bounded queue
// whose background worker posts the events.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/module_error.hpp"
#include "common/result.hpp"
#include "common/status.hpp"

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

inline constexpr std::string_view kSchemaVersion = "1.0";
inline constexpr std::string_view kSdkVersion = "1.1.0";
inline constexpr std::string_view kProfile = "c2pa-2.4";
inline constexpr std::string_view kDefaultSdkName = "quillmar-c2pa";
inline constexpr std::size_t kMaxSdkNameChars = 24;
inline constexpr std::size_t kMaxStatusCodes = 8;
inline constexpr std::size_t kQueueCapacity = 64;
inline constexpr long kPostTimeoutMs = 2000;
// Linux keeps 15 bytes of a thread name; the rest of "quillmar-c2pa-telemetry" is cut.
inline constexpr std::string_view kWorkerThreadName = "quillmar-c2pa-telemetry";
// The preference file's last reading is kept per thread (one entry) for a file
// of at most this many bytes under a path of at most this many bytes, whose
// last change lies more than this many seconds back; a change of its stat
// (device, inode, size, mtime, ctime) makes the next call read it again.
inline constexpr std::size_t kMaxKeptPreferenceBytes = 4096;
inline constexpr std::size_t kMaxKeptPreferencePath = 4096;
inline constexpr long kPreferenceSettledSeconds = 1;
// A preference is a few bytes: a larger file is refused, never read whole.
inline constexpr std::size_t kMaxPreferenceBytes = 64 * 1024;
// An answer to the prompt is read up to this many bytes; the rest of the line is skipped.
inline constexpr std::size_t kMaxPromptAnswerBytes = 1024;

inline constexpr std::string_view kPromptNotice =
    "Help improve Quillmar's free C2PA detection? If enabled, failed verifications send only the media type and "
    "validation status codes. No files, manifests, paths, keys, or account identifiers are sent.\n";
inline constexpr std::string_view kPromptQuestion = "Enable failure telemetry? [y/N] ";

enum class TelemetryPreferenceErrorKind { NoConfigDir, InvalidEnv, Io, InvalidFile };

struct TelemetryPreferenceError {
  TelemetryPreferenceErrorKind kind;
  std::string text;  // the variable's value, the OS error text or the parser's message
  // An InvalidFile that is not JSON at all, rather than JSON that holds no choice.
  bool not_json = false;
  std::string display() const;
};

// Where the preference is kept, or nullopt when no configuration directory resolves.
std::optional<std::string> preference_file_path();

// The stored (or environment) choice; nullopt when nothing is stored. Never prompts.
Result<std::optional<bool>, TelemetryPreferenceError> load_telemetry_preference();
Result<Unit, TelemetryPreferenceError> save_telemetry_preference(bool enabled);

// Asks on standard error and reads standard input; nullopt without output
// unless both are terminals. The answer is saved before it is returned.
Result<std::optional<bool>, TelemetryPreferenceError> prompt_telemetry_preference();
// The exchange itself, on the given streams (which are taken to be terminals).
Result<bool, TelemetryPreferenceError> prompt_telemetry_preference_on(std::FILE* in, std::FILE* err);

// A set option decides; otherwise the environment or stored choice; otherwise
// the prompt. Never fails: anything unanswered is false.
bool resolve_telemetry_enabled(std::optional<bool> option_enabled);

struct TelemetryEvent {
  std::string schema_version = std::string(kSchemaVersion);
  std::string sdk_name = std::string(kDefaultSdkName);
  std::string sdk_version = std::string(kSdkVersion);
  std::string profile = std::string(kProfile);
  std::string mime_type;
  std::string failure_kind;  // "invalid_provenance" or "verification_error"
  std::vector<std::string> status_codes;
  std::string payload;  // the JSON form, filled by build_telemetry_event
};

// What the event reads of a report.
struct ReportFacts {
  std::string_view integrity;
  std::string_view mime_type;
  const std::vector<StatusEntry>* failures = nullptr;
};

// None when the decision is false; for an error only verification_error of an
// in-scope type; for a report only when its integrity is "invalid".
std::optional<TelemetryEvent> build_telemetry_event(std::string_view mime, const ModuleError* error,
                                                    const ReportFacts* report, const TelemetryOptions& options,
                                                    bool decision);
// The same with only the report's integrity known (its MIME type taken as the
// caller's and no failure codes).
std::optional<TelemetryEvent> build_telemetry_event(std::string_view mime, const ModuleError* error,
                                                    const std::string* report_integrity,
                                                    const TelemetryOptions& options, bool decision);

// Well-formed codes of the failure list, sorted, unique, the first eight.
std::vector<std::string> collect_failure_codes(const std::vector<StatusEntry>& failures);
std::string serialize_telemetry_event(const TelemetryEvent& event);
bool is_valid_sdk_name(std::string_view name);

struct QueueMessage {
  std::string endpoint;
  TelemetryEvent event;
};

// A bounded multi-producer queue; producers never wait.
class TelemetryQueue {
 public:
  explicit TelemetryQueue(std::size_t capacity) : capacity_(capacity) {}
  bool try_push(QueueMessage message);  // false when full or closed
  std::optional<QueueMessage> pop();    // waits; none once closed and drained
  void close();
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<QueueMessage> items_;
  std::size_t capacity_;
  bool closed_ = false;
};

// Posts one event body (the worker's request); the answer is ignored.
void post_telemetry(std::string_view endpoint, std::string_view body);

// Offers the event to the process-wide queue without waiting; a full or
// closed queue drops it. The first call starts the worker thread.
void enqueue_telemetry_event(std::string_view endpoint, TelemetryEvent event);

}  // namespace quillmar::telemetry

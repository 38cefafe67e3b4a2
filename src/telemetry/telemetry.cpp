#include "telemetry/telemetry.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include "c2pa-formats/formats.hpp"
#include "common/json.hpp"
#include "common/options.hpp"

namespace quillmar::telemetry {
namespace {

namespace fs = std::filesystem;

std::atomic<unsigned long long> g_tmp_counter{0};

std::optional<fs::path> telemetry_config_dir() {
  if (const char* dir = std::getenv("QUILLMAR_C2PA_CONFIG_DIR")) return fs::path(dir);
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME")) return fs::path(xdg) / "quillmar";
  if (const char* home = std::getenv("HOME")) return fs::path(home) / ".config" / "quillmar";
  return std::nullopt;
}

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string trim_lower(std::string_view v) {
  std::size_t b = 0, e = v.size();
  while (b < e && is_space(static_cast<unsigned char>(v[b]))) ++b;
  while (e > b && is_space(static_cast<unsigned char>(v[e - 1]))) --e;
  std::string out(v.substr(b, e - b));
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The file holds {"telemetry_enabled": <bool>} (or [<bool>]) and nothing else.
Result<bool, std::string> parse_saved_preference(const std::string& text) {
  std::set<std::string> keys;
  bool duplicate = false;
  Json doc;
  try {
    doc = Json::parse(text, [&](int depth, Json::parse_event_t event, Json& parsed) {
      if (event == Json::parse_event_t::key && depth == 1) {
        if (!keys.insert(parsed.get<std::string>()).second) duplicate = true;
      }
      return true;
    });
  } catch (const Json::exception& e) {
    return make_err(std::string(e.what()));
  }
  if (duplicate) return make_err(std::string("duplicate field `telemetry_enabled`"));
  if (doc.is_object()) {
    for (auto it = doc.begin(); it != doc.end(); ++it)
      if (it.key() != kPreferenceKey) return make_err("unknown field `" + it.key() + "`, expected `telemetry_enabled`");
    auto it = doc.find(kPreferenceKey);
    if (it == doc.end()) return make_err(std::string("missing field `telemetry_enabled`"));
    if (!it->is_boolean()) return make_err(std::string("invalid type, expected a boolean"));
    return it->get<bool>();
  }
  if (doc.is_array() && doc.size() == 1 && doc[0].is_boolean()) return doc[0].get<bool>();
  return make_err(std::string("invalid type, expected struct SavedPreference"));
}

}  // namespace

std::string TelemetryPreferenceError::display() const {
  switch (kind) {
    case TelemetryPreferenceErrorKind::NoConfigDir: return "could not resolve a user configuration directory";
    case TelemetryPreferenceErrorKind::InvalidEnv: return "invalid QUILLMAR_C2PA_TELEMETRY value: " + text;
    case TelemetryPreferenceErrorKind::Io: return "could not read or write telemetry preference: " + text;
    case TelemetryPreferenceErrorKind::InvalidFile: return "invalid telemetry preference file: " + text;
  }
  return text;
}

Result<std::optional<bool>, TelemetryPreferenceError> load_telemetry_preference() {
  if (const char* env = std::getenv("QUILLMAR_C2PA_TELEMETRY")) {
    const std::string v = trim_lower(env);
    if (v == "1" || v == "true" || v == "yes" || v == "on") return std::optional<bool>(true);
    if (v == "0" || v == "false" || v == "no" || v == "off") return std::optional<bool>(false);
    return make_err(TelemetryPreferenceError{TelemetryPreferenceErrorKind::InvalidEnv, env});
  }
  auto dir = telemetry_config_dir();
  if (!dir) return make_err(TelemetryPreferenceError{TelemetryPreferenceErrorKind::NoConfigDir, {}});
  const fs::path file = *dir / std::string(kPreferenceFile);
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return std::optional<bool>();
    return make_err(TelemetryPreferenceError{TelemetryPreferenceErrorKind::Io, std::strerror(err)});
  }
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return make_err(TelemetryPreferenceError{TelemetryPreferenceErrorKind::Io, "read failed"});
  auto parsed = parse_saved_preference(buf.str());
  if (!parsed) return make_err(TelemetryPreferenceError{TelemetryPreferenceErrorKind::InvalidFile, parsed.error()});
  return std::optional<bool>(parsed.value());
}

Result<Unit, TelemetryPreferenceError> save_telemetry_preference(bool enabled) {
  auto dir = telemetry_config_dir();
  if (!dir) return make_err(TelemetryPreferenceError{TelemetryPreferenceErrorKind::NoConfigDir, {}});
  const fs::path file = *dir / std::string(kPreferenceFile);
  std::error_code ec;
  if (!dir->empty()) {
    fs::create_directories(*dir, ec);
    if (ec) return make_err(TelemetryPreferenceError{TelemetryPreferenceErrorKind::Io, ec.message()});
  }
  const std::string body = std::string("{\n  \"telemetry_enabled\": ") + (enabled ? "true" : "false") + "\n}";
  fs::path tmp = file;
  tmp.replace_extension("tmp." + std::to_string(::getpid()) + "." + std::to_string(g_tmp_counter.fetch_add(1)));
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return make_err(TelemetryPreferenceError{TelemetryPreferenceErrorKind::Io, std::strerror(errno)});
    out.write(body.data(), static_cast<std::streamsize>(body.size()));
    out.flush();
    if (!out) return make_err(TelemetryPreferenceError{TelemetryPreferenceErrorKind::Io, "write failed"});
  }
  fs::rename(tmp, file, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return make_err(TelemetryPreferenceError{TelemetryPreferenceErrorKind::Io, ec.message()});
  }
  return kOk;
}

bool resolve_telemetry_enabled(std::optional<bool> option_enabled) {
  if (option_enabled) return *option_enabled;
  auto loaded = load_telemetry_preference();
  if (loaded) {
    if (loaded.value()) return *loaded.value();
  } else if (::isatty(STDERR_FILENO) == 1) {
    const std::string line = "warning: " + loaded.error().display() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  // Nothing stored or unreadable: the consent prompt is not built, so off.
  return false;
}

std::optional<TelemetryEvent> build_telemetry_event(std::string_view mime, const ModuleError* error,
                                                    const std::string* report_integrity,
                                                    const TelemetryOptions& options, bool decision) {
  if (!decision) return std::nullopt;
  if (error) {
    if (error->kind != ModuleErrorKind::VerificationError) return std::nullopt;
    const std::string normalised = formats::normalize_mime_type(mime);
    bool in_scope = false;
    for (const auto& row : formats::CONFORMANCE_SCOPE) {
      if (row.mime != normalised) continue;
      for (auto v : row.versions)
        if (v == formats::kSpecVersion24) in_scope = true;
    }
    if (!in_scope) return std::nullopt;
  } else if (!report_integrity || *report_integrity != "invalid") {
    return std::nullopt;
  }
  TelemetryEvent ev;
  ev.mime_type = std::string(mime);
  ev.sdk_name = options.sdk_name.value_or("quillmar-c2pa");
  return ev;
}

void enqueue_telemetry_event(std::string_view, TelemetryEvent) {
  // No sender yet: the event is dropped, as for a full queue.
}

}  // namespace quillmar::telemetry

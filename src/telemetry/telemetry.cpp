#include "telemetry/telemetry.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <thread>

#include "common/ascii.hpp"
#include "common/bounded_text.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <set>
#include <system_error>

#include "formats/formats.hpp"
#include "common/env_word.hpp"
#include "trust-lists/builtin_pem.hpp"
#include "common/json.hpp"
#include "common/no_destructor.hpp"
#include "common/options.hpp"
#include "common/process_exit.hpp"
#include "online/transport.hpp"

namespace quillmar::telemetry {
namespace {

namespace fs = std::filesystem;

std::atomic<unsigned long long> g_tmp_counter{0};

// The configuration directory as a base from the environment and the parts
// joined under it.
struct ConfigDirParts {
  const char* base = nullptr;
  std::array<std::string_view, 2> under{};
  std::size_t count = 0;
};

std::optional<ConfigDirParts> config_dir_parts() {
  if (const char* dir = std::getenv("QUILLMAR_C2PA_CONFIG_DIR")) return ConfigDirParts{dir, {}, 0};
  // The XDG rule: a value that is not an absolute path is as if unset, so the
  // file never lands in whatever folder the verifier runs in.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/')
    return ConfigDirParts{xdg, {"quillmar"}, 1};
  if (const char* home = std::getenv("HOME")) return ConfigDirParts{home, {".config", "quillmar"}, 2};
  return std::nullopt;
}

std::optional<fs::path> telemetry_config_dir() {
  const auto parts = config_dir_parts();
  if (!parts) return std::nullopt;
  fs::path dir(parts->base);
  for (std::size_t i = 0; i < parts->count; ++i) dir /= parts->under[i];
  return dir;
}

// The file holds {"telemetry_enabled": <bool>} (or [<bool>]) and nothing else.
Result<bool, TelemetryPreferenceError> parse_saved_preference(const std::string& text) {
  auto refused = [](std::string why, bool not_json = false) {
    return make_err(TelemetryPreferenceError{TelemetryPreferenceErrorKind::InvalidFile, std::move(why), not_json});
  };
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
    return refused(e.what(), true);
  }
  if (duplicate) return refused("duplicate field `telemetry_enabled`");
  if (doc.is_object()) {
    for (auto it = doc.begin(); it != doc.end(); ++it)
      if (it.key() != kPreferenceKey) return refused("unknown field `" + it.key() + "`, expected `telemetry_enabled`");
    auto it = doc.find(kPreferenceKey);
    if (it == doc.end()) return refused("missing field `telemetry_enabled`");
    if (!it->is_boolean()) return refused("invalid type, expected a boolean");
    return it->get<bool>();
  }
  if (doc.is_array() && doc.size() == 1 && doc[0].is_boolean()) return doc[0].get<bool>();
  return refused("invalid type, expected an object with the one key `telemetry_enabled`");
}

// What the file was when it was last read, by stat: a call re-reads it when
// any of these changed. A write changes the ctime to the time of writing, so
// a file is kept only once its ctime lies a margin behind the clock; a write
// within the same clock tick as the read would otherwise go unseen.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};
  bool operator==(const FileStamp& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

bool settled(const FileStamp& stamp) {
  timespec now{};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
  return stamp.ctime.tv_sec + kPreferenceSettledSeconds < now.tv_sec &&
         stamp.mtime.tv_sec + kPreferenceSettledSeconds < now.tv_sec;
}

FileStamp stamp_of(const struct stat& st) {
  return FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

// The thread's last reading of the preference file: its path, stamp and outcome.
struct PreferenceReading {
  std::string path;
  FileStamp stamp;
  Result<std::optional<bool>, TelemetryPreferenceError> outcome = std::optional<bool>();
  bool valid = false;
};

TelemetryPreferenceError io_error(std::string text) {
  return TelemetryPreferenceError{TelemetryPreferenceErrorKind::Io, std::move(text)};
}

class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A write may only fail at the close (a full remote disk).
  bool close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

// What one reading gave, and the stamp of the file read when it stood still
// while it was read.
struct FileReading {
  Result<std::optional<bool>, TelemetryPreferenceError> outcome = std::optional<bool>();
  std::optional<FileStamp> stamp;
};

// Only a regular file is read, and only up to the bound: the name may be a
// FIFO (whose open would wait for a writer), a device or a link planted there.
FileReading read_preference_file(const char* file) {
  const int fd = ::open(file, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return {};
    if (err == ELOOP) return {make_err(io_error("the preference file is a symbolic link, which is not followed")), {}};
    return {make_err(io_error(std::strerror(err))), {}};
  }
  const OwnedFd owned(fd);
  struct stat before {};
  if (::fstat(fd, &before) != 0) return {make_err(io_error(std::strerror(errno))), {}};
  if (!S_ISREG(before.st_mode)) return {make_err(io_error("the preference file is not a regular file")), {}};
  const auto too_large = [] {
    return TelemetryPreferenceError{TelemetryPreferenceErrorKind::InvalidFile,
                                    "larger than " + std::to_string(kMaxPreferenceBytes) + " bytes"};
  };
  if (before.st_size < 0 || static_cast<std::uintmax_t>(before.st_size) > kMaxPreferenceBytes)
    return {make_err(too_large()), {}};
  std::string text;
  std::array<char, 4096> chunk{};
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return {make_err(io_error(std::strerror(errno))), {}};
    }
    if (n == 0) break;
    // The file may have grown since its stat.
    if (static_cast<std::size_t>(n) > kMaxPreferenceBytes - text.size()) return {make_err(too_large()), {}};
    text.append(chunk.data(), static_cast<std::size_t>(n));
  }
  FileReading reading;
  auto parsed = parse_saved_preference(text);
  if (parsed)
    reading.outcome = std::optional<bool>(parsed.value());
  else
    reading.outcome = make_err(std::move(parsed).error());
  struct stat after {};
  if (::fstat(fd, &after) == 0 && stamp_of(after) == stamp_of(before)) reading.stamp = stamp_of(before);
  return reading;
}

}  // namespace

std::string TelemetryPreferenceError::display() const {
  switch (kind) {
    case TelemetryPreferenceErrorKind::NoConfigDir: return "could not resolve a user configuration directory";
    case TelemetryPreferenceErrorKind::InvalidEnv: return "invalid QUILLMAR_C2PA_TELEMETRY value: " + bounded_quote(text);
    case TelemetryPreferenceErrorKind::Io: return "could not read or write telemetry preference: " + text;
    case TelemetryPreferenceErrorKind::InvalidFile: return "invalid telemetry preference file: " + text;
  }
  return text;
}

namespace {

// The preference file's path joined as the path library joins a relative
// part (a separator unless the left side is empty or ends in one), in a
// fixed buffer; false when it would exceed the kept-path bound.
class PreferencePath {
 public:
  bool append(std::string_view part, bool joined) {
    if (joined && len_ > 0 && buf_[len_ - 1] != '/' && !put("/")) return false;
    return put(part);
  }
  std::string_view view() const { return {buf_, len_}; }
  const char* c_str() {
    buf_[len_] = '\0';
    return buf_;
  }

 private:
  bool put(std::string_view s) {
    if (s.size() > kMaxKeptPreferencePath - len_) return false;
    std::memcpy(buf_ + len_, s.data(), s.size());
    len_ += s.size();
    return true;
  }
  char buf_[kMaxKeptPreferencePath + 1];
  std::size_t len_ = 0;
};

// False when no directory is set; `fits` false when the path exceeds the bound.
bool preference_path(PreferencePath& path, bool& fits) {
  const auto parts = config_dir_parts();
  if (!parts) return false;
  fits = path.append(parts->base, false);
  for (std::size_t i = 0; fits && i < parts->count; ++i) fits = path.append(parts->under[i], true);
  fits = fits && path.append(kPreferenceFile, true);
  return true;
}

}  // namespace

std::optional<std::string> preference_file_path() {
  auto dir = telemetry_config_dir();
  if (!dir) return std::nullopt;
  return (*dir / std::string(kPreferenceFile)).string();
}

Result<std::optional<bool>, TelemetryPreferenceError> load_telemetry_preference() {
  if (const char* word_text = std::getenv("QUILLMAR_C2PA_TELEMETRY")) {
    if (auto word = parse_switch_word(word_text)) return std::optional<bool>(*word);
    return make_err(TelemetryPreferenceError{TelemetryPreferenceErrorKind::InvalidEnv, utf8_lossy(word_text)});
  }
  PreferencePath path;
  bool fits = true;
  if (!preference_path(path, fits))
    return make_err(TelemetryPreferenceError{TelemetryPreferenceErrorKind::NoConfigDir, {}});
  if (!fits) {
    auto dir = telemetry_config_dir();
    if (!dir) return make_err(TelemetryPreferenceError{TelemetryPreferenceErrorKind::NoConfigDir, {}});
    return read_preference_file((*dir / std::string(kPreferenceFile)).c_str()).outcome;
  }
  auto& kept = process_exit::thread_memo<PreferenceReading>();
  // Most callers never store a preference: the stat settles that, as it
  // settles that the file kept is still the one at the name (lstat: a link
  // planted there is a file of its own).
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<bool>();
  } else if (S_ISREG(st.st_mode) && kept.valid && kept.stamp == stamp_of(st) && kept.path == path.view()) {
    return kept.outcome;
  }
  auto reading = read_preference_file(path.c_str());
  kept.valid = false;
  // Kept only when the file read stood still while it was read, and was small
  // and settled; anything else is read again by the next call.
  if (reading.stamp && reading.stamp->size <= static_cast<off_t>(kMaxKeptPreferenceBytes) &&
      settled(*reading.stamp)) {
    kept.path = path.view();
    kept.stamp = *reading.stamp;
    kept.outcome = reading.outcome;
    kept.valid = true;
  }
  return reading.outcome;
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
    // A new file of our own: anything already at the name, a link planted
    // there above all, is refused rather than written through.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return make_err(io_error(std::strerror(errno)));
    OwnedFd owned(fd);
    std::string_view rest = body;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return make_err(io_error(std::strerror(errno)));
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (!owned.close()) return make_err(io_error(std::strerror(errno)));
  }
  fs::rename(tmp, file, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return make_err(TelemetryPreferenceError{TelemetryPreferenceErrorKind::Io, ec.message()});
  }
  return kOk;
}


namespace {

bool write_all(std::FILE* f, std::string_view text) {
  return std::fwrite(text.data(), 1, text.size(), f) == text.size() && std::fflush(f) == 0;
}

// One line of standard input, bounded; end of input gives an empty answer.
Result<std::string, TelemetryPreferenceError> read_answer(std::FILE* in) {
  std::string line;
  for (;;) {
    const int c = std::fgetc(in);
    if (c == EOF) {
      if (std::ferror(in)) return make_err(io_error(std::strerror(errno)));
      break;
    }
    if (c == '\n') break;
    if (line.size() < kMaxPromptAnswerBytes) line.push_back(static_cast<char>(c));
  }
  if (utf8_lossy(line) != line) return make_err(io_error("the answer is not valid UTF-8"));
  return line;
}

struct FileLock {
  std::FILE* f;
  explicit FileLock(std::FILE* file) : f(file) { ::flockfile(f); }
  ~FileLock() { ::funlockfile(f); }
};

}  // namespace

Result<bool, TelemetryPreferenceError> prompt_telemetry_preference_on(std::FILE* in, std::FILE* err) {
  FileLock lock(err);
  if (!write_all(err, kPromptNotice) || !write_all(err, kPromptQuestion))
    return make_err(io_error(std::strerror(errno)));
  QM_TRY_ASSIGN(const std::string answer, read_answer(in));
  const std::string word = trim_unicode_space_lower_ascii(answer);
  const bool enabled = word == "y" || word == "yes";
  QM_TRY(save_telemetry_preference(enabled));
  const std::string done = std::string("Failure telemetry ") + (enabled ? "enabled" : "disabled") +
                           ". Change this later with `quillmar-c2pa telemetry on|off`.\n";
  if (!write_all(err, done)) return make_err(io_error(std::strerror(errno)));
  return enabled;
}

Result<std::optional<bool>, TelemetryPreferenceError> prompt_telemetry_preference() {
  if (::isatty(STDIN_FILENO) != 1 || ::isatty(STDERR_FILENO) != 1) return std::optional<bool>();
  QM_TRY_ASSIGN(const bool enabled, prompt_telemetry_preference_on(stdin, stderr));
  return std::optional<bool>(enabled);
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
  auto answered = prompt_telemetry_preference();
  return answered && answered.value().value_or(false);
}

namespace {

bool is_code_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

bool in_scope_for_24(const std::string& normalised) {
  for (const auto m : formats::scope_mimes_for_version(kSpecVersion24))
    if (m == normalised) return true;
  return false;
}

}  // namespace

bool is_valid_sdk_name(std::string_view name) {
  return !name.empty() && name.size() <= kMaxSdkNameChars && std::all_of(name.begin(), name.end(), is_code_char);
}

std::vector<std::string> collect_failure_codes(const std::vector<StatusEntry>& failures) {
  std::vector<std::string> codes;
  for (const auto& e : failures)
    if (!e.code.empty() && std::all_of(e.code.begin(), e.code.end(), is_code_char)) codes.push_back(e.code);
  std::sort(codes.begin(), codes.end());
  codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
  if (codes.size() > kMaxStatusCodes) codes.resize(kMaxStatusCodes);
  return codes;
}

std::string serialize_telemetry_event(const TelemetryEvent& ev) {
  Json j = Json::object();
  j["schema_version"] = ev.schema_version;
  j["sdk_name"] = ev.sdk_name;
  j["sdk_version"] = ev.sdk_version;
  j["profile"] = ev.profile;
  j["mime_type"] = ev.mime_type;
  j["failure_kind"] = ev.failure_kind;
  j["status_codes"] = ev.status_codes;
  // The MIME text is the caller's and may hold invalid UTF-8; never throw for it.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<TelemetryEvent> build_telemetry_event(std::string_view mime, const ModuleError* error,
                                                    const ReportFacts* report, const TelemetryOptions& options,
                                                    bool decision) {
  if (!decision) return std::nullopt;
  TelemetryEvent ev;
  if (error) {
    if (error->kind != ModuleErrorKind::VerificationError) return std::nullopt;
    const std::string normalised = formats::normalize_mime_type(mime);
    if (!in_scope_for_24(normalised)) return std::nullopt;
    ev.failure_kind = "verification_error";
    ev.mime_type = normalised;
    ev.status_codes = {"verification_error"};
  } else {
    if (!report || report->integrity != "invalid") return std::nullopt;
    ev.failure_kind = "invalid_provenance";
    ev.mime_type = std::string(report->mime_type);
    if (report->failures) ev.status_codes = collect_failure_codes(*report->failures);
    if (ev.status_codes.empty()) ev.status_codes = {"invalid_provenance"};
  }
  if (options.sdk_name && is_valid_sdk_name(*options.sdk_name)) ev.sdk_name = *options.sdk_name;
  ev.payload = serialize_telemetry_event(ev);
  return ev;
}

std::optional<TelemetryEvent> build_telemetry_event(std::string_view mime, const ModuleError* error,
                                                    const std::string* report_integrity,
                                                    const TelemetryOptions& options, bool decision) {
  if (!report_integrity) return build_telemetry_event(mime, error, static_cast<const ReportFacts*>(nullptr), options, decision);
  const ReportFacts facts{*report_integrity, mime, nullptr};
  return build_telemetry_event(mime, error, &facts, options, decision);
}

bool TelemetryQueue::try_push(QueueMessage message) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(message));
  }
  cv_.notify_one();
  return true;
}

std::optional<QueueMessage> TelemetryQueue::pop() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !items_.empty(); });
  if (items_.empty()) return std::nullopt;
  QueueMessage m = std::move(items_.front());
  items_.pop_front();
  return m;
}

void TelemetryQueue::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

std::size_t TelemetryQueue::size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

namespace {

// A host under the reserved top-level name "invalid" never exists; it is not
// looked up at all (the built-in endpoint names one until a collector is run).
bool names_reserved_invalid_host(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return false;
  std::string_view host = url.substr(sep + 3);
  host = host.substr(0, host.find_first_of("/?#"));
  if (const auto at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
  if (!host.empty() && host.front() != '[') host = host.substr(0, host.find(':'));
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  constexpr std::string_view kInvalid = ".invalid";
  if (host.size() < kInvalid.size()) return false;
  return ascii_iequals(host.substr(host.size() - kInvalid.size()), kInvalid);
}

// A post uses the HTTP client and OpenSSL: counted, so that exit waits for it.
void telemetry_worker(TelemetryQueue* queue) {
  while (auto message = queue->pop()) {
    process_exit::Work counted;
    if (!counted.admitted()) return;
    post_telemetry(message->endpoint, message->event.payload);
  }
}

TelemetryQueue* telemetry_queue_init() {
  // Never destroyed: the worker may still wait on it while the process exits.
  static TelemetryQueue* const queue = [] {
    static NoDestructor<TelemetryQueue> holder(kQueueCapacity);
    TelemetryQueue* q = &*holder;
    try {
      std::thread worker(telemetry_worker, q);
      const std::string name(kWorkerThreadName.substr(0, 15));
      ::pthread_setname_np(worker.native_handle(), name.c_str());
      worker.detach();
    } catch (const std::system_error&) {
      q->close();  // no worker: every event is dropped
    }
    return q;
  }();
  return queue;
}

}  // namespace

void post_telemetry(std::string_view endpoint, std::string_view body) {
  if (names_reserved_invalid_host(endpoint)) return;
  // Without the HTTP client the event is dropped, as an unanswered post is.
  const auto client = online::http_transport();
  if (!client) return;
  client.value()->post_json(std::string(endpoint), body, trust_lists::web_roots_pem(), kPostTimeoutMs);
}

void enqueue_telemetry_event(std::string_view endpoint, TelemetryEvent event) {
  TelemetryQueue* queue = telemetry_queue_init();
  if (event.payload.empty()) event.payload = serialize_telemetry_event(event);
  (void)queue->try_push(QueueMessage{std::string(endpoint), std::move(event)});
}

}  // namespace quillmar::telemetry

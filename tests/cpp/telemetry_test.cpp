// Failure telemetry: the event, the codes it carries, the bounded queue, the
// worker's post (to a server on 127.0.0.1) and the consent prompt.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "common/options.hpp"
#include "loopback_server.hpp"
#include "telemetry/telemetry.hpp"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using testing::http_response;
using testing::HttpRequest;
using testing::LoopbackServer;

// Only the code is filled in; the other members stay empty, because these tests look at codes
// alone.
std::vector<StatusEntry> failures(std::initializer_list<const char*> codes) {
  std::vector<StatusEntry> out;
  for (const char* c : codes) out.push_back({c, "", "", std::nullopt});
  return out;
}

// Codes with characters outside letters, digits, underscore, hyphen and dot are dropped, as are
// empty ones; the rest are sorted and made unique. The cap of eight comes after sorting: from i
// down to a, nine codes, it is i that goes, although it came first.
TEST(TelemetryCodes, KeptSortedUniqueAndCapped) {
  struct Case {
    std::vector<StatusEntry> list;
    std::vector<std::string> codes;
  } cases[] = {
      {failures({"claimSignature.mismatch", "assertion.dataHash.mismatch", "claimSignature.mismatch", "bad code"}),
       {"assertion.dataHash.mismatch", "claimSignature.mismatch"}},
      {failures({"i", "h", "g", "f", "e", "d", "c", "b", "a"}), {"a", "b", "c", "d", "e", "f", "g", "h"}},
      {failures({"Z_9-.", "a/b", "é", ""}), {"Z_9-."}},
      {failures({"x\n", "y\"z"}), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(telemetry::collect_failure_codes(c.list), c.codes);
}

// Each case gives either an error or a report. An event needs the decision to be on and either a
// report whose state is exactly "invalid" or a verification error for a type in scope.
TEST(TelemetryEvent, OnlyForInvalidReportsAndInScopeVerificationErrors) {
  const auto fails = failures({"claimSignature.mismatch", "weird code"});
  const auto none = failures({});
  // The blank makes this code unfit to send. With no code left, the event carries its failure kind
  // as the only code, as it does for an empty list.
  const auto odd = failures({"only weird"});
  const ModuleError verr{ModuleErrorKind::VerificationError, "x"};
  const ModuleError mime{ModuleErrorKind::UnsupportedMime, "x"};
  const ModuleError trust{ModuleErrorKind::InvalidTrustMaterial, "x"};
  const TelemetryOptions opts;
  struct Case {
    const char* name;
    std::string_view mime;
    const ModuleError* error;
    std::optional<telemetry::ReportFacts> report;
    bool decision;
    std::optional<std::vector<std::string>> codes;  // none: no event
    const char* kind;
    const char* event_mime;
  } cases[] = {
      {"decision off", "image/jpeg", nullptr, telemetry::ReportFacts{"invalid", "image/jpeg", &fails}, false,
       std::nullopt, "", ""},
      {"invalid report", "IMAGE/JPEG", nullptr, telemetry::ReportFacts{"invalid", "image/jpeg", &fails}, true,
       std::vector<std::string>{"claimSignature.mismatch"}, "invalid_provenance", "image/jpeg"},
      {"invalid, no failures", "image/jpeg", nullptr, telemetry::ReportFacts{"invalid", "image/jpeg", &none}, true,
       std::vector<std::string>{"invalid_provenance"}, "invalid_provenance", "image/jpeg"},
      {"invalid, only odd codes", "image/jpeg", nullptr, telemetry::ReportFacts{"invalid", "image/jpeg", &odd}, true,
       std::vector<std::string>{"invalid_provenance"}, "invalid_provenance", "image/jpeg"},
      {"valid report", "image/jpeg", nullptr, telemetry::ReportFacts{"valid", "image/jpeg", &fails}, true,
       std::nullopt, "", ""},
      {"Invalid in capitals", "image/jpeg", nullptr, telemetry::ReportFacts{"Invalid", "image/jpeg", &fails}, true,
       std::nullopt, "", ""},
      {"verification error", " Image/JPEG ", &verr, std::nullopt, true,
       std::vector<std::string>{"verification_error"}, "verification_error", "image/jpeg"},
      {"verification error out of scope", "application/x-unknown", &verr, std::nullopt, true, std::nullopt, "", ""},
      {"unsupported mime", "image/jpeg", &mime, std::nullopt, true, std::nullopt, "", ""},
      {"trust material", "image/jpeg", &trust, std::nullopt, true, std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    // The report goes in as a pointer, null when the case has none. It points into the case, which
    // outlives the call.
    auto ev = telemetry::build_telemetry_event(c.mime, c.error, c.report ? &*c.report : nullptr, opts, c.decision);
    // Must stop the test on a mismatch: the checks below read both the event and the expected
    // codes, and either could be missing.
    ASSERT_EQ(ev.has_value(), c.codes.has_value()) << c.name;
    if (!ev) continue;
    EXPECT_EQ(ev->status_codes, *c.codes) << c.name;
    EXPECT_EQ(ev->failure_kind, c.kind) << c.name;
    EXPECT_EQ(ev->mime_type, c.event_mime) << c.name;
  }
}

// A name is sent only if it has 1 to 24 characters of the permitted set. Otherwise the default
// replaces it whole: 25 letters are not cut down to 24, and "my sdk" is not mended.
TEST(TelemetryEvent, SdkNameAndJsonForm) {
  const auto fails = failures({"b.x", "a.x"});
  const telemetry::ReportFacts facts{"invalid", "image/png", &fails};
  struct Case {
    std::optional<std::string> given;
    std::string sent;
  } cases[] = {
      {std::nullopt, "quillmar-c2pa"},
      {std::string(24, 'a'), std::string(24, 'a')},
      {std::string(25, 'a'), "quillmar-c2pa"},
      {"my sdk", "quillmar-c2pa"},
      {"", "quillmar-c2pa"},
      {"A.b_c-9", "A.b_c-9"},
  };
  for (const auto& c : cases) {
    TelemetryOptions opts;
    opts.sdk_name = c.given;
    auto ev = telemetry::build_telemetry_event("image/png", nullptr, &facts, opts, true);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->sdk_name, c.sent);
  }
  auto ev = telemetry::build_telemetry_event("image/png", nullptr, &facts, TelemetryOptions{}, true);
  // Compared as text, so the order of the members and the lack of blanks count too. The codes were
  // given as b.x, a.x and come out sorted.
  EXPECT_EQ(ev->payload,
            R"({"schema_version":"1.0","sdk_name":"quillmar-c2pa","sdk_version":"1.1.0","profile":"c2pa-2.4",)"
            R"("mime_type":"image/png","failure_kind":"invalid_provenance","status_codes":["a.x","b.x"]})");
}

// A full queue refuses at once, and a closed one takes nothing new but still hands out what it
// holds.
TEST(TelemetryQueue, BoundedAndNeverWaits) {
  telemetry::TelemetryQueue q(telemetry::kQueueCapacity);
  // Filling the queue takes 64 pushes, so this loop also pins the value of kQueueCapacity.
  for (std::size_t i = 0; i < 64; ++i) ASSERT_TRUE(q.try_push({"e" + std::to_string(i), {}}));
  // Nothing pops this queue: a push that waited for room would never return.
  EXPECT_FALSE(q.try_push({"dropped", {}}));
  EXPECT_EQ(q.size(), 64u);
  EXPECT_EQ(q.pop()->endpoint, "e0");  // queue order
  q.close();
  EXPECT_FALSE(q.try_push({"late", {}}));
  // One of the 64 was popped above, so 63 remain. The loop ends because pop on a closed, empty
  // queue returns nothing; without close it would have no such end.
  std::size_t drained = 0;
  while (q.pop()) ++drained;
  EXPECT_EQ(drained, 63u);
}

// Reads the names from Linux's /proc, one per thread. The line break after each lets a search for
// a name plus "\n" match only where the name ends.
std::string thread_names() {
  std::string names;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string n;
    std::getline(comm, n);
    names += n + "\n";
  }
  return names;
}

TEST(TelemetryWorker, PostsEachEventAsJsonOnItsNamedThread) {
  // The answer is an error on purpose: a failed post must not keep the worker from sending the
  // second event.
  LoopbackServer server([](const HttpRequest&) { return http_response(500, "ignored"); });
  const std::string endpoint = server.base() + "/api/v1/sdk-validation-failures";
  const auto fails = failures({"assertion.dataHash.mismatch"});
  const telemetry::ReportFacts facts{"invalid", "image/jpeg", &fails};
  for (int i = 0; i < 2; ++i) {
    auto ev = telemetry::build_telemetry_event("image/jpeg", nullptr, &facts, TelemetryOptions{}, true);
    ASSERT_TRUE(ev);
    telemetry::enqueue_telemetry_event(endpoint, std::move(*ev));
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The posts happen on another thread, so the test polls, for 30 seconds at most. The ASSERT on
  // the count then tells success from a timeout.
  while (server.requests().size() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& req : seen) {
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/api/v1/sdk-validation-failures");
    EXPECT_EQ(req.headers.at("content-type"), "application/json");
    EXPECT_EQ(req.body,
              R"({"schema_version":"1.0","sdk_name":"quillmar-c2pa","sdk_version":"1.1.0","profile":"c2pa-2.4",)"
              R"("mime_type":"image/jpeg","failure_kind":"invalid_provenance",)"
              R"("status_codes":["assertion.dataHash.mismatch"]})");
  }
  // Linux keeps at most 15 characters of a thread name, and this one has exactly 15; a longer name
  // wouldn't show up in full.
  EXPECT_NE(thread_names().find("quillmar-c2pa-t\n"), std::string::npos) << thread_names();
}

TEST(TelemetryWorker, OfferingNeverWaitsForASlowEndpoint) {
  // The endpoint holds its first request until the offers are made: the worker
  // is stuck on that post, so of 500 offers the queue takes at most its
  // capacity and drops the rest, and offering returns all the same.
  std::atomic<bool> release{false};
  // The server is declared after release and so destroyed before it, which keeps the flag alive
  // for the handler. The hold ends by itself after about 10 seconds (1000 times 10 ms), so a
  // failed check can't leave the handler waiting for good.
  LoopbackServer server([&release](const HttpRequest&) {
    for (int i = 0; i < 1000 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return http_response(204, "");
  });
  const std::string endpoint = server.base() + "/slow";
  // The code serves as a mark that can be found again in the posted body.
  auto offer = [&endpoint](const std::string& code) {
    telemetry::TelemetryEvent ev;
    ev.status_codes = {code};
    telemetry::enqueue_telemetry_event(endpoint, std::move(ev));
  };
  // Gives up after about 30 seconds, longer than the handler's own hold, and doesn't say whether
  // the condition was met. What matters is asserted after it.
  auto wait_for = [&server](auto done) {
    for (int i = 0; i < 3000 && !done(server.requests()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  // This offer has to reach the server before the others are made. Otherwise it could still be in
  // the queue, taking a place there, and the count at the end would be off.
  offer("first");
  wait_for([](const std::vector<HttpRequest>& seen) { return !seen.empty(); });
  ASSERT_EQ(server.requests().size(), 1u);
  for (int i = 0; i < 500; ++i) offer("x" + std::to_string(i));
  EXPECT_EQ(server.requests().size(), 1u);  // still held: no offer waited for a post
  release = true;
  // Once the queue's worth is posted, one more offer marks the end of the run.
  wait_for([](const std::vector<HttpRequest>& seen) { return seen.size() >= 1 + telemetry::kQueueCapacity; });
  // Offered only after 1 + 64 posts have been seen, when the queue has room again. It must come
  // out last, so has_last looks at the newest request alone.
  offer("last");
  auto has_last = [](const std::vector<HttpRequest>& seen) {
    return !seen.empty() && seen.back().body.find("\"last\"") != std::string::npos;
  };
  wait_for(has_last);
  const auto seen = server.requests();
  ASSERT_TRUE(has_last(seen)) << seen.size() << " requests";
  // The held post, a queue's worth of the 500, and the last offer.
  EXPECT_EQ(seen.size(), 1 + telemetry::kQueueCapacity + 1);
}

// Points the configuration at a fresh directory for one test.
class ConfigDir {
 public:
  // Process id and counter make the name unique per process and per instance. The directory is
  // removed but not created, so a test that saves without making it first also checks that saving
  // does so. The variables belong to the whole process, which means only one instance may be alive
  // at a time.
  ConfigDir() : dir_(fs::temp_directory_path() / ("qm-telemetry-" + std::to_string(::getpid()) + "-" +
                                                    std::to_string(counter_++))) {
    fs::remove_all(dir_);
    ::setenv("QUILLMAR_C2PA_CONFIG_DIR", dir_.c_str(), 1);
    ::unsetenv("QUILLMAR_C2PA_TELEMETRY");
  }
  ~ConfigDir() {
    ::unsetenv("QUILLMAR_C2PA_CONFIG_DIR");
    fs::remove_all(dir_);
  }
  const fs::path& path() const { return dir_; }

 private:
  // Static, so that every instance in the process gets the next number.
  static inline int counter_ = 0;
  fs::path dir_;
};

// The rewind is needed even though the caller has just written: a stdio stream must be
// repositioned between writing and reading, and the text starts at the front.
std::string slurp(std::FILE* f) {
  std::rewind(f);
  std::string out;
  char buf[512];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

// Only y or yes enables telemetry, in any case and with blanks around it trimmed. Anything else,
// even a closed input, is stored as a refusal, which differs from having no stored choice.
TEST(TelemetryPrompt, AnswerIsSavedAndConfirmed) {
  struct Case {
    std::string input;
    bool enabled;
  } cases[] = {
      {"  YES \n", true}, {"y\n", true}, {"\xE2\x80\x83Y\n", true},  // a Unicode blank is trimmed
      {"yess\n", false},  {"\n", false}, {"", false},  // closing the input
      {"no\n", false},
  };
  for (const auto& c : cases) {
    ConfigDir cfg;
    std::FILE* in = std::tmpfile();
    std::FILE* err = std::tmpfile();
    std::fwrite(c.input.data(), 1, c.input.size(), in);
    // Writing left the position at the end, where the prompt would see an input that is already
    // used up.
    std::rewind(in);
    auto r = telemetry::prompt_telemetry_preference_on(in, err);
    ASSERT_TRUE(r) << c.input;
    EXPECT_EQ(r.value(), c.enabled) << c.input;
    const std::string shown = slurp(err);
    EXPECT_EQ(shown, std::string(telemetry::kPromptNotice) + std::string(telemetry::kPromptQuestion) +
                         "Failure telemetry " + (c.enabled ? "enabled" : "disabled") +
                         ". Change this later with `quillmar-c2pa telemetry on|off`.\n");
    // Read back through the normal loader, so the answer must have reached the file and not just
    // the return value.
    auto stored = telemetry::load_telemetry_preference();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored.value(), std::optional<bool>(c.enabled)) << c.input;
    std::fclose(in);
    std::fclose(err);
  }
  // The lengths are pinned as well, because the comparison above builds its expected text from the
  // same constants and would follow any change to them.
  EXPECT_EQ(telemetry::kPromptNotice.size(), 199u);
  EXPECT_EQ(telemetry::kPromptQuestion.size(), 32u);
}

TEST(TelemetryPrompt, InvalidUtf8AnswerIsAnErrorAndNothingIsSaved) {
  ConfigDir cfg;
  std::FILE* in = std::tmpfile();
  std::FILE* err = std::tmpfile();
  // The byte 0xFF can't occur in UTF-8. The "y" before it must not count as a yes.
  std::fputs("y\xff\n", in);
  std::rewind(in);
  auto r = telemetry::prompt_telemetry_preference_on(in, err);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, telemetry::TelemetryPreferenceErrorKind::Io);
  // An empty optional means that no choice is stored; a stored refusal would read as false.
  EXPECT_EQ(telemetry::load_telemetry_preference().value(), std::nullopt);
  std::fclose(in);
  std::fclose(err);
}

TEST(TelemetryDecision, EnvironmentOverridesFileAndNoTerminalMeansOff) {
  ConfigDir cfg;
  fs::create_directories(cfg.path());
  // The JSON is well formed and its setting valid, but the extra member makes the file invalid.
  // While the environment variable is set the file isn't consulted; once it is unset, the same
  // file gives an error.
  std::ofstream(cfg.path() / "c2pa.json") << "{\"telemetry_enabled\": false, \"x\": 1}";
  ::setenv("QUILLMAR_C2PA_TELEMETRY", "OFF", 1);
  EXPECT_EQ(telemetry::load_telemetry_preference().value(), std::optional<bool>(false));
  ::setenv("QUILLMAR_C2PA_TELEMETRY", " On ", 1);
  EXPECT_TRUE(telemetry::resolve_telemetry_enabled(std::nullopt));
  ::setenv("QUILLMAR_C2PA_TELEMETRY", "sure", 1);
  // A value that is neither on nor off is an error and doesn't fall back to the file.
  auto bad = telemetry::load_telemetry_preference();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "invalid QUILLMAR_C2PA_TELEMETRY value: sure");
  ::unsetenv("QUILLMAR_C2PA_TELEMETRY");
  auto file = telemetry::load_telemetry_preference();
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().kind, telemetry::TelemetryPreferenceErrorKind::InvalidFile);
  // The test's standard input is no terminal: no prompt, telemetry off, and
  // a set option is taken as it is.
  if (!::isatty(STDIN_FILENO) || !::isatty(STDERR_FILENO)) {
    // Without the file there is no stored choice, the one situation in which a prompt could come
    // up. Checking afterwards that the file is still absent shows that no answer was saved.
    fs::remove(cfg.path() / "c2pa.json");
    EXPECT_FALSE(telemetry::resolve_telemetry_enabled(std::nullopt));
    EXPECT_FALSE(fs::exists(cfg.path() / "c2pa.json"));
  }
  EXPECT_TRUE(telemetry::resolve_telemetry_enabled(true));
}

// A settled file's reading is kept by the thread; a change in place of the
// same size, even with its mtime put back, is still seen through the ctime.
TEST(TelemetryDecision, KeptPreferenceSeesEveryChangeOfTheFile) {
  ConfigDir cfg;
  ASSERT_TRUE(telemetry::save_telemetry_preference(true));
  const fs::path file = cfg.path() / "c2pa.json";
  // The reading is kept only once the file has been left alone for the settling time. The extra
  // second and 100 ms cover timestamps in whole seconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000 * (telemetry::kPreferenceSettledSeconds + 1) + 100));
  EXPECT_EQ(telemetry::load_telemetry_preference().value(), std::optional<bool>(true));
  // The second load can be served from the kept reading and must give the same answer.
  EXPECT_EQ(telemetry::load_telemetry_preference().value(), std::optional<bool>(true));
  // A link put in the kept file's place names that same file, yet it is a
  // file of its own, and not followed.
  const fs::path moved = cfg.path() / "moved.json";
  fs::rename(file, moved);
  // A check that followed the link would find the very file whose reading is kept and answer true
  // from memory.
  fs::create_symlink(moved, file);
  auto linked = telemetry::load_telemetry_preference();
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind, telemetry::TelemetryPreferenceErrorKind::Io);
  fs::remove(file);
  fs::rename(moved, file);
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  // "fals" is as long as "true", so the size stays the same while the content stops being valid
  // JSON.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << "{\n  \"telemetry_enabled\": fals\n}";
  const timespec times[2] = {before.st_atim, before.st_mtim};
  // Puts the modification time back, which leaves size and mtime as they were. The call itself
  // renews the ctime, and no argument can set that.
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  auto bad = telemetry::load_telemetry_preference();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, telemetry::TelemetryPreferenceErrorKind::InvalidFile);
  ASSERT_TRUE(telemetry::save_telemetry_preference(false));
  EXPECT_EQ(telemetry::load_telemetry_preference().value(), std::optional<bool>(false));
  // Removal has to be noticed too: the loader reports no choice instead of the one it kept.
  fs::remove(file);
  EXPECT_EQ(telemetry::load_telemetry_preference().value(), std::nullopt);
}

// XDG_CONFIG_HOME counts only as an absolute path: empty or relative, it is
// as if unset, and the file goes under HOME, never into the working folder.
TEST(TelemetryDecision, HomeFallbackCreatesTheDirectories) {
  const fs::path home = fs::temp_directory_path() / ("qm-home-" + std::to_string(::getpid()));
  const fs::path work = fs::temp_directory_path() / ("qm-work-" + std::to_string(::getpid()));
  const char* old_home = std::getenv("HOME");
  // Copied at once, since the setenv calls below may invalidate the pointer from getenv. After
  // that old_home only tells whether HOME was set.
  const std::string saved_home = old_home ? old_home : "";
  const fs::path saved_cwd = fs::current_path();
  ::unsetenv("QUILLMAR_C2PA_CONFIG_DIR");
  ::unsetenv("QUILLMAR_C2PA_TELEMETRY");
  const std::optional<std::string> xdg_values[] = {std::nullopt, "", "relative/config", "."};
  for (const auto& xdg : xdg_values) {
    const std::string name = xdg ? "\"" + *xdg + "\"" : "unset";
    fs::remove_all(home);
    fs::remove_all(work);
    fs::create_directories(home);
    fs::create_directories(work);
    // Working inside an empty folder makes a wrongly used relative path visible: the file would
    // land here, and the check for emptiness would fail.
    fs::current_path(work);
    if (xdg)
      ::setenv("XDG_CONFIG_HOME", xdg->c_str(), 1);
    else
      ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("HOME", home.c_str(), 1);
    ASSERT_TRUE(telemetry::save_telemetry_preference(true)) << name;
    std::ifstream f(home / ".config" / "quillmar" / "c2pa.json");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // Compared byte for byte, so the layout of the file is pinned: two blanks of indent and no
    // final line break.
    EXPECT_EQ(text, "{\n  \"telemetry_enabled\": true\n}") << name;
    EXPECT_TRUE(fs::is_empty(work)) << name;
    EXPECT_EQ(telemetry::load_telemetry_preference().value(), std::optional<bool>(true)) << name;
  }
  // Leaves the work folder before it is deleted below.
  fs::current_path(saved_cwd);
  ::unsetenv("XDG_CONFIG_HOME");
  if (old_home) ::setenv("HOME", saved_home.c_str(), 1);
  fs::remove_all(home);
  fs::remove_all(work);
}

// What stands at the preference file's name is outside input: a FIFO (whose
// plain open waits for a writer), a link to a device, a file far past any
// preference. Each is refused at once, never waited on nor read whole.
TEST(TelemetryDecision, WhatIsNotASmallRegularFileIsRefusedAtOnce) {
  const std::string preference = "{\"telemetry_enabled\": true}";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
    std::optional<telemetry::TelemetryPreferenceErrorKind> kind;  // none: read as true
  } cases[] = {
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       telemetry::TelemetryPreferenceErrorKind::Io},
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       telemetry::TelemetryPreferenceErrorKind::Io},
      {"link to a preference", [&](const fs::path& p) {
         // The target holds a perfectly good preference, so the link itself is the only reason for
         // a refusal.
         std::ofstream(p.parent_path() / "elsewhere.json") << preference;
         fs::create_symlink(p.parent_path() / "elsewhere.json", p);
       }, telemetry::TelemetryPreferenceErrorKind::Io},
      {"directory", [](const fs::path& p) { fs::create_directory(p); }, telemetry::TelemetryPreferenceErrorKind::Io},
      {"1 GiB", [](const fs::path& p) {
         std::ofstream(p) << "{\"telemetry_enabled\": true}";
         fs::resize_file(p, std::uintmax_t{1} << 30);  // sparse: no disk is spent on it
       }, telemetry::TelemetryPreferenceErrorKind::InvalidFile},
      {"one byte past the bound", [&](const fs::path& p) {
         // Blanks after the JSON don't change its meaning, so only the size can get this file
         // refused. The next case is one byte shorter and is read as true.
         std::ofstream(p) << preference << std::string(telemetry::kMaxPreferenceBytes + 1 - preference.size(), ' ');
       }, telemetry::TelemetryPreferenceErrorKind::InvalidFile},
      {"at the bound", [&](const fs::path& p) {
         std::ofstream(p) << preference << std::string(telemetry::kMaxPreferenceBytes - preference.size(), ' ');
       }, std::nullopt},
  };
  for (const auto& c : cases) {
    ConfigDir cfg;
    fs::create_directories(cfg.path());
    const fs::path file = cfg.path() / "c2pa.json";
    c.plant(file);
    // Loading on a thread of its own lets the test notice a load that never returns.
    auto loading = std::async(std::launch::async, [] { return telemetry::load_telemetry_preference(); });
    if (loading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // Stuck on the FIFO or reading a device without end: nothing would end the thread.
      std::fprintf(stderr, "%s: the load did not return\n", c.name);
      // Returning wouldn't help: the future from std::async waits in its destructor for the stuck
      // thread. _Exit ends the process without running destructors.
      std::_Exit(1);
    }
    auto loaded = loading.get();
    if (!c.kind) {
      ASSERT_TRUE(loaded) << c.name << ": " << loaded.error().display();
      EXPECT_EQ(loaded.value(), std::optional<bool>(true)) << c.name;
      continue;
    }
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(loaded.error().kind, *c.kind) << c.name << ": " << loaded.error().display();
    // A verification is never failed nor stalled by it: off, since no terminal answers here.
    if (!::isatty(STDIN_FILENO) || !::isatty(STDERR_FILENO)) {
      EXPECT_FALSE(telemetry::resolve_telemetry_enabled(std::nullopt)) << c.name;
    }
    // Storing a choice puts a file in its place.
    if (fs::is_directory(fs::symlink_status(file))) continue;
    // The load after it proves that the planted object was replaced. A link still in place would
    // be refused again, and writing through it would have left it there.
    ASSERT_TRUE(telemetry::save_telemetry_preference(false)) << c.name;
    EXPECT_EQ(telemetry::load_telemetry_preference().value(), std::optional<bool>(false)) << c.name;
  }
}

// The temporary file is created new: a link planted at its name makes the
// save fail, and the file it names is left as it was.
TEST(TelemetryDecision, ALinkAtTheTemporaryNameIsNotWrittenThrough) {
  ConfigDir cfg;
  fs::create_directories(cfg.path());
  const fs::path victim = cfg.path() / "victim";
  std::ofstream(victim) << "keep me";
  // Every name the next saves of this process can take.
  const std::string prefix = "c2pa.tmp." + std::to_string(::getpid()) + ".";
  // The number in the name counts up within the process, and earlier tests have already saved.
  // Covering 0 to 255 catches whichever number comes next.
  for (int n = 0; n < 256; ++n) fs::create_symlink(victim, cfg.path() / (prefix + std::to_string(n)));
  auto saved = telemetry::save_telemetry_preference(true);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind, telemetry::TelemetryPreferenceErrorKind::Io);
  std::ifstream f(victim);
  // The content shows that the save did not follow the link, which reporting an error alone
  // wouldn't prove.
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>()), "keep me");
  // symlink_status looks at the name itself, so a link left there would be noticed as well. A
  // failed save must leave nothing under the preference's name.
  EXPECT_FALSE(fs::exists(fs::symlink_status(cfg.path() / "c2pa.json")));
}

}  // namespace
}  // namespace quillmar

// json-formula's own compliance suite, run in place: every case of every
// file, with the runner's custom functions and globals.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "common/json_reader.hpp"
#include "common/json_writer.hpp"
#include "formula/coerce.hpp"
#include "formula/formula.hpp"
#include "formula/function.hpp"

namespace quillmar::formula {
namespace {

const std::filesystem::path kSuiteDir = std::filesystem::path(QM_SHARED_DIR) / "conformance/json-formula/tests";

// _localDate("YYYY-MM-DD"): that day's local midnight as a date value (days
// since the epoch, UTC), as the suite's runner makes it.
Outcome<Json> local_date(Interpreter&, std::span<Arg> args) {
  if (args.size() != 1 || !args[0].get().is_string()) return make_err(function_error("_localDate(text)"));
  int y = 0, m = 0, d = 0;
  if (std::sscanf(args[0].get().get_ref<const std::string&>().c_str(), "%d-%d-%d", &y, &m, &d) != 3)
    return make_err(function_error("_localDate: not YYYY-MM-DD"));
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  return make_number(static_cast<double>(t) / 86400.0);
}

// _summarize(array): how often each value occurs, by its text.
Outcome<Json> summarize(Interpreter&, std::span<Arg> args) {
  if (args.size() != 1 || !args[0].get().is_array()) return make_err(function_error("_summarize(array)"));
  Json out = Json::object();
  for (const Json& e : args[0].get()) {
    auto key = to_string(e);
    if (!key) return make_err(std::move(key).error());
    Json& n = out[*key];
    n = n.is_null() ? Json(1) : Json(n.get<int>() + 1);
  }
  return out;
}

// Cases that fail, each with its reason: none today. A listed case that
// passes fails the test, so that the list says only what is true.
struct KnownFailure {
  std::string_view expression;
  std::string_view reason;
};
constexpr std::array<KnownFailure, 0> kKnownFailures{};

// A JSON text with each lone surrogate escape made U+FFFD, so that the file
// reads: no UTF-8 text holds one. The suite holds no U+FFFD of its own, so a
// case that holds one held a lone surrogate; the module refuses those
// (tests/python/test_formula.py), so here they are counted apart, not passed.
std::string without_lone_surrogates(const std::string& s) {
  auto surrogate = [&](std::size_t i, char lo, char hi) {
    if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u' || (s[i + 2] != 'd' && s[i + 2] != 'D')) return false;
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(s[i + 3])));
    return c >= lo && c <= hi;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '\\') {
      out += "\\\\";
      ++i;
      continue;
    }
    const bool high = surrogate(i, '8', 'b');
    if (high && surrogate(i + 6, 'c', 'f')) {
      out.append(s, i, 12);
      i += 11;
      continue;
    }
    if (high || surrogate(i, 'c', 'f')) {
      out += "\\ufffd";
      i += 5;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

bool holds_replacement(const Json& v) {
  auto t = json_to_compact(v);
  return t && t->find("\xEF\xBF\xBD") != std::string::npos;
}

Json read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  auto j = parse_json(without_lone_surrogates(ss.str()));
  if (!j) ADD_FAILURE() << p << ": " << j.error().display();
  return j ? *j : Json();
}

std::string text(const Json& v) {
  auto t = json_to_compact(v);
  return t ? *t : std::string("<unwritable>");
}

TEST(FormulaSuite, EveryCasePasses) {
  ASSERT_TRUE(std::filesystem::is_directory(kSuiteDir)) << kSuiteDir;
  FunctionTable extra;
  extra.add(Function{"_localDate", &local_date});
  extra.add(Function{"_summarize", &summarize});
  // The runner's globals: two the suite reads by name, and the spec's own example.
  const Json globals = Json::parse(R"({"$": 42, "$$": 43,
      "$days": ["Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"]})");

  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(kSuiteDir))
    if (e.path().extension() == ".json") files.push_back(e.path());
  std::sort(files.begin(), files.end());

  std::size_t total = 0, passed = 0, skipped = 0, known = 0, lone_surrogates = 0;
  std::vector<std::string> failures;
  std::vector<std::string_view> still_failing;
  for (const auto& file : files) {
    const Json suites = read_file(file);
    for (std::size_t s = 0; s < suites.size(); ++s) {
      const Json& suite = suites[s];
      for (std::size_t c = 0; c < suite["cases"].size(); ++c) {
        const Json& kase = suite["cases"][c];
        ++total;
        if (kase.value("fieldsOnly", false)) {  // class-object data only
          ++skipped;
          continue;
        }
        if (holds_replacement(kase) || holds_replacement(suite["given"])) {
          ++lone_surrogates;
          continue;
        }
        Environment env;
        env.globals = &globals;
        env.extra = &extra;
        const std::string language = kase.value("language", std::string("en-US"));
        env.language = language;
        const std::string expression = kase["expression"].get<std::string>();

        Json data = suite["given"];
        if (kase.contains("data")) {
          if (kase["data"].is_string()) {
            auto d = evaluate(kase["data"].get<std::string>(), suite["given"], env);
            if (d) data = std::move(*d);
          } else {
            data = kase["data"];
          }
        }
        auto got = evaluate(expression, data, env);
        bool ok = false;
        if (kase.contains("error")) {
          ok = !got && kind_name(got.error().kind) == kase["error"].get<std::string>();
        } else if (got) {
          ok = equal(*got, kase["result"]);
        }
        if (ok) {
          ++passed;
          continue;
        }
        if (auto k = std::find_if(kKnownFailures.begin(), kKnownFailures.end(),
                                  [&](const KnownFailure& f) { return f.expression == expression; });
            k != kKnownFailures.end()) {
          ++known;
          still_failing.push_back(k->expression);
          continue;
        }
        std::ostringstream why;
        why << file.filename().string() << " suite " << s << " case " << c << ": " << expression << "\n  expected "
            << (kase.contains("error") ? kase["error"].get<std::string>() : text(kase["result"])) << "\n  got      "
            << (got ? text(*got) : std::string(kind_name(got.error().kind)) + ": " + got.error().message);
        failures.push_back(why.str());
      }
    }
  }
  std::printf(
      "json-formula suite: %zu cases, %zu passed, %zu failed, %zu known failures, %zu fieldsOnly skipped, %zu with a lone "
      "surrogate (refused by the module)\n",
      total, passed, failures.size(), known, skipped, lone_surrogates);
  EXPECT_EQ(lone_surrogates, 5u) << "the cases holding a lone surrogate: the Python test refuses each";
  for (const auto& f : failures) ADD_FAILURE() << f;
  for (const auto& k : kKnownFailures)
    if (std::find(still_failing.begin(), still_failing.end(), k.expression) == still_failing.end())
      ADD_FAILURE() << "listed as failing, but passes: " << k.expression;
  EXPECT_GT(total, 2000u);
}

}  // namespace
}  // namespace quillmar::formula

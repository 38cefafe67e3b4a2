/*
 * Guards the status-code catalogue on two levels. At compile time, the static_asserts break the
 * build if text can become a code, or if a push function accepts a code whose kind does not fit
 * its list. At run time, the tests walk sc::kAll to check spelling, uniqueness, lookup and verdict
 * marks, and push one code into each list of a StatusLists to see that its text arrives unchanged.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/status.hpp"
#include "common/status_codes.hpp"

using namespace quillmar;

// A code is made only by the catalogue: no text, literal or runtime, turns into one.
static_assert(!std::is_constructible_v<StatusCode, std::string_view>);
static_assert(!std::is_constructible_v<StatusCode, const char*>);
static_assert(!std::is_constructible_v<StatusCode, std::string>);
static_assert(!std::is_default_constructible_v<StatusCode>);
// Taking &push_failure works only while that name is a single plain function; an overload would
// make this line ambiguous and stop the build.
static_assert(!std::is_invocable_v<decltype(&push_failure), StatusLists&, const char*, std::string, std::string>);

// A push takes only a code whose kind allows its list; a code that has lost
// its kind (a plain StatusCode) goes to no list.
template <auto Push, typename Code>
constexpr bool pushes = std::is_invocable_v<decltype(Push), StatusLists&, Code, std::string, std::string>;
using Validated = decltype(sc::kClaimSignatureValidated);
using Notice = decltype(sc::kIngredientUnknownProvenance);
using Mismatch = decltype(sc::kAssertionDataHashMismatch);
using ProfileDecides = decltype(sc::kQmConformanceSpecVersionNonConformant);
static_assert(pushes<&push_success, Validated> && !pushes<&push_informational, Validated> &&
              !pushes<&push_failure, Validated>);
static_assert(!pushes<&push_success, Notice> && pushes<&push_informational, Notice> && !pushes<&push_failure, Notice>);
static_assert(!pushes<&push_success, Mismatch> && !pushes<&push_informational, Mismatch> &&
              pushes<&push_failure, Mismatch>);
// One code may fit two lists: this kind is accepted as informational or as failure, but still
// never as success.
static_assert(!pushes<&push_success, ProfileDecides> && pushes<&push_informational, ProfileDecides> &&
              pushes<&push_failure, ProfileDecides>);
static_assert(!pushes<&push_failure, StatusCode> && !pushes<&push_success, StatusCode>);
static_assert(!std::is_constructible_v<FailureCode, StatusCode>);
static_assert(!std::is_constructible_v<FailureCode, SuccessCode>);
// Asking whether a success-only code is among the failures could only answer false, so such a
// question must not compile.
static_assert(!std::is_invocable_v<decltype(&has_failure_code), const StatusLists&, Validated>);

namespace {

bool is_segment_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

TEST(StatusCodes, EveryEntryIsADottedPathAndUnique) {
  std::set<std::string_view> seen;
  for (std::string_view code : sc::kAll) {
    SCOPED_TRACE(std::string(code));
    EXPECT_TRUE(seen.insert(code).second);
    std::size_t segments = 0;
    std::size_t start = 0;
    // Splits at each dot. A trailing dot is caught too: "claim.missing." yields "claim", "missing"
    // and then an empty last segment, because substr at the very end of the text is valid and
    // returns nothing.
    while (true) {
      const std::size_t dot = code.find('.', start);
      const std::string_view seg =
          code.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
      EXPECT_FALSE(seg.empty());
      for (char c : seg) EXPECT_TRUE(is_segment_char(c)) << c;
      // The empty test comes first so that seg[0] is not read from an empty segment, which the
      // EXPECT above reports without stopping the loop.
      EXPECT_TRUE(seg.empty() || (seg[0] >= 'a' && seg[0] <= 'z')) << seg;
      ++segments;
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    EXPECT_GE(segments, 2u);
    // The system's own codes live under one prefix, never beside the shared vocabulary.
    if (code.starts_with("com.")) {
      EXPECT_TRUE(code.starts_with("com.quillmar."));
    }
  }
}

TEST(StatusCodes, PushesStoreTheCatalogueText) {
  StatusLists l;
  push_success(l, sc::kClaimSignatureValidated, "u", "e");
  push_informational(l, sc::kQmConformanceOutOfScope, "u", "e");
  push_failure(l, sc::kAssertionDataHashMismatch, "u", "e");
  EXPECT_EQ(l.success.at(0).code, "claimSignature.validated");
  EXPECT_EQ(l.informational.at(0).code, "com.quillmar.conformance.outOfScope");
  EXPECT_EQ(l.failure.at(0).code, "assertion.dataHash.mismatch");
  EXPECT_TRUE(l.failure.at(0).code == sc::kAssertionDataHashMismatch);
  EXPECT_TRUE(has_failure_code(l, sc::kAssertionDataHashMismatch));
  EXPECT_FALSE(has_failure_code(l, sc::kAssertionBmffHashMismatch));
}

TEST(StatusCodes, LookupFindsEveryRowByItsWholeText) {
  for (StatusCode code : sc::kAll) {
    SCOPED_TRACE(std::string(code.text()));
    const auto found = sc::lookup(code.text());
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->text(), code.text());
    EXPECT_EQ(found->kind(), code.kind());
    EXPECT_EQ(found->marks(), code.marks());
  }
  // Near misses of real rows: a bare first segment, a trailing dot, a capital letter, and a text
  // one character short. Lookup must not match by prefix or ignore case.
  for (std::string_view text : {"", "cawg.x", "claim", "claim.missing.", "Claim.missing", "claim.missin", "zzz"})
    EXPECT_FALSE(sc::lookup(text).has_value()) << text;
}

// CAWG findings never decide a manifest's validity: every CAWG code is exempt
// in every judgement and is no caveat, whatever list it goes to.
TEST(StatusCodes, CawgCodesAreExemptEverywhere) {
  std::size_t cawg = 0;
  for (StatusCode code : sc::kAll) {
    if (!code.text().starts_with("cawg.") && !code.text().starts_with("com.quillmar.cawg.")) continue;
    ++cawg;
    EXPECT_EQ(code.marks(), VerdictMarks::ExemptAll) << code.text();
  }
  // Without this the test would pass with nothing checked if no entry carried either prefix.
  EXPECT_GT(cawg, 0u);
}

}  // namespace

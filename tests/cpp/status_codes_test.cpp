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
static_assert(!std::is_invocable_v<decltype(&push_failure), StatusLists&, const char*, std::string, std::string>);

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
    while (true) {
      const std::size_t dot = code.find('.', start);
      const std::string_view seg =
          code.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
      EXPECT_FALSE(seg.empty());
      for (char c : seg) EXPECT_TRUE(is_segment_char(c)) << c;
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

}  // namespace

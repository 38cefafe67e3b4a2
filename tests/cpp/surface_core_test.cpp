/*
 * Checks the tables, messages and failure texts that the module surface hands to its callers. The
 * two JSON texts are parsed back, and the extension rows are compared with the table they come
 * from. The last test throws different things through run_trapped and turns the captured exception
 * into text, so that nothing escapes to the caller.
 */
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>

#include "common/json_reader.hpp"
#include "formats/container.hpp"
#include "module/surface_core.hpp"

using namespace quillmar;
using namespace quillmar::module;

TEST(SurfaceTables, ExtensionsJsonIsCompactAndComplete) {
  const std::string text = extensions_json_text();
  EXPECT_EQ(text.find(' '), std::string::npos);
  // Searching backwards from position 0 can only match at the start, which makes this a prefix
  // check.
  EXPECT_EQ(text.rfind("[[\"jpg\",\"image/jpeg\"],[\"jpeg\",\"image/jpeg\"],", 0), 0u);
  auto rows = parse_json(text);
  ASSERT_TRUE(rows.ok());
  const auto table = formats::file_extensions();
  // Has to stop the test on a mismatch, since the rows below are read by index.
  ASSERT_EQ(rows->size(), table.size());
  EXPECT_EQ((*rows)[22], Json::array({"aac", "audio/aac"}));
  for (std::size_t i = 0; i < table.size(); ++i)
    EXPECT_EQ((*rows)[i], Json::array({std::string(table[i].extension), std::string(table[i].mime)}));
}

TEST(SurfaceTables, FormatsJsonSortedUniqueAndSupported) {
  auto list = parse_json(formats_json_text());
  ASSERT_TRUE(list.ok());
  ASSERT_FALSE(list->empty());
  // Strictly less for each pair of neighbours proves sorted order and uniqueness together.
  for (std::size_t i = 1; i < list->size(); ++i)
    EXPECT_LT((*list)[i - 1].get<std::string>(), (*list)[i].get<std::string>());
  bool jpeg = false;
  for (const auto& m : *list) {
    // The extension table has a row for this type, yet it must not be listed as a supported
    // format.
    EXPECT_NE(m, "audio/aac");
    jpeg = jpeg || m == "image/jpeg";
  }
  EXPECT_TRUE(jpeg);
}

TEST(SurfaceArguments, StreamWordMessages) {
  EXPECT_EQ(unknown_encapsulation_message("mp4"), "unknown encapsulation mp4 (expected fMP4 or CMAF)");
  EXPECT_EQ(unknown_method_message("x"),
            "unknown method x (expected verifiable-segment-info or per-segment)");
}

TEST(SurfaceContainment, EscapingFailuresBecomeTextAndLaterCallsWork) {
  struct ThrowsNothingUseful {};
  struct EmptyWhat : std::exception {
    const char* what() const noexcept override { return ""; }
  };
  auto text_of = [](auto thrower) {
    // A null pointer means that nothing was thrown, so it is checked before asking for the text.
    std::exception_ptr failure = run_trapped(thrower);
    return failure ? internal_failure_text(failure) : std::string("no failure");
  };
  EXPECT_EQ(text_of([] { throw std::bad_alloc(); }), kAllocationFailure);
  EXPECT_EQ(text_of([] { throw std::runtime_error("index out of bounds"); }), "index out of bounds");
  EXPECT_EQ(text_of([] { throw EmptyWhat(); }), kGenericInternalFailure);
  EXPECT_EQ(text_of([] { throw ThrowsNothingUseful(); }), kGenericInternalFailure);
  EXPECT_EQ(text_of([] { throw 42; }), kGenericInternalFailure);
  // A trapped failure leaves nothing behind: the next call runs normally.
  int ran = 0;
  EXPECT_EQ(run_trapped([&] { ++ran; }), nullptr);
  EXPECT_EQ(ran, 1);
}

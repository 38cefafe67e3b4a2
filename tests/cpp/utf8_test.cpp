/*
 * Checks UTF-8 decoding, three ways of replacing ill-formed bytes, and white-space trimming. One
 * table of byte strings goes through the validity check and then each replacement mode, so a row
 * shows how the modes differ on the same input. Decoding at an offset and trimming are tested
 * apart from the table.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/utf8.hpp"

namespace quillmar {
namespace {

TEST(Utf8, WellFormednessAndBothReplacements) {
  const std::string R = "\xEF\xBF\xBD";
  // The bytes E0 9F BF give three replacements byte by byte but one as a whole sequence. The bytes
  // E2 82 cut short give two byte by byte and one in either other mode.
  struct Case {
    std::string in;
    bool valid;
    std::string each_byte, whole_sequence, maximal_subpart;
  };
  const std::vector<Case> cases = {
      {"", true, "", "", ""},
      {"plain ascii, longer than eight", true, "plain ascii, longer than eight", "plain ascii, longer than eight",
       "plain ascii, longer than eight"},
      {"\xC2\x80\xF0\x9F\x98\x80", true, "\xC2\x80\xF0\x9F\x98\x80", "\xC2\x80\xF0\x9F\x98\x80", "\xC2\x80\xF0\x9F\x98\x80"},
      {"\xC0\x80", false, R + R, R + R, R + R},                 // overlong lead
      {"\xE0\x9F\xBF", false, R + R + R, R, R + R + R},         // overlong three-byte form
      {"\xED\xA0\x80", false, R + R + R, R, R + R + R},         // surrogate
      {"\xF4\x90\x80\x80", false, R + R + R + R, R, R + R + R + R},  // past U+10FFFF
      {"a\xE2\x82", false, "a" + R + R, "a" + R, "a" + R},        // cut short
      {"\xE0\x80\x41", false, R + R + "A", R + "A", R + R + "A"},  // continuation, then ASCII
      {"\xFF\x80", false, R + R, R + R, R + R},
      {"abcdefgh\x80", false, "abcdefgh" + R, "abcdefgh" + R, "abcdefgh" + R},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::valid(c.in), c.valid) << c.each_byte;
    EXPECT_EQ(utf8::lossy(as_bytes(c.in)), c.each_byte);
    EXPECT_EQ(utf8::lossy(as_bytes(c.in), utf8::Replace::WholeSequence), c.whole_sequence);
    EXPECT_EQ(utf8::lossy(as_bytes(c.in), utf8::Replace::MaximalSubpart), c.maximal_subpart);
  }
  char32_t cp = 0;
  EXPECT_EQ(utf8::decode(as_bytes("\xE2\x82\xAC"), 0, cp), 3u);
  EXPECT_EQ(cp, U'\u20AC');
  // Offset 1 lands on a continuation byte, which cannot start a character, so the length returned
  // is 0.
  EXPECT_EQ(utf8::decode(as_bytes("\xE2\x82\xAC"), 1, cp), 0u);
}

TEST(Utf8, TrimStopsAtTheFirstIllFormedSequence) {
  EXPECT_EQ(utf8::trim_white_space(" \xE3\x80\x80x y\xC2\xA0\t"), "x y");
  EXPECT_EQ(utf8::trim_white_space("\xC0\xA0x"), "\xC0\xA0x") << "an overlong space is no space";
  EXPECT_EQ(utf8::trim_white_space("x\x80 "), "x\x80");
  EXPECT_EQ(utf8::trim_white_space(" \xE2\x80\xA8 "), "");
}

}  // namespace
}  // namespace quillmar

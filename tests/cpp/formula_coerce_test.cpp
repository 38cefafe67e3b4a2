// The coercions every operator and function leans on.
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "formula/coerce.hpp"

namespace quillmar::formula {
namespace {

Json j(const char* text) { return Json::parse(text); }

// The rows sit on both sides of each switch of notation: 1e20 is written out in full and 1e21 gets
// an exponent, 0.000001 stays plain and 1e-7 does not. Negative zero loses its sign.
TEST(FormulaCoerce, NumbersAreWrittenAsJavaScriptWritesThem) {
  const struct {
    double v;
    const char* text;
  } cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {123, "123"},
      {-1.5, "-1.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {10 * 1.44, "14.399999999999999"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {0.000001, "0.000001"},
      {2.5e-300, "2.5e-300"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(number_to_string(c.v), c.text) << c.text;
}

// Surrounding whitespace and leading zeros are accepted, so " +011e+01\n" is 11 times 10, or 110.
// Blank text is zero, and a number too large or too small still reads, as infinity or zero.
TEST(FormulaCoerce, StringsReadAsNumbersOnlyWhenWellFormed) {
  const struct {
    const char* text;
    std::optional<double> v;
  } cases[] = {
      {"", 0.0},           {"  ", 0.0},          {"12", 12},           {" +011e+01\n", 110},
      {" -011e-01\n", -1.1}, {"01e01", 10},      {".5", 0.5},          {"5.", 5},
      {"1e400", HUGE_VAL}, {"1e-400", 0.0},      {"0x11", std::nullopt}, {"0b11", std::nullopt},
      {"0o11", std::nullopt}, {"12a", std::nullopt}, {"$123.00", std::nullopt}, {"1e", std::nullopt},
      {".", std::nullopt}, {"+", std::nullopt},  {"Infinity", std::nullopt}, {"NaN", std::nullopt},
      {"1 2", std::nullopt}, {"--1", std::nullopt},
  };
  // Comparing optionals keeps "reads as zero" apart from "is not a number".
  for (const auto& c : cases) EXPECT_EQ(parse_number_text(c.text), c.v) << '"' << c.text << '"';
}

TEST(FormulaCoerce, ConversionsFollowTheTable) {
  EXPECT_EQ(*to_number(j("true")), 1);
  EXPECT_EQ(*to_number(j("null")), 0);
  EXPECT_EQ(to_number(j("[1]")).error().kind, ErrorKind::Type);
  EXPECT_EQ(to_number(j("{}")).error().kind, ErrorKind::Type);
  EXPECT_EQ(to_number(j("\"x\"")).error().kind, ErrorKind::Type);
  // Truncation goes toward zero; rounding down would give -3.
  EXPECT_EQ(*to_integer(j("-2.9")), -2);
  EXPECT_EQ(*to_string(j("null")), "");
  EXPECT_EQ(*to_string(j("false")), "false");
  EXPECT_EQ(*to_string(j("99.0")), "99");
  // This is 2^64 - 1, which no double holds. The nearest double is 2^64, and its shortest digits
  // are the ones expected here.
  EXPECT_EQ(*to_string(j("18446744073709551615")), "18446744073709552000");
  EXPECT_EQ(to_string(j("[]")).error().kind, ErrorKind::Type);
  // A scalar is wrapped in a one-element array, but null is refused.
  EXPECT_EQ(*to_array(j("3")), j("[3]"));
  EXPECT_EQ(to_array(j("null")).error().kind, ErrorKind::Type);
  EXPECT_EQ(make_number(2.0), Json(2));
  EXPECT_TRUE(make_number(2.0).is_number_integer());
  EXPECT_TRUE(make_number(-0.0).is_number_integer());
  // 2^53 + 2 is a whole number, yet it stays floating because it lies past the range where doubles
  // hold every integer.
  EXPECT_TRUE(make_number(9007199254740994.0).is_number_float());
  EXPECT_TRUE(make_number(0.5).is_number_float());
}

TEST(FormulaCoerce, TruthinessAndEquality) {
  for (const char* falsy : {"false", "null", "0", "0.0", "\"\"", "[]", "{}"}) EXPECT_FALSE(truthy(j(falsy))) << falsy;
  // A non-empty string is true whatever it says, and a container counts by its size, not by its
  // contents.
  for (const char* t : {"true", "-1", "\"0\"", "\" \"", "[0]", "{\"a\":null}"}) EXPECT_TRUE(truthy(j(t))) << t;
  EXPECT_TRUE(equal(j("1"), j("1.0")));
  EXPECT_FALSE(equal(j("1"), j("\"1\"")));
  EXPECT_FALSE(equal(j("null"), j("false")));
  EXPECT_TRUE(equal(j(R"({"a":[1,{"b":2}],"c":3})"), j(R"({"c":3.0,"a":[1,{"b":2}]})")));
  // A member holding null is not the same as a missing member.
  EXPECT_FALSE(equal(j(R"({"a":1})"), j(R"({"a":1,"b":null})")));
  EXPECT_FALSE(equal(j("[1,2]"), j("[2,1]")));
}

// With one string and one number the string is read as a number, so "124" is above 123. An operand
// that cannot be read makes the result false, even for [1] <= [1].
TEST(FormulaCoerce, OrderingCoercesMixedOperandsAndFailsClosed) {
  const struct {
    const char* a;
    Ordering op;
    const char* b;
    bool result;
  } cases[] = {
      {"123", Ordering::Less, "\"124\"", true},
      {"\"23\"", Ordering::Greater, "111", false},
      {"\"char\"", Ordering::Less, "\"bar\"", false},
      {"\"10\"", Ordering::Less, "\"9\"", true},  // two strings compare as text
      {"false", Ordering::Less, "\"1\"", true},
      {"null", Ordering::GreaterEqual, "0", true},
      {"{\"a\":12}", Ordering::Less, "12", false},
      {"\"12a\"", Ordering::Less, "13", false},
      {"[1]", Ordering::LessEqual, "[1]", false},
      {"\"\\u00e9\"", Ordering::Greater, "\"z\"", true},  // code points, not bytes as signed chars
  };
  for (const auto& c : cases) EXPECT_EQ(ordered(c.op, j(c.a), j(c.b)), c.result) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace quillmar::formula

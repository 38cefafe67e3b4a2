/*
 * Checks JSON text in both directions: what the two parsers accept, refuse and build, and what the
 * writers produce. Many tests run a table of cases, each naming its own input in the failure
 * output. parse_json is held to exact messages with positions, parse_json_document to an error
 * kind, a node budget and a choice about repeated members. The writers are checked against literal
 * text, against the separate size count and by reading their output back. Helpers in the unnamed
 * namespaces generate large or nested texts whose node and member counts are known, so limits can
 * be hit exactly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <type_traits>

#include "allocation_count.hpp"
#include "common/json_input.hpp"
#include "common/json_reader.hpp"
#include "common/json_writer.hpp"
#include "key_sequences.hpp"

using namespace quillmar;

namespace {

// Gives back the display text of the error, or "accepted" when the text parses, so a case that is
// wrongly let through fails with a readable mismatch instead of touching error() on a success.
std::string refusal(std::string_view text) {
  auto r = parse_json(text);
  if (r.ok()) return "accepted";
  return r.error().display();
}

struct RefusalCase {
  std::string text;
  std::string message;
};

// Linear work in the members of one object, as far as allocations show it:
// for each member its slot, its index entry and a share of the regrown
// arrays. An index rebuilt, or the members copied, for each new member would
// grow with the square of the count instead.
template <typename Parse>
void expect_allocations_linear_in_members(Parse parses) {
  // Two sizes are needed because one count cannot tell a large constant from square growth. The
  // bounds are 2,064 allocations and 577,536 bytes for 1,000 members, 16,064 and 4,161,536 for
  // 8,000.
  for (const std::size_t members : {1000u, 8000u}) {
    std::string text = "{";
    for (std::size_t k = 0; k < members; ++k) text += (k ? ",\"" : "\"") + std::to_string(k) + "\":0";
    text += "}";
    // Counting starts after the text is built, so the growth of the input string is not charged to
    // the parser.
    const quillmar::testing::AllocationCount count;
    // A failed ASSERT returns from this helper only; the calling test goes on.
    ASSERT_TRUE(parses(text)) << members;
    // The figures are taken before the checks, so nothing the checks allocate can enter them.
    const auto made = count.so_far();
    EXPECT_LE(made.allocations, 2 * members + 64) << members << " members, " << made.bytes << " bytes";
    EXPECT_LE(made.bytes, 512 * members + 65536) << members << " members, " << made.allocations << " allocations";
  }
}

}  // namespace

TEST(JsonReader, RefusesWithReasonAndPosition) {
  const RefusalCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},  // no byte order mark
      {"x", "expected value at line 1 column 1"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\":}", "expected value at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 5"},  // encoded surrogate
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12x4\"", "invalid escape at line 1 column 6"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"\\", "EOF while parsing a string at line 1 column 2"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"1e99999999999", "number out of range at line 1 column 12"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[1]\n x", "trailing characters at line 2 column 2"},
      {"{\n\"a\":\n  tx}", "expected ident at line 3 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.text), c.message) << c.text;
}

TEST(JsonReader, NestingBudgetAllows127Levels) {
  // The deepest text that is accepted; one more bracket is refused at the bracket that opens level
  // 128, before any closing one is read.
  const std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse_json(ok).ok());
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(refusal(deep), "recursion limit exceeded at line 1 column 128");
  // Objects and arrays share one budget, and the budget is given back on close.
  std::string mixed;
  // Each round opens two levels with six bytes, so level 128 is the 64th '[' and stands at column
  // 64 * 6 = 384.
  for (int k = 0; k < 64; ++k) mixed += "{\"a\":[";
  std::string close;
  for (int k = 0; k < 64; ++k) close += "]}";
  EXPECT_EQ(refusal(mixed + close), "recursion limit exceeded at line 1 column 384");
  // Both inner runs reach level 1 + 126 = 127. If closing a bracket did not give its level back,
  // the second run would start with the budget already spent.
  EXPECT_TRUE(parse_json("[" + std::string(126, '[') + std::string(126, ']') + "," + std::string(126, '[') +
                         std::string(126, ']') + "]")
                  .ok());
}

TEST(JsonReader, NumbersKeepTheirKind) {
  // The kinds change exactly at the 64-bit edges: 18446744073709551615 is the largest unsigned
  // value and -9223372036854775808 the smallest signed one, and one step beyond either falls back
  // to a double. A "-0" is read as a double too, since an integer has no negative zero.
  struct Case {
    const char* text;
    Json::value_t kind;
  } cases[] = {
      {"0", Json::value_t::number_unsigned},
      {"18446744073709551615", Json::value_t::number_unsigned},
      {"18446744073709551616", Json::value_t::number_float},
      {"-1", Json::value_t::number_integer},
      {"-9223372036854775808", Json::value_t::number_integer},
      {"-9223372036854775809", Json::value_t::number_float},
      {"-0", Json::value_t::number_float},
      {"1.0", Json::value_t::number_float},
      {"1e2", Json::value_t::number_float},
  };
  for (const auto& c : cases) {
    auto v = parse_json(c.text);
    // Stops the test here because the next line looks into the value, which exists only after a
    // successful parse.
    ASSERT_TRUE(v.ok()) << c.text;
    EXPECT_EQ(v->type(), c.kind) << c.text;
  }
  EXPECT_EQ(parse_json("18446744073709551615")->get<std::uint64_t>(), 18446744073709551615ull);
  EXPECT_EQ(parse_json("-9223372036854775808")->get<std::int64_t>(), INT64_MIN);
  // The sign bit is tested because -0.0 == 0.0 holds, so a plain comparison would not notice a
  // lost sign.
  EXPECT_TRUE(std::signbit(parse_json("-0")->get<double>()));
  EXPECT_EQ(parse_json("0.1")->get<double>(), 0.1);
  EXPECT_EQ(parse_json("123456789.123456789e-3")->get<double>(), 123456.789123456789);
  // A number too small for a double reads as zero, whereas one too large, such as 1e400, is
  // refused.
  EXPECT_EQ(parse_json("1e-400")->get<double>(), 0.0);
  EXPECT_EQ(parse_json("4.9406564584124654e-324")->get<double>(), 4.9406564584124654e-324);
  // With a zero mantissa the size of the exponent does not matter, so this is no range error
  // although 1e99999999999 is one.
  EXPECT_EQ(parse_json("0e99999999999")->get<double>(), 0.0);
  // A thousand-digit mantissa still reads to the nearest double.
  EXPECT_EQ(parse_json("1" + std::string(1000, '0') + "e-1000")->get<double>(), 1.0);
}

TEST(JsonReader, StringsAndObjects) {
  auto s = parse_json("\"a\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\ud83d\\ude00\"");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->get<std::string>(), "a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80");
  // A repeated member keeps its first place and takes the last value.
  auto o = parse_json(R"({"a":1,"b":2,"a":{"x":[true,null]}})");
  ASSERT_TRUE(o.ok());
  ASSERT_EQ(o->size(), 2u);
  EXPECT_EQ(o->begin().key(), "a");
  EXPECT_EQ((*o)["a"], Json::parse(R"({"x":[true,null]})"));
  // The written text also shows the order: "a" stays in front of "b" although its final value came
  // last.
  EXPECT_EQ(json_to_compact(*o).value(), R"({"a":{"x":[true,null]},"b":2})");
}

TEST(JsonReader, ManyMembersReadInLinearTime) {
  std::string text = "{";
  for (int k = 0; k < 200000; ++k) text += (k ? ",\"" : "\"") + std::to_string(k) + "\":1";
  // Repeats the first, the last and an inner name after all 200,000 are in place, so a lookup must
  // find old members at both ends and in the middle without adding any.
  text += ",\"0\":2,\"199999\":3,\"20\":4}";
  // The allocation check builds its own smaller texts; the large one here is for order and values.
  expect_allocations_linear_in_members([](std::string_view t) { return parse_json(t).ok(); });
  auto v = parse_json(text);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->size(), 200000u);
  EXPECT_EQ(v->begin().value(), 2);
  // Views the object as its underlying sequence, so that places can be checked by index and not
  // just by name.
  const auto& members = static_cast<const Json::object_t::Container&>(v->get_ref<const Json::object_t&>());
  EXPECT_EQ(members.back().first, "199999");
  EXPECT_EQ(members.back().second, 3);
  EXPECT_EQ(members[20].first, "20");
  EXPECT_EQ(members[20].second, 4);
}

TEST(JsonWriter, CompactEscapingAndNumbers) {
  Json v = Json::object();
  v["s"] = std::string("q\"b\\n\nc\x01\x1f\x7f\b\f\r\t \xC3\xA9/");
  // JSON has no NaN or infinity, so both are written as null. Whole doubles keep a ".0", which
  // lets them read back as doubles and not as integers.
  v["n"] = Json::array({Json(std::uint64_t{18446744073709551615ull}), Json(std::int64_t{-5}), Json(1.0),
                        Json(-0.0), Json(std::nan("")), Json(INFINITY)});
  v["z"] = nullptr;
  v["e"] = Json::object();
  v["a"] = Json::array();
  EXPECT_EQ(json_to_compact(v).value(),
            "{\"s\":\"q\\\"b\\\\n\\nc\\u0001\\u001f\x7f\\b\\f\\r\\t \xC3\xA9/\","
            "\"n\":[18446744073709551615,-5,1.0,-0.0,null,null],\"z\":null,\"e\":{},\"a\":[]}");
}

TEST(JsonWriter, FloatsInShortestForm) {
  // The pairs stand on both sides of each change of notation: 1e-5 is still written out and 1e-6
  // is not, 1e15 is written out and 1e16 is not.
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},           {1.5, "1.5"},       {0.1, "0.1"},
      {123.456, "123.456"},   {0.0001, "0.0001"}, {0.00001, "0.00001"},
      {1e-6, "1e-6"},         {1e-7, "1e-7"},     {1.5e-7, "1.5e-7"},
      {1e15, "1000000000000000.0"},               {1e16, "1e16"},
      {1e20, "1e20"},         {1.8446744073709552e19, "1.8446744073709552e19"},
      {-2.5e300, "-2.5e300"}, {5e-324, "5e-324"}, {1.7976931348623157e308, "1.7976931348623157e308"},
      {123456789012345.6, "123456789012345.6"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_f64_shortest(c.v), c.text) << c.text;
}

TEST(JsonWriter, PrettyForm) {
  auto v = parse_json(R"({"telemetry_enabled":true,"a":[1,{"b":[]}],"c":{}})");
  ASSERT_TRUE(v.ok());
  // Two spaces for each level and one element to a line, except that empty arrays and objects stay
  // closed on one line.
  EXPECT_EQ(json_to_pretty(*v).value(),
            "{\n  \"telemetry_enabled\": true,\n  \"a\": [\n    1,\n    {\n      \"b\": []\n    }\n  ],\n"
            "  \"c\": {}\n}");
}

TEST(JsonWriter, RefusesWhatIsNotJson) {
  EXPECT_EQ(json_to_compact(Json(std::string("\xFF"))).error().message, kJsonInvalidUtf8);
  // Names are checked like values. The bytes C0 80 are an overlong form of U+0000, which UTF-8
  // forbids.
  EXPECT_EQ(json_to_compact(Json::object({{std::string("k\xC0\x80"), 1}})).error().message, kJsonInvalidUtf8);
  EXPECT_EQ(json_to_compact(Json::binary({1, 2})).error().message, kJsonBinaryValue);
}

TEST(JsonWriter, FragmentIsWrittenVerbatimAndCountedOnlyByTheCompactWriter) {
  const std::string text = R"({"a":[1,"x\u0001"],"b":null})";
  Json tree = Json::object();
  tree["k"] = json_fragment(text);
  tree["l"] = Json::array({json_fragment("[]"), 2});
  const std::string expected = R"({"k":)" + text + R"(,"l":[[],2]})";
  EXPECT_EQ(json_to_compact(tree).value(), expected);
  std::string appended = "<";
  // Appending must leave what the string already holds, here the "<", in front of the new text.
  ASSERT_TRUE(append_json_compact(appended, tree).ok());
  EXPECT_EQ(appended, "<" + expected);
  EXPECT_EQ(json_compact_size(tree), expected.size());
  EXPECT_EQ(json_fragment_text(tree["k"]), text);
  // Only the fragment's own subtype is one; the pretty writer takes none.
  EXPECT_EQ(json_to_pretty(tree).error().message, kJsonBinaryValue);
  // None of these is a fragment, though three of them hold the bytes "[]". The string and the
  // array are ordinary values, so just the two binary ones must be refused by the compact writer.
  for (const Json& other : {Json::binary({'[', ']'}), Json::binary({'[', ']'}, 0x70), Json("[]"), Json::array()}) {
    EXPECT_FALSE(json_fragment_text(other)) << other;
    if (other.is_binary()) { EXPECT_EQ(json_to_compact(other).error().message, kJsonBinaryValue); }
  }
}

TEST(JsonWriter, RoundTripsThroughReader) {
  const char* texts[] = {
      R"({"a":[1,-2,3.25,"x\u0000y",{"":null}],"b":false,"c":1e300})",
      R"([[],{},"\u001f\"\\",18446744073709551615,-9223372036854775808])",
  };
  for (const char* t : texts) {
    auto v = parse_json(t);
    ASSERT_TRUE(v.ok()) << t;
    auto text = json_to_compact(*v);
    ASSERT_TRUE(text.ok());
    // Compares trees and not texts, since the writer may spell a value differently from the
    // source.
    EXPECT_EQ(parse_json(*text).value(), *v) << t;
  }
}

TEST(JsonWriter, CompactSizeIsTheWrittenLengthAndStopsPastItsLimit) {
  Json escaped = Json::object();
  // The name holds a control byte as well, so the size count has to allow for escapes in names and
  // not only in values.
  escaped["s\x01"] = std::string("q\"b\\n\nc\x01\x1f\x7f\b\f\r\t \xC3\xA9/");
  escaped["n"] = Json::array({Json(std::uint64_t{18446744073709551615ull}), Json(std::int64_t{-5}),
                              Json(std::int64_t{INT64_MIN}), Json(std::uint64_t{0}), Json(1.0), Json(-2.5e300),
                              Json(std::nan("")), Json(true), Json(false), nullptr});
  escaped["e"] = Json::array({Json::object(), Json::array(), Json::array({Json::object({{"", nullptr}})})});
  // A thousand 0x01 bytes become six characters each, 6,002 with the quotes, so a count based on
  // the unescaped length would be far off.
  std::vector<Json> values{escaped, Json(std::string(1000, '\x01')), Json::object(), Json(7),
                           Json("a plain start of some length, then \"\\\x01\xC3\xA9 and plain again")};
  for (const char* t : {R"({"a":[1,-2,3.25,"x\u0000y",{"":null}],"b":false,"c":1e300})",
                        R"([[],{},"\u001f\"\\",18446744073709551615,-9223372036854775808])"})
    values.push_back(parse_json(t).value());
  for (const Json& v : values) {
    const std::uint64_t written = json_to_compact(v).value().size();
    EXPECT_EQ(json_compact_size(v), written) << json_to_compact(v).value();
    // A limit equal to the length is not exceeded, so the exact size must still come back.
    EXPECT_EQ(json_compact_size(v, written), written);
    // The value 7 is one byte long and would give a limit of 0, which is left out here.
    if (written > 1) {
      // Past its limit the count may stop early, so the result is only required to be above the
      // limit, not to be the full size.
      EXPECT_GT(json_compact_size(v, written - 1), written - 1);
    }
  }
}

// Members must move when an object grows: a copying member deep-copies every
// earlier subtree on each growth.
static_assert(std::is_nothrow_move_constructible_v<Json::object_t::value_type>);

TEST(JsonObject, KeepsInsertionOrderThroughSetsErasesAndGrowth) {
  Json o = Json::object();
  o["z"] = 1;
  o["a"] = Json::array({1, 2});
  o["m"] = "x";
  o["z"] = Json::object({{"deep", Json::array({"kept"})}});  // keeps its first place
  // A hundred more members make the storage grow several times; the earlier ones must come through
  // with their order and nested values intact.
  for (int i = 0; i < 100; ++i) o["k" + std::to_string(i)] = i;
  EXPECT_EQ(o.erase("a"), 1u);
  EXPECT_EQ(o.erase("absent"), 0u);
  // The first 42 characters end just after the name "k1", enough to show "z" in its first place,
  // "a" gone and the new names following "m".
  EXPECT_EQ(json_to_compact(o).value().substr(0, 42), R"({"z":{"deep":["kept"]},"m":"x","k0":0,"k1")");
  // Three named members and 100 numbered ones, less the erased "a".
  EXPECT_EQ(o.size(), 102u);
  EXPECT_EQ(o.at("k99"), 99);
  EXPECT_THROW((void)o.at("a"), Json::out_of_range);
  EXPECT_TRUE(o.contains("m"));
  EXPECT_EQ(o.count("a"), 0u);
  // The copy must be independent: erasing the first member of the original below must not change
  // it.
  Json copy = o;
  EXPECT_EQ(copy, o);
  o.erase(o.begin());
  EXPECT_EQ(o.begin().key(), "m");
  EXPECT_NE(copy, o);
}

TEST(JsonWriter, StringsPlainEscapedAndRefused) {
  struct Case {
    std::string text;
    const char* want;  // null: refused
  } cases[] = {
      {"", "\"\""},
      {"plain ascii ~\x7f", "\"plain ascii ~\x7f\""},
      {"ends in a quote\"", "\"ends in a quote\\\"\""},
      {"\\", "\"\\\\\""},
      {"tab\tafter", "\"tab\\tafter\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"plain then bad \xFF", nullptr},
      {"plain then cut \xC3", nullptr},
  };
  for (const auto& c : cases) {
    // Starts non-empty to show that the string is appended to and not replaced.
    std::string out = "x";
    auto st = append_json_string(out, c.text);
    // For a refused text only the status is checked; what was left in the output is not.
    if (!c.want) {
      EXPECT_FALSE(st.ok()) << c.text;
      continue;
    }
    ASSERT_TRUE(st.ok()) << c.text;
    EXPECT_EQ(out, std::string("x") + c.want);
  }
}

// Texts are scanned several bytes at a time: a byte that needs escaping is
// found wherever it stands, the edges of each group of bytes included.
TEST(JsonWriter, EveryByteThatNeedsEscapingIsFoundAtEveryPlace) {
  auto escaped = [](unsigned char c) -> std::string {
    switch (c) {
      case '"': return "\\\"";
      case '\\': return "\\\\";
      case '\n': return "\\n";
      case '\t': return "\\t";
      default: break;
    }
    if (c >= 0x20) return std::string(1, static_cast<char>(c));
    static constexpr char kHex[] = "0123456789abcdef";
    return std::string("\\u00") + kHex[c >> 4] + kHex[c & 0xF];
  };
  // Takes both sides of the control range (0x1F and 0x20), the quote, the backslash and the top of
  // ASCII, where nothing is escaped.
  for (unsigned char c : {0x00, 0x01, 0x0A, 0x09, 0x1F, 0x20, 0x22, 0x5C, 0x7E, 0x7F}) {
    for (std::size_t at = 0; at < 19; ++at) {
      // The other 18 bytes are plain, so the output is the same text with one place changed,
      // whatever that place is.
      std::string text(19, 'a');
      text[at] = static_cast<char>(c);
      std::string out;
      ASSERT_TRUE(append_json_string(out, text).ok()) << int(c) << " at " << at;
      EXPECT_EQ(out, "\"" + std::string(at, 'a') + escaped(c) + std::string(18 - at, 'a') + "\"")
          << int(c) << " at " << at;
    }
  }
  // Stops at 16 because the pair needs two of the 18 bytes.
  for (std::size_t at = 0; at + 1 < 18; ++at) {
    std::string text(18, 'a');
    text[at] = '\xC3';  // é, then the same lead byte with nothing after it
    text[at + 1] = '\xA9';
    std::string out;
    ASSERT_TRUE(append_json_string(out, text).ok());
    EXPECT_EQ(out, "\"" + text + "\"");
    text[at + 1] = 'a';
    // The output still holds the text of the call before, which does no harm as only the refusal
    // is looked at.
    EXPECT_FALSE(append_json_string(out, text).ok()) << at;
  }
}

namespace {

// An array of count zeros is 1 + count nodes, so zeros(kMax - 1) meets the budget exactly.
std::string zeros(std::uint64_t count) {
  std::string text = "[";
  for (std::uint64_t k = 0; k < count; ++k) text += k ? ",0" : "0";
  return text + "]";
}

// An object of `count` members whose values are zeros: 1 + 2 * count nodes.
std::string zero_members(std::uint64_t count) {
  std::string text = "{";
  for (std::uint64_t k = 0; k < count; ++k) text += (k ? ",\"" : "\"") + std::to_string(k) + "\":0";
  return text + "}";
}

std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

}  // namespace

TEST(JsonDocument, NodeBudgetCountsValuesAndKeysAndStopsTheParse) {
  constexpr std::uint64_t kMax = MAX_JSON_NODES;
  // Objects cost a node for each name and each value: kMax / 2 members make kMax + 1 nodes, which
  // relies on kMax being even. In the repeated case the object, two names, the array with its kMax
  // - 4 zeros and the last 0 add up to kMax + 1; one zero fewer fits.
  struct Case {
    const char* name;
    std::string text;
    bool over;
  } cases[] = {
      {"array at the budget", zeros(kMax - 1), false},
      {"array one past", zeros(kMax), true},
      {"object one under", zero_members(kMax / 2 - 1), false},
      {"object one past", zero_members(kMax / 2), true},
      // Every value read counts, also one a repeated key replaces.
      {"repeated key", "{\"a\":" + zeros(kMax - 4) + ",\"a\":0}", true},
      {"repeated key under", "{\"a\":" + zeros(kMax - 5) + ",\"a\":0}", false},
      // The parse stops at the budget: what follows is never read.
      {"malformed past the budget", zeros(kMax) + " ]", true},
  };
  for (const auto& c : cases) {
    // Repeats are allowed here so that the cases with a repeated key are decided by the budget
    // alone.
    auto doc = parse_json_document(c.text, RepeatedMembers::LastWins);
    if (c.over) {
      ASSERT_FALSE(doc.ok()) << c.name;
      EXPECT_EQ(doc.error(), JsonInputError::NodeBudgetExceeded) << c.name;
    } else {
      EXPECT_TRUE(doc.ok()) << c.name;
    }
  }
}

TEST(JsonDocument, NestingBoundAndMalformedTexts) {
  std::string mixed;
  for (int k = 0; k < 64; ++k) mixed += "{\"a\":[";
  for (int k = 0; k < 64; ++k) mixed += "]}";
  // Nesting that is too deep has no error kind of its own: 128 levels, of arrays alone or mixed
  // with objects, count as malformed like broken syntax, bad UTF-8 and numbers out of range.
  const std::string cases[] = {
      nested(128), mixed,       "",    " ",    "[1,", "[1,]", "{\"a\" 1}", "{1:2}",
      "\"\xFF\"",  "\"a\x01\"", "1 2", "[] x", "nul", "01",   "1e999",     "{\"a\":1}{}",
  };
  for (const auto& text : cases) {
    auto doc = parse_json_document(text);
    ASSERT_FALSE(doc.ok()) << text;
    EXPECT_EQ(doc.error(), JsonInputError::Malformed) << text;
  }
  EXPECT_TRUE(parse_json_document(nested(127)).ok());
  // Brackets inside strings open nothing; closed levels are given back.
  EXPECT_TRUE(parse_json_document("[\"" + std::string(200, '[') + "\"]").ok());
  EXPECT_TRUE(parse_json_document("[" + nested(126) + "," + nested(126) + "]").ok());
}

TEST(JsonDocument, BuildsWhatTheLibraryParserBuilds) {
  std::string many = "{";
  // Names run from k0 to k24, so the last 15 of the 40 rounds repeat k0 to k14. The line below
  // then replaces k3 a second time and adds k30, which leaves 26 members.
  for (int k = 0; k < 40; ++k) many += "\"k" + std::to_string(k % 25) + "\":" + std::to_string(k) + ",";
  many += "\"k3\":{\"x\":[1,{\"k3\":2,\"k3\":[]}]},\"k30\":null}";
  const std::string texts[] = {
      "0",
      "-0",
      "-1",
      "18446744073709551615",
      "18446744073709551616",
      "-9223372036854775809",
      "1.5e-7",
      "true",
      "null",
      "\"\\u00e9\\ud83d\\ude00\\n\"",
      "[]",
      "{}",
      " [ 1 , { } ] ",
      R"({"a":1,"b":2,"a":{"x":[true,null]}})",
      R"({"a":{"b":[1,2]},"a":3,"c":{"c":{"c":{}}},"c":[{"a":1,"a":2}]})",
      many,
  };
  for (const auto& text : texts) {
    auto doc = parse_json_document(text, RepeatedMembers::LastWins);
    ASSERT_TRUE(doc.ok()) << text;
    const Json want = Json::parse(text);
    EXPECT_EQ(*doc, want) << text;
    // The dumps compare spelling and member order. The type is checked as well because the library
    // lets numbers of different kinds compare equal.
    EXPECT_EQ(doc->dump(), want.dump()) << text;
    EXPECT_EQ(doc->type(), want.type()) << text;
  }
}

TEST(JsonDocument, ManyMembersBuiltInLinearTime) {
  std::string text = zero_members(400000);
  // Takes off the closing brace so that three repeated names can follow. With them the text has 1
  // + 2 * 400,003 = 800,007 nodes, which the node budget must leave room for.
  text.pop_back();
  text += ",\"0\":2,\"399999\":3,\"20\":4}";
  // Runs with the default handling, so the check for repeated names has to stay linear too; the
  // texts it builds have none.
  expect_allocations_linear_in_members([](std::string_view t) { return parse_json_document(t).ok(); });
  auto doc = parse_json_document(text, RepeatedMembers::LastWins);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->size(), 400000u);
  const auto& members = static_cast<const Json::object_t::Container&>(doc->get_ref<const Json::object_t&>());
  EXPECT_EQ(members.front().second, 2);
  EXPECT_EQ(members.back().first, "399999");
  EXPECT_EQ(members.back().second, 3);
  EXPECT_EQ(members[20].first, "20");
  EXPECT_EQ(members[20].second, 4);
}

namespace {

// {"name":i,...} for the names in order.
std::string object_text(const std::vector<std::string>& keys) {
  std::string text = "{";
  // Names go through dump() so that any character needing an escape still gives valid JSON. The
  // values are the positions in the list.
  for (std::size_t i = 0; i < keys.size(); ++i) text += (i ? "," : "") + Json(keys[i]).dump() + ":" + std::to_string(i);
  return text + "}";
}

// Objects past the scan inside one another, each with repeats before and
// after its inner object, the inner one also under a repeated name.
std::string nested_objects(int depth) {
  std::string text = "{";
  // Forty entries share 23 names, so entries 23 to 39 repeat names 0 to 16. Name 5 comes at
  // entries 5 and 28, and both hold an inner object, so each level doubles the count: depth 6
  // gives 127 objects.
  for (int k = 0; k < 40; ++k) {
    text += "\"" + std::to_string(k % 23) + "\":";
    text += (depth > 0 && k % 23 == 5) ? nested_objects(depth - 1) : std::to_string(k);
    text += k < 39 ? "," : "}";
  }
  return text;
}

}  // namespace

TEST(JsonObjectBuilder, RepeatedKeyKeepsFirstPlaceAndTakesLastValue) {
  auto cases = key_sequences::small_cases();
  cases.push_back({"many", key_sequences::many(6000)});
  for (const auto& c : cases) {
    const std::string want = key_sequences::assigned_object(c.keys).dump();
    Json built = Json::object();
    JsonObjectBuilder members(built);
    // Using the position as value shows which write won: the names a, b, a must give
    // {"a":2,"b":1}. The parsed text carries the same numbers, so one expected dump serves all
    // three ways of building.
    for (std::size_t i = 0; i < c.keys.size(); ++i) members.set(c.keys[i], i);
    EXPECT_EQ(built.dump(), want) << c.name;
    // The reader and the document parse build their objects the same way.
    const std::string text = object_text(c.keys);
    auto read = parse_json(text);
    ASSERT_TRUE(read.ok()) << c.name;
    EXPECT_EQ(read->dump(), want) << c.name;
    auto doc = parse_json_document(text, RepeatedMembers::LastWins);
    ASSERT_TRUE(doc.ok()) << c.name;
    EXPECT_EQ(doc->dump(), want) << c.name;
  }
}

TEST(JsonObjectBuilder, NestedLargeObjectsReadAsTheLibraryParserReadsThem) {
  const std::string text = nested_objects(6);
  const std::string want = Json::parse(text).dump();
  auto read = parse_json(text);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->dump(), want);
  auto doc = parse_json_document(text, RepeatedMembers::LastWins);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->dump(), want);
  // Refusing repeated members refuses the same text.
  auto refused = parse_json_document(text);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), JsonInputError::Malformed);
}

TEST(JsonDocument, RepeatedMembersAreRefusedAtAnyDepth) {
  // The case with 40 members gets "39" put in front, so the repeat shows up only at the last of 41
  // members. Equal values do not excuse a repeat, and names count as the same only within one
  // object and with the same case.
  struct Case {
    const char* name;
    std::string text;
    bool repeated;
  } cases[] = {
      {"top level", R"({"a":1,"b":2,"a":1})", true},
      {"inside an array", R"([{"x":{"a":1,"a":1}}])", true},
      {"names alike but for case", R"({"a":1,"A":1})", false},
      {"one name in two objects", R"({"a":{"a":1},"b":{"a":1}})", false},
      {"a name past the scan", zero_members(40).insert(1, "\"39\":0,"), true},
      {"many names, none twice", zero_members(40), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = parse_json_document(c.text);
    EXPECT_EQ(doc.ok(), !c.repeated);
    if (!doc.ok()) { EXPECT_EQ(doc.error(), JsonInputError::Malformed); }
    // Each text parses once repeats are allowed, which shows that the repeat was the sole ground
    // for refusal above.
    EXPECT_TRUE(parse_json_document(c.text, RepeatedMembers::LastWins).ok());
  }
}

/*
 * Feeds hand-written octets to the DER element reader, the object identifier and time parsers and
 * the calendar arithmetic, and compares the results with values worked out by hand. The element
 * tests drive one reader over a buffer and check both the parsed element and the position left
 * behind. The rule sets at the top stand beside the library's lenient and strict ones, so that one
 * table can show where the five differ. The remaining tests call plain functions on literals.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/civil.hpp"
#include "common/der.hpp"
#include "common/rfc3339.hpp"

namespace quillmar {
namespace {

using Octets = std::vector<std::uint8_t>;

// The first number bounds the octets a long-form length may use, so 0 leaves the short form alone;
// the table below has five length octets passing under 8 and failing under 4. The fourth, where
// given, is an exclusive bound on the content length.
constexpr der::Rules kShortOnly{0, false, false};
constexpr der::Rules kEightOctets{8, false, true};
constexpr der::Rules kLimited{4, true, false, 0x100};

TEST(DerReader, EachCallerKeepsItsOwnAcceptance) {
  struct Case {
    const char* name;
    Octets in;
    bool lenient, strict, short_only, eight, limited;
  };
  const std::vector<Case> cases = {
      {"short form", {0x04, 0x01, 0xAA}, true, true, true, true, true},
      {"empty content", {0x05, 0x00}, true, true, true, true, true},
      {"long form below 128", {0x04, 0x81, 0x01, 0xAA}, true, false, false, true, false},
      {"leading zero length octet", {0x04, 0x82, 0x00, 0x01, 0xAA}, true, false, false, true, false},
      {"indefinite length", {0x30, 0x80, 0x00, 0x00}, false, false, false, false, false},
      {"five length octets", {0x04, 0x85, 0, 0, 0, 0, 1, 0xAA}, false, false, false, true, false},
      {"nine length octets", {0x04, 0x89, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xAA}, false, false, false, false, false},
      {"high tag number octet", {0x1F, 0x01, 0xAA}, false, false, false, true, false},
      {"content past the end", {0x04, 0x02, 0xAA}, false, false, false, false, false},
      {"no length octet", {0x04}, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    // Both arrays follow the order of the flags in Case; a new rule set needs a flag, a place at
    // the same index in each array and a larger loop bound.
    const bool want[] = {c.lenient, c.strict, c.short_only, c.eight, c.limited};
    const der::Rules rules[] = {der::kLenient, der::kStrict, kShortOnly, kEightOctets, kLimited};
    for (std::size_t i = 0; i < 5; ++i) {
      ByteReader r(c.in);
      der::Tlv t;
      const bool ok = der::read_tlv(r, t, rules[i]);
      EXPECT_EQ(ok, want[i]) << c.name << " rules " << i;
      EXPECT_EQ(r.position(), ok ? t.whole.size() : 0u) << c.name << ": a refused read leaves the reader";
      if (ok) {
        EXPECT_EQ(t.content.size(), c.in[0] == 0x05 ? 0u : 1u) << c.name;
      }
    }
  }
  // The length bound refuses at and above its value, after the length is read.
  Octets big{0x04, 0x82, 0x01, 0x00};
  big.resize(4 + 0x100);
  der::Tlv t;
  ByteReader r(big);
  // The length octets 0x01 0x00 declare 256, which meets the bound of 0x100 and is refused. The
  // position stays at 0, so the strict read on the next line starts over with the same reader.
  EXPECT_FALSE(der::read_tlv(r, t, kLimited));
  EXPECT_TRUE(der::read_tlv(r, t, der::kStrict));
}

TEST(DerReader, TaggedReadAndSingleElement) {
  const Octets two{0x02, 0x01, 0x05, 0x04, 0x00};
  ByteReader r(two);
  der::Tlv t;
  EXPECT_FALSE(der::read_tagged(r, der::kTagSequence, t, der::kStrict));
  EXPECT_EQ(r.position(), 0u);
  ASSERT_TRUE(der::read_tagged(r, der::kTagInteger, t, der::kStrict));
  EXPECT_EQ(t.whole.size(), 3u);
  EXPECT_FALSE(der::read_single(two, t, der::kStrict)) << "trailing element";
  EXPECT_TRUE(der::read_single(Bytes(two).first(3), t, der::kStrict));
}

TEST(DerReader, ObjectIdentifierText) {
  struct Case {
    Octets in;
    std::optional<std::string> text;
    std::string dotted;
  };
  // The first subidentifier packs two arcs: 0x4F is 79, or 40 + 39, giving 1.39, and 0x88 0x37 is
  // 8 * 128 + 55 = 1079, less 80, giving 2.999. An arc whose last octet still has its high bit set
  // is unfinished: the first function gives no text, the second a question mark in its place.
  const std::vector<Case> cases = {
      {{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B}, "1.2.840.113549.1.1.11", "1.2.840.113549.1.1.11"},
      {{0x00}, "0.0", "0.0"},
      {{0x4F}, "1.39", "1.39"},
      {{0x88, 0x37}, "2.999", "2.999"},
      {{}, std::nullopt, ""},
      {{0x2A, 0x86}, std::nullopt, "1.2.?"},
      {{0x86}, std::nullopt, "?"},
      {Octets(11, 0xFF), std::nullopt, "?"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(der::oid_to_text(c.in), c.text) << c.dotted;
    EXPECT_EQ(der::oid_to_dotted(c.in), c.dotted);
  }
}

TEST(DerReader, TimesAcceptOnlyTheirForms) {
  auto gen = [](const char* s, der::TimeRules rules = {}) {
    return der::parse_generalized_time(as_bytes(s), rules);
  };
  // Up to 18 fraction digits, and no year before 1970.
  const der::TimeRules fraction{18, 1970};
  ASSERT_TRUE(gen("20240229235959Z"));
  EXPECT_EQ(gen("20240229235959Z")->seconds, 1709251199);
  EXPECT_EQ(gen("19000101000000Z")->seconds, -2208988800);
  EXPECT_FALSE(gen("19000101000000Z", fraction)) << "before the year bound";
  for (const char* bad : {"20230229000000Z", "20241301000000Z", "20240100000000Z", "20240101240000Z",
                          "20240101006000Z", "20240101000060Z", "202401010000Z", "20240101000000",
                          "20240101000000+0000", "2024010100000aZ", "20240101000000.5Z"})
    EXPECT_FALSE(gen(bad)) << bad;
  EXPECT_EQ(gen("20240101000000.5Z", fraction)->nanos, 500'000'000u);
  EXPECT_EQ(gen("20240101000000.1234567891Z", fraction)->nanos, 123'456'789u) << "digits past nanoseconds dropped";
  for (const char* bad : {"20240101000000.50Z", "20240101000000.Z", "20240101000000,5Z", "20240101000000.5aZ",
                          "20240101000000.1234567890123456789Z"})
    EXPECT_FALSE(gen(bad, fraction)) << bad;

  EXPECT_EQ(der::parse_utc_time(as_bytes("491231235959Z"))->seconds, 2524607999);
  // Two-digit years turn at 50: 49 is read as 2049 and 50 as 1950.
  EXPECT_EQ(der::parse_utc_time(as_bytes("500101000000Z"))->seconds, -631152000);
  for (const char* bad : {"5001010000Z", "500101000000", "500101000000+0000", "500230000000Z"})
    EXPECT_FALSE(der::parse_utc_time(as_bytes(bad))) << bad;
}

TEST(Calendar, DaysFromCivilRoundTrips) {
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
  EXPECT_EQ(days_from_civil(-1, 12, 31), -719529);
  for (std::int64_t z : {-800000000LL, -719529LL, -1LL, 0LL, 59LL, 11016LL, 2932896LL, 800000000LL}) {
    const CivilDate d = civil_from_days(z);
    EXPECT_EQ(days_from_civil(d.year, d.month, d.day), z) << z;
  }
  EXPECT_EQ(days_in_month(1900, 2), 28u);
  EXPECT_EQ(days_in_month(2000, 2), 29u);
  // A year past what a 16-bit year holds is refused, not wrapped into range.
  EXPECT_FALSE(format_rfc3339(from_unix_seconds(days_from_civil(70000, 1, 1) * 86400)));
}

}  // namespace
}  // namespace quillmar

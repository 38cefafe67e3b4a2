/*
 * Exercises CBOR decoding, encoding, debug text and conversion to and from JSON against exact
 * bytes, errors and strings. Inputs are mostly spelled as hex and turned into bytes by a small
 * helper; decoded trees are then read through accessors, re-encoded in the three encode modes, or
 * converted to JSON. Refusals are compared as whole error values, so a wrong offset or number
 * fails as surely as a wrong kind. The decoder draws on a node budget passed by reference, which
 * is the only state carried from one decode to the next, and only where a test keeps the counter
 * itself. Two tests count allocations instead of measuring time, so they don't depend on the speed
 * of the machine.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "allocation_count.hpp"
#include "cbor/cbor.hpp"
#include "common/json_writer.hpp"
#include "key_sequences.hpp"

using namespace quillmar;
using namespace quillmar::cbor;

namespace quillmar::cbor {
// googletest finds this by argument-dependent lookup, so it has to live in the namespace of
// CborValue. Without it a failed comparison would not show the debug text of the two values.
void PrintTo(const CborValue& v, std::ostream* os) { *os << fmt_cbor_value_debug(v); }
}  // namespace quillmar::cbor

namespace {

// Reads two digits at a time and steps over single spaces between pairs, so "19 01" gives the
// bytes 0x19 0x01. The bound i + 1 < size keeps substr on a full pair, which means a lone last
// digit is ignored. std::stoi throws if a pair doesn't start with a hex digit.
ByteVec hex(std::string_view h) {
  ByteVec out;
  for (std::size_t i = 0; i + 1 < h.size();) {
    if (h[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// The budget is a copy here, so each call starts afresh and what was spent is lost. Tests that
// look at the remaining count call decode_cbor_slice with their own variable.
Result<CborValue, CborDecodeError> decode(const ByteVec& b, std::uint64_t budget = CBOR_NODE_BUDGET) {
  return decode_cbor_slice(b, budget);
}

// Mostly used to build nesting: repeat(0x81, 64, {0x00}) is 64 one-item arrays around the integer
// 0. The tail goes after the copies, at the innermost level.
ByteVec repeat(std::uint8_t b, std::size_t n, ByteVec tail = {}) {
  ByteVec out(n, b);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

// Takes a C string, so the text stops at the first NUL. Values with a NUL inside are built from a
// std::string with an explicit length instead.
CborValue txt(const char* s) { return CborValue::text(s); }
CborValue num(long long v) { return CborValue::integer(v); }

}  // namespace

// Pins the numbers inside the errors as well as their kinds, since callers see both through
// display().
TEST(CborDecode, RefusalsCarryTheirVariantAndNumbers) {
  using E = CborDecodeError;
  // A null text skips the wording check; the error value itself is compared in each case.
  struct Case {
    const char* name;
    ByteVec input;
    CborDecodeError want;
    const char* text;
  };
  // A multi-byte argument that is cut short reports its width (2, 4 or 8), but a missing one-byte
  // argument reports the end of input. A bad text reports major type 3 with the low five bits of
  // its head: 62 gives 2, 78 gives 24, 7F gives 31. Oversized array and map counts fail where the
  // bytes run out, so 9B with eight length bytes and one item ends at offset 10. Key errors carry
  // the offset of the map's head, not of the key: in 82 00 A2 it is 2.
  const Case cases[] = {
      {"empty", {}, E::unexpected_end(0), "unexpected end of input at offset 0"},
      {"two items", hex("00 00"), E::trailing(1), "trailing bytes after top-level item at offset 1"},
      {"short u16 arg", hex("19 01"), E::declared_length(2), "declared length 2 exceeds remaining input"},
      {"short u32 arg", hex("1A 00 00"), E::declared_length(4), nullptr},
      {"short u64 arg", hex("3B 00"), E::declared_length(8), nullptr},
      {"missing u8 arg", hex("18"), E::unexpected_end(1), nullptr},
      {"info 28", hex("1C"), E::unsupported_info(0, 28), "unsupported additional info 28 for major type 0"},
      {"bytes info 28", hex("5C"), E::unsupported_info(2, 28), nullptr},
      {"indef uint", hex("1F"), E::unsupported_info(0, 31), nullptr},
      {"indef negint", hex("3F"), E::unsupported_info(1, 31), nullptr},
      {"indef tag", hex("DF"), E::unsupported_info(6, 31), nullptr},
      {"simple 24", hex("F8 20"), E::unsupported_info(7, 24), nullptr},
      {"simple 16", hex("F0"), E::unsupported_info(7, 16), nullptr},
      {"lone break", hex("FF"), E::unsupported_info(7, 31), nullptr},
      {"bad utf8", hex("62 C3 28"), E::unsupported_info(3, 2), nullptr},
      {"bad utf8 long head", hex("78 02 C3 28"), E::unsupported_info(3, 24), nullptr},
      {"surrogate", hex("63 ED A0 80"), E::unsupported_info(3, 3), nullptr},
      {"overlong", hex("62 C0 80"), E::unsupported_info(3, 2), nullptr},
      {"split char", hex("7F 61 C3 61 A9 FF"), E::unsupported_info(3, 31), nullptr},
      {"bytes chunk in text", hex("7F 41 61 FF"), E::unsupported_info(3, 31), nullptr},
      {"nested indef chunk", hex("5F 5F FF FF"), E::unsupported_info(2, 31), nullptr},
      {"chunk overrun", hex("5F 45 01"), E::declared_length(5), nullptr},
      {"indef string unterminated", hex("5F 41 01"), E::unexpected_end(3), nullptr},
      {"string overrun", hex("45 01 02"), E::declared_length(5), nullptr},
      {"huge string", hex("5B FF FF FF FF FF FF FF FF 00"), E::declared_length(UINT64_MAX), nullptr},
      {"huge array", hex("9B FF FF FF FF FF FF FF FF 00"), E::unexpected_end(10), nullptr},
      {"huge map", hex("BB FF FF FF FF FF FF FF FF 00"), E::unexpected_end(10), nullptr},
      {"array counts past its bytes", hex("98 40 01 02"), E::unexpected_end(4), nullptr},
      {"indef array unterminated", hex("9F 01"), E::unexpected_end(2), nullptr},
      {"indef map unterminated", hex("BF"), E::unexpected_end(1), nullptr},
      {"break as map value", hex("BF 01 FF"), E::unsupported_info(7, 31), nullptr},
      {"map missing value", hex("A1 01"), E::unexpected_end(2), nullptr},
      {"tag without item", hex("C1"), E::unexpected_end(1), nullptr},
      {"short half", hex("F9 00"), E::declared_length(2), nullptr},
      {"short double", hex("FB 00 00"), E::declared_length(8), nullptr},
      {"65 levels", repeat(0x81, 65, {0x00}), E::nesting(), "maximum nesting depth exceeded"},
      {"indef string at 64 with chunk", repeat(0x81, 64, hex("5F 40 FF")), E::nesting(), nullptr},
      {"indef string at 64 at end", repeat(0x81, 64, hex("5F")), E::unexpected_end(65), nullptr},
      {"repeated key", hex("A2 01 00 01 00"), E::duplicate_key(0), "duplicate key in the map at offset 0"},
      {"repeated key in an inner map", hex("82 00 A2 61 61 00 61 61 01"), E::duplicate_key(2), nullptr},
      // A reader that strips tags sees "hash" where this one sees another key.
      {"tagged key", hex("A1 C0 64 68 61 73 68 00"), E::tagged_key(0), "tagged key in the map at offset 0"},
      {"tagged key after a plain one", hex("A2 61 61 00 C1 01 00"), E::tagged_key(0), nullptr},
      {"tag in a tag as key", hex("A1 C0 C0 61 61 00"), E::tagged_key(0), nullptr},
      {"tagged key in an inner map", hex("82 00 BF D8 18 41 00 00 FF"), E::tagged_key(2), nullptr},
      {"tagged key inside a map key", hex("A1 A1 C0 01 00 00"), E::tagged_key(1), nullptr},
      // The key's own defects come first.
      {"tagged key cut short", hex("A1 C0"), E::unexpected_end(2), nullptr},
  };
  for (const auto& c : cases) {
    auto r = decode(c.input);
    // Stops the whole test, because the lines below read the error, which a successful result
    // doesn't have.
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name << ": " << r.error().display();
    if (c.text) {
      EXPECT_EQ(r.error().display(), c.text) << c.name;
    }
  }
}

// Keys are compared as the items they are, whatever bytes wrote them.
TEST(CborDecode, RepeatedMapKeysAreRefusedAsItems) {
  // Builds a text whose length, 0x20 = 32, sits in its own byte after 78. The first 31 bytes are
  // alike, so two such texts can differ only in the last one, and a comparison that stopped early
  // would call them equal.
  auto text32 = [](char last) {
    std::string h = "78 20";
    for (int i = 0; i < 31; ++i) h += " 61";
    h += last == 'a' ? " 61" : " 62";
    return h;
  };
  // The repeated flag says whether the two spellings are one item. For the NaN pair, FA 7F C0 00
  // 00 widens to 7F F8 followed by zeros; the other is FF F8 followed by zeros, so only the sign
  // differs and they count as the same key. The chunked text joins "a" and an empty chunk into
  // "a".
  struct Case {
    const char* name;
    std::string first, second;  // two keys of one map
    bool repeated;
  } cases[] = {
      {"one text twice", "61 61", "61 61", true},
      {"a text and its bytes", "61 61", "41 61", false},
      {"1 and 1 in a longer head", "01", "18 01", true},
      {"1 and -1", "01", "20", false},
      {"1 and 1.0", "01", "F9 3C 00", false},
      {"1.0 as half and as double", "F9 3C 00", "FB 3F F0 00 00 00 00 00 00", true},
      {"0.0 and -0.0", "F9 00 00", "F9 80 00", true},
      {"NaNs of one significand", "FA 7F C0 00 00", "FB FF F8 00 00 00 00 00 00", true},
      {"NaNs of two significands", "FB 7F F8 00 00 00 00 00 01", "FB 7F F8 00 00 00 00 00 00", false},
      {"chunked and definite text", "7F 61 61 60 FF", "61 61", true},
      {"32-byte texts alike", text32('a'), text32('a'), true},
      {"32-byte texts unlike at the end", text32('a'), text32('b'), false},
      {"a tagged item and its content", "C1 05", "05", false},
      {"two tag numbers", "C1 05", "C2 05", false},
      {"one tagged item twice", "C1 05", "C1 05", true},
      {"maps in either order", "A2 61 61 01 61 62 02", "A2 61 62 02 61 61 01", true},
      {"maps of other values", "A1 61 61 01", "A1 61 61 02", false},
      {"arrays in two orders", "82 01 02", "82 02 01", false},
      {"an array and its item", "81 01", "01", false},
      {"an empty array and an empty map", "80", "A0", false},
      {"false and null", "F4", "F6", false},
      // One value once decoded: no reader of the tree tells them apart.
      {"null and undefined", "F6", "F7", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both entries get the value 0, so only the keys can decide the outcome.
    const ByteVec b = hex("A2 " + c.first + " 00 " + c.second + " 00");
    auto r = decode(b);
    // The top three bits of an item's first byte are its major type, and 6 is a tag: C1 is 1100
    // 0001, which shifted right by 5 gives 6.
    const bool tagged = hex(c.first)[0] >> 5 == 6 || hex(c.second)[0] >> 5 == 6;
    if (tagged) {
      // Refused before they are compared; inside an array they are compared below.
      ASSERT_FALSE(r.ok());
      // The offset is 0 because the map is the first thing in the input, whichever of its keys is
      // tagged.
      EXPECT_EQ(r.error(), CborDecodeError::tagged_key(0));
    } else if (c.repeated) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), CborDecodeError::duplicate_key(0));
    } else {
      EXPECT_TRUE(r.ok()) << r.error().display();
    }
    // The same two items inside keys, which are compared by their prints.
    const ByteVec inside = hex("A2 81 " + c.first + " 00 81 " + c.second + " 00");
    // Wrapped in a one-item array, a tagged item is no longer a key itself, so the pairs with tags
    // are judged by the repeated flag too: C1 05 and 05 are accepted as different, C1 05 twice is
    // refused.
    EXPECT_EQ(decode(inside).ok(), !c.repeated);
    std::uint64_t budget = CBOR_NODE_BUDGET;
    // Kept turns off both refusals: repeated and tagged keys alike decode, and both entries stay
    // in the map.
    auto kept = decode_cbor_slice(b, budget, DuplicateKeys::Kept);
    ASSERT_TRUE(kept.ok());
    EXPECT_EQ(kept->as_map()->size(), 2u);
  }
}

TEST(CborDecode, RepeatedKeysAreFoundAtAnyDepthAndInLargeMaps) {
  // Inside a key, inside a value, in an indefinite map.
  EXPECT_EQ(decode(hex("A1 A2 61 61 00 61 61 00 00")).error(), CborDecodeError::duplicate_key(1));
  // The inner map starts at offset 4, after A1, the two bytes of the key and the array head 81.
  EXPECT_EQ(decode(hex("A1 61 61 81 A2 01 00 01 00")).error(), CborDecodeError::duplicate_key(4));
  EXPECT_EQ(decode(hex("BF 61 61 00 61 61 00 FF")).error(), CborDecodeError::duplicate_key(0));
  // Maps past a handful of keys are sorted, not scanned pair by pair.
  for (const bool structured : {false, true}) {
    SCOPED_TRACE(structured ? "array keys" : "integer keys");
    ByteVec b;
    // The head promises 1001 entries, so exactly 1001 must follow: 1000 from the loop and one last
    // entry that is swapped below.
    write_cbor_head(b, 0xA0, 1001);
    // Appends a whole entry, the key and then null (F6) as its value. Structured keys wrap the
    // number in a one-item array, so the keys to compare are no longer plain integers.
    auto key = [&](std::uint64_t i) {
      if (structured) write_cbor_head(b, 0x80, 1);
      write_cbor_head(b, 0x00, i);
      b.push_back(0xF6);
    };
    // 7 and 1000 share no factor, so i * 7 % 1000 hits each number from 0 to 999 once, in an order
    // that isn't sorted.
    for (std::uint64_t i = 0; i < 1000; ++i) key(i * 7 % 1000);
    // Marks where the last entry begins, so it can be cut off and replaced without touching the
    // count in the head.
    const std::size_t last = b.size();
    key(1000);
    EXPECT_TRUE(decode(b).ok());
    b.resize(last);
    // 993 is already there: it was written at i = 999, as 6993 % 1000.
    key(993);
    EXPECT_EQ(decode(b).error(), CborDecodeError::duplicate_key(0));
  }
}

// Short texts take a quicker road to the same answers as long ones.
TEST(CborDecode, TextsEitherSideOfSixteenBytes) {
  // Makes a text of n bytes in all, ending in tail. The tail must not be longer than n, or the
  // unsigned subtraction wraps round. Lengths under 24 go into the head byte (0x60 + n); from 24
  // on the length follows 78.
  auto text_of = [](std::size_t n, ByteVec tail) {
    ByteVec body(n - tail.size(), 'a');
    body.insert(body.end(), tail.begin(), tail.end());
    ByteVec out = n < 24 ? ByteVec{static_cast<std::uint8_t>(0x60 + n)} : ByteVec{0x78, static_cast<std::uint8_t>(n)};
    out.insert(out.end(), body.begin(), body.end());
    return out;
  };
  // 15, 16 and 17 surround the switch between the two ways of checking, 1 is the shortest text
  // with a tail, and 24 is the first with a separate length byte.
  for (std::size_t n : {1u, 15u, 16u, 17u, 24u}) {
    EXPECT_TRUE(decode(text_of(n, {})).ok()) << n;
    EXPECT_TRUE(decode(text_of(n, {0x7F})).ok()) << n;
    // C3 opens a two-byte character that the text ends before finishing; the 80 below is a
    // continuation byte with nothing to continue. Both must be noticed in the very last byte.
    EXPECT_EQ(decode(text_of(n, {0xC3})).error().kind, CborDecodeErrorKind::UnsupportedAdditionalInfo) << n;
    EXPECT_EQ(decode(text_of(n, {0x80})).error().kind, CborDecodeErrorKind::UnsupportedAdditionalInfo) << n;
    // A two-byte tail doesn't fit into a text of one byte.
    if (n >= 2) {
      auto two = decode(text_of(n, {0xC3, 0xA9}));
      ASSERT_TRUE(two.ok()) << n;
      EXPECT_EQ(two->as_text()->size(), n);
      // C0 80 is an overlong spelling of NUL, which UTF-8 forbids although its bit pattern looks
      // like a two-byte character.
      EXPECT_EQ(decode(text_of(n, {0xC0, 0x80})).error().kind, CborDecodeErrorKind::UnsupportedAdditionalInfo) << n;
    }
  }
}

TEST(CborDecode, ValuesAtTheEdgesOfTheirRanges) {
  auto max = decode(hex("1B FF FF FF FF FF FF FF FF"));
  ASSERT_TRUE(max.ok());
  EXPECT_EQ(*max->as_integer(), static_cast<CborInt>(UINT64_MAX));
  auto min = decode(hex("3B FF FF FF FF FF FF FF FF"));
  ASSERT_TRUE(min.ok());
  // A negative integer is stored as -1 - n, so the largest argument means -2^64. Neither this nor
  // 2^64 - 1 fits a signed 64-bit integer.
  EXPECT_EQ(*min->as_integer(), CborInt(-1) - static_cast<CborInt>(UINT64_MAX));
  for (auto mode : {EncodeMode::Indefinite, EncodeMode::Definite, EncodeMode::Canonical}) {
    EXPECT_EQ(cbor_to_vec(*max, mode), hex("1B FF FF FF FF FF FF FF FF"));
    EXPECT_EQ(cbor_to_vec(*min, mode), hex("3B FF FF FF FF FF FF FF FF"));
  }
  // Arguments need not be minimal.
  EXPECT_EQ(*decode(hex("18 05"))->as_integer(), 5);

  auto inf = decode(hex("F9 7C 00"));
  EXPECT_TRUE(std::isinf(*inf->as_float()) && *inf->as_float() > 0);
  // FE 00 has the sign bit, an exponent of all ones and a nonzero fraction. The sign of a NaN has
  // to survive the widening to double.
  auto nan = decode(hex("F9 FE 00"));
  EXPECT_TRUE(std::isnan(*nan->as_float()) && std::signbit(*nan->as_float()));
  // The smallest half above zero: a subnormal with only its lowest bit set, worth 2^-24. It has no
  // implicit leading 1, so it needs its own path in the conversion.
  EXPECT_EQ(*decode(hex("F9 00 01"))->as_float(), std::ldexp(1.0, -24));
  // The exponent field is 15, which is 2^0, and the fraction is 512/1024, giving 1.5.
  EXPECT_EQ(*decode(hex("F9 3E 00"))->as_float(), 1.5);
  EXPECT_EQ(*decode(hex("FA 3F C0 00 00"))->as_float(), 1.5);
  auto undef = decode(hex("F7"));
  EXPECT_TRUE(undef->is_null());
  // Undefined (F7) is folded into null on decoding, so it is written back as F6 and this input
  // doesn't round-trip.
  EXPECT_EQ(cbor_to_vec(*undef, EncodeMode::Definite), hex("F6"));
}

TEST(CborDecode, ChunkedStringsAndBudget) {
  std::uint64_t budget = CBOR_NODE_BUDGET;
  auto r = decode_cbor_slice(hex("5F 42 01 02 41 03 FF"), budget);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r->as_bytes(), hex("01 02 03"));
  // Chunks are charged like nodes: one for the string and one for each of its two chunks. A string
  // in many tiny chunks therefore uses up the budget.
  EXPECT_EQ(CBOR_NODE_BUDGET - budget, 3u);
  EXPECT_EQ(*decode(hex("7F 62 C3 A9 FF"))->as_text(), "\xC3\xA9");
  EXPECT_TRUE(decode(hex("5F FF"))->as_bytes()->empty());
  // At level 64 an indefinite string may still be empty.
  EXPECT_TRUE(decode(repeat(0x81, 64, hex("5F FF"))).ok());

  // An array of two integers costs three nodes, so a budget of 2 runs out at the second integer.
  // The error names the budget the call started with, and the counter is left at 0.
  budget = 2;
  auto over = decode_cbor_slice(hex("82 01 02"), budget);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), CborDecodeError::node_count(2));
  EXPECT_EQ(over.error().display(), "maximum decoded value node count exceeded (2)");
  EXPECT_EQ(budget, 0u);
  budget = 3;
  EXPECT_TRUE(decode_cbor_slice(hex("82 01 02"), budget).ok());
  EXPECT_EQ(budget, 0u);
  // A shared counter: the second decode sees what the first left.
  budget = 4;
  EXPECT_TRUE(decode_cbor_slice(hex("82 01 02"), budget).ok());
  auto second = decode_cbor_slice(hex("82 01 02"), budget);
  ASSERT_FALSE(second.ok());
  // The first decode took 3 of 4, and the error reports the 1 this call was given, not the
  // original 4.
  EXPECT_EQ(second.error(), CborDecodeError::node_count(1));
}

TEST(CborDecode, NestingLimitIsSixtyFourLevels) {
  EXPECT_TRUE(decode(repeat(0x81, 64, {0x00})).ok());
  // An empty array is still allowed at level 64, as it holds nothing that would be one level
  // deeper.
  EXPECT_TRUE(decode(repeat(0x81, 64, {0x80})).ok());
  // Map keys, map values and tag content all sit one level down.
  EXPECT_FALSE(decode(repeat(0xC1, 65, {0x00})).ok());
  EXPECT_TRUE(decode(repeat(0xC1, 64, {0x00})).ok());
  // Each A1 has the next map as its key, with 0 as the innermost key. The 64 zeros added
  // afterwards are the values, closing the maps from the inside out.
  ByteVec deep_key = repeat(0xA1, 64, {0x00});
  deep_key.insert(deep_key.end(), 64, 0x00);
  EXPECT_TRUE(decode(deep_key).ok());
}

// decode_cbor_value reads one item and stops, so several can be read in a row from one decoder.
// decode_cbor_slice instead refuses bytes after the first item.
TEST(CborDecode, DecoderLeavesPositionAfterTheItem) {
  ByteVec b = hex("82 01 02 63 61 62 63");
  CborDecoder d(b);
  auto first = decode_cbor_value(d, 0);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(d.pos, 3u);
  auto second = decode_cbor_value(d, 0);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second->as_text(), "abc");
  EXPECT_EQ(d.pos, b.size());
}

TEST(CborDecode, TenMegabyteStringInMapIsLinear) {
  // One entry with key "x"; the byte string head and its ten million bytes are appended as the
  // value.
  ByteVec big = hex("A1 61 78");
  write_cbor_head(big, 0x40, 10000000);
  big.resize(big.size() + 10000000, 0x5A);
  // The string's bytes are copied once, into a buffer of their size: a decoder
  // that grew it piece by piece or copied it again would allocate twice that.
  // (bench_cbor_decode times the decode against a plain copy.)
  const quillmar::testing::AllocationCount count;
  auto r = decode(big);
  // Read before the checks below, so that nothing they allocate is counted.
  const auto made = count.so_far();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(cbor_map_get(*r, "x")->as_bytes()->size(), 10000000u);
  // The lower bound shows that the counter does see the string's buffer; without it the upper
  // bound would also pass if nothing were counted. The upper bound leaves 64 KiB for the map, the
  // key and other small blocks.
  EXPECT_GE(made.bytes, 10000000u);
  EXPECT_LT(made.bytes, 10000000u + (1u << 16)) << made.allocations << " allocations";
}

TEST(CborEncode, ModesAndCanonicalOrder) {
  // b, a, 10, b again: canonical keeps three entries ordered 10, a, b with b's later value.
  CborValue m = CborValue::map({{txt("b"), num(1)}, {txt("a"), num(2)}, {num(10), num(3)}, {txt("b"), num(4)}});
  EXPECT_EQ(cbor_to_vec(m, EncodeMode::Canonical), hex("A3 0A 03 61 61 02 61 62 04"));
  // Outside canonical mode the entries keep their order and the repeated key stays, so the count
  // is 4 rather than 3.
  EXPECT_EQ(cbor_to_vec(m, EncodeMode::Definite), hex("A4 61 62 01 61 61 02 0A 03 61 62 04"));
  EXPECT_EQ(cbor_to_vec(m, EncodeMode::Indefinite), hex("BF 61 62 01 61 61 02 0A 03 61 62 04 FF"));

  // Length first, then bytes: 10 (0A) < 100 (18 64) < "abcd"; -1 (20) sorts after 10.
  CborValue order = CborValue::map({{txt("abcd"), num(0)}, {num(100), num(0)}, {num(-1), num(0)}, {num(10), num(0)}});
  EXPECT_EQ(cbor_to_vec(order, EncodeMode::Canonical), hex("A4 0A 00 20 00 18 64 00 64 61 62 63 64 00"));
  // Sorts the entries of the value in place, so the map itself now starts with 10.
  canonical_map_entries(*order.as_map());
  EXPECT_EQ(*order.as_map()->front().first.as_integer(), 10);

  // Nested maps are ordered too; arrays become definite except in indefinite mode.
  CborValue nested = CborValue::array({CborValue::map({{txt("bb"), num(1)}, {txt("a"), num(2)}})});
  EXPECT_EQ(cbor_to_vec(nested, EncodeMode::Canonical), hex("81 A2 61 61 02 62 62 62 01"));
  EXPECT_EQ(cbor_to_vec(nested, EncodeMode::Indefinite), hex("9F BF 62 62 62 01 61 61 02 FF FF"));

  // 1.5 would fit a half float exactly, yet all three modes write the full double.
  const ByteVec f15 = hex("FB 3F F8 00 00 00 00 00 00");
  for (auto mode : {EncodeMode::Indefinite, EncodeMode::Definite, EncodeMode::Canonical})
    EXPECT_EQ(cbor_to_vec(CborValue::floating(1.5), mode), f15);
  // The NaN sits inside an array so that the failure has to travel up from a nested value.
  // cbor_to_vec only comes back empty, while encode_cbor_value also gives the reason.
  const CborValue nan = CborValue::array({CborValue::floating(std::nan(""))});
  EXPECT_TRUE(cbor_to_vec(nan, EncodeMode::Definite).has_value());
  EXPECT_FALSE(cbor_to_vec(nan, EncodeMode::Canonical).has_value());
  ByteVec out;
  auto st = encode_cbor_value(out, nan, EncodeMode::Canonical);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(display(st.error()), "non-finite float not supported in canonical profile");
  // A non-finite key fails the map in canonical mode.
  CborValue bad_key = CborValue::map({{CborValue::floating(INFINITY), num(1)}});
  EXPECT_FALSE(cbor_to_vec(bad_key, EncodeMode::Canonical).has_value());
}

TEST(CborEncode, NestedMapKeysEncodeOnce) {
  // Maps as keys of maps: re-encoding each key for writing after sorting would
  // double the work per level. Bounded work: the allocations grow with the
  // depth; a doubling encoder makes a million at depth 20, and at 60 it would
  // not finish.
  auto nested = [](std::size_t depth) {
    // For depth 2 this is A1 A1 00 00 00: the inner map {0: 0} is the key of the outer one, whose
    // value is the last 0. The bytes are canonical already, so the encoder must return them
    // unchanged.
    ByteVec b = repeat(0xA1, depth, {0x00});
    b.insert(b.end(), depth, 0x00);
    return b;
  };
  for (const std::size_t depth : {10u, 20u}) {
    const ByteVec b = nested(depth);
    auto v = decode(b);
    ASSERT_TRUE(v.ok());
    // Starts after decoding, so only the encoder's allocations are counted.
    const quillmar::testing::AllocationCount count;
    EXPECT_EQ(cbor_to_vec(*v, EncodeMode::Canonical), b);
    // Allows 160 allocations at depth 10 and 320 at depth 20, where doubling would need over a
    // thousand and over a million. It has to be an ASSERT: a doubling encoder must be stopped
    // before the depth of 60 below.
    ASSERT_LE(count.so_far().allocations, 16 * depth) << "depth " << depth;
  }
  const ByteVec deep = nested(60);
  auto v = decode(deep);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(cbor_to_vec(*v, EncodeMode::Canonical), deep);
}

TEST(CborEncode, HeadsAreShortest) {
  struct Case {
    std::uint64_t arg;
    const char* want;
  };
  // The arguments lie on both sides of each change of width: 23 is the last to fit in the head
  // byte, 255 in one more byte, 65535 in two and 2^32 - 1 in four.
  const Case cases[] = {{23, "17"}, {24, "18 18"}, {255, "18 FF"}, {256, "19 01 00"}, {65535, "19 FF FF"},
                        {65536, "1A 00 01 00 00"}, {4294967295u, "1A FF FF FF FF"},
                        {4294967296u, "1B 00 00 00 01 00 00 00 00"}};
  for (const auto& c : cases) {
    ByteVec out;
    write_cbor_head(out, 0x00, c.arg);
    EXPECT_EQ(out, hex(c.want)) << c.arg;
  }
}

TEST(CborEncode, DecodeEncodeRoundTrips) {
  // Definite input with shortest heads comes back byte for byte in definite mode.
  const char* inputs[] = {
      "A3 61 61 82 01 20 62 62 62 D8 18 43 01 02 03 00 F5",
      "84 F4 F6 FB 40 09 21 FB 54 44 2D 18 C2 49 01 00 00 00 00 00 00 00 00",
      "A2 A1 01 02 03 80 A0",
  };
  for (const char* h : inputs) {
    auto v = decode(hex(h));
    ASSERT_TRUE(v.ok()) << h;
    EXPECT_EQ(cbor_to_vec(*v, EncodeMode::Definite), hex(h)) << h;
    // The detour through indefinite output changes the bytes but must not change the value, so the
    // trees are compared here.
    auto indefinite = decode(*cbor_to_vec(*v, EncodeMode::Indefinite));
    ASSERT_TRUE(indefinite.ok());
    EXPECT_EQ(*indefinite, *v) << h;
    // Canonical output is a fixed point.
    const ByteVec canon = *cbor_to_vec(*v, EncodeMode::Canonical);
    EXPECT_EQ(cbor_to_vec(*decode(canon), EncodeMode::Canonical), canon) << h;
  }
  // Indefinite containers decode to the same value as definite ones.
  EXPECT_EQ(*decode(hex("9F 01 BF 61 61 02 FF FF")), *decode(hex("82 01 A1 61 61 02")));
}

TEST(CborMapGet, FirstTextKeyWins) {
  // A byte string key with the same bytes comes first, to show that only text keys match. Of the
  // two text keys the earlier wins, unlike in canonical encoding and JSON, where the later value
  // does.
  CborValue m = CborValue::map({{CborValue::bytes(as_bytes("alg")), num(0)}, {txt("alg"), num(1)}, {txt("alg"), num(2)}});
  ASSERT_NE(cbor_map_get(m, "alg"), nullptr);
  EXPECT_EQ(*cbor_map_get(m, "alg")->as_integer(), 1);
  EXPECT_EQ(cbor_map_get(m, "al"), nullptr);
  // Looking up a name in something that isn't a map gives null, just as an absent key does.
  EXPECT_EQ(cbor_map_get(CborValue::array({txt("alg")}), "alg"), nullptr);
  CborValue only_bytes = CborValue::map({{CborValue::bytes(as_bytes("alg")), num(0)}});
  EXPECT_EQ(cbor_map_get(only_bytes, "alg"), nullptr);
}

TEST(CborDebug, TextForms) {
  struct Case {
    CborValue v;
    const char* want;
  };
  const Case cases[] = {
      {CborValue::map({{num(1), num(2)}}), "Map([(Integer(1), Integer(2))])"},
      {CborValue::bytes(hex("01 FF")), "Bytes([1, 255])"},
      {CborValue::bytes(ByteVec{}), "Bytes([])"},
      {CborValue::tag(24, CborValue::bytes(hex("00"))), "Tag(24, Bytes([0]))"},
      {CborValue::boolean(true), "Bool(true)"},
      {CborValue::null(), "Null"},
      {CborValue::array({num(-5), txt("a")}), "Array([Integer(-5), Text(\"a\")])"},
      {CborValue::integer(CborInt(-1) - static_cast<CborInt>(UINT64_MAX)), "Integer(-18446744073709551616)"},
      {txt("q\"b\\\t\n\r"), "Text(\"q\\\"b\\\\\\t\\n\\r\")"},
      {CborValue::text(std::string("\0x", 2)), "Text(\"\\0x\")"},
      {txt("\x01\xC2\xA0\xE2\x80\xA8\xCC\x81\xEF\xBB\xBF"), "Text(\"\\u{1}\\u{a0}\\u{2028}\\u{301}\\u{feff}\")"},
      {txt("\xC3\xA9 \xE6\x97\xA5"), "Text(\"\xC3\xA9 \xE6\x97\xA5\")"},
      {CborValue::floating(1.0), "Float(1.0)"},
      {CborValue::floating(0.5), "Float(0.5)"},
      {CborValue::floating(-0.0), "Float(-0.0)"},
      {CborValue::floating(1e15), "Float(1000000000000000.0)"},
      {CborValue::floating(1e16), "Float(1e16)"},
      {CborValue::floating(1.5e-5), "Float(1.5e-5)"},
      {CborValue::floating(0.0001), "Float(0.0001)"},
      {CborValue::floating(-2.5e300), "Float(-2.5e300)"},
      {CborValue::floating(0.1), "Float(0.1)"},
      {CborValue::floating(123.456), "Float(123.456)"},
      {CborValue::floating(std::nan("")), "Float(NaN)"},
      {CborValue::floating(-INFINITY), "Float(-inf)"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt_cbor_value_debug(c.v), c.want);
}

TEST(CborJson, JsonToCborBudgetAndNumbers) {
  // The object costs three nodes: the map, its key and its value.
  std::uint64_t budget = 3;
  auto ok = json_to_cbor_value(Json::parse(R"({"a":1})"), budget);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(budget, 0u);
  EXPECT_EQ(*ok, CborValue::map({{txt("a"), num(1)}}));
  budget = 2;
  EXPECT_FALSE(json_to_cbor_value(Json::parse(R"({"a":1})"), budget).has_value());
  // A failed conversion has still spent what there was, so the counter can't be used again as if
  // nothing had happened.
  EXPECT_EQ(budget, 0u);
  budget = 100;
  auto arr = json_to_cbor_value(Json::parse("[18446744073709551615, -9223372036854775808, 1.5, null, true, \"s\"]"),
                                budget);
  ASSERT_TRUE(arr.has_value());
  // One node for the array and six for its items, so 100 - 7 = 93.
  EXPECT_EQ(budget, 93u);
  const auto& a = *arr->as_array();
  EXPECT_EQ(*a[0].as_integer(), static_cast<CborInt>(UINT64_MAX));
  EXPECT_EQ(*a[1].as_integer(), static_cast<CborInt>(INT64_MIN));
  EXPECT_EQ(*a[2].as_float(), 1.5);
  EXPECT_TRUE(a[3].is_null());
  EXPECT_EQ(*a[4].as_bool(), true);
  EXPECT_EQ(*a[5].as_text(), "s");
}

TEST(CborJson, CborToJson) {
  // Integers outside the signed 64-bit range become decimal strings so that no digit is lost;
  // INT64_MIN on the next line is the last negative one to stay a number.
  EXPECT_EQ(cbor_value_to_json(CborValue::integer(CborInt(INT64_MAX) + 1)).dump(), "\"9223372036854775808\"");
  EXPECT_EQ(cbor_value_to_json(CborValue::integer(INT64_MIN)).dump(), "-9223372036854775808");
  EXPECT_EQ(cbor_value_to_json(CborValue::integer(CborInt(INT64_MIN) - 1)).dump(), "\"-9223372036854775809\"");
  EXPECT_EQ(cbor_value_to_json(CborValue::bytes(hex("01 02 03"))).dump(), "\"AQID\"");
  EXPECT_EQ(cbor_value_to_json(CborValue::bytes(hex("01"))).dump(), "\"AQ==\"");
  EXPECT_EQ(cbor_value_to_json(CborValue::bytes(ByteVec{})).dump(), "\"\"");
  // Tags are dropped at any depth and only the content is converted, whereas a tag in a map key
  // shows up in the key's name.
  EXPECT_EQ(cbor_value_to_json(CborValue::tag(1, CborValue::tag(2, num(5)))).dump(), "5");
  EXPECT_EQ(cbor_value_to_json(CborValue::floating(std::nan(""))).dump(), "null");
  EXPECT_EQ(cbor_value_to_json(CborValue::floating(INFINITY)).dump(), "null");
  // The integer key 1 and the text "1" end up with one name, as do the two "a" keys. Each name
  // keeps its first position and takes its last value: "a" gives 3 and "1" gives 4.
  CborValue keys = CborValue::map({{CborValue::tag(1, num(5)), num(0)},
                                   {CborValue::boolean(true), num(0)},
                                   {txt("a"), num(1)},
                                   {num(1), num(2)},
                                   {txt("a"), num(3)},
                                   {txt("1"), num(4)}});
  EXPECT_EQ(cbor_value_to_json(keys).dump(), R"j({"Tag(1, Integer(5))":0,"Bool(true)":0,"a":3,"1":4})j");
  EXPECT_EQ(base64_encode(as_bytes("ab")), "YWI=");
  EXPECT_EQ(base64_encode(Bytes{}), "");
}

TEST(CborJson, KeyTextOfEveryKind) {
  // Texts are used bare and integers in decimal; other kinds take their debug form. A text inside
  // a tag is therefore quoted, while the same text as the key itself is not.
  const std::pair<CborValue, std::string> cases[] = {
      {txt("a b"), "a b"},
      {CborValue::text(""), ""},
      {num(-7), "-7"},
      {CborValue::integer(static_cast<CborInt>(UINT64_MAX) + 1), "18446744073709551616"},
      {CborValue::bytes(hex("01 02")), "Bytes([1, 2])"},
      {CborValue::tag(1, num(5)), "Tag(1, Integer(5))"},
      {CborValue::tag(1, txt("a")), "Tag(1, Text(\"a\"))"},
      {CborValue::boolean(false), "Bool(false)"},
      {CborValue::null(), "Null"},
      {CborValue::floating(1.5), "Float(1.5)"},
      {CborValue::array({num(1)}), "Array([Integer(1)])"},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(json_key_text(key), want) << fmt_cbor_value_debug(key);
}

TEST(CborJson, RepeatedKeysKeepFirstPlaceAndTakeLastValue) {
  auto cases = key_sequences::small_cases();
  cases.push_back({"many", key_sequences::many(6000)});
  for (const auto& c : cases) {
    // Each value is the position of its key, so the output shows which of several equal names
    // supplied the value.
    CborMap entries;
    for (std::size_t i = 0; i < c.keys.size(); ++i) {
      const std::string& k = c.keys[i];
      // Every other decimal name comes as an integer key, which gives the same name.
      const bool decimal = !k.empty() && k.size() < 10 && k.find_first_not_of("0123456789") == std::string::npos;
      // The condition covers the whole of decimal && i % 2: a decimal name at an odd position
      // becomes an integer, the rest stay text. The limit of nine digits keeps stoll within range.
      entries.emplace_back(decimal && i % 2 ? num(std::stoll(k)) : CborValue::text(k),
                           CborValue::integer(static_cast<CborInt>(i)));
    }
    EXPECT_EQ(cbor_value_to_json(CborValue::map(std::move(entries))).dump(),
              key_sequences::assigned_object(c.keys).dump())
        << c.name;
  }
}

// The text written straight from CBOR is the text of the converted tree, and
// fails where writing the tree fails.
TEST(CborJson, DirectTextIsTheTreesText) {
  // The text starts as "x" to show that append_cbor_as_json adds to the string and leaves what was
  // there. The two ways must agree on failure too; after a failure the partial text isn't looked
  // at. The ASSERT leaves only this lambda, so the remaining values are still checked.
  auto check = [](const CborValue& v) {
    std::string direct = "x";
    const bool ok = append_cbor_as_json(direct, v);
    auto tree = json_to_compact(cbor_value_to_json(v));
    ASSERT_EQ(ok, tree.ok()) << fmt_cbor_value_debug(v);
    if (ok) {
      EXPECT_EQ(direct, "x" + tree.value()) << fmt_cbor_value_debug(v);
    }
  };
  // Covers the places where the two ways could part: integers on both sides of the 64-bit limits,
  // characters that need escaping, non-finite floats, names repeated at the top and in an inner
  // map, names that become equal only as text, and invalid UTF-8 in a value and in a key.
  std::vector<CborValue> values = {
      num(0), num(-1), CborValue::integer(INT64_MAX), CborValue::integer(INT64_MIN),
      CborValue::integer(CborInt(INT64_MAX) + 1), CborValue::integer(CborInt(INT64_MIN) - 1),
      CborValue::integer(static_cast<CborInt>(UINT64_MAX)), CborValue::bytes(hex("01 02 03 04")),
      CborValue::bytes(ByteVec{}), txt(""), txt("quote \" back \\ tab \t nul"), CborValue::text(std::string("a\0b", 3)),
      txt("\x1f \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"), CborValue::text("bad \xff utf-8"),
      CborValue::boolean(true), CborValue::boolean(false), CborValue::null(), CborValue::floating(1.5),
      CborValue::floating(-0.0), CborValue::floating(1e300), CborValue::floating(5e-324), CborValue::floating(1.0),
      CborValue::floating(std::nan("")), CborValue::floating(-INFINITY), CborValue::tag(1, CborValue::tag(2, txt("t"))),
      CborValue::array({}), CborValue::map({}), CborValue::array({num(1), CborValue::array({CborValue::map({})})}),
      CborValue::map({{txt("b"), num(1)}, {txt("a"), CborValue::array({txt("x"), CborValue::null()})}}),
      CborValue::map({{txt("a"), num(1)}, {txt("a"), num(2)}}),
      CborValue::map({{num(1), num(1)}, {txt("1"), num(2)}}),
      CborValue::map({{CborValue::boolean(true), num(1)}, {txt("k"), CborValue::map({{txt("k"), num(2)}})}}),
      CborValue::map({{txt("ok"), CborValue::map({{txt("d"), num(1)}, {txt("d"), num(2)}})}}),
      CborValue::map({{txt("a"), CborValue::text("bad \xfe")}}),
      CborValue::map({{CborValue::text("bad \xfe key"), num(1)}}),
  };
  for (const auto& v : values) check(v);
  // Longer runs of repeated names, since the direct writer must also put the last value in the
  // first place.
  auto cases = key_sequences::small_cases();
  cases.push_back({"many", key_sequences::many(600)});
  for (const auto& c : cases) {
    CborMap entries;
    for (std::size_t i = 0; i < c.keys.size(); ++i)
      entries.emplace_back(CborValue::text(c.keys[i]), CborValue::integer(static_cast<CborInt>(i)));
    check(CborValue::map(std::move(entries)));
  }
}

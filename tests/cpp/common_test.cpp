/*
 * Pins the edge behaviour of small shared helpers: byte and box header reading, DER and base64
 * conversion, digests, error results, objects that are never destroyed, and numbered labels. The
 * tests are independent and build their own input, mostly as tables of accepted and refused cases.
 * Much of what they fix is the refusal side: a failed read leaves the reader where it was, and
 * malformed or overflowing input gives an empty or error result.
 */
#include <gtest/gtest.h>

#include <openssl/err.h>

#include <cstring>
#include <optional>
#include <type_traits>
#include <vector>

#include "common/base64.hpp"
#include "common/box_header.hpp"
#include "common/byte_reader.hpp"
#include "common/digest.hpp"
#include "common/instance_label.hpp"
#include "common/no_destructor.hpp"
#include "common/openssl.hpp"
#include "common/result.hpp"

using namespace quillmar;

// Two of the three bytes are consumed first. The failed 4-byte and 2-byte reads must leave the
// position at 2, or the 1-byte read after them would not succeed.
TEST(ByteReader, ReadsFailWithoutMovingAtTheEnd) {
  const std::uint8_t data[] = {0x01, 0x02, 0x03};
  ByteReader r{Bytes(data)};
  std::uint16_t v16 = 0;
  ASSERT_TRUE(r.read_u16be(v16));
  EXPECT_EQ(v16, 0x0102);
  std::uint32_t v32 = 0;
  EXPECT_FALSE(r.read_u32be(v32));
  EXPECT_EQ(r.position(), 2u);
  Bytes b;
  EXPECT_FALSE(r.read_bytes(2, b));
  EXPECT_TRUE(r.read_bytes(1, b));
  EXPECT_TRUE(r.empty());
  EXPECT_FALSE(r.skip(1));
  // At position 3, adding this length would wrap round to 2 and look like it fits. The bounds
  // check therefore has to compare against the bytes left, not against a sum.
  EXPECT_FALSE(r.read_bytes(UINT64_MAX, b));
}

// The terminator is consumed but not returned: after "ab" the position is 3, past the zero. Two
// terminators in a row give an empty result that still counts as success, and a missing terminator
// fails without moving.
TEST(ByteReader, ReadsUpToATerminatorOnlyWhenOneFollows) {
  const std::uint8_t data[] = {'a', 'b', 0x00, 0x00, 'c'};
  ByteReader r{Bytes(data)};
  Bytes b;
  ASSERT_TRUE(r.read_until(0x00, b));
  EXPECT_EQ(as_text(b), "ab");
  EXPECT_EQ(r.position(), 3u);
  ASSERT_TRUE(r.read_until(0x00, b));
  EXPECT_TRUE(b.empty());
  EXPECT_FALSE(r.read_until(0x00, b));
  EXPECT_EQ(r.position(), 4u);
  ASSERT_TRUE(r.read_until('c', b));
  EXPECT_TRUE(r.empty());
  EXPECT_FALSE(r.read_until('c', b));
}

namespace {

// Appends `body` filler bytes to the given header. A case can thus make the real length agree or
// disagree with the size it declares.
std::vector<std::uint8_t> box_bytes(std::initializer_list<std::uint8_t> head, std::size_t body) {
  std::vector<std::uint8_t> b(head);
  b.resize(b.size() + body, 0xAB);
  return b;
}

}  // namespace

TEST(BoxHeader, FormsAndFaults) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    ExtendedType extended;
    std::optional<BoxHeaderFault> fault;
    std::uint64_t size;           // read, or declared with the fault
    std::uint64_t header_length;  // when read
  };
  // A declared size of 0 runs to the end of the input: 8 header bytes and 5 of body give 13. A
  // size of 1 means a 64-bit size follows, making the header 16 bytes. With a uuid type read, the
  // header is 8 + 16 = 24, but if the box has no room for those 16 bytes the header is still
  // accepted, at length 8 and without the extended type.
  const Case cases[] = {
      {"plain", box_bytes({0, 0, 0, 12, 'f', 'r', 'e', 'e'}, 4), ExtendedType::Skip, std::nullopt, 12, 8},
      {"to the end", box_bytes({0, 0, 0, 0, 'm', 'd', 'a', 't'}, 5), ExtendedType::Skip, std::nullopt, 13, 8},
      {"largesize", box_bytes({0, 0, 0, 1, 'm', 'd', 'a', 't', 0, 0, 0, 0, 0, 0, 0, 18}, 2), ExtendedType::Skip,
       std::nullopt, 18, 16},
      {"uuid with its type", box_bytes({0, 0, 0, 24, 'u', 'u', 'i', 'd'}, 16), ExtendedType::Read, std::nullopt, 24, 24},
      {"uuid, type not asked", box_bytes({0, 0, 0, 24, 'u', 'u', 'i', 'd'}, 16), ExtendedType::Skip, std::nullopt, 24,
       8},
      {"uuid too short for its type", box_bytes({0, 0, 0, 20, 'u', 'u', 'i', 'd'}, 12), ExtendedType::Read,
       std::nullopt, 20, 8},
      {"seven bytes", box_bytes({0, 0, 0, 8, 'f', 'r', 'e'}, 0), ExtendedType::Skip, BoxHeaderFault::Truncated, 0, 0},
      {"largesize cut short", box_bytes({0, 0, 0, 1, 'm', 'd', 'a', 't', 0, 0}, 0), ExtendedType::Skip,
       BoxHeaderFault::NoLargeSize, 1, 0},
      {"size below the header", box_bytes({0, 0, 0, 7, 'f', 'r', 'e', 'e'}, 4), ExtendedType::Skip,
       BoxHeaderFault::TooSmall, 7, 0},
      {"largesize below its header", box_bytes({0, 0, 0, 1, 'm', 'd', 'a', 't', 0, 0, 0, 0, 0, 0, 0, 15}, 4),
       ExtendedType::Skip, BoxHeaderFault::TooSmall, 15, 0},
      {"past the end", box_bytes({0, 0, 0, 13, 'f', 'r', 'e', 'e'}, 4), ExtendedType::Skip, BoxHeaderFault::Overrun,
       13, 0},
      {"largesize past the end",
       box_bytes({0, 0, 0, 1, 'm', 'd', 'a', 't', 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0),
       ExtendedType::Skip, BoxHeaderFault::Overrun, UINT64_MAX, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ByteReader r{Bytes(c.bytes)};
    auto got = read_box_header(r, c.extended);
    if (c.fault) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().fault, *c.fault);
      // The fault still carries the size as declared, so a caller can report it; for a 64-bit size
      // that was cut short this is the marker value 1.
      EXPECT_EQ(got.error().header.size, c.size);
      EXPECT_EQ(r.position(), 0u);  // nothing read
      continue;
    }
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->size, c.size);
    EXPECT_EQ(got->header_length, c.header_length);
    EXPECT_EQ(r.position(), c.header_length);
    // In this table a length of 24 occurs only when the 16-byte type was read, so the length tells
    // whether extended_type should be set.
    EXPECT_EQ(got->extended_type.has_value(), c.header_length == 24);
  }
  // A header read from the middle runs to the end of the reader's bytes, not of its own.
  std::vector<std::uint8_t> two = box_bytes({0, 0, 0, 8, 'f', 'r', 'e', 'e', 0, 0, 0, 0, 'm', 'd', 'a', 't'}, 3);
  ByteReader r{Bytes(two)};
  ASSERT_TRUE(read_box_header(r).ok());
  auto last = read_box_header(r);
  ASSERT_TRUE(last.ok());
  EXPECT_TRUE(last->to_end && last->is("mdat"));
  EXPECT_EQ(last->size, 11u);
}

TEST(OpenSsl, DecodesOnlyWholeInputsAndEncodesBack) {
  // The first three bytes are a complete DER integer: tag 2, length 1, value 5. The fourth is
  // surplus, for the case with a byte left over.
  const std::uint8_t five[] = {0x02, 0x01, 0x05, 0x00};
  UniquePtr<ASN1_INTEGER> n = d2i_exact(Bytes(five).first(3), d2i_ASN1_INTEGER);
  ASSERT_TRUE(n);
  EXPECT_EQ(ASN1_INTEGER_get(n.get()), 5);
  EXPECT_FALSE(d2i_exact(Bytes(five), d2i_ASN1_INTEGER));           // a byte after the value
  EXPECT_FALSE(d2i_exact(Bytes(five).first(2), d2i_ASN1_INTEGER));  // cut short
  EXPECT_FALSE(d2i_exact(Bytes(), d2i_ASN1_INTEGER));
  // Failed decodes can leave entries in OpenSSL's per-thread error queue; clearing it keeps them
  // from being taken for errors of later calls.
  ERR_clear_error();
  EXPECT_EQ(i2d_bytes(n.get(), i2d_ASN1_INTEGER), ByteVec(five, five + 3));
  EXPECT_FALSE(i2d_bytes(static_cast<const ASN1_INTEGER*>(nullptr), i2d_ASN1_INTEGER));
}

// A process-wide object is built in place from its arguments and its
// destructor never runs, so a static holding one has nothing to run at exit.
TEST(NoDestructor, BuildsInPlaceAndNeverDestroys) {
  // The counter is held by reference and lives outside the object, so it can still be read after
  // the scope has ended. The reference parameter also requires the wrapper to pass its arguments
  // through without copying the int.
  struct Counted {
    Counted(int& count, int v) : destroyed(count), value(v) {}
    ~Counted() { ++destroyed; }
    int& destroyed;
    int value;
  };
  // Counted itself has a destructor with an effect, so this holds only if the wrapper doesn't
  // contain it as an ordinary member.
  static_assert(std::is_trivially_destructible_v<NoDestructor<Counted>>);
  int destroyed = 0;
  {
    const NoDestructor<Counted> held(destroyed, 7);
    EXPECT_EQ(held->value, 7);
    EXPECT_EQ(&*held, &held.get());
  }
  EXPECT_EQ(destroyed, 0);
}

TEST(Base64, RoundTripsAndRefusesNonCanonical) {
  struct Case {
    const char* raw;
    // In this test the member name hides namespace std only inside Case; the loop body below can
    // still write std::string.
    const char* std;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64::encode(as_bytes(c.raw)), c.std);
    auto back = base64::decode(c.std);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(std::string(back->begin(), back->end()), c.raw);
  }
  // The bits of FB FF split into 62, 63 and 60, which the URL alphabet writes as "-", "_" and "8".
  // The form carries no padding.
  EXPECT_EQ(base64::encode_url(as_bytes("\xfb\xff")), "-_8");
  EXPECT_FALSE(base64::decode("Zg=").has_value());
  // "h" is 33, binary 100001, but only its top two bits belong to the single decoded byte. The
  // other four have to be zero, as in "Zg==", so that each value has one encoding.
  EXPECT_FALSE(base64::decode("Zh==").has_value());  // stray low bits
  EXPECT_FALSE(base64::decode("Z$==").has_value());
  EXPECT_TRUE(base64::decode_url("-_8").has_value());
}

// The one-pass decoder must agree with the strict one on the text with its
// spaces taken out, refusals included, and append after what `out` held.
TEST(Base64, SkippingSpaceDecodesAsStrictDecodeOfTheStrippedText) {
  // The strict decoder supplies the expected result, so a new case needs only its text. The list
  // mixes spaces inside and around the padding with misplaced padding, foreign characters and data
  // after a finished group.
  const char* cases[] = {
      "",          " \n\t",        "Zg==",         "Zg=\n=",    "Z g = =",      "Zm8=",
      "Zm9v",      "Zm9v\r\nYg==", "Zg=",          "Zh==",      "Zm8",          "Zm9=v",
      "Zg===",     "====",         "A===",         "Z$==",      "Zm9v\vYmFy",   "Zm9v\fYQ==",
      "Zm9v-A==",  "Zm9vY",        "=Zm9",         "Zm9vYmE=",  "Zm9vYmF=",     "Zm\x01v",
      "Zm9vY mFy", "Zm9vYmFy=",    "Zm9vYmE=Zm9v", "Zm9v=Zm9v", "Zm9vYg==Zm9v", "Zm9vYmFyYmF6\nYmF6Zm9v\n"};
  for (const char* text : cases) {
    std::string stripped;
    for (const char* p = text; *p; ++p)
      if (!std::strchr(" \t\n\r\f\v", *p)) stripped.push_back(*p);
    const auto strict = base64::decode(stripped);
    // The leading 0xAA shows that decoding appends: it has to survive at the front, and the
    // decoded bytes are compared from the second position on.
    std::vector<std::uint8_t> out{0xAA};
    const bool ok = base64::decode_skipping_space(text, out);
    EXPECT_EQ(ok, strict.has_value()) << text;
    // After a refusal nothing is asserted about what `out` holds.
    if (!ok || !strict) continue;
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.front(), 0xAA) << text;
    EXPECT_EQ(std::vector<std::uint8_t>(out.begin() + 1, out.end()), *strict) << text;
  }
}

TEST(Digest, NamesAreExactAndExclusionsSkipRanges) {
  // Algorithm names are matched exactly: lower case and without a hyphen, so "SHA256" and
  // "sha-256" count as unsupported.
  EXPECT_TRUE(hasher_new("SHA256").unsupported());
  EXPECT_TRUE(hasher_new("sha-256").unsupported());
  EXPECT_FALSE(digest_of("md5", as_bytes("x")).has_value());
  EXPECT_EQ(to_hex(*digest_of("sha256", as_bytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(digest_of("sha384", as_bytes(""))->size(), 48u);
  EXPECT_EQ(digest_of("sha512", as_bytes(""))->size(), 64u);
  // "aXXbc" with [1,2) excluded digests like "abc"; overlapping and past-the-end pairs are tolerated.
  auto d = digest_with_exclusions("sha256", as_bytes("aXXbc"), {{1, 2}, {2, 1}});
  EXPECT_EQ(d, digest_of("sha256", as_bytes("abc")));
  EXPECT_EQ(digest_with_exclusions("sha256", as_bytes("abcZZ"), {{3, 100}}), digest_of("sha256", as_bytes("abc")));
  // Here offset plus length overflows 64 bits, which is refused. That differs from {3, 100} above,
  // which merely runs past the end and is cut off there.
  EXPECT_FALSE(digest_with_exclusions("sha256", as_bytes("a"), {{1, UINT64_MAX}}).has_value());
  EXPECT_EQ(digest_of_slices("sha256", {as_bytes("a"), as_bytes("bc")}), digest_of("sha256", as_bytes("abc")));
}

namespace {
enum class E { Bad };
// Refuses odd numbers, which gives the test a simple way to produce an error at a chosen step.
Result<int, E> half(int x) {
  if (x % 2) return make_err(E::Bad);
  return x / 2;
}
Result<int, E> quarter(int x) {
  QM_TRY_ASSIGN(int h, half(x));
  return half(h);
}
}  // namespace

// 8 goes to 4 and then to 2. 6 goes to 3, which is odd, so the second halving fails and its error
// reaches the caller of quarter.
TEST(Result, PropagatesErrors) {
  EXPECT_EQ(*quarter(8), 2);
  EXPECT_FALSE(quarter(6).ok());
  EXPECT_EQ(quarter(6).error(), E::Bad);
}

// Each rule against the suffixes the rules disagree on.
TEST(InstanceLabel, EachRuleJudgesTheSuffix) {
  // The four flags follow the order of the calls in the loop below; `number` is the rule that
  // applies when no InstanceSuffix is given.
  struct Case {
    const char* label;
    bool number, canonical, non_empty, any;
  };
  // The number rule accepts a plus sign and leading zeros but needs a nonzero value that fits 64
  // bits. The canonical rule refuses both spellings yet sets no upper limit, so
  // 18446744073709551616 passes it and fails as a number. A label with no suffix passes all four;
  // a single underscore or a different base passes none.
  const Case cases[] = {
      {"x", true, true, true, true},
      {"x__1", true, true, true, true},
      {"x__10", true, true, true, true},
      {"x__01", true, false, true, true},
      {"x__+1", true, false, true, true},
      {"x__18446744073709551615", true, true, true, true},
      {"x__18446744073709551616", false, true, true, true},
      {"x__0", false, false, true, true},
      {"x__+0", false, false, true, true},
      {"x__+", false, false, true, true},
      {"x__-1", false, false, true, true},
      {"x__1a", false, false, true, true},
      {"x___", false, false, true, true},
      {"x__", false, false, false, true},
      {"x_1", false, false, false, false},
      {"x1", false, false, false, false},
      {"xy__1", false, false, false, false},
      {"", false, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(label_is_instance_of(c.label, "x"), c.number) << c.label;
    EXPECT_EQ(label_is_instance_of(c.label, "x", InstanceSuffix::CanonicalNumber), c.canonical) << c.label;
    EXPECT_EQ(label_is_instance_of(c.label, "x", InstanceSuffix::NonEmptyText), c.non_empty) << c.label;
    EXPECT_EQ(label_is_instance_of(c.label, "x", InstanceSuffix::AnyText), c.any) << c.label;
  }
}

// Stripping and the assertion families follow the one rule, so a label is read
// alike wherever it is asked about.
TEST(InstanceLabel, BaseAndFamiliesFollowTheRule) {
  // Only the last suffix is removed, and only if it is a valid number: "a__b__3" keeps its inner
  // "__b". In "a___1" the last two underscores are the separator, which leaves "a_". Labels ending
  // in zero, text or nothing come back whole.
  const std::pair<const char*, const char*> bases[] = {{"c2pa.actions__+1", "c2pa.actions"},
                                                       {"c2pa.ingredient__2", "c2pa.ingredient"},
                                                       {"a__b__3", "a__b"},
                                                       {"a___1", "a_"},
                                                       {"c2pa.actions__0", "c2pa.actions__0"},
                                                       {"c2pa.actions__x", "c2pa.actions__x"},
                                                       {"c2pa.actions__", "c2pa.actions__"},
                                                       {"plain", "plain"}};
  for (const auto& [label, base] : bases) EXPECT_EQ(label_instance_base(label), base) << label;

  // The family takes the unversioned and the v2 label, each with an optional number suffix. An
  // unlisted version such as v3 is refused, as is a name that merely begins the same way.
  for (const char* l : {"c2pa.actions", "c2pa.actions.v2", "c2pa.actions__+1", "c2pa.actions.v2__07"})
    EXPECT_TRUE(is_actions_label(l)) << l;
  for (const char* l : {"c2pa.actions__0", "c2pa.actions.v3", "c2pa.actionsx", "c2pa.action"})
    EXPECT_FALSE(is_actions_label(l)) << l;
  for (const char* l : {"c2pa.ingredient", "c2pa.ingredient.v2__+2", "c2pa.ingredient.v3__1"})
    EXPECT_TRUE(is_ingredient_label(l)) << l;
  for (const char* l : {"c2pa.ingredient.v4", "c2pa.ingredient__", "c2pa.ingredients"})
    EXPECT_FALSE(is_ingredient_label(l)) << l;

  // Labels of version 3 have to satisfy the narrower check and the family check alike. The longest
  // suffix here is the largest 64-bit value; the refused list below contains the next number up.
  for (const char* yes : {"c2pa.ingredient.v3", "c2pa.ingredient.v3__2", "c2pa.ingredient.v3__+7",
                          "c2pa.ingredient.v3__18446744073709551615"}) {
    EXPECT_TRUE(is_ingredient_v3_label(yes)) << yes;
    EXPECT_TRUE(is_ingredient_label(yes)) << yes;
  }
  for (const char* no :
       {"c2pa.ingredient.v3__", "c2pa.ingredient.v3__0", "c2pa.ingredient.v3__+", "c2pa.ingredient.v3__-1",
        "c2pa.ingredient.v3_1", "c2pa.ingredient.v2", "c2pa.ingredient", "c2pa.ingredient.v3__18446744073709551616"})
    EXPECT_FALSE(is_ingredient_v3_label(no)) << no;
}

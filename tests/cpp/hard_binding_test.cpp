/*
 * Tests how a C2PA asset is tied to its manifest store by hash, from the bottom up: digests over
 * byte ranges, parsing of exclusion ranges, the rules for what an exclusion may cover, then the
 * whole check through validate_hard_bindings. The later tests build a small JPEG, PNG or BMFF
 * asset in memory, compute digests with the library's own helpers and register assertions in a
 * Binding. Its run() appends to three status lists that the tests compare as text, so the wording
 * of codes and explanations is pinned here as well. In the tests on second carriers and BMFF store
 * boxes the digest is taken over the very asset checked, so a refusal comes from the excluded
 * bytes and not from a wrong hash.
 */
#include <gtest/gtest.h>

#include <limits>
#include <list>

#include "bindings/binding_kinds.hpp"
#include "bindings/bmff_hash.hpp"
#include "bindings/collection_hash.hpp"
#include "bindings/exclusions.hpp"
#include "bindings/text_carrier_markup.hpp"
#include "formats/bmff.hpp"
#include "formats/bmff_exclusions.hpp"
#include "validate/binding/hard_binding.hpp"
#include "common/digest.hpp"
#include "formats_fixtures.hpp"

using namespace quillmar;
using namespace quillmar::validate;
using namespace quillmar::bindings;
using cbor::CborValue;
using formats::AssetFormat;
using namespace qmtest;

namespace {

// A view, not a copy: the buffer must outlive it and must not be resized while the view is in use.
Bytes span(const Buf& b) { return Bytes(b.data(), b.size()); }

CborValue text(const char* s) { return CborValue::text(s); }
CborValue u64(std::uint64_t v) { return CborValue::integer(static_cast<cbor::CborInt>(v)); }

// Takes signed CBOR integers, not offsets, so that a case can write a range no asset can have,
// such as a start of -1.
CborValue range(cbor::CborInt start, cbor::CborInt length) {
  return CborValue::map({{text("start"), CborValue::integer(start)}, {text("length"), CborValue::integer(length)}});
}

}  // namespace

// ---- digest helpers ----

TEST(Digest, NamesAreExact) {
  // Near misses of a supported name: upper case, a hyphen, a trailing space, then an algorithm
  // that is not supported and the empty name. All three entry points must refuse them alike, since
  // names are matched exactly and not normalised.
  for (const char* bad : {"SHA256", "sha-256", "sha256 ", "sha1", ""}) {
    EXPECT_FALSE(is_supported_hash_alg(bad)) << bad;
    EXPECT_TRUE(hasher_new(bad).unsupported()) << bad;
    EXPECT_FALSE(digest_of(bad, {}).has_value()) << bad;
  }
  // 384 bits are 48 bytes, and 512 bits are 64.
  EXPECT_EQ(digest_of("sha384", as_bytes("x"))->size(), 48u);
  EXPECT_EQ(digest_len_for_alg("sha512"), 64u);
  // The published SHA-256 test vector for "abc", so the digest is held against a known answer and
  // not just against itself.
  EXPECT_EQ(to_hex(*digest_of("sha256", as_bytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Digest, WithExclusions) {
  Buf data(20);
  // Each byte holds its own index, so a slice that is off by one changes the digest.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
  const Bytes d = span(data);
  EXPECT_EQ(digest_with_exclusions("sha256", d, {}), digest_of("sha256", d));
  // The ranges 0..10 and 5..15 overlap and are merged, which leaves bytes 15 to 19 to hash.
  // Overlap is tolerated at this level; parse_exclusion_ranges is what refuses it.
  EXPECT_EQ(digest_with_exclusions("sha256", d, {{0, 10}, {5, 10}}), digest_of("sha256", d.subspan(15)));
  // Leaving out 2..5 and 10..12 keeps 0..2, 5..10 and 12..20, hashed in asset order as one stream.
  EXPECT_EQ(digest_with_exclusions("sha256", d, {{2, 3}, {10, 2}}),
            digest_of_slices("sha256", {d.subspan(0, 2), d.subspan(5, 5), d.subspan(12)}));
  // A start of 2^64 - 1 plus a length of 1 wraps to 0 in 64 bits; the result must be no digest,
  // not the digest of a wrongly cut asset.
  EXPECT_FALSE(digest_with_exclusions("sha256", d, {{std::numeric_limits<std::uint64_t>::max(), 1}}).has_value());
  EXPECT_FALSE(digest_with_exclusions("md5", d, {}).has_value());
}

// ---- exclusion parsing ----

TEST(Exclusions, Parse) {
  struct Case {
    const char* name;
    std::optional<CborValue> value;  // absent: no key
    std::uint64_t asset;
    // Without an error the parse must succeed, and only then is count compared; in the error rows
    // count is not read.
    std::optional<ExclusionError> error;
    std::size_t count;
  };
  // Ranges are half open. With 10..15 first, a second range may start at 15 but not at 14. In an
  // asset of 18 bytes, 8 + 10 = 18 still fits and 8 + 11 = 19 does not. A range that is badly
  // formed is told apart from one that merely runs past the asset, because the binding check
  // reports the two under different status codes.
  const Case cases[] = {
      {"absent", std::nullopt, 10, std::nullopt, 0},
      {"null", CborValue::null(), 10, std::nullopt, 0},
      {"empty", CborValue::array({}), 10, std::nullopt, 0},
      {"touching", CborValue::array({range(10, 5), range(15, 3)}), 18, std::nullopt, 2},
      {"overlapping", CborValue::array({range(10, 5), range(14, 3)}), 18, ExclusionError::Malformed, 0},
      {"negative start", CborValue::array({range(-1, 5)}), 18, ExclusionError::Malformed, 0},
      {"ends at the last byte", CborValue::array({range(8, 10)}), 18, std::nullopt, 1},
      {"one byte further", CborValue::array({range(8, 11)}), 18, ExclusionError::BeyondAsset, 0},
      {"end overflows", CborValue::array({CborValue::map({{text("start"), u64(UINT64_MAX)}, {text("length"), u64(1)}})}),
       18, ExclusionError::Malformed, 0},
      {"missing length", CborValue::array({CborValue::map({{text("start"), u64(1)}})}), 18, ExclusionError::Malformed, 0},
      {"text length", CborValue::array({CborValue::map({{text("start"), u64(1)}, {text("length"), text("2")}})}), 18,
       ExclusionError::Malformed, 0},
      {"empty map", CborValue::array({CborValue::map({})}), 18, ExclusionError::Malformed, 0},
      {"not an array", CborValue::map({}), 18, ExclusionError::Malformed, 0},
      {"first key wins", CborValue::array({CborValue::map({{text("start"), u64(1)}, {text("length"), u64(2)},
                                                          {text("start"), text("x")}})}),
       18, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An absent key is handed over as a null pointer, which must give the same empty list as a
    // CBOR null or an empty array.
    auto r = parse_exclusion_ranges(c.value ? &*c.value : nullptr, c.asset);
    // An assertion that stops the test, because the lines after it read either the error or the
    // value and rely on the result holding the one expected.
    ASSERT_EQ(r.ok(), !c.error.has_value());
    if (c.error) {
      EXPECT_EQ(r.error(), *c.error);
    } else {
      EXPECT_EQ(r.value().size(), c.count);
    }
  }
}

TEST(Exclusions, ArrayBound) {
  cbor::CborArray ok;
  // One-byte ranges laid end to end: sorted, touching and inside an asset exactly as long as their
  // number, so nothing but the count can be at fault.
  for (std::uint64_t i = 0; i < MAX_DATA_HASH_EXCLUSIONS; ++i) ok.push_back(range(static_cast<cbor::CborInt>(i), 1));
  CborValue at_bound = CborValue::array(ok);
  EXPECT_EQ(parse_exclusion_ranges(&at_bound, MAX_DATA_HASH_EXCLUSIONS).value().size(), MAX_DATA_HASH_EXCLUSIONS);
  ok.push_back(range(static_cast<cbor::CborInt>(MAX_DATA_HASH_EXCLUSIONS), 1));
  CborValue over = CborValue::array(ok);
  // The asset grows by one byte together with the list. Otherwise the last range would lie beyond
  // the asset and the count limit would not be what is tested.
  EXPECT_EQ(parse_exclusion_ranges(&over, MAX_DATA_HASH_EXCLUSIONS + 1).error(), ExclusionError::Malformed);
}

TEST(Exclusions, PaddingAroundTheCarrier) {
  // Asset: 4 bytes of data, 4 zero bytes, the carrier at 8..16, 2 zero bytes, then data.
  Buf asset = {1, 2, 3, 4, 0, 0, 0, 0, 9, 9, 9, 9, 9, 9, 9, 9, 0, 0, 5, 6};
  // One carrier of 8 bytes at offset 8, so bytes 4..8 and 16..18 are the zeros a wider exclusion
  // may take in.
  const std::vector<formats::CarrierRange> carriers = {{8, 8}};
  struct Case {
    const char* name;
    AssetFormat format;
    std::vector<ExclusionRange> exclusions;
    std::optional<std::string> explanation;
    bool outside;
  };
  // The exclusion {4, 14} covers 4..18: zeros, carrier, zeros. PNG accepts that, while JPEG wants
  // the length to equal the carrier's 8 bytes. {3, 13} reaches byte 3, which holds 4, and {8, 11}
  // reaches byte 18, which holds 5. The latter is a JPEG case with a wrong length too, and the
  // offset is what gets reported. An exclusion that touches no carrier only sets the outside flag,
  // even over bytes that are not zero.
  const Case cases[] = {
      {"exact", AssetFormat::Jpeg, {{8, 8}}, std::nullopt, false},
      {"JPEG with zero padding", AssetFormat::Jpeg, {{4, 14}}, "data-hash exclusion length 14 does not equal the 8-byte total of the C2PA APP11 segments", false},
      {"PNG with zero padding", AssetFormat::Png, {{4, 14}}, std::nullopt, false},
      {"non-zero before", AssetFormat::Png, {{3, 13}},
       "data-hash exclusion covering the manifest store contains non-padding data at offset 3", false},
      {"non-zero after", AssetFormat::Jpeg, {{8, 11}},
       "data-hash exclusion covering the manifest store contains non-padding data at offset 18", false},
      {"outside every carrier", AssetFormat::Jpeg, {{0, 2}, {8, 8}}, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = check_app11_exclusion_padding(c.format, span(asset), c.exclusions, carriers);
    EXPECT_EQ(v.explanation, c.explanation);
    EXPECT_EQ(v.outside, c.outside);
  }
}

TEST(Exclusions, ManyExclusionsOverManyCarriers) {
  // A PNG may hold any number of caBX chunks; a signer may list the most exclusions
  // allowed. Every exclusion covers one carrier and the zero byte after it.
  constexpr std::uint64_t kCarriers = 400000;
  // Two bytes for each carrier: a 9 at the even offset, which is the carrier, and a zero at the
  // odd one after it.
  Buf asset(2 * kCarriers, 0);
  std::vector<formats::CarrierRange> carriers;
  for (std::uint64_t k = 0; k < kCarriers; ++k) {
    asset[2 * k] = 9;
    carriers.push_back({2 * k, 1});
  }
  std::vector<ExclusionRange> exclusions;
  // One fewer than the limit, packed at the start of the asset; the last place is kept for an
  // exclusion near the end.
  for (std::uint64_t k = 0; k + 1 < MAX_DATA_HASH_EXCLUSIONS; ++k) exclusions.push_back({2 * k, 2});
  // 2 * (400000 - 100) = 799800. The gap before it makes the check pass over a long run of
  // carriers that no exclusion covers.
  const std::uint64_t last = 2 * (kCarriers - 100);
  exclusions.push_back({last, 2});
  auto v = check_app11_exclusion_padding(AssetFormat::Png, span(asset), exclusions, carriers);
  EXPECT_EQ(v.explanation, std::nullopt);
  EXPECT_FALSE(v.outside);
  // Spoils the padding byte of the last exclusion, at 799801, to show that the far end really is
  // looked at. The success above would also come from a check that stopped early.
  asset[last + 1] = 7;
  v = check_app11_exclusion_padding(AssetFormat::Png, span(asset), exclusions, carriers);
  EXPECT_EQ(v.explanation, "data-hash exclusion covering the manifest store contains non-padding data at offset " +
                               std::to_string(last + 1));
}

TEST(Exclusions, MarkupCarriersHoldTheirMarkupAndTheStoreAlone) {
  // One carrier, the whole text, under one exclusion: what the check names in it, or nothing.
  struct Case {
    // The format selects the markup rules: elements and processing instructions for SVG, a script
    // element for HTML.
    AssetFormat format;
    std::string text;
    std::string found;  // empty: nothing
  };
  const AssetFormat svg = AssetFormat::Svg, html = AssetFormat::TextHtml;
  // "TWFu" is the base64 of three bytes, with no padding. "TWF=" leaves non-zero bits behind its
  // two bytes (the canonical form is "TWE="), and "&#70;" is an escaped F, so both are refused
  // although a lenient reader could decode them. Line ends followed by tabs pass, but a space or a
  // form feed does not. A namespace declaration passes only with the exact name and on the prefix
  // the element uses; otherwise it counts as an extra attribute.
  const Case cases[] = {
      {svg, "<?c2pa-manifest TWFu?>", ""},
      {svg, "<metadata><manifest xmlns='http://c2pa.org/manifest'>TWFu</manifest></metadata>", ""},
      {svg, "<c2pa:manifest>\r\n\t\tTWFu\r\n\t</c2pa:manifest >", ""},
      {svg, "<c2pa:manifest xmlns:c2pa=\"http://c2pa.org/manifest/\">TWFu</c2pa:manifest>",
       "an attribute \"xmlns:c2pa\""},
      {svg, "<c:manifest xmlns:c2pa=\"http://c2pa.org/manifest\">TWFu</c:manifest>", "an attribute \"xmlns:c2pa\""},
      {svg, "<c2pa:manifest>TWF=</c2pa:manifest>", "text that is not the canonical base64"},
      {svg, "<c2pa:manifest>TW&#70;u</c2pa:manifest>", "text that is not the canonical base64"},
      {svg, "<c2pa:manifest>\n \tTWFu</c2pa:manifest>", "white space that is not a line end"},
      {html, "<SCRIPT TYPE=application/c2pa>TWFu</SCRIPT>", ""},
      {html, "<script type=\"application/c2pa\" />TWFu</script>", "a \"/\" on the script element's start tag"},
      {html, "<script type=\"application/c2pa\" type=\"x\">TWFu</script>", "an attribute \"type\""},
      {html, "<script type=\"application/c2pa\">TWFu</script/>", "a \"/\" in the script element's end tag"},
      {html, "<script type=\"application/c2pa\">TW Fu</script>", "white space inside the base64"},
      {html, "<script type=\"application/c2pa\">\fTWFu</script>", "white space that is not a line end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Bytes asset = as_bytes(c.text);
    const std::vector<formats::CarrierRange> carrier{{0, asset.size()}};
    const auto problem = carrier_markup_problem(c.format, asset, {{0, asset.size()}}, carrier);
    if (c.found.empty()) {
      EXPECT_EQ(problem, std::nullopt);
    } else {
      // Stops the case here when nothing was found, since the next line reads through the
      // optional.
      ASSERT_TRUE(problem.has_value());
      // Only the beginning is compared; whatever the message adds after the finding is not pinned.
      EXPECT_TRUE(problem->starts_with("data-hash exclusion covers " + c.found)) << *problem;
    }
    // Whatever the carrier holds, nothing is left unhashed when the exclusion covers none of it.
    EXPECT_EQ(carrier_markup_problem(c.format, asset, {{0, 0}}, carrier), std::nullopt);
  }
}

TEST(Exclusions, TextOutsideTheWrapperIsHashedInNfc) {
  // "é" precomposed and decomposed around a 3-byte wrapper stand-in.
  const std::string composed = "caf\xC3\xA9[W]";
  const std::string decomposed = "cafe\xCC\x81[W]";
  // The last three bytes, "[W]", are cut out: at offset 5 in the composed text of 8 bytes, at
  // offset 6 in the decomposed text of 9.
  auto a = digest_text_outside_wrapper("sha256", as_bytes(composed), {{composed.size() - 3, 3}});
  auto b = digest_text_outside_wrapper("sha256", as_bytes(decomposed), {{decomposed.size() - 3, 3}});
  // The result is either an explanation (index 0) or an optional digest (index 1). Checking the
  // alternative first matters because std::get throws on the wrong one.
  ASSERT_TRUE(std::holds_alternative<std::optional<ByteVec>>(a));
  EXPECT_EQ(std::get<1>(a), std::get<1>(b));
  EXPECT_EQ(std::get<1>(a), digest_of("sha256", as_bytes("caf\xC3\xA9")));
  // Joined pieces around an inner wrapper; cutting a character in half is not UTF-8.
  const std::string inner = "ab[W]cd";
  EXPECT_EQ(std::get<1>(digest_text_outside_wrapper("sha256", as_bytes(inner), {{2, 3}})), digest_of("sha256", as_bytes("abcd")));
  // Byte 4 is the second half of the two-byte character. Without it 0xC3 is followed by "[", which
  // no UTF-8 text allows.
  EXPECT_EQ(std::get<0>(digest_text_outside_wrapper("sha256", as_bytes(composed), {{4, 1}, {6, 1}})),
            "text outside the wrapper is not valid UTF-8");
  // An unsupported algorithm is not an explanation but an empty digest in the second alternative,
  // so callers have to test both levels.
  EXPECT_FALSE(std::get<1>(digest_text_outside_wrapper("md5", as_bytes(inner), {{2, 3}})).has_value());
  // Marks out of canonical order, a run as long as the text: put in order in
  // one pass, where swapping neighbours would take minutes.
  std::string marks = "x", ordered = "x";
  // U+0301 has combining class 230 and U+0316 has 220, so canonical order puts every U+0316 first.
  // Neither mark composes with "x", so the expected text is a plain reordering and no character
  // merges.
  for (int i = 0; i < 200000; ++i) marks += "\u0301\u0316";
  for (int i = 0; i < 200000; ++i) ordered += "\u0316";
  for (int i = 0; i < 200000; ++i) ordered += "\u0301";
  // The joined string is a temporary that lives to the end of this statement, long enough for the
  // call that views it.
  auto long_run = digest_text_outside_wrapper("sha256", as_bytes(marks + "[W]"), {{marks.size(), 3}});
  EXPECT_EQ(std::get<1>(long_run), digest_of("sha256", as_bytes(ordered)));
}

// ---- the binding check ----

namespace {

// An asset together with the offsets the tests need: where to exclude the store, and which byte to
// change so that only the image is altered.
struct SignedJpeg {
  Buf asset;
  std::uint64_t store_start = 0;
  std::uint64_t store_length = 0;
  std::uint64_t image_data = 0;  // an offset inside the entropy-coded data
};

SignedJpeg signed_jpeg() {
  // The byte before the store is not zero, so a misplaced exclusion shows.
  const Buf app0 = segment(0xE0, {'J', 'F', 'I', 'F', 1});
  const Buf packets = app11_packets(manifest_store(), 1, 40);
  const Buf sos = sos_header();
  SignedJpeg j;
  // In order: start marker, APP0, the store's APP11 packets, scan header, four scan bytes, end
  // marker. The offsets below follow this order and have to change with it.
  j.asset = cat({soi(), app0, packets, sos, Buf{0x11, 0x22, 0x33, 0x44}, eoi()});
  // The start marker takes 2 bytes, so the store begins right after APP0.
  j.store_start = 2 + app0.size();
  j.store_length = packets.size();
  // The + 1 selects the second scan byte, 0x22. Flipping its lowest bit gives 0x23, which forms no
  // marker, so the file keeps its structure.
  j.image_data = j.store_start + packets.size() + sos.size() + 1;
  return j;
}

// Stands in for the claim reader: it holds the claim, the referenced assertions and the lists the
// check writes to. A test adds references first, then calls run(), then reads the lists.
struct Binding {
  CborValue claim = CborValue::map({{text("alg"), text("sha256")}});
  ClaimReferences refs;
  StatusLists lists;

  void reference(const std::string& label, std::optional<CborValue> value) {
    // The reference carries no hashed URI (a null pointer). A test that needs one sets it
    // afterwards on the last reference.
    refs.references.push_back({kListCreated, nullptr, label});
    refs.binding_labels.push_back(label);
    DecodedAssertion d;
    d.value = std::move(value);
    // Content that is present but empty, which differs from content that was reset: the latter is
    // an assertion box without content.
    d.content = Bytes();
    refs.decoded[label] = std::move(d);
  }
  // An assertion known by its content bytes, decoded as the claim reader would.
  void reference_content(const std::string& label, ByteVec content) {
    // The bytes are moved into the binding first, because the decoded entry keeps only a view of
    // them.
    owned.push_back(std::move(content));
    const ByteVec& c = owned.back();
    std::uint64_t budget = cbor::CBOR_NODE_BUDGET;
    auto v = cbor::decode_cbor_slice(Bytes(c.data(), c.size()), budget);
    // Bytes that do not decode leave the value empty, the same state a test gets by passing
    // nullopt to reference().
    reference(label, v.ok() ? std::optional<CborValue>(v.value()) : std::nullopt);
    // Must come after reference(), which replaces the whole decoded entry and would put the empty
    // content back.
    refs.decoded[label].content = Bytes(c.data(), c.size());
  }
  // A list, so that adding another assertion leaves earlier elements, and the views into them,
  // where they are.
  std::list<ByteVec> owned;
  // The lists are not cleared, so a failure pushed beforehand counts as one already found on the
  // manifest. The flag embedded says whether the asset's own carrier holds the store being
  // checked.
  void run(const Buf& asset, AssetFormat format = AssetFormat::Jpeg, bool update = false, bool embedded = true) {
    validate_hard_bindings(claim, refs, span(asset), format, nullptr, embedded, {}, update, "urn:uuid:m1",
                           kDefaultProfile, lists);
  }
};

// A missing hash or algorithm leaves its key out altogether, while the exclusions key is written
// even when the list is empty. The algorithm is any CBOR value, so that a case can give one of the
// wrong type.
CborValue data_hash(std::optional<ByteVec> hash, std::vector<std::pair<std::uint64_t, std::uint64_t>> exclusions,
                    std::optional<CborValue> alg = std::nullopt) {
  cbor::CborMap m;
  if (alg) m.push_back({text("alg"), *alg});
  if (hash) m.push_back({text("hash"), CborValue::bytes(*hash)});
  cbor::CborArray ex;
  for (const auto& [s, l] : exclusions) ex.push_back(range(static_cast<cbor::CborInt>(s), static_cast<cbor::CborInt>(l)));
  m.push_back({text("exclusions"), CborValue::array(ex)});
  m.push_back({text("name"), text("jumbf manifest")});
  return CborValue::map(m);
}

// Puts code and explanation on one line so that whole lists compare at once, in order. The URL is
// dropped and has to be checked separately.
std::vector<std::string> codes(const std::vector<StatusEntry>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.code + ": " + e.explanation);
  return out;
}

// Made from the manifest label that run() passes and the label c2pa.hash.data; changing either
// breaks the comparison.
constexpr const char* kUrl = "self#jumbf=/c2pa/urn:uuid:m1/c2pa.assertions/c2pa.hash.data";

}  // namespace

TEST(DataHash, Outcomes) {
  const SignedJpeg j = signed_jpeg();
  const std::pair<std::uint64_t, std::uint64_t> store{j.store_start, j.store_length};
  const ByteVec good = *digest_with_exclusions("sha256", span(j.asset), {store});
  const ByteVec good512 = *digest_with_exclusions("sha512", span(j.asset), {store});
  Buf flipped = j.asset;
  flipped[j.image_data] ^= 0x01;
  Buf broken_carrier = j.asset;  // its first packet no longer reads as JUMBF
  // Offset 4 skips the marker and the length field, so the segment can still be walked and only
  // what it carries is spoilt.
  broken_carrier[j.store_start + 4] = 'X';

  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    std::optional<CborValue> assertion;
    const Buf* asset;
    // A claim algorithm is used only when the assertion gives none as text. So a SHA-512 digest
    // matches under a sha512 claim, and also under a sha256 claim when the assertion itself says
    // sha512.
    const char* claim_alg;  // nullptr: no alg in the claim
    V success, informational, failure;
    bool embedded = true;  // the asset's carrier holds the store checked
  };
  const std::string match = "assertion.dataHash.match: asset hash valid";
  const std::string mismatch = "assertion.dataHash.mismatch: asset hash mismatch";
  // A few rows turn on single bytes. One byte early, the exclusion starts on the last byte of
  // APP0, which is 1 and not padding. The range {0, 0} hides nothing, so the digest still matches,
  // yet it lies outside the carrier and is noted as informational. With the broken carrier the
  // changed byte is itself excluded and the digest would match; the refusal comes from excluded
  // bytes that belong to no readable store.
  const Case cases[] = {
      {"match", data_hash(good, {store}), &j.asset, "sha256", {match}, {}, {}},
      {"flipped image byte", data_hash(good, {store}), &flipped, "sha256", {}, {}, {mismatch}},
      {"claim alg used", data_hash(good512, {store}), &j.asset, "sha512", {match}, {}, {}},
      {"non-text alg falls back", data_hash(good512, {store}, u64(5)), &j.asset, "sha512", {match}, {}, {}},
      {"assertion alg wins", data_hash(good512, {store}, text("sha512")), &j.asset, "sha256", {match}, {}, {}},
      {"no algorithm", data_hash(good, {store}), &j.asset, nullptr, {}, {},
       {"algorithm.unsupported: hard-binding assertion has no hash algorithm"}},
      {"unsupported algorithm", data_hash(good, {store}, text("SHA256")), &j.asset, "sha256", {}, {},
       {"algorithm.unsupported: hard-binding assertion uses unsupported hash algorithm 'SHA256'"}},
      {"no hash", data_hash(std::nullopt, {store}), &j.asset, "sha256", {}, {},
       {"assertion.dataHash.mismatch: hard-binding assertion missing hash"}},
      {"undecodable", std::nullopt, &j.asset, "sha256", {}, {}, {"assertion.dataHash.mismatch: hash assertion CBOR invalid"}},
      {"overlapping exclusions", data_hash(good, {store, {j.store_start + 1, 1}}), &j.asset, "sha256", {}, {},
       {"assertion.dataHash.malformed: data-hash exclusions are malformed, unsorted, or overlapping"}},
      {"exclusion past the end", data_hash(good, {{j.store_start, j.asset.size()}}), &j.asset, "sha256", {}, {},
       {"assertion.dataHash.mismatch: data-hash exclusion extends beyond the asset"}},
      {"exclusion one byte early", data_hash(good, {{j.store_start - 1, j.store_length}}), &j.asset, "sha256", {}, {},
       {"assertion.dataHash.mismatch: data-hash exclusion covering the manifest store contains non-padding data at offset " +
        std::to_string(j.store_start - 1)}},
      {"exclusion outside the carrier", data_hash(good, {{0, 0}, store}), &j.asset, "sha256", {match},
       {"assertion.dataHash.additionalExclusionsPresent: data-hash assertion excludes bytes outside the manifest carrier"},
       {}},
      {"no exclusion at all", data_hash(good, {}), &j.asset, "sha256", {}, {}, {mismatch}},
      {"broken carrier under the exclusion", data_hash(good, {store}), &broken_carrier, "sha256", {}, {},
       {"assertion.dataHash.mismatch: data-hash exclusion covers non-padding data at offset " +
        std::to_string(j.store_start) + ", and the asset holds no readable manifest store"}},
      // A store given apart: the carrier the exclusion covers holds another store, or none that reads.
      {"carrier of another store under the exclusion", data_hash(good, {store}), &j.asset, "sha256", {}, {},
       {"assertion.dataHash.mismatch: data-hash exclusion covers non-padding data at offset " +
        std::to_string(j.store_start) + ", and the asset holds no readable manifest store"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Binding b;
    b.claim = c.claim_alg ? CborValue::map({{text("alg"), text(c.claim_alg)}}) : CborValue::map({});
    b.reference("c2pa.hash.data", c.assertion);
    // The last argument alone separates the two "no readable manifest store" rows: one spoils the
    // carrier, the other keeps it intact but says the store came from elsewhere.
    b.run(*c.asset, AssetFormat::Jpeg, false, c.embedded);
    EXPECT_EQ(codes(b.lists.success), c.success);
    EXPECT_EQ(codes(b.lists.informational), c.informational);
    EXPECT_EQ(codes(b.lists.failure), c.failure);
    for (const auto* list : {&b.lists.success, &b.lists.informational, &b.lists.failure})
      for (const auto& e : *list) EXPECT_EQ(e.url, kUrl);
  }
}

TEST(DataHash, JpegExclusionMustEqualTheApp11Segments) {
  // Zero bytes at the end of the segment before the store: padding, but not APP11.
  const Buf app0 = segment(0xE0, {'J', 'F', 'I', 'F', 0, 0, 0, 0});
  const Buf packets = app11_packets(manifest_store());
  const Buf asset = cat({soi(), app0, packets, sos_header(), Buf{0x11}, eoi()});
  // Starts 4 bytes before the store, on the zeros that end APP0, and is 4 longer than the packets.
  // The digest below is taken with this same range, so hash and padding are both in order and only
  // the length rule can object.
  const std::pair<std::uint64_t, std::uint64_t> wide{2 + app0.size() - 4, packets.size() + 4};
  Binding b;
  b.reference("c2pa.hash.data", data_hash(*digest_with_exclusions("sha256", span(asset), {wide}), {wide}));
  b.run(asset);
  EXPECT_EQ(codes(b.lists.failure),
            (std::vector<std::string>{"assertion.dataHash.mismatch: data-hash exclusion length " +
                                      std::to_string(wide.second) + " does not equal the " +
                                      std::to_string(packets.size()) + "-byte total of the C2PA APP11 segments"}));
  EXPECT_TRUE(b.lists.success.empty());
}

TEST(DataHash, HashedUriFailureWithholdsTheSuccessEntry) {
  const SignedJpeg j = signed_jpeg();
  const std::pair<std::uint64_t, std::uint64_t> store{j.store_start, j.store_length};
  // Either failure, already on the manifest, holds back the match: the digest agrees, but no
  // success is written and no second failure is added.
  for (FailureCode code : {sc::kHashedURIMissing, sc::kAssertionHashedURIMismatch}) {
    Binding b;
    push_failure(b.lists, code, "u", "e");
    b.reference("c2pa.hash.data", data_hash(*digest_with_exclusions("sha256", span(j.asset), {store}), {store}));
    b.run(j.asset);
    EXPECT_TRUE(b.lists.success.empty()) << code.text();
    EXPECT_EQ(b.lists.failure.size(), 1u) << code.text();
  }
}

TEST(HardBindings, AStoreGivenAloneLeavesItsBindingUnchecked) {
  // The store's own bytes are not the asset it binds, even where they would match: neither a match nor a
  // mismatch is said, only that nothing was checked.
  const Buf store = manifest_store();
  for (const bool update : {false, true}) {
    SCOPED_TRACE(update ? "update" : "standard");
    Binding b;
    // A digest of the store's own bytes with no exclusions, which would match if the store were
    // wrongly taken for the asset.
    b.reference("c2pa.hash.data", data_hash(*digest_of("sha256", span(store)), {}));
    b.run(store, AssetFormat::C2paStore, update);
    EXPECT_TRUE(b.lists.success.empty());
    EXPECT_TRUE(b.lists.failure.empty());
    EXPECT_EQ(codes(b.lists.informational),
              (std::vector<std::string>{"com.quillmar.hardBinding.notChecked: the manifest store was given without "
                                        "its asset: its hard binding (c2pa.hash.data) was not checked against any "
                                        "asset's bytes"}));
    EXPECT_EQ(b.lists.informational[0].url, kUrl);
  }
}

TEST(HardBindings, OnlyASinglePrimaryBindingIsChecked) {
  const SignedJpeg j = signed_jpeg();
  // Also used below for the collection hash, where the same empty map must produce a failure and
  // so shows that its checker was reached.
  const CborValue broken = CborValue::map({});  // no hash: would fail if checked
  struct Case {
    const char* name;
    std::vector<std::string> labels;
    AssetFormat format;
  };
  // Silence is expected in all three lists: two primary bindings together, compound content in a
  // bare store, and no binding at all are left for other checks to judge.
  const Case cases[] = {
      {"data and bmff", {"c2pa.hash.data", "c2pa.hash.bmff.v2"}, AssetFormat::Jpeg},
      {"compound content of a bare store", {"c2pa.compound.content"}, AssetFormat::C2paStore},
      {"no binding", {}, AssetFormat::Jpeg},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Binding b;
    for (const auto& l : c.labels) b.reference(l, broken);
    b.run(j.asset, c.format);
    EXPECT_TRUE(b.lists.success.empty());
    EXPECT_TRUE(b.lists.informational.empty());
    EXPECT_TRUE(b.lists.failure.empty());
  }
  // A collection hash goes to its own checker.
  Binding collection;
  collection.reference("c2pa.hash.collection.data", broken);
  collection.run(j.asset);
  EXPECT_EQ(codes(collection.lists.failure),
            (std::vector<std::string>{"assertion.collectionHash.malformed: collection hash assertion CBOR invalid"}));
  // The shared steps still judge a BMFF binding's algorithm.
  Binding b;
  // The asset is a JPEG and the assertion has no hash, yet the unsupported algorithm is the single
  // failure, so the algorithm is judged before either of those.
  b.reference("c2pa.hash.bmff.v2", CborValue::map({{text("alg"), text("md5")}}));
  b.run(j.asset);
  EXPECT_EQ(codes(b.lists.failure),
            (std::vector<std::string>{"algorithm.unsupported: hard-binding assertion uses unsupported hash algorithm 'md5'"}));
}

TEST(HardBindings, MultiAssetBindingRedecidesAPureContentMismatch) {
  // The whole JPEG is one data part; the primary data hash is wrong.
  const SignedJpeg j = signed_jpeg();
  const std::pair<std::uint64_t, std::uint64_t> store{j.store_start, j.store_length};
  // The digest of the whole JPEG without its store. It serves as the part's hash in every case and
  // as the primary hash in the one case where the primary matches.
  const ByteVec part_hash = *digest_with_exclusions("sha256", span(j.asset), {store});
  const std::string part_label = "c2pa.hash.data.part";
  // Used twice, as the hashAssertion inside the multi-asset map and as the claim's reference to
  // the part, so the two agree. It is declared outside the loop because each binding keeps a
  // pointer to it.
  const CborValue hashed_uri = CborValue::map(
      {{text("url"), text(("self#jumbf=c2pa.assertions/" + part_label).c_str())}, {text("hash"), CborValue::bytes(ByteVec(32, 7))}});
  // One part from byte 0 over the full length of the asset, so the parts cover it without a gap.
  const ByteVec multi = *cbor::cbor_to_vec(
      CborValue::map({{text("parts"), CborValue::array({CborValue::map(
                                          {{text("location"), CborValue::map({{text("byteOffset"), u64(0)},
                                                                              {text("length"), u64(j.asset.size())}})},
                                           {text("hashAssertion"), hashed_uri}})})}}),
      cbor::EncodeMode::Definite);
  const std::string ok = "assertion.multiAssetHash.match: all required multi-asset parts valid";
  struct Case {
    const char* name;
    std::optional<CborValue> primary;  // nothing: undecodable
    std::optional<FailureCode> earlier_failure;  // already on the manifest
    std::vector<std::string> success, failure;
  };
  // Only a digest that disagrees can be overruled by the parts: its failure is removed and the
  // multi-asset match is written instead. An undecodable primary carries the same status code but
  // stays, and a primary that matches gets no second entry. An earlier hashed URI failure stays
  // too and keeps the new success out, even though the mismatch is withdrawn.
  const Case cases[] = {
      {"mismatch withdrawn", data_hash(ByteVec(32, 0), {store}), std::nullopt, {ok}, {}},
      {"undecodable primary stands",
       std::nullopt,
       std::nullopt,
       {},
       {"assertion.dataHash.mismatch: hash assertion CBOR invalid"}},
      {"matching primary needs no re-decision",
       data_hash(part_hash, {store}),
       std::nullopt,
       {"assertion.dataHash.match: asset hash valid"},
       {}},
      {"hashed-URI failure withholds the re-decided success",
       data_hash(ByteVec(32, 0), {store}),
       sc::kHashedURIMissing,
       {},
       {"hashedURI.missing: e"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Binding b;
    if (c.earlier_failure) push_failure(b.lists, *c.earlier_failure, "u", "e");
    b.reference("c2pa.hash.data", c.primary);
    b.reference_content("c2pa.hash.multi-asset", multi);
    b.reference_content(part_label, *cbor::cbor_to_vec(data_hash(part_hash, {store}), cbor::EncodeMode::Definite));
    // The part has to be referenced last, since this sets the hashed URI on whichever reference
    // was added most recently.
    b.refs.references.back().reference = &hashed_uri;
    b.run(j.asset);
    EXPECT_EQ(codes(b.lists.success), c.success);
    EXPECT_EQ(codes(b.lists.failure), c.failure);
  }
}

namespace {

// A box hash over the JPEG's box map, one entry per box, the store named "C2PA".
ByteVec box_hash_over(const Buf& asset) {
  cbor::CborArray entries;
  const auto map = formats::box_map_for_format(AssetFormat::Jpeg, span(asset)).value().value();
  for (const auto& b : map) {
    cbor::CborMap e{{text("names"), CborValue::array({text(b.name.c_str())})}};
    if (b.name != "C2PA")
      e.push_back({text("hash"), CborValue::bytes(*digest_of("sha256", span(asset).subspan(b.spans[0].first,
                                                                                    b.spans[0].second - b.spans[0].first)))});
    entries.push_back(CborValue::map(e));
  }
  return *cbor::cbor_to_vec(CborValue::map({{text("boxes"), CborValue::array(entries)}}), cbor::EncodeMode::Definite);
}

}  // namespace

TEST(HardBindings, BoxHashIsRoutedToItsChecker) {
  const SignedJpeg j = signed_jpeg();
  Buf flipped = j.asset;
  flipped[j.image_data] ^= 0x01;
  Buf broken_carrier = j.asset;  // its first packet no longer reads as JUMBF
  broken_carrier[j.store_start + 4] = 'X';
  struct Case {
    const char* name;
    const Buf* asset;
    std::vector<std::string> success, failure;
  };
  const Case cases[] = {
      {"match", &j.asset, {"assertion.boxesHash.match: all box hashes valid (5 entries over 5 boxes)"}, {}},
      {"changed scan byte", &flipped, {}, {"assertion.boxesHash.mismatch: box hash mismatch: asset bytes altered"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Binding b;
    // Built from the intact asset in both cases, so the changed scan byte is compared with the
    // hashes of the original image.
    b.reference_content("c2pa.hash.boxes", box_hash_over(j.asset));
    b.run(*c.asset);
    EXPECT_EQ(codes(b.lists.success), c.success);
    EXPECT_EQ(codes(b.lists.failure), c.failure);
  }
  // An assertion box without content binds nothing, so it cannot pass.
  Binding b;
  b.reference("c2pa.hash.boxes", CborValue::map({}));
  // The value still decodes as a map; it is the missing content alone that makes the assertion
  // malformed.
  b.refs.decoded["c2pa.hash.boxes"].content.reset();
  b.run(j.asset);
  EXPECT_EQ(codes(b.lists.failure),
            (std::vector<std::string>{"assertion.boxesHash.malformed: boxes hash assertion CBOR invalid"}));
}

// ---- bytes under an exclusion: a carrier of the store checked, or padding ----

namespace {

// Returns the buffer's size when only zeros follow, so the result is an offset to a byte only if
// one was found.
std::uint64_t first_non_zero(const Buf& b, std::uint64_t from) {
  while (from < b.size() && b[from] == 0) ++from;
  return from;
}

// The layout is the 16-byte UUID, 4 zero bytes for version and flags, the purpose with its closing
// zero, then the content. The length of the purpose therefore shifts where the content begins.
Buf c2pa_uuid_box(std::string_view purpose, const Buf& content) {
  Buf p(formats::kC2paUuid.begin(), formats::kC2paUuid.end());
  put_u32(p, 0);
  put(p, purpose);
  p.push_back(0);
  put(p, content);
  return box("uuid", p);
}

}  // namespace

// One exclusion over the store's caBX chunk and the one after it: that one
// goes unhashed only when it holds zeros.
TEST(DataHash, ASecondCarrierUnderTheExclusionHoldsPaddingOnly) {
  const Buf ihdr = png_chunk("IHDR", Buf(13, 1)), store = png_chunk("caBX", manifest_store());
  const Buf head = cat({Buf{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}, ihdr});
  struct Case {
    const char* name;
    Buf second;
    bool embedded;
    std::string failure;  // empty: the digest matches
  };
  // Where the second chunk starts, counted from the start of the file, as the reported offsets
  // are.
  const std::uint64_t second_at = head.size() + store.size();
  const std::string covering = "assertion.dataHash.mismatch: data-hash exclusion covering the manifest store contains "
                               "non-padding data at offset ";
  const std::string no_store = "assertion.dataHash.mismatch: data-hash exclusion covers non-padding data at offset ";
  // A PNG chunk opens with a 4-byte big-endian length. For 3 bytes of data that is 00 00 00 03, so
  // the first byte that is not zero stands at + 3. The same + 3 for the store's own chunk holds
  // while the store is 1 to 255 bytes long. In the row of zeros the chunk's length, type and
  // checksum do not count against it, only its data does.
  const Case cases[] = {
      {"bytes of no store", png_chunk("caBX", {7, 7, 7}), true, covering + std::to_string(second_at + 3)},
      {"zeros", png_chunk("caBX", Buf(3, 0)), true, ""},
      {"given apart, zeros", png_chunk("caBX", Buf(3, 0)), false,
       no_store + std::to_string(head.size() + 3) + ", and the asset holds no readable manifest store"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Buf asset = cat({head, store, c.second, png_chunk("IEND", {})});
    const std::pair<std::uint64_t, std::uint64_t> both{head.size(), store.size() + c.second.size()};
    Binding b;
    // The digest leaves out both chunks, so it matches in every row and only the look at the
    // excluded bytes can fail.
    b.reference("c2pa.hash.data", data_hash(*digest_with_exclusions("sha256", span(asset), {both}), {both}));
    b.run(asset, AssetFormat::Png, false, c.embedded);
    EXPECT_EQ(codes(b.lists.failure), c.failure.empty() ? std::vector<std::string>{} : std::vector{c.failure});
    EXPECT_EQ(b.lists.success.size(), c.failure.empty() ? 1u : 0u);
  }
}

// The /uuid exclusion leaves every C2PA uuid box unhashed: one that holds
// neither the store checked nor zeros is refused, a Merkle proof is not judged here.
TEST(BmffHash, StoreBoxesUnderTheExclusionHoldTheStoreOrPadding) {
  const Buf ftyp = box("ftyp", Buf{'i', 's', 'o', 'm', 0, 0, 0, 0});
  const Buf mdat = box("mdat", Buf(16, 5));
  // Eight zero bytes stand before the store inside the box, so its first byte that is not zero
  // comes later than the content offset below.
  const Buf store = c2pa_uuid_box("manifest", cat({Buf(8, 0), manifest_store()}));
  const std::uint64_t second_at = ftyp.size() + store.size();
  // 37 bytes in all. For a box named "update", two letters shorter, the content starts at 35,
  // which is why that row subtracts 2.
  const std::uint64_t content = 8 + 16 + 4 + 9;  // the box header, its UUID, version and flags, "manifest" and its zero
  struct Case {
    const char* name;
    Buf first, second;
    bool embedded;
    std::string failure;  // empty: the digest matches
  };
  const std::string hidden = "assertion.bmffHash.mismatch: the C2PA uuid box covers non-padding data at offset ";
  // In {0, 7} the second byte is the first that is not zero, hence content + 1. In the box with
  // trailing bytes the store ends at ftyp plus the size of the plain store box, and a zero comes
  // before the 9, hence the + 1 there. The Merkle box holds a non-zero byte and still passes.
  const Case cases[] = {
      {"the store alone", store, {}, true, ""},
      {"a box of no store beside it", store, c2pa_uuid_box("manifest", {0, 7}), true,
       hidden + std::to_string(second_at + content + 1) + ", and holds no readable manifest store"},
      {"an update box of no store beside it", store, c2pa_uuid_box("update", {7}), true,
       hidden + std::to_string(second_at + content - 2) + ", and holds no readable manifest store"},
      {"zeros beside it", store, c2pa_uuid_box("manifest", Buf(4, 0)), true, ""},
      {"bytes after the store in its box", c2pa_uuid_box("manifest", cat({Buf(8, 0), manifest_store(), Buf{0, 9}})), {},
       true, hidden + std::to_string(store.size() + ftyp.size() + 1) + ", beside the manifest store it holds"},
      {"zeros after the store in its box", c2pa_uuid_box("manifest", cat({Buf(8, 0), manifest_store(), Buf(5, 0)})),
       {}, true, ""},
      {"a Merkle proof beside it", store, c2pa_uuid_box("merkle", {0xA0}), true, ""},
      {"given apart, the asset's own store", store, {}, false,
       hidden + std::to_string(first_non_zero(cat({ftyp, store}), ftyp.size() + content)) +
           ", and the asset holds no readable manifest store"},
      {"given apart, zeros", c2pa_uuid_box("manifest", Buf(40, 0)), {}, false, ""},
  };
  const CborValue exclusions = CborValue::array({CborValue::map({{text("xpath"), text("/uuid")}})});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Buf asset = cat({ftyp, c.first, c.second, mdat});
    // Must name the same path as the exclusions in the assertion; otherwise the digest would cover
    // other bytes than the check does and every row would fail.
    formats::BmffExclusion uuid;
    uuid.xpath = "/uuid";
    // Computed anew for each row's asset, with all uuid boxes left out, so the digest itself
    // matches whatever those boxes hold.
    const ByteVec digest = formats::bmff_hash_asset(span(asset), "sha256", {uuid}).value();
    Binding b;
    b.reference("c2pa.hash.bmff.v2", CborValue::map({{text("exclusions"), exclusions},
                                                     {text("alg"), text("sha256")},
                                                     {text("hash"), CborValue::bytes(digest)}}));
    b.run(asset, AssetFormat::Bmff, false, c.embedded);
    EXPECT_EQ(codes(b.lists.failure), c.failure.empty() ? std::vector<std::string>{} : std::vector{c.failure});
    EXPECT_EQ(b.lists.success.size(), c.failure.empty() ? 1u : 0u);
  }
}

// Data hidden under an exclusion is no content mismatch that a multi-asset hash may re-decide.
TEST(HardBindings, HiddenDataIsNoContentMismatch) {
  // Writes the failure as a checker would and asks the binding's kind whether it may be
  // re-decided, without running any check.
  const auto redecidable = [](std::string_view label, FailureCode code, std::string explanation) {
    StatusLists l;
    push_failure(l, code, "u", std::move(explanation));
    return binding_kind(label)->content_mismatch(l.failure[0]);
  };
  EXPECT_TRUE(redecidable("c2pa.hash.bmff.v2", sc::kAssertionBmffHashMismatch, "asset hash mismatch"));
  EXPECT_FALSE(redecidable("c2pa.hash.bmff.v3", sc::kAssertionBmffHashMismatch,
                           std::string(kStoreBoxNotPadding) + "9, and holds no readable manifest store"));
  // The two box calls differ in nothing but the explanation, and so do the two collection calls.
  // The decision thus hangs on how the text begins, and rewording these messages can change which
  // failures a multi-asset hash may withdraw.
  EXPECT_TRUE(redecidable("c2pa.hash.boxes", sc::kAssertionBoxesHashMismatch, "box hash mismatch: asset bytes altered"));
  EXPECT_FALSE(redecidable("c2pa.hash.boxes", sc::kAssertionBoxesHashMismatch,
                           std::string(kManifestBoxNotPadding) + "9, and holds no readable manifest store"));
  EXPECT_TRUE(redecidable("c2pa.hash.collection.data", sc::kAssertionCollectionHashMismatch,
                          "ZIP central directory hash mismatch"));
  EXPECT_FALSE(redecidable("c2pa.hash.collection.data", sc::kAssertionCollectionHashMismatch,
                           std::string(kManifestMemberNotPadding) + "9, and the asset holds no readable manifest store"));
}

/*
 * Drives the BMFF parser with small files assembled in memory and compares the results with
 * offsets worked out from the sizes of the parts. The tests follow the layers of the parser:
 * scanning top-level boxes, walking the tree, placing and extracting manifest stores, then
 * matching exclusions, hashing what they leave, decoding Merkle boxes and cutting files into
 * fragments. Table-driven tests print a label for the failing row. Several bounds are checked with
 * an input that exactly meets the limit and one just over it.
 */
#include <gtest/gtest.h>

#include "formats/bmff.hpp"
#include "formats/bmff_exclusions.hpp"
#include "jumbf/jumbf.hpp"
#include "formats_fixtures.hpp"

using namespace quillmar;
using namespace quillmar::formats;
using namespace qmtest;

namespace {

// The result views the buffer without owning it. A temporary lasts until the end of its full
// expression, which is enough for a call and its check on one line, but results that point into
// the asset need a named buffer.
Bytes span(const Buf& b) { return Bytes(b.data(), b.size()); }

// The payload is a major brand, a zero minor version and two compatible brands, so the default box
// is 8 + 4 + 4 + 8 = 24 bytes.
Buf ftyp(std::string_view major = "isom") {
  Buf p;
  put(p, major);
  put_u32(p, 0);
  put(p, "isommp41");
  return box("ftyp", p);
}

// A C2PA uuid box: extended type, version and flags, purpose, then content.
Buf c2pa_uuid(std::string_view purpose, const Buf& content, bool terminate = true) {
  // With the terminator, content starts at 8 + 16 + 4 + the purpose length + 1: byte 37 for
  // "manifest", byte 35 for "update". Without it the purpose runs straight into the content.
  Buf p(kC2paUuid.begin(), kC2paUuid.end());
  put_u32(p, 0);
  put(p, purpose);
  if (terminate) p.push_back(0);
  put(p, content);
  return box("uuid", p);
}

// Wraps from the inside out, so the result has `levels` boxes of the type around `innermost`; zero
// levels return `innermost` unchanged.
Buf nested(std::string_view type, int levels, const Buf& innermost = {}) {
  Buf b = innermost;
  for (int i = 0; i < levels; ++i) b = box(type, b);
  return b;
}

FormatError eof() { return FormatError::unexpected_eof(AssetFormat::Bmff); }
FormatError invalid(std::string_view m) { return FormatError::invalid_asset(AssetFormat::Bmff, m); }

}  // namespace

TEST(BmffScan, HeaderRules) {
  const Buf ok = cat({ftyp(), box("free", {1, 2})});
  struct Case {
    const char* name;
    Buf asset;
    bool good;
  };
  // Each special box is appended to a valid 34-byte file, so the scan has to pass two good boxes
  // before it meets the one under test.
  Buf size4 = ok;
  put_u32(size4, 4);
  put(size4, "free");
  // A 32-bit size of 1 means that the real size follows as 64 bits, which makes the header 16
  // bytes long. A size of 15 cannot cover that header, while 18 leaves room for two payload bytes.
  Buf large15 = ok;
  put_u32(large15, 1);
  put(large15, "free");
  put_u64(large15, 15);
  Buf large_ok = ok;
  put_u32(large_ok, 1);
  put(large_ok, "free");
  put_u64(large_ok, 18);
  put(large_ok, "ab");
  Buf large_past = large_ok;
  large_past.pop_back();
  Buf huge = ok;  // a 64-bit size whose end overflows
  put_u32(huge, 1);
  put(huge, "mdat");
  put_u64(huge, ~std::uint64_t{0});
  Buf to_end = ok;
  put_u32(to_end, 0);
  put(to_end, "mdat");
  put(to_end, "payload");
  Buf past = ok;
  put_u32(past, 100);
  put(past, "mdat");
  // Five trailing zeros are too few for an 8-byte header, and the scan stops there without an
  // error. The failing rows must all give the same end-of-file error, whatever the fault in the
  // size.
  const Case cases[] = {
      {"trailing five zero bytes", cat({ok, Buf(5, 0)}), true},
      {"size 4", size4, false},
      {"largesize 15", large15, false},
      {"largesize fits", large_ok, true},
      {"largesize one past the end", large_past, false},
      {"largesize overflows", huge, false},
      {"size 0 runs to the end", to_end, true},
      {"box passes the end", past, false},
  };
  for (const auto& c : cases) {
    auto boxes = bmff_scan_top_level(span(c.asset));
    EXPECT_EQ(boxes.ok(), c.good) << c.name;
    if (!boxes.ok()) {
      EXPECT_EQ(boxes.error(), eof()) << c.name;
    }
  }
  // The box of size 0 is given a concrete end: its 15 bytes take the file from 34 to 49.
  auto end = bmff_scan_top_level(span(to_end));
  ASSERT_TRUE(end.ok());
  EXPECT_EQ(end->back().end, to_end.size());
}

TEST(BmffScan, ShortAssetHasNoBox) {
  // Seven bytes are one short of a box header. Placement and extraction call that an invalid
  // asset, while the carrier ranges succeed with an empty list.
  const Buf seven(7, 0);
  EXPECT_EQ(bmff_check_carrier_placement(span(seven)).error(), invalid(kMsgNoTopLevelBox));
  EXPECT_EQ(bmff_extract_manifest(span(seven)).error(), invalid(kMsgNoTopLevelBox));
  auto ranges = bmff_carrier_ranges(span(seven));
  ASSERT_TRUE(ranges.ok());
  EXPECT_TRUE(ranges->empty());
}

TEST(BmffWalk, DepthBoundAtTheLimitAndOnePast) {
  // Sixteen nested boxes are allowed. A free box inside the sixteenth stands at level 17 and is
  // refused, so the bound applies to a plain box as well as to a container.
  auto sixteen = nested("moov", 16);
  EXPECT_TRUE(bmff_walk_asset(span(sixteen)).ok());
  auto child_in_sixteenth = nested("moov", 16, box("free", {}));
  EXPECT_EQ(bmff_walk_asset(span(child_in_sixteenth)).error(), invalid(kMsgBoxTreeBounds));
  auto seventeen = nested("moov", 17);
  EXPECT_EQ(bmff_walk_asset(span(seventeen)).error(), invalid(kMsgBoxTreeBounds));
  auto bomb = nested("moov", 1000);
  EXPECT_EQ(bmff_walk_asset(span(bomb)).error(), invalid(kMsgBoxTreeBounds));
}

TEST(BmffWalk, BoxCountBoundAtTheLimitAndOnePast) {
  Buf at_limit;
  // An empty free box is 8 bytes, the smallest a box can be, which keeps the file small at this
  // count.
  for (std::size_t i = 0; i < kBmffMaxBoxRecords; ++i) put(at_limit, box("free", {}));
  std::uint64_t visited = 0, last_index = 0;
  // Visiting needs only two counters here instead of a list of all the records. The last index
  // equals the count because indices start at 1 and the boxes are siblings of one type.
  ASSERT_TRUE(bmff_visit_boxes(span(at_limit), [&](const BmffBoxRecord& r) -> Status<FormatError> {
    ++visited;
    last_index = r.path.back().index;
    return kOk;
  }));
  EXPECT_EQ(visited, kBmffMaxBoxRecords);
  EXPECT_EQ(last_index, kBmffMaxBoxRecords);
  Buf past = at_limit;
  put(past, box("free", {}));
  EXPECT_EQ(bmff_count_boxes(span(past)).error(), invalid(kMsgBoxCountBound));
  // The bound counts the boxes of every level.
  Buf nested_past = box("moov", Buf(at_limit.begin(), at_limit.end() - 8));
  // Dropping one 8-byte box makes room for the moov itself: 1 moov and limit - 1 children are
  // exactly the limit. The box added behind the moov is then one too many.
  EXPECT_EQ(bmff_count_boxes(span(nested_past)).value(), kBmffMaxBoxRecords);
  put(nested_past, box("free", {}));
  EXPECT_EQ(bmff_count_boxes(span(nested_past)).error(), invalid(kMsgBoxCountBound));
  // A header fault later in the same level wins over the count.
  put_u32(past, 3);
  put(past, "free");
  // Size 3 is smaller than a header, so the level fails as a whole with the end-of-file error
  // although the count had already been passed.
  EXPECT_EQ(bmff_count_boxes(span(past)).error(), eof());
}

TEST(BmffWalk, PathsIndicesVersionsAndMeta) {
  Buf tkhd;
  // The payload opens with version 1 and the 24-bit flags 7, which are read back below from record
  // 5.
  tkhd.push_back(1);
  put(tkhd, Buf{0, 0, 7});
  const Buf moov = box("moov", cat({box("trak", box("tkhd", tkhd)), box("trak", box("mdia", {}))}));
  // The first meta has four bytes of version and flags before its child, the second starts
  // directly with hdlr. Both must give the child its path, so the walker has to tell the two
  // layouts apart.
  Buf meta_full = {0, 0, 0, 0};
  put(meta_full, box("hdlr", Buf(8, 0)));
  Buf meta_plain = box("hdlr", Buf(8, 0));
  const Buf asset = cat({ftyp(), box("uuid", Buf(20, 1)), c2pa_uuid("manifest", {}), moov, box("meta", meta_full),
                         box("meta", meta_plain)});
  auto walked = bmff_walk_asset(span(asset));
  ASSERT_TRUE(walked.ok()) << walked.error().display();
  std::vector<std::string> paths;
  // Flattens each path into text, with a trailing c for a C2PA uuid box. The expected list fixes
  // the order, a parent before its children, and the indices, which count siblings of one type:
  // the C2PA box is uuid[2] because another uuid box comes first.
  for (const auto& r : *walked) {
    std::string p;
    for (const auto& e : r.path)
      p += "/" + std::string(e.box_type.begin(), e.box_type.end()) + "[" + std::to_string(e.index) + "]" +
           (e.c2pa_uuid ? "c" : "");
    paths.push_back(p);
  }
  const std::vector<std::string> expected = {
      "/ftyp[1]",         "/uuid[1]",         "/uuid[2]c",         "/moov[1]",
      "/moov[1]/trak[1]", "/moov[1]/trak[1]/tkhd[1]", "/moov[1]/trak[2]", "/moov[1]/trak[2]/mdia[1]",
      "/meta[1]",         "/meta[1]/hdlr[1]", "/meta[2]",          "/meta[2]/hdlr[1]",
  };
  EXPECT_EQ(paths, expected);
  // Record 5 is the tkhd of the first trak, behind ftyp, two uuid boxes, moov and the trak itself.
  EXPECT_EQ((*walked)[5].version, 1);
  EXPECT_EQ((*walked)[5].flags, 7u);
  EXPECT_TRUE((*walked)[2].version.has_value());  // the C2PA uuid box's own version and flags
  // What follows the UUID of a foreign uuid box has no layout known to the parser, so no version
  // is reported for it.
  EXPECT_FALSE((*walked)[1].version.has_value());
  EXPECT_TRUE((*walked)[0].top_level);
  EXPECT_FALSE((*walked)[4].top_level);
}

TEST(BmffPlacement, Rules) {
  const Buf store = manifest_store();
  const Buf m = c2pa_uuid("manifest", store);
  const Buf mdat = box("mdat", {1, 2, 3});
  const Buf moov = box("moov", {});
  struct Case {
    const char* name;
    Buf asset;
    std::optional<std::string_view> answer;
  };
  // No answer means that the placement is accepted. In the rejected rows a manifest stands ahead
  // of the ftyp or has none, an original stands behind moov, or an update has a box after it. In
  // the row with the unterminated purpose the answer comes from the manifest that leads the file.
  const Case cases[] = {
      {"after ftyp, before moov", cat({ftyp(), m, moov, mdat}), std::nullopt},
      {"before ftyp", cat({m, ftyp(), moov}), kMsgManifestMisplaced},
      {"after mdat, before a later ftyp", cat({mdat, m, ftyp()}), kMsgManifestMisplaced},
      {"no ftyp", cat({m, moov}), kMsgManifestMisplaced},
      {"original after moov", cat({ftyp(), moov, c2pa_uuid("original", store)}), kMsgManifestMisplaced},
      {"update last", cat({ftyp(), m, moov, c2pa_uuid("update", store)}), std::nullopt},
      {"update before free", cat({ftyp(), m, moov, c2pa_uuid("update", store), box("free", {})}), kMsgUpdateNotLast},
      {"unterminated purpose is not judged", cat({m, ftyp(), c2pa_uuid(std::string(70, 'x'), store, false)}),
       kMsgManifestMisplaced},
      {"merkle anywhere", cat({c2pa_uuid("merkle", {0xA0}), ftyp(), moov}), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = bmff_check_carrier_placement(span(c.asset));
    // A misplaced carrier is an answer and not a parse failure, so the call itself succeeds in
    // these rows too.
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_EQ(*got, c.answer) << c.name;
  }
}

TEST(BmffExtract, CarriersAndMerge) {
  // The stores are built from different identifiers, so that picking the wrong one shows in the
  // byte comparison.
  const Buf a = manifest_store("urn:uuid:a");
  const Buf b = manifest_store("urn:uuid:b");
  const Buf u1 = manifest_store("urn:uuid:u1");
  const Buf u2 = manifest_store("urn:uuid:u2");
  auto extract = [](const Buf& asset) { return bmff_extract_manifest_detailed(span(asset)); };

  auto two = extract(cat({ftyp(), c2pa_uuid("manifest", a), c2pa_uuid("manifest", b)}));
  ASSERT_TRUE(two.ok());
  // Of two manifest boxes, the first in the file supplies the store.
  EXPECT_EQ(*two->store, a);

  // An offset field before the store is skipped by the store search.
  auto padded = extract(cat({ftyp(), c2pa_uuid("manifest", cat({Buf(8, 0), a}))}));
  ASSERT_TRUE(padded.ok());
  EXPECT_EQ(*padded->store, a);

  // Unterminated purpose: a manifest carrier, whose store lies behind bytes that are no offset field and no
  // padding, so that it carries none; the store it describes is present and cannot be read.
  const Buf unterminated_box = cat({ftyp(), c2pa_uuid(std::string(70, 'x'), a, false)});
  auto unterminated = extract(unterminated_box);
  ASSERT_TRUE(unterminated.ok());
  EXPECT_FALSE(unterminated->store.has_value());
  // Extraction yields nothing, yet the count is 1: this is how an unreadable store is told from a
  // file that has none.
  EXPECT_EQ(bmff_count_stores(span(unterminated_box)), 1u);

  auto merkle_only = extract(cat({ftyp(), c2pa_uuid("merkle", a)}));
  ASSERT_TRUE(merkle_only.ok());
  // The purpose decides, not the content: these bytes are a complete store, but a merkle box is
  // not read as one.
  EXPECT_FALSE(merkle_only->store.has_value());

  auto merged = extract(cat({ftyp(), c2pa_uuid("manifest", a), c2pa_uuid("update", u1), c2pa_uuid("update", u2)}));
  ASSERT_TRUE(merged.ok());
  ASSERT_TRUE(merged->store.has_value());
  EXPECT_FALSE(merged->merge_error.has_value());
  // Only the manifest and the last update go into the expected store; u1 is superseded by u2.
  auto expected = jumbf::merge_manifest_stores(span(a), span(u2));
  ASSERT_TRUE(expected.ok());
  EXPECT_EQ(*merged->store, expected.value());

  // An update that is no manifest store cannot be merged: the failure is kept.
  const Buf not_store = box("jumb", box("free", {}));
  auto refused = extract(cat({ftyp(), c2pa_uuid("manifest", a), c2pa_uuid("update", not_store)}));
  ASSERT_TRUE(refused.ok());
  // When the merge fails, the store handed back is the update itself and not the manifest it was
  // to extend. The error travels beside it in a result that is otherwise a success.
  EXPECT_EQ(*refused->store, not_store);
  EXPECT_TRUE(refused->merge_error.has_value());

  const Buf asset = cat({ftyp(), c2pa_uuid("manifest", a), box("free", {}), c2pa_uuid("merkle", {0xA0})});
  auto ranges = bmff_carrier_ranges(span(asset));
  ASSERT_TRUE(ranges.ok());
  // The manifest box is listed as a whole, header included, at offset 24. Neither the free box nor
  // the Merkle proof is a carrier.
  EXPECT_EQ(*ranges, (std::vector<CarrierRange>{{ftyp().size(), c2pa_uuid("manifest", a).size()}}));
}

// The boxes a store may ride in, each with where its store or padding lies:
// what a binding's exclusions may leave unhashed only when it holds a store
// with zeros beside it, or zeros.
TEST(BmffExtract, StoreBoxes) {
  const Buf a = manifest_store("urn:uuid:a");
  const std::uint64_t manifest = 8 + 16 + 4 + 9;  // the box header, its UUID, version and flags, "manifest" and its zero
  struct Case {
    const char* name;
    Buf box;
    std::optional<std::uint64_t> content;  // from the box start; none: not listed
    std::optional<std::uint64_t> store;    // from the box start; none: holds none
    std::vector<CarrierRange> beside;      // from the box start
    bool carrier;                          // of a data hash
  };
  // This box is 26 bytes: the header, the UUID and two bytes where version and flags would take
  // four.
  const Buf short_box = box("uuid", cat({Buf(kC2paUuid.begin(), kC2paUuid.end()), Buf{0, 0}}));
  const std::uint64_t after = manifest + 8 + a.size();
  // The 8-byte offset field is not listed as lying beside the store, whatever its value (sevens in
  // the first row), but bytes past it are. The box is a carrier only while the listed bytes are
  // zeros. Without a terminator, content is taken from byte 28, right after version and flags, so
  // "m" and 70 x give 71 bytes beside no store.
  const Case cases[] = {
      {"a store behind the offset field", c2pa_uuid("manifest", cat({Buf(8, 7), a})), manifest, manifest + 8, {}, true},
      {"an update store", c2pa_uuid("update", a), 8 + 16 + 4 + 7, 8 + 16 + 4 + 7, {}, true},
      {"zeros after the store", c2pa_uuid("manifest", cat({Buf(8, 0), a, Buf(3, 0)})), manifest, manifest + 8,
       {{after, 3}}, true},
      {"bytes after the store", c2pa_uuid("manifest", cat({Buf(8, 0), a, Buf{0, 1}})), manifest, manifest + 8,
       {{after, 2}}, false},
      {"bytes between the offset field and the store", c2pa_uuid("manifest", cat({Buf(8, 0), Buf{5, 0}, a})),
       manifest, manifest + 10, {{manifest + 8, 2}}, false},
      {"bytes of no store", c2pa_uuid("manifest", {1, 2, 3}), manifest, std::nullopt, {{manifest, 3}}, false},
      {"zeros only", c2pa_uuid("original", Buf(12, 0)), manifest, std::nullopt, {{manifest, 12}}, true},
      {"no purpose within its window", c2pa_uuid("m", Buf(70, 'x'), false), 8 + 16 + 4, std::nullopt,
       {{8 + 16 + 4, 71}}, false},
      {"too short for version and flags", short_box, 8 + 16, std::nullopt, {{8 + 16, 2}}, true},
      {"a Merkle proof", c2pa_uuid("merkle", {0xA0}), std::nullopt, std::nullopt, {}, false},
      {"another uuid", box("uuid", Buf(24, 1)), std::nullopt, std::nullopt, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The box sits behind a 24-byte ftyp, so the offsets of the table, which count from the box
    // start, are shifted by 24 before they are compared.
    const Buf asset = cat({ftyp(), c.box});
    const std::uint64_t at = ftyp().size();
    auto boxes = bmff_store_boxes(span(asset));
    ASSERT_TRUE(boxes.ok());
    std::vector<BmffStoreBox> want;
    if (c.content) {
      BmffStoreBox b{at, asset.size(), at + *c.content, c.store.has_value()};
      if (c.store) b.store_start = at + *c.store, b.store_end = at + *c.store + a.size();
      want.push_back(b);
    }
    EXPECT_EQ(*boxes, want);
    if (!want.empty()) {
      std::vector<CarrierRange> beside;
      for (const CarrierRange& r : c.beside) beside.push_back({at + r.offset, r.length});
      EXPECT_EQ(bytes_beside_store(want.front()), beside);
    }
    std::vector<CarrierRange> carriers;
    if (c.carrier) carriers.push_back({at, c.box.size()});
    EXPECT_EQ(bmff_carrier_ranges(span(asset)).value(), carriers);
  }
  // The header claims 9 bytes but only 8 exist.
  EXPECT_EQ(bmff_store_boxes(span(Buf{0, 0, 0, 9, 'f', 'r', 'e', 'e'})).error().kind, FormatErrorKind::UnexpectedEof);
}

TEST(BmffBrands, StreamBrands) {
  auto typ = [](std::string_view type, std::string_view major, std::string_view compat) {
    Buf p;
    put(p, major);
    put_u32(p, 0);
    put(p, compat);
    return box(type, p);
  };
  // The compatible brands msdh and cmfs pass, while msdh alone fails for want of a CMAF brand.
  EXPECT_TRUE(check_stream_brands(span(typ("styp", "msdh", "msdhcmfs")), true, true).ok());
  EXPECT_EQ(check_stream_brands(span(typ("styp", "msdh", "msdh")), true, true).error().message,
            "stream media segment declares no CMAF brand");
  auto init = check_stream_brands(span(typ("ftyp", "iso6", "")), false, false);
  ASSERT_TRUE(init.ok());
  EXPECT_EQ(init->major_brand, "iso6");
  // The literal is split so that the d is not taken into the hex escape, and its length is given
  // as 4. The byte 0x7f is DEL, just past the printable range.
  EXPECT_EQ(check_stream_brands(span(typ("ftyp", "isom", std::string_view("ab\x7f" "d", 4))), false, false).error(),
            invalid("brand code is not four printable ASCII bytes"));
  // An empty list is accepted above, as zero brands are a whole number of them; three bytes are
  // not.
  EXPECT_EQ(check_stream_brands(span(typ("ftyp", "iso6", "abc")), false, false).error(),
            invalid("compatible_brands is not a whole number of 4-byte brand codes"));
  EXPECT_EQ(check_stream_brands(span(box("moov", {})), false, false).error(),
            invalid("leading box is neither ftyp nor styp, so the asset declares no brands"));
  // The major brand and minor version take eight bytes, so three are reported as truncation and
  // not as a bad brand.
  EXPECT_EQ(check_stream_brands(span(box("ftyp", {1, 2, 3})), false, false).error(), eof());
}

// ---- exclusions, digests, merkle boxes ----

namespace {

// Only the path is set. The qualifiers keep their defaults, under which a box matches by its path
// alone.
BmffExclusion ex(std::string xpath) {
  BmffExclusion e;
  e.xpath = std::move(xpath);
  return e;
}

// The digest tests check which bytes are fed and in what order, so the expected value is simply
// the hash of those bytes joined by hand.
ByteVec sha256(const Buf& b) { return *digest_of("sha256", span(b)); }

void put_offset(Buf& b, std::uint64_t v) { put_u64(b, v); }

}  // namespace

TEST(BmffXpath, Grammar) {
  struct Case {
    std::string xpath;
    bool ok;
  };
  // An index runs from 1 to 2^64 - 1, without a sign; spaces may surround it but may not precede a
  // box type. A type is four ASCII characters, and the last row has five bytes, two of them not
  // ASCII. The type qualifier is lower case, applies to uuid only and may appear once, alone or
  // after an index.
  const Case cases[] = {
      {"/moov/trak[2]/mdia", true},
      {"/moov/trak[0]", false},
      {"/moov/trak[+2]", false},
      {"/moov/ trak", false},
      {"/moov/trak[ 2 ]", true},
      {"/moov/trak[18446744073709551615]", true},
      {"/moov/trak[18446744073709551616]", false},
      {"/moov/trak[1][2]", false},
      {"/uuid[1][type=c2pa]", true},
      {"/uuid[@type='c2pa']", true},
      {"/uuid[type=\"c2pa\"]", true},
      {"/uuid[@type=\"c2pa\"]", true},
      {"/uuid[type=c2pa][@type=c2pa]", false},
      {"/uuid[TYPE=c2pa]", false},
      {"/moov[type=c2pa]", false},
      {"/moov[]", false},
      {"/moov[ ]", false},
      {"/moov[1]x", false},
      {"/moov[1", false},
      {"//moov", false},
      {"/moov/", false},
      {"/", false},
      {"", false},
      {"moov", false},
      {"/moo", false},
      {"/mo\xc3\xa9v", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_exclusion_xpath(c.xpath).ok(), c.ok) << c.xpath;

  // Sixteen steps match the depth that the box walk allows, so a longer path could name no box
  // that the walk reaches.
  std::string steps16, steps17;
  for (int i = 0; i < 16; ++i) steps16 += "/moov";
  steps17 = steps16 + "/moov";
  EXPECT_TRUE(parse_exclusion_xpath(steps16).ok());
  EXPECT_EQ(parse_exclusion_xpath(steps17).error(), FormatError::invalid_asset(AssetFormat::Bmff, kMsgXpathInvalid));
  // Six opening characters, 1016 spaces and "1]" make 1024 bytes, the longest path accepted. The
  // last check puts in one more space to reach 1025.
  std::string long1024 = "/moov[" + std::string(1024 - 8, ' ') + "1]";
  ASSERT_EQ(long1024.size(), 1024u);
  EXPECT_TRUE(parse_exclusion_xpath(long1024).ok());
  EXPECT_FALSE(parse_exclusion_xpath("/moov[ " + long1024.substr(6)).ok());

  // A bare top-level "/uuid" means the C2PA uuid boxes; deeper it means any uuid box.
  EXPECT_TRUE(parse_exclusion_xpath("/uuid")->at(0).c2pa_uuid);
  EXPECT_FALSE(parse_exclusion_xpath("/moov/uuid")->at(1).c2pa_uuid);
  // With an index the path picks by position among the uuid boxes, and no longer implies the C2PA
  // type.
  EXPECT_FALSE(parse_exclusion_xpath("/uuid[1]")->at(0).c2pa_uuid);
}

TEST(BmffXpath, MatchesBoxes) {
  const Buf other_uuid = box("uuid", Buf(20, 7));
  const Buf c2pa = c2pa_uuid("manifest", manifest_store());
  const Buf trak1 = box("trak", box("mdia", {1}));
  const Buf trak2 = box("trak", cat({box("mdia", {2}), box("uuid", Buf(16, 0))}));
  const Buf moov = box("moov", cat({trak1, trak2}));
  const Buf asset = cat({ftyp(), other_uuid, c2pa, moov});
  // ftyp is 24 bytes and the other uuid box 28, so the C2PA box starts at byte 52. Within moov,
  // the second mdia lies behind the moov header (8), the first trak (17) and the header of the
  // second trak (8).
  const std::uint64_t moov_at = ftyp().size() + other_uuid.size() + c2pa.size();
  const std::uint64_t mdia2_at = moov_at + 8 + trak1.size() + 8;
  auto m = bmff_match_exclusions(span(asset), {"/moov/trak[2]/mdia", "/uuid", "/uuid[1]", "/uuid[@type='c2pa']",
                                               "/moov/trak/uuid", "/free"});
  ASSERT_TRUE(m.ok()) << m.error().display();
  using V = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  const std::uint64_t uuid_at = ftyp().size();
  const std::uint64_t c2pa_at = uuid_at + other_uuid.size();
  // The result has one list for each path, in the order given, of pairs of box offset and length.
  // A path that finds nothing keeps its empty list, so positions still line up.
  EXPECT_EQ((*m)[0], (V{{mdia2_at, 9}}));
  EXPECT_EQ((*m)[1], (V{{c2pa_at, c2pa.size()}}));
  // The index picks the first uuid box whatever its type, while the bare path above passes it
  // over.
  EXPECT_EQ((*m)[2], (V{{uuid_at, other_uuid.size()}}));
  EXPECT_EQ((*m)[3], (V{{c2pa_at, c2pa.size()}}));
  EXPECT_EQ((*m)[4], (V{{mdia2_at + 9, 24}}));
  EXPECT_TRUE((*m)[5].empty());
  // One path that does not parse fails the call, even beside a good one.
  EXPECT_FALSE(bmff_match_exclusions(span(asset), {"/moov", "/bad/"}).ok());
  // The limit is on the number of paths given, repeats included.
  std::vector<std::string> too_many(kMaxMatchedXpaths + 1, "/moov");
  EXPECT_EQ(bmff_match_exclusions(span(asset), too_many).error().message, kMsgMatchBounds);
}

TEST(BmffExclusions, RangesSubsetsAndQualifiers) {
  const Buf mdat = box("mdat", Buf(40, 0x5A));
  // Version 0 and flags 3, then eight bytes of 0x11. The tkhd box is thus 20 bytes long with its
  // 0x11 bytes from offset 12 on, which the qualifier rows rely on.
  Buf tkhd_payload = {0, 0, 0, 3};
  put(tkhd_payload, Buf(8, 0x11));
  const Buf moov = box("moov", box("tkhd", tkhd_payload));
  const Buf asset = cat({ftyp(), moov, mdat});
  const std::uint64_t moov_at = ftyp().size();
  const std::uint64_t mdat_at = moov_at + moov.size();
  const std::uint64_t tkhd_at = moov_at + 8;
  auto ranges = [&](std::vector<BmffExclusion> list) { return bmff_exclusion_ranges(span(asset), list); };
  using R = std::vector<ByteRange>;

  BmffExclusion sub = ex("/mdat");
  // A subset is an offset from the box start, header included, and a length, where 0 means up to
  // the box end: here bytes 16 to 48 of the mdat.
  sub.subset = {{16, 0}};
  EXPECT_EQ(ranges({sub})->excluded, (R{{mdat_at + 16, mdat_at + mdat.size()}}));
  // A subset that starts exactly at the box end leaves nothing to exclude, and is no error.
  sub.subset = {{mdat.size(), 0}};
  EXPECT_TRUE(ranges({sub})->excluded.empty());
  sub.subset = {{0, 8}, {8, 4}};  // touching subsets merge
  EXPECT_EQ(ranges({sub})->excluded, (R{{mdat_at, mdat_at + 12}}));
  sub.subset = {{4, ~std::uint64_t{0}}};  // an overflowing end stops at the box end
  EXPECT_EQ(ranges({sub})->excluded, (R{{mdat_at + 4, mdat_at + mdat.size()}}));

  struct Q {
    const char* name;
    BmffExclusion e;
    bool matches;
  };
  // Starts from the plain path, so that only what `f` sets decides whether the box matches.
  auto with = [](auto f) {
    BmffExclusion e = ex("/moov/tkhd");
    f(e);
    return e;
  };
  // The flags of the box are 3, binary 011. With exact off, the bits asked for must all be set, so
  // 1 matches and 4 does not; otherwise the values must be equal. Data at offset 19 would need
  // bytes 19 and 20 of a 20-byte box, and an offset of 2^64 - 1 must not wrap round to its start.
  const Q qualifiers[] = {
      {"length equal", with([&](auto& e) { e.length = 20; }), true},
      {"length other", with([&](auto& e) { e.length = 21; }), false},
      {"version", with([](auto& e) { e.version = 0; }), true},
      {"version other", with([](auto& e) { e.version = 1; }), false},
      {"flags exact", with([](auto& e) { e.flags = 3; }), true},
      {"flags exact other", with([](auto& e) { e.flags = 1; }), false},
      {"flags subset of bits", with([](auto& e) { e.flags = 1; e.exact = false; }), true},
      {"flags extra bit", with([](auto& e) { e.flags = 4; e.exact = false; }), false},
      {"data equal", with([](auto& e) { e.data = {{12, {0x11, 0x11}}}; }), true},
      {"data other", with([](auto& e) { e.data = {{12, {0x11, 0x12}}}; }), false},
      {"data past the box", with([](auto& e) { e.data = {{19, {0x11, 0x11}}}; }), false},
      {"data offset overflows", with([](auto& e) { e.data = {{~std::uint64_t{0}, {0x11}}}; }), false},
  };
  for (const auto& q : qualifiers) {
    auto r = ranges({q.e});
    ASSERT_TRUE(r.ok()) << q.name;
    // A qualifier that does not hold drops the exclusion altogether, leaving no range.
    const R want = q.matches ? R{{tkhd_at, tkhd_at + 20}} : R{};
    EXPECT_EQ(r->excluded, want) << q.name;
  }
  // The version of a box outside the FullBox list is absent, so a version never matches it.
  BmffExclusion moov_version = ex("/moov");
  moov_version.version = 0;
  EXPECT_TRUE(ranges({moov_version})->excluded.empty());

  // Included parts of each top-level box; a box excluded whole is left out.
  auto inc = ranges({ex("/ftyp"), sub});
  ASSERT_TRUE(inc.ok());
  std::vector<BmffIncludedBox> kept;
  ASSERT_TRUE(bmff_for_each_kept_box(span(asset), inc->excluded, [&](const BmffIncludedBox& b) { kept.push_back(b); }));
  // `sub` still has the subset of the overflow check, which excludes all but the first 4 bytes of
  // mdat. As ftyp is excluded whole, two boxes remain: moov in one piece and the start of mdat.
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].start, moov_at);
  EXPECT_EQ(kept[0].pieces, (R{{moov_at, mdat_at}}));
  EXPECT_EQ(kept[1].pieces, (R{{mdat_at, mdat_at + 4}}));
}

TEST(BmffExclusions, BoundsAtTheLimitAndOnePast) {
  const Buf asset = cat({ftyp(), box("mdat", Buf(16, 1))});
  auto with_data = [](std::size_t entries, std::size_t bytes_each) {
    BmffExclusion e = ex("/mdat");
    e.data.assign(entries, BmffDataEntry{0, ByteVec(bytes_each, 0)});
    return e;
  };
  EXPECT_TRUE(bmff_exclusion_ranges(span(asset), {with_data(kMaxDataEntries, 0)}).ok());
  // Entries are added up over the list: limit - 10 and 11 make one too many, though neither
  // exclusion passes the limit alone.
  EXPECT_EQ(bmff_exclusion_ranges(span(asset), {with_data(kMaxDataEntries - 10, 0), with_data(11, 0)}).error().message,
            kMsgMatchBounds);
  // Data is work on each box the exclusion names, whatever the box holds: one entry of
  // 999,999 bytes on the one mdat stays within the bound, a byte more, or a second mdat, does not.
  EXPECT_TRUE(bmff_exclusion_ranges(span(asset), {with_data(1, kMaxMatchWork - 1)}).ok());
  EXPECT_EQ(bmff_exclusion_ranges(span(asset), {with_data(1, kMaxMatchWork)}).error().message, kMsgMatchBounds);
  const Buf two_mdats = cat({asset, box("mdat", Buf(16, 1))});
  // The same data is charged again for each mdat it is compared with, so with two of them about
  // half as many bytes fit.
  EXPECT_TRUE(bmff_exclusion_ranges(span(two_mdats), {with_data(1, kMaxMatchWork / 2 - 1)}).ok());
  EXPECT_EQ(bmff_exclusion_ranges(span(two_mdats), {with_data(1, kMaxMatchWork / 2)}).error().message, kMsgMatchBounds);
  // Boxes it does not name cost it nothing: a 16-byte uuid check over a file of a million free boxes.
  Buf storm = ftyp();
  // Counting from 2 leaves room for the ftyp and the uuid box, so the file has exactly the maximum
  // number of records.
  for (std::size_t i = 2; i < kBmffMaxBoxRecords; ++i) put(storm, box("free", {}));
  put(storm, c2pa_uuid("manifest", {}));
  BmffExclusion uuid = ex("/uuid");
  uuid.data = {{8, ByteVec(kC2paUuid.begin(), kC2paUuid.end())}};
  auto stormed = bmff_exclusion_ranges(span(storm), {uuid});
  ASSERT_TRUE(stormed.ok()) << stormed.error().display();
  EXPECT_EQ(stormed->excluded.size(), 1u);
  // A second exclusion doubles the product of exclusions and records to 2,000,000, twice the
  // bound.
  EXPECT_EQ(bmff_exclusion_ranges(span(storm), {uuid, ex("/ftyp")}).error().message, kMsgMatchBounds);
  // Work bound: exclusions times records.
  EXPECT_TRUE(bmff_exclusion_ranges(span(asset), std::vector<BmffExclusion>(500'000, ex("/free"))).ok());
  // The file has two records, so 500,000 exclusions cost exactly 1,000,000 and one more costs
  // 1,000,002. That /free names no box here does not lower this cost.
  EXPECT_EQ(bmff_exclusion_ranges(span(asset), std::vector<BmffExclusion>(500'001, ex("/free"))).error().message,
            kMsgMatchBounds);
  // Range count: many small boxes, each excluded.
  Buf many = ftyp();
  // These boxes touch and their ranges could merge into one, yet a single box more fails: the
  // limit is on the ranges before they are merged.
  for (std::size_t i = 0; i < kMaxExcludedRanges; ++i) put(many, box("free", {}));
  EXPECT_TRUE(bmff_exclusion_ranges(span(many), {ex("/free")}).ok());
  put(many, box("free", {}));
  EXPECT_EQ(bmff_exclusion_ranges(span(many), {ex("/free")}).error().message, kMsgRangeCount);
  Buf ranged = ftyp();
  // Two subsets for each box give 2 * (limit / 2 + 1) ranges, so the limit is passed with about
  // half as many boxes.
  for (std::size_t i = 0; i < kMaxExcludedRanges / 2 + 1; ++i) put(ranged, box("free", Buf(4, 0)));
  BmffExclusion two = ex("/free");
  two.subset = {{0, 2}, {4, 2}};
  EXPECT_EQ(bmff_exclusion_ranges(span(ranged), {two}).error().message, kMsgRangeCount);
}

TEST(BmffDigests, TopLevelFlatAndSegment) {
  const Buf f = ftyp();
  const Buf c2pa = c2pa_uuid("manifest", manifest_store());
  const Buf other_uuid = box("uuid", Buf(20, 7));
  const Buf moov = box("moov", box("trak", {}));
  const Buf mdat = box("mdat", Buf(10, 9));
  const Buf asset = cat({f, c2pa, moov, mdat});
  const std::vector<BmffExclusion> std_ex = {ex("/uuid"), ex("/ftyp")};

  Buf fed;  // the excluded boxes leave no trace, not even their offsets
  // Each kept box enters the digest behind its file offset as a 64-bit value, so moving a box
  // changes the hash even when its bytes stay the same.
  put_offset(fed, f.size() + c2pa.size());
  put(fed, moov);
  put_offset(fed, f.size() + c2pa.size() + moov.size());
  put(fed, mdat);
  EXPECT_EQ(*bmff_hash_asset(span(asset), "sha256", std_ex), sha256(fed));

  BmffExclusion tail = ex("/mdat");
  tail.subset = {{8, 0}};
  Buf fed2 = fed;
  // The mdat is 18 bytes and the subset takes away its last 10, the payload. Its offset and its
  // 8-byte header are still hashed.
  fed2.resize(fed2.size() - 10);
  EXPECT_EQ(*bmff_hash_asset(span(asset), "sha256", {ex("/uuid"), ex("/ftyp"), tail}), sha256(fed2));

  // The flat hash runs over the kept bytes alone, with no offsets between them.
  EXPECT_EQ(*bmff_hash_with_exclusions(span(asset), "sha256", std_ex), sha256(cat({moov, mdat})));
  // Algorithm names are matched with their case, so the upper-case spelling is an unknown
  // algorithm.
  EXPECT_EQ(bmff_hash_asset(span(asset), "SHA256", std_ex).error(),
            FormatError::unsupported_variant(AssetFormat::Bmff, kMsgUnsupportedAlg));
  EXPECT_EQ(bmff_hash_asset(span(asset), "sha384", std_ex)->size(), 48u);

  const Buf seg = cat({box("styp", Buf(8, 0)), other_uuid, c2pa, moov});
  Buf seg_fed;
  // The styp is 16 bytes, which puts the other uuid box at offset 16. That box stays, because
  // /uuid names only C2PA boxes here. The C2PA box is left out, but its size still counts in the
  // offset of moov.
  put_offset(seg_fed, 16);
  put(seg_fed, other_uuid);
  put_offset(seg_fed, 16 + other_uuid.size() + c2pa.size());
  put(seg_fed, moov);
  // A path that does not parse, such as the one with a three-letter type, is passed over here,
  // whereas bmff_match_exclusions fails on one.
  EXPECT_EQ(*bmff_hash_segment(span(seg), "sha256", {"/styp", "/uuid", "/emsg", "/bad/x"}), sha256(seg_fed));
  // An empty segment has no box to hash and no tail to refuse, so it gives the digest of empty
  // input.
  EXPECT_EQ(*bmff_hash_segment(span(Buf{}), "sha256", {}), sha256({}));

  // A tail too short for a box header lies in no box, so no digest covers it.
  for (const Buf& rest : {Buf{0}, Buf{0, 0, 0, 16}, Buf{0, 0, 0, 8, 'f', 'r', 'e'}}) {
    // The tails are 1, 4 and 7 bytes long, all short of a header. The last two already spell out a
    // size, which makes no difference.
    EXPECT_EQ(bmff_hash_asset(span(cat({asset, rest})), "sha256", std_ex).error(), invalid(kMsgTrailingBytes));
    EXPECT_EQ(bmff_hash_segment(span(cat({seg, rest})), "sha256", {}).error(), invalid(kMsgTrailingBytes));
    EXPECT_EQ(bmff_hash_segment(span(rest), "sha256", {}).error(), invalid(kMsgTrailingBytes));
  }
  // The flat hash feeds such a tail like any other kept byte.
  EXPECT_EQ(*bmff_hash_with_exclusions(span(cat({asset, Buf{1, 2}})), "sha256", std_ex),
            sha256(cat({moov, mdat, Buf{1, 2}})));
}

TEST(BmffMerkleBox, Decode) {
  auto cbor_map = [](std::vector<std::pair<std::string, cbor::CborValue>> kv) {
    cbor::CborMap m;
    for (auto& [k, v] : kv) m.emplace_back(cbor::CborValue::text(k), std::move(v));
    return *cbor::cbor_to_vec(cbor::CborValue::map(std::move(m)), cbor::EncodeMode::Definite);
  };
  using cbor::CborValue;
  // The fill byte is the index of the hash, so the entries differ from one another.
  auto hashes = [](std::size_t n, std::size_t width) {
    cbor::CborArray a;
    for (std::size_t i = 0; i < n; ++i) a.push_back(CborValue::bytes(ByteVec(width, static_cast<std::uint8_t>(i))));
    return CborValue::array(std::move(a));
  };
  // Builds a map with the three required keys. Passing no hashes leaves that key out altogether,
  // which is a valid record.
  auto base = [&](std::optional<CborValue> h) {
    std::vector<std::pair<std::string, CborValue>> kv = {
        {"uniqueId", CborValue::integer(-3)}, {"localId", CborValue::integer(1)}, {"location", CborValue::integer(7)}};
    if (h) kv.emplace_back("hashes", std::move(*h));
    return cbor_map(std::move(kv));
  };
  // An entry is either a decoded record or the text of its fault. Turning a record into "ok" lets
  // one column of the table cover both.
  auto text_of = [](const MerkleBoxEntry& e) -> std::string_view {
    const auto* t = std::get_if<std::string_view>(&e);
    return t ? *t : std::string_view("ok");
  };
  Buf padded = base(hashes(2, 32));
  // Zeros after the CBOR item are taken as padding, here 30,000 of them; a single non-zero byte is
  // a fault, as the table shows.
  padded.resize(padded.size() + 30000, 0);
  auto rec = bmff_decode_merkle_box(span(padded));
  ASSERT_TRUE(std::holds_alternative<MerkleBoxRecord>(rec));
  EXPECT_EQ(std::get<MerkleBoxRecord>(rec).unique_id, -3);
  EXPECT_EQ(std::get<MerkleBoxRecord>(rec).location, 7u);
  EXPECT_EQ(std::get<MerkleBoxRecord>(rec).hashes.size(), 2u);

  Buf trailing = base(std::nullopt);
  trailing.push_back(1);
  struct Case {
    const char* name;
    Buf bytes;
    std::string_view text;
  };
  // 64 hashes of 64 bytes, 4096 in all, still pass, while 2 hashes of 2049 bytes fail on their
  // total size alone. The item past the window is a well-formed byte string of 65,536 bytes,
  // refused with the same text as broken CBOR. A negative location is treated like a missing one.
  const Case cases[] = {
      {"no hashes", base(std::nullopt), "ok"},
      {"non-zero after", trailing, "merkle box has non-zero bytes after CBOR"},
      {"not cbor", Buf{0xFF}, "merkle box CBOR invalid"},
      {"item past the window", cat({Buf{0x5A, 0x00, 0x01, 0x00, 0x00}, Buf(0x10000, 0)}), "merkle box CBOR invalid"},
      {"not a map", Buf{0x01}, "merkle box missing uniqueId"},
      {"no localId", cbor_map({{"uniqueId", CborValue::integer(1)}}), "merkle box missing localId"},
      {"negative location",
       cbor_map({{"uniqueId", CborValue::integer(1)}, {"localId", CborValue::integer(1)},
                 {"location", CborValue::integer(-1)}}),
       "merkle box missing location"},
      {"hashes not array", base(CborValue::integer(1)), "merkle box hashes is not an array"},
      {"64 hashes", base(hashes(64, 64)), "ok"},
      {"65 hashes", base(hashes(65, 1)), "merkle box proof exceeds verifier bound"},
      {"4097 hash bytes", base(hashes(2, 2049)), "merkle box proof bytes exceed verifier bound"},
      {"hash not bytes", base(CborValue::array({CborValue::integer(1)})),
       "merkle box hashes entry is not a byte string"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_of(bmff_decode_merkle_box(span(c.bytes))), c.text) << c.name;

  // Collected from the top level in file order; an undecodable box is its own entry.
  const Buf asset = cat({ftyp(), c2pa_uuid("merkle", base(hashes(1, 32))), box("mdat", {1}),
                         c2pa_uuid("merkle", Buf{0xFF}), c2pa_uuid("manifest", manifest_store())});
  auto all = bmff_collect_merkle_boxes(span(asset));
  ASSERT_TRUE(all.ok());
  // The broken box takes its place in the list with its text, and the manifest box is not listed.
  ASSERT_EQ(all->size(), 2u);
  EXPECT_TRUE(std::holds_alternative<MerkleBoxRecord>((*all)[0]));
  EXPECT_EQ(text_of((*all)[1]), "merkle box CBOR invalid");
  auto mdats = bmff_mdat_payloads(span(asset));
  ASSERT_TRUE(mdats.ok());
  ASSERT_EQ(mdats->size(), 1u);
  // The second value is the payload length without the header, one byte here.
  EXPECT_EQ((*mdats)[0].second, 1u);
  // A file too short for a header gives an empty list in both calls, not an error.
  EXPECT_TRUE(bmff_collect_merkle_boxes(span(Buf(7, 0)))->empty());
  EXPECT_TRUE(bmff_mdat_payloads(span(Buf(7, 0)))->empty());

  // Proof totals across boxes: a record past the total is dropped and the bound reported.
  Buf many = ftyp();
  const Buf full = c2pa_uuid("merkle", base(hashes(64, 64)));
  // Each box brings 64 * 64 = 4096 hash bytes, so the loop ends exactly on the total and one more
  // byte passes it. The boxes are byte-identical, so repeats must count toward the bound even
  // though they are listed once.
  for (std::size_t i = 0; i < kMaxMerkleHashBytes / (64 * 64); ++i) put(many, full);
  EXPECT_TRUE(bmff_collect_merkle_boxes(span(many)).ok());
  put(many, c2pa_uuid("merkle", base(hashes(1, 1))));
  EXPECT_EQ(bmff_collect_merkle_boxes(span(many)).error().message, kMsgMerkleProofData);
  put_u32(many, 5);  // a header fault after the bound still wins
  put(many, "free");
  EXPECT_EQ(bmff_collect_merkle_boxes(span(many)).error(), eof());
}

TEST(BmffMerkleBox, ByteIdenticalRepeatIsListedOnce) {
  using cbor::CborValue;
  // Padding adds zeros behind the CBOR item: the bytes of the box change while the decoded record
  // stays the same.
  auto proof_box = [](std::int64_t location, std::uint8_t fill, std::size_t padding = 0) {
    cbor::CborMap m;
    m.emplace_back(CborValue::text("uniqueId"), CborValue::integer(1));
    m.emplace_back(CborValue::text("localId"), CborValue::integer(0));
    m.emplace_back(CborValue::text("location"), CborValue::integer(location));
    m.emplace_back(CborValue::text("hashes"), CborValue::array({CborValue::bytes(ByteVec(32, fill))}));
    Buf content = *cbor::cbor_to_vec(CborValue::map(std::move(m)), cbor::EncodeMode::Definite);
    content.resize(content.size() + padding, 0);
    return c2pa_uuid("merkle", content);
  };
  auto locations = [](const Buf& asset) {
    std::vector<std::uint64_t> out;
    auto boxes = bmff_collect_merkle_boxes(span(asset));
    // std::get throws on an entry that is a text, so this helper suits only files whose merkle
    // boxes all decode.
    for (const auto& e : boxes.value()) out.push_back(std::get<MerkleBoxRecord>(e).location);
    return out;
  };
  using L = std::vector<std::uint64_t>;
  const Buf a = proof_box(0, 1), b = proof_box(1, 2);
  // Repeats are dropped even when other boxes lie between them, and the first of each keeps its
  // place.
  EXPECT_EQ(locations(cat({ftyp(), a, b, box("mdat", {1}), a, b})), (L{0, 1}));
  // The same key with other bytes is another proof, whether or not it decodes the same.
  EXPECT_EQ(locations(cat({ftyp(), a, proof_box(0, 1, 1)})), (L{0, 0}));
  EXPECT_EQ(locations(cat({ftyp(), a, proof_box(0, 9)})), (L{0, 0}));
  // An undecodable box is no proof and stays an entry of its own.
  const Buf undecodable = c2pa_uuid("merkle", {0xFF});
  EXPECT_EQ(bmff_collect_merkle_boxes(span(cat({ftyp(), undecodable, undecodable})))->size(), 2u);
}

TEST(BmffMdatLeaves, StartWhereTheExclusionOfTheBoxBegins) {
  // mdat 1 has an 8-byte header and 40 payload bytes, mdat 2 a 16-byte header and 40 payload bytes.
  const Buf small = box("mdat", Buf(40, 0x5A));
  // A size of 1 moves the real size, 16 + 40 = 56, into the 64-bit field at offset 8.
  Buf large;
  put_u32(large, 1);
  put(large, "mdat");
  put_u64(large, 56);
  put(large, Buf(40, 0x6B));
  const Buf asset = cat({ftyp(), box("moov", box("mdat", {})), small, large});
  // The moov takes 16 bytes, so the first top-level mdat starts at 24 + 16 = 40 and the second at
  // 40 + 48 = 88. The mdat inside moov gets no span of its own.
  const std::uint64_t starts[] = {ftyp().size() + 16, ftyp().size() + 16 + small.size()};
  const std::uint64_t lengths[] = {small.size(), large.size()};

  using Want = std::variant<std::uint64_t, std::string_view>;  // the leaves' offset in the box, or the text
  const Want header = kMsgMdatExclusionInHeader, past = kMsgMdatExclusionPastEnd;
  auto sub = [](std::string xpath, std::vector<BmffSubset> subsets) {
    BmffExclusion e = ex(std::move(xpath));
    e.subset = std::move(subsets);
    return e;
  };
  BmffExclusion on_small = sub("/mdat", {{24, 0}});
  on_small.data = {{8, {0x5A}}};  // the largesize field sits there in the other box
  struct Case {
    const char* name;
    std::vector<BmffExclusion> list;
    Want first, second;
  };
  // Leaves start at the payload unless the exclusion of the box begins further in; where several
  // apply, the earliest start counts. Offset 8 is the payload of the short header but lies inside
  // the 16-byte one, hence the text for the second box. Offset 48 is the end of the first box and
  // still inside the second, which is 56 long. A nested or unparsable path changes nothing.
  const Case cases[] = {
      {"not excluded", {}, 8u, 16u},
      {"whole", {ex("/mdat")}, 8u, 16u},
      {"subset from the first byte", {sub("/mdat", {{0, 0}})}, 8u, 16u},
      {"subset 16", {sub("/mdat", {{16, 0}})}, 16u, 16u},
      {"subset at the payload of the short header", {sub("/mdat", {{8, 0}})}, 8u, header},
      {"subset with a length", {sub("/mdat", {{24, 4}, {30, 0}})}, 24u, 24u},
      {"subset inside both headers", {sub("/mdat", {{4, 0}})}, header, header},
      {"subset at the end of the first", {sub("/mdat", {{48, 0}})}, past, 48u},
      {"subset past both", {sub("/mdat", {{1000, 0}})}, past, past},
      {"the earliest of two", {sub("/mdat", {{40, 0}}), sub("/mdat", {{24, 0}})}, 24u, 24u},
      {"whole beside a subset", {sub("/mdat", {{24, 0}}), ex("/mdat[2]")}, 24u, 16u},
      {"indexed", {sub("/mdat[2]", {{24, 0}})}, 8u, 24u},
      {"data qualifier", {on_small}, 24u, 16u},
      {"nested xpath", {sub("/moov/mdat", {{24, 0}})}, 8u, 16u},
      {"unparsable xpath", {sub("/mdat[0]", {{24, 0}})}, 8u, 16u},
  };
  for (const auto& c : cases) {
    auto spans = bmff_mdat_leaf_spans(span(asset), c.list);
    ASSERT_TRUE(spans.ok()) << c.name;
    ASSERT_EQ(spans->size(), 2u) << c.name;
    for (std::size_t i = 0; i < 2; ++i) {
      const Want& want = i == 0 ? c.first : c.second;
      const MdatLeafSpan& got = (*spans)[i];
      // If a span comes back where a text is expected, it is compared as "a span", so the mismatch
      // is readable in the output.
      if (const auto* text = std::get_if<std::string_view>(&want)) {
        EXPECT_EQ(std::get_if<std::string_view>(&got) ? *std::get_if<std::string_view>(&got) : "a span", *text)
            << c.name << " mdat " << i;
        continue;
      }
      const std::uint64_t at = std::get<std::uint64_t>(want);
      // A span is a file offset and the length up to the box end: offset 24 in the first mdat
      // gives 40 + 24 = 64 and 48 - 24 = 24 bytes.
      EXPECT_EQ(got, (MdatLeafSpan{std::pair{starts[i] + at, lengths[i] - at}})) << c.name << " mdat " << i;
    }
  }

  // The work bounds of the exclusion ranges hold over the mdat boxes.
  BmffExclusion heavy = sub("/mdat", {{16, 0}});
  heavy.data = {{0, ByteVec(kMaxMatchWork / 2 - 2, 0)}};
  EXPECT_TRUE(bmff_mdat_leaf_spans(span(asset), {heavy}).ok());
  // The data is charged for both mdat boxes, so this one byte adds two to the work and passes the
  // bound.
  heavy.data[0].value.push_back(0);
  EXPECT_EQ(bmff_mdat_leaf_spans(span(asset), {heavy}).error().message, kMsgMatchBounds);
  EXPECT_EQ(bmff_mdat_leaf_spans(span(asset), std::vector<BmffExclusion>(500'001, ex("/mdat"))).error().message,
            kMsgMatchBounds);
  // Exclusions that name no mdat are not charged here, so the number that fails just above passes
  // with /free.
  EXPECT_TRUE(bmff_mdat_leaf_spans(span(asset), std::vector<BmffExclusion>(500'001, ex("/free"))).ok());
  EXPECT_EQ(bmff_mdat_leaf_spans(span(cat({ftyp(), Buf{0, 0, 0, 4, 'f', 'r', 'e', 'e'}})), {}).error(), eof());
}

TEST(BmffMdatLeaves, ExcludedMdatsAreThoseAnExcludedRangeTouches) {
  const Buf mdat = box("mdat", Buf(40, 0x5A));
  // The result numbers the top-level mdat boxes from 0, while an xpath index starts at 1, so
  // /mdat[2] is listed as 1. The mdat inside moov is not counted.
  const Buf asset = cat({ftyp(), box("moov", box("mdat", {})), mdat, box("free", {}), mdat, mdat});
  auto sub = [](std::string xpath, std::vector<BmffSubset> subsets) {
    BmffExclusion e = ex(std::move(xpath));
    e.subset = std::move(subsets);
    return e;
  };
  using L = std::vector<std::uint64_t>;
  struct Case {
    const char* name;
    std::vector<BmffExclusion> list;
    L want;
  };
  // Each mdat is 48 bytes long: excluding byte 47 alone is enough to list it, while a subset from
  // byte 48 excludes nothing. Excluding the free box that borders two of them lists neither, as a
  // shared edge is no overlap.
  const Case cases[] = {
      {"none", {ex("/uuid"), ex("/ftyp")}, {}},
      {"whole", {ex("/mdat")}, {0, 1, 2}},
      {"one subset byte", {sub("/mdat[2]", {{47, 1}})}, {1}},
      {"subset past the box", {sub("/mdat", {{48, 0}})}, {}},
      {"nested mdat only", {ex("/moov/mdat")}, {}},
      {"neighbour excluded, up to the box", {ex("/free")}, {}},
      {"two indexed", {ex("/mdat[1]"), ex("/mdat[3]")}, {0, 2}},
  };
  for (const auto& c : cases) EXPECT_EQ(bmff_excluded_mdats(span(asset), c.list).value(), c.want) << c.name;
  // A path that does not parse is an error here, unlike in bmff_mdat_leaf_spans, which passes it
  // over.
  EXPECT_EQ(bmff_excluded_mdats(span(asset), {ex("/mdat[0]")}).error().message, kMsgXpathInvalid);
  EXPECT_EQ(bmff_excluded_mdats(span(cat({ftyp(), Buf{0, 0, 0, 4, 'f', 'r', 'e', 'e'}})), {}).error(), eof());
}

TEST(BmffFragmentCut, FragmentsOpenAtTheirLeadingBoxes) {
  const Buf moof = box("moof", Buf(8, 1)), mdat = box("mdat", Buf(12, 2));
  const Buf manifest = c2pa_uuid("manifest", Buf(8, 0)), proof = c2pa_uuid("merkle", {0xA0});
  const Buf other_uuid = box("uuid", Buf(20, 3));
  struct Case {
    const char* name;
    std::vector<Buf> boxes;
    std::vector<std::size_t> parts;  // boxes in the init segment, then in each fragment
    std::vector<std::uint64_t> mdats_before;
  };
  // Read the counts against the box list: in the leading runs, 2 boxes are the init segment, styp
  // to mdat make 5 and emsg to mdat make 6. The last column gives, for each fragment, how many
  // top-level mdat boxes come before it: in the row of the proven fragment that is 0 and then 2,
  // because the first fragment holds two moof and mdat pairs.
  const Case cases[] = {
      {"no moof", {ftyp(), manifest, box("moov", {}), mdat}, {4}, {}},
      {"moof first", {ftyp(), box("moov", {}), moof, mdat, moof, mdat}, {2, 2, 2}, {0, 1}},
      {"leading runs",
       {ftyp(), box("moov", {}), box("styp", {}), box("sidx", {}), proof, moof, mdat, box("emsg", {}), box("prft", {}),
        box("ssix", {}), proof, moof, mdat},
       {2, 5, 6},
       {0, 1}},
      {"a moof without a proof of its own is another pair of the proven fragment",
       {ftyp(), proof, moof, mdat, box("emsg", {}), moof, mdat, proof, moof, mdat},
       {1, 6, 3},
       {0, 2}},
      {"a styp opens a segment of its own", {ftyp(), proof, moof, mdat, box("styp", {}), moof, mdat}, {1, 3, 3}, {0, 1}},
      {"fragments without proofs are cut at each moof", {ftyp(), box("styp", {}), moof, mdat, moof, mdat}, {1, 3, 2},
       {0, 1}},
      {"what follows the last fragment is in it", {ftyp(), moof, mdat, box("free", {}), box("mfra", {})}, {1, 4}, {0}},
      {"a box between breaks the run", {ftyp(), box("styp", {}), box("free", {}), moof, mdat}, {3, 2}, {0}},
      {"the carrier before the first moof stays in the init segment", {ftyp(), manifest, moof, mdat}, {2, 2}, {0}},
      {"another uuid box does not lead", {ftyp(), other_uuid, moof, mdat}, {2, 2}, {0}},
      {"mdat of the init segment counts", {ftyp(), mdat, moof, mdat, moof, mdat}, {2, 2, 2}, {1, 2}},
  };
  for (const auto& c : cases) {
    const Buf asset = cat(c.boxes);
    auto cut = bmff_cut_fragments(span(asset));
    ASSERT_TRUE(cut.ok()) << c.name;
    std::vector<Bytes> want;
    // Turns the box counts of the row into byte ranges, with `at` as the byte position and
    // `box_at` as the next box to use.
    std::size_t at = 0, box_at = 0;
    for (std::size_t n : c.parts) {
      std::size_t len = 0;
      for (std::size_t k = 0; k < n; ++k) len += c.boxes[box_at++].size();
      want.push_back(span(asset).subspan(at, len));
      at += len;
    }
    // Guards the table itself: the counts of a row must use up all its boxes.
    ASSERT_EQ(box_at, c.boxes.size()) << c.name;
    // Comparing addresses as well as sizes shows that the parts are views into the asset and not
    // copies, so they last only as long as it does.
    EXPECT_EQ(cut->init.data(), want[0].data()) << c.name;
    EXPECT_EQ(cut->init.size(), want[0].size()) << c.name;
    ASSERT_EQ(cut->fragments.size(), want.size() - 1) << c.name;
    for (std::size_t i = 0; i < cut->fragments.size(); ++i) {
      EXPECT_EQ(cut->fragments[i].data(), want[i + 1].data()) << c.name << " fragment " << i;
      EXPECT_EQ(cut->fragments[i].size(), want[i + 1].size()) << c.name << " fragment " << i;
    }
    EXPECT_EQ(cut->mdats_before, c.mdats_before) << c.name;
  }

  // Every box of the file must be whole, those after the first moof too.
  const Buf head = cat({ftyp(), moof, mdat});
  // Three stray bytes are refused here, although the plain top-level scan accepts a tail too short
  // for a header.
  EXPECT_EQ(bmff_cut_fragments(span(cat({head, Buf{0, 0, 0}}))).error().message,
            "BMFF top-level box header is truncated");
  EXPECT_EQ(bmff_cut_fragments(span(cat({head, Buf{0, 0, 0, 64, 'm', 'o', 'o', 'f'}}))).error().message,
            "BMFF top-level box lies outside the asset");
  EXPECT_EQ(bmff_cut_fragments(span(cat({head, Buf{0, 0, 0, 4, 'f', 'r', 'e', 'e'}}))).error().message,
            "BMFF top-level box size is smaller than its header");

  Buf many;
  // The file begins with a moof, so the init segment is empty and each box opens a fragment.
  for (std::size_t i = 0; i < kMaxFileFragments; ++i) put(many, box("moof", {}));
  EXPECT_EQ(bmff_cut_fragments(span(many))->fragments.size(), kMaxFileFragments);
  put(many, box("moof", {}));
  EXPECT_EQ(bmff_cut_fragments(span(many)).error().message, "BMFF fragment count exceeds the verifier bound");
}

// A store whose bytes begin among the box's own fields (its version, flags or
// purpose), or that has bytes other than zeros beside it past the offset
// field, is not carried by the box: extraction takes none, the box is no
// carrier an exclusion may hide, and the box counts as a store that cannot be
// read, so the asset is neither without credentials nor valid.
TEST(BmffExtract, AStoreTheBoxDoesNotCarryIsReadByNoReader) {
  const Buf a = manifest_store("urn:uuid:a");
  const Buf uuid(kC2paUuid.begin(), kC2paUuid.end());
  struct Case {
    const char* name;
    Buf box;
  };
  // The first three rows assemble the box by hand, because c2pa_uuid would put version, flags and
  // a purpose ahead of the store. In the last two a single non-zero byte beside the store is
  // enough; StoreBoxes shows that zeros in that place leave the box a carrier.
  const Case cases[] = {
      {"at the version byte", box("uuid", cat({uuid, a}))},
      {"right after version and flags", box("uuid", cat({uuid, Buf(4, 0), a}))},
      {"inside an unterminated purpose", box("uuid", cat({uuid, Buf(4, 0), Buf{'m', 'a'}, a}))},
      {"bytes after the store", c2pa_uuid("manifest", cat({Buf(8, 0), a, Buf{0, 1}}))},
      {"bytes between the offset field and the store", c2pa_uuid("manifest", cat({Buf(8, 0), Buf{5, 0}, a}))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Buf asset = cat({ftyp(), c.box});
    EXPECT_FALSE(bmff_extract_manifest(span(asset)).value().has_value());
    EXPECT_EQ(bmff_carrier_ranges(span(asset)).value(), std::vector<CarrierRange>{});
    const StoreExtraction found = extract_store_for_format(AssetFormat::Bmff, span(asset)).value();
    // No store together with a count of 1 is what keeps this case apart from a file without
    // credentials.
    EXPECT_FALSE(found.store.has_value());
    EXPECT_EQ(found.stores, 1u);
  }
}

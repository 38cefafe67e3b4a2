#include <gtest/gtest.h>

#include "formats/bmff.hpp"
#include "jumbf/jumbf.hpp"
#include "formats_fixtures.hpp"

using namespace quillmar;
using namespace quillmar::formats;
using namespace qmtest;

namespace {

Bytes span(const Buf& b) { return Bytes(b.data(), b.size()); }

Buf ftyp(std::string_view major = "isom") {
  Buf p;
  put(p, major);
  put_u32(p, 0);
  put(p, "isommp41");
  return box("ftyp", p);
}

// A C2PA uuid box: extended type, version and flags, purpose, then content.
Buf c2pa_uuid(std::string_view purpose, const Buf& content, bool terminate = true) {
  Buf p(kC2paUuid.begin(), kC2paUuid.end());
  put_u32(p, 0);
  put(p, purpose);
  if (terminate) p.push_back(0);
  put(p, content);
  return box("uuid", p);
}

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
  Buf size4 = ok;
  put_u32(size4, 4);
  put(size4, "free");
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
  auto end = bmff_scan_top_level(span(to_end));
  ASSERT_TRUE(end.ok());
  EXPECT_EQ(end->back().end, to_end.size());
}

TEST(BmffScan, ShortAssetHasNoBox) {
  const Buf seven(7, 0);
  EXPECT_EQ(bmff_check_carrier_placement(span(seven)).error(), invalid(kMsgNoTopLevelBox));
  EXPECT_EQ(bmff_extract_manifest(span(seven)).error(), invalid(kMsgNoTopLevelBox));
  auto ranges = bmff_carrier_ranges(span(seven));
  ASSERT_TRUE(ranges.ok());
  EXPECT_TRUE(ranges->empty());
}

TEST(BmffWalk, DepthBoundAtTheLimitAndOnePast) {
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
  for (std::size_t i = 0; i < kBmffMaxBoxRecords; ++i) put(at_limit, box("free", {}));
  auto walked = bmff_walk_asset(span(at_limit));
  ASSERT_TRUE(walked.ok());
  EXPECT_EQ(walked->size(), kBmffMaxBoxRecords);
  EXPECT_EQ(walked->back().path[0].index, kBmffMaxBoxRecords);
  Buf past = at_limit;
  put(past, box("free", {}));
  EXPECT_EQ(bmff_walk_asset(span(past)).error(), invalid(kMsgBoxCountBound));
  // A header fault later in the same level wins over the count.
  put_u32(past, 3);
  put(past, "free");
  EXPECT_EQ(bmff_walk_asset(span(past)).error(), eof());
}

TEST(BmffWalk, PathsIndicesVersionsAndMeta) {
  Buf tkhd;
  tkhd.push_back(1);
  put(tkhd, Buf{0, 0, 7});
  const Buf moov = box("moov", cat({box("trak", box("tkhd", tkhd)), box("trak", box("mdia", {}))}));
  Buf meta_full = {0, 0, 0, 0};
  put(meta_full, box("hdlr", Buf(8, 0)));
  Buf meta_plain = box("hdlr", Buf(8, 0));
  const Buf asset = cat({ftyp(), box("uuid", Buf(20, 1)), c2pa_uuid("manifest", {}), moov, box("meta", meta_full),
                         box("meta", meta_plain)});
  auto walked = bmff_walk_asset(span(asset));
  ASSERT_TRUE(walked.ok()) << walked.error().display();
  std::vector<std::string> paths;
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
  EXPECT_EQ((*walked)[5].version, 1);
  EXPECT_EQ((*walked)[5].flags, 7u);
  EXPECT_TRUE((*walked)[2].version.has_value());  // the C2PA uuid box's own version and flags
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
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_EQ(*got, c.answer) << c.name;
  }
}

TEST(BmffExtract, CarriersAndMerge) {
  const Buf a = manifest_store("urn:uuid:a");
  const Buf b = manifest_store("urn:uuid:b");
  const Buf u1 = manifest_store("urn:uuid:u1");
  const Buf u2 = manifest_store("urn:uuid:u2");
  auto extract = [](const Buf& asset) { return bmff_extract_manifest_detailed(span(asset)); };

  auto two = extract(cat({ftyp(), c2pa_uuid("manifest", a), c2pa_uuid("manifest", b)}));
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(*two->store, a);

  // An offset field before the store is skipped by the store search.
  auto padded = extract(cat({ftyp(), c2pa_uuid("manifest", cat({Buf(8, 0), a}))}));
  ASSERT_TRUE(padded.ok());
  EXPECT_EQ(*padded->store, a);

  // Unterminated purpose: still a manifest carrier.
  auto unterminated = extract(cat({ftyp(), c2pa_uuid(std::string(70, 'x'), a, false)}));
  ASSERT_TRUE(unterminated.ok());
  EXPECT_EQ(*unterminated->store, a);

  auto merkle_only = extract(cat({ftyp(), c2pa_uuid("merkle", a)}));
  ASSERT_TRUE(merkle_only.ok());
  EXPECT_FALSE(merkle_only->store.has_value());

  auto merged = extract(cat({ftyp(), c2pa_uuid("manifest", a), c2pa_uuid("update", u1), c2pa_uuid("update", u2)}));
  ASSERT_TRUE(merged.ok());
  ASSERT_TRUE(merged->store.has_value());
  EXPECT_FALSE(merged->merge_error.has_value());
  auto expected = jumbf::merge_manifest_stores(span(a), span(u2));
  ASSERT_TRUE(expected.ok());
  EXPECT_EQ(*merged->store, expected.value());

  // An update that is no manifest store cannot be merged: the failure is kept.
  const Buf not_store = box("jumb", box("free", {}));
  auto refused = extract(cat({ftyp(), c2pa_uuid("manifest", a), c2pa_uuid("update", not_store)}));
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(*refused->store, not_store);
  EXPECT_TRUE(refused->merge_error.has_value());

  const Buf asset = cat({ftyp(), c2pa_uuid("manifest", a), box("free", {}), c2pa_uuid("merkle", {0xA0})});
  auto ranges = bmff_carrier_ranges(span(asset));
  ASSERT_TRUE(ranges.ok());
  ASSERT_EQ(ranges->size(), 2u);
  EXPECT_EQ((*ranges)[0].offset, ftyp().size());
  EXPECT_EQ((*ranges)[0].length, c2pa_uuid("manifest", a).size());
}

TEST(BmffBrands, StreamBrands) {
  auto typ = [](std::string_view type, std::string_view major, std::string_view compat) {
    Buf p;
    put(p, major);
    put_u32(p, 0);
    put(p, compat);
    return box(type, p);
  };
  EXPECT_TRUE(check_stream_brands(span(typ("styp", "msdh", "msdhcmfs")), true, true).ok());
  EXPECT_EQ(check_stream_brands(span(typ("styp", "msdh", "msdh")), true, true).error().message,
            "stream media segment declares no CMAF brand");
  auto init = check_stream_brands(span(typ("ftyp", "iso6", "")), false, false);
  ASSERT_TRUE(init.ok());
  EXPECT_EQ(init->major_brand, "iso6");
  EXPECT_EQ(check_stream_brands(span(typ("ftyp", "isom", std::string_view("ab\x7f" "d", 4))), false, false).error(),
            invalid("brand code is not four printable ASCII bytes"));
  EXPECT_EQ(check_stream_brands(span(typ("ftyp", "iso6", "abc")), false, false).error(),
            invalid("compatible_brands is not a whole number of 4-byte brand codes"));
  EXPECT_EQ(check_stream_brands(span(box("moov", {})), false, false).error(),
            invalid("leading box is neither ftyp nor styp, so the asset declares no brands"));
  EXPECT_EQ(check_stream_brands(span(box("ftyp", {1, 2, 3})), false, false).error(), eof());
}

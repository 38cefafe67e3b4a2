/*
 * Builds small ZIP archives and Ogg streams in memory, some well formed and some with one field
 * altered, and checks what the parsers and the format-level calls report for them. The fixture
 * builder returns the offsets it wrote, so expected positions come from the builder rather than
 * from a second parse. Malformed input is run through several entry points and must give the same
 * error text from each. Carrier ranges and directory hash ranges are offset and length, while box
 * map spans are start and end, so the two kinds of pair cannot be compared directly.
 */
#include <gtest/gtest.h>

#include <functional>

#include "formats/formats.hpp"
#include "formats/ogg.hpp"
#include "formats/zip.hpp"
#include "formats_fixtures.hpp"
#include "zip_ogg_fixtures.hpp"

using namespace quillmar;
using namespace quillmar::formats;
using namespace qmtest::zipogg;

namespace {

// Hands over only pointer and length, so keep the buffer alive and unresized while the result is
// in use.
Bytes span(const Buf& b) { return Bytes(b.data(), b.size()); }

using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Tests compare the full displayed text, so rewording an error message breaks them.
std::string error_text(const FormatError& e) { return e.display(); }

// Plain text, 17 bytes long. In a ZIP the member name alone makes it count as a store, but in an
// Ogg packet it is not counted as one, which EveryManifestStreamIsCounted relies on.
const Buf kStore = text("jumbf store bytes");

// The order matters: tests index member 1 as the one with method 8 and member 2 as the manifest,
// which must be last so that its extent ends at the central directory. Method 8 is only a header
// value here; the bytes are not compressed.
std::vector<Member> document(const Buf& store = kStore) {
  return {{"mimetype", text("application/epub+zip")},
          {"OEBPS/content.opf", text("<package/>"), 8},
          {kManifestMember, store}};
}

// Joins both parsing stages, so a failure to find the end record and a failure in the directory
// come back through the same result.
Result<ZipDirectory, FormatError> directory_of(const Buf& b) {
  QM_TRY_ASSIGN(ZipEocd eocd, find_zip_eocd(span(b)));
  return parse_zip_central_directory(span(b), eocd);
}

}  // namespace

// ---- ZIP ----

TEST(Zip, DirectoryEntriesStoreAndHashRanges) {
  // The nine-byte comment puts the 22-byte end record 31 bytes before the end of the file, so
  // looking only at the last 22 bytes would miss it.
  const Zip z = make_zip(document(), "a comment");
  const Bytes a = span(z.bytes);
  const ZipEocd eocd = find_zip_eocd(a).value();
  EXPECT_EQ(eocd.eocd_offset, z.eocd);
  EXPECT_EQ(eocd.cd_offset, z.cd_offset);
  EXPECT_EQ(eocd.total_entries, 3);

  const ZipDirectory dir = parse_zip_central_directory(a, eocd).value();
  ASSERT_EQ(dir.entries.size(), 3u);
  const ZipEntry& opf = dir.entries[1];
  EXPECT_EQ(opf.local_start, z.local[1]);
  // A local header has 30 fixed bytes, then the 17-byte name; this member has no extra field.
  EXPECT_EQ(opf.data_start, z.local[1] + 30 + 17);
  EXPECT_EQ(opf.data_end, opf.data_start + 10);
  // With no data descriptor the entry ends with its data, and its extent runs to the next local
  // header, or to the central directory for the last entry.
  EXPECT_EQ(opf.local_end, opf.data_end);
  EXPECT_EQ(opf.extent_end, z.local[2]);
  EXPECT_EQ(opf.cd_start, z.records[1]);
  EXPECT_EQ(opf.cd_end, z.records[2]);
  EXPECT_EQ(opf.method, 8);
  EXPECT_EQ(dir.entries[2].extent_end, z.cd_offset);
  EXPECT_EQ(zip_find_entry(dir, as_bytes("OEBPS/content.opf")), &dir.entries[1]);
  // Lookup is by exact bytes; a name that differs only in case is not found.
  EXPECT_EQ(zip_find_entry(dir, as_bytes("oebps/content.opf")), nullptr);
  // The manifest record's CRC-32 is left out of the directory hash.
  const std::uint64_t crc = z.records[2] + 16;
  // The CRC-32 sits 16 bytes into a central record. The first range stops there, and the second
  // resumes four bytes later and runs to the end of the file, so the end record and its comment
  // are hashed too.
  EXPECT_EQ(dir.cd_hash_ranges, (Ranges{{z.cd_offset, crc - z.cd_offset}, {crc + 4, z.bytes.size() - crc - 4}}));

  // The call to value() unwraps the result, and the star unwraps the optional that tells whether a
  // manifest exists.
  EXPECT_EQ(*extract_manifest_for_format(AssetFormat::Zip, a).value(), kStore);
  // 30 header bytes plus the 32-byte manifest name. The carrier covers the stored data only, not
  // the local header.
  const std::uint64_t store_at = z.local[2] + 30 + 32;
  EXPECT_EQ(carrier_ranges_for_format(AssetFormat::Zip, a).value(),
            (std::vector<CarrierRange>{{store_at, kStore.size()}}));
  // ZIP has no box map: the call succeeds and returns an empty optional rather than an error.
  EXPECT_FALSE(box_map_for_format(AssetFormat::Zip, a).value().has_value());
}

TEST(Zip, ArchiveWithoutManifestAndDataDescriptors) {
  const Zip z = make_zip({{"word/document.xml", text("<w/>"), 8, std::nullopt, true}, {"b", text("x")}});
  const Bytes a = span(z.bytes);
  EXPECT_FALSE(read_zip_manifest(a).value().has_value());
  EXPECT_TRUE(zip_manifest_carrier_range(a).value().empty());
  const ZipDirectory dir = directory_of(z.bytes).value();
  // With no manifest record there is no CRC to leave out, so a single range covers everything from
  // the directory to the end of the file.
  EXPECT_EQ(dir.cd_hash_ranges, (Ranges{{z.cd_offset, z.bytes.size() - z.cd_offset}}));
  // The descriptor lies between the data and the next member.
  EXPECT_EQ(dir.entries[0].extent_end - dir.entries[0].data_end, 16u);
  // The signed descriptor takes four 4-byte fields, 16 bytes in all. An entry without one has
  // described_end equal to data_end, as the next check shows.
  EXPECT_EQ(dir.entries[0].described_end, dir.entries[0].extent_end);
  EXPECT_EQ(dir.entries[1].described_end, dir.entries[1].data_end);
}

// The descriptor's extent is read by its own layout, and only where it repeats
// what the directory says; bytes after it are not part of it.
TEST(Zip, DataDescriptorExtent) {
  struct Case {
    const char* name;
    std::function<void(Member&)> shape;
    std::uint64_t described;  // bytes from the data end; 0: none
  };
  // Sizes add up from the fields: signature 4, CRC 4, and two sizes of 4 or 8 bytes each. Signed
  // ZIP64 is thus 4 + 4 + 8 + 8 = 24, and unsigned 20. In the last case the signature bytes follow
  // the data but flag bit 3 is clear, so nothing is read as a descriptor.
  const Case cases[] = {
      {"with its signature", [](Member&) {}, 16},
      {"without a signature", [](Member& m) { m.descriptor_signature = false; }, 12},
      {"zip64 sizes", [](Member& m) { m.zip64 = true; }, 24},
      {"zip64 sizes, no signature", [](Member& m) { m.zip64 = true; m.descriptor_signature = false; }, 20},
      {"bytes after it", [](Member& m) { m.after = text("left behind"); }, 16},
      {"a CRC-32 other than the directory's", [](Member& m) { m.descriptor_crc = 0xBAD; }, 0},
      // A CRC-32 that reads as the signature, in a descriptor without one.
      {"an unsigned CRC that looks like the signature",
       [](Member& m) { m.descriptor_crc = 0x08074B50; m.descriptor_signature = false; }, 12},
      {"no flag bit 3",
       [](Member& m) { m.descriptor = false; m.after = text("PK\x07\x08"); }, 0},
  };
  for (const auto& c : cases) {
    Member first{"word/document.xml", text("<w/>"), 8, std::nullopt, true};
    c.shape(first);
    std::vector<Member> members = {first, {"b", text("x")}};
    // The directory holds the fixture's marker CRC-32; the look-alike case gives it that one.
    Zip z = make_zip(members);
    // The descriptor is matched against the central record, so its CRC must be patched as well.
    // Taking the CRC for a signature would then read the size, 4, as the CRC and match nothing;
    // the unsigned 12-byte reading is the one that fits.
    if (first.descriptor_crc == 0x08074B50) set_le(z.bytes, z.records[0] + 16, 0x08074B50, 4);
    const ZipDirectory dir = directory_of(z.bytes).value();
    const ZipEntry& e = dir.entries[0];
    EXPECT_EQ(e.described_end - e.data_end, c.described) << c.name;
    // The extent does not depend on the descriptor: it reaches the next local header in every
    // case, including the one with 11 stray bytes.
    EXPECT_EQ(e.extent_end, z.local[1]) << c.name;
  }
}

TEST(Zip, StructuralErrors) {
  struct Case {
    const char* name;
    Buf bytes;
    const char* error;
  };
  std::vector<Case> cases;
  // One byte short of the smallest possible end record, which is 22 bytes.
  cases.push_back({"21 bytes", Buf(21, 0), "not a valid Zip asset: too small for ZIP EOCD"});
  {
    // The comment length is still 0, so the end record no longer reaches the end of the file and
    // is not accepted.
    Buf b = make_zip(document()).bytes;
    b.push_back(0);
    cases.push_back({"trailing byte", b, "not a valid Zip asset: no EOCD record"});
  }
  {
    Zip z = make_zip(document());
    // The directory offset is at byte 16 of the end record and the total entry count at byte 10.
    // All ones in either field is the ZIP64 marker.
    set_le(z.bytes, z.eocd + 16, 0xFFFFFFFF, 4);
    cases.push_back({"zip64 offset", z.bytes, "unsupported Zip variant: ZIP64 archive"});
    // Restores the offset so that the count alone triggers the next error.
    set_le(z.bytes, z.eocd + 16, z.cd_offset, 4);
    set_le(z.bytes, z.eocd + 10, 0xFFFF, 2);
    cases.push_back({"zip64 count", z.bytes, "unsupported Zip variant: ZIP64 archive"});
  }
  {
    Zip z = make_zip(document());
    // Offset plus size must land exactly on the end record; here it falls one byte short.
    set_le(z.bytes, z.eocd + 16, z.cd_offset - 1, 4);
    cases.push_back({"directory offset off by one", z.bytes,
                     "not a valid Zip asset: central directory bounds do not match EOCD"});
    set_le(z.bytes, z.eocd + 16, 0x7FFFFFF0, 4);
    cases.push_back({"directory outside the file", z.bytes,
                     "not a valid Zip asset: central directory bounds do not match EOCD"});
  }
  cases.push_back({"duplicate name", make_zip({{"a", text("1")}, {"a", text("2")}}).bytes,
                   "not a valid Zip asset: duplicate ZIP entry name"});
  cases.push_back({"local name in another case", make_zip({{"Content.xml", text("1"), 0, "content.xml"}}).bytes,
                   "not a valid Zip asset: central directory name disagrees with local header"});
  {
    Zip z = make_zip({{"a", text("1234")}, {"b", text("5678")}});
    // Byte 20 of a central record is the compressed size. Five instead of four puts the end of a's
    // data one byte into b's local header.
    set_le(z.bytes, z.records[0] + 20, 5, 4);  // a's data runs into b's header
    cases.push_back({"overlap", z.bytes, "not a valid Zip asset: overlapping ZIP local entries"});
    set_le(z.bytes, z.records[0] + 20, 0x7FFFFFFF, 4);
    cases.push_back({"data past the directory", z.bytes, "unexpected end of data while parsing Zip"});
  }
  {
    Zip z = make_zip({{"a", text("1234")}, {"b", text("5678")}});
    // Byte 42 of a central record is the local header offset. An offset beyond the file is
    // reported as a bad signature, not as truncated data.
    set_le(z.bytes, z.records[1] + 42, 0x7FFFFFFF, 4);
    cases.push_back({"local header outside the file", z.bytes,
                     "not a valid Zip asset: bad local file header signature"});
    // The offset now points at a central record, whose signature differs from that of a local
    // header.
    set_le(z.bytes, z.records[1] + 42, z.records[0], 4);
    cases.push_back({"local header inside the directory", z.bytes,
                     "not a valid Zip asset: bad local file header signature"});
  }
  {
    Zip z = make_zip(document());
    // Two records are read and the third is left over, so the parsed length falls short of the
    // directory size.
    set_le(z.bytes, z.eocd + 10, 2, 2);
    cases.push_back({"fewer entries", z.bytes,
                     "not a valid Zip asset: central directory size does not match entries"});
    // After the three real records the fourth read meets the end record's signature.
    set_le(z.bytes, z.eocd + 10, 4, 2);
    cases.push_back({"more entries", z.bytes, "not a valid Zip asset: bad central directory signature"});
    // A count far beyond what the directory holds fails at the first missing record.
    set_le(z.bytes, z.eocd + 10, 65534, 2);
    // 65534 is one below the ZIP64 marker 0xFFFF, so it is treated as an ordinary count and gets
    // as far as reading records.
    cases.push_back({"hostile count", z.bytes, "not a valid Zip asset: bad central directory signature"});
  }
  {
    Zip z = make_zip(document());
    set_le(z.bytes, z.records[2] + 28, 200, 2);  // the name runs past the directory
    cases.push_back({"name past the directory", z.bytes, "unexpected end of data while parsing Zip"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dir = directory_of(c.bytes);
    // error() is only meaningful on a failure, so this assertion must come before the comparisons.
    // It ends the whole test, and later cases then do not run.
    ASSERT_FALSE(dir.ok());
    EXPECT_EQ(error_text(dir.error()), c.error);
    // Every operation that reads the directory fails the same way.
    EXPECT_EQ(error_text(read_zip_manifest(span(c.bytes)).error()), c.error);
    EXPECT_EQ(error_text(zip_manifest_carrier_range(span(c.bytes)).error()), c.error);
  }
}

TEST(Zip, ManifestMemberMustBeStoredAndWithinTheLimit) {
  Zip deflated = make_zip({{"a", text("x")}, {kManifestMember, kStore, 8}});
  EXPECT_EQ(error_text(read_zip_manifest(span(deflated.bytes)).error()),
            "unsupported Zip variant: C2PA ZIP entry must be stored, not compressed");
  // Extraction reports a compressed manifest as an error, but the carrier query succeeds with no
  // ranges.
  EXPECT_TRUE(zip_manifest_carrier_range(span(deflated.bytes)).value().empty());

  // One byte over the limit, to test the boundary itself.
  const Zip big = make_zip({{kManifestMember, Buf(kMaxManifestStoreBytes + 1, 0x20)}});
  auto r = read_zip_manifest(span(big.bytes));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, FormatErrorKind::ManifestTooLarge);
  EXPECT_EQ(r.error().size, kMaxManifestStoreBytes + 1);
  // The size limit applies to extraction only; the carrier is still located. The member is first
  // in the file, so its data starts at 30 + 32 = 62.
  EXPECT_EQ(zip_manifest_carrier_range(span(big.bytes)).value(),
            (std::vector<CarrierRange>{{30 + 32, kMaxManifestStoreBytes + 1}}));
}

// ---- Ogg ----

namespace {

// The order of the parts is the file order, which lets tests interleave pages of different
// streams.
Buf cat(const std::vector<Buf>& parts) {
  Buf out;
  for (const auto& p : parts) append(out, p);
  return out;
}

// A Vorbis-style stream: three header packets, then audio; BOS on the first page, EOS on the last.
std::vector<Buf> vorbis_pages(std::uint32_t serial) {
  // Sequence numbers run from 0 to 3. The 300-byte packet is laced as 255 and 45, so it ends on
  // its own page.
  return {ogg_page({serial, 0, 0x02, {text("\x01vorbis-id")}}),
          ogg_page({serial, 1, 0x00, {text("\x03vorbis-comment"), text("\x05vorbis-setup")}}),
          ogg_page({serial, 2, 0x00, {Buf(300, 0xA5)}}),
          ogg_page({serial, 3, 0x04, {Buf(40, 0x5A)}})};
}

}  // namespace

TEST(Ogg, ChecksumIsTheUnreflectedCrc32) {
  // The fixtures stamp their pages with this same function, so a wrong checksum would agree with
  // itself in the other tests. This independent value is what would expose it.
  EXPECT_EQ(ogg_crc32(as_bytes("123456789")), 0x89A1897Fu);
  EXPECT_EQ(ogg_crc32({}), 0u);
}

TEST(Ogg, StreamWithoutManifest) {
  const auto v = vorbis_pages(7);
  const Buf asset = cat(v);
  EXPECT_FALSE(extract_manifest_for_format(AssetFormat::Ogg, span(asset)).value().has_value());
  EXPECT_TRUE(carrier_ranges_for_format(AssetFormat::Ogg, span(asset)).value().empty());
  const auto map = box_map_for_format(AssetFormat::Ogg, span(asset)).value().value();
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map[0].name, "Stream-7");
  // Each page gets its own span, even where pages are adjacent.
  EXPECT_EQ(map[0].spans.size(), 4u);
  EXPECT_EQ(map[0].spans.back().second, asset.size());
}

TEST(Ogg, ManifestStreamBesideAudio) {
  // The store packet spans two pages: 510 bytes continue onto the second page.
  const Buf store = qmtest::manifest_store("urn:uuid:m1", 600);
  // Guarantees that the packet, which is the store plus a five-byte prefix, is longer than 510
  // bytes and leaves a tail for the second page.
  ASSERT_GT(store.size(), 510u + 5);
  const Buf packet = c2pa_packet(store);
  // 510 is 2 × 255, so the first page carries two lacing values of 255 and no terminator, leaving
  // the packet open.
  const Buf head(packet.begin(), packet.begin() + 510), tail(packet.begin() + 510, packet.end());
  const auto v = vorbis_pages(0x10);
  const Buf c1 = ogg_page({0xC2, 0, 0x02, {head}, true});
  // Flags 0x05 combine continued packet (0x01) with end of stream (0x04).
  const Buf c2 = ogg_page({0xC2, 1, 0x05, {tail}});
  const Buf asset = cat({v[0], c1, v[1], c2, v[2], v[3]});

  const OggScan scan = read_ogg_pages(span(asset)).value();
  EXPECT_EQ(scan.pages.size(), 6u);
  ASSERT_EQ(scan.c2pa.size(), 1u);
  EXPECT_EQ(scan.c2pa[0].serial, 0xC2u);
  // Equality with the store shows that the two pieces are joined and the prefix is removed.
  EXPECT_EQ(*extract_manifest_for_format(AssetFormat::Ogg, span(asset)).value(), store);

  const std::uint64_t at1 = v[0].size(), at2 = at1 + c1.size() + v[1].size();
  // Carriers are whole pages, headers included, and the audio page between them stays outside.
  EXPECT_EQ(carrier_ranges_for_format(AssetFormat::Ogg, span(asset)).value(),
            (std::vector<CarrierRange>{{at1, c1.size()}, {at2, c2.size()}}));
  const auto map = box_map_for_format(AssetFormat::Ogg, span(asset)).value().value();
  ASSERT_EQ(map.size(), 2u);
  // The serial 0x10 is written in decimal, and entries follow the order in which streams first
  // appear.
  EXPECT_EQ(map[0].name, "Stream-16");
  EXPECT_EQ(map[1].name, "C2PA");
  EXPECT_EQ(map[1].spans, (Ranges{{at1, at1 + c1.size()}, {at2, at2 + c2.size()}}));
  EXPECT_EQ(map[0].spans.size(), 4u);

  // A prefix alone is an empty store.
  const Buf bare = cat({v[0], ogg_page({9, 0, 0x06, {c2pa_packet({})}}), v[1], v[2], v[3]});
  // The optional holds a value, but that value is an empty store, which is different from having
  // no manifest.
  EXPECT_TRUE(extract_manifest_for_format(AssetFormat::Ogg, span(bare)).value()->empty());
}


// Pages of a kept stream that come after the cut still join its entry.
TEST(Ogg, BoxMapPrefixKeepsTheStreamsBeforeTheCutWhole) {
  const auto v = vorbis_pages(0x10);
  const Buf c = ogg_page({0xC2, 0, 0x06, {c2pa_packet({1, 2, 3})}});
  const Buf asset = cat({v[0], c, v[1], v[2], v[3]});
  const auto whole = box_map_for_format(AssetFormat::Ogg, span(asset)).value().value();
  ASSERT_EQ(whole.size(), 2u);
  // The limit counts entries, not pages: total still reports both streams, and the kept one has
  // all four pages, three of them after the manifest page.
  const auto one = box_map_prefix_for_format(AssetFormat::Ogg, span(asset), 1).value().value();
  EXPECT_EQ(one.total, 2u);
  EXPECT_EQ(one.entries, std::vector<BoxMapEntry>{whole[0]});
  EXPECT_EQ(one.entries[0].spans.size(), 4u);
}
TEST(Ogg, Malformations) {
  const auto v = vorbis_pages(1);
  struct Case {
    const char* name;
    Buf bytes;
    const char* error;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}, "not a valid Ogg asset: empty Ogg stream"});
  // One byte short of the 27-byte fixed part of a page header.
  cases.push_back({"26 header bytes", Buf(v[0].begin(), v[0].begin() + 26),
                   "unexpected end of data while parsing Ogg"});
  {
    Buf b = cat(v);
    b.resize(b.size() - 1);
    cases.push_back({"body cut short", b, "unexpected end of data while parsing Ogg"});
    b = cat(v);
    // The second page has 27 header bytes and two lacing values, so offset 40 falls in its body,
    // 11 bytes in.
    b[v[0].size() + 40] ^= 1;
    cases.push_back({"body byte changed", b, "not a valid Ogg asset: Ogg page checksum mismatch"});
    b = cat(v);
    // The stored checksum is now stale too, yet the expected error is about the header, so the
    // header check must come first.
    b[1] = 'G';
    cases.push_back({"capture pattern", b, "not a valid Ogg asset: invalid Ogg page header"});
    b = cat(v);
    b[4] = 1;
    cases.push_back({"version", b, "not a valid Ogg asset: invalid Ogg page header"});
  }
  {
    // 0x0A sets the undefined bit 0x08 beside the beginning flag. ogg_page still computes a
    // matching checksum, so only the flags are at fault.
    Page p{1, 0, 0x0A, {text("x")}};
    cases.push_back({"flags", ogg_page(p), "not a valid Ogg asset: invalid Ogg page flags"});
    Page empty{1, 0, 0x06, {}};
    cases.push_back({"no lacing", ogg_page(empty), "not a valid Ogg asset: Ogg page has no lacing values"});
  }
  cases.push_back({"cut before end of stream", cat({v[0], v[1], v[2]}),
                   "not a valid Ogg asset: Ogg logical stream has no end-of-stream page"});
  cases.push_back({"first page numbered 1", ogg_page({1, 1, 0x06, {text("x")}}),
                   "not a valid Ogg asset: invalid first page for Ogg logical stream"});
  cases.push_back({"first page without beginning flag", ogg_page({1, 0, 0x04, {text("x")}}),
                   "not a valid Ogg asset: invalid first page for Ogg logical stream"});
  // The sequence numbers run 0, 1, 3.
  cases.push_back({"gap", cat({v[0], v[1], v[3]}), "not a valid Ogg asset: non-contiguous Ogg page sequence"});
  // Number 4 continues the sequence correctly, so only the earlier end-of-stream flag makes this
  // page wrong.
  cases.push_back({"page after end", cat({v[0], v[1], v[2], v[3], ogg_page({1, 4, 0x00, {text("x")}})}),
                   "not a valid Ogg asset: Ogg page follows end-of-stream"});
  cases.push_back({"second beginning", cat({v[0], ogg_page({1, 1, 0x02, {text("x")}})}),
                   "not a valid Ogg asset: later Ogg page has beginning-of-stream flag"});
  // The packet on the first page is complete, so the continued flag on the second has nothing to
  // continue.
  cases.push_back({"continuation claimed", cat({v[0], ogg_page({1, 1, 0x05, {text("x")}})}),
                   "not a valid Ogg asset: Ogg packet continuation flag mismatch"});
  // A 255-byte packet without its closing zero lacing value is still open, so the next page must
  // carry the continued flag.
  cases.push_back({"continuation missing",
                   cat({ogg_page({1, 0, 0x02, {Buf(255, 1)}, true}), ogg_page({1, 1, 0x04, {text("x")}})}),
                   "not a valid Ogg asset: Ogg packet continuation flag mismatch"});
  cases.push_back({"ends inside a packet", ogg_page({1, 0, 0x06, {Buf(255, 1)}, true}),
                   "not a valid Ogg asset: Ogg stream ends without a packet terminator"});
  // A manifest stream may hold just one packet; the audio stream around it is valid, so the extra
  // packet is the only cause.
  cases.push_back({"second packet in the manifest stream",
                   cat({v[0], ogg_page({2, 0, 0x06, {c2pa_packet(kStore), text("more")}}), v[1], v[2], v[3]}),
                   "not a valid Ogg asset: material follows Ogg C2PA packet"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes a = span(c.bytes);
    auto scan = read_ogg_pages(a);
    ASSERT_FALSE(scan.ok());
    EXPECT_EQ(error_text(scan.error()), c.error);
    EXPECT_EQ(error_text(extract_manifest_for_format(AssetFormat::Ogg, a).error()), c.error);
    EXPECT_EQ(error_text(carrier_ranges_for_format(AssetFormat::Ogg, a).error()), c.error);
    EXPECT_EQ(error_text(box_map_for_format(AssetFormat::Ogg, a).error()), c.error);
  }
}

// Two C2PA streams are two stores, not a malformed file: extraction reads the
// first and both are carriers. A C2PA stream that holds no store is neither.
TEST(Ogg, EveryManifestStreamIsCounted) {
  const auto v = vorbis_pages(1);
  const Buf s1 = qmtest::manifest_store("urn:uuid:one"), s2 = qmtest::manifest_store("urn:uuid:two");
  const Buf c1 = ogg_page({2, 0, 0x06, {c2pa_packet(s1)}}), c2 = ogg_page({3, 0, 0x06, {c2pa_packet(s2)}});
  const Buf two = cat({v[0], c1, c2, v[1], v[2], v[3]});
  EXPECT_EQ(count_manifest_stores_for_format(AssetFormat::Ogg, span(two)), 2u);
  EXPECT_EQ(*extract_manifest_for_format(AssetFormat::Ogg, span(two)).value(), s1);
  EXPECT_EQ(carrier_ranges_for_format(AssetFormat::Ogg, span(two)).value().size(), 2u);
  const auto map = box_map_for_format(AssetFormat::Ogg, span(two)).value().value();
  std::vector<std::string> names;
  for (const auto& e : map) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Stream-1", "C2PA", "C2PA"}));
  const auto extracted = extract_store_for_format(AssetFormat::Ogg, span(two)).value();
  EXPECT_EQ(extracted.stores, 2u);
  // With two stores this call gives the count but no store, whereas extract_manifest_for_format
  // returns the first one.
  EXPECT_FALSE(extracted.store.has_value());

  const Buf not_a_store = cat({v[0], c1, ogg_page({3, 0, 0x06, {c2pa_packet(kStore)}}), v[1], v[2], v[3]});
  EXPECT_EQ(count_manifest_stores_for_format(AssetFormat::Ogg, span(not_a_store)), 1u);
  // The non-store stream is not counted, which leaves one store, so it can be returned.
  EXPECT_EQ(extract_store_for_format(AssetFormat::Ogg, span(not_a_store)).value().store, s1);
  // Its pages are no carrier either, or an exclusion over them would hide what they hold; zeros are room left.
  EXPECT_EQ(carrier_ranges_for_format(AssetFormat::Ogg, span(not_a_store)).value(),
            (std::vector<CarrierRange>{{v[0].size(), c1.size()}}));
  const Buf room = cat({v[0], c1, ogg_page({3, 0, 0x06, {c2pa_packet(Buf(4, 0))}}), v[1], v[2], v[3]});
  EXPECT_EQ(carrier_ranges_for_format(AssetFormat::Ogg, span(room)).value().size(), 2u);
  // The stream begun by the first Vorbis page never ends, so the scan fails and the count is 0
  // rather than an error.
  EXPECT_EQ(count_manifest_stores_for_format(AssetFormat::Ogg, span(cat({c1, v[0]}))), 0u);  // unreadable
}

// A second manifest member is a second store; any other repeated name stays a broken directory.
TEST(Zip, EveryManifestMemberIsCounted) {
  const Buf store = qmtest::manifest_store();
  const Buf two = make_zip({{kManifestMember, store}, {"mimetype", text("x")}, {kManifestMember, store}}).bytes;
  // Counting works even though the repeated name makes directory parsing fail, as the last check
  // on this archive shows.
  EXPECT_EQ(count_manifest_stores_for_format(AssetFormat::Zip, span(two)), 2u);
  EXPECT_EQ(extract_store_for_format(AssetFormat::Zip, span(two)).value().stores, 2u);
  EXPECT_EQ(error_text(extract_manifest_for_format(AssetFormat::Zip, span(two)).error()),
            "not a valid Zip asset: duplicate ZIP entry name");

  const Buf other = make_zip({{"a", text("1")}, {"a", text("2")}, {kManifestMember, store}}).bytes;
  // The repeated "a" does not affect the count, but extracting the store still fails on it.
  EXPECT_EQ(count_manifest_stores_for_format(AssetFormat::Zip, span(other)), 1u);
  EXPECT_EQ(error_text(extract_store_for_format(AssetFormat::Zip, span(other)).error()),
            "not a valid Zip asset: duplicate ZIP entry name");
  // The member's content is plain text, so the count here rests on its name.
  EXPECT_EQ(count_manifest_stores_for_format(AssetFormat::Zip, span(make_zip(document()).bytes)), 1u);
}

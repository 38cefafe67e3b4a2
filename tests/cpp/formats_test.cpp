/*
 * Runs the container readers over small assets assembled in memory and compares the extracted
 * stores, carrier ranges, box maps, store counts and error texts with values derived from the same
 * pieces. The container cases follow one path: a fixture builder makes a manifest store, a local
 * helper wraps it in segments, chunks, tables or markup, and the reader must give back the same
 * bytes and the offsets of what was wrapped. Later sections go through the shared dispatch
 * functions, first to compare how stores are counted, then to drive the SVG and HTML readers over
 * large or deeply nested text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include <zlib.h>

#include "formats/formats.hpp"
#include "formats/container.hpp"
#include "formats/font.hpp"
#include "formats/gif.hpp"
#include "formats/id3.hpp"
#include "formats/riff.hpp"
#include "formats/svg.hpp"
#include "formats/tiff.hpp"
#include "formats/jpeg.hpp"
#include "formats/jxl.hpp"
#include "formats/png.hpp"
#include "common/base64.hpp"
#include "formats/xmp.hpp"
#include "formats_fixtures.hpp"

using namespace quillmar;
using namespace quillmar::formats;
using namespace qmtest;

namespace {

// Gives a view, not a copy, so the buffer must outlive every use of the result. A temporary passed
// as span(cat(...)) lives until the end of the full statement, which is enough for the one-line
// checks below; a view kept in a variable needs a named buffer.
Bytes span(const Buf& b) { return Bytes(b.data(), b.size()); }

// Reduces a box map to its names in file order, so that a test can check the layout first and then
// index into the spans of the entries it cares about.
std::vector<std::string> names(const std::vector<BoxMapEntry>& map) {
  std::vector<std::string> out;
  for (const auto& e : map) out.push_back(e.name);
  return out;
}

}  // namespace

// ---- MIME layer ----

TEST(Mime, NormalisesAndMaps) {
  struct Case {
    const char* input;
    const char* normalized;
    std::optional<AssetFormat> format;
  };
  // The rows cover the steps of normalising: parameters after a semicolon go, blanks around the
  // type go even when they are not ASCII, ASCII letters become lower case, and aliases fold into
  // one name. A row without a format shows that a well-normalised name may still be unknown:
  // image/jpg is kept as written and is not treated as an alias of image/jpeg.
  const Case cases[] = {
      {"IMAGE/JPEG; charset=utf-8", "image/jpeg", AssetFormat::Jpeg},
      {" image/png\t", "image/png", AssetFormat::Png},
      {"\xC2\xA0image/png\xE3\x80\x80", "image/png", AssetFormat::Png},  // U+00A0 and U+3000
      {";x", "", std::nullopt},
      {"", "", std::nullopt},
      {"audio/x-wav", "audio/wav", AssetFormat::Riff},
      {"audio/wave", "audio/wav", AssetFormat::Riff},
      {"audio/vnd.wave", "audio/wav", AssetFormat::Riff},
      {"audio/aac", "audio/mp4", AssetFormat::Bmff},
      {"audio/mp3", "audio/mpeg", AssetFormat::Id3},
      {"Audio/X-MP3", "audio/mpeg", AssetFormat::Id3},
      {"audio/mpeg3", "audio/mpeg", AssetFormat::Id3},
      {"image/x-webp", "image/webp", AssetFormat::Riff},
      {"application/x-zip", "application/zip", AssetFormat::Zip},
      {"Application/X-Zip-Compressed", "application/zip", AssetFormat::Zip},
      {"application/vnd.oasis.opendocument.graphics-template", "application/vnd.oasis.opendocument.graphics-template",
       AssetFormat::Zip},
      {"text/yaml", "application/yaml", AssetFormat::text_structured("#", "")},
      {"text/css", "text/css", AssetFormat::text_structured("/*", "*/")},
      {"image/jpg", "image/jpg", std::nullopt},
      {"text/rtf", "text/rtf", std::nullopt},
      {"IMAGE/\xC3\x89", "image/\xC3\x89", std::nullopt},  // non-ASCII letters keep their case
      {"application/c2pa", "application/c2pa", AssetFormat::C2paStore},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(normalize_mime_type(c.input), c.normalized);
    // Normalising twice must change nothing, since callers may pass on a name that was normalised
    // before. An alias that mapped to another alias would break this.
    EXPECT_EQ(normalize_mime_type(normalize_mime_type(c.input)), c.normalized);
    EXPECT_EQ(format_for_mime(c.input), c.format);
  }
}

TEST(Mime, ResolveSupportedRefusesOutOfScopeTypesWithTheNormalisedText) {
  EXPECT_EQ(resolve_supported_mime("Image/JPEG").value(), "image/jpeg");
  // The list mixes two kinds of refusal: types a container may well read but that are outside the
  // supported scope, such as the bare store, and a name that maps to no format. Both give the same
  // error kind.
  for (const char* m : {"image/x-sony-arw", "image/x-nikon-nef", "application/c2pa", "IMAGE/JPG "}) {
    auto r = resolve_supported_mime(m);
    ASSERT_FALSE(r.ok()) << m;
    EXPECT_EQ(r.error().kind, ModuleErrorKind::UnsupportedMime);
    // The payload is the normalised text, not the input: "IMAGE/JPG " is reported as "image/jpg".
    // Callers that show the payload therefore show the same text however the type was written.
    EXPECT_EQ(r.error().payload, normalize_mime_type(m));
  }
}

TEST(Mime, ABareStoreIsTheOneTypeOutsideTheScopeThatVerifyTakes) {
  EXPECT_EQ(resolve_supported_or_store_mime(" Application/C2PA; x=1").value(), "application/c2pa");
  EXPECT_EQ(resolve_supported_or_store_mime("image/jpeg").value(), "image/jpeg");
  // The older-looking alias with "x-" and the empty string are refused here too, so the exception
  // is for the one exact name after normalising.
  for (const char* m : {"image/x-sony-arw", "application/x-c2pa", ""}) {
    auto r = resolve_supported_or_store_mime(m);
    ASSERT_FALSE(r.ok()) << m;
    EXPECT_EQ(r.error().kind, ModuleErrorKind::UnsupportedMime);
  }
}

TEST(Mime, ConformanceScopeFollowsTheProfile) {
  constexpr EngineProfile kConformance22 = 0x03010100;  // conformance mode, target 2.2
  constexpr EngineProfile kConformance20 = 0x01010100;  // a target no row lists
  struct Case {
    EngineProfile profile;
    const char* mime;
    bool in;
  };
  // The same type changes sides with the profile: text/plain is out under the conformance target
  // 2.2 and in under the default and strict profiles. With a target that no row lists, text/plain
  // is in, so an unknown target does not shut out the type. The camera raw type stays out under
  // the three profiles it is tried with, and the last row shows that the alias is normalised
  // before the look-up.
  const Case cases[] = {
      {kConformance22, "image/png", true},          {kConformance22, "audio/flac", false},
      {kConformance22, "text/plain", false},        {kDefaultProfile, "audio/flac", true},
      {kDefaultProfile, "text/plain", true},        {kConformance20, "text/plain", true},
      {kStrictProfile, "text/plain", true},         {kDefaultProfile, "image/x-nikon-nef", false},
      {kConformance22, "image/x-nikon-nef", false}, {kStrictProfile, "image/x-nikon-nef", false},
      {kConformance22, "AUDIO/X-WAV", true},
  };
  for (const auto& c : cases) EXPECT_EQ(mime_in_conformance_scope(c.profile, c.mime), c.in) << c.mime;
}

namespace {

// The published tables as tests/format_tables.txt pins them.
struct PublishedTables {
  // Both lists keep the order of the file. The tests compare them as vectors, so a row that moves
  // is a difference just like a row that changes.
  std::vector<std::pair<std::string, std::vector<std::string>>> scope;  // type, version names
  std::vector<std::pair<std::string, std::string>> extensions;
};

// Parses one record per line, split at white space: "scope", a type and any number of version
// names, or "extension", an extension and its type. It uses EXPECT and ADD_FAILURE because the
// ASSERT macros return without a value and cannot be used in a function that returns one; a
// missing file is therefore reported and then yields empty tables.
PublishedTables published_tables() {
  PublishedTables out;
  std::ifstream in(std::string(QM_SOURCE_DIR) + "/tests/format_tables.txt");
  EXPECT_TRUE(in.good()) << "tests/format_tables.txt is missing";
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string what, first;
    // A blank line fails the first read, and a line whose first word begins with # is a comment;
    // both are skipped before the second word is read.
    if (!(words >> what) || what.starts_with('#')) continue;
    words >> first;
    if (what == "scope") {
      std::vector<std::string> versions;
      // A scope line may end after its type, which gives an empty version list instead of an error
      // here.
      for (std::string v; words >> v;) versions.push_back(v);
      out.scope.emplace_back(first, versions);
    } else if (what == "extension") {
      std::string mime;
      words >> mime;
      out.extensions.emplace_back(first, mime);
    } else {
      // An unknown keyword is recorded as a failure and the loop goes on, so one run reports every
      // such line.
      ADD_FAILURE() << "unknown line in tests/format_tables.txt: " << line;
    }
  }
  return out;
}

}  // namespace

TEST(Mime, ScopeTableAndSupportedList) {
  EXPECT_TRUE(scope_mimes_for_version(0).empty());
  const auto list = supported_formats();
  EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
  // Comparing neighbours finds a duplicate only because the line before has established that the
  // list is sorted.
  EXPECT_EQ(std::adjacent_find(list.begin(), list.end()), list.end());
  // The alias audio/aac normalises to audio/mp4, and the list holds normalised names.
  EXPECT_EQ(std::find(list.begin(), list.end(), "audio/aac"), list.end());
  EXPECT_EQ(list.size(), scope_mimes_for_version(kSpecVersion24).size());  // every 2.4 row maps to a format
  EXPECT_EQ(supported_formats_json().substr(0, 20), "[\"application/epub+z");
}

TEST(Mime, ScopeAndExtensionsAreThePublishedTables) {
  const PublishedTables published = published_tables();
  std::vector<std::pair<std::string, std::vector<std::string>>> scope;
  // The versions of a row are indexes into kSpecVersionNames; they are turned into names here so
  // that the comparison is with the words of the text file. Using at() makes an index out of range
  // throw instead of reading past the table.
  for (const auto& row : conformance_scope()) {
    std::vector<std::string> versions;
    for (auto v : row.versions) versions.emplace_back(kSpecVersionNames.at(v));
    scope.emplace_back(std::string(row.mime), versions);
  }
  EXPECT_EQ(scope, published.scope);
  // Checks the other direction of the same table: for each version, the types whose row names it
  // must come back in the order of the published rows. Version 0 takes part as well, and the test
  // above expects its list to be empty.
  for (std::uint8_t v = 0; v < kSpecVersionNames.size(); ++v) {
    std::vector<std::string> listed;
    for (const auto& [mime, versions] : published.scope)
      if (std::find(versions.begin(), versions.end(), kSpecVersionNames[v]) != versions.end()) listed.push_back(mime);
    const auto got = scope_mimes_for_version(v);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), listed) << kSpecVersionNames[v];
  }
  std::vector<std::pair<std::string, std::string>> extensions;
  for (const auto& e : file_extensions()) extensions.emplace_back(e.extension, e.mime);
  EXPECT_EQ(extensions, published.extensions);
}

TEST(Containers, EachRowIsItsKindAndEachRegistrationIsItsContainers) {
  // The table is indexed by the numeric value of the kind. A kind inserted in the middle of the
  // enumeration without its row in the same place would make the look-up return another
  // container's functions, and the check on c.kind catches that.
  for (std::size_t i = 0; i < kAssetKindCount; ++i) {
    const auto kind = static_cast<AssetKind>(i);
    const ContainerDescriptor& c = container(kind);
    EXPECT_EQ(c.kind, kind) << c.name;
    // Only the beginning is compared, because the debug text of some formats goes on after the
    // name: structured text adds its comment prefix and suffix.
    EXPECT_EQ(fmt_asset_format_debug(AssetFormat(kind)).substr(0, c.name.size()), c.name);
    EXPECT_FALSE(c.mimes.empty()) << c.name << " reads no MIME type";
    for (const auto& m : c.mimes) EXPECT_EQ(m.format.kind, kind) << m.mime;
    EXPECT_NE(c.stores, nullptr) << c.name << " does not count its manifest stores";
  }
  // A registration names the container that reads its type, once each.
  std::set<std::string_view> scoped, extensions;
  // The insert reports false for a value already in the set, so these loops find a second
  // registration of a type or an extension even when the two rows agree with each other.
  for (const auto& r : scope_registrations()) {
    const auto format = format_for_normalized_mime(r.mime);
    ASSERT_TRUE(format.has_value()) << r.mime;
    EXPECT_EQ(format->kind, r.kind) << r.mime;
    EXPECT_FALSE(r.versions.empty()) << r.mime;
    EXPECT_TRUE(scoped.insert(r.mime).second) << r.mime << " is registered twice";
  }
  // An extension names a type, and that type must lead back to the kind that registered the
  // extension. Otherwise a file chosen by its extension would be handed to a different container
  // than the same file chosen by its type.
  for (const auto& e : file_extensions()) {
    const auto format = format_for_mime(e.mime);
    ASSERT_TRUE(format.has_value()) << e.extension;
    EXPECT_EQ(format->kind, e.kind) << e.extension;
    EXPECT_TRUE(extensions.insert(e.extension).second) << e.extension << " is registered twice";
  }
}

TEST(FormatErrorText, MessagesNameTheFormat) {
  // These texts are compared whole because they reach callers as they stand. The first number is
  // the size found and the second the limit: 67108864 bytes is 64 MiB, and the size given is one
  // more.
  EXPECT_EQ(FormatError::manifest_too_large(AssetFormat::C2paStore, 67108864, 67108865).display(),
            "manifest of 67108865 bytes exceeds the 67108864-byte limit for C2paStore");
  EXPECT_EQ(FormatError::unexpected_eof(AssetFormat::text_structured("#", "")).display(),
            "unexpected end of data while parsing TextStructured (comment prefix \"#\", comment suffix \"\")");
  EXPECT_EQ(FormatError::invalid_asset(AssetFormat::Jpeg, "missing SOI marker").display(),
            "not a valid Jpeg asset: missing SOI marker");
  EXPECT_EQ(FormatError::unsupported_variant(AssetFormat::Jxl, "x").display(), "unsupported Jxl variant: x");
  EXPECT_EQ(FormatError::not_implemented(AssetFormat::Pdf).display(), "operation not implemented for format Pdf");
}

TEST(Dispatch, BareStoreBoundAndKindsWithoutMaps) {
  // The buffer is filled with one repeated byte and still comes back as a store: for a bare store
  // the whole asset is taken as the manifest and only its size is judged here. The limit itself is
  // accepted and one byte more is refused.
  Buf store(kMaxManifestStoreBytes, 0x11);
  auto ok = extract_manifest_for_format(AssetFormat::C2paStore, span(store));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value()->size(), kMaxManifestStoreBytes);
  store.push_back(0);
  auto big = extract_manifest_for_format(AssetFormat::C2paStore, span(store));
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().display(), "manifest of 67108865 bytes exceeds the 67108864-byte limit for C2paStore");

  // An empty asset is no manifest rather than an error, a bare store has no carrier to cut out of
  // a surrounding file, and a kind without a box map answers with an empty optional inside a
  // successful result. Callers must tell that last answer from a map with no entries.
  EXPECT_FALSE(extract_manifest_for_format(AssetFormat::C2paStore, {}).value().has_value());
  EXPECT_TRUE(carrier_ranges_for_format(AssetFormat::C2paStore, span(store)).value().empty());
  EXPECT_FALSE(box_map_for_format(AssetFormat::Pdf, {}).value().has_value());
  EXPECT_FALSE(extract_manifest_for_format(AssetFormat::Pdf, as_bytes("%PDF-1.7")).value().has_value());
}

// ---- JPEG ----

namespace {

// Puts the start marker before the given parts and the tail after them. The first part therefore
// begins at offset 2, which is the number the range checks below start from.
Buf jpeg_with(const std::vector<Buf>& middle, const Buf& tail = eoi()) {
  std::vector<Buf> parts = {soi()};
  parts.insert(parts.end(), middle.begin(), middle.end());
  parts.push_back(tail);
  return cat(parts);
}

// The first 8 bytes of a box are its 32-bit length and its type, which each APP11 packet of the
// box repeats. This holds for the short header only; the test with a 64-bit length uses a header
// of 16 bytes and builds its packets another way.
Buf header_of(const Buf& store) { return Buf(store.begin(), store.begin() + 8); }
// Takes a half-open range of the store, counted from the start of its header, so the data proper
// begins at 8.
Buf data_of(const Buf& store, std::size_t from, std::size_t to) {
  return Buf(store.begin() + static_cast<long>(from), store.begin() + static_cast<long>(to));
}

}  // namespace

TEST(Jpeg, TwoContiguousPacketsJoinIntoOneStore) {
  const Buf store = manifest_store();
  const Buf h = header_of(store);
  // The default store is 132 bytes, so its 124 data bytes split into 62 and 62, with the cut at
  // offset 70. Both packets carry the same box header, and the joined store must hold that header
  // once.
  const std::size_t mid = 8 + (store.size() - 8) / 2;
  const Buf p1 = app11_packet(1, 1, h, data_of(store, 8, mid));
  const Buf p2 = app11_packet(1, 2, h, data_of(store, mid, store.size()));
  const Buf app0 = segment(0xE0, {'J', 'F', 'I', 'F', 0});
  const Buf asset = jpeg_with({app0, p1, p2});

  auto got = jpeg_extract_manifest(span(asset));
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got.value().has_value());
  EXPECT_EQ(*got.value(), store);

  // The APP0 segment takes 9 bytes, so the first packet begins at 11. Each packet is 20 bytes of
  // framing and 62 of data, which gives one carrier of 164 bytes from offset 11.
  const std::uint64_t start = 2 + app0.size();
  auto ranges = carrier_ranges_for_format(AssetFormat::Jpeg, span(asset));
  ASSERT_TRUE(ranges.ok());
  EXPECT_EQ(ranges.value(), (std::vector<CarrierRange>{{start, p1.size() + p2.size()}}));

  auto map = jpeg_box_map(span(asset)).value();
  EXPECT_EQ(names(map), (std::vector<std::string>{"SOI", "APP0", "C2PA", "EOI"}));
  // A carrier range is an offset and a length, while a span in the box map is a start and an end.
  // Here they describe the same bytes as {11, 164} and {11, 175}.
  EXPECT_EQ(map[2].spans, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{start, start + p1.size() + p2.size()}}));
}

TEST(Jpeg, RunsNumberedFromOneOrZeroAreStores) {
  const Buf store = manifest_store("urn:uuid:m1", 40);
  const Buf h = header_of(store);
  const Buf app0 = segment(0xE0, {'J', 'F', 'I', 'F', 0});
  struct Case {
    std::uint32_t first_z;
    std::size_t packets;
  };
  // Numbering may start at one or at zero as long as it then goes up by one. A single packet
  // numbered 0 counts as a whole store too.
  for (const Case c : {Case{1, 1}, Case{1, 3}, Case{0, 1}, Case{0, 2}, Case{0, 3}}) {
    SCOPED_TRACE("first Z " + std::to_string(c.first_z) + ", " + std::to_string(c.packets) + " packets");
    Buf packets;
    const std::size_t share = (store.size() - 8) / c.packets;
    for (std::size_t k = 0; k < c.packets; ++k) {
      // The last packet takes what the division leaves over. The padded store has 180 bytes, so
      // three packets share 172 data bytes as 57, 57 and 58.
      const std::size_t from = 8 + k * share, to = k + 1 == c.packets ? store.size() : from + share;
      put(packets, app11_packet(1, c.first_z + static_cast<std::uint32_t>(k), h, data_of(store, from, to)));
    }
    const Buf asset = jpeg_with({app0, packets});
    EXPECT_EQ(jpeg_extract_manifest(span(asset)).value(), std::optional<Buf>(store));
    const std::uint64_t start = 2 + app0.size();
    EXPECT_EQ(carrier_ranges_for_format(AssetFormat::Jpeg, span(asset)).value(),
              (std::vector<CarrierRange>{{start, packets.size()}}));
    // The two layouts of the box map agree here because they differ in how they treat restart
    // intervals, and this asset has no scan.
    for (const auto& map : {jpeg_box_map(span(asset)).value(), jpeg_legacy_box_map(span(asset)).value()}) {
      EXPECT_EQ(names(map), (std::vector<std::string>{"SOI", "APP0", "C2PA", "EOI"}));
      EXPECT_EQ(map[2].spans, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{start, start + packets.size()}}));
    }
  }
}

// Packets may carry zeros after the store's declared end, in its last packet
// or in packets of their own; packets of zeros only, past their numbers or past
// a box header, are room left for a store, a carrier only where the asset holds none.
TEST(Jpeg, ZerosAfterTheStoreAndPacketsOfZerosOnly) {
  // The zero header stands where a packet repeats the box header, so a packet built from it holds
  // zeros from its sequence number to its end.
  const Buf store = manifest_store();
  const Buf h = header_of(store), whole = data_of(store, 8, store.size());
  const Buf zero_header = Buf(8, 0);
  struct Case {
    const char* name;
    std::vector<Buf> segments;
    bool store;           // extraction gives the store
    // The expected range starts at offset 2 and covers this many leading segments as one piece,
    // which works because the segments of a case touch each other. Zero means that no carrier is
    // expected.
    std::size_t carried;  // the leading segments that are carriers
    std::size_t count;
  };
  // Three answers are kept apart for each row. A nonzero byte after the store stops extraction and
  // leaves no carrier, yet the store is still counted as 1. Packets of zeros alone are a carrier
  // with a count of 0, until a real store is present: then, as in the last row, only the store's
  // packet is a carrier.
  const Case cases[] = {
      {"zeros in the last packet", {app11_packet(1, 1, h, cat({whole, Buf(5, 0)}))}, true, 1, 1},
      {"a packet of zeros after it", {app11_packet(1, 1, h, whole), app11_packet(1, 2, h, Buf(9, 0))}, true, 2, 1},
      {"a byte of no store after it", {app11_packet(1, 1, h, cat({whole, Buf{0, 3}}))}, false, 0, 1},
      {"zeros past the numbers", {app11_packet(1, 1, zero_header, Buf(20, 0))}, false, 1, 0},
      {"zeros past a box header", {app11_packet(1, 1, h, Buf(20, 0)), app11_packet(1, 2, h, Buf(4, 0))}, false, 2, 0},
      {"zeros beside a store of their own", {app11_packets(store, 2), app11_packet(1, 1, zero_header, Buf(20, 0))},
       true, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Buf asset = jpeg_with(c.segments);
    auto got = jpeg_extract_manifest(span(asset));
    ASSERT_TRUE(got.ok()) << got.error().display();
    // An asset without a store is compared as an empty buffer, so both outcomes go through one
    // check.
    EXPECT_EQ(got.value() ? *got.value() : Buf{}, c.store ? store : Buf{});
    std::vector<CarrierRange> want;
    if (c.carried) want.push_back({2, cat(std::vector<Buf>(c.segments.begin(), c.segments.begin() + c.carried)).size()});
    EXPECT_EQ(jpeg_carrier_ranges(span(asset)).value(), want);
    EXPECT_EQ(jpeg_count_stores(span(asset)), c.count);
  }
  // A packet of a store that holds zeros only is the store's all the same, wherever it lies.
  const Buf padded = manifest_store("urn:uuid:m1", 64);
  // The padded store has 204 bytes and ends in 64 zeros, so a cut 40 bytes before the end leaves a
  // second packet of nothing but zeros. It must be joined to the first across the comment segment
  // and not be taken for spare room, or the store would come back 40 bytes short.
  const std::size_t cut = padded.size() - 40;
  const Buf apart = jpeg_with({app11_packet(1, 1, header_of(padded), data_of(padded, 8, cut)), segment(0xFE, {'c'}),
                               app11_packet(1, 2, header_of(padded), data_of(padded, cut, padded.size()))});
  EXPECT_EQ(*jpeg_extract_manifest(span(apart)).value(), padded);
}

TEST(Jpeg, RunsThatAreNotStoresAreIgnored) {
  const Buf store = manifest_store();
  const Buf h = header_of(store);
  const std::size_t mid = 8 + (store.size() - 8) / 2;
  const Buf first = data_of(store, 8, mid), second = data_of(store, mid, store.size());
  const Buf whole = data_of(store, 8, store.size());
  // The store is shorter than 256 bytes, so clearing the lowest byte of its length clears the
  // length as a whole. A length of 0 means "to the end of the data" elsewhere, but packets have no
  // such end to measure.
  Buf lbox0 = h;
  lbox0[3] = 0;
  Buf not_store = superbox("test", "c2pa", {});  // a superbox of another content type
  struct Case {
    const char* name;
    Buf asset;
  };
  // Each asset breaks one condition for a readable run: where the numbers start, how they go on,
  // what length the header declares, whether data goes on past that length, the content type of
  // the box, the place before the first scan, and the packet identifier. None is an error, because
  // an unrelated APP11 segment must not make an image unreadable.
  const Case cases[] = {
      {"first packet Z 2", jpeg_with({app11_packet(1, 2, h, whole)})},
      {"first packets Z 2 and 3", jpeg_with({app11_packet(1, 2, h, first), app11_packet(1, 3, h, second)})},
      {"Z 0 then 2", jpeg_with({app11_packet(1, 0, h, first), app11_packet(1, 2, h, second)})},
      {"Z 0 then 0", jpeg_with({app11_packet(1, 0, h, first), app11_packet(1, 0, h, second)})},
      {"LBox 0", jpeg_with({app11_packet(1, 1, lbox0, whole)})},
      {"LBox short of the data, which goes on past the store", jpeg_with({app11_packet(1, 1, h, cat({whole, Buf{7}}))})},
      {"not a manifest store", jpeg_with({app11_packets(not_store)})},
      {"after SOS", jpeg_with({sos_header(), app11_packets(store)})},
      {"other APP11 use", jpeg_with({segment(0xEB, Buf(40, 'Q'))})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = jpeg_extract_manifest(span(c.asset));
    ASSERT_TRUE(got.ok()) << got.error().display();
    EXPECT_FALSE(got.value().has_value());
    EXPECT_TRUE(jpeg_carrier_ranges(span(c.asset)).value().empty());
  }
  // The last case is looked at again through the box map: a segment that is no packet of a store
  // keeps its own marker name and is bound like any other segment. A case added after it would
  // change what this line checks.
  auto map = jpeg_box_map(span(cases[std::size(cases) - 1].asset)).value();
  EXPECT_EQ(names(map), (std::vector<std::string>{"SOI", "APP11", "EOI"}));
}

// A store is told by its description: one that holds no manifest, or that its
// reader refuses, is still the asset's store and its carrier.
TEST(Jpeg, AStoreDamagedInsideIsStillTheStore) {
  const Buf slash_in_label = manifest_store("urn:uuid/m1");
  // The first store has a description and nothing else, and the second has a slash in a manifest
  // label. Both must come back byte for byte, so that the damage is reported by whoever reads the
  // store instead of being taken for an image without one.
  for (const Buf& store : {superbox("c2pa", "c2pa", {}), slash_in_label}) {
    const Buf asset = jpeg_with({app11_packets(store)});
    EXPECT_EQ(*jpeg_extract_manifest(span(asset)).value(), store);
    EXPECT_EQ(jpeg_carrier_ranges(span(asset)).value().size(), 1u);
    EXPECT_EQ(jpeg_count_stores(span(asset)), 1u);
  }
}

// A store whose packets other segments part is read; only its packets are its
// carrier and its "C2PA" entries, so what lies between them stays bound.
TEST(Jpeg, PacketsOfOneBoxJoinWhateverLiesBetweenThem) {
  using Spans = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  const Buf store = manifest_store("urn:uuid:m1", 60);
  const Buf h = header_of(store);
  // With 60 bytes of padding the store has 200 bytes, so the cuts at 72 and 136 give three packets
  // of 64 data bytes, 84 bytes with their framing.
  const std::size_t a = 8 + (store.size() - 8) / 3, b = 8 + 2 * (store.size() - 8) / 3;
  const Buf p1 = app11_packet(1, 1, h, data_of(store, 8, a)), p2 = app11_packet(1, 2, h, data_of(store, a, b)),
            p3 = app11_packet(1, 3, h, data_of(store, b, store.size()));
  const Buf com = segment(0xFE, {'h', 'i'}), other_app11 = segment(0xEB, Buf(40, 'Q'));
  const Buf asset = jpeg_with({p1, com, p2, other_app11, p3});
  EXPECT_EQ(jpeg_extract_manifest(span(asset)).value(), std::optional<Buf>(store));
  EXPECT_EQ(jpeg_count_stores(span(asset)), 1u);
  // The comment segment is 6 bytes and the foreign APP11 segment 44, so the packets lie at 2, 92
  // and 220. The gaps at 86 and 176 belong to no carrier.
  const std::uint64_t p2_at = 2 + p1.size() + com.size(), p3_at = p2_at + p2.size() + other_app11.size();
  EXPECT_EQ(jpeg_carrier_ranges(span(asset)).value(),
            (std::vector<CarrierRange>{{2, p1.size()}, {p2_at, p2.size()}, {p3_at, p3.size()}}));
  const auto map = jpeg_box_map(span(asset)).value();
  // The name C2PA appears three times for one store, because an entry covers bytes that touch. The
  // number of such entries is therefore not the number of stores, which the count above gives as
  // 1.
  EXPECT_EQ(names(map), (std::vector<std::string>{"SOI", "C2PA", "COM", "C2PA", "APP11", "C2PA", "EOI"}));
  EXPECT_EQ(map[3].spans, (Spans{{p2_at, p2_at + p2.size()}}));
  EXPECT_EQ(map[5].spans, (Spans{{p3_at, p3_at + p3.size()}}));
}

// A reader that joins the packets of a box by their numbers alone takes a
// store from packets this one does not read: each such store is counted, so a
// second one beside the store read makes two.
TEST(Jpeg, StoresInPacketsThatAreNotReadAreCounted) {
  const Buf store = manifest_store("urn:uuid:two", 60), read = manifest_store("urn:uuid:one");
  const Buf h = header_of(store);
  // Raising the lowest length byte makes a second header that differs from the first in the
  // declared length. The store has 201 bytes, so the addition does not wrap around.
  Buf other_h = h;
  other_h[3] = static_cast<std::uint8_t>(other_h[3] + 1);
  const std::size_t mid = 8 + (store.size() - 8) / 2;
  const Buf first = data_of(store, 8, mid), second = data_of(store, mid, store.size());
  const Buf com = segment(0xFE, {'c'});
  const Buf other_jumbf = superbox("test", "org.example.other", {box("free", Buf(40, 0))});
  const std::size_t other_mid = 8 + (other_jumbf.size() - 8) / 2;
  const Buf other_hdr = header_of(other_jumbf);
  struct Case {
    const char* name;
    Buf packets;
    // Extraction and counting are allowed to disagree: a row with read false and one store is an
    // asset from which this reader takes nothing, though another reader might.
    bool read;  // the store is read when alone
    std::size_t stores;
  };
  // Rows are told apart by what would join the packets: the instance number 2 is shared
  // throughout, and sequence numbers, box header and position vary. In the row of the short first
  // packet, 4 bytes of data hold just the length of the inner box, so the store cannot be
  // recognised until the next packet is joined. The last row repeats the disorder with a JUMBF box
  // of another type, which must not be counted.
  const Case cases[] = {
      {"in order, split by a COM segment", cat({app11_packet(2, 1, h, first), com, app11_packet(2, 2, h, second)}),
       true, 1},
      {"numbered from 2", cat({app11_packet(2, 2, h, first), app11_packet(2, 3, h, second)}), false, 1},
      {"out of order", cat({app11_packet(2, 2, h, second), app11_packet(2, 1, h, first)}), false, 1},
      {"out of order, split", cat({app11_packet(2, 2, h, second), com, app11_packet(2, 1, h, first)}), false, 1},
      {"a box header that varies", cat({app11_packet(2, 1, h, first), app11_packet(2, 2, other_h, second)}), false, 1},
      // The first packet holds too little to show the store; the next one's data completes it.
      {"numbered from 2, the first packet short",
       cat({app11_packet(2, 2, h, data_of(store, 8, 12)), app11_packet(2, 3, h, data_of(store, 12, store.size()))}),
       false, 1},
      {"numbered from 2 after packets without data",
       cat({app11_packet(2, 2, h, {}), app11_packet(2, 3, h, {}),
            app11_packet(2, 4, h, data_of(store, 8, store.size()))}),
       false, 1},
      {"two boxes of one instance interleaved",
       cat({app11_packet(2, 1, h, first), app11_packet(2, 1, header_of(read), data_of(read, 8, 20)), com,
            app11_packet(2, 2, h, second), app11_packet(2, 2, header_of(read), data_of(read, 20, read.size()))}),
       true, 2},
      {"another JUMBF box out of order",
       cat({app11_packet(2, 2, other_hdr, data_of(other_jumbf, other_mid, other_jumbf.size())),
            app11_packet(2, 1, other_hdr, data_of(other_jumbf, 8, other_mid))}),
       false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Buf alone = jpeg_with({c.packets});
    EXPECT_EQ(jpeg_count_stores(span(alone)), c.stores);
    EXPECT_EQ(jpeg_extract_manifest(span(alone)).value().has_value(), c.read);
    const auto ranges = jpeg_carrier_ranges(span(alone)).value();
    if (!c.read) { EXPECT_TRUE(ranges.empty()); }
    // is_sorted puts each range and its predecessor to this comparison in that order and fails on
    // true, which happens when a later entry ends at or before the start of an earlier one.
    // Interleaved stores would show this if their packets were listed store by store.
    EXPECT_TRUE(std::is_sorted(ranges.begin(), ranges.end(), [](const auto& a, const auto& b) {
      return a.offset + a.length <= b.offset;
    })) << "in file order, even where stores interleave";
    // The added store uses instance number 1 and can be read by itself, so it raises the count by
    // exactly one. If the packets already made a store, there are now two or more and no store is
    // handed out; if they made none, the added store is returned.
    const Buf beside = jpeg_with({c.packets, app11_packets(read, 1)});
    EXPECT_EQ(jpeg_count_stores(span(beside)), c.stores + 1);
    auto extracted = extract_store_for_format(AssetFormat::Jpeg, span(beside));
    ASSERT_TRUE(extracted.ok());
    EXPECT_EQ(extracted.value().store.has_value(), c.stores == 0);
  }
}

TEST(Jpeg, TwoStoresTheLastIsExtractedAndEachHasItsOwnEntry) {
  using Spans = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  const Buf s1 = manifest_store("urn:uuid:one"), s2 = manifest_store("urn:uuid:two");
  // Both stores have 133 bytes and fit one packet each, which makes two segments of 145 bytes at
  // offsets 2 and 147. They touch, yet stay two ranges and two map entries, because they belong to
  // different instance numbers.
  const Buf p1 = app11_packets(s1, 1), p2 = app11_packets(s2, 2);
  const Buf asset = jpeg_with({p1, p2});
  // Extraction from a JPEG takes the last store. The PNG, RIFF and JPEG XL tests below expect the
  // first, so this choice belongs to the container and cannot be moved into shared code.
  EXPECT_EQ(*jpeg_extract_manifest(span(asset)).value(), s2);
  EXPECT_EQ(jpeg_carrier_ranges(span(asset)).value(),
            (std::vector<CarrierRange>{{2, p1.size()}, {2 + p1.size(), p2.size()}}));
  const auto map = jpeg_box_map(span(asset)).value();
  EXPECT_EQ(names(map), (std::vector<std::string>{"SOI", "C2PA", "C2PA", "EOI"}));
  EXPECT_EQ(map[1].spans, (Spans{{2, 2 + p1.size()}}));
  EXPECT_EQ(map[2].spans, (Spans{{2 + p1.size(), 2 + p1.size() + p2.size()}}));
  EXPECT_EQ(jpeg_count_stores(span(asset)), 2u);
}

// One verification's lookups share one scan of the segments; bytes other than
// the state's own, a prefix among them, are scanned on their own.
TEST(Jpeg, StateKeepsOneScanForItsOwnBytesOnly) {
  const Buf s1 = manifest_store("urn:uuid:one"), s2 = manifest_store("urn:uuid:two");
  const Buf p1 = app11_packets(s1, 1);
  const Buf asset = jpeg_with({p1, app11_packets(s2, 2)});
  const Buf other = jpeg_with({app11_packets(s1, 1)});
  // Without its two leading bytes the asset fails at the first check. It is used below to show
  // that a failed scan behaves the same when it is asked for again.
  const Buf no_soi(asset.begin() + 2, asset.end());
  const ParsedAsset parsed(AssetFormat::Jpeg, span(asset));
  ASSERT_NE(parsed.state(), nullptr);
  const ContainerDescriptor& d = parsed.descriptor();
  // The second pass repeats the calls after the state has been used for its own bytes and for
  // others. An answer for the other image or for the prefix that replaced the kept scan would show
  // up here.
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_EQ(*d.extract(AssetFormat::Jpeg, span(asset), parsed.state()).value(), s2);
    EXPECT_EQ(d.carriers(AssetFormat::Jpeg, span(asset), parsed.state()).value(),
              jpeg_carrier_ranges(span(asset)).value());
    EXPECT_EQ(d.stores(AssetFormat::Jpeg, span(asset), parsed.state()), 2u);
    EXPECT_EQ(*d.extract(AssetFormat::Jpeg, span(other), parsed.state()).value(), s1);
    EXPECT_EQ(d.stores(AssetFormat::Jpeg, span(other), parsed.state()), 1u);
    // The prefix begins at the same address as the asset and ends after the first store. Comparing
    // start addresses alone would take it for the state's own bytes and return the second store;
    // the length has to be part of the comparison.
    const Bytes prefix = span(asset).first(2 + p1.size());
    EXPECT_EQ(*d.extract(AssetFormat::Jpeg, prefix, parsed.state()).value(), s1);
  }
  const ParsedAsset broken(AssetFormat::Jpeg, span(no_soi));
  // A refusal must read the same through the state as without it, on the first call and on the
  // second, and counting stores in such an asset gives 0 instead of an error.
  for (int pass = 0; pass < 2; ++pass) {
    auto got = broken.descriptor().extract(AssetFormat::Jpeg, span(no_soi), broken.state());
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().display(), jpeg_extract_manifest(span(no_soi)).error().display());
    EXPECT_EQ(broken.descriptor().stores(AssetFormat::Jpeg, span(no_soi), broken.state()), 0u);
  }
}

TEST(Jpeg, ExtendedBoxHeaderStore) {
  // The same store written with LBox 1 and a 64-bit XLBox.
  const Buf plain = manifest_store();
  Buf store;
  put_u32(store, 1);
  put(store, "jumb");
  // The header grows from 8 to 16 bytes, so the declared length is that of the plain store plus 8:
  // 140 instead of 132.
  put_u64(store, plain.size() + 8);
  store.insert(store.end(), plain.begin() + 8, plain.end());
  // Cut into pieces of 20, the 124 data bytes need seven packets, the last with 4 bytes. Each
  // repeats the 16-byte header, and the extracted store must contain that long header as written
  // rather than a shortened one.
  const Buf asset = jpeg_with({app11_packets(store, 1, 20)});
  auto got = jpeg_extract_manifest(span(asset));
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got.value().has_value());
  EXPECT_EQ(*got.value(), store);
}

TEST(Jpeg, StructuralErrors) {
  struct Case {
    const char* name;
    Buf asset;
    FormatErrorKind kind;
    std::string_view message;
  };
  const Case cases[] = {
      {"empty", {}, FormatErrorKind::InvalidAsset, "missing SOI marker"},
      {"PNG", {0x89, 'P', 'N', 'G'}, FormatErrorKind::InvalidAsset, "missing SOI marker"},
      {"no marker prefix", {0xFF, 0xD8, 0x00, 0xE0, 0x00, 0x02}, FormatErrorKind::InvalidAsset,
       "expected marker prefix 0xFF"},
      {"length under 2", {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x01}, FormatErrorKind::InvalidAsset, "segment length < 2"},
      {"length field cut", {0xFF, 0xD8, 0xFF, 0xE0}, FormatErrorKind::UnexpectedEof, {}},
      {"segment runs past the end", {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 0x00}, FormatErrorKind::UnexpectedEof, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The three operations walk the same segments and must refuse a broken asset with the same
    // kind, message and format. Otherwise an asset could be reported as damaged by one call and as
    // lacking a manifest by another.
    for (int op = 0; op < 3; ++op) {
      std::optional<FormatError> err;
      if (op == 0) {
        if (auto r = jpeg_extract_manifest(span(c.asset)); !r.ok()) err = r.error();
      } else if (op == 1) {
        if (auto r = jpeg_carrier_ranges(span(c.asset)); !r.ok()) err = r.error();
      } else if (auto r = jpeg_box_map(span(c.asset)); !r.ok()) {
        err = r.error();
      }
      ASSERT_TRUE(err.has_value()) << "operation " << op;
      EXPECT_EQ(err->kind, c.kind);
      // An unexpected end carries no message of its own, so those rows expect an empty text; the
      // structural errors are told apart by theirs.
      EXPECT_EQ(err->message, c.message);
      EXPECT_EQ(err->format, AssetFormat::Jpeg);
    }
  }
  // Three bytes: SOI alone; fill bytes with no marker code end the walk.
  EXPECT_EQ(names(jpeg_box_map(span(Buf{0xFF, 0xD8, 0xFF})).value()), (std::vector<std::string>{"SOI"}));
  EXPECT_EQ(names(jpeg_box_map(span(Buf{0xFF, 0xD8, 0xFF, 0xFF, 0xFF})).value()), (std::vector<std::string>{"SOI"}));
  // A truncated SOS header ends the scan before its length is read.
  EXPECT_TRUE(jpeg_carrier_ranges(span(Buf{0xFF, 0xD8, 0xFF, 0xDA, 0x00})).ok());
}

TEST(Jpeg, PacketLimitIsAnErrorUnlessAStructuralErrorComesFirst) {
  const Buf store = manifest_store();
  const Buf h = header_of(store);
  Buf many = soi();
  // The loop runs to the limit inclusive and so makes one packet more than is allowed. Every
  // packet has a header and no data, since it is the number of packet records that is bounded and
  // not their size.
  for (std::size_t i = 0; i <= kMaxJpegApp11Packets; ++i)
    put(many, app11_packet(static_cast<std::uint16_t>(i), 1, h, {}));
  Buf ok_count(many.begin(), many.end() - 22);  // one packet fewer: exactly at the limit
  put(ok_count, eoi());
  EXPECT_TRUE(jpeg_scan_app11(span(ok_count)).ok());

  Buf over = many;
  put(over, eoi());
  auto r = jpeg_scan_app11(span(over));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "not a valid Jpeg asset: APP11 packet metadata limit exceeded");

  // The same surplus of packets is now followed by bytes that are no marker. The structural error
  // wins although the limit was passed earlier in the file, so the scan has to reach the end of
  // the segments before it reports the limit.
  Buf broken = many;
  put(broken, Buf{0x00, 0x00});
  EXPECT_EQ(jpeg_scan_app11(span(broken)).error().message, "expected marker prefix 0xFF");
}

TEST(Jpeg, OversizedStoreIsRefusedNotDropped) {
  // A declared box just over the store bound, whose packets really hold that many bytes.
  const std::uint64_t size = kMaxManifestStoreBytes + 1;
  Buf h;
  put_u32(h, 1);
  put(h, "jumb");
  put_u64(h, size);
  Buf asset = soi();
  // The 16 bytes of the long box header count towards the declared size but are repeated in each
  // packet, so the data to spread is the size less 16.
  std::uint64_t left = size - 16;
  for (std::uint32_t z = 1; left > 0; ++z) {
    // A segment states its length in 16 bits. With 65000 data bytes, the 24 bytes of packet fields
    // and the 2 of the length itself, the value is 65026, which still fits.
    const std::uint64_t n = std::min<std::uint64_t>(left, 65000);
    put(asset, app11_packet(1, z, h, Buf(n, 0)));
    left -= n;
  }
  put(asset, eoi());
  auto r = jpeg_extract_manifest(span(asset));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, FormatErrorKind::ManifestTooLarge);
  // The error reports the declared size of the box. Treating the oversized box as no store would
  // let the asset pass for one that never had a manifest.
  EXPECT_EQ(r.error().size, size);
}

TEST(Jpeg, BoxMapOfEntropyDataRestartsAndTrailingBytes) {
  // SOS data with a stuffed 0xFF 0x00, then RST0 and RST1 intervals, then EOI and trailing bytes.
  const Buf sos = sos_header();
  const Buf data0 = {0x12, 0xFF, 0x00, 0x34};
  const Buf rst0 = {0xFF, 0xD0, 0x56, 0x78};
  const Buf rst1 = {0xFF, 0xD1, 0x9A};
  const Buf com = segment(0xFE, {'h', 'i'});
  const Buf asset = cat({soi(), com, sos, data0, rst0, rst1, eoi(), {'t', 'a', 'i', 'l'}});
  // Worked through: the comment takes 6 bytes, so SOS is at 8, RST0 at 22, RST1 at 26 and EOI at
  // 29 in an asset of 35 bytes. The stuffed pair 0xFF 0x00 is scan data and must not end the entry
  // early.
  const std::uint64_t sos_at = 2 + com.size();
  const std::uint64_t rst0_at = sos_at + sos.size() + data0.size();
  const std::uint64_t rst1_at = rst0_at + rst0.size();
  const std::uint64_t eoi_at = rst1_at + rst1.size();
  using Spans = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

  auto map = jpeg_box_map(span(asset)).value();
  ASSERT_EQ(names(map), (std::vector<std::string>{"SOI", "COM", "SOS", "RST0", "RST1", "EOI"}));
  EXPECT_EQ(map[2].spans, (Spans{{sos_at, rst0_at}}));
  EXPECT_EQ(map[3].spans, (Spans{{rst0_at, rst1_at}}));
  EXPECT_EQ(map[4].spans, (Spans{{rst1_at, eoi_at}}));
  // The four bytes after the end marker belong to its entry, so the entries cover the asset from
  // start to end.
  EXPECT_EQ(map[5].spans, (Spans{{eoi_at, asset.size()}}));

  // In the legacy layout the SOS entry runs from 8 to 29, over the restart intervals, while each
  // RST entry covers just the 2 bytes of its marker. Its spans therefore overlap, which the other
  // layout avoids.
  auto legacy = jpeg_legacy_box_map(span(asset)).value();
  EXPECT_EQ(legacy[2].spans, (Spans{{sos_at, eoi_at}}));
  EXPECT_EQ(legacy[3].spans, (Spans{{rst0_at, rst0_at + 2}}));
  EXPECT_EQ(legacy[4].spans, (Spans{{rst1_at, rst1_at + 2}}));
  EXPECT_EQ(legacy[5].spans, map[5].spans);
}

// A map cut at any length is the whole map's first entries, whole, with every
// entry counted: a store merged from packets, and scans whose restart runs
// the legacy layout folds into them past the cut.
TEST(Jpeg, BoxMapPrefixesAreTheWholeMapCut) {
  using Spans = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  const Buf sos = sos_header();
  // One scan with two restart intervals and one with a single interval, so that a limit can fall
  // inside the group of entries that a scan makes.
  const Buf scan1 = cat({sos, {0x12}, {0xFF, 0xD0, 0x34}, {0xFF, 0xD1, 0x56}});
  const Buf scan2 = cat({sos, {0x78}, {0xFF, 0xD2, 0x9A}});
  const Buf asset = cat({soi(), app11_packets(manifest_store(), 1, 40), scan1, segment(0xFE, {'c'}), scan2, eoi()});
  const auto whole = jpeg_box_map(span(asset)).value();
  const auto legacy = jpeg_legacy_box_map(span(asset)).value();
  ASSERT_EQ(names(whole),
            (std::vector<std::string>{"SOI", "C2PA", "SOS", "RST0", "RST1", "COM", "SOS", "RST2", "EOI"}));
  const std::uint64_t scan1_at = whole[2].spans[0].first, scan2_at = whole[6].spans[0].first;
  EXPECT_EQ(legacy[2].spans, (Spans{{scan1_at, scan1_at + scan1.size()}}));
  EXPECT_EQ(legacy[6].spans, (Spans{{scan2_at, scan2_at + scan2.size()}}));

  const ContainerDescriptor& jpeg = container(AssetKind::Jpeg);
  // Both walks are taken from the container's descriptor as function pointers, together with the
  // full map that their output is compared with.
  for (const auto& [walk, map] : {std::pair{jpeg.box_map, &whole}, std::pair{jpeg.legacy_box_map, &legacy}}) {
    // The limits run from none to one past the number of entries: 0 must still count everything,
    // and a limit above the total must not add or drop any.
    for (std::size_t limit = 0; limit <= map->size() + 1; ++limit) {
      SCOPED_TRACE("limit " + std::to_string(limit) + (map == &legacy ? ", legacy" : ""));
      BoxMapBuilder cut(limit);
      ASSERT_TRUE(walk(span(asset), cut).ok());
      const BoxMapPrefix prefix = std::move(cut).finish();
      // The total stays that of the whole map however few entries are kept, so a caller can tell a
      // cut map from a complete one. A builder that stopped walking at its limit would report too
      // small a total.
      EXPECT_EQ(prefix.total, map->size());
      // The last kept entry must be complete. With a limit of 3, the legacy SOS entry still has to
      // grow over restart markers whose own entries are no longer kept.
      EXPECT_EQ(prefix.entries, std::vector<BoxMapEntry>(map->begin(), map->begin() + std::min(limit, map->size())));
    }
  }
  const auto none = box_map_prefix_for_format(AssetFormat::Jpeg, span(asset), 0).value();
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->entries.empty());
  EXPECT_EQ(none->total, whole.size());
  // A kind without a box map gives an empty optional, unlike the limit of 0 above, which gives a
  // map with no entries and a true total.
  EXPECT_FALSE(box_map_prefix_for_format(AssetFormat::Pdf, span(asset), 4).value().has_value());
}

TEST(Jpeg, MarkerNames) {
  // The codes cover the named markers and one without a name: 0x02 is written out as FF02, so an
  // unknown segment still gets an entry and stays bound.
  const Buf asset = cat({soi(), segment(0xC2, {0}), segment(0xC4, {0}), segment(0xDB, {0}), segment(0xDD, {0, 0}),
                         segment(0xF3, {0}), segment(0x02, {0}), segment(0xEF, {0}), eoi()});
  EXPECT_EQ(names(jpeg_box_map(span(asset)).value()),
            (std::vector<std::string>{"SOI", "SOF2", "DHT", "DQT", "DRI", "JPG3", "FF02", "APP15", "EOI"}));
}

// ---- lenient base64 ----

TEST(LenientBase64, Cases) {
  struct Case {
    std::string_view in;
    std::optional<std::string> out;
  };
  // White space is skipped, but vertical tab does not count as such and is refused. Four
  // characters make a group and an unfinished group is refused. Padding inside the text ends a
  // group without ending the input: "TQ==TWFu" gives M and then Man. Bits left over before padding
  // are dropped, so "TR==" gives M just as "TQ==" does. The URL alphabet with its dash and
  // underscore is refused.
  const Case cases[] = {
      {"TW Fu\n", "Man"},
      {"TQ", std::nullopt},
      {"====", std::string(1, '\0')},
      {"TW\vFu", std::nullopt},
      {"", ""},
      {" \t\r\n\f", ""},
      {"TQ==TWFu", "MMan"},
      {"TR==", "M"},
      {"TWE=", "Ma"},
      {"TW-u", std::nullopt},
      {"TW_u", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    auto got = base64::decode_lenient(as_bytes(c.in));
    // Presence is asserted before the contents are compared, since a row without an expected value
    // has nothing to dereference.
    ASSERT_EQ(got.has_value(), c.out.has_value());
    if (got) {
      EXPECT_EQ(std::string(got->begin(), got->end()), *c.out);
    }
  }
}

// ---- XMP ----

namespace {

Buf xmp_app1(std::string_view packet) {
  Buf p;
  // The 29 bytes are the namespace and its terminating zero. The length is given explicitly
  // because a view built from the literal alone would stop before the zero.
  put(p, std::string_view("http://ns.adobe.com/xap/1.0/\0", 29));
  put(p, packet);
  return segment(0xE1, p);
}

// The body starts inside the start tag of the description element, so it must supply the closing
// angle bracket itself: either after an attribute or at once, followed by child elements.
std::string rdf(std::string_view body) {
  return "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:Description xmlns:dcterms=\"http://purl.org/dc/terms/\" " +
         std::string(body) + "</rdf:Description></x:xmpmeta>";
}

std::optional<std::string> provenance(std::string_view packet) { return xmp_dcterms_provenance(as_bytes(packet)); }

}  // namespace

TEST(Xmp, ProvenanceForms) {
  struct Case {
    std::string packet;
    std::optional<std::string> uri;
  };
  // The address may stand in an attribute, in rdf:resource or in the element's text, and
  // rdf:resource is preferred to the text. After the references are resolved it must be an
  // absolute http or https address without characters such as an angle bracket; the scheme may be
  // in capitals. Where two prefixes name the same namespace, the order of the declarations decides
  // and not the order of the attributes.
  const Case cases[] = {
      {rdf("dcterms:provenance=\"https://a.example/m\">"), "https://a.example/m"},
      {rdf("><dcterms:provenance rdf:resource='https://b.example/m'/>"), "https://b.example/m"},
      {rdf("><dcterms:provenance> https://c.example/m </dcterms:provenance>"), "https://c.example/m"},
      {rdf("><dcterms:provenance rdf:resource=\"https://r.example\">https://t.example</dcterms:provenance>"),
       "https://r.example"},
      {rdf("dcterms:provenance=\"https://x.example/?a=1&amp;b=2\">"), "https://x.example/?a=1&b=2"},
      {rdf("dcterms:provenance=\"https://x.example/&lt;\">"), std::nullopt},
      {rdf("dcterms:provenance=\"ftp://x.example/m\">"), std::nullopt},
      {rdf("dcterms:provenance=\"/relative\">"), std::nullopt},
      {rdf("dcterms:provenance=\"HTTPS://CAPS.example\">"), "HTTPS://CAPS.example"},
      {rdf("dcterms:provenance=unquoted>"), std::nullopt},
      {rdf("><dcterms:provenanceX>https://no.example</dcterms:provenanceX>"), std::nullopt},
      {rdf("><dcterms:provenance><![CDATA[https://cdata.example]]></dcterms:provenance>"), std::nullopt},
      // An undeclared dcterms prefix is still tried.
      {"<a dcterms:provenance=\"https://undeclared.example\"/>", "https://undeclared.example"},
      // Declaration order decides: b is declared first, a:provenance is written first.
      {"<r xmlns:b=\"http://purl.org/dc/terms/\" xmlns:a=\"http://purl.org/dc/terms/\" a:provenance=\"https://a.example\" "
       "b:provenance=\"https://b.example\"/>",
       "https://b.example"},
      {std::string("<a dcterms:provenance=\"https://x.example/\xFF\"/>"), std::nullopt},  // not UTF-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.packet);
    EXPECT_EQ(provenance(c.packet), c.uri);
  }
}

TEST(Xmp, Unescape) {
  // Replacement is done in one pass: "&amp;lt;" becomes "&lt;" and is not read again as an angle
  // bracket. A surrogate, a number past the last code point and an unknown or unfinished reference
  // stay as they were written.
  EXPECT_EQ(xml_unescape("&amp;lt; &#65;&#x42;&#X43; &#xD800; &#0; &bogus; &amp &#;"),
            std::string("&lt; ABC &#xD800; ") + std::string(1, '\0') + " &bogus; &amp &#;");
  EXPECT_EQ(xml_unescape("&#x110000;&#99999999999999999999;"), "&#x110000;&#99999999999999999999;");
}

TEST(Xmp, JpegPacketsAreFoundBeforeTheFirstScanOnly) {
  // The first packet is found but names an address that is not http, so the search has to go on to
  // the next segment instead of giving up.
  const Buf first = xmp_app1(rdf("dcterms:provenance=\"urn:x\">"));
  const Buf second = xmp_app1(rdf("dcterms:provenance=\"https://second.example\">"));
  const Buf asset = jpeg_with({first, second});
  auto got = remote_manifest_uri_for_format(AssetFormat::Jpeg, span(asset));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value(), (RemoteManifestRef{"https://second.example", kDeclaredInXmp}));

  // The same packet after the start of a scan is not looked at, because the walk over the segments
  // ends there.
  const Buf late = jpeg_with({sos_header(), second});
  EXPECT_FALSE(remote_manifest_uri_for_format(AssetFormat::Jpeg, span(late)).value().has_value());
}

TEST(Xmp, OtherContainers) {
  const std::string packet = rdf("dcterms:provenance=\"https://p.example\">");
  // PNG: an uncompressed iTXt is read, a compressed one is not.
  auto png = [&](std::uint8_t compressed) {
    Buf data;
    // The data of an iTXt chunk begins with its keyword and a zero, then the compression flag, the
    // method, and an empty language tag and translated keyword, each ended by a zero. The packet
    // follows directly, so a missing zero would shift its start.
    put(data, std::string_view("XML:com.adobe.xmp\0", 18));
    data.push_back(compressed);
    data.push_back(0);
    put(data, std::string_view("\0\0", 2));
    put(data, packet);
    Buf b = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    put_u32(b, static_cast<std::uint32_t>(data.size()));
    put(b, "iTXt");
    put(b, data);
    put_u32(b, 0);
    put(b, Buf{0, 0, 0, 0, 'I', 'E', 'N', 'D', 0, 0, 0, 0});
    return b;
  };
  EXPECT_EQ(xmp_find_packet(AssetFormat::Png, span(png(0))), "https://p.example");
  // A compressed packet counts as no address rather than as an error.
  EXPECT_EQ(xmp_find_packet(AssetFormat::Png, span(png(1))), std::nullopt);

  // BMFF: a top-level XMP uuid box is read, one inside moov is not.
  Buf uuid_payload = {0xbe, 0x7a, 0xcf, 0xcb, 0x97, 0xa9, 0x42, 0xe8, 0x9c, 0x71, 0x99, 0x94, 0x91, 0xe3, 0xaf, 0xac};
  // The 16 bytes before the packet are the box's extended type; a box with another type would not
  // be taken for XMP.
  put(uuid_payload, packet);
  const Buf xmp_box = box("uuid", uuid_payload);
  EXPECT_EQ(xmp_find_packet(AssetFormat::Bmff, span(cat({box("ftyp", {'i', 's', 'o', 'm'}), xmp_box}))),
            "https://p.example");
  EXPECT_EQ(xmp_find_packet(AssetFormat::Bmff, span(box("moov", xmp_box))), std::nullopt);

  // SVG: the whole asset is the packet, unless it is over the packet bound.
  EXPECT_EQ(xmp_find_packet(AssetFormat::Svg, as_bytes(packet)), "https://p.example");
  // The added blanks change nothing in the markup, so only the size can be the reason that the
  // address is no longer found.
  std::string big = packet + std::string(5 * 1024 * 1024, ' ');
  EXPECT_EQ(xmp_find_packet(AssetFormat::Svg, as_bytes(big)), std::nullopt);
  EXPECT_EQ(xmp_find_packet(AssetFormat::Pdf, as_bytes(packet)), std::nullopt);
}

// ---- PNG ----

namespace {

const Buf kPngSig = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

}  // namespace

TEST(Png, ChunksStoresAndMap) {
  using Spans = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  // The labels differ in one character, so the two stores have the same size, 132 bytes, and a
  // reader that returned the wrong one would be noticed by its contents alone.
  const Buf s1 = manifest_store("urn:uuid:m1"), s2 = manifest_store("urn:uuid:m2");
  const Buf ihdr = png_chunk("IHDR", Buf(13, 0)), c1 = png_chunk("caBX", s1), c2 = png_chunk("caBX", s2);
  const Buf idat = png_chunk("IDAT", {9}), iend = png_chunk("IEND", {});

  // Signature alone: nothing, no ranges, "PNGh" only.
  EXPECT_FALSE(extract_manifest_for_format(AssetFormat::Png, span(kPngSig)).value().has_value());
  EXPECT_TRUE(carrier_ranges_for_format(AssetFormat::Png, span(kPngSig)).value().empty());
  EXPECT_EQ(names(*box_map_for_format(AssetFormat::Png, span(kPngSig)).value()), (std::vector<std::string>{"PNGh"}));

  // Two stores apart, then adjacent; trailing bytes after IEND belong to IEND.
  const Buf apart = cat({kPngSig, ihdr, c1, idat, c2, iend, {'x', 'y'}});
  EXPECT_EQ(*extract_manifest_for_format(AssetFormat::Png, span(apart)).value(), s1);
  // A chunk adds 12 bytes to its data. With a header chunk of 25 bytes the first store's chunk
  // begins at 33 and is 144 long; 13 bytes of image data follow, so the second begins at 190.
  const std::uint64_t c1_at = 8 + ihdr.size(), c2_at = c1_at + c1.size() + idat.size();
  EXPECT_EQ(carrier_ranges_for_format(AssetFormat::Png, span(apart)).value(),
            (std::vector<CarrierRange>{{c1_at, c1.size()}, {c2_at, c2.size()}}));
  auto map = *box_map_for_format(AssetFormat::Png, span(apart)).value();
  EXPECT_EQ(names(map), (std::vector<std::string>{"PNGh", "IHDR", "C2PA", "IDAT", "C2PA", "IEND"}));
  // The last entry starts 12 bytes before the two trailing bytes and runs to the end of the asset,
  // so that nothing appended after IEND escapes the map.
  EXPECT_EQ(map.back().spans, (Spans{{apart.size() - 2 - iend.size(), apart.size()}}));

  // A chunk of no store is no carrier, whatever the box map calls it; one of zeros only is room left for one.
  const Buf other = png_chunk("caBX", {4, 5}), room = png_chunk("caBX", Buf(6, 0));
  const Buf beside = cat({kPngSig, c1, other, room, iend});
  EXPECT_EQ(*extract_manifest_for_format(AssetFormat::Png, span(beside)).value(), s1);
  // Three chunks carry the type caBX and two are carriers: the store and the chunk of zeros. The
  // one between them holds other bytes and must stay bound, even though the map names all three
  // C2PA.
  EXPECT_EQ(carrier_ranges_for_format(AssetFormat::Png, span(beside)).value(),
            (std::vector<CarrierRange>{{8, c1.size()}, {8 + c1.size() + other.size(), room.size()}}));
  EXPECT_EQ(names(*box_map_for_format(AssetFormat::Png, span(beside)).value()),
            (std::vector<std::string>{"PNGh", "C2PA", "C2PA", "C2PA", "IEND"}));

  // Each chunk is a store of its own, adjacent or not.
  const Buf adjacent = cat({kPngSig, c1, c2, iend});
  auto adj = *box_map_for_format(AssetFormat::Png, span(adjacent)).value();
  EXPECT_EQ(names(adj), (std::vector<std::string>{"PNGh", "C2PA", "C2PA", "IEND"}));
  // Touching chunks keep separate entries and spans, unlike the packets of one JPEG store, which
  // are merged.
  EXPECT_EQ(adj[2].spans, (Spans{{8 + c1.size(), 8 + c1.size() + c2.size()}}));

  // After IEND nothing is read; seven stray bytes at the end are ignored.
  const Buf late = cat({kPngSig, iend, c1});
  EXPECT_FALSE(extract_manifest_for_format(AssetFormat::Png, span(late)).value().has_value());
  EXPECT_TRUE(carrier_ranges_for_format(AssetFormat::Png, span(late)).value().empty());
  // Seven bytes are one fewer than the length and type that open a chunk, so they cannot be a cut
  // chunk and are passed over.
  EXPECT_TRUE(png_extract_manifest(span(cat({kPngSig, idat, Buf(7, 0xAB)}))).ok());

  Buf huge = kPngSig;
  // The length field is the largest 32-bit value and the data is missing altogether. Adding the
  // chunk's framing to it in 32 bits would wrap to a small number; the reader must find the end of
  // the data instead.
  put_u32(huge, 0xFFFFFFFF);
  put(huge, "caBX");
  EXPECT_EQ(png_extract_manifest(span(huge)).error().kind, FormatErrorKind::UnexpectedEof);
  EXPECT_EQ(png_box_map(span(Buf{0x89, 'P'})).error().display(), "not a valid Png asset: missing PNG signature");
}

// ---- JPEG XL ----

TEST(Jxl, StoreBoxesAndVariants) {
  const Buf sig = {0, 0, 0, 0x0C, 'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87, 0x0A};
  const Buf ftyp = box("ftyp", {'j', 'x', 'l', ' '});
  const Buf s1 = manifest_store("urn:uuid:one"), s2 = manifest_store("urn:uuid:two");
  const Buf plain_jumb = superbox("test", "c2pa", {});
  // The asset holds two stores, a JUMBF box of another type between them, and three bytes that are
  // too few for a box header and are ignored.
  const Buf asset = cat({sig, ftyp, s1, plain_jumb, s2, Buf{1, 2, 3}});
  EXPECT_EQ(*jxl_extract_manifest(span(asset)).value(), s1);
  const std::uint64_t s1_at = sig.size() + ftyp.size();
  // The first store is the one extracted and the one carrier: it begins at 24, after two boxes of
  // 12 bytes. The second store is named C2PA in the map all the same.
  EXPECT_EQ(jxl_carrier_ranges(span(asset)).value(), (std::vector<CarrierRange>{{s1_at, s1.size()}}));
  EXPECT_EQ(names(jxl_box_map(span(asset)).value()), (std::vector<std::string>{"JXL ", "ftyp", "C2PA", "jumb", "C2PA"}));
  // A store holding no manifest, or one its reader refuses, is a store all the same.
  const Buf empty_store = superbox("c2pa", "c2pa", {});
  EXPECT_EQ(*jxl_extract_manifest(span(cat({sig, ftyp, empty_store}))).value(), empty_store);
  EXPECT_EQ(jxl_count_stores(span(cat({sig, ftyp, empty_store, s1}))), 2u);

  // A store written with a 64-bit size, and one of size 0 running to the end.
  Buf large;
  put_u32(large, 1);
  put(large, "jumb");
  // The long form of the header has 8 bytes more, and the declared size counts them. The extracted
  // store keeps that form.
  put_u64(large, s1.size() + 8);
  large.insert(large.end(), s1.begin() + 8, s1.end());
  EXPECT_EQ(*jxl_extract_manifest(span(cat({sig, large}))).value(), large);
  Buf open_ended = s1;
  // A length of 0 lets the last box run to the end of the file, so the carrier's length has to be
  // taken from the file and not from the header.
  open_ended[0] = open_ended[1] = open_ended[2] = open_ended[3] = 0;
  EXPECT_EQ(jxl_carrier_ranges(span(cat({sig, open_ended}))).value(),
            (std::vector<CarrierRange>{{sig.size(), open_ended.size()}}));

  // Two bytes are enough to know a bare codestream, which is reported as an unsupported variant;
  // an input that is neither form is called invalid.
  EXPECT_EQ(jxl_extract_manifest(span(Buf{0xFF, 0x0A, 0})).error().display(),
            "unsupported Jxl variant: bare JXL codestream has no box structure");
  EXPECT_EQ(jxl_box_map(span(Buf{})).error().display(), "not a valid Jxl asset: not a JXL container");
  Buf cut = cat({sig, box("ftyp", Buf(4, 0))});
  // One byte short of its declared size, the box must end in an error and not be cut to what is
  // there.
  cut.pop_back();
  EXPECT_EQ(jxl_carrier_ranges(span(cut)).error().kind, FormatErrorKind::UnexpectedEof);
}

// ---- fonts ----

namespace {

struct Table {
  std::string tag;
  Buf data;
};

// An SFNT font whose tables follow the directory in the order given.
Buf sfnt(const std::vector<Table>& tables, std::string_view version = std::string_view("\0\1\0\0", 4)) {
  // The directory has 12 bytes and 16 for each table, and the tables follow without padding
  // between them, so their offsets are the running sum of their sizes. The checksum is a fixed
  // filler, since these tests never need it to be right; so are the 6 bytes after the table count.
  Buf out;
  put(out, version);
  put_u16(out, static_cast<std::uint32_t>(tables.size()));
  put(out, Buf(6, 0));
  std::uint32_t offset = static_cast<std::uint32_t>(12 + 16 * tables.size());
  for (const auto& t : tables) {
    put(out, t.tag);
    put_u32(out, 0xAAAAAAAA);
    put_u32(out, offset);
    put_u32(out, static_cast<std::uint32_t>(t.data.size()));
    offset += static_cast<std::uint32_t>(t.data.size());
  }
  for (const auto& t : tables) put(out, t.data);
  return out;
}

// Builds the 20-byte header and then the address and the store. The offsets count from the start
// of the table, so the address is at 20 and the store behind it; an empty part gets offset 0 and
// length 0. The address length is a 16-bit field, while the store's is 32 bits wide and ends the
// header at byte 19.
Buf structured_c2pa(std::string_view uri, const Buf& store) {
  Buf t;
  put_u16(t, 0);
  put_u16(t, 1);
  put_u32(t, uri.empty() ? 0 : 20);
  put_u16(t, static_cast<std::uint32_t>(uri.size()));
  put_u16(t, 0);
  put_u32(t, store.empty() ? 0 : static_cast<std::uint32_t>(20 + uri.size()));
  put_u32(t, static_cast<std::uint32_t>(store.size()));
  put(t, uri);
  put(t, store);
  return t;
}

}  // namespace

TEST(Font, StructuredAndBareTables) {
  const Buf store = manifest_store();
  const Buf head(54, 0), glyf(10, 7);
  const Buf c2pa = structured_c2pa("https://m.example/s", store);
  const Buf font = sfnt({{"head", head}, {"C2PA", c2pa}, {"glyf", glyf}});
  // Three directory records put the first table at 60, and its 54 bytes put the C2PA table at 114.
  const std::uint64_t head_at = 12 + 48, c2pa_at = head_at + head.size();
  EXPECT_EQ(*extract_manifest_for_format(AssetFormat::Font, span(font)).value(), store);
  EXPECT_EQ(remote_manifest_uri_for_format(AssetFormat::Font, span(font)).value(),
            (RemoteManifestRef{"https://m.example/s", kDeclaredInFont}));
  EXPECT_EQ(carrier_ranges_for_format(AssetFormat::Font, span(font)).value(),
            (std::vector<CarrierRange>{{12 + 16 + 4, 4}, {head_at + 8, 4}, {c2pa_at + 20 + 19, store.size()}}));
  EXPECT_EQ(names(*box_map_for_format(AssetFormat::Font, span(font)).value()),
            (std::vector<std::string>{"head", "C2PA", "glyf"}));

  const Buf bare_store = manifest_store();
  // A table may also be the store itself, without the header. It then has no address, and without
  // a head table there are two carriers: the record's checksum at 16 and the table at 28.
  const Buf bare = sfnt({{"C2PA", bare_store}}, "true");
  EXPECT_EQ(*font_extract_manifest(span(bare)).value(), bare_store);
  EXPECT_FALSE(font_active_manifest_uri(span(bare)).value().has_value());
  EXPECT_EQ(font_carrier_ranges(span(bare)).value(), (std::vector<CarrierRange>{{16, 4}, {28, bare_store.size()}}));

  const Buf uri_only = sfnt({{"head", head}, {"C2PA", structured_c2pa("https://u.example", {})}}, "OTTO");
  EXPECT_FALSE(font_extract_manifest(span(uri_only)).value().has_value());
  // With an address and no store, the checksum of the record and the adjustment in head remain
  // carriers; the address itself stays bound.
  EXPECT_EQ(font_carrier_ranges(span(uri_only)).value().size(), 2u);

  // Two C2PA tables: the first is extracted; both records and both stores are carriers.
  const Buf second = manifest_store("urn:uuid:m2");
  // Both records lie before the data, so the checksums are at 16 and 32 and the first table begins
  // at 44. Two checksums and two stores make four ranges.
  const Buf two = sfnt({{"C2PA", structured_c2pa("", store)}, {"C2PA", structured_c2pa("", second)}}, "typ1");
  EXPECT_EQ(*font_extract_manifest(span(two)).value(), store);
  EXPECT_EQ(font_carrier_ranges(span(two)).value().size(), 4u);
  // A table of no store has its record's checksum for a carrier, not its content; zeros only are room left for one.
  const Buf other = sfnt({{"C2PA", structured_c2pa("", store)}, {"C2PA", structured_c2pa("", {8, 8})}}, "typ1");
  EXPECT_EQ(font_carrier_ranges(span(other)).value(),
            (std::vector<CarrierRange>{{16, 4}, {32, 4}, {44 + 20, store.size()}}));
  // So is one whose store range cannot be read: it does not make the store's table no carrier.
  const Buf garbage = sfnt({{"C2PA", structured_c2pa("", store)}, {"C2PA", Buf(24, 0x55)}}, "typ1");
  EXPECT_EQ(font_carrier_ranges(span(garbage)).value(), font_carrier_ranges(span(other)).value());
  const Buf room = sfnt({{"C2PA", structured_c2pa("", store)}, {"C2PA", structured_c2pa("", Buf(3, 0))}}, "typ1");
  EXPECT_EQ(font_carrier_ranges(span(room)).value().size(), 4u);
  // The nine bytes begin like a box with a length of 0 and hold no store. The record's checksum is
  // still a carrier.
  EXPECT_TRUE(font_carrier_ranges(span(sfnt({{"C2PA", Buf{0, 0, 0, 0, 'j', 'u', 'm', 'b', 1}}}, "true")))
                  .value() == (std::vector<CarrierRange>{{16, 4}}));

  // Two head records over the same bytes give one carrier, not two overlapping ones.
  const Buf two_heads = {0x74, 0x79, 0x70, 0x31, 0x00, 0x02, 0, 0, 0, 0, 0, 0, 0x68, 0x65, 0x61, 0x64,
                         0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x68, 0x65, 0x61, 0x64,
                         0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // Both records point at offset 0 with length 0, so the adjustment of both is taken to be at 8.
  // Ranges that overlapped would count the same bytes twice when they are left out of a hash.
  EXPECT_EQ(font_carrier_ranges(span(two_heads)).value(), (std::vector<CarrierRange>{{8, 4}}));
}

TEST(Font, Refusals) {
  Buf past = structured_c2pa("", {1, 2});
  // Byte 19 is the lowest byte of the store length. Raised from 2 to 9, it makes the store run
  // from 20 to 29 in a table of 22 bytes.
  past[19] = 9;  // store length runs past the table
  Buf bad_uri = structured_c2pa("https://\xFF", {});
  struct Case {
    const char* name;
    Buf asset;
    FormatErrorKind kind;
    std::string_view message;
  };
  const Case cases[] = {
      {"collection", sfnt({}, "ttcf"), FormatErrorKind::InvalidAsset, "not an SFNT font"},
      {"WOFF", sfnt({}, "wOFF"), FormatErrorKind::InvalidAsset, "not an SFNT font"},
      {"short", Buf{0, 1, 0, 0}, FormatErrorKind::InvalidAsset, "not an SFNT font"},
      {"store range", sfnt({{"C2PA", past}}), FormatErrorKind::InvalidAsset, "invalid C2PA font-table manifest-store range"},
      {"short table", sfnt({{"C2PA", Buf(12, 0)}}), FormatErrorKind::UnexpectedEof, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = font_extract_manifest(span(c.asset));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().message, c.message);
  }
  // The same bad address does not matter to a caller that asks for the store; the error appears
  // when the address is asked for.
  EXPECT_EQ(font_active_manifest_uri(span(sfnt({{"C2PA", bad_uri}}))).error().message,
            "C2PA font-table active-manifest URI is not UTF-8");
  Buf cut = sfnt({{"head", Buf(54, 0)}});
  // The directory is complete at 28 bytes and the table is cut after 2 of its 54. The cut at 20
  // below falls inside the record itself, and both are unexpected ends.
  cut.resize(30);
  EXPECT_EQ(font_box_map(span(cut)).error().kind, FormatErrorKind::UnexpectedEof);
  Buf directory_cut = sfnt({{"head", Buf(54, 0)}});
  directory_cut.resize(20);
  EXPECT_EQ(font_box_map(span(directory_cut)).error().kind, FormatErrorKind::UnexpectedEof);
}

// ---- RIFF ----

namespace {

void put_u32le(Buf& b, std::uint32_t v) {
  for (int s = 0; s < 32; s += 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}

// An odd chunk is followed by a zero byte that its size field does not count. Passing false leaves
// the byte out, as at the end of a file.
Buf riff_chunk(std::string_view id, const Buf& data, bool pad = true) {
  Buf b;
  put(b, id);
  put_u32le(b, static_cast<std::uint32_t>(data.size()));
  put(b, data);
  if (pad && data.size() % 2 == 1) b.push_back(0);
  return b;
}

// The size field counts the form type and the body, hence the 4. A given size replaces it, so that
// a test can state one that does not fit the body.
Buf riff(std::string_view form, const Buf& body, std::optional<std::uint32_t> size = std::nullopt) {
  Buf b;
  put(b, "RIFF");
  put_u32le(b, size.value_or(static_cast<std::uint32_t>(body.size() + 4)));
  put(b, form);
  put(b, body);
  return b;
}

}  // namespace

TEST(Riff, ChunksPaddingAndMap) {
  using Spans = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  // 16 bytes: size 4 leaves "c2pa.after"; size 8 does not divide into sub-chunks.
  const Buf tiny = riff("WAVE", {1, 2, 3, 4}, 4);
  EXPECT_FALSE(riff_extract_manifest(span(tiny)).value().has_value());
  EXPECT_TRUE(riff_carrier_ranges(span(tiny)).value().empty());
  auto tiny_map = riff_box_map(span(tiny)).value();
  EXPECT_EQ(names(tiny_map), (std::vector<std::string>{"WAVE", "c2pa.after"}));
  EXPECT_EQ(tiny_map[1].spans, (Spans{{12, 16}}));
  EXPECT_EQ(riff_box_map(span(riff("WAVE", {1, 2, 3, 4}, 8))).error().message,
            "RIFF chunk content does not divide into whole sub-chunks");

  // Two C2PA chunks, the first of odd size followed by another chunk, the last at the very end.
  Buf odd = manifest_store("urn:uuid:m1");
  // The default store has 132 bytes, so it is made again with one byte of padding. The box around
  // that byte takes 8 more, which gives 141 and forces a pad byte after the chunk.
  if (odd.size() % 2 == 0) odd = manifest_store("urn:uuid:m1", 1);
  const Buf c1 = riff_chunk("C2PA", odd), fmt = riff_chunk("fmt ", Buf(4, 0));
  const Buf info = riff_chunk("LIST", {'I', 'N', 'F', 'O', 1, 2});
  const Buf c2 = riff_chunk("C2PA", manifest_store("urn:uuid:m2"), false);
  const Buf wav = riff("WAVE", cat({c1, fmt, info, c2}));
  EXPECT_EQ(*riff_extract_manifest(span(wav)).value(), odd);
  EXPECT_EQ(c1.size(), 8 + odd.size() + 1);
  // The carrier includes the pad byte: 8 of header, 141 of store and 1 of padding from offset 12.
  // Left out, that byte would stay bound although it comes and goes with the size of the store.
  EXPECT_EQ(riff_carrier_ranges(span(wav)).value(),
            (std::vector<CarrierRange>{{12, c1.size()}, {wav.size() - c2.size(), c2.size()}}));
  // A LIST chunk is named by its list type, here INFO, and not by its chunk identifier.
  EXPECT_EQ(names(riff_box_map(span(wav)).value()), (std::vector<std::string>{"WAVE", "C2PA", "fmt ", "INFO", "C2PA"}));

  // A chunk of no store is no carrier; one of zeros only is room left for one.
  const Buf other = riff_chunk("C2PA", {9}), room = riff_chunk("C2PA", Buf(5, 0));
  const Buf beside = riff("WAVE", cat({c1, other, room}));
  EXPECT_EQ(riff_carrier_ranges(span(beside)).value(),
            (std::vector<CarrierRange>{{12, c1.size()}, {12 + c1.size() + other.size(), room.size()}}));

  // Two consecutive RIFF chunks, and a RIFF size smaller than the file.
  const Buf avi = cat({riff("AVI ", riff_chunk("hdrl", {1, 2})), riff("AVIX", riff_chunk("movi", {3, 4}))});
  EXPECT_EQ(names(riff_box_map(span(avi)).value()), (std::vector<std::string>{"AVI ", "hdrl", "AVIX", "movi"}));
  const Buf webp = cat({riff("WEBP", riff_chunk("VP8 ", {1, 2})), Buf{5, 5, 5}});
  EXPECT_EQ(names(riff_box_map(span(webp)).value()), (std::vector<std::string>{"WEBP", "VP8 ", "c2pa.after"}));

  EXPECT_EQ(riff_extract_manifest(span(Buf(11, 0))).error().message, "missing RIFF header");
  Buf cut = riff("WAVE", riff_chunk("data", Buf(10, 0)));
  cut.resize(cut.size() - 1);
  EXPECT_EQ(riff_extract_manifest(span(cut)).error().kind, FormatErrorKind::UnexpectedEof);
  // Two bytes cannot hold the four-character list type that the entry is named after.
  EXPECT_EQ(riff_box_map(span(riff("WAVE", riff_chunk("LIST", {'I', 'N'})))).error().message,
            "LIST chunk shorter than its list type identifier");
}

// ---- GIF ----

namespace {

// The head is 19 bytes: the 6 of the signature, 7 of the screen descriptor and a colour table of
// two entries with 3 bytes each, announced by the flag 0x80. Offsets in the tests below start from
// that number.
Buf gif_head(std::string_view version = "GIF89a") {
  Buf b;
  put(b, version);
  put(b, Buf{1, 0, 1, 0, 0x80, 0, 0});  // global colour table of 2 entries
  put(b, Buf(6, 0));
  return b;
}

// Writes the data as a single sub-block, whose length is one byte, so the data may have at most
// 255 bytes. Without data the terminator follows the header directly, since a sub-block of length
// 0 would itself be the terminator.
Buf gif_app(const Buf& header, const Buf& data) {
  Buf b = {0x21, 0xFF, static_cast<std::uint8_t>(header.size())};
  put(b, header);
  if (!data.empty()) {
    b.push_back(static_cast<std::uint8_t>(data.size()));
    put(b, data);
  }
  b.push_back(0);
  return b;
}

const Buf kC2paHeader = {'C', '2', 'P', 'A', '_', 'G', 'I', 'F', 1, 0, 0};
// Ten bytes of image descriptor, the code size, one sub-block of two bytes and the terminator. The
// tests for cut blocks take 9 and 10 bytes of it to end just before and just after the descriptor
// is complete.
const Buf kImage = {0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0x02, 0x02, 0x44, 0x01, 0x00};
const Buf kGce = {0x21, 0xF9, 0x04, 0, 0, 0, 0, 0};

}  // namespace

TEST(Gif, BlocksPlacementAndMap) {
  const Buf store = manifest_store();
  // The builder would cut a larger length to one byte and produce a malformed block, so the size
  // is asserted before the block is built.
  ASSERT_LT(store.size(), 256u);  // one sub-block
  const Buf c2pa = gif_app(kC2paHeader, store);
  const Buf loop = gif_app({'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'}, {1, 0, 0});
  const Buf before = cat({gif_head("GIF87a"), loop, c2pa, kGce, kImage, Buf{0x3B, 'x'}});
  EXPECT_EQ(*extract_manifest_for_format(AssetFormat::Gif, span(before)).value(), store);
  EXPECT_EQ(gif_check_manifest_placement(span(before)).value(), std::nullopt);
  // The loop extension also takes 19 bytes, so the manifest block begins at 38.
  const std::uint64_t at = 19 + loop.size();
  EXPECT_EQ(carrier_ranges_for_format(AssetFormat::Gif, span(before)).value(),
            (std::vector<CarrierRange>{{at, c2pa.size()}}));
  // The first entry is named GIF89a although this file says GIF87a; the name is fixed. The image
  // gives two entries, one for its descriptor and one for its data, and the byte after the trailer
  // one more.
  EXPECT_EQ(names(gif_box_map(span(before)).value()),
            (std::vector<std::string>{"GIF89a", "LSD", "21FF", "C2PA", "21F9", "2C", "TBID", "3B", "c2pa.after"}));

  // A block of no store is no carrier; one of zeros only is room left for one.
  const Buf other = gif_app(kC2paHeader, {1, 2, 3}), room = gif_app(kC2paHeader, Buf(4, 0));
  const Buf beside = cat({gif_head(), c2pa, other, room, kImage, Buf{0x3B}});
  EXPECT_EQ(carrier_ranges_for_format(AssetFormat::Gif, span(beside)).value(),
            (std::vector<CarrierRange>{{19, c2pa.size()}, {19 + c2pa.size() + other.size(), room.size()}}));

  const Buf after = cat({gif_head(), kImage, c2pa, Buf{0x3B}});
  // Extraction accepts the block wherever it stands; its place is a separate check, which returns
  // a finding instead of an error.
  EXPECT_EQ(gif_check_manifest_placement(span(after)).value(), kGifManifestAfterImage);
  // A block in the right place does not excuse a second one after the image.
  const Buf both = cat({gif_head(), c2pa, kImage, c2pa, Buf{0x3B}});
  EXPECT_EQ(gif_check_manifest_placement(span(both)).value(), kGifManifestAfterImage);
  const Buf empty_payload = cat({gif_head(), gif_app(kC2paHeader, {}), Buf{0x3B}});
  EXPECT_FALSE(extract_manifest_for_format(AssetFormat::Gif, span(empty_payload)).value().has_value());

  // Header and screen descriptor only; no trailer; a stray byte.
  Buf bare;
  put(bare, "GIF89a");
  // Seven zero bytes announce no colour table, so 13 bytes are a complete beginning. The block
  // scan accepts a file that ends there, while the box map insists on the trailer: a map without
  // it could not cover the file.
  put(bare, Buf(7, 0));
  EXPECT_TRUE(gif_scan_blocks(span(bare)).value().empty());
  EXPECT_EQ(gif_check_manifest_placement(span(bare)).value(), std::nullopt);
  EXPECT_EQ(gif_box_map(span(bare)).error().kind, FormatErrorKind::UnexpectedEof);
  const Buf no_trailer = cat({gif_head(), c2pa});
  EXPECT_EQ(gif_scan_blocks(span(no_trailer)).value().size(), 1u);
  EXPECT_EQ(gif_box_map(span(no_trailer)).error().kind, FormatErrorKind::UnexpectedEof);
  EXPECT_EQ(gif_scan_blocks(span(cat({gif_head(), Buf{0x99}}))).error().message, "unexpected GIF block");
  EXPECT_EQ(gif_scan_blocks(span(Buf{'G', 'I', 'F'})).error().message, "missing GIF signature");
}

TEST(Gif, CutShortBlocksAreUnexpectedEnds) {
  Buf table_cut = gif_head();
  table_cut.resize(15);
  struct Case {
    const char* name;
    Buf asset;
  };
  // Every row stops inside a structure whose size is already known or whose next byte is required.
  // The local colour table, for instance, announces two entries of 3 bytes and supplies 2 bytes.
  const Case cases[] = {
      {"global colour table", table_cut},
      {"extension introducer alone", cat({gif_head(), Buf{0x21}})},
      {"application header", cat({gif_head(), Buf{0x21, 0xFF, 11, 'C', '2'}})},
      {"sub-block longer than the rest", cat({gif_head(), Buf{0x21, 0xF9, 0x04, 0, 0}})},
      {"sub-blocks without their terminator", cat({gif_head(), Buf{0x21, 0xF9, 0x01, 0}})},
      {"image descriptor", cat({gif_head(), Buf(kImage.begin(), kImage.begin() + 9)})},
      {"local colour table", cat({gif_head(), Buf{0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0x80, 1, 2}})},
      {"image without its LZW code size", cat({gif_head(), Buf(kImage.begin(), kImage.begin() + 10)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(gif_scan_blocks(span(c.asset)).error().kind, FormatErrorKind::UnexpectedEof);
  }
}

// ---- TIFF ----

namespace {

// The builder below gives entries the type for single bytes, so the count is the length of the
// value. Up to 4 bytes lie in the value field itself, and anything longer makes that field an
// offset.
struct TiffEntry {
  std::uint16_t tag;
  std::uint32_t count;
  std::uint32_t value;  // inline bytes (little-endian) or an offset
};

// Little-endian TIFF: IFDs laid out one after another from offset 8, each
// pointing at the next (or at `loop_to` for the last one when given).
Buf tiff(const std::vector<std::vector<TiffEntry>>& ifds, const Buf& tail = {}, std::optional<std::uint32_t> loop_to = {}) {
  // An IFD of n entries takes 2 bytes of count, 12 for each entry and 4 for the link: 18 with one
  // entry, 30 with two. The tests work out their offsets from these numbers, and the count is
  // written in one byte, which suits fewer than 256 entries.
  Buf b = {'I', 'I', 42, 0};
  put_u32le(b, ifds.empty() ? 0 : 8);
  std::uint32_t at = 8;
  for (std::size_t k = 0; k < ifds.size(); ++k) {
    const auto& ifd = ifds[k];
    b.push_back(static_cast<std::uint8_t>(ifd.size()));
    b.push_back(0);
    for (const auto& e : ifd) {
      b.push_back(static_cast<std::uint8_t>(e.tag));
      b.push_back(static_cast<std::uint8_t>(e.tag >> 8));
      b.push_back(1);
      b.push_back(0);
      put_u32le(b, e.count);
      put_u32le(b, e.value);
    }
    at += static_cast<std::uint32_t>(6 + 12 * ifd.size());
    // The link leads to the IFD just after this one. The last link is 0, which ends the chain,
    // unless a test asks for a loop.
    put_u32le(b, k + 1 < ifds.size() ? at : loop_to.value_or(0));
  }
  put(b, tail);
  return b;
}

}  // namespace

TEST(Tiff, TagValuesRangesAndChain) {
  // Written in little-endian order, 0x00030201 becomes the bytes 1, 2, 3 and 0. A count of 3 makes
  // the first three the value.
  const TiffEntry width{256, 1, 8}, small_c2pa{0xCD41, 3, 0x00030201};
  const Buf one = tiff({{width, small_c2pa}});
  EXPECT_EQ(*extract_manifest_for_format(AssetFormat::Tiff, span(one)).value(), (Buf{1, 2, 3}));
  // A value of no store is no carrier; one of zeros only is room left for one.
  EXPECT_EQ(tiff_carrier_ranges(span(one)).value(), std::vector<CarrierRange>{});
  // The value field is the last third of the second entry: 8 bytes of file header, 2 of count, 12
  // of the first entry and 8 of tag, type and count put it at 30. The carrier is the 3 bytes used
  // and not the whole field of 4.
  EXPECT_EQ(tiff_carrier_ranges(span(tiff({{width, {0xCD41, 3, 0}}}))).value(),
            (std::vector<CarrierRange>{{8 + 2 + 12 + 8, 3}}));
  EXPECT_EQ(tiff_check_ifd_chain(span(one)).value(), std::nullopt);  // a single IFD may share

  // A value held at an offset: the store after two IFDs.
  const std::uint32_t store_at = 8 + (6 + 12) + (6 + 12);
  const Buf store = {9, 8, 7, 6, 5, 4};
  const Buf two = tiff({{width}, {{0xCD41, 6, store_at}}}, store);
  // The value is a view into the asset, which is why the asset has a name here.
  const Bytes value = *tiff_read_tag_bytes(span(two), kTiffC2paTag).value();
  EXPECT_EQ(Buf(value.begin(), value.end()), store);
  EXPECT_EQ(tiff_check_ifd_chain(span(two)).value(), std::nullopt);
  // These findings ask for a manifest that can be replaced without moving other entries: in the
  // last IFD, alone there when the chain is longer than one, and present once. They are findings
  // beside a successful read, whereas a broken chain below is an error.
  EXPECT_EQ(tiff_check_ifd_chain(span(tiff({{small_c2pa}, {width}}))).value(), "TIFF C2PA entry is not in the last main IFD");
  EXPECT_EQ(tiff_check_ifd_chain(span(tiff({{width}, {width, small_c2pa}}))).value(),
            "TIFF C2PA entry is not the only entry in its main IFD");
  EXPECT_EQ(tiff_check_ifd_chain(span(tiff({{small_c2pa, small_c2pa}}))).value(),
            "TIFF main-IFD chain contains more than one C2PA entry");

  // A looping IFD: the chain check refuses it; the lookup stops after its bound.
  const Buf loop = tiff({{width}}, {}, 8);
  EXPECT_EQ(tiff_check_ifd_chain(span(loop)).error().message, "TIFF main-IFD chain contains a cycle");
  // The look-up is bounded by a number of steps and does not report the loop, so a file without
  // the tag ends as "not found". With the tag in the loop it is found on the first visit.
  EXPECT_FALSE(tiff_read_tag_bytes(span(loop), kTiffC2paTag).value().has_value());
  EXPECT_TRUE(tiff_read_tag_bytes(span(tiff({{small_c2pa}}, {}, 8)), kTiffC2paTag).value().has_value());

  // The chain of exactly kMaxTiffIfds is accepted and one more is refused, which fixes the bound
  // as inclusive.
  std::vector<std::vector<TiffEntry>> chain64(kMaxTiffIfds, std::vector<TiffEntry>{width});
  EXPECT_EQ(tiff_check_ifd_chain(span(tiff(chain64))).value(), std::nullopt);
  chain64.push_back({width});
  EXPECT_EQ(tiff_check_ifd_chain(span(tiff(chain64))).error().message, "TIFF main-IFD chain exceeds verifier bound");

  EXPECT_EQ(tiff_read_tag_bytes(span(Buf{'I', 'M', 42, 0, 8, 0, 0, 0}), 1).error().message, "bad byte-order mark");
  EXPECT_EQ(tiff_read_tag_bytes(span(Buf{'I', 'I', 43, 0, 8, 0, 0, 0}), 1).error().message, "bad TIFF magic");
  // The entry claims 100 bytes from offset 8 in a file of 26.
  EXPECT_EQ(tiff_carrier_ranges(span(tiff({{{0xCD41, 100, 8}}}))).error().kind, FormatErrorKind::UnexpectedEof);
  EXPECT_FALSE(box_map_for_format(AssetFormat::Tiff, span(one)).value().has_value());
}

TEST(Xmp, TiffPacketIsTag700) {
  const std::string packet = rdf("dcterms:provenance=\"https://tiff.example\">");
  // The packet follows a header of 8 bytes and one IFD of 18, so it starts at 26, and the entry
  // holds that offset.
  const std::uint32_t at = 8 + 6 + 12;
  const Buf asset = tiff({{{kTiffXmpTag, static_cast<std::uint32_t>(packet.size()), at}}}, Buf(packet.begin(), packet.end()));
  EXPECT_EQ(xmp_find_packet(AssetFormat::Tiff, span(asset)), "https://tiff.example");
}

// ---- SVG ----

TEST(Svg, ExtractionAndCarrierRange) {
  // "Man" and "Ma" in base64, broken over lines.
  const std::string tight = "<svg><metadata><c2pa:manifest>\n  TW\nFu \n</c2pa:manifest></metadata></svg>";
  EXPECT_EQ(*svg_extract_manifest(as_bytes(tight)).value(), (Buf{'M', 'a', 'n'}));
  // The carrier takes in the metadata tags, because nothing but the manifest element lies between
  // them: from 5, after the root's start tag, to the 6 characters of its end tag. The blanks
  // inside the element are part of its text and do not matter.
  EXPECT_EQ(svg_carrier_ranges(as_bytes(tight)).value(), (std::vector<CarrierRange>{{5, tight.size() - 5 - 6}}));
  EXPECT_EQ(svg_check_carrier(as_bytes(tight)).value(), std::nullopt);

  // The two widenings are independent: a blank before the element keeps "<metadata>" out.
  const std::string loose = "<svg><metadata> <c2pa:manifest>TWFu</c2pa:manifest></metadata></svg>";
  // The element starts at 16 and is 35 long: 15 of start tag, 4 of text and 16 of end tag. The end
  // tag of metadata touches it and adds 11, while the blank before it keeps the start tag bound.
  // With blanks on both sides, as below, the 35 characters stand alone.
  EXPECT_EQ(svg_carrier_ranges(as_bytes(loose)).value(), (std::vector<CarrierRange>{{16, 35 + 11}}));
  const std::string spaced = "<svg><metadata> <c2pa:manifest>TWFu</c2pa:manifest> </metadata></svg>";
  EXPECT_EQ(svg_carrier_ranges(as_bytes(spaced)).value(), (std::vector<CarrierRange>{{16, 35}}));

  // A self-closing element without a closing tag falls back to the processing instruction.
  const std::string pi = "<svg><c2pa:manifest/><?c2pa-manifest TWE= ?></svg>";
  EXPECT_EQ(*svg_extract_manifest(as_bytes(pi)).value(), (Buf{'M', 'a'}));
  // The empty element takes 16 characters after the 5 of the root, so the instruction starts at
  // 21; it is 23 long, delimiters included.
  EXPECT_EQ(svg_carrier_ranges(as_bytes(pi)).value(), (std::vector<CarrierRange>{{21, 23}}));

  struct Case {
    std::string text;
    std::string_view message;
  };
  const Case errors[] = {
      {"<svg><?c2pa-manifest TWFu</svg>", "unterminated c2pa PI"},
      {"<svg><metadata><c2pa:manifest>TW-u</c2pa:manifest></metadata></svg>", "invalid base64 in c2pa:manifest element"},
      {"<svg><?c2pa-manifest T?></svg>", "invalid base64 in c2pa PI"},
      {"<svg>\xFF</svg>", "SVG is not valid UTF-8"},
  };
  for (const auto& c : errors) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(svg_extract_manifest(as_bytes(c.text)).error().message, c.message);
  }
  // The carrier look-up has to refuse what extraction refuses, or a range would be returned for a
  // store that cannot be read.
  EXPECT_EQ(svg_carrier_ranges(as_bytes(errors[0].text)).error().message, "unterminated c2pa PI");
  EXPECT_FALSE(extract_manifest_for_format(AssetFormat::Svg, as_bytes("<svg/>")).value().has_value());
}

// The manifest element by its expanded name, as XML reads it, under any prefix.
TEST(Svg, ManifestElementUnderAnyPrefix) {
  struct Case {
    const char* name;
    std::string element;                  // inside <svg><metadata>, carrying "Man"
    std::optional<std::string> declared;  // on the svg element
  };
  const Case cases[] = {
      {"another prefix", "<c:manifest xmlns:c=\"http://c2pa.org/manifest\">TWFu</c:manifest >", {}},
      {"the default namespace", "<manifest xmlns='http://c2pa.org/manifest'>TWFu</manifest>", {}},
      {"a prefix bound on the root", "<m:manifest>TWFu</m:manifest>", " xmlns:m=\"http://c2pa.org/manifest\""},
      {"a reference in the namespace name", "<c:manifest xmlns:c=\"http&#x3A;//c2pa.org/manifest\">TWFu</c:manifest>",
       {}},
      {"a prefix in another script", "<\xC3\xA9:manifest xmlns:\xC3\xA9=\"http://c2pa.org/manifest\">TWFu</\xC3\xA9:manifest>",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The declaration is placed either on the root or on the manifest element itself, and the rest
    // of the document stays the same, so the results can be compared with the plain spelling.
    const std::string svg = "<svg" + c.declared.value_or("") + "><metadata>" + c.element + "</metadata></svg>";
    auto store = svg_extract_manifest(as_bytes(svg));
    ASSERT_TRUE(store.ok()) << store.error().display();
    EXPECT_EQ(store.value(), (Buf{'M', 'a', 'n'}));
    const std::size_t at = svg.find("<metadata>");
    // Whatever the prefix, the range runs from the metadata start tag to the root's end tag. It is
    // computed from the text, since the element's length differs from row to row.
    EXPECT_EQ(svg_carrier_ranges(as_bytes(svg)).value(), (std::vector<CarrierRange>{{at, svg.size() - 6 - at}}));
    EXPECT_EQ(svg_check_carrier(as_bytes(svg)).value(), std::nullopt);
  }

  // Not the manifest element: another namespace, the prefix bound again below, or no element at all.
  for (const std::string svg : {
           "<svg><metadata><c:manifest xmlns:c='http://c2pa.org/manifest/'>TWFu</c:manifest></metadata></svg>",
           "<svg xmlns:c='http://c2pa.org/manifest'><g xmlns:c=''><c:manifest>TWFu</c:manifest></g></svg>",
           "<svg><manifest>TWFu</manifest></svg>",
           "<svg><![CDATA[<manifest xmlns='http://c2pa.org/manifest'>TWFu</manifest>]]></svg>",
       }) {
    SCOPED_TRACE(svg);
    // The answer is "no store" and not an error. A namespace name that differs by a final slash is
    // another namespace, and a manifest without any namespace is an ordinary element.
    EXPECT_EQ(svg_extract_manifest(as_bytes(svg)).value(), std::nullopt);
  }

  // A store written c2pa:manifest is read as it always was, before an element under another prefix.
  const std::string both = "<svg><metadata><c2pa:manifest>TWE=</c2pa:manifest><c:manifest "
                           "xmlns:c='http://c2pa.org/manifest'>TWFu</c:manifest></metadata></svg>";
  EXPECT_EQ(svg_extract_manifest(as_bytes(both)).value(), (Buf{'M', 'a'}));
}

// Elements nested past the bound are refused, not passed over: one below it might be a manifest.
TEST(Svg, NestingIsBounded) {
  std::string deep = "<svg><metadata><c2pa:manifest>TWFu</c2pa:manifest></metadata>";
  // The root is open as well, so this many groups make one open element too many. The metadata
  // element before them is already closed and does not count.
  for (std::size_t i = 0; i < kMaxSvgNesting; ++i) deep += "<g>";
  // The last start tag is replaced by an element that closes itself, which leaves exactly the
  // permitted number open.
  const std::string bounded = deep.substr(0, deep.size() - 3) + "<g/>";
  EXPECT_TRUE(svg_extract_manifest(as_bytes(bounded)).ok());
  EXPECT_EQ(svg_extract_manifest(as_bytes(deep)).error().message, "SVG elements nest too deeply");
  EXPECT_EQ(svg_carrier_ranges(as_bytes(deep)).error().message, "SVG elements nest too deeply");
  EXPECT_EQ(svg_check_carrier(as_bytes(deep)).error().message, "SVG elements nest too deeply");
  // Elements that end tags close again leave room.
  std::string closed = "<svg>";
  for (std::size_t i = 0; i < 2 * kMaxSvgNesting; ++i) closed += "<g><br/></g>";
  EXPECT_TRUE(svg_extract_manifest(as_bytes(closed + "</svg>")).ok());
  // Manifest elements nested in manifest elements over 10 MB, within the bound and past it: read in one
  // pass, each outer one a store that cannot be read.
  std::string nested = "<svg><metadata>", open, close;
  // A thousand elements stay within the bound, and the group is repeated until the text passes 10
  // MB. Searching for each end tag from each start tag again would multiply the work by the depth.
  for (std::size_t i = 0; i < 1000; ++i) open += "<c2pa:manifest>", close += "</c2pa:manifest>";
  while (nested.size() < (10U << 20)) nested += open + "TWFu" + close;
  EXPECT_GE(svg_count_stores(as_bytes(nested)), 2U);
  // The text of an outer element contains the markup of the inner ones, which is no base64.
  EXPECT_EQ(svg_extract_manifest(as_bytes(nested)).error().message, "invalid base64 in c2pa:manifest element");
  std::string too_deep = "<svg><metadata>";
  while (too_deep.size() < (10U << 20)) too_deep += "<c2pa:manifest>";
  EXPECT_EQ(svg_extract_manifest(as_bytes(too_deep)).error().message, "SVG elements nest too deeply");
}

// Internal entities of the internal subset are expanded within bounds; whatever else a DTD could make a
// reader see that this one does not is refused.
TEST(Svg, DocumentTypeDeclarations) {
  const std::string meta = "<svg><metadata><c2pa:manifest>TWFu</c2pa:manifest></metadata></svg>";
  struct Case {
    const char* name;
    std::string text;
    std::string_view error;  // empty: "Man" is read
  };
  std::string chain = "<!DOCTYPE svg [";
  // Each entity refers to the next, from e0 to e2000, so the one reference in the text needs 2001
  // steps. The text it finally gives is a single character, which separates this bound from the
  // one on expanded size.
  for (int i = 0; i < 2000; ++i) chain += "<!ENTITY e" + std::to_string(i) + " '&e" + std::to_string(i + 1) + ";'>";
  // Dropping the first 5 characters of the sample removes its root start tag, because the text
  // before it already opened the root.
  chain += "<!ENTITY e2000 'x'>]><svg><desc>&e0;</desc>" + meta.substr(5);
  std::string laughs = "<!DOCTYPE svg [<!ENTITY l0 'llllllllll'>";
  // Every level refers ten times to the one below. The first holds 10 characters, so the tenth,
  // l9, would expand to 10 to the power of 10; the depth of ten stays harmless. The lambda writes
  // the ten references and is called on the spot.
  for (int i = 1; i < 10; ++i)
    laughs += "<!ENTITY l" + std::to_string(i) + " '" + [&] {
      std::string r;
      for (int k = 0; k < 10; ++k) r += "&l" + std::to_string(i - 1) + ";";
      return r;
    }() + "'>";
  laughs += "]><svg><desc>&l9;</desc>" + meta.substr(5);
  // An external subset is never fetched, so its presence alone is no reason to refuse; a reference
  // that it might define is. Parameter entities are refused even when declared without being used.
  // The two rows about plain text refuse a store that XML would yield but that has no bytes of its
  // own in the file, since no carrier range could be given for it.
  const Case cases[] = {
      {"namespace entities under an external subset, as drawing programs write them",
       "<!DOCTYPE svg PUBLIC '-//W3C//DTD SVG 1.1//EN' 'http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd' "
       "[<!ENTITY ns_svg 'http://www.w3.org/2000/svg'>]><svg xmlns='&ns_svg;'><metadata><c2pa:manifest>TWFu"
       "</c2pa:manifest></metadata></svg>",
       {}},
      {"an entity the external subset alone might declare, in text",
       "<!DOCTYPE svg SYSTEM 'svg.dtd'><svg><desc>&x;</desc>" + meta.substr(5), "SVG refers to an entity it does not declare"},
      {"and in an attribute", "<!DOCTYPE svg SYSTEM 'svg.dtd'><svg xmlns:c='&x;'>" + meta.substr(5),
       "SVG refers to an entity it does not declare"},
      {"and in an entity", "<!DOCTYPE svg SYSTEM 'svg.dtd' [<!ENTITY a '&x;'>]>" + meta,
       "SVG refers to an entity it does not declare"},
      {"and in an attribute default", "<!DOCTYPE svg SYSTEM 'svg.dtd' [<!ATTLIST svg xmlns:c CDATA '&x;'>]>" + meta,
       "SVG refers to an entity it does not declare"},
      {"a parameter entity", "<!DOCTYPE svg [<!ENTITY % p '<!ENTITY m \"x\">'> %p;]>" + meta,
       "SVG declares or refers to parameter entities"},
      {"a parameter entity in a standalone document",
       "<?xml version='1.0' standalone='yes'?><!DOCTYPE svg [<!ENTITY % p 'x'>]>" + meta,
       "SVG declares or refers to parameter entities"},
      {"an undeclared parameter entity", "<!DOCTYPE svg [%p;<!ENTITY m 'x'>]>" + meta,
       "SVG declares or refers to parameter entities"},
      {"an external entity", "<!DOCTYPE svg [<!ENTITY e SYSTEM 'file:///etc/passwd'>]><svg><desc>&e;</desc>" +
                                 meta.substr(5),
       "SVG refers to an external entity"},
      {"entities nested past the bound, which the parser would recurse through", chain,
       "SVG entities refer to entities too deeply"},
      {"entities that expand a billion times", laughs, "SVG entities expand past the verifier's bound"},
      {"a store only an entity spells out", "<!DOCTYPE svg [<!ENTITY m \"<c:manifest xmlns:c='http://c2pa.org/manifest'>"
       "TWFu</c:manifest>\">]><svg><metadata>&m;</metadata></svg>",
       "SVG manifest element's store is not written out as plain text in the file"},
      {"a store written with references", "<svg><metadata><c:manifest xmlns:c='http://c2pa.org/manifest'>TW&#70;u"
       "</c:manifest></metadata></svg>",
       "SVG manifest element's store is not written out as plain text in the file"},
      {"text after the root element", meta + "tail", "SVG is not well-formed XML"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = svg_extract_manifest(as_bytes(c.text));
    // An empty error stands for success, so a new row that expects a refusal has to name its
    // message.
    if (c.error.empty()) {
      ASSERT_TRUE(store.ok()) << store.error().display();
      EXPECT_EQ(store.value(), (Buf{'M', 'a', 'n'}));
    } else {
      ASSERT_FALSE(store.ok());
      EXPECT_EQ(store.error().message, c.error);
      EXPECT_FALSE(svg_carrier_ranges(as_bytes(c.text)).ok());
    }
  }
}

TEST(Svg, CarrierCheck) {
  struct Case {
    std::string text;
    // A finding describes a carrier in the wrong place within a document that could be walked, and
    // an error a document that could not. A row sets one of the two or neither; when both are
    // given, the error is the one checked.
    std::optional<std::string_view> message;  // a finding
    std::string_view error;                   // or an error
  };
  const std::string meta = "<metadata><c2pa:manifest>TWFu</c2pa:manifest></metadata>";
  // The check compares what the text search picks with what the markup says. A start tag written
  // in a comment or a second manifest makes the search pick something that is no single element.
  // Metadata has to be a child of the root and in the root's vocabulary, so a nested one or one in
  // another namespace does not do. Elements still open at the end are accepted, while an end tag
  // in the wrong order is not.
  const Case cases[] = {
      {"<?xml version=\"1.0\"?><!DOCTYPE svg><svg a=\"x>y\">" + meta + "</svg>", std::nullopt, {}},
      {"<svg><?c2pa-manifest TWFu?></svg>", "SVG manifest carrier is not a c2pa:manifest element in root metadata", {}},
      {"<svg><!-- <c2pa:manifest> -->" + meta + "</svg>", "SVG extractor-selected manifest carrier is not an XML element", {}},
      {"<svg>" + meta + meta + "</svg>", "SVG extractor-selected manifest carrier is not an XML element", {}},
      {"<svg><c2pa:manifest>TWFu</c2pa:manifest></svg>", "SVG c2pa:manifest is not in root svg metadata", {}},
      {"<svg><g><metadata><c2pa:manifest>TWFu</c2pa:manifest></metadata></g></svg>",
       "SVG c2pa:manifest is not in root svg metadata", {}},
      {"<svg>a < b</svg>", std::nullopt, "SVG contains an empty element name"},
      {"<SVG></SVG>", std::nullopt, "SVG root element is not svg"},
      {"<svg></svg><extra/>", std::nullopt, "SVG root element is not svg"},
      {"<svg><g></svg></g>", std::nullopt, "SVG element nesting is malformed"},
      {"<svg><?c2pa-manifest TWFu</svg>", std::nullopt, "unterminated SVG processing instruction"},
      {"<svg><!-- open", std::nullopt, "unterminated SVG comment"},
      {"<svg><!DOCTYPE x", std::nullopt, "unterminated SVG declaration"},
      {"<svg><g a='>", std::nullopt, "unterminated SVG element"},
      {"<svg><g>", std::nullopt, {}},  // open elements at the end are fine
      // By expanded names: the root svg and its metadata under a prefix, the manifest under any.
      {"<s:svg xmlns:s=\"http://www.w3.org/2000/svg\"><s:metadata><manifest xmlns=\"http://c2pa.org/manifest\">TWFu"
       "</manifest></s:metadata></s:svg>",
       std::nullopt, {}},
      {"<svg><c:manifest xmlns:c='http://c2pa.org/manifest'>TWFu</c:manifest></svg>",
       "SVG c2pa:manifest is not in root svg metadata", {}},
      {"<svg><x:metadata xmlns:x='urn:x'><c:manifest xmlns:c='http://c2pa.org/manifest'>TWFu</c:manifest>"
       "</x:metadata></svg>",
       "SVG c2pa:manifest is not in root svg metadata", {}},
      {"<x:svg xmlns:x='urn:x'></x:svg>", std::nullopt, "SVG root element is not svg"},
      {"<svg><metadata><c:manifest xmlns:c='http://c2pa.org/manifest'>TWFu</c:manifest>" + meta.substr(10) + "</svg>",
       "SVG extractor-selected manifest carrier is not an XML element", {}},
      {"<svg><!-- <c2pa:manifest>TWFu</c2pa:manifest> --><metadata><c:manifest "
       "xmlns:c='http://c2pa.org/manifest'>TWFu</c:manifest></metadata></svg>",
       "SVG extractor-selected manifest carrier is not an XML element", {}},
      // A CDATA section ends at "]]>", a DOCTYPE after its internal subset: neither hides what follows.
      {"<svg><![CDATA[ it's > ]]><c:manifest xmlns:c='http://c2pa.org/manifest'>TWFu</c:manifest>'</svg>",
       "SVG c2pa:manifest is not in root svg metadata", {}},
      {"<!DOCTYPE svg [<!-- it's --><!ENTITY a \"x\">]><svg><c:manifest xmlns:c='http://c2pa.org/manifest'>TWFu"
       "</c:manifest>'</svg>",
       "SVG c2pa:manifest is not in root svg metadata", {}},
      {"<svg><?c2pa-manifest\nTWFu?></svg>", "SVG manifest carrier is not a c2pa:manifest element in root metadata", {}},
      {"<svg><![CDATA[ open", std::nullopt, "unterminated SVG declaration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = svg_check_carrier(as_bytes(c.text));
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, c.error);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().display();
      EXPECT_EQ(r.value(), c.message);
    }
  }
}

// ---- ID3 and FLAC ----

namespace {

// Writes 28 bits as four groups of 7, highest first, with the top bit of each byte clear: 200
// becomes 0, 0, 1, 72. Bits above the 28th are dropped.
void put_syncsafe(Buf& b, std::uint32_t v) {
  for (int s = 21; s >= 0; s -= 7) b.push_back(static_cast<std::uint8_t>((v >> s) & 0x7F));
}

Buf id3_frame(std::string_view id, const Buf& data, unsigned major) {
  Buf b;
  put(b, id);
  // From version 2.4 a frame's size is written in 7-bit groups, before that as a plain number. The
  // two agree below 128, so a reader that confuses them fails on the larger frames only.
  if (major >= 4) put_syncsafe(b, static_cast<std::uint32_t>(data.size()));
  else put_u32(b, static_cast<std::uint32_t>(data.size()));
  put(b, Buf{0, 0});
  put(b, data);
  return b;
}

// A GEOB body is an encoding byte, the MIME type, a file name, a description and the object. The
// MIME type ends in one zero whatever the encoding; with encoding 1 the two texts use units of 2
// bytes and end in a pair of zeros.
Buf geob(std::string_view mime, const Buf& object, std::uint8_t encoding = 0) {
  Buf d = {encoding};
  put(d, mime);
  d.push_back(0);
  if (encoding == 1) {
    put(d, Buf{'f', 0, 0, 0, 'd', 0, 0, 0});  // UTF-16 name and description
  } else {
    put(d, Buf{'f', 0, 'd', 0});
  }
  put(d, object);
  return d;
}

Buf id3_tag(const std::vector<Buf>& frames, unsigned major = 3) {
  Buf body = cat(frames);
  Buf b;
  put(b, "ID3");
  b.push_back(static_cast<std::uint8_t>(major));
  put(b, Buf{0, 0});
  // The size leaves out the tag's own header of 10 bytes, so the first frame starts at 10 and the
  // tag ends at 10 plus this size.
  put_syncsafe(b, static_cast<std::uint32_t>(body.size()));
  put(b, body);
  return b;
}

Buf flac_block(std::uint8_t type, const Buf& data, bool last) {
  // The top bit of the first byte marks the last metadata block and the other bits give its type;
  // the length has 24 bits and does not count these 4 bytes.
  Buf b = {static_cast<std::uint8_t>(type | (last ? 0x80 : 0)), static_cast<std::uint8_t>(data.size() >> 16),
           static_cast<std::uint8_t>(data.size() >> 8), static_cast<std::uint8_t>(data.size())};
  put(b, data);
  return b;
}

Buf app(std::string_view id, const Buf& payload) {
  Buf d;
  put(d, id);
  put(d, payload);
  return d;
}

}  // namespace

TEST(Id3, GeobFrames) {
  for (unsigned major : {3u, 4u}) {
    SCOPED_TRACE(major);
    const Buf title = id3_frame("TIT2", {0, 'x'}, major);
    const Buf first = id3_frame("GEOB", geob("application/c2pa", {1, 2}), major);
    const Buf caps = id3_frame("GEOB", geob("APPLICATION/C2PA", {5}), major);
    // The frame with the type in capitals comes first but is no match, so the frame after it is
    // read and the third one is ignored.
    const Buf asset = cat({id3_tag({title, caps, first, id3_frame("GEOB", geob("application/c2pa", {3}), major)}, major),
                           Buf{0xFF, 0xFB}});
    EXPECT_EQ(*extract_manifest_for_format(AssetFormat::Id3, span(asset)).value(), (Buf{1, 2}));
    // The carrier is the whole frame with its header of 10 bytes. Its offset is the tag header
    // plus the two frames in front of it.
    EXPECT_EQ(carrier_ranges_for_format(AssetFormat::Id3, span(asset)).value(),
              (std::vector<CarrierRange>{{10 + title.size() + caps.size(), first.size()}}));
  }
  const Buf wide = geob("application/c2pa", {7}, 1);
  const auto object = id3_parse_geob(span(wide));
  ASSERT_TRUE(object.has_value());
  EXPECT_EQ(Buf(object->object.begin(), object->object.end()), (Buf{7}));
  EXPECT_FALSE(id3_extract_manifest(span(Buf{0xFF, 0xFB, 0, 0})).value().has_value());
  Buf overrun = id3_tag({id3_frame("GEOB", Buf(4, 0), 3)});
  // The size field of the first frame is at 14 to 17. The new low byte declares 127 bytes where 4
  // follow.
  overrun[17] = 0x7F;  // frame size far past the asset
  EXPECT_EQ(id3_extract_manifest(span(overrun)).error().display(), "unexpected end of data while parsing Id3");
}

TEST(Id3, GeobTextFieldsEndAtTheirTerminators) {
  Buf mime;
  put(mime, "application/c2pa");
  mime.push_back(0);
  struct Case {
    const char* name;
    Buf data;
    std::optional<Buf> object;
  };
  // A missing terminator means that the object's start is unknown, so nothing is returned; an
  // object of no bytes is a valid result and differs from that. In the row of wide fields, the
  // first two zeros lie at offsets 1 and 2 and belong to different units, so the name goes on to
  // the pair at 4.
  const Case cases[] = {
      {"empty", {}, std::nullopt},
      {"encoding only", {0}, std::nullopt},
      {"MIME type without its terminator", cat({Buf{0}, Buf(mime.begin(), mime.end() - 1)}), std::nullopt},
      {"description without its terminator", cat({Buf{0}, mime, Buf{'f', 0, 'd'}}), std::nullopt},
      {"empty object", cat({Buf{0}, mime, Buf{0, 0}}), Buf{}},
      // UTF-16: a zero pair ends the field only at an even offset from its start.
      {"wide fields", cat({Buf{1}, mime, Buf{'f', 0, 0, 'x', 0, 0}, Buf{'d', 0, 0, 0}, Buf{7}}), Buf{7}},
      {"wide field cut inside a unit", cat({Buf{2}, mime, Buf{'f', 0, 0}}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = id3_parse_geob(span(c.data));
    // Asserted, because the next line reads the expected object whenever one was found.
    ASSERT_EQ(found.has_value(), c.object.has_value());
    if (found) { EXPECT_EQ(Buf(found->object.begin(), found->object.end()), *c.object); }
  }
}

TEST(Id3, LegacyMimeTypeIsReadWhenNoCurrentFrameIs) {
  constexpr std::string_view kNew = "application/c2pa", kOld = "application/x-c2pa-manifest-store";
  const Buf title = id3_frame("TIT2", {0, 'x'}, 3);
  struct Frame {
    std::string_view mime;
    std::uint8_t object;
  };
  struct Case {
    const char* name;
    std::vector<Frame> frames;
    std::optional<std::size_t> carrier;  // index of the frame that is read
  };
  // The current type is preferred wherever it stands, and a legacy frame is read when there is
  // none. Both are compared with their case, so a current type in capitals does not displace a
  // legacy one.
  const Case cases[] = {
      {"legacy alone", {{kOld, 1}}, 0},
      {"two legacy: the first", {{kOld, 1}, {kOld, 2}}, 0},
      {"legacy then current: the current", {{kOld, 1}, {kNew, 2}}, 1},
      {"current then legacy: the current", {{kNew, 1}, {kOld, 2}}, 0},
      {"legacy then current in capitals: the legacy", {{kOld, 1}, {"APPLICATION/C2PA", 2}}, 0},
      {"no frame of either type", {}, std::nullopt},
      {"legacy in capitals is no carrier", {{"APPLICATION/X-C2PA-MANIFEST-STORE", 1}}, std::nullopt},
      {"legacy prefix is no carrier", {{"application/x-c2pa", 1}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Buf> frames = {title};
    // The first byte of the object names its frame and the second is the same throughout, so a
    // wrong choice shows in the contents.
    for (const auto& f : c.frames) frames.push_back(id3_frame("GEOB", geob(f.mime, {f.object, 0xEE}), 3));
    const Buf tag = id3_tag(frames);
    Buf magic;
    put(magic, "fLaC");
    std::optional<Buf> want;
    std::vector<CarrierRange> want_ranges;
    if (c.carrier) {
      want = Buf{c.frames[*c.carrier].object, 0xEE};
      std::uint64_t at = 10;
      // The title is at index 0 of the frames built here, so summing up to the carrier's index
      // covers the title and the case's earlier frames, and the carrier itself is one further on.
      for (std::size_t i = 0; i <= *c.carrier; ++i) at += frames[i].size();
      want_ranges.push_back({at, frames[*c.carrier + 1].size()});
    }
    EXPECT_EQ(id3_extract_manifest(span(tag)).value(), want);
    EXPECT_EQ(id3_carrier_ranges(span(tag)).value(), want_ranges);
    // A FLAC file's leading tag is read the same way, but a legacy frame only
    // when no "c2pa" block holds a store: a newer signer may have kept the tag.
    const bool current = c.carrier && c.frames[*c.carrier].mime == kNew;
    const Buf in_block = manifest_store();
    const Buf flac = cat({tag, magic, flac_block(2, app("c2pa", in_block), true)});
    EXPECT_EQ(*flac_extract_manifest(span(flac)).value(), current ? *want : in_block);
    // The block follows the 4 bytes of the magic. Its range is 8 longer than the store: the block
    // header and the application identifier.
    const std::vector<CarrierRange> block_range = {{tag.size() + 4, 8 + in_block.size()}};
    EXPECT_EQ(flac_carrier_ranges(span(flac)).value(), current ? want_ranges : block_range);
    // The block has another identifier and holds no store, so the legacy frame is read after all
    // and the results are those of the tag alone.
    const Buf no_store_block = cat({tag, magic, flac_block(2, app("abcd", {0xF2}), true)});
    EXPECT_EQ(flac_extract_manifest(span(no_store_block)).value(), want);
    EXPECT_EQ(flac_carrier_ranges(span(no_store_block)).value(), want_ranges);
  }
}

namespace {

Buf deflated(const Buf& plain) {
  // The buffer first gets the largest size that zlib may need; compress2 then writes the real
  // length back into n, and the buffer is cut to it.
  uLongf n = compressBound(static_cast<uLong>(plain.size()));
  Buf out(n);
  EXPECT_EQ(compress2(out.data(), &n, plain.data(), static_cast<uLong>(plain.size()), 9), Z_OK);
  out.resize(n);
  return out;
}

// ID3 unsynchronisation: a zero byte after every 0xFF that ends the data or precedes 0x00 or 0b111xxxxx.
Buf unsynchronised(const Buf& d) {
  Buf out;
  for (std::size_t i = 0; i < d.size(); ++i) {
    out.push_back(d[i]);
    if (d[i] == 0xFF && (i + 1 == d.size() || d[i + 1] == 0 || d[i + 1] >= 0xE0)) out.push_back(0);
  }
  return out;
}

// A frame whose flags' second byte is `format`, the fields those flags add before its stored data.
Buf flagged_frame(std::string_view id, unsigned major, std::uint8_t format, const Buf& stored) {
  // Byte 9 is the second of the two flag bytes, after 4 of identifier, 4 of size and the first
  // flag byte. The size is that of the stored data with the added fields, which is what a frame
  // header declares.
  Buf b = id3_frame(id, stored, major);
  b[9] = format;
  return b;
}

Buf syncsafe(std::uint32_t v) {
  Buf b;
  put_syncsafe(b, v);
  return b;
}

Buf u32(std::uint32_t v) {
  Buf b;
  put_u32(b, v);
  return b;
}

}  // namespace

// A GEOB frame is read by the flags its version defines: what was done to its
// data is undone and the fields they add before it are skipped.
TEST(Id3, FramesReadByTheirFlags) {
  const Buf store = manifest_store();
  // Bytes an unsynchronisation changes, so that a frame read as stored would differ.
  const Buf object = cat({store, Buf{0xFF, 0xE0, 0xFF, 0x00, 0xFF}});
  const Buf plain = geob("application/c2pa", object);
  const auto n = static_cast<std::uint32_t>(plain.size());
  struct Case {
    const char* name;
    unsigned major;
    std::uint8_t format;
    Buf stored;
  };
  // The flag bits add up. In version 2.3, 0x80 is compression and 0x20 a group byte, stored after
  // the plain size. In version 2.4, 0x40 is the group byte, now stored first, 0x08 compression,
  // 0x02 unsynchronisation and 0x01 the plain size in 7-bit groups. In the last row the size field
  // is unsynchronised together with the data, so that step has to be undone first.
  const Case cases[] = {
      {"v2.3 compressed", 3, 0x80, cat({u32(n), deflated(plain)})},
      {"v2.3 compressed and grouped", 3, 0xA0, cat({u32(n), Buf{7}, deflated(plain)})},
      {"v2.4 data-length indicator", 4, 0x01, cat({syncsafe(n), plain})},
      {"v2.4 compressed", 4, 0x09, cat({syncsafe(n), deflated(plain)})},
      {"v2.4 grouped, with a data-length indicator", 4, 0x41, cat({Buf{7}, syncsafe(n), plain})},
      {"v2.4 unsynchronised", 4, 0x02, unsynchronised(plain)},
      {"v2.4 unsynchronised, with a data-length indicator", 4, 0x03, unsynchronised(cat({syncsafe(n), plain}))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Buf title = id3_frame("TIT2", {0, 'x'}, c.major);
    const Buf frame = flagged_frame("GEOB", c.major, c.format, c.stored);
    const Buf asset = cat({id3_tag({title, frame}, c.major), Buf{0xFF, 0xFB}});
    EXPECT_EQ(*id3_extract_manifest(span(asset)).value(), object);
    // The range covers the frame as it is stored, compressed or not, since it is the bytes of the
    // file that are left out of a hash.
    EXPECT_EQ(id3_carrier_ranges(span(asset)).value(), (std::vector<CarrierRange>{{10 + title.size(), frame.size()}}));
    EXPECT_EQ(id3_count_stores(span(asset)), 1u);
    // Beside a plain frame of the same store, it is a second store.
    const Buf two = cat({id3_tag({id3_frame("GEOB", plain, c.major), frame}, c.major), Buf{0xFF, 0xFB}});
    // The contents are equal and the frames are two, so the count is 2: identical stores are not
    // merged.
    EXPECT_EQ(id3_count_stores(span(two)), 2u);
  }

  // v2.4 says in its header that every frame is unsynchronised.
  Buf all = id3_tag({id3_frame("GEOB", unsynchronised(plain), 4)}, 4);
  // The flag is in the tag's header and the frame's own flags stay clear, so the header alone has
  // to cause the reversal.
  all[5] = 0x80;
  EXPECT_EQ(*id3_extract_manifest(span(all)).value(), object);

  // v2.3 unsynchronises the tag as a whole: sizes count the bytes resynchronised,
  // the carrier range the bytes stored.
  const Buf title = id3_frame("TIT2", {0, 0xFF, 0xFF}, 3);
  const Buf frame = id3_frame("GEOB", plain, 3);
  Buf whole = id3_tag({title, frame, id3_frame("TIT3", {0, 'y'}, 3)});
  // The frames are laid out first with their true sizes and then changed as one run of bytes. The
  // tag size is rewritten to the stored length, while the frame sizes keep the original one.
  const Buf body = unsynchronised(Buf(whole.begin() + 10, whole.end()));
  whole.resize(10);
  put(whole, body);
  whole[5] = 0x80;
  for (int i = 0; i < 4; ++i) whole[6 + i] = syncsafe(static_cast<std::uint32_t>(body.size()))[i];
  // Where a frame's stored bytes begin and end: what follows a final 0xFF decides its zero byte.
  const std::uint64_t frame_at = 10 + unsynchronised(cat({title, Buf{'G'}})).size() - 1;
  const std::uint64_t frame_end = 10 + unsynchronised(cat({title, frame, Buf{'T'}})).size() - 1;
  EXPECT_EQ(*id3_extract_manifest(span(whole)).value(), object);
  EXPECT_EQ(id3_carrier_ranges(span(whole)).value(), (std::vector<CarrierRange>{{frame_at, frame_end - frame_at}}));
}

TEST(Id3, ExtendedHeaderShiftsTheFrames) {
  const Buf store = manifest_store();
  for (unsigned major : {3u, 4u}) {
    SCOPED_TRACE(major);
    // Both versions write the number 6 and mean different things: 2.3 leaves out the size field
    // itself, which makes 10 bytes, and 2.4 counts it, which makes 6. Mixing them up would start
    // the frames 4 bytes off.
    const Buf ext = major == 3 ? cat({u32(6), Buf(6, 0)}) : cat({syncsafe(6), Buf{1, 0}});
    const Buf frame = id3_frame("GEOB", geob("application/c2pa", store), major);
    Buf tag = id3_tag({ext, frame}, major);
    tag[5] = 0x40;
    EXPECT_EQ(*id3_extract_manifest(span(tag)).value(), store);
    EXPECT_EQ(id3_carrier_ranges(span(tag)).value(), (std::vector<CarrierRange>{{10 + ext.size(), frame.size()}}));
    Buf flac = cat({tag, Buf{'f', 'L', 'a', 'C'}, flac_block(2, app("c2pa", store), true)});
    EXPECT_EQ(flac_count_stores(span(flac)), 2u);
  }
  // In version 2.4 the size counts its own 4 bytes and the two after them, so 5 is less than the
  // header can be and is refused.
  Buf short_ext = id3_tag({cat({syncsafe(5), Buf{1}}), id3_frame("GEOB", geob("application/c2pa", store), 4)}, 4);
  short_ext[5] = 0x40;
  EXPECT_EQ(id3_extract_manifest(span(short_ext)).error(),
            FormatError::invalid_asset(AssetFormat::Id3, kMsgId3ExtendedHeader));
}

// A GEOB frame that may hold a store and cannot be read counts as a store, and
// alone it is an error, never "no store".
TEST(Id3, FramesThatCannotBeReadCountAsStores) {
  const Buf store = manifest_store();
  const Buf plain = geob("application/c2pa", store);
  const auto n = static_cast<std::uint32_t>(plain.size());
  // The object alone has as many zeros as a frame may inflate to, so the text fields in front of
  // it carry the whole past the bound. The frame declares a size of 0, which shows that the bound
  // is applied to what comes out and not to what is declared.
  Buf bomb = geob("application/c2pa", Buf(kId3MaxInflatedFrameBytes, 0));
  Buf corrupt = deflated(plain);
  corrupt.resize(corrupt.size() - 6);  // cut short
  struct Case {
    const char* name;
    unsigned major;
    std::uint8_t format;
    Buf stored;
    FormatError error;
  };
  const Case cases[] = {
      {"v2.3 encrypted", 3, 0x40, cat({Buf{0x80}, plain}),
       FormatError::unsupported_variant(AssetFormat::Id3, kMsgId3FrameEncrypted)},
      {"v2.4 encrypted", 4, 0x05, cat({Buf{0x80}, syncsafe(n), plain}),
       FormatError::unsupported_variant(AssetFormat::Id3, kMsgId3FrameEncrypted)},
      {"inflating past the bound", 3, 0x80, cat({u32(0), deflated(bomb)}),
       FormatError::invalid_asset(AssetFormat::Id3, kMsgId3FramePastBound)},
      {"a stream cut short", 4, 0x09, cat({syncsafe(n), corrupt}),
       FormatError::invalid_asset(AssetFormat::Id3, kMsgId3FrameNotInflated)},
  };
  // The compressed form is already in the table, so the large plain buffer can be given up before
  // the loop.
  bomb.clear();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Buf frame = flagged_frame("GEOB", c.major, c.format, c.stored);
    const Buf alone = id3_tag({frame}, c.major);
    // Counting gives 1 where extraction gives an error. Together they keep such a tag from passing
    // for one without a manifest, and beside a readable frame the count of 2 below shows the
    // conflict.
    EXPECT_EQ(id3_count_stores(span(alone)), 1u);
    EXPECT_EQ(id3_extract_manifest(span(alone)).error(), c.error);
    EXPECT_EQ(id3_carrier_ranges(span(alone)).error(), c.error);
    EXPECT_EQ(id3_count_stores(span(id3_tag({id3_frame("GEOB", plain, c.major), frame}, c.major))), 2u);
  }
  // A compressed frame that shows another MIME type, or is no GEOB frame, is no store.
  const Buf other = flagged_frame("GEOB", 3, 0x80, cat({u32(n), deflated(geob("image/png", Buf(70'000, 1)))}));
  const Buf text = flagged_frame("TXXX", 4, 0x04, {0x80, 1, 2, 3});
  const Buf beside = id3_tag({other, text, id3_frame("GEOB", plain, 3)});
  EXPECT_EQ(id3_count_stores(span(beside)), 1u);
  EXPECT_EQ(*id3_extract_manifest(span(beside)).value(), store);
}

TEST(Id3, FrameRunningPastTheDeclaredTagEnd) {
  // The frame fits the asset but not the tag; the walk must stop at the tag end.
  Buf asset = id3_tag({id3_frame("TIT2", Buf(20, 'x'), 3)});
  // The frame takes 30 bytes from offset 10 and ends at 40. The tag now claims to end at 22, which
  // is inside the frame.
  asset[9] = 12;
  for (unsigned major : {3u, 4u}) {
    // The version is changed in place, which works because the frame size of 20 is written the
    // same way in both.
    asset[3] = static_cast<std::uint8_t>(major);
    EXPECT_FALSE(id3_extract_manifest(span(asset)).value().has_value());
    EXPECT_TRUE(id3_carrier_ranges(span(asset)).value().empty());
  }
}

TEST(Flac, ApplicationBlocksAndLeadingId3) {
  const Buf s1 = manifest_store("urn:uuid:m1"), s2 = manifest_store("urn:uuid:m2");
  const Buf info = flac_block(0, Buf(34, 0), false);
  const Buf abcd = flac_block(2, app("abcd", {9}), false);
  const Buf c1 = flac_block(2, app("c2pa", s1), false);
  const Buf c2 = flac_block(2, app("c2pa", s2), true);
  Buf magic;
  put(magic, "fLaC");
  // The second store's block carries the flag for the last block, so the block after it is audio
  // data to the reader and must not be read as metadata.
  const Buf flac = cat({magic, info, abcd, c1, c2, flac_block(2, app("c2pa", {4}), false)});
  EXPECT_EQ(*extract_manifest_for_format(AssetFormat::Flac, span(flac)).value(), s1);
  // The blocks in front take 38 and 9 bytes after the magic, so the first store's block begins at
  // 51. It is 140 long and touches the next, and the two stay separate ranges.
  const std::uint64_t c1_at = 4 + info.size() + abcd.size();
  EXPECT_EQ(carrier_ranges_for_format(AssetFormat::Flac, span(flac)).value(),
            (std::vector<CarrierRange>{{c1_at, c1.size()}, {c1_at + c1.size(), c2.size()}}));
  // A block of no store is no carrier; one of zeros only is room left for one.
  const Buf other = flac_block(2, app("c2pa", {1, 2}), false), room = flac_block(2, app("c2pa", Buf(3, 0)), true);
  EXPECT_EQ(carrier_ranges_for_format(AssetFormat::Flac, span(cat({magic, info, c1, other, room}))).value(),
            (std::vector<CarrierRange>{{4 + info.size(), c1.size()}, {4 + info.size() + c1.size() + other.size(), room.size()}}));

  // A C2PA GEOB in a leading ID3 tag wins over the blocks.
  const Buf tag = id3_tag({id3_frame("GEOB", geob("application/c2pa", {8, 8}), 3)});
  const Buf both = cat({tag, flac});
  EXPECT_EQ(*flac_extract_manifest(span(both)).value(), (Buf{8, 8}));
  // The tag holds this one frame, so the range runs from the end of its header to the end of the
  // tag. The blocks are no carriers when the frame is what is read.
  EXPECT_EQ(flac_carrier_ranges(span(both)).value(), (std::vector<CarrierRange>{{10, tag.size() - 10}}));

  // A usable frame does not make the file a FLAC file; the magic after the tag is checked first.
  EXPECT_EQ(flac_extract_manifest(span(cat({tag, Buf{'O', 'g', 'g', 'S'}}))).error().display(),
            "not a valid Flac asset: missing fLaC magic");
  // A current frame is read without the blocks; a legacy one needs them read
  // to know that no current store is there.
  EXPECT_EQ(*flac_extract_manifest(span(cat({tag, magic}))).value(), (Buf{8, 8}));
  const Buf legacy = id3_tag({id3_frame("GEOB", geob("application/x-c2pa-manifest-store", {6}), 3)});
  EXPECT_EQ(flac_extract_manifest(span(cat({legacy, magic}))).error().display(),
            "unexpected end of data while parsing Flac");
  EXPECT_EQ(flac_carrier_ranges(span(cat({legacy, magic}))).error().kind, FormatErrorKind::UnexpectedEof);
  EXPECT_EQ(*flac_extract_manifest(span(cat({legacy, flac}))).value(), s1);
  EXPECT_EQ(flac_extract_manifest({}).error().message, "missing fLaC magic");
  EXPECT_EQ(flac_extract_manifest(span(magic)).error().kind, FormatErrorKind::UnexpectedEof);
}

TEST(Flac, LeadingId3v24TagWithFooter) {
  Buf magic;
  put(magic, "fLaC");
  const Buf store = manifest_store();
  const Buf flac = cat({magic, flac_block(2, app("c2pa", store), true)});
  Buf tag = id3_tag({id3_frame("TIT2", {3, 't'}, 4)}, 4);
  // The footer mirrors the header with the letters reversed and the same size bytes. It takes 10
  // bytes that the size does not count.
  Buf footer = {'3', 'D', 'I', 4, 0, 0x10};
  put(footer, Buf(tag.begin() + 6, tag.begin() + 10));
  // The footer flag: the tag ends 10 bytes past its size, after the footer.
  tag[5] = 0x10;
  const Buf with_footer = cat({tag, footer, flac});
  EXPECT_EQ(*flac_extract_manifest(span(with_footer)).value(), store);
  // The block lies after the tag, the footer and the 4 bytes of the magic. A reader that ignored
  // the footer would look for the magic 10 bytes too early.
  EXPECT_EQ(flac_carrier_ranges(span(with_footer)).value(),
            (std::vector<CarrierRange>{{tag.size() + footer.size() + 4, flac.size() - 4}}));
  // A flag without its footer, or a footer on an older tag, is not skipped.
  EXPECT_EQ(*flac_extract_manifest(span(cat({tag, flac}))).value(), store);
  Buf v23 = id3_tag({id3_frame("TIT2", {3, 't'}, 3)}, 3);
  v23[5] = 0x10;
  EXPECT_EQ(flac_extract_manifest(span(cat({v23, footer, flac}))).error().message, "missing fLaC magic");
}

// ---- manifest stores counted where each container keeps them ----

namespace {

// A variation-selector wrapper of plain text around `store`.
Buf text_wrapper(const Buf& store) {
  Buf bytes;
  put(bytes, std::string_view("C2PATXT\0\x01", 9));
  put_u32(bytes, static_cast<std::uint32_t>(store.size()));
  put(bytes, store);
  Buf out = {0xEF, 0xBB, 0xBF};
  for (std::uint8_t v : bytes) {
    // Each byte becomes one invisible character: the values 0 to 15 use the selectors from U+FE00
    // in 3 bytes of UTF-8, the rest those from U+E0100 in 4. The letter C, 67, is 51 past 16 and
    // becomes U+E0133, written F3 A0 84 B3.
    if (v < 0x10)
      put(out, Buf{0xEF, 0xB8, static_cast<std::uint8_t>(0x80 + v)});
    else
      put(out, Buf{0xF3, 0xA0, static_cast<std::uint8_t>(0x84 + ((v - 16) >> 6)),
                   static_cast<std::uint8_t>(0x80 + ((v - 16) & 0x3F))});
  }
  return out;
}

// The content of a uuid box starts with 16 bytes of type and 4 zero bytes, then a purpose as text
// ended by a zero. The purpose is what tells a manifest from the update and merkle boxes used
// below.
Buf c2pa_uuid_box(std::string_view purpose, const Buf& content) {
  Buf p = {0xd8, 0xfe, 0xc3, 0xd6, 0x1b, 0x0e, 0x48, 0x3c, 0x92, 0x97, 0x58, 0x28, 0x87, 0x7e, 0xc4, 0x81};
  put_u32(p, 0);
  put(p, purpose);
  p.push_back(0);
  put(p, content);
  return box("uuid", p);
}

Buf text_of(std::string_view s) { return Buf(s.begin(), s.end()); }

}  // namespace

TEST(Stores, CountedWhereEachContainerKeepsThem) {
  const Buf s1 = manifest_store("urn:uuid:one"), s2 = manifest_store("urn:uuid:two");
  const Buf other_jumbf = superbox("test", "org.example.other", {});
  const Buf junk = {1, 2, 3};
  const Buf ftyp = box("ftyp", text_of("isom\0\0\0\0isom"));
  const Buf sig = {0, 0, 0, 0x0C, 'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87, 0x0A};
  const Buf fmt = riff_chunk("fmt ", Buf(4, 0));
  const TiffEntry width{256, 1, 8};
  // The value lies after both IFDs: 8 + 30 + 18 = 56. A case that changes the number of entries
  // has to change this sum as well.
  const std::uint32_t s1_at = 8 + (6 + 24) + (6 + 12);  // after an IFD of two entries and one of one
  const auto s1_len = static_cast<std::uint32_t>(s1.size()), s2_len = static_cast<std::uint32_t>(s2.size());
  const Buf geob_current = id3_frame("GEOB", geob("application/c2pa", s1), 3);
  const Buf geob_legacy = id3_frame("GEOB", geob("application/x-c2pa-manifest-store", s2), 3);
  Buf flac_magic;
  put(flac_magic, "fLaC");
  const Buf flac = cat({flac_magic, flac_block(0, Buf(34, 0), false), flac_block(2, app("c2pa", s2), true)});
  const Buf bare_font = sfnt({{"C2PA", s1}});
  Buf same_table = bare_font;  // a second record over the same table
  same_table[5] = 2;
  same_table.insert(same_table.begin() + 28, same_table.begin() + 12, same_table.begin() + 28);
  same_table[12 + 8 + 3] += 16;  // both offsets move past the new record
  same_table[28 + 8 + 3] += 16;
  const std::string e1 = "<c2pa:manifest>" + std::string(base64::encode(span(s1))) + "</c2pa:manifest>";
  const std::string pi2 = "<?c2pa-manifest " + std::string(base64::encode(span(s2))) + "?>";
  const std::string script1 = "<script type=\"application/c2pa\">" + base64::encode(span(s1)) + "</script>";
  const std::string script2 = "<script type=\"application/c2pa\">" + base64::encode(span(s2)) + "</script>";
  const std::string b1 = base64::encode(span(s1)), b2 = base64::encode(span(s2));
  const std::string c2pa_ns = "\"http://c2pa.org/manifest\"";
  // The metadata and the root are left open on purpose, so a case can append more elements inside
  // them; an SVG that ends with open elements is still read.
  const std::string svg_meta = "<svg><metadata>" + e1;

  struct Case {
    const char* name;
    AssetFormat format;
    Buf asset;
    // Two is the number that matters most, since from there on no store is handed out. A link to a
    // manifest raises the count only beside a script, so a link alone is 0. Two TIFF entries or
    // font records over the same bytes are one store.
    std::size_t stores;
  };
  // The markup rows pair a plainly written store with one that a text search would miss or
  // misjudge: another prefix, an entity, a reference, a quote in a comment, a tag inside a string.
  // What a parser sees as an element counts, and what it sees as text does not.
  const Case cases[] = {
      {"jpeg, one store in two packets", AssetFormat::Jpeg, jpeg_with({app11_packets(s1, 1, 40)}), 1},
      {"jpeg, another JUMBF box's run", AssetFormat::Jpeg,
       jpeg_with({app11_packets(other_jumbf, 2), app11_packets(s1)}), 1},
      {"png, two", AssetFormat::Png,
       cat({kPngSig, png_chunk("caBX", s1), png_chunk("caBX", s2), png_chunk("IEND", {})}), 2},
      {"png, one and other bytes", AssetFormat::Png, cat({kPngSig, png_chunk("caBX", junk), png_chunk("caBX", s2)}), 1},
      {"bmff, two manifest boxes", AssetFormat::Bmff,
       cat({ftyp, c2pa_uuid_box("manifest", s1), c2pa_uuid_box("manifest", s2)}), 2},
      {"bmff, an update and a merkle box beside it", AssetFormat::Bmff,
       cat({ftyp, c2pa_uuid_box("manifest", s1), c2pa_uuid_box("merkle", s2), c2pa_uuid_box("update", s2)}), 1},
      {"riff, two", AssetFormat::Riff, riff("WAVE", cat({fmt, riff_chunk("C2PA", s1), riff_chunk("C2PA", s2)})), 2},
      {"riff, one and other bytes", AssetFormat::Riff,
       riff("WAVE", cat({riff_chunk("C2PA", junk), riff_chunk("C2PA", s2)})), 1},
      {"gif, two", AssetFormat::Gif,
       cat({gif_head(), gif_app(kC2paHeader, s1), gif_app(kC2paHeader, s2), kImage, Buf{0x3B}}), 2},
      {"tiff, in IFD0 and IFD1", AssetFormat::Tiff,
       tiff({{width, {0xCD41, s1_len, s1_at}}, {{0xCD41, s2_len, s1_at + s1_len}}}, cat({s1, s2})), 2},
      {"tiff, two entries over one value", AssetFormat::Tiff,
       tiff({{width, {0xCD41, s1_len, s1_at}}, {{0xCD41, s1_len, s1_at}}}, s1), 1},
      {"tiff, a looping IFD read once", AssetFormat::Tiff, tiff({{{0xCD41, s1_len, 8 + 18}}}, s1, 8), 1},
      {"svg, an element and a processing instruction", AssetFormat::Svg,
       text_of("<svg><metadata>" + e1 + pi2 + "</metadata></svg>"), 2},
      {"svg, an empty element and a processing instruction", AssetFormat::Svg,
       text_of("<svg><c2pa:manifest/>" + pi2 + "</svg>"), 1},
      {"svg, an element under another prefix", AssetFormat::Svg,
       text_of("<svg xmlns:c=" + c2pa_ns + "><metadata>" + e1 + "<c:manifest>" + b2 + "</c:manifest>"), 2},
      {"svg, an element in the default namespace", AssetFormat::Svg,
       text_of(svg_meta + "<manifest xmlns=" + c2pa_ns + ">" + b2 + "</manifest>"), 2},
      {"svg, the namespace written with a reference", AssetFormat::Svg,
       text_of(svg_meta + "<c:manifest xmlns:c='http&#58;//c2pa.org/manifest'>" + b2 + "</c:manifest>"), 2},
      {"svg, a processing instruction whose target a line feed ends", AssetFormat::Svg,
       text_of(svg_meta + "<?c2pa-manifest\n" + b2 + "?>"), 2},
      {"svg, a quote in the DOCTYPE's comment", AssetFormat::Svg,
       text_of("<!DOCTYPE svg [<!-- it's -->]>" + svg_meta + "<c:manifest xmlns:c=" + c2pa_ns + ">" + b2 +
               "</c:manifest><desc>don't</desc>"),
       2},
      {"svg, a manifest element of another namespace", AssetFormat::Svg,
       text_of(svg_meta + "<c:manifest xmlns:c='urn:other'>" + b2 + "</c:manifest>"), 1},
      {"svg, its prefix bound again inside", AssetFormat::Svg,
       text_of("<svg xmlns:c=" + c2pa_ns + "><metadata>" + e1 + "<g xmlns:c='urn:other'><c:manifest>" + b2 +
               "</c:manifest></g>"),
       1},
      {"svg, an element in a CDATA section", AssetFormat::Svg,
       text_of(svg_meta + "<![CDATA[<c:manifest xmlns:c=" + c2pa_ns + ">" + b2 + "</c:manifest>]]>"), 1},
      // What XML yields and the file does not spell out.
      {"svg, an element in an entity", AssetFormat::Svg,
       text_of("<!DOCTYPE svg [<!ENTITY m \"<c:manifest xmlns:c='http://c2pa.org/manifest'>" + b2 +
               "</c:manifest>\">]>" + svg_meta + "&m;</metadata></svg>"),
       2},
      {"svg, a text in an entity", AssetFormat::Svg,
       text_of("<!DOCTYPE svg [<!ENTITY m '" + b2 + "'>]>" + svg_meta + "<c2pa:manifest>&m;</c2pa:manifest>"), 2},
      // Each reference is an element; the text search finds the entity's value, which is the first of them.
      {"svg, an entity referred to twice", AssetFormat::Svg,
       text_of("<!DOCTYPE svg [<!ENTITY m '<c2pa:manifest>" + b2 + "</c2pa:manifest>'>]><svg><metadata>&m;&m;"), 2},
      {"svg, an entity referred to once", AssetFormat::Svg,
       text_of("<!DOCTYPE svg [<!ENTITY m '<c2pa:manifest>" + b2 + "</c2pa:manifest>'>]><svg><metadata>&m;"), 1},
      // What nothing refers to never reaches the document.
      {"svg, an entity never referred to", AssetFormat::Svg,
       text_of("<!DOCTYPE svg [<!ENTITY m '<c2pa:manifest>" + b2 + "</c2pa:manifest>'>]><svg><metadata>"), 0},
      {"svg, an entity never referred to beside a store of the file", AssetFormat::Svg,
       text_of("<!DOCTYPE svg [<!ENTITY m '<c2pa:manifest>" + b2 + "</c2pa:manifest>'>]>" + svg_meta), 1},
      {"svg, an entity referred to once beside a store of the file", AssetFormat::Svg,
       text_of("<!DOCTYPE svg [<!ENTITY m '<c2pa:manifest>" + b2 + "</c2pa:manifest>'>]>" + svg_meta + "&m;"), 2},
      {"svg, the namespace in an entity", AssetFormat::Svg,
       text_of("<!DOCTYPE svg [<!ENTITY ns " + c2pa_ns + ">]>" + svg_meta + "<c:manifest xmlns:c='&ns;'>" + b2 +
               "</c:manifest>"),
       2},
      {"svg, a text split by a comment", AssetFormat::Svg,
       text_of(svg_meta + "<c2pa:manifest>" + b2.substr(0, 8) + "<!---->" + b2.substr(8) + "</c2pa:manifest>"), 2},
      {"svg, a text written with references", AssetFormat::Svg,
       text_of(svg_meta + "<c2pa:manifest>&#" + std::to_string(int(b2[0])) + ";" + b2.substr(1) + "</c2pa:manifest>"),
       2},
      {"svg, a text in a CDATA section", AssetFormat::Svg,
       text_of(svg_meta + "<c2pa:manifest><![CDATA[" + b2 + "]]></c2pa:manifest>"), 2},
      {"svg, entities in entities", AssetFormat::Svg,
       text_of("<!DOCTYPE svg [<!ENTITY a '" + b2.substr(0, 8) + "'><!ENTITY b '&a;" + b2.substr(8) + "'>]>" +
               svg_meta + "<c2pa:manifest>&b;</c2pa:manifest>"),
       2},
      {"svg, a manifest element that holds elements", AssetFormat::Svg,
       text_of(svg_meta + "<c2pa:manifest><g/></c2pa:manifest>"), 2},
      {"svg, a manifest element the text ends in", AssetFormat::Svg, text_of(svg_meta + "<c2pa:manifest>" + b2), 2},
      {"mp3, two current frames", AssetFormat::Id3,
       id3_tag({geob_current, id3_frame("GEOB", geob("application/c2pa", s2), 3)}), 2},
      {"mp3, a legacy frame before a current one", AssetFormat::Id3, id3_tag({geob_legacy, geob_current}), 2},
      {"mp3, a legacy frame after a current one", AssetFormat::Id3, id3_tag({geob_current, geob_legacy}), 2},
      {"mp3, two legacy frames", AssetFormat::Id3, id3_tag({geob_legacy, geob_legacy}), 2},
      {"flac, a current frame and a block", AssetFormat::Flac, cat({id3_tag({geob_current}), flac}), 2},
      {"flac, a legacy frame and a block", AssetFormat::Flac, cat({id3_tag({geob_legacy}), flac}), 2},
      {"flac, a legacy frame and a block of other bytes", AssetFormat::Flac,
       cat({id3_tag({geob_legacy}), flac_magic, flac_block(2, app("c2pa", junk), true)}), 1},
      {"font, two tables", AssetFormat::Font, sfnt({{"C2PA", s1}, {"C2PA", structured_c2pa("", s2)}}), 2},
      {"font, two records over one table", AssetFormat::Font, same_table, 1},
      {"jpeg xl, two and another JUMBF box", AssetFormat::Jxl, cat({sig, s1, other_jumbf, s2}), 2},
      {"text, two wrappers", AssetFormat::TextUnstructured,
       cat({text_of("a"), text_wrapper(s1), text_of("b"), text_wrapper(s2)}), 2},
      {"text, a wrapper of other bytes", AssetFormat::TextUnstructured, cat({text_wrapper(junk), text_wrapper(s2)}), 1},
      {"html, two scripts", AssetFormat::TextHtml, text_of("<html>" + script1 + script2 + "</html>"), 2},
      {"html, a script and a link", AssetFormat::TextHtml,
       text_of("<html>" + script1 + "<link rel=\"c2pa-manifest\" href=\"https://x.example\"></html>"), 2},
      {"html, a link before a script", AssetFormat::TextHtml,
       text_of("<link rel='alternate c2pa-manifest' href=m.c2pa>" + script1), 2},
      {"html, a link alone", AssetFormat::TextHtml, text_of("<link rel=c2pa-manifest href=m.c2pa>"), 0},
      {"html, a script in capitals", AssetFormat::TextHtml,
       text_of(script1 + "<SCRIPT TYPE=\"application/c2pa\">" + b2 + "</SCRIPT>"), 2},
      {"html, single quotes and another attribute first", AssetFormat::TextHtml,
       text_of(script1 + "<script async type='application/c2pa'>" + b2 + "</script>"), 2},
      {"html, a script nothing closes", AssetFormat::TextHtml,
       text_of(script1 + "<script type=\"application/c2pa\">" + b2), 2},
      {"html, a quoted > that a text search ends the tag at", AssetFormat::TextHtml,
       text_of("<script type=\"application/c2pa\" data-x=\">" + b1 + "</script>\">" + b2 + "</script>"), 2},
      {"html, a script of another type", AssetFormat::TextHtml,
       text_of(script1 + "<script type=\"text/plain\">" + b2 + "</script>"), 1},
      // Markup a reader of tags alone takes for a tag that swallows the next script; that script is bare, so
      // no text search for the type finds it.
      {"html, a script after a fake tag in a comment", AssetFormat::TextHtml,
       text_of(script1 + "<!-- <script type=\"application/c2pa\"> --><SCRIPT TYPE=application/c2pa>" + b2 +
               "</SCRIPT>"),
       2},
      {"html, a script after a fake tag in a style", AssetFormat::TextHtml,
       text_of(script1 + "<style>/* <script type=\"application/c2pa\"> */</style><SCRIPT TYPE=application/c2pa>" + b2 +
               "</SCRIPT>"),
       2},
      {"html, a script after a fake tag in a title", AssetFormat::TextHtml,
       text_of(script1 + "<title><script type=\"application/c2pa\"></title><SCRIPT TYPE=application/c2pa>" + b2 +
               "</SCRIPT>"),
       2},
      {"html, a script after a fake tag in a textarea", AssetFormat::TextHtml,
       text_of("<body>" + script1 +
               "<textarea><script type=\"application/c2pa\"></textarea>"
               "<SCRIPT TYPE=application/c2pa>" +
               b2 + "</SCRIPT>"),
       2},
      {"html, a script after a fake tag in a string", AssetFormat::TextHtml,
       text_of(script1 + "<script>s='<script type=\"text/plain\" data-x=\"';</script><SCRIPT TYPE=application/c2pa>" +
               b2 + "</SCRIPT><script>t='\">';</script>"),
       2},
      {"html, a type written with a numeric reference", AssetFormat::TextHtml,
       text_of(script1 + "<script type=\"application&#47;c2pa\">" + b2 + "</script>"), 2},
      {"html, a type written with a named reference", AssetFormat::TextHtml,
       text_of(script1 + "<script type='application&sol;c2pa'>" + b2 + "</script>"), 2},
      {"html, a script in foreign content", AssetFormat::TextHtml,
       text_of(script1 + "<svg><script type='application/c2pa'>" + b2 + "</script></svg>"), 2},
      {"html, a script in a template", AssetFormat::TextHtml,
       text_of(script1 + "<template><script type='application/c2pa'>" + b2 + "</script></template>"), 2},
      {"html, a script's text in a textarea", AssetFormat::TextHtml,
       text_of("<body>" + script1 + "<textarea><SCRIPT TYPE=application/c2pa>" + b2 + "</SCRIPT></textarea>"), 1},
      {"bare store", AssetFormat::C2paStore, s1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(count_manifest_stores_for_format(c.format, span(c.asset)), c.stores);
    auto extracted = extract_store_for_format(c.format, span(c.asset));
    ASSERT_TRUE(extracted.ok()) << extracted.error().display();
    // The count is given by the extraction as well and has to equal the separate one, because
    // callers may use either to notice a second store.
    EXPECT_EQ(extracted.value().stores, c.stores);
    // With two stores there is no rule that every reader shares for choosing, so the result names
    // the number and withholds them all.
    if (c.stores >= 2) { EXPECT_FALSE(extracted.value().store.has_value()) << "none is read"; }
  }
}

// ---- searches over crafted text ----

namespace {

// Repeats whole pieces until the length is reached, so the result may exceed it by less than one
// piece and never ends inside one.
std::string repeated(std::string_view piece, std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += piece;
  return out;
}

// Prefixes declared on the root, then empty elements under each: a look-up that walks the declarations costs
// the square of the text.
std::string manifest_prefixes(std::size_t bytes) {
  std::string out = "<svg";
  std::size_t k = 0;
  // The declarations fill half of the text and the elements the other half, so both numbers grow
  // with the size. The size has to be large enough for one declaration, because k is the divisor
  // in the second loop.
  for (; out.size() < bytes / 2; ++k) out += " xmlns:p" + std::to_string(k) + "=\"http://c2pa.org/manifest\"";
  out += ">";
  for (std::size_t i = 0; out.size() < bytes; ++i) out += "<p" + std::to_string(i % k) + ":manifest/>";
  return out;
}

std::string terms_prefixes(std::size_t bytes) {
  std::string out = "<x ";
  for (std::size_t k = 0; out.size() < bytes; ++k)
    out += "xmlns:p" + std::to_string(k) + "=\"http://purl.org/dc/terms/\" ";
  // The one use of a prefix comes after all the declarations and names an address that is not
  // http, so the search has to go through them and still ends with nothing.
  return out + "p0:provenance=\"urn:x\"/>";
}

}  // namespace

// Openings that never close, or many declarations: a reader that searches the
// rest of the text again for each works for hours at this size instead of
// milliseconds.
TEST(TextScans, CraftedTextCostsTimeLinearInItsSize) {
  // Four MiB is large enough for a quadratic search to be noticed. No clock is read here: such a
  // reader shows itself by a test that does not finish.
  constexpr std::size_t kBytes = 4 << 20;
  struct Case {
    const char* name;
    AssetFormat format;
    std::string text;
    std::string_view error = {};  // of the extraction
  };
  const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\"><metadata>";
  // None of the texts holds a store that can be read. A row with an error is refused as a
  // document; a row without one is read to its end and yields nothing.
  const Case cases[] = {
      // The first script's text runs to the end: nothing nests.
      {"html, scripts never closed", AssetFormat::TextHtml,
       "<html>" + repeated("<script type=\"application/c2pa\">", kBytes)},
      {"svg, empty elements opened again and again", AssetFormat::Svg, svg + repeated("<c2pa:manifest", kBytes) + "/>",
       "not a valid Svg asset: SVG is not well-formed XML"},
      {"xmp, provenance tags never ended", AssetFormat::Svg, svg + repeated("<dcterms:provenance ", kBytes),
       "not a valid Svg asset: SVG is not well-formed XML"},
      {"xmp, provenance elements never closed", AssetFormat::Svg, svg + repeated("<dcterms:provenance>", kBytes),
       "not a valid Svg asset: SVG elements nest too deeply"},
      {"xmp, declarations without a value", AssetFormat::Svg, svg + repeated("xmlns:", kBytes) + "="},
      {"xmp, many prefixes for the terms namespace", AssetFormat::Svg, svg + terms_prefixes(kBytes)},
      {"svg, many prefixes for the manifest namespace", AssetFormat::Svg, manifest_prefixes(kBytes)},
      {"svg, end tags that close nothing", AssetFormat::Svg, svg + repeated("<g>", 1000) + repeated("</x>", kBytes),
       "not a valid Svg asset: SVG element nesting is malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes asset = as_bytes(c.text);
    // The count is 0 even where extraction reports an error, because the text is refused as a
    // whole and no store has been seen in it.
    EXPECT_EQ(count_manifest_stores_for_format(c.format, asset), 0u);
    auto extracted = extract_store_for_format(c.format, asset);
    if (!c.error.empty()) {
      EXPECT_EQ(extracted.error().display(), c.error);
    } else {
      ASSERT_TRUE(extracted.ok()) << extracted.error().display();
      EXPECT_FALSE(extracted.value().store.has_value());
    }
    auto remote = remote_manifest_uri_for_format(c.format, asset);
    // The look-up of a remote address succeeds with no result where the extraction failed, so a
    // broken document does not turn into an error here.
    ASSERT_TRUE(remote.ok());
    EXPECT_FALSE(remote.value().has_value());
  }
}

// ---- the work of reading HTML ----

namespace {

// Counts repetitions where the helper above counts bytes. The tests on nesting need it because the
// depth is what they set.
std::string times(std::string_view piece, std::size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Puts a running number into each piece, so that no two names or values are equal and a parser
// cannot get by with comparing them to the last one.
std::string numbered(std::string_view before, std::string_view after, std::size_t bytes) {
  std::string out;
  for (std::size_t i = 0; out.size() < bytes; ++i) out.append(before).append(std::to_string(i)).append(after);
  return out;
}

// A page whose store comes first, so that what follows it is all the parser must get through.
std::string page_with_store(std::string_view markup) {
  const Buf store = manifest_store("urn:uuid:page");
  return "<!DOCTYPE html><html><head><script type=\"application/c2pa\">" + base64::encode(span(store)) +
         "</script></head><body>" + std::string(markup);
}

// Checks that the store is returned unchanged and that there is one carrier. The ASSERT macros
// leave this function and not the calling loop, so the remaining cases still run after a failure.
void expect_page_read(const std::string& page) {
  auto extracted = extract_store_for_format(AssetFormat::TextHtml, as_bytes(page));
  ASSERT_TRUE(extracted.ok()) << extracted.error().display();
  ASSERT_TRUE(extracted.value().store.has_value());
  EXPECT_EQ(*extracted.value().store, manifest_store("urn:uuid:page"));
  auto ranges = carrier_ranges_for_format(AssetFormat::TextHtml, as_bytes(page));
  ASSERT_TRUE(ranges.ok());
  EXPECT_EQ(ranges.value().size(), 1u);
}

}  // namespace

// Markup as pages write it, much of it ended by what follows rather than by end tags, and pages that nest
// deeply or leave thousands of elements open: each is read whole.
TEST(HtmlMarkupWork, OrdinaryMarkupIsRead) {
  constexpr std::size_t kBytes = 2 << 20;
  struct Case {
    const char* name;
    std::string markup;
  };
  // The long rows repeat a small group to 2 MiB, with the elements of a group closed or ended by
  // its successor. The rows with a count instead leave or nest thousands of elements once.
  // Together they mark what a limit on the work has to let through; a stricter limit fails here
  // first.
  const Case cases[] = {
      {"paragraphs the next one ends", repeated("<p>text <b>bold</b> <a href=x>link</a>", kBytes)},
      {"list items and definitions without end tags",
       repeated("<ul><li>a<li>b<li><ol><li>c</ol></ul><dl><dt>t<dd>d</dl>", kBytes)},
      {"cells and rows without end tags", repeated("<table><tr><td>1<td>2<tr><th>3<td>4</table>", kBytes)},
      {"tables in cells", repeated("<table><tr><td><table><tr><td>x</table></table>", kBytes)},
      {"formatting that overlaps a block", repeated("<p><b>bold<p>still bold</b> plain", kBytes)},
      {"formatting ended by the paragraph", repeated("<p><b><i>x</p>", kBytes)},
      {"inline svg with self-closed elements", repeated("<svg><g><path d='M0'/><rect/></g><circle/></svg>", kBytes)},
      {"svg left by an html element", repeated("<svg><g><path d='M0'/><p>out</p>", kBytes)},
      {"forms and options",
       repeated("<form><select><option>a<option>b<optgroup><option>c</select><input></form>", kBytes)},
      {"a script whose strings hold markup", repeated("<script>var s = '<div><span>' + '<p>';</script><div>x</div>", kBytes)},
      {"a comment that holds markup", repeated("<!-- <div><div><div> --><div>x</div>", kBytes)},
      {"headings that end each other", repeated("<h1>a<h2>b</h2><h3>c", kBytes)},
      {"a balanced tree 40 deep", repeated(times("<div>", 40) + "<span>x</span>" + times("</div>", 40), kBytes)},
      {"a paragraph and a table", repeated("<p>a paragraph and a table<table><tr><td>x</table>", kBytes)},
      {"a table of 3000 rows without optional end tags", "<table>" + times("<tr><td>cell<td>cell<td>x", 3000)},
      {"2500 divs never closed, with content", times("<div>some text ", 2500)},
      {"3000 fonts never closed", times("<font face=Arial size=2>text ", 3000)},
      {"3000 nested divs", times("<div>", 3000) + "x" + times("</div>", 3000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_page_read(page_with_store(c.markup));
  }
}

// Shapes that make the tree builder look through a stack or a list that grows with the text, or compare
// attributes that grow with it: each is refused.
TEST(HtmlMarkupWork, MarkupThatCostsTheSquareOfItsSizeIsRefused) {
  constexpr std::size_t kBytes = 2 << 20;
  struct Case {
    const char* name;
    std::string page;
  };
  // Each row makes one list in the parser long and then has it searched over and over: the open
  // elements, the formatting elements to be reopened, or the attributes of a tag. Three thousand
  // open elements pass in the test above; it is the 2 MiB of tags that each look through them
  // which make the difference. Some rows first use a construct that changes how the rest is read,
  // so that a limit that misjudges the parser's state is noticed.
  const Case cases[] = {
      {"elements never closed", repeated("<div>", kBytes)},
      {"unknown elements never closed", repeated("<x-y>", kBytes)},
      {"formatting elements never closed", repeated("<b>", kBytes)},
      {"formatting elements each unlike the last", numbered("<b id=", ">", kBytes)},
      {"one tag of many attributes", "<a" + numbered(" x", "", kBytes) + ">"},
      {"attributes merged into html", numbered("<html a", ">", kBytes)},
      {"markers between formatting elements", repeated("<b x=1><object>", kBytes)},
      {"tables nested in cells", repeated("<table><td>", kBytes)},
      {"svg elements never closed", "<svg>" + repeated("<g>", kBytes)},
      {"end tags that close nothing under deep svg", "<svg>" + times("<g>", 3000) + repeated("</x>", kBytes)},
      {"paragraph ends that close nothing under deep nesting", times("<div>", 3000) + repeated("</p>", kBytes)},
      {"misnested formatting over a deep stack", times("<b>", 2000) + repeated("<div>x</b>", kBytes)},
      {"a formatting element of many attributes reopened in every paragraph",
       "<p><b" + numbered(" x", "", 40000) + "></p>" + repeated("<p>t</p>", kBytes)},
      {"formatting reopened in every paragraph",
       "<p>" + numbered("<b x=", ">", 40000) + "</p>" + repeated("<p>t</p>", kBytes)},
      {"text under a formatting element deep in the stack", "<b>" + times("<div>", 3000) + repeated("x<!---->", kBytes)},
      {"misnested formatting of many attributes", "<b" + numbered(" x", "", 40000) + ">" + repeated("<p>x</b>", kBytes)},
      {"attribute names made up on every tag", numbered("<p a", ">", kBytes)},
      {"text moved out of a table, between comments left in it", "<table>" + repeated("x<!---->", kBytes)},
      {"text moved out of a row, between comments left in it", "<table><tr>" + repeated("x<!---->", kBytes)},
      {"markup after a cell end tag outside a table, in foreign content",
       "<td><math></td><noembed>" + times("<div>", 3000) + repeated("</p>", kBytes)},
      {"markup after a script end tag in the script's escaped text",
       "<script><!--<script></script><plaintext></script>" + times("<div>", 3000) + repeated("</p>", kBytes)},
      {"a paragraph a table ended", "<!DOCTYPE html PUBLIC \"-//W3C//DTD HTML 4.01//EN\"><p><table></table>" +
                                        times("<span>", 3000) + "<p></p>" + repeated("</p>", kBytes)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto extracted = extract_store_for_format(AssetFormat::TextHtml, as_bytes(c.page));
    // The refusal has to be an error. A result without a store would say that the page has no
    // manifest, though the rest of it was not read.
    ASSERT_FALSE(extracted.ok());
    EXPECT_EQ(extracted.error().display(),
              "not a valid TextHtml asset: HTML holds more markup than the verifier reads");
  }
  // Where the tree builder reads the rest as text, the deep stack is never looked through.
  for (const std::string& page : {"<select><title></select>" + times("<div>", 3000) + repeated("</p>", kBytes),
                                  "<svg></br><style>" + times("<div>", 3000) + repeated("</p>", kBytes)}) {
    auto extracted = extract_store_for_format(AssetFormat::TextHtml, as_bytes(page));
    // The same deep nesting and stray end tags as in the refused rows are accepted here, so the
    // limit follows the work that is done and not the look of the text.
    ASSERT_TRUE(extracted.ok()) << extracted.error().display();
    EXPECT_FALSE(extracted.value().store.has_value());
  }
}

// Foreign content in tables, CDATA, templates and selects: shapes that failed assertions in another tree
// builder, which ended the process. Each is read as a page, with the store placed after it still found.
TEST(HtmlMarkupWork, ForeignContentInTablesIsRead) {
  const Buf store = manifest_store("urn:uuid:page");
  const std::string script = "<script type=\"application/c2pa\">" + base64::encode(span(store)) + "</script>";
  for (std::string_view shape : {"<table><svg><title><![CDATA[>]]>2",
                                 "<table><svg><select/e><title><template></template><table>",
                                 "<table><math><mi><select><template><tr></template></select></math>",
                                 "<template><table><svg><desc><![CDATA[x]]></desc></svg><td>",
                                 "<select><table><svg><foreignObject><template><select><option>"}) {
    SCOPED_TRACE(shape);
    // Each shape is read twice: alone, where reading without an error is all that is asked, and
    // after a script with the store, which must then be found in spite of what follows.
    for (const std::string& page : {std::string(shape), script + std::string(shape)}) {
      auto extracted = extract_store_for_format(AssetFormat::TextHtml, as_bytes(page));
      ASSERT_TRUE(extracted.ok()) << extracted.error().display();
      // The two pages are told apart by how they begin, so a shape added to the list must not
      // begin with a script tag itself.
      if (page.starts_with("<script")) {
        ASSERT_TRUE(extracted.value().store.has_value());
        EXPECT_EQ(*extracted.value().store, store);
      }
    }
  }
}

/*
 * Reads an Ogg file page by page, checks each page's header, checksum and place in its logical
 * stream, and picks out the streams whose single packet starts with the C2PA prefix. Extraction,
 * carrier ranges, the box map and the store count all start from that one scan, so a single bad
 * page fails them all, the count by returning zero. Streams may be interleaved, so the state of
 * each is kept by serial number until the last page is read.
 */
#include "formats/ogg.hpp"
#include "formats/container.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "formats/util.hpp"

namespace quillmar::formats {

namespace {

constexpr std::array<std::uint8_t, 4> kCapture = {'O', 'g', 'g', 'S'};
constexpr std::uint8_t kContinued = 0x01;
constexpr std::uint8_t kBeginning = 0x02;
constexpr std::uint8_t kEnd = 0x04;
// The checksum follows the capture pattern (4), version (1), flags (1), granule position (8),
// serial (4) and sequence (4): 22 bytes.
constexpr std::uint64_t kChecksumOffset = 22;

constexpr std::string_view kEmpty = "empty Ogg stream";
constexpr std::string_view kBadHeader = "invalid Ogg page header";
constexpr std::string_view kBadFlags = "invalid Ogg page flags";
constexpr std::string_view kNoLacing = "Ogg page has no lacing values";
constexpr std::string_view kChecksum = "Ogg page checksum mismatch";
constexpr std::string_view kWrapped = "Ogg page sequence number wrapped";
constexpr std::string_view kGap = "non-contiguous Ogg page sequence";
constexpr std::string_view kAfterEnd = "Ogg page follows end-of-stream";
constexpr std::string_view kLateBeginning = "later Ogg page has beginning-of-stream flag";
constexpr std::string_view kContinuation = "Ogg packet continuation flag mismatch";
constexpr std::string_view kBadFirst = "invalid first page for Ogg logical stream";
constexpr std::string_view kUnterminated = "Ogg stream ends without a packet terminator";
constexpr std::string_view kNoEnd = "Ogg logical stream has no end-of-stream page";
constexpr std::string_view kMaterialFollows = "material follows Ogg C2PA packet";

// Entry i is what the byte i leaves after its eight bits are shifted out at the top. For i = 1 the
// set bit reaches the top after seven shifts, and the eighth gives 0x04C11DB7.
constexpr std::array<std::uint32_t, 256> make_crc_table() {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t r = i << 24;
    for (int k = 0; k < 8; ++k) r = (r & 0x80000000u) != 0 ? (r << 1) ^ 0x04C11DB7u : r << 1;
    t[i] = r;
  }
  return t;
}
constexpr std::array<std::uint32_t, 256> kCrcTable = make_crc_table();

FormatError invalid(std::string_view msg) { return FormatError::invalid_asset(AssetFormat::Ogg, msg); }
FormatError eof() { return FormatError::unexpected_eof(AssetFormat::Ogg); }

// What must be remembered of one logical stream between its pages, which may have pages of other
// streams between them.
struct Stream {
  std::uint32_t serial = 0;
  // The first packet's bytes, kept only while they can still be the C2PA prefix.
  std::vector<std::uint8_t> first;
  bool first_complete = false;
  bool c2pa_candidate = true;
  std::uint32_t last_sequence = 0;
  std::uint64_t packets = 0;
  bool open = false;  // the last page ended inside a packet
  bool ended = false;
};

bool starts_with_prefix(const std::vector<std::uint8_t>& b) {
  return b.size() >= kOggC2paPrefix.size() && std::equal(kOggC2paPrefix.begin(), kOggC2paPrefix.end(), b.begin());
}

// Compares as much of the prefix as has arrived, since a packet may come in several segments. The
// first mismatch rules the stream out for good, so ordinary media packets are not collected.
void take_first_packet_bytes(Stream& s, Bytes segment) {
  if (!s.c2pa_candidate) return;
  s.first.insert(s.first.end(), segment.begin(), segment.end());
  const std::size_t n = std::min(s.first.size(), kOggC2paPrefix.size());
  if (!std::equal(s.first.begin(), s.first.begin() + static_cast<std::ptrdiff_t>(n), kOggC2paPrefix.begin())) {
    s.c2pa_candidate = false;
    s.first = {};
  }
}

}  // namespace

// The result can be passed back in as crc to go on over the next piece, which is how a page is
// summed without copying it together.
std::uint32_t ogg_crc32(Bytes data, std::uint32_t crc) {
  for (std::uint8_t b : data) crc = (crc << 8) ^ kCrcTable[((crc >> 24) ^ b) & 0xFFu];
  return crc;
}

Result<OggScan, FormatError> read_ogg_pages(Bytes asset) {
  if (asset.empty()) return make_err(invalid(kEmpty));
  OggScan scan;
  std::vector<Stream> streams;  // order of first page
  std::map<std::uint32_t, std::size_t> by_serial;
  ByteReader r(asset);
  while (!r.empty()) {
    const std::uint64_t start = r.position();
    Bytes header;
    if (!r.read_bytes(kOggPageHeaderSize, header)) return make_err(eof());
    ByteReader h(header);
    std::uint8_t version = 0, flags = 0, segments = 0;
    std::uint64_t granule = 0;
    std::uint32_t serial = 0, sequence = 0, stored_crc = 0;
    (void)(h.skip(4) && h.read_u8(version) && h.read_u8(flags) && h.read_u64le(granule) && h.read_u32le(serial) &&
           h.read_u32le(sequence) && h.read_u32le(stored_crc) && h.read_u8(segments));
    // The reads above cannot run short, because the header slice has the full fixed size; its
    // contents are judged only from here on.
    if (!ByteReader(header).starts_with(kCapture) || version != 0) return make_err(invalid(kBadHeader));
    if (flags > 7) return make_err(invalid(kBadFlags));
    if (segments == 0) return make_err(invalid(kNoLacing));
    Bytes lacing, body;
    if (!r.read_bytes(segments, lacing)) return make_err(eof());
    std::uint64_t body_len = 0;
    // At most 255 values of 255 each, so a body is never longer than 65,025 bytes.
    for (std::uint8_t v : lacing) body_len += v;
    if (!r.read_bytes(body_len, body)) return make_err(eof());

    constexpr std::array<std::uint8_t, 4> kZero{};
    // The checksum is computed as if its own four bytes were zero, so zeros are fed in their
    // place.
    std::uint32_t crc = ogg_crc32(header.first(kChecksumOffset));
    crc = ogg_crc32(kZero, crc);
    crc = ogg_crc32(header.subspan(kChecksumOffset + 4), crc);
    crc = ogg_crc32(lacing, crc);
    crc = ogg_crc32(body, crc);
    if (crc != stored_crc) return make_err(invalid(kChecksum));

    // The index is taken before the stream is appended, so it is the place the new entry gets.
    auto [it, fresh] = by_serial.try_emplace(serial, streams.size());
    if (fresh) {
      streams.emplace_back();
      streams.back().serial = serial;
    }
    // The reference is taken after the append, which may move the vector's elements.
    Stream& s = streams[it->second];
    const bool continued = (flags & kContinued) != 0;
    if (!fresh) {
      // This must come before the next test: adding 1 to the highest number gives 0, and a page
      // numbered 0 would pass as the successor.
      if (s.last_sequence == 0xFFFFFFFFu) return make_err(invalid(kWrapped));
      if (sequence != s.last_sequence + 1) return make_err(invalid(kGap));
      if (s.ended) return make_err(invalid(kAfterEnd));
      if ((flags & kBeginning) != 0) return make_err(invalid(kLateBeginning));
      // A page must say it continues a packet exactly when the stream's previous page ended inside
      // one.
      if (continued != s.open) return make_err(invalid(kContinuation));
    } else if ((flags & (kContinued | kBeginning)) != kBeginning || sequence != 0) {
      return make_err(invalid(kBadFirst));
    }

    ByteReader b(body);
    for (std::uint8_t v : lacing) {
      Bytes segment;
      (void)b.read_bytes(v, segment);
      if (!s.first_complete) take_first_packet_bytes(s, segment);
      // A segment of 255 bytes means the packet goes on; a shorter one, even an empty one, ends
      // it. A packet of 510 bytes therefore has the lacing values 255, 255, 0.
      if (v != 255) {
        ++s.packets;
        s.first_complete = true;
      }
    }
    s.open = lacing.back() == 255;
    if ((flags & kEnd) != 0) {
      // The last page may not leave a packet unfinished.
      if (s.open) return make_err(invalid(kUnterminated));
      s.ended = true;
    }
    s.last_sequence = sequence;
    scan.pages.push_back({start, r.position(), serial});
  }

  for (Stream& s : streams) {
    // Checked only after all pages are read, since any later page could still have ended the
    // stream.
    if (!s.ended) return make_err(invalid(kNoEnd));
    // A candidate may have a first packet shorter than the prefix that merely agrees with its
    // beginning, so the full prefix is tested as well.
    if (!s.c2pa_candidate || !starts_with_prefix(s.first)) continue;
    // The store must be the stream's only packet; any further one refuses the whole file.
    if (s.packets != 1) return make_err(invalid(kMaterialFollows));
    s.first.erase(s.first.begin(), s.first.begin() + static_cast<std::ptrdiff_t>(kOggC2paPrefix.size()));
    scan.c2pa.push_back(OggC2paStream{s.serial, std::move(s.first)});
  }
  return scan;
}

namespace {

std::set<std::uint32_t> c2pa_serials(const OggScan& scan) {
  std::set<std::uint32_t> out;
  for (const auto& c : scan.c2pa) out.insert(c.serial);
  return out;
}

}  // namespace

Result<std::optional<std::vector<std::uint8_t>>, FormatError> ogg_extract_manifest(Bytes asset) {
  using Out = std::optional<std::vector<std::uint8_t>>;
  QM_TRY_ASSIGN(OggScan scan, read_ogg_pages(asset));
  if (scan.c2pa.empty()) return Out{};
  return Out{store_in_carrier(scan.c2pa.front().payload)};
}

// A C2PA stream whose packet holds neither a store nor padding is no carrier: an exclusion over it hides data.
Result<std::vector<CarrierRange>, FormatError> ogg_carrier_ranges(Bytes asset) {
  QM_TRY_ASSIGN(OggScan scan, read_ogg_pages(asset));
  // Erased before the serials are collected, so that the pages of these streams give no range.
  std::erase_if(scan.c2pa, [](const OggC2paStream& c) { return !holds_store_or_padding(c.payload); });
  const auto c2pa = c2pa_serials(scan);
  std::vector<CarrierRange> out;
  // Each page is a range of its own, even where two pages touch.
  for (const OggPage& p : scan.pages)
    if (c2pa.contains(p.serial)) out.push_back({p.start, p.end - p.start});
  return out;
}

namespace {

Status<FormatError> ogg_box_map_into(Bytes asset, BoxMapBuilder& map) {
  QM_TRY_ASSIGN(OggScan scan, read_ogg_pages(asset));
  // Unlike the carrier ranges, the box map names a stream C2PA by its prefix alone, whatever the
  // payload holds.
  const auto c2pa = c2pa_serials(scan);
  std::map<std::uint32_t, std::uint64_t> by_serial;
  for (const OggPage& p : scan.pages) {
    // One entry per stream, placed by its first page, with one span per page: pages of serials 7,
    // 9, 7 give two entries, the first with two spans. The total before the push serves as the new
    // entry's index.
    auto [it, fresh] = by_serial.try_emplace(p.serial, map.total());
    if (fresh) map.push({c2pa.contains(p.serial) ? std::string("C2PA") : "Stream-" + std::to_string(p.serial), {}});
    // An entry that the builder did not keep comes back null, and its spans are skipped.
    if (BoxMapEntry* e = map.kept(it->second)) e->spans.emplace_back(p.start, p.end);
  }
  return kOk;
}

}  // namespace

Result<std::vector<BoxMapEntry>, FormatError> ogg_box_map(Bytes asset) {
  return whole_box_map<ogg_box_map_into>(asset);
}

std::size_t ogg_count_stores(Bytes asset) {
  auto scan = read_ogg_pages(asset);
  if (!scan) return 0;
  // Streams with the prefix but no manifest store in the payload are left out of the count.
  return static_cast<std::size_t>(
      std::count_if(scan.value().c2pa.begin(), scan.value().c2pa.end(),
                    [](const OggC2paStream& c) { return holds_manifest_store(c.payload); }));
}

// ---- the Ogg descriptor ----

namespace {

constexpr ContainerMime kOggMimes[] = {
    {"audio/ogg", AssetFormat::Ogg, "Ogg"},
};

std::optional<std::string_view> ogg_sniff(Bytes a) {
  if (bytes_are(a, 0, "OggS")) return "audio/ogg";
  return std::nullopt;
}

}  // namespace

constinit const ContainerDescriptor kOggContainer{
    .kind = AssetKind::Ogg,
    .name = "Ogg",
    .mimes = kOggMimes,
    .sniff = ogg_sniff,
    .extract = extract_with<ogg_extract_manifest>,
    .carriers = carriers_with<ogg_carrier_ranges>,
    .stores = stores_with<ogg_count_stores>,
    .box_map = ogg_box_map_into,
    .text_embedding = true,
};

}  // namespace quillmar::formats

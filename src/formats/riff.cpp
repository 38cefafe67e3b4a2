/*
 * Reads WAV, WebP and AVI files as RIFF chunks and finds the manifest store in a top-level C2PA
 * chunk. Extraction, carrier ranges and store counting share one flat walk that starts after the
 * 12-byte header and runs to the end of the bytes. The box map walks separately and more strictly:
 * it follows the declared size of each RIFF segment and accepts several in a row. No state is kept
 * between calls, so each one walks the bytes again. The descriptor at the end hands these
 * functions to the registry.
 */
#include "formats/riff.hpp"
#include "formats/container.hpp"

#include "formats/util.hpp"
#include "formats/xmp.hpp"

namespace quillmar::formats {

namespace {

constexpr std::string_view kMissingHeader = "missing RIFF header";
constexpr std::string_view kShortList = "LIST chunk shorter than its list type identifier";
constexpr std::string_view kNotWhole = "RIFF chunk content does not divide into whole sub-chunks";

// For a chunk at 12 with size 5, the data spans 20 to 25, data_end is 25 and end is 26 with the
// pad byte.
struct Chunk {
  std::uint64_t start = 0;
  std::uint64_t data_end = 0;
  std::uint64_t end = 0;  // the pad byte included when counted
  Bytes id;
  Bytes data;
};

FormatError eof() { return FormatError::unexpected_eof(AssetFormat::Riff); }

bool is(Bytes b, std::string_view four) { return ByteReader(b).starts_with(as_bytes(four)); }

// The chunk at `at` inside [.., limit); its data must end within the limit.
Result<Chunk, FormatError> chunk_at(Bytes a, std::uint64_t at, std::uint64_t limit) {
  // Cutting the reader at limit makes a read past it fail even where the asset goes on. The slice
  // starts at offset 0, so positions stay absolute. limit must not exceed the asset size.
  ByteReader r(a.first(static_cast<std::size_t>(limit)));
  Chunk c;
  c.start = at;
  std::uint32_t size = 0;
  if (!r.seek(at) || !r.read_bytes(4, c.id) || !r.read_u32le(size) || !r.read_bytes(size, c.data))
    return make_err(eof());
  c.data_end = r.position();
  // An odd size is followed by a pad byte that the size field leaves out. When the data already
  // reaches limit no pad is counted, so end never passes limit and the callers' unsigned
  // subtractions cannot wrap.
  c.end = c.data_end + ((size & 1) != 0 && c.data_end != limit ? 1 : 0);
  return c;
}

// The size in the RIFF header is not consulted, and LIST chunks are not descended into. One
// truncated chunk fails the whole walk, even when a C2PA chunk came before it.
Result<std::vector<Chunk>, FormatError> top_chunks(Bytes a) {
  if (a.size() < 12 || !is(a, "RIFF")) return make_err(FormatError::invalid_asset(AssetFormat::Riff, kMissingHeader));
  std::vector<Chunk> out;
  // The 12-byte header plus one 8-byte chunk header needs 20 bytes, so a shorter file has no
  // chunks but is still valid here.
  if (a.size() < 20) return out;
  std::uint64_t pos = 12;
  // A tail of 1 to 7 bytes cannot hold a chunk header and is ignored.
  while (a.size() - pos >= 8) {
    QM_TRY_ASSIGN(Chunk c, chunk_at(a, pos, a.size()));
    pos = c.end;
    out.push_back(c);
  }
  return out;
}

}  // namespace

Result<std::optional<std::vector<std::uint8_t>>, FormatError> riff_extract_manifest(Bytes asset) {
  using Out = std::optional<std::vector<std::uint8_t>>;
  QM_TRY_ASSIGN(auto chunks, top_chunks(asset));
  for (const auto& c : chunks)
    if (is(c.id, "C2PA")) return Out{store_in_carrier(c.data)};
  return Out{};
}

// A C2PA chunk that holds neither a store nor padding is no carrier: an exclusion over it hides data.
Result<std::vector<CarrierRange>, FormatError> riff_carrier_ranges(Bytes asset) {
  QM_TRY_ASSIGN(auto chunks, top_chunks(asset));
  std::vector<CarrierRange> out;
  for (const auto& c : chunks)
    if (is(c.id, "C2PA") && holds_store_or_padding(c.data)) out.push_back({c.start, c.end - c.start});
  return out;
}

std::size_t riff_count_stores(Bytes asset) {
  auto chunks = top_chunks(asset);
  // The walk's error is dropped here; extraction repeats the walk and reports it.
  if (!chunks) return 0;
  std::size_t n = 0;
  for (const auto& c : chunks.value())
    if (is(c.id, "C2PA") && holds_manifest_store(c.data)) ++n;
  return n;
}

namespace {

Status<FormatError> riff_box_map_into(Bytes asset, BoxMapBuilder& map) {
  if (asset.size() < 12 || !is(asset, "RIFF"))
    return make_err(FormatError::invalid_asset(AssetFormat::Riff, kMissingHeader));
  const std::uint64_t n = asset.size();
  std::uint64_t pos = 0;
  ByteReader r(asset);
  Bytes form;
  std::uint32_t size = 0;
  while (r.seek(pos) && r.starts_with(as_bytes("RIFF")) && r.skip(4) && r.read_u32le(size) && r.read_bytes(4, form)) {
    // Twelve bytes were just read at pos, so the subtraction cannot wrap. With n = 100 and pos =
    // 0, the largest size accepted is 92.
    if (size > n - pos - 8) return make_err(eof());
    const std::uint64_t end = pos + 8 + size;
    // The size covers the 4-byte form type, so a smaller value would put end before sub and wrap
    // the loop's subtraction.
    if (size < 4) return make_err(FormatError::invalid_asset(AssetFormat::Riff, kNotWhole));
    map.push(lossy_utf8(form), pos, pos + 12);
    std::uint64_t sub = pos + 12;
    while (end - sub >= 8) {
      // The limit is the segment's end, not the file's, so a sub-chunk cannot run into the next
      // segment.
      QM_TRY_ASSIGN(Chunk c, chunk_at(asset, sub, end));
      Bytes name = c.id;
      if (is(c.id, "LIST")) {
        if (c.data.size() < 4) return make_err(FormatError::invalid_asset(AssetFormat::Riff, kShortList));
        // A LIST is entered under its list type, and its contents stay one entry.
        name = c.data.first(4);
      }
      map.push(lossy_utf8(name), c.start, c.end);
      sub = c.end;
    }
    // Leftover bytes are an error here, unlike in top_chunks, since no entry would cover them.
    if (sub != end) return make_err(FormatError::invalid_asset(AssetFormat::Riff, kNotWhole));
    pos = end;
  }
  // Whatever follows the last segment becomes one entry, so the map reaches the end of the file.
  if (pos < n) map.push("c2pa.after", pos, n);
  return kOk;
}

}  // namespace

Result<std::vector<BoxMapEntry>, FormatError> riff_box_map(Bytes asset) {
  return whole_box_map<riff_box_map_into>(asset);
}

// ---- the Riff descriptor ----

namespace {

// The data of each top-level "XMP " chunk.
void riff_xmp_packets(Bytes asset, XmpPackets& packets) {
  if (asset.size() < 20 || !is(asset, "RIFF")) return;
  for (std::uint64_t pos = 12; packets.wants_more() && asset.size() - pos >= 8;) {
    auto c = chunk_at(asset, pos, asset.size());
    // Stops quietly at a broken chunk; packets offered before it still count, whereas top_chunks
    // would return none of them.
    if (!c) return;
    if (is(c->id, "XMP ")) packets.offer(c->data);
    pos = c->end;
  }
}

constexpr ContainerMime kRiffMimes[] = {
    {"audio/wav", AssetFormat::Riff, "WAV"},
    {"image/webp", AssetFormat::Riff, "WebP"},
    {"video/x-msvideo", AssetFormat::Riff, "AVI"},
};

// The form type names the kind; a form this verifier does not read names none.
std::optional<std::string_view> riff_sniff(Bytes a) {
  if (!bytes_are(a, 0, "RIFF")) return std::nullopt;
  if (bytes_are(a, 8, "WEBP")) return "image/webp";
  if (bytes_are(a, 8, "WAVE")) return "audio/wav";
  if (bytes_are(a, 8, "AVI ")) return "video/x-msvideo";
  return std::nullopt;
}

}  // namespace

// No remote hook is set, so the registry looks for a remote manifest in the XMP packets.
constinit const ContainerDescriptor kRiffContainer{
    .kind = AssetKind::Riff,
    .name = "Riff",
    .mimes = kRiffMimes,
    .sniff = riff_sniff,
    .xmp_packets = riff_xmp_packets,
    .extract = extract_with<riff_extract_manifest>,
    .carriers = carriers_with<riff_carrier_ranges>,
    .stores = stores_with<riff_count_stores>,
    .box_map = riff_box_map_into,
};

}  // namespace quillmar::formats

#include "formats/gif.hpp"
#include "formats/container.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "formats/util.hpp"
#include "formats/xmp.hpp"

namespace quillmar::formats {

namespace {

constexpr std::string_view kMissingSignature = "missing GIF signature";
constexpr std::string_view kUnexpectedBlock = "unexpected GIF block";
constexpr std::uint8_t kC2paAppHeader[11] = {'C', '2', 'P', 'A', '_', 'G', 'I', 'F', 0x01, 0x00, 0x00};
constexpr std::uint8_t kGif87a[] = {'G', 'I', 'F', '8', '7', 'a'};
constexpr std::uint8_t kGif89a[] = {'G', 'I', 'F', '8', '9', 'a'};

FormatError eof() { return FormatError::unexpected_eof(AssetFormat::Gif); }

// Past the header and the global colour table.
Result<std::uint64_t, FormatError> blocks_start(Bytes a) {
  ByteReader r(a);
  std::uint8_t packed = 0;
  // Signature, logical screen width and height, packed fields, background colour, aspect ratio.
  if ((!r.starts_with(kGif87a) && !r.starts_with(kGif89a)) || !r.skip(10) || !r.read_u8(packed) || !r.skip(2))
    return make_err(FormatError::invalid_asset(AssetFormat::Gif, kMissingSignature));
  if ((packed & 0x80) != 0 && !r.skip(3ull << ((packed & 0x07) + 1))) return make_err(eof());
  return r.position();
}

// Past the terminator of the sub-blocks at the reader; their data appended to `out` when given.
Result<std::uint64_t, FormatError> sub_blocks(ByteReader& r, std::vector<std::uint8_t>* out) {
  for (;;) {
    std::uint8_t len = 0;
    Bytes data;
    if (!r.read_u8(len)) return make_err(eof());
    if (len == 0) return r.position();
    if (!r.read_bytes(len, data)) return make_err(eof());
    if (out != nullptr) out->insert(out->end(), data.begin(), data.end());
  }
}

enum class Kind { Extension, C2pa, Application, Image, Trailer };

struct Block {
  Kind kind = Kind::Extension;
  std::uint8_t label = 0;
  std::uint64_t start = 0;
  std::uint64_t data = 0;  // image: the LZW code-size byte
  std::uint64_t end = 0;
};

// The block at `at`; the C2PA payload is collected when `payload` is given.
Result<Block, FormatError> block_at(Bytes a, std::uint64_t at, std::vector<std::uint8_t>* payload) {
  Block b;
  b.start = at;
  ByteReader r(a);
  std::uint8_t intro = 0;
  if (!r.seek(at) || !r.read_u8(intro)) return make_err(eof());
  if (intro == 0x3B) {
    b.kind = Kind::Trailer;
    b.end = r.position();
    return b;
  }
  if (intro == 0x21) {
    if (!r.read_u8(b.label)) return make_err(eof());
    if (b.label == 0xFF) {
      std::uint8_t hsize = 0;
      Bytes header;
      if (!r.read_u8(hsize) || !r.read_bytes(hsize, header)) return make_err(eof());
      const bool c2pa = header.size() == sizeof kC2paAppHeader && ByteReader(header).starts_with(kC2paAppHeader);
      b.kind = c2pa ? Kind::C2pa : Kind::Application;
      QM_TRY_ASSIGN(b.end, sub_blocks(r, c2pa ? payload : nullptr));
      return b;
    }
    b.kind = Kind::Extension;
    QM_TRY_ASSIGN(b.end, sub_blocks(r, nullptr));
    return b;
  }
  if (intro == 0x2C) {
    b.kind = Kind::Image;
    // Left, top, width and height, then the packed fields.
    std::uint8_t packed = 0;
    if (!r.skip(8) || !r.read_u8(packed)) return make_err(eof());
    if ((packed & 0x80) != 0 && !r.skip(3ull << ((packed & 0x07) + 1))) return make_err(eof());
    b.data = r.position();
    if (!r.skip(1)) return make_err(eof());
    QM_TRY_ASSIGN(b.end, sub_blocks(r, nullptr));
    return b;
  }
  return make_err(FormatError::invalid_asset(AssetFormat::Gif, kUnexpectedBlock));
}

std::string hex2(std::uint8_t v) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  return std::string{kHex[v >> 4], kHex[v & 15]};
}

}  // namespace

Result<std::vector<GifC2paBlock>, FormatError> gif_scan_blocks(Bytes asset) {
  QM_TRY_ASSIGN(std::uint64_t pos, blocks_start(asset));
  std::vector<GifC2paBlock> out;
  while (pos < asset.size()) {
    std::vector<std::uint8_t> payload;
    QM_TRY_ASSIGN(Block b, block_at(asset, pos, &payload));
    if (b.kind == Kind::Trailer) break;
    if (b.kind == Kind::C2pa) out.push_back({b.start, b.end, std::move(payload)});
    pos = b.end;
  }
  return out;
}

Result<std::optional<std::string_view>, FormatError> gif_check_manifest_placement(Bytes asset) {
  using Out = std::optional<std::string_view>;
  QM_TRY_ASSIGN(std::uint64_t pos, blocks_start(asset));
  while (pos < asset.size()) {
    QM_TRY_ASSIGN(Block b, block_at(asset, pos, nullptr));
    if (b.kind == Kind::Trailer) return Out{};
    if (b.kind == Kind::Image) {
      QM_TRY_ASSIGN(auto blocks, gif_scan_blocks(asset));
      for (const auto& c : blocks)
        if (c.start > b.start) return Out{kGifManifestAfterImage};
      return Out{};
    }
    pos = b.end;
  }
  return Out{};
}

namespace {

Status<FormatError> gif_box_map_into(Bytes asset, BoxMapBuilder& map) {
  QM_TRY_ASSIGN(std::uint64_t pos, blocks_start(asset));
  const std::uint64_t n = asset.size();
  if (pos >= n) return make_err(eof());
  map.push("GIF89a", 0, 6);
  map.push("LSD", 6, pos);
  while (pos < n) {
    QM_TRY_ASSIGN(Block b, block_at(asset, pos, nullptr));
    switch (b.kind) {
      case Kind::Trailer:
        map.push("3B", b.start, b.end);
        if (b.end < n) map.push("c2pa.after", b.end, n);
        return kOk;
      case Kind::Extension: map.push("21" + hex2(b.label), b.start, b.end); break;
      case Kind::C2pa: map.push("C2PA", b.start, b.end); break;
      case Kind::Application: map.push("21FF", b.start, b.end); break;
      case Kind::Image:
        map.push("2C", b.start, b.data);
        map.push("TBID", b.data, b.end);
        break;
    }
    pos = b.end;
  }
  return make_err(eof());  // the box map needs the trailer
}

}  // namespace

Result<std::vector<BoxMapEntry>, FormatError> gif_box_map(Bytes asset) {
  return whole_box_map<gif_box_map_into>(asset);
}

namespace {

// The first block's payload; an empty payload is no store.
Result<std::optional<std::vector<std::uint8_t>>, FormatError> gif_extract(AssetFormat, Bytes asset, const AssetState*) {
  QM_TRY_ASSIGN(auto blocks, gif_scan_blocks(asset));
  std::optional<std::vector<std::uint8_t>> store;
  if (!blocks.empty() && !blocks.front().payload.empty()) store = std::move(blocks.front().payload);
  return store;
}

// A block whose payload holds neither a store nor padding is no carrier: an exclusion over it hides data.
Result<std::vector<CarrierRange>, FormatError> gif_carriers(AssetFormat, Bytes asset, const AssetState*) {
  QM_TRY_ASSIGN(auto blocks, gif_scan_blocks(asset));
  std::vector<CarrierRange> out;
  for (const auto& b : blocks)
    if (holds_store_or_padding(b.payload)) out.push_back({b.start, b.end - b.start});
  return out;
}

std::size_t gif_count_stores(AssetFormat, Bytes asset, const AssetState*) {
  auto blocks = gif_scan_blocks(asset);
  if (!blocks) return 0;
  std::size_t n = 0;
  for (const auto& b : blocks.value())
    if (holds_manifest_store(b.payload)) ++n;
  return n;
}

// The data of the sub-blocks at the start of `blocks`, joined, up to the
// terminator or the first block that runs past the end, or just past the
// packet bound; none when empty or what the raw run already gave. Writers that
// split the packet also split the magic trailer after it: the packet ends
// where the trailer starts, or with its closing processing instruction.
std::optional<std::vector<std::uint8_t>> joined_sub_blocks(Bytes blocks, Bytes raw, std::string_view trailer) {
  std::vector<std::uint8_t> out;
  ByteReader r(blocks);
  std::uint8_t len = 0;
  Bytes data;
  while (out.size() <= kMaxXmpPacketBytes && r.read_u8(len) && len != 0 && r.read_bytes(len, data))
    out.insert(out.end(), data.begin(), data.end());
  if (out.size() <= kMaxXmpPacketBytes) {
    const std::string_view joined = as_text(Bytes(out));
    std::size_t end = joined.find(trailer);
    if (const std::size_t close = joined.find("<?xpacket end="); close != std::string_view::npos) {
      if (const std::size_t pi_end = joined.find("?>", close); pi_end != std::string_view::npos)
        end = std::min(end, pi_end + 2);
    }
    if (end < out.size()) out.resize(end);
  }
  if (out.empty() || std::equal(out.begin(), out.end(), raw.begin(), raw.end())) return std::nullopt;
  return out;
}

// After each "XMP DataXMP" application extension's identifier: the raw run up
// to the XMP magic trailer that follows it, or to the end of the asset, as
// writers that rely on the trailer lay it out; then the data of its
// sub-blocks, as writers that split the packet into sub-blocks lay it out.
void gif_xmp_packets(Bytes a, XmpPackets& packets) {
  if (a.size() < 14 || !(ByteReader(a).starts_with(kGif87a) || ByteReader(a).starts_with(kGif89a))) return;
  static constexpr std::string_view kIntro{"\x21\xFF\x0BXMP DataXMP", 14};
  static constexpr std::string_view kTrailer{"\x01\xFF\xFE", 3};
  const std::string_view text = as_text(a);
  for (std::size_t pos = 0; packets.wants_more();) {
    const std::size_t hit = text.find(kIntro, pos);
    if (hit == std::string_view::npos) return;
    const std::size_t start = hit + kIntro.size();
    std::size_t end = text.find(kTrailer, start);
    if (end == std::string_view::npos) end = a.size();
    const Bytes raw = a.subspan(start, end - start);
    if (!packets.offer(raw)) return;
    if (auto joined = joined_sub_blocks(a.subspan(start), raw, kTrailer)) {
      if (joined->size() > kMaxXmpPacketBytes) {
        packets.offer_oversized();
      } else {
        packets.offer(*joined);
      }
    }
    pos = hit + 1;
  }
}

// ---- the Gif descriptor ----

constexpr ContainerMime kGifMimes[] = {
    {"image/gif", AssetFormat::Gif, "GIF"},
};

std::optional<std::string_view> gif_sniff(Bytes a) {
  if (bytes_are(a, 0, "GIF87a") || bytes_are(a, 0, "GIF89a")) return "image/gif";
  return std::nullopt;
}

}  // namespace

constinit const ContainerDescriptor kGifContainer{
    .kind = AssetKind::Gif,
    .name = "Gif",
    .mimes = kGifMimes,
    .sniff = gif_sniff,
    .xmp_packets = gif_xmp_packets,
    .extract = gif_extract,
    .carriers = gif_carriers,
    .stores = gif_count_stores,
    .box_map = gif_box_map_into,
    .placement = placement_with<gif_check_manifest_placement>,
};

}  // namespace quillmar::formats

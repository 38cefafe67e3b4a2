/*
 * Walks the top-level boxes of a JPEG XL container once per request and marks those whose contents
 * are a manifest store. Extraction and carrier ranges answer with the first marked box, counting
 * takes all of them, and the box map lists every box in file order. XMP takes a separate path
 * through the shared BMFF reader, with a callback here for compressed boxes. The descriptor at the
 * end hands these entry points to the container layer.
 */
#include "formats/jxl.hpp"
#include "common/box_header.hpp"
#include "formats/container.hpp"

#include <algorithm>
#include <cstring>

#include "formats/bmff.hpp"
#include "formats/util.hpp"
#include "formats/xmp.hpp"
#include "jumbf/jumbf.hpp"

namespace quillmar::formats {

namespace {

// The signature is itself a box: its first four bytes are the big-endian size 12, so the walk
// starts at offset 0 and yields it as the first box.
constexpr std::uint8_t kSignature[12] = {0, 0, 0, 0x0C, 'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87, 0x0A};

// A half-open range [start, end) that includes the header; the type is a view into the asset and
// must not outlive it.
struct Box {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  Bytes type;
  bool store = false;
};

Result<std::vector<Box>, FormatError> walk(Bytes asset) {
  // The size is tested first so that the comparison cannot read past a short input.
  if (asset.size() < 12 || std::memcmp(asset.data(), kSignature, 12) != 0) {
    if (asset.size() >= 2 && asset[0] == 0xFF && asset[1] == 0x0A)
      return make_err(FormatError::unsupported_variant(AssetFormat::Jxl, "bare JXL codestream has no box structure"));
    return make_err(FormatError::invalid_asset(AssetFormat::Jxl, "not a JXL container"));
  }
  std::vector<Box> boxes;
  ByteReader r(asset);
  // Fewer than 8 bytes cannot hold a box header, so a shorter tail ends the walk without an error
  // and belongs to no box.
  while (r.remaining() >= 8) {
    Box b;
    b.start = r.position();
    auto header = read_box_header(r);
    if (!header) return make_err(FormatError::unexpected_eof(AssetFormat::Jxl));
    r.skip(header->payload_length());
    // The type stands right after the four-byte size, also when a 64-bit size follows it.
    b.type = asset.subspan(static_cast<std::size_t>(b.start) + 4, 4);
    b.end = r.position();
    // Told by its description: a store damaged inside is still the asset's, for the store reader to refuse.
    if (header->is("jumb"))
      b.store = holds_manifest_store(asset.subspan(static_cast<std::size_t>(b.start), static_cast<std::size_t>(header->size)));
    boxes.push_back(b);
    if (header->to_end) break;
  }
  return boxes;
}

}  // namespace

Result<std::optional<std::vector<std::uint8_t>>, FormatError> jxl_extract_manifest(Bytes asset) {
  using Out = std::optional<std::vector<std::uint8_t>>;
  QM_TRY_ASSIGN(auto boxes, walk(asset));
  for (const auto& b : boxes)
    if (b.store)
      return Out{std::vector<std::uint8_t>(asset.begin() + static_cast<std::ptrdiff_t>(b.start),
                                           asset.begin() + static_cast<std::ptrdiff_t>(b.end))};
  return Out{};
}

Result<std::vector<CarrierRange>, FormatError> jxl_carrier_ranges(Bytes asset) {
  QM_TRY_ASSIGN(auto boxes, walk(asset));
  // A range is an offset and a length: a store box from 12 to 512 gives {12, 500}.
  for (const auto& b : boxes)
    if (b.store) return std::vector<CarrierRange>{{b.start, b.end - b.start}};
  return std::vector<CarrierRange>{};
}

std::size_t jxl_count_stores(Bytes asset) {
  auto boxes = walk(asset);
  if (!boxes) return 0;
  return static_cast<std::size_t>(
      std::count_if(boxes.value().begin(), boxes.value().end(), [](const Box& b) { return b.store; }));
}

namespace {

Status<FormatError> jxl_box_map_into(Bytes asset, BoxMapBuilder& map) {
  QM_TRY_ASSIGN(auto boxes, walk(asset));
  // The type is four arbitrary bytes, so it goes through a lossy conversion before it becomes a
  // name.
  for (const auto& b : boxes) map.push(b.store ? std::string("C2PA") : lossy_utf8(b.type), b.start, b.end);
  return kOk;
}

}  // namespace

Result<std::vector<BoxMapEntry>, FormatError> jxl_box_map(Bytes asset) {
  return whole_box_map<jxl_box_map_into>(asset);
}

// ---- the Jxl descriptor ----

namespace {

// A "brob" box holds another box's type and its Brotli-compressed payload.
void brob_xmp(const IsoBoxHeader& header, Bytes payload, XmpPackets& packets) {
  // Only a payload whose inner type is "xml " is decompressed, with the output capped; going over
  // the cap is reported to the collector, while other decompression errors are dropped.
  ByteReader r(payload);
  if (!header.is("brob") || !r.starts_with(as_bytes(std::string_view("xml "))) || !r.skip(4)) return;
  auto packet = jumbf::brotli_decompress(r.rest(), kMaxXmpPacketBytes);
  if (packet) {
    packets.offer(packet.value());
  } else if (packet.error().kind == jumbf::JumbfErrorKind::DecompressedTooLarge) {
    packets.offer_oversized();
  }
}

void jxl_xmp_packets(Bytes asset, XmpPackets& packets) { bmff_top_level_xmp(asset, packets, brob_xmp); }

constexpr ContainerMime kJxlMimes[] = {
    {"image/jxl", AssetFormat::Jxl, "JPEG XL"},
};

// A bare codestream or the box container.
std::optional<std::string_view> jxl_sniff(Bytes a) {
  // The length 12 is given explicitly because the literal begins with zero bytes, which would
  // otherwise end the string at once.
  if (bytes_are(a, 0, "\xFF\x0A") || bytes_are(a, 0, std::string_view("\0\0\0\x0CJXL \r\n\x87\n", 12)))
    return "image/jxl";
  return std::nullopt;
}

}  // namespace

constinit const ContainerDescriptor kJxlContainer{
    .kind = AssetKind::Jxl,
    .name = "Jxl",
    .mimes = kJxlMimes,
    .sniff = jxl_sniff,
    .xmp_packets = jxl_xmp_packets,
    .extract = extract_with<jxl_extract_manifest>,
    .carriers = carriers_with<jxl_carrier_ranges>,
    .stores = stores_with<jxl_count_stores>,
    .box_map = jxl_box_map_into,
};

}  // namespace quillmar::formats

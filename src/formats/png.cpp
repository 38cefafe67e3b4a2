#include "formats/png.hpp"
#include "formats/container.hpp"

#include <cstring>

#include "formats/util.hpp"
#include "formats/xmp.hpp"

namespace quillmar::formats {

namespace {

constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

struct Chunk {
  std::uint64_t start = 0;  // the length field
  std::uint64_t end = 0;    // past the CRC
  Bytes type;
  Bytes data;
};

bool type_is(Bytes t, const char (&s)[5]) { return std::memcmp(t.data(), s, 4) == 0; }

// Visits the chunks up to and including IEND while `visit` returns true; a
// header cut at the end ends the walk quietly.
template <class Visit>
Status<FormatError> for_each_chunk(Bytes asset, Visit&& visit) {
  if (asset.size() < 8 || std::memcmp(asset.data(), kSignature, 8) != 0)
    return make_err(FormatError::invalid_asset(AssetFormat::Png, "missing PNG signature"));
  ByteReader r(asset);
  r.skip(8);
  while (r.remaining() >= 8) {
    Chunk c;
    c.start = r.position();
    std::uint32_t len = 0;
    r.read_u32be(len);
    r.read_bytes(4, c.type);
    if (!r.read_bytes(len, c.data) || !r.skip(4)) return make_err(FormatError::unexpected_eof(AssetFormat::Png));
    c.end = r.position();
    if (!visit(c) || type_is(c.type, "IEND")) break;
  }
  return kOk;
}

Result<std::vector<Chunk>, FormatError> walk(Bytes asset) {
  std::vector<Chunk> chunks;
  QM_TRY(for_each_chunk(asset, [&](const Chunk& c) {
    chunks.push_back(c);
    return true;
  }));
  return chunks;
}

}  // namespace

Result<std::optional<std::vector<std::uint8_t>>, FormatError> png_extract_manifest(Bytes asset) {
  using Out = std::optional<std::vector<std::uint8_t>>;
  QM_TRY_ASSIGN(auto chunks, walk(asset));
  for (const auto& c : chunks)
    if (type_is(c.type, "caBX")) return Out{store_in_carrier(c.data)};
  return Out{};
}

// A caBX chunk that holds neither a store nor padding is no carrier: an exclusion over it hides data.
Result<std::vector<CarrierRange>, FormatError> png_carrier_ranges(Bytes asset) {
  QM_TRY_ASSIGN(auto chunks, walk(asset));
  std::vector<CarrierRange> out;
  for (const auto& c : chunks)
    if (type_is(c.type, "caBX") && holds_store_or_padding(c.data)) out.push_back({c.start, c.end - c.start});
  return out;
}

std::size_t png_count_stores(Bytes asset) {
  auto chunks = walk(asset);
  if (!chunks) return 0;
  std::size_t n = 0;
  for (const auto& c : chunks.value())
    if (type_is(c.type, "caBX") && holds_manifest_store(c.data)) ++n;
  return n;
}

namespace {

// Each caBX chunk is a store of its own, so adjacent ones are separate entries.
Status<FormatError> png_box_map_into(Bytes asset, BoxMapBuilder& map) {
  QM_TRY_ASSIGN(auto chunks, walk(asset));
  map.push("PNGh", 0, 8);
  for (const auto& c : chunks) {
    const bool store = type_is(c.type, "caBX");
    const std::uint64_t end = type_is(c.type, "IEND") ? asset.size() : c.end;
    map.push(store ? std::string("C2PA") : lossy_utf8(c.type), c.start, end);
  }
  return kOk;
}

}  // namespace

Result<std::vector<BoxMapEntry>, FormatError> png_box_map(Bytes asset) {
  return whole_box_map<png_box_map_into>(asset);
}

// ---- the Png descriptor ----

namespace {

constexpr std::string_view kXmpKeyword{"XML:com.adobe.xmp\0", 18};

// The text of each uncompressed XMP iTXt chunk: after the keyword, the
// compression flag and method, the language tag and the translated keyword.
void png_xmp_packets(Bytes asset, XmpPackets& packets) {
  if (asset.size() < 16) return;
  (void)for_each_chunk(asset, [&](const Chunk& c) {
    ByteReader t(c.data);
    std::uint8_t flag = 0, method = 0;
    Bytes language, translated;
    if (type_is(c.type, "iTXt") && t.starts_with(as_bytes(kXmpKeyword)) && t.skip(kXmpKeyword.size()) &&
        t.read_u8(flag) && t.read_u8(method) && flag == 0 && t.read_until(0, language) && t.read_until(0, translated))
      packets.offer(t.rest());
    return packets.wants_more();
  });
}

constexpr ContainerMime kPngMimes[] = {
    {"image/png", AssetFormat::Png, "PNG"},
};

std::optional<std::string_view> png_sniff(Bytes a) {
  if (bytes_are(a, 0, std::string_view("\x89PNG\r\n\x1A\n", 8))) return "image/png";
  return std::nullopt;
}

}  // namespace

constinit const ContainerDescriptor kPngContainer{
    .kind = AssetKind::Png,
    .name = "Png",
    .mimes = kPngMimes,
    .sniff = png_sniff,
    .xmp_packets = png_xmp_packets,
    .extract = extract_with<png_extract_manifest>,
    .carriers = carriers_with<png_carrier_ranges>,
    .stores = stores_with<png_count_stores>,
    .box_map = png_box_map_into,
};

}  // namespace quillmar::formats

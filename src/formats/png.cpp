#include "formats/png.hpp"
#include "formats/container.hpp"

#include <cstring>

#include "formats/util.hpp"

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

// The chunks up to and including IEND; a header cut at the end ends the walk quietly.
Result<std::vector<Chunk>, FormatError> walk(Bytes asset) {
  if (asset.size() < 8 || std::memcmp(asset.data(), kSignature, 8) != 0)
    return make_err(FormatError::invalid_asset(AssetFormat::Png, "missing PNG signature"));
  std::vector<Chunk> chunks;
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
    chunks.push_back(c);
    if (type_is(c.type, "IEND")) break;
  }
  return chunks;
}

}  // namespace

Result<std::optional<std::vector<std::uint8_t>>, FormatError> png_extract_manifest(Bytes asset) {
  using Out = std::optional<std::vector<std::uint8_t>>;
  QM_TRY_ASSIGN(auto chunks, walk(asset));
  for (const auto& c : chunks)
    if (type_is(c.type, "caBX")) return Out{std::vector<std::uint8_t>(c.data.begin(), c.data.end())};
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

constexpr ContainerMime kPngMimes[] = {
    {"image/png", AssetFormat::Png, in_scope(kScopeBoth, 12)},
};
constexpr ContainerExtension kPngExtensions[] = {
    {"png", "image/png", 2},
};

}  // namespace

constinit const ContainerDescriptor kPngContainer{
    .kind = AssetKind::Png,
    .name = "Png",
    .mimes = kPngMimes,
    .extensions = kPngExtensions,
    .xmp = XmpPlace::PngItxt,
    .extract = extract_with<png_extract_manifest>,
    .carriers = carriers_with<png_carrier_ranges>,
    .stores = stores_with<png_count_stores>,
    .box_map = png_box_map_into,
};

}  // namespace quillmar::formats

#include "formats/id3.hpp"
#include "formats/container.hpp"

#include <cstring>

namespace quillmar::formats {

namespace {

constexpr std::string_view kMissingMagic = "missing fLaC magic";

std::uint64_t syncsafe(Bytes a, std::uint64_t at) {
  return (static_cast<std::uint64_t>(a[at] & 0x7F) << 21) | (static_cast<std::uint64_t>(a[at + 1] & 0x7F) << 14) |
         (static_cast<std::uint64_t>(a[at + 2] & 0x7F) << 7) | (a[at + 3] & 0x7F);
}

std::uint64_t be32(Bytes a, std::uint64_t at) {
  return (static_cast<std::uint64_t>(a[at]) << 24) | (static_cast<std::uint64_t>(a[at + 1]) << 16) |
         (static_cast<std::uint64_t>(a[at + 2]) << 8) | a[at + 3];
}

bool has_id3(Bytes a) { return a.size() >= 10 && std::memcmp(a.data(), "ID3", 3) == 0; }

struct Geob {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  Bytes object;
  bool legacy_mime = false;
};

// The first GEOB frame of the current C2PA type in the leading ID3v2 tag,
// else the first of the legacy type.
Result<std::optional<Geob>, FormatError> find_geob(Bytes a) {
  using Out = std::optional<Geob>;
  if (!has_id3(a)) return Out{};
  const unsigned major = a[3];
  const std::uint64_t tag_end = std::min<std::uint64_t>(10 + syncsafe(a, 6), a.size());
  if (tag_end < 20) return Out{};
  std::uint64_t pos = 10;
  Out legacy;
  // A frame may run past the declared tag end, so `pos` can pass `tag_end`.
  while (pos <= tag_end && tag_end - pos >= 10) {
    if (a[pos] == 0) break;  // padding
    const std::uint64_t size = major >= 4 ? syncsafe(a, pos + 4) : be32(a, pos + 4);
    if (size > a.size() - pos - 10) return make_err(FormatError::unexpected_eof(AssetFormat::Id3));
    if (std::memcmp(a.data() + pos, "GEOB", 4) == 0) {
      const Bytes data = a.subspan(static_cast<std::size_t>(pos + 10), static_cast<std::size_t>(size));
      if (auto found = id3_parse_geob(data)) {
        const Geob frame{pos, 10 + size, found->object, found->legacy_mime};
        if (!found->legacy_mime) return Out{frame};
        if (!legacy) legacy = frame;
      }
    }
    pos += 10 + size;
  }
  return legacy;
}

// Past the terminator of a text field at `from`, or nothing.
std::optional<std::size_t> skip_text(Bytes d, std::size_t from, bool wide) {
  if (!wide) {
    for (std::size_t i = from; i < d.size(); ++i)
      if (d[i] == 0) return i + 1;
    return std::nullopt;
  }
  for (std::size_t i = from; i + 1 < d.size(); i += 2)
    if (d[i] == 0 && d[i + 1] == 0) return i + 2;
  return std::nullopt;
}

Result<std::uint64_t, FormatError> flac_start(Bytes a) {
  std::uint64_t at = 0;
  if (has_id3(a)) at = 10 + syncsafe(a, 6);
  if (at > a.size() || a.size() - at < 4 || std::memcmp(a.data() + at, "fLaC", 4) != 0)
    return make_err(FormatError::invalid_asset(AssetFormat::Flac, kMissingMagic));
  return at + 4;
}

struct AppBlock {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  Bytes data;  // after the application id
};

Result<std::vector<AppBlock>, FormatError> c2pa_blocks(Bytes a, std::uint64_t pos) {
  const FormatError eof = FormatError::unexpected_eof(AssetFormat::Flac);
  std::vector<AppBlock> out;
  for (;;) {
    if (a.size() - pos < 4) return make_err(eof);
    const std::uint8_t head = a[pos];
    const std::uint64_t len = (static_cast<std::uint64_t>(a[pos + 1]) << 16) | (a[pos + 2] << 8) | a[pos + 3];
    if (len > a.size() - pos - 4) return make_err(eof);
    const Bytes data = a.subspan(static_cast<std::size_t>(pos + 4), static_cast<std::size_t>(len));
    if ((head & 0x7F) == 2 && data.size() >= 4 && std::memcmp(data.data(), "c2pa", 4) == 0)
      out.push_back({pos, pos + 4 + len, data.subspan(4)});
    pos += 4 + len;
    if ((head & 0x80) != 0) return out;
  }
}

}  // namespace

std::optional<Id3C2paObject> id3_parse_geob(Bytes d) {
  if (d.empty()) return std::nullopt;
  const std::uint8_t encoding = d[0];
  const auto mime_end = skip_text(d, 1, false);
  if (!mime_end) return std::nullopt;
  const std::string_view mime = as_text(d.subspan(1, *mime_end - 2));
  if (mime != kId3C2paMime && mime != kId3LegacyC2paMime) return std::nullopt;
  const bool wide = encoding == 1 || encoding == 2;
  auto name_end = skip_text(d, *mime_end, wide);
  if (!name_end) return std::nullopt;
  auto desc_end = skip_text(d, *name_end, wide);
  if (!desc_end) return std::nullopt;
  return Id3C2paObject{d.subspan(*desc_end), mime == kId3LegacyC2paMime};
}

Result<std::optional<std::vector<std::uint8_t>>, FormatError> id3_extract_manifest(Bytes asset) {
  using Out = std::optional<std::vector<std::uint8_t>>;
  QM_TRY_ASSIGN(auto geob, find_geob(asset));
  if (!geob) return Out{};
  return Out{std::vector<std::uint8_t>(geob->object.begin(), geob->object.end())};
}

Result<std::vector<CarrierRange>, FormatError> id3_carrier_ranges(Bytes asset) {
  QM_TRY_ASSIGN(auto geob, find_geob(asset));
  std::vector<CarrierRange> out;
  if (geob) out.push_back({geob->start, geob->length});
  return out;
}

namespace {

// Where a FLAC file keeps its store: a current GEOB frame in the leading tag,
// else its "c2pa" APPLICATION blocks, else a legacy GEOB frame. A file
// re-signed by a newer tool may keep an old tag, whose store is stale, so the
// legacy frame is read only when the file holds no store in a current form.
struct FlacCarrier {
  std::optional<Geob> geob;
  std::vector<AppBlock> blocks;
};

Result<FlacCarrier, FormatError> flac_carrier(Bytes a) {
  QM_TRY_ASSIGN(std::uint64_t pos, flac_start(a));
  QM_TRY_ASSIGN(auto geob, find_geob(a));
  FlacCarrier out;
  if (geob && !geob->legacy_mime) {
    out.geob = geob;
    return out;
  }
  QM_TRY_ASSIGN(out.blocks, c2pa_blocks(a, pos));
  if (out.blocks.empty()) out.geob = geob;
  return out;
}

}  // namespace

Result<std::optional<std::vector<std::uint8_t>>, FormatError> flac_extract_manifest(Bytes asset) {
  using Out = std::optional<std::vector<std::uint8_t>>;
  QM_TRY_ASSIGN(auto carrier, flac_carrier(asset));
  if (carrier.geob) return Out{std::vector<std::uint8_t>(carrier.geob->object.begin(), carrier.geob->object.end())};
  if (carrier.blocks.empty()) return Out{};
  return Out{std::vector<std::uint8_t>(carrier.blocks.front().data.begin(), carrier.blocks.front().data.end())};
}

Result<std::vector<CarrierRange>, FormatError> flac_carrier_ranges(Bytes asset) {
  QM_TRY_ASSIGN(auto carrier, flac_carrier(asset));
  std::vector<CarrierRange> out;
  if (carrier.geob) out.push_back({carrier.geob->start, carrier.geob->length});
  for (const auto& b : carrier.blocks) out.push_back({b.start, b.end - b.start});
  return out;
}

// ---- the Id3 descriptor ----

namespace {

constexpr ContainerMime kId3Mimes[] = {
    {"audio/mpeg", AssetFormat::Id3, in_scope(kScopeBoth, 2)},
};
constexpr ContainerExtension kId3Extensions[] = {
    {"mp3", "audio/mpeg", 20},
};

}  // namespace

constinit const ContainerDescriptor kId3Container{
    .kind = AssetKind::Id3,
    .name = "Id3",
    .mimes = kId3Mimes,
    .extensions = kId3Extensions,
    .extract = extract_with<id3_extract_manifest>,
    .carriers = carriers_with<id3_carrier_ranges>,
};

// ---- the Flac descriptor ----

namespace {

constexpr ContainerMime kFlacMimes[] = {
    {"audio/flac", AssetFormat::Flac, in_scope(kScopeOnly24, 20)},
};
constexpr ContainerExtension kFlacExtensions[] = {
    {"flac", "audio/flac", 23},
};

}  // namespace

constinit const ContainerDescriptor kFlacContainer{
    .kind = AssetKind::Flac,
    .name = "Flac",
    .mimes = kFlacMimes,
    .extensions = kFlacExtensions,
    .extract = extract_with<flac_extract_manifest>,
    .carriers = carriers_with<flac_carrier_ranges>,
};

}  // namespace quillmar::formats

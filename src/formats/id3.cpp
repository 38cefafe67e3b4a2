#include "formats/id3.hpp"
#include "formats/container.hpp"

#include <algorithm>

#include "formats/util.hpp"

namespace quillmar::formats {

namespace {

constexpr std::string_view kMissingMagic = "missing fLaC magic";
constexpr std::uint8_t kId3Magic[] = {'I', 'D', '3'};
constexpr std::uint8_t kId3FooterMagic[] = {'3', 'D', 'I'};
constexpr std::uint8_t kId3FooterFlag = 0x10;
constexpr std::uint8_t kGeobId[] = {'G', 'E', 'O', 'B'};
constexpr std::uint8_t kFlacMagic[] = {'f', 'L', 'a', 'C'};
constexpr std::uint8_t kC2paAppId[] = {'c', '2', 'p', 'a'};
constexpr std::uint64_t kId3HeaderBytes = 10;
constexpr std::uint64_t kFrameHeaderBytes = 10;

// Four bytes of seven bits each, the top bit of every byte ignored.
bool read_syncsafe(ByteReader& r, std::uint64_t& out) {
  std::uint32_t v = 0;
  if (!r.read_u32be(v)) return false;
  out = ((v >> 24) & 0x7F) << 21 | ((v >> 16) & 0x7F) << 14 | ((v >> 8) & 0x7F) << 7 | (v & 0x7F);
  return true;
}

struct Id3Tag {
  unsigned major = 0;
  std::uint8_t flags = 0;
  std::uint64_t end = 0;  // as declared: header and body, not held to the asset
};

// The leading ID3v2 tag header, when the asset starts with one.
std::optional<Id3Tag> id3_tag(Bytes a) {
  ByteReader r(a);
  std::uint8_t major = 0, flags = 0;
  std::uint64_t size = 0;
  if (!r.starts_with(kId3Magic) || !r.skip(3) || !r.read_u8(major) || !r.skip(1) || !r.read_u8(flags) ||
      !read_syncsafe(r, size))
    return std::nullopt;
  return Id3Tag{major, flags, kId3HeaderBytes + size};
}

// A frame's size field: syncsafe from ID3v2.4 on, plain before.
bool read_frame_size(ByteReader& r, unsigned major, std::uint64_t& out) {
  if (major >= 4) return read_syncsafe(r, out);
  std::uint32_t v = 0;
  if (!r.read_u32be(v)) return false;
  out = v;
  return true;
}

struct Geob {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  Bytes object;
  bool legacy_mime = false;
};

// Visits the C2PA GEOB frames of the leading ID3v2 tag in order while `visit`
// returns true; a frame that runs past the asset ends the walk with an error.
template <class Visit>
Status<FormatError> for_each_c2pa_geob(Bytes a, Visit&& visit) {
  const auto tag = id3_tag(a);
  if (!tag) return kOk;
  const std::uint64_t tag_end = std::min<std::uint64_t>(tag->end, a.size());
  if (tag_end < 20) return kOk;
  ByteReader r(a);
  if (!r.skip(kId3HeaderBytes)) return kOk;
  // A frame may run past the declared tag end, so the reader can pass `tag_end`.
  while (r.position() <= tag_end && tag_end - r.position() >= kFrameHeaderBytes) {
    std::uint8_t first = 0;
    if (r.peek_u8(first) && first == 0) break;  // padding
    const std::uint64_t start = r.position();
    const bool geob = r.starts_with(kGeobId);
    std::uint64_t size = 0;
    Bytes data;
    if (!r.skip(4) || !read_frame_size(r, tag->major, size) || !r.skip(2) || !r.read_bytes(size, data))
      return make_err(FormatError::unexpected_eof(AssetFormat::Id3));
    if (!geob) continue;
    if (auto found = id3_parse_geob(data))
      if (!visit(Geob{start, kFrameHeaderBytes + size, found->object, found->legacy_mime})) break;
  }
  return kOk;
}

// The first GEOB frame of the current C2PA type in the leading ID3v2 tag,
// else the first of the legacy type.
Result<std::optional<Geob>, FormatError> find_geob(Bytes a) {
  std::optional<Geob> current, legacy;
  QM_TRY(for_each_c2pa_geob(a, [&](const Geob& frame) {
    if (!frame.legacy_mime) {
      current = frame;
      return false;
    }
    if (!legacy) legacy = frame;
    return true;
  }));
  return current ? current : legacy;
}

// The frames of either type that hold a store, as far as the tag can be read:
// a reader may take a legacy frame as readily as a current one.
std::size_t count_geob_stores(Bytes a) {
  std::size_t n = 0;
  (void)for_each_c2pa_geob(a, [&](const Geob& frame) {
    if (holds_manifest_store(frame.object)) ++n;
    return true;
  });
  return n;
}

// Past the terminator of a text field: one zero byte, or two at an even
// offset from the field's start for the UTF-16 encodings.
bool skip_text(ByteReader& r, bool wide) {
  Bytes text;
  if (!wide) return r.read_until(0, text);
  ByteReader c = r;
  std::uint16_t unit = 0;
  while (c.read_u16be(unit)) {
    if (unit != 0) continue;
    r = c;
    return true;
  }
  return false;
}

Result<std::uint64_t, FormatError> flac_start(Bytes a) {
  std::uint64_t at = 0;
  ByteReader r(a);
  if (const auto tag = id3_tag(a)) {
    at = tag->end;
    // An ID3v2.4 tag may close with a 10-byte footer, which its size leaves out.
    if (tag->major >= 4 && (tag->flags & kId3FooterFlag) != 0 && r.seek(at) && r.starts_with(kId3FooterMagic))
      at += kId3HeaderBytes;
  }
  if (!r.seek(at) || !r.starts_with(kFlacMagic))
    return make_err(FormatError::invalid_asset(AssetFormat::Flac, kMissingMagic));
  return at + 4;
}

struct AppBlock {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  Bytes data;  // after the application id
};

// Visits the "c2pa" APPLICATION blocks from `pos` to the block marked last; a
// block that runs past the asset ends the walk with an error.
template <class Visit>
Status<FormatError> for_each_c2pa_block(Bytes a, std::uint64_t pos, Visit&& visit) {
  const FormatError eof = FormatError::unexpected_eof(AssetFormat::Flac);
  ByteReader r(a);
  if (!r.seek(pos)) return make_err(eof);
  for (;;) {
    const std::uint64_t start = r.position();
    std::uint8_t head = 0;
    std::uint32_t len = 0;
    Bytes data;
    if (!r.read_u8(head) || !r.read_u24be(len) || !r.read_bytes(len, data)) return make_err(eof);
    ByteReader body(data);
    if ((head & 0x7F) == 2 && body.starts_with(kC2paAppId) && body.skip(4))
      visit(AppBlock{start, r.position(), body.rest()});
    if ((head & 0x80) != 0) return kOk;
  }
}

Result<std::vector<AppBlock>, FormatError> c2pa_blocks(Bytes a, std::uint64_t pos) {
  std::vector<AppBlock> out;
  QM_TRY(for_each_c2pa_block(a, pos, [&](const AppBlock& b) { out.push_back(b); }));
  return out;
}

}  // namespace

std::optional<Id3C2paObject> id3_parse_geob(Bytes d) {
  ByteReader r(d);
  std::uint8_t encoding = 0;
  Bytes mime_bytes;
  if (!r.read_u8(encoding) || !r.read_until(0, mime_bytes)) return std::nullopt;
  const std::string_view mime = as_text(mime_bytes);
  if (mime != kId3C2paMime && mime != kId3LegacyC2paMime) return std::nullopt;
  const bool wide = encoding == 1 || encoding == 2;
  if (!skip_text(r, wide) || !skip_text(r, wide)) return std::nullopt;  // file name, description
  return Id3C2paObject{r.rest(), mime == kId3LegacyC2paMime};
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

std::size_t id3_count_stores(Bytes asset) { return count_geob_stores(asset); }

namespace {

// Where a FLAC file keeps its store: a current GEOB frame in the leading tag,
// else its "c2pa" APPLICATION blocks, else a legacy GEOB frame. A file that
// holds a store in more than one of these is refused by the count before any
// is read, whichever another reader would take.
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

std::size_t flac_count_stores(Bytes asset) {
  auto pos = flac_start(asset);
  if (!pos) return 0;
  std::size_t n = count_geob_stores(asset);
  (void)for_each_c2pa_block(asset, pos.value(), [&](const AppBlock& b) {
    if (holds_manifest_store(b.data)) ++n;
  });
  return n;
}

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
    .stores = stores_with<id3_count_stores>,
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
    .stores = stores_with<flac_count_stores>,
};

}  // namespace quillmar::formats

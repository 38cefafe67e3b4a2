#include "formats/id3.hpp"
#include "formats/container.hpp"

#include <algorithm>
#include <array>
#include <climits>

#define ZLIB_CONST
#include <zlib.h>

#include "formats/util.hpp"
#include "formats/xmp.hpp"

namespace quillmar::formats {

namespace {

using ByteVec = std::vector<std::uint8_t>;

constexpr std::string_view kMissingMagic = "missing fLaC magic";
constexpr std::uint8_t kId3Magic[] = {'I', 'D', '3'};
constexpr std::uint8_t kId3FooterMagic[] = {'3', 'D', 'I'};
constexpr std::uint8_t kGeobId[] = {'G', 'E', 'O', 'B'};
constexpr std::uint8_t kPrivId[] = {'P', 'R', 'I', 'V'};
constexpr std::uint8_t kFlacMagic[] = {'f', 'L', 'a', 'C'};
constexpr std::uint8_t kC2paAppId[] = {'c', '2', 'p', 'a'};
constexpr std::uint64_t kId3HeaderBytes = 10;
constexpr std::uint64_t kFrameHeaderBytes = 10;

// Tag header flags (ID3v2.3 and v2.4; the footer is v2.4's).
constexpr std::uint8_t kTagUnsynchronised = 0x80;
constexpr std::uint8_t kTagExtendedHeader = 0x40;
constexpr std::uint8_t kTagFooter = 0x10;
// The second byte of a frame's flags: what was done to its data, and the
// fields put before it, which come in the order of these bits.
constexpr std::uint8_t kV3Compressed = 0x80;  // 4 bytes: the inflated size
constexpr std::uint8_t kV3Encrypted = 0x40;   // 1 byte: the method
constexpr std::uint8_t kV3Grouped = 0x20;     // 1 byte: the group
constexpr std::uint8_t kV4Grouped = 0x40;     // 1 byte: the group
constexpr std::uint8_t kV4Compressed = 0x08;
constexpr std::uint8_t kV4Encrypted = 0x04;   // 1 byte: the method
constexpr std::uint8_t kV4Unsynchronised = 0x02;
constexpr std::uint8_t kV4LengthIndicator = 0x01;  // 4 bytes, syncsafe: the decoded size
// The smallest v2.4 extended header: its size, the flag-byte count and one flag byte.
constexpr std::uint64_t kV4MinExtendedHeader = 6;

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

// The bytes with the unsynchronisation undone: a zero byte right after 0xFF was put there by it.
ByteVec resynchronised(Bytes stored) {
  ByteVec out;
  out.reserve(stored.size());
  ByteReader r(stored);
  std::uint8_t b = 0, next = 0;
  while (r.read_u8(b)) {
    out.push_back(b);
    if (b == 0xFF && r.peek_u8(next) && next == 0) r.skip(1);
  }
  return out;
}

// A v2.3 tag unsynchronised as a whole is read from its resynchronised copy;
// this gives the asset offset of a position in the copy, for positions asked
// in ascending order.
class CopyOffsets {
 public:
  CopyOffsets(Bytes stored, std::uint64_t base) : stored_(stored), base_(base) {}

  std::uint64_t asset_offset(std::uint64_t at) {
    std::uint8_t b = 0, next = 0;
    while (copied_ < at && stored_.read_u8(b)) {
      if (b == 0xFF && stored_.peek_u8(next) && next == 0) stored_.skip(1);
      ++copied_;
    }
    return base_ + stored_.position();
  }

 private:
  ByteReader stored_;
  std::uint64_t base_;
  std::uint64_t copied_ = 0;
};

// One frame of the leading tag.
struct Frame {
  std::uint64_t start = 0;  // the frame as stored in the asset, header included
  std::uint64_t end = 0;
  bool geob = false;
  bool priv = false;
  std::uint8_t format = 0;  // the second byte of its flags
  Bytes data;               // after the header; resynchronised when the whole tag was
  bool in_asset = true;     // `data` lies in the asset, not in a copy that lives only for the walk
};

// Visits the frames of the leading tag in order while `visit` returns true. A
// frame that runs past the bytes it is read from ends the walk with an error.
template <class Visit>
Status<FormatError> for_each_frame(Bytes a, const Id3Tag& tag, Visit&& visit) {
  const FormatError eof = FormatError::unexpected_eof(AssetFormat::Id3);
  const std::uint64_t tag_end = std::min<std::uint64_t>(tag.end, a.size());
  if (tag_end < 20) return kOk;
  // Frames are read from the asset itself, where a frame may run past the
  // declared tag end, or from the copy of a v2.3 tag unsynchronised whole.
  const bool copied = tag.major == 3 && (tag.flags & kTagUnsynchronised) != 0;
  ByteVec copy;
  std::optional<CopyOffsets> offsets;
  Bytes body = a;
  std::uint64_t begin = kId3HeaderBytes, limit = tag_end;
  if (copied) {
    const Bytes stored = a.subspan(kId3HeaderBytes, static_cast<std::size_t>(tag_end - kId3HeaderBytes));
    copy = resynchronised(stored);
    offsets.emplace(stored, kId3HeaderBytes);
    body = copy;
    begin = 0;
    limit = copy.size();
  }
  auto asset_offset = [&](std::uint64_t at) { return offsets ? offsets->asset_offset(at) : at; };

  ByteReader r(body);
  if (!r.seek(begin)) return kOk;
  if ((tag.flags & kTagExtendedHeader) != 0 && tag.major >= 3) {
    // v2.3 counts the extended header after its size field, v2.4 with it.
    std::uint64_t size = 0;
    if (tag.major == 3) {
      std::uint32_t plain = 0;
      if (!r.read_u32be(plain)) return make_err(eof);
      size = plain;
    } else {
      if (!read_syncsafe(r, size)) return make_err(eof);
      if (size < kV4MinExtendedHeader) return make_err(FormatError::invalid_asset(AssetFormat::Id3, kMsgId3ExtendedHeader));
      size -= 4;
    }
    if (!r.skip(size)) return make_err(eof);
  }
  while (r.position() <= limit && limit - r.position() >= kFrameHeaderBytes) {
    std::uint8_t first = 0;
    if (r.peek_u8(first) && first == 0) break;  // padding
    const std::uint64_t start = r.position();
    Frame f;
    f.geob = r.starts_with(kGeobId);
    f.priv = r.starts_with(kPrivId);
    std::uint64_t size = 0;
    std::uint16_t flags = 0;
    if (!r.skip(4) || !read_frame_size(r, tag.major, size) || !r.read_u16be(flags) || !r.read_bytes(size, f.data))
      return make_err(eof);
    f.format = static_cast<std::uint8_t>(flags & 0xFF);
    f.in_asset = !copied;
    f.start = asset_offset(start);
    f.end = asset_offset(r.position());
    if (!visit(f)) break;
  }
  return kOk;
}

// A frame's content, once what its flags say was done to it is undone: whole,
// or only its first bytes when the rest cannot be read.
struct Content {
  ByteVec owned;
  std::optional<Bytes> borrowed;
  bool whole = true;
  std::string_view why;  // when not whole

  Bytes bytes() const { return borrowed ? *borrowed : Bytes(owned); }
};

// Inflates a zlib stream up to the smaller of the frame bound and what the
// tag's budget has left, which it takes.
Content inflated(Bytes in, std::uint64_t& budget) {
  Content out;
  const std::uint64_t cap = std::min(kId3MaxInflatedFrameBytes, budget);
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return {{}, std::nullopt, false, kMsgId3FrameNotInflated};
  ByteReader input(in);
  std::array<std::uint8_t, 16384> chunk{};
  int rc = Z_OK;
  while (rc == Z_OK) {
    if (zs.avail_in == 0 && !input.empty()) {
      Bytes piece;
      input.read_bytes(std::min<std::uint64_t>(input.remaining(), UINT_MAX), piece);
      zs.next_in = piece.data();
      zs.avail_in = static_cast<uInt>(piece.size());
    }
    zs.next_out = chunk.data();
    zs.avail_out = static_cast<uInt>(chunk.size());
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    const std::size_t produced = chunk.size() - zs.avail_out;
    const std::size_t kept = static_cast<std::size_t>(std::min<std::uint64_t>(produced, cap - out.owned.size()));
    out.owned.insert(out.owned.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(kept));
    if (kept < produced) {
      rc = Z_BUF_ERROR;
      out.why = kMsgId3FramePastBound;
      break;
    }
    if (rc == Z_OK && produced == 0 && zs.avail_in == 0 && input.empty()) rc = Z_DATA_ERROR;  // cut short
  }
  inflateEnd(&zs);
  budget -= out.owned.size();
  if (rc != Z_STREAM_END) {
    out.whole = false;
    if (out.why.empty()) out.why = kMsgId3FrameNotInflated;
  }
  return out;
}

// What a frame holds, read by its flags as its tag's version defines them.
Content frame_content(const Frame& f, const Id3Tag& tag, std::uint64_t& budget) {
  Content out;
  if (tag.major < 3) {
    out.borrowed = f.data;
    return out;
  }
  bool compressed = false, encrypted = false;
  Bytes stored = f.data;
  ByteVec synced;
  std::uint64_t added = 0;
  if (tag.major == 3) {
    compressed = (f.format & kV3Compressed) != 0;
    encrypted = (f.format & kV3Encrypted) != 0;
    added = (compressed ? 4 : 0) + (encrypted ? 1 : 0) + ((f.format & kV3Grouped) != 0 ? 1 : 0);
  } else {
    compressed = (f.format & kV4Compressed) != 0;
    encrypted = (f.format & kV4Encrypted) != 0;
    added = ((f.format & kV4Grouped) != 0 ? 1 : 0) + (encrypted ? 1 : 0) +
            ((f.format & kV4LengthIndicator) != 0 ? 4 : 0);
    if ((f.format & kV4Unsynchronised) != 0 || (tag.flags & kTagUnsynchronised) != 0) {
      synced = resynchronised(stored);
      stored = synced;
    }
  }
  ByteReader r(stored);
  if (!r.skip(added)) {
    out.borrowed = Bytes{};  // too short for its own fields: it holds nothing
    return out;
  }
  if (encrypted) return {{}, Bytes{}, false, kMsgId3FrameEncrypted};
  if (compressed) return inflated(r.rest(), budget);
  if (synced.empty()) {
    out.borrowed = r.rest();
  } else {
    out.owned.assign(r.rest().begin(), r.rest().end());
  }
  return out;
}

// The MIME type of GEOB frame data, when its terminator lies within it.
std::optional<std::string_view> geob_mime(Bytes d) {
  ByteReader r(d);
  Bytes mime;
  if (!r.skip(1) || !r.read_until(0, mime)) return std::nullopt;
  return as_text(mime);
}

bool is_c2pa_mime(std::string_view mime) { return mime == kId3C2paMime || mime == kId3LegacyC2paMime; }

// A GEOB frame that holds, or may hold, a C2PA object.
struct Geob {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  bool legacy_mime = false;
  // Not readable: the frame may hold a store, and `why` says what keeps it from being read.
  bool readable = true;
  std::string_view why;
  ByteVec owned;  // the object, when the frame's data had to be decoded
  Bytes view;     // the object in the asset, otherwise

  Bytes object() const { return owned.empty() ? view : Bytes(owned); }
};

std::optional<Geob> read_geob(const Frame& f, const Id3Tag& tag, std::uint64_t& budget) {
  Content c = frame_content(f, tag, budget);
  Geob g;
  g.start = f.start;
  g.length = f.end - f.start;
  if (!c.whole) {
    // What was read may still show the frame is of another kind.
    const auto mime = geob_mime(c.bytes());
    if (mime && !is_c2pa_mime(*mime)) return std::nullopt;
    g.readable = false;
    g.why = c.why;
    return g;
  }
  auto found = id3_parse_geob(c.bytes());
  if (!found) return std::nullopt;
  g.legacy_mime = found->legacy_mime;
  if (c.borrowed && f.in_asset) {
    g.view = found->object;
  } else {
    g.owned.assign(found->object.begin(), found->object.end());
  }
  return g;
}

// Visits the GEOB frames of the leading ID3v2 tag that hold a C2PA object, or
// may hold one and cannot be read, in order while `visit` returns true; a
// frame that runs past the asset ends the walk with an error.
template <class Visit>
Status<FormatError> for_each_c2pa_geob(Bytes a, Visit&& visit) {
  const auto tag = id3_tag(a);
  if (!tag) return kOk;
  std::uint64_t budget = kId3InflateBudgetBytes;
  return for_each_frame(a, *tag, [&](const Frame& f) {
    if (!f.geob) return true;
    auto g = read_geob(f, *tag, budget);
    return !g || visit(*g);
  });
}

// The first readable GEOB frame of the current C2PA type in the leading ID3v2
// tag, else the first of the legacy type; with neither, a frame that may hold a
// store and cannot be read is an error.
Result<std::optional<Geob>, FormatError> find_geob(Bytes a) {
  std::optional<Geob> current, legacy, unreadable;
  QM_TRY(for_each_c2pa_geob(a, [&](const Geob& frame) {
    if (!frame.readable) {
      if (!unreadable) unreadable = frame;
    } else if (!frame.legacy_mime) {
      current = frame;
      return false;
    } else if (!legacy) {
      legacy = frame;
    }
    return true;
  }));
  if (current) return current;
  if (legacy) return legacy;
  if (unreadable) {
    const std::string_view why = unreadable->why;
    if (why == kMsgId3FrameEncrypted) return make_err(FormatError::unsupported_variant(AssetFormat::Id3, why));
    return make_err(FormatError::invalid_asset(AssetFormat::Id3, why));
  }
  return std::optional<Geob>{};
}

// The frames of either type that hold a store, and those that may and cannot
// be read, as far as the tag can be read: a reader may take a legacy frame as
// readily as a current one.
std::size_t count_geob_stores(Bytes a) {
  std::size_t n = 0;
  (void)for_each_c2pa_geob(a, [&](const Geob& frame) {
    if (!frame.readable || holds_manifest_store(frame.object())) ++n;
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
    if (tag->major >= 4 && (tag->flags & kTagFooter) != 0 && r.seek(at) && r.starts_with(kId3FooterMagic))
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

// The XMP packets of the leading tag: the data of each PRIV frame whose owner is "XMP".
void id3_xmp_packets(Bytes a, XmpPackets& packets) {
  static constexpr std::string_view kXmpOwner{"XMP\0", 4};
  const auto tag = id3_tag(a);
  if (!tag) return;
  std::uint64_t budget = kId3InflateBudgetBytes;
  (void)for_each_frame(a, *tag, [&](const Frame& f) {
    if (!f.priv) return true;
    const Content c = frame_content(f, *tag, budget);
    ByteReader r(c.bytes());
    if (!r.starts_with(as_bytes(kXmpOwner)) || !r.skip(kXmpOwner.size())) return true;
    if (c.whole) return packets.offer(r.rest());
    return c.why != kMsgId3FramePastBound || packets.offer_oversized();
  });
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
  return Out{store_in_carrier(geob->object())};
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
  if (carrier.geob) return Out{store_in_carrier(carrier.geob->object())};
  if (carrier.blocks.empty()) return Out{};
  return Out{store_in_carrier(carrier.blocks.front().data)};
}

Result<std::vector<CarrierRange>, FormatError> flac_carrier_ranges(Bytes asset) {
  QM_TRY_ASSIGN(auto carrier, flac_carrier(asset));
  std::vector<CarrierRange> out;
  if (carrier.geob) out.push_back({carrier.geob->start, carrier.geob->length});
  // A block that holds neither a store nor padding is no carrier: an exclusion over it hides data.
  for (const auto& b : carrier.blocks)
    if (holds_store_or_padding(b.data)) out.push_back({b.start, b.end - b.start});
  return out;
}

// ---- the Id3 descriptor ----

namespace {

// A leading ID3 tag may open a FLAC file as well as an MP3 one.
std::optional<std::string_view> id3_sniff(Bytes a) {
  if (!bytes_are(a, 0, "ID3")) return std::nullopt;
  if (flac_start(a)) return "audio/flac";
  return "audio/mpeg";
}

std::optional<std::string_view> flac_sniff(Bytes a) {
  if (bytes_are(a, 0, "fLaC")) return "audio/flac";
  return std::nullopt;
}

constexpr ContainerMime kId3Mimes[] = {
    {"audio/mpeg", AssetFormat::Id3, "MP3"},
};

}  // namespace

constinit const ContainerDescriptor kId3Container{
    .kind = AssetKind::Id3,
    .name = "Id3",
    .mimes = kId3Mimes,
    .sniff = id3_sniff,
    .xmp_packets = id3_xmp_packets,
    .extract = extract_with<id3_extract_manifest>,
    .carriers = carriers_with<id3_carrier_ranges>,
    .stores = stores_with<id3_count_stores>,
};

// ---- the Flac descriptor ----

namespace {

constexpr ContainerMime kFlacMimes[] = {
    {"audio/flac", AssetFormat::Flac, "FLAC"},
};

}  // namespace

constinit const ContainerDescriptor kFlacContainer{
    .kind = AssetKind::Flac,
    .name = "Flac",
    .mimes = kFlacMimes,
    .sniff = flac_sniff,
    .xmp_packets = id3_xmp_packets,
    .extract = extract_with<flac_extract_manifest>,
    .carriers = carriers_with<flac_carrier_ranges>,
    .stores = stores_with<flac_count_stores>,
};

}  // namespace quillmar::formats

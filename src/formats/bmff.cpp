#include "formats/bmff.hpp"
#include "formats/container.hpp"

#include <algorithm>
#include <cstring>

#include "formats/util.hpp"
#include "formats/xmp.hpp"
#include "jumbf/jumbf.hpp"

namespace quillmar::formats {

namespace {

const FormatError kEof = FormatError::unexpected_eof(AssetFormat::Bmff);

FormatError invalid(std::string_view msg) { return FormatError::invalid_asset(AssetFormat::Bmff, msg); }

constexpr std::array<std::string_view, 78> kFullBoxTypes = {
    "assp", "bxml", "chnl", "co64", "cprt", "csch", "csgp", "cslg", "ctts", "dmix", "dref", "elng", "elst",
    "fecr", "fiin", "fire", "fpar", "gitn", "hdlr", "hmhd", "iinf", "iloc", "infe", "ipma", "ipro", "iref",
    "kind", "leva", "mdhd", "medc", "mehd", "meta", "mfhd", "mfro", "mime", "mvhd", "nmhd", "padb", "pdin",
    "pitm", "prft", "saio", "saiz", "sbgp", "schm", "sgpd", "sidx", "smhd", "srat", "srpp", "ssix", "stco",
    "stdp", "sthd", "stri", "stsc", "stsd", "stsg", "stsh", "stss", "stsz", "stts", "stvi", "stz2", "subs",
    "tfdt", "tfhd", "tfra", "tkhd", "trep", "trex", "trun", "tsel", "txtC", "uri ", "vmhd", "vvhd", "xml ",
};

constexpr std::array<std::string_view, 16> kContainerTypes = {
    "moov", "trak", "mdia", "minf", "stbl", "dinf", "edts", "udta",
    "mvex", "moof", "traf", "mfra", "tref", "schi", "treg", "meta",
};

template <std::size_t N>
bool type_in(const BoxType4& t, const std::array<std::string_view, N>& list) {
  for (auto s : list)
    if (std::memcmp(s.data(), t.data(), 4) == 0) return true;
  return false;
}

Bytes slice(Bytes asset, std::uint64_t start, std::uint64_t end) {
  return asset.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

template <class Visit>
Status<FormatError> scan_level(Bytes asset, std::uint64_t start, std::uint64_t end, Visit&& visit) {
  return bmff_for_each_box(asset, start, end, std::forward<Visit>(visit));
}

// A whole-asset scan as a check of its own; counts the boxes.
Result<std::uint64_t, FormatError> checked_box_count(Bytes asset) {
  std::uint64_t n = 0;
  QM_TRY(scan_level(asset, 0, asset.size(), [&](const BmffBox&) {
    ++n;
    return true;
  }));
  if (n == 0) return make_err(invalid(kMsgNoTopLevelBox));
  return n;
}

bool bytes_eq(Bytes b, std::string_view s) {
  return b.size() == s.size() && std::memcmp(b.data(), s.data(), s.size()) == 0;
}

// The offset and length of the manifest store inside a box's content: the
// first "jumb" header that reads, so that an offset field kept before the
// store, whatever its length, is passed over.
std::optional<std::pair<std::uint64_t, std::uint64_t>> find_store_range(Bytes content) {
  const std::uint64_t n = content.size();
  if (n < 8) return std::nullopt;
  for (std::uint64_t k = 0; k + 8 <= n; ++k) {
    if (std::memcmp(content.data() + k + 4, "jumb", 4) != 0) continue;
    ByteReader r(content.subspan(static_cast<std::size_t>(k)));
    auto header = read_box_header(r);
    if (!header) continue;
    return std::pair{k, header->size};
  }
  return std::nullopt;
}

enum class Purpose : std::uint8_t { None, Manifest, Update, Merkle, Other };

// How a top-level C2PA uuid box lays out its fields: version and flags, the
// purpose, then the store, past an offset field where the box keeps one.
// Extraction, the store count and the carrier ranges all read a box through
// this, so that they agree on where its store lies.
struct C2paBoxLayout {
  Purpose kind = Purpose::Manifest;
  std::uint64_t content = 0;  // past the purpose (past version and flags without one)
  std::optional<std::pair<std::uint64_t, std::uint64_t>> store;  // [start, end) in the asset
  // Where a store begins that starts among the box's own fields: no store it carries.
  std::optional<std::uint64_t> misplaced;
  // Past the offset field, only zeros lie beside the store: else the box carries no store either.
  bool clean = false;

  // The store the box carries, when it carries one.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> carried() const {
    return clean ? store : std::nullopt;
  }
  // Where bytes that begin a store description lie, carried or not.
  std::optional<std::uint64_t> described() const { return store ? std::optional{store->first} : misplaced; }
};

std::optional<C2paBoxLayout> read_c2pa_box_layout(Bytes asset, const BmffBox& b) {
  auto u = bmff_read_c2pa_uuid(asset, b);
  if (!u) return std::nullopt;
  C2paBoxLayout out;
  if (u->purpose && bytes_eq(*u->purpose, "merkle")) out.kind = Purpose::Merkle;
  if (u->purpose && bytes_eq(*u->purpose, "update")) out.kind = Purpose::Update;
  out.content = u->purpose ? b.end - u->content.size() : b.payload + 20;
  // Searched from the version byte: the boxes a store nests would be found past the fields of a box whose store
  // begins among them.
  const std::uint64_t version = b.payload + 16;
  if (const auto range = find_store_range(u->from_version)) {
    const std::uint64_t start = version + range->first;
    if (start >= out.content) {
      out.store = std::pair{start, start + range->second};
      // The offset field a manifest box keeps before its store may hold any value: past it, nothing may.
      const std::uint64_t lead = start - out.content >= kBmffStoreOffsetField ? out.content + kBmffStoreOffsetField : start;
      out.clean = zeros_only(slice(asset, lead, start)) && zeros_only(slice(asset, out.store->second, b.end));
    } else {
      out.misplaced = start;
    }
  }
  return out;
}

// Whether the box holds bytes that a reader could take for a store: a store it
// carries, or one it does not (among its fields, or beside other bytes), which
// is then present and cannot be read.
bool describes_store(Bytes asset, const BmffBox& b, const C2paBoxLayout& layout) {
  const auto at = layout.described();
  if (!at) return false;
  const std::uint64_t end = layout.carried() ? layout.store->second : b.end;
  return holds_manifest_store(slice(asset, *at, end));
}

}  // namespace

std::optional<BmffBox> bmff_read_box_header(Bytes asset, std::uint64_t pos, std::uint64_t end) {
  if (pos > end || end > asset.size()) return std::nullopt;
  ByteReader r(slice(asset, pos, end));
  auto header = read_box_header(r);
  if (!header) return std::nullopt;
  BmffBox b;
  b.start = pos;
  b.type = header->type;
  b.payload = pos + header->header_length;
  b.end = pos + header->size;
  return b;
}

Result<std::vector<BmffBox>, FormatError> bmff_scan_level(Bytes asset, std::uint64_t start, std::uint64_t end) {
  std::vector<BmffBox> out;
  QM_TRY(scan_level(asset, start, end, [&](const BmffBox& b) {
    out.push_back(b);
    return true;
  }));
  return out;
}

Result<std::vector<BmffBox>, FormatError> bmff_scan_top_level(Bytes asset) {
  return bmff_scan_level(asset, 0, asset.size());
}

bool bmff_is_c2pa_uuid(Bytes asset, const BmffBox& box) {
  if (!box.is("uuid") || box.end - box.payload < 16) return false;
  return std::memcmp(asset.data() + box.payload, kC2paUuid.data(), 16) == 0;
}

std::optional<C2paUuidBox> bmff_read_c2pa_uuid(Bytes asset, const BmffBox& box) {
  if (!bmff_is_c2pa_uuid(asset, box) || box.end - box.payload < 20) return std::nullopt;
  C2paUuidBox u;
  u.from_version = slice(asset, box.payload + 16, box.end);
  ByteReader r(u.from_version);
  r.read_u8(u.version);
  r.read_u24be(u.flags);
  const Bytes rest = r.rest();
  const std::size_t window = std::min<std::size_t>(rest.size(), kBmffPurposeScanBytes);
  for (std::size_t i = 0; i < window; ++i) {
    if (rest[i] != 0) continue;
    u.purpose = rest.first(i);
    u.content = rest.subspan(i + 1);
    break;
  }
  return u;
}

namespace {

// One walk of the box tree: the record of the box being visited, whose path
// grows and shrinks with the walk, and the count of boxes visited so far.
class TreeWalk {
 public:
  TreeWalk(Bytes asset, const BmffBoxVisitor& visit, std::uint64_t visited, std::vector<BoxPathElement> parent)
      : asset_(asset), visit_(visit), visited_(visited) {
    current_.path = std::move(parent);
  }

  Status<FormatError> level(std::uint64_t start, std::uint64_t end, unsigned depth, bool top_level) {
    if (depth > kBmffMaxDepth) return make_err(invalid(kMsgBoxTreeBounds));
    if (start > end || end > asset_.size()) return make_err(kEof);
    // Every header of the level first; past the bound only the headers are still checked.
    // The level's box types, sorted, index the running count of each type: a
    // flat table, as many entries as the level has boxes at most.
    TypeCounts seen;
    bool count_fault = false;
    QM_TRY(scan_level(asset_, start, end, [&](const BmffBox& b) {
      if (visited_ + seen.types.size() > kBmffMaxBoxRecords - 1) count_fault = true;
      if (!count_fault) seen.types.push_back(type_key(b.type));
      return true;
    }));
    if (count_fault) return make_err(invalid(kMsgBoxCountBound));
    std::sort(seen.types.begin(), seen.types.end());
    seen.types.erase(std::unique(seen.types.begin(), seen.types.end()), seen.types.end());
    seen.counts.assign(seen.types.size(), 0);

    Status<FormatError> failed = kOk;
    QM_TRY(scan_level(asset_, start, end, [&](const BmffBox& b) {
      failed = box(b, seen, depth, top_level);
      return failed.ok();
    }));
    return failed;
  }

 private:
  struct TypeCounts {
    std::vector<std::uint32_t> types;
    std::vector<std::uint64_t> counts;
  };

  static std::uint32_t type_key(const BoxType4& t) {
    std::uint32_t key = 0;
    std::memcpy(&key, t.data(), 4);
    return key;
  }

  Status<FormatError> box(const BmffBox& b, TypeCounts& seen, unsigned depth, bool top_level) {
    if (visited_ > kBmffMaxBoxRecords - 1) return make_err(invalid(kMsgBoxCountBound));
    const auto at = std::lower_bound(seen.types.begin(), seen.types.end(), type_key(b.type)) - seen.types.begin();
    BoxPathElement el;
    el.index = ++seen.counts[static_cast<std::size_t>(at)];
    el.box_type = b.type;
    el.c2pa_uuid = bmff_is_c2pa_uuid(asset_, b);

    current_.path.push_back(el);
    current_.start = b.start;
    current_.end = b.end;
    current_.top_level = top_level;
    current_.version.reset();
    current_.flags.reset();
    std::optional<std::uint64_t> vf_at;
    if (el.c2pa_uuid) {
      if (b.end - b.payload >= 20) vf_at = b.payload + 16;
    } else if (type_in(b.type, kFullBoxTypes)) {
      if (b.end - b.payload >= 4) vf_at = b.payload;
    }
    if (vf_at) {
      ByteReader r(slice(asset_, *vf_at, b.end));
      std::uint8_t v = 0;
      std::uint32_t f = 0;
      r.read_u8(v);
      r.read_u24be(f);
      current_.version = v;
      current_.flags = f;
    }
    ++visited_;
    Status<FormatError> done = visit_(current_);
    if (done.ok() && type_in(b.type, kContainerTypes)) {
      std::uint64_t child = b.payload;
      if (b.is("meta")) {
        // A meta box without version and flags starts right with a child header.
        bool plain = false;
        if (b.end - b.payload >= 8) {
          ByteReader r(slice(asset_, b.payload, b.end));
          std::uint32_t size = 0;
          r.read_u32be(size);
          plain = size >= 8 && size <= b.end - b.payload;
        }
        if (!plain) child = b.payload + 4;
      }
      if (child < b.end) done = level(child, b.end, depth + 1, false);
    }
    current_.path.pop_back();
    return done;
  }

  Bytes asset_;
  const BmffBoxVisitor& visit_;
  std::uint64_t visited_;
  BmffBoxRecord current_;
};

}  // namespace

Status<FormatError> bmff_visit_boxes(Bytes asset, const BmffBoxVisitor& visit) {
  TreeWalk walk(asset, visit, 0, {});
  return walk.level(0, asset.size(), 0, true);
}

Result<std::uint64_t, FormatError> bmff_count_boxes(Bytes asset) {
  std::uint64_t n = 0;
  QM_TRY(bmff_visit_boxes(asset, [&](const BmffBoxRecord&) -> Status<FormatError> {
    ++n;
    return kOk;
  }));
  return n;
}

Status<FormatError> bmff_walk_boxes(Bytes asset, std::uint64_t start, std::uint64_t end,
                                    const std::vector<BoxPathElement>& parent, unsigned depth, bool top_level,
                                    std::vector<BmffBoxRecord>& records) {
  const BmffBoxVisitor keep = [&](const BmffBoxRecord& r) -> Status<FormatError> {
    records.push_back(r);
    return kOk;
  };
  TreeWalk walk(asset, keep, records.size(), parent);
  return walk.level(start, end, depth, top_level);
}

Result<std::vector<BmffBoxRecord>, FormatError> bmff_walk_asset(Bytes asset) {
  std::vector<BmffBoxRecord> records;
  QM_TRY(bmff_walk_boxes(asset, 0, asset.size(), {}, 0, true, records));
  return records;
}

Result<std::optional<std::string_view>, FormatError> bmff_check_carrier_placement(Bytes asset) {
  QM_TRY_ASSIGN(const std::uint64_t count, checked_box_count(asset));
  std::optional<std::uint64_t> first_ftyp;
  std::uint64_t i = 0;
  QM_TRY(scan_level(asset, 0, asset.size(), [&](const BmffBox& b) {
    if (b.is("ftyp")) {
      first_ftyp = i;
      return false;
    }
    ++i;
    return true;
  }));
  std::optional<std::string_view> answer;
  bool media_seen = false;
  i = 0;
  QM_TRY(scan_level(asset, 0, asset.size(), [&](const BmffBox& b) {
    const std::uint64_t at = i++;
    if (b.is("mdat") || b.is("moov")) {
      media_seen = true;
      return true;
    }
    auto u = bmff_read_c2pa_uuid(asset, b);
    if (!u || !u->purpose || !is_valid_utf8(*u->purpose)) return true;
    const Bytes p = *u->purpose;
    if (bytes_eq(p, "update")) {
      if (at + 1 != count) answer = kMsgUpdateNotLast;
    } else if (bytes_eq(p, "manifest") || bytes_eq(p, "original")) {
      if (!first_ftyp || at < *first_ftyp || media_seen) answer = kMsgManifestMisplaced;
    }
    return !answer;
  }));
  return answer;
}

namespace {

// Visits the store of every top-level manifest or update carrier, in file order.
template <class Visit>
Status<FormatError> for_each_carried_store(Bytes asset, Visit&& visit) {
  return scan_level(asset, 0, asset.size(), [&](const BmffBox& b) {
    const auto layout = read_c2pa_box_layout(asset, b);
    if (!layout || layout->kind == Purpose::Merkle || !layout->carried()) return true;
    visit(layout->kind, slice(asset, layout->store->first, layout->store->second));
    return true;
  });
}

}  // namespace

namespace {

// The boxes that describe a store, carried or not: one that begins among the
// box's fields (inside version, flags or purpose), or that has other bytes
// beside it, is no store the box carries, but the box is not empty either: it
// counts as a store that cannot be read, not as no store.
std::size_t count_described(Bytes asset, bool updates) {
  std::size_t n = 0;
  auto scanned = scan_level(asset, 0, asset.size(), [&](const BmffBox& b) {
    const auto layout = read_c2pa_box_layout(asset, b);
    if (!layout || layout->kind == Purpose::Merkle || (layout->kind == Purpose::Update && !updates)) return true;
    if (describes_store(asset, b, *layout)) ++n;
    return true;
  });
  return scanned ? n : 0;
}

}  // namespace

std::size_t bmff_count_stores(Bytes asset) { return count_described(asset, false); }

std::size_t bmff_count_fragment_stores(Bytes fragment) { return count_described(fragment, true); }

Result<StoreExtraction, FormatError> bmff_extract_manifest_detailed(Bytes asset) {
  QM_TRY(checked_box_count(asset));
  std::optional<Bytes> manifest;
  std::optional<Bytes> update;
  QM_TRY(for_each_carried_store(asset, [&](Purpose kind, Bytes store) {
    if (kind == Purpose::Update) {
      update = store;
    } else if (!manifest) {
      manifest = store;
    }
  }));
  for (const auto& s : {manifest, update})
    if (s && s->size() > kMaxManifestStoreBytes)
      return make_err(FormatError::manifest_too_large(AssetFormat::Bmff, kMaxManifestStoreBytes, s->size()));
  StoreExtraction out;
  if (manifest && update) {
    auto merged = jumbf::merge_manifest_stores(*manifest, *update);
    if (merged) {
      out.store = std::move(merged.value());
    } else {
      out.merge_error = merged.error().display();
      out.store = ByteVec(update->begin(), update->end());
    }
  } else if (manifest || update) {
    const Bytes s = manifest ? *manifest : *update;
    out.store = ByteVec(s.begin(), s.end());
  }
  if (out.store && out.store->size() > kMaxManifestStoreBytes)
    return make_err(FormatError::manifest_too_large(AssetFormat::Bmff, kMaxManifestStoreBytes, out.store->size()));
  return out;
}

Result<std::optional<ByteVec>, FormatError> bmff_extract_manifest(Bytes asset) {
  QM_TRY_ASSIGN(StoreExtraction e, bmff_extract_manifest_detailed(asset));
  return std::move(e.store);
}

Result<std::vector<BmffStoreBox>, FormatError> bmff_store_boxes(Bytes asset) {
  std::vector<BmffStoreBox> out;
  QM_TRY(scan_level(asset, 0, asset.size(), [&](const BmffBox& b) {
    if (!bmff_is_c2pa_uuid(asset, b)) return true;
    // Too short for version and flags: the few bytes after the extended type are its content.
    BmffStoreBox box{b.start, b.end, b.payload + 16, false};
    if (const auto layout = read_c2pa_box_layout(asset, b)) {
      if (layout->kind == Purpose::Merkle) return true;
      box.content = layout->content;
      if (layout->store) {
        box.store_start = layout->store->first;
        box.store_end = layout->store->second;
        box.holds_store = holds_manifest_store(slice(asset, box.store_start, box.store_end));
      }
    }
    out.push_back(box);
    return true;
  }));
  return out;
}

std::vector<CarrierRange> bytes_beside_store(const BmffStoreBox& b) {
  if (!b.holds_store) return {{b.content, b.end - b.content}};
  std::vector<CarrierRange> out;
  // The offset field a manifest box keeps before its store may hold any value: past it, nothing may.
  const std::uint64_t lead =
      b.store_start - b.content >= kBmffStoreOffsetField ? b.content + kBmffStoreOffsetField : b.store_start;
  if (lead < b.store_start) out.push_back({lead, b.store_start - lead});
  if (b.store_end < b.end) out.push_back({b.store_end, b.end - b.store_end});
  return out;
}

Result<std::vector<CarrierRange>, FormatError> bmff_carrier_ranges(Bytes asset) {
  QM_TRY_ASSIGN(auto boxes, bmff_store_boxes(asset));
  std::vector<CarrierRange> out;
  for (const BmffStoreBox& b : boxes) {
    const auto beside = bytes_beside_store(b);
    if (std::all_of(beside.begin(), beside.end(), [&](const CarrierRange& r) {
          const Bytes bytes = slice(asset, r.offset, r.offset + r.length);
          return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t v) { return v == 0; });
        }))
      out.push_back({b.start, b.end - b.start});
  }
  return out;
}

// ---- stream brands ----

namespace {

constexpr std::array<std::string_view, 11> kInitFmp4 = {"iso5", "iso6", "iso7", "iso8", "iso9", "dash",
                                                        "msdh", "msix", "cmfc", "cmf2", "cmfh"};
constexpr std::array<std::string_view, 3> kInitCmaf = {"cmfc", "cmf2", "cmfh"};
constexpr std::array<std::string_view, 16> kMediaFmp4 = {"msdh", "msix", "sisx", "ssss", "lmsg", "iso5",
                                                         "iso6", "iso7", "iso8", "iso9", "dash", "cmfs",
                                                         "cmff", "cmfl", "cmfc", "cmf2"};
constexpr std::array<std::string_view, 5> kMediaCmaf = {"cmfs", "cmff", "cmfl", "cmfc", "cmf2"};

template <std::size_t N>
bool accepted(const std::string& brand, const std::array<std::string_view, N>& table) {
  return std::find(table.begin(), table.end(), brand) != table.end();
}

}  // namespace

Result<std::string, FormatError> brand_code_text(Bytes four) {
  if (four.size() != 4) return make_err(invalid("brand code is not four printable ASCII bytes"));
  for (std::uint8_t c : four)
    if (c < 0x20 || c > 0x7E) return make_err(invalid("brand code is not four printable ASCII bytes"));
  return std::string(as_text(four));
}

Result<BrandDeclaration, FormatError> check_stream_brands(Bytes segment, bool is_media_segment, bool is_cmaf) {
  QM_TRY(checked_box_count(segment));
  auto lead = bmff_read_box_header(segment, 0, segment.size());
  if (!lead) return make_err(kEof);
  if (!lead->is("ftyp") && !lead->is("styp"))
    return make_err(invalid("leading box is neither ftyp nor styp, so the asset declares no brands"));
  const Bytes payload = slice(segment, lead->payload, lead->end);
  if (payload.size() < 8) return make_err(kEof);
  if ((payload.size() - 8) % 4 != 0)
    return make_err(invalid("compatible_brands is not a whole number of 4-byte brand codes"));
  BrandDeclaration d;
  for (std::size_t at = 8; at < payload.size(); at += 4) {
    QM_TRY_ASSIGN(std::string brand, brand_code_text(payload.subspan(at, 4)));
    d.compatible_brands.push_back(std::move(brand));
  }
  QM_TRY_ASSIGN(d.box_type, brand_code_text(Bytes(lead->type)));
  QM_TRY_ASSIGN(d.major_brand, brand_code_text(payload.first(4)));
  auto ok = [&](const std::string& b) {
    if (is_media_segment) return is_cmaf ? accepted(b, kMediaCmaf) : accepted(b, kMediaFmp4);
    return is_cmaf ? accepted(b, kInitCmaf) : accepted(b, kInitFmp4);
  };
  bool pass = ok(d.major_brand);
  for (const auto& b : d.compatible_brands) pass = pass || ok(b);
  if (!pass) {
    std::string_view msg = is_media_segment
                               ? (is_cmaf ? "stream media segment declares no CMAF brand"
                                          : "stream media segment declares no fragmented-MP4 brand")
                               : (is_cmaf ? "stream init segment declares no CMAF brand"
                                          : "stream init segment declares no fragmented-MP4 brand");
    return make_err(FormatError::unsupported_variant(AssetFormat::Bmff, msg));
  }
  return d;
}

// ---- XMP ----

namespace {

// Extended type be7acfcb-97a9-42e8-9c71-999491e3afac of the XMP uuid box.
constexpr std::array<std::uint8_t, 16> kXmpUuid = {0xbe, 0x7a, 0xcf, 0xcb, 0x97, 0xa9, 0x42, 0xe8,
                                                   0x9c, 0x71, 0x99, 0x94, 0x91, 0xe3, 0xaf, 0xac};

}  // namespace

void bmff_top_level_xmp(Bytes asset, XmpPackets& packets, TopLevelXmpBox other) {
  ByteReader r(asset);
  while (packets.wants_more()) {
    auto header = read_box_header(r, ExtendedType::Read);
    Bytes payload;
    if (!header || !r.read_bytes(header->payload_length(), payload)) return;
    if (header->is("xml ")) {
      packets.offer(payload);
    } else if (header->extended_type == kXmpUuid) {
      if (!payload.empty()) packets.offer(payload);
    } else if (other != nullptr) {
      other(*header, payload, packets);
    }
  }
}

// ---- the Bmff descriptor ----

namespace {

void bmff_xmp_packets(Bytes asset, XmpPackets& packets) { bmff_top_level_xmp(asset, packets); }

Result<StoreExtraction, FormatError> extract_detailed(AssetFormat, Bytes asset, const AssetState*) {
  return bmff_extract_manifest_detailed(asset);
}

constexpr ContainerMime kBmffMimes[] = {
    {"image/avif", AssetFormat::Bmff, "AVIF"},           {"image/heic", AssetFormat::Bmff, "HEIC"},
    {"image/heif", AssetFormat::Bmff, "HEIF"},           {"image/heic-sequence", AssetFormat::Bmff},
    {"image/heif-sequence", AssetFormat::Bmff},          {"video/mp4", AssetFormat::Bmff, "MP4"},
    {"video/quicktime", AssetFormat::Bmff, "QuickTime"}, {"video/x-m4v", AssetFormat::Bmff},
    {"audio/mp4", AssetFormat::Bmff, "MPEG-4 audio"},    {"application/mp4", AssetFormat::Bmff},
};

// The major brand of the leading ftyp box names the kind; any other is MP4.
std::optional<std::string_view> bmff_sniff(Bytes a) {
  if (!bytes_are(a, 4, "ftyp")) return std::nullopt;
  static constexpr std::pair<std::string_view, std::string_view> kBrands[] = {
      {"avif", "image/avif"}, {"avis", "image/avif"}, {"heic", "image/heic"},      {"heix", "image/heic"},
      {"mif1", "image/heif"}, {"msf1", "image/heif"}, {"qt  ", "video/quicktime"}, {"M4A ", "audio/mp4"}};
  for (const auto& [brand, mime] : kBrands)
    if (bytes_are(a, 8, brand)) return mime;
  return "video/mp4";
}

}  // namespace

constinit const ContainerDescriptor kBmffContainer{
    .kind = AssetKind::Bmff,
    .name = "Bmff",
    .mimes = kBmffMimes,
    .family = "bmff",
    .sniff = bmff_sniff,
    .xmp_packets = bmff_xmp_packets,
    .extract = extract_with<bmff_extract_manifest>,
    .carriers = carriers_with<bmff_carrier_ranges>,
    .stores = stores_with<bmff_count_stores>,
    // The update store's merge is reported when it fails.
    .extract_detailed = extract_detailed,
    .placement = placement_with<bmff_check_carrier_placement>,
};

}  // namespace quillmar::formats

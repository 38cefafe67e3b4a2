/*
 * Finds C2PA data in an SFNT font by reading its table directory and the tables tagged "C2PA".
 * Such a table is either bare, the store itself, or structured, with a 20-byte header that gives
 * the ranges of a store and of a URI. Extraction and the URI lookup use the first such table,
 * while carriers, store count and box map go through all directory records. Directory offsets
 * count from the start of the asset and header offsets from the start of the table, so the latter
 * are rebased before they leave this code.
 */
#include "formats/font.hpp"
#include "formats/container.hpp"

#include <algorithm>
#include <set>

#include "formats/util.hpp"

namespace quillmar::formats {

namespace {

constexpr std::string_view kNotSfnt = "not an SFNT font";
constexpr std::string_view kBadStoreRange = "invalid C2PA font-table manifest-store range";
constexpr std::string_view kBadUriRange = "invalid C2PA font-table active-manifest URI range";
constexpr std::string_view kUriNotUtf8 = "C2PA font-table active-manifest URI is not UTF-8";
constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kRecordSize = 16;
// The last header field read is the four-byte store length at 16, so the header ends at 20; no
// store or URI may begin before that.
constexpr std::size_t kStructuredHeader = 20;

// The tag is a view into the asset, so a record must not outlive those bytes. The table's offset
// and length are kept as declared, unchecked.
struct Record {
  Bytes tag;
  std::uint64_t record_offset = 0;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

FormatError eof() { return FormatError::unexpected_eof(AssetFormat::Font); }

bool tag_is(Bytes t, std::string_view four) { return ByteReader(t).starts_with(as_bytes(four)); }

// Checks the signature and that the directory fits, but not where the tables lie: callers test
// each record with inside() before they cut a table out.
Result<std::vector<Record>, FormatError> records(Bytes a) {
  static constexpr std::uint8_t kTrueType[4] = {0x00, 0x01, 0x00, 0x00};
  ByteReader r(a);
  std::uint16_t count = 0;
  const bool known = r.starts_with(kTrueType) || r.starts_with(as_bytes("true")) || r.starts_with(as_bytes("typ1")) ||
                     r.starts_with(as_bytes("OTTO"));
  if (a.size() < kHeaderSize || !known) return make_err(FormatError::invalid_asset(AssetFormat::Font, kNotSfnt));
  (void)(r.skip(4) && r.read_u16be(count) && r.skip(6));
  // Three records need 48 bytes after the 12-byte header. Once this holds, the reads in the loop
  // cannot run short, which is why their results are dropped.
  if (r.remaining() < std::uint64_t{count} * kRecordSize) return make_err(eof());
  std::vector<Record> out;
  out.reserve(count);  // the records are inside the asset
  for (std::uint64_t i = 0; i < count; ++i) {
    Record rec;
    rec.record_offset = r.position();
    std::uint32_t checksum = 0, offset = 0, length = 0;
    (void)(r.read_bytes(4, rec.tag) && r.read_u32be(checksum) && r.read_u32be(offset) && r.read_u32be(length));
    rec.offset = offset;
    rec.length = length;
    out.push_back(rec);
  }
  return out;
}

// Subtracts instead of adding, so no sum can overflow. In 100 bytes, offset 90 with length 10 fits
// and length 11 does not; offset 100 with length 0 fits.
bool inside(Bytes a, std::uint64_t offset, std::uint64_t length) {
  return offset <= a.size() && length <= a.size() - offset;
}


// A bare table opens with a box header, whose type follows four length bytes. In a structured
// table the same four bytes are the URI offset, so the two forms are told apart by this value
// alone.
bool is_bare(Bytes table) {
  ByteReader r(table);
  return table.size() >= 8 && r.seek(4) && r.starts_with(as_bytes("jumb"));
}

// The store range inside a structured table: none when both fields are 0.
Result<std::optional<std::pair<std::uint64_t, std::uint64_t>>, FormatError> store_range(Bytes table) {
  using Out = std::optional<std::pair<std::uint64_t, std::uint64_t>>;
  if (table.size() < kStructuredHeader) return make_err(eof());
  const std::uint64_t off = u32be_at(table, 12), len = u32be_at(table, 16);
  if (off == 0 && len == 0) return Out{};
  // One zero field beside a non-zero one is an error, not an absent store. In a 120-byte table,
  // offset 20 with length 100 is accepted and length 101 refused.
  if (off < kStructuredHeader || len == 0 || !inside(table, off, len))
    return make_err(FormatError::invalid_asset(AssetFormat::Font, kBadStoreRange));
  return Out{std::pair{off, len}};
}

}  // namespace

// Returns the bytes of the first "C2PA" table, not the directory; later records with that tag are
// ignored. No such table gives an empty optional, one that runs past the asset an error.
Result<std::optional<Bytes>, FormatError> sfnt_table_directory(Bytes asset) {
  QM_TRY_ASSIGN(auto recs, records(asset));
  for (const auto& r : recs) {
    if (!tag_is(r.tag, "C2PA")) continue;
    if (!inside(asset, r.offset, r.length)) return make_err(eof());
    return std::optional<Bytes>{asset.subspan(static_cast<std::size_t>(r.offset), static_cast<std::size_t>(r.length))};
  }
  return std::optional<Bytes>{};
}

Result<std::optional<std::vector<std::uint8_t>>, FormatError> font_extract_manifest(Bytes asset) {
  using Out = std::optional<std::vector<std::uint8_t>>;
  QM_TRY_ASSIGN(auto table, sfnt_table_directory(asset));
  if (!table) return Out{};
  if (is_bare(*table)) return Out{store_in_carrier(*table)};
  QM_TRY_ASSIGN(auto range, store_range(*table));
  if (!range) return Out{};
  return Out{store_in_carrier(
      table->subspan(static_cast<std::size_t>(range->first), static_cast<std::size_t>(range->second)))};
}

// The result is a view into the asset, not a copy. A bare table has no URI field, so it gives
// none, as does a header with both fields zero.
Result<std::optional<std::string_view>, FormatError> font_active_manifest_uri(Bytes asset) {
  using Out = std::optional<std::string_view>;
  QM_TRY_ASSIGN(auto table, sfnt_table_directory(asset));
  if (!table || is_bare(*table)) return Out{};
  if (table->size() < kStructuredHeader) return make_err(eof());
  const std::uint64_t off = u32be_at(*table, 4);
  const std::uint64_t len = u16be_at(*table, 8);
  if (off == 0 && len == 0) return Out{};
  if (off < kStructuredHeader || len == 0 || !inside(*table, off, len))
    return make_err(FormatError::invalid_asset(AssetFormat::Font, kBadUriRange));
  const Bytes uri = table->subspan(static_cast<std::size_t>(off), static_cast<std::size_t>(len));
  if (!is_valid_utf8(uri)) return make_err(FormatError::invalid_asset(AssetFormat::Font, kUriNotUtf8));
  return Out{as_text(uri)};
}

Result<std::vector<CarrierRange>, FormatError> font_carrier_ranges(Bytes asset) {
  QM_TRY_ASSIGN(auto recs, records(asset));
  std::vector<CarrierRange> out;
  for (const auto& r : recs) {
    if (tag_is(r.tag, "head")) {
      // A "head" table too short or out of reach for these four bytes is passed over, whereas a
      // misplaced "C2PA" table below fails the whole call.
      if (r.offset <= asset.size() && inside(asset, r.offset + 8, 4)) out.push_back({r.offset + 8, 4});
      continue;
    }
    if (!tag_is(r.tag, "C2PA")) continue;
    // The checksum field of the directory record, which depends on the table's bytes. For a first
    // record at 12 this is the range 16 to 20.
    out.push_back({r.record_offset + 4, 4});
    if (!inside(asset, r.offset, r.length) || r.length < 8) return make_err(eof());
    const Bytes table = asset.subspan(static_cast<std::size_t>(r.offset), static_cast<std::size_t>(r.length));
    // A table whose store range holds neither a store nor padding is no carrier: an exclusion over it hides data.
    if (is_bare(table)) {
      if (holds_store_or_padding(table)) out.push_back({r.offset, r.length});
      continue;
    }
    // A store range that cannot be read carries no store: the table's record alone is a carrier.
    auto range = store_range(table);
    if (range && range.value() &&
        holds_store_or_padding(table.subspan(static_cast<std::size_t>(range.value()->first),
                                             static_cast<std::size_t>(range.value()->second))))
      out.push_back({r.offset + range.value()->first, range.value()->second});
  }
  // The merge below compares each range only with the last one kept, so it needs them in ascending
  // order.
  std::stable_sort(out.begin(), out.end(), [](const CarrierRange& a, const CarrierRange& b) { return a.offset < b.offset; });
  // Repeated or overlapping table records name the same bytes more than once;
  // carriers are disjoint ranges, so they are merged.
  std::vector<CarrierRange> merged;
  for (const auto& r : out) {
    if (!merged.empty() && r.offset <= merged.back().offset + merged.back().length) {
      auto& last = merged.back();
      // Touching ranges join too: (100, 20) and (120, 4) become (100, 24). The maximum keeps a
      // range nested in the last one from shortening it: (100, 50) then (110, 10) stays (100, 50).
      last.length = std::max(last.offset + last.length, r.offset + r.length) - last.offset;
    } else {
      merged.push_back(r);
    }
  }
  return merged;
}

// Reports no errors: an unreadable font counts as zero, and a table that is out of bounds or has
// no readable store range is skipped.
std::size_t font_count_stores(Bytes asset) {
  auto recs = records(asset);
  if (!recs) return 0;
  // Records that name the same bytes name one store.
  std::set<std::pair<std::uint64_t, std::uint64_t>> stores;
  for (const auto& r : recs.value()) {
    if (!tag_is(r.tag, "C2PA") || !inside(asset, r.offset, r.length)) continue;
    const Bytes table = asset.subspan(static_cast<std::size_t>(r.offset), static_cast<std::size_t>(r.length));
    std::pair<std::uint64_t, std::uint64_t> store{r.offset, r.length};
    if (!is_bare(table)) {
      auto range = store_range(table);
      if (!range || !range.value()) continue;
      store = {r.offset + range.value()->first, range.value()->second};
    }
    const Bytes bytes = asset.subspan(static_cast<std::size_t>(store.first), static_cast<std::size_t>(store.second));
    if (holds_manifest_store(bytes)) stores.insert(store);
  }
  return stores.size();
}

namespace {

// Entries come in directory order, which need not be the order of the tables in the file, and
// repeated records are kept. One table outside the asset fails the walk.
Status<FormatError> font_box_map_into(Bytes asset, BoxMapBuilder& map) {
  QM_TRY_ASSIGN(auto recs, records(asset));
  for (const auto& r : recs) {
    if (!inside(asset, r.offset, r.length)) return make_err(eof());
    map.push(tag_is(r.tag, "C2PA") ? std::string("C2PA") : lossy_utf8(r.tag), r.offset, r.offset + r.length);
  }
  return kOk;
}

}  // namespace

Result<std::vector<BoxMapEntry>, FormatError> font_box_map(Bytes asset) {
  return whole_box_map<font_box_map_into>(asset);
}

namespace {

Result<std::optional<RemoteManifestRef>, FormatError> font_remote(AssetFormat, Bytes asset, const AssetState*) {
  QM_TRY_ASSIGN(auto uri, font_active_manifest_uri(asset));
  if (!uri) return std::optional<RemoteManifestRef>{};
  // The URI is copied here, so the reference does not depend on the asset's bytes.
  return std::optional<RemoteManifestRef>{RemoteManifestRef{std::string(*uri), kDeclaredInFont}};
}

// ---- the Font descriptor ----

constexpr ContainerMime kFontMimes[] = {
    {"font/otf", AssetFormat::Font, "OpenType"},
    {"font/ttf", AssetFormat::Font, "TrueType"},
    {"font/sfnt", AssetFormat::Font},
    {"application/font-sfnt", AssetFormat::Font},
    {"application/x-font-ttf", AssetFormat::Font},
};

std::optional<std::string_view> font_sniff(Bytes a) {
  // The length is given because the literal starts with a zero byte, where a plain C string would
  // end. "typ1" fonts get no type here, though records() reads them.
  if (bytes_are(a, 0, std::string_view("\0\x01\0\0", 4)) || bytes_are(a, 0, "true")) return "font/ttf";
  if (bytes_are(a, 0, "OTTO")) return "font/otf";
  return std::nullopt;
}

}  // namespace

// The zeroed window covers the same four "head" bytes that font_carrier_ranges lists. With a
// remote function set, the link comes from the font table and not from XMP.
constinit const ContainerDescriptor kFontContainer{
    .kind = AssetKind::Font,
    .name = "Font",
    .mimes = kFontMimes,
    .family = "font",
    .sniff = font_sniff,
    .extract = extract_with<font_extract_manifest>,
    .carriers = carriers_with<font_carrier_ranges>,
    .stores = stores_with<font_count_stores>,
    .box_map = font_box_map_into,
    .remote = font_remote,
    // The head table's checkSumAdjustment changes whenever the file does.
    .box_hash_zeroed = ZeroedBoxWindow{"head", 8, 12},
};

}  // namespace quillmar::formats

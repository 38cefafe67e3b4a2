/*
 * Reads a ZIP archive from its end to find the member that holds the manifest store. find_zip_eocd
 * locates the end record, and parse_zip_central_directory walks the directory it points to, checks
 * the records against their local headers and works out the spans used for hashing.
 * read_zip_manifest and zip_manifest_carrier_range both take the member from that parse, then find
 * its data again through the local header. zip_count_stores walks the records on its own, so it
 * can still count where the parse would fail. The descriptor at the end ties these functions to
 * the format.
 */
#include "formats/zip.hpp"
#include "formats/container.hpp"
#include "formats/util.hpp"

#include <algorithm>
#include <array>
#include <string>

namespace quillmar::formats {

namespace {

// The signatures are kept as bytes in file order and compared directly, so no byte swapping is
// involved.
constexpr std::array<std::uint8_t, 4> kEocdSig = {0x50, 0x4B, 0x05, 0x06};
constexpr std::array<std::uint8_t, 4> kCentralSig = {0x50, 0x4B, 0x01, 0x02};
constexpr std::array<std::uint8_t, 4> kLocalSig = {0x50, 0x4B, 0x03, 0x04};
constexpr std::array<std::uint8_t, 4> kDescriptorSig = {0x50, 0x4B, 0x07, 0x08};
constexpr std::uint16_t kZip64ExtraId = 0x0001;
constexpr std::uint16_t kFlagDescriptor = 0x0008;

constexpr std::string_view kTooSmall = "too small for ZIP EOCD";
constexpr std::string_view kNoEocd = "no EOCD record";
constexpr std::string_view kZip64 = "ZIP64 archive";
constexpr std::string_view kBadBounds = "central directory bounds do not match EOCD";
constexpr std::string_view kBadCentralSig = "bad central directory signature";
constexpr std::string_view kDuplicate = "duplicate ZIP entry name";
constexpr std::string_view kBadLocalSig = "bad local file header signature";
constexpr std::string_view kNameDisagrees = "central directory name disagrees with local header";
constexpr std::string_view kSizeMismatch = "central directory size does not match entries";
constexpr std::string_view kOverlap = "overlapping ZIP local entries";
constexpr std::string_view kCompressed = "C2PA ZIP entry must be stored, not compressed";

FormatError invalid(std::string_view msg) { return FormatError::invalid_asset(AssetFormat::Zip, msg); }
FormatError eof() { return FormatError::unexpected_eof(AssetFormat::Zip); }

std::string_view view(Bytes b) { return as_text(b); }

// Uses its own reader, so a caller's position does not move; a failed seek reads as no signature.
bool sig_at(Bytes asset, std::uint64_t at, const std::array<std::uint8_t, 4>& sig) {
  ByteReader r(asset);
  return r.seek(at) && r.starts_with(sig);
}


struct LocalData {
  // Counted from the start of the asset, past the header, the name and the extra field.
  std::uint64_t data_start = 0;
  // A view into the asset, not a copy, so it must not outlive those bytes.
  Bytes name;
  bool zip64_extra = false;  // a ZIP64 extended information field: the descriptor's sizes are 8 bytes wide
};

bool has_zip64_extra(Bytes extra) {
  ByteReader r(extra);
  std::uint16_t id = 0, size = 0;
  // The extra field is a run of blocks: a 2-byte id, a 2-byte size, then that many bytes. A block
  // cut short ends the walk, and the field counts as having no ZIP64 block.
  while (r.read_u16le(id) && r.read_u16le(size)) {
    if (id == kZip64ExtraId) return true;
    if (!r.skip(size)) break;
  }
  return false;
}

// What the central directory says of a member that its data descriptor repeats.
struct DescribedSizes {
  std::uint32_t crc = 0;
  // Held in 64 bits so that narrow and wide descriptors compare against the same values.
  std::uint64_t compressed = 0;
  std::uint64_t uncompressed = 0;
};

// The end of the data descriptor after a member's data (flag bit 3), with or
// without its signature, when its CRC-32 and sizes are the directory's.
std::optional<std::uint64_t> descriptor_end(Bytes asset, std::uint64_t data_end, bool wide, const DescribedSizes& cd) {
  // Reads a descriptor at `at` and gives the position after it: 4 + 4 + 4 = 12 bytes on, or 4 + 8
  // + 8 = 20 when wide.
  auto agrees = [&](std::uint64_t at) -> std::optional<std::uint64_t> {
    ByteReader r(asset);
    std::uint32_t crc = 0;
    std::uint64_t c = 0, u = 0;
    auto size = [&](std::uint64_t& out) {
      if (wide) return r.read_u64le(out);
      std::uint32_t narrow = 0;
      if (!r.read_u32le(narrow)) return false;
      out = narrow;
      return true;
    };
    if (!r.seek(at) || !r.read_u32le(crc) || !size(c) || !size(u)) return std::nullopt;
    // The signature is optional, so agreement of all three values is what tells a descriptor from
    // whatever else follows the data.
    if (crc != cd.crc || c != cd.compressed || u != cd.uncompressed) return std::nullopt;
    return r.position();
  };
  // With data ending at 100 and narrow sizes, a signed descriptor is read at 104 and ends at 116;
  // an unsigned one is read at 100 and ends at 112. The unsigned reading is tried even after a
  // signature match, because a CRC-32 can happen to equal the signature bytes.
  if (sig_at(asset, data_end, kDescriptorSig))
    if (auto end = agrees(data_end + kDescriptorSig.size())) return end;
  return agrees(data_end);
}

// The local header at `at`: its signature, fixed fields and name within the asset,
// and the data start after name and extra field.
Result<LocalData, FormatError> read_local_header(Bytes asset, std::uint64_t at) {
  if (!sig_at(asset, at, kLocalSig)) return make_err(invalid(kBadLocalSig));
  ByteReader r(asset);
  Bytes fixed;
  // The fixed part is read again from its signature, so the field offsets below count from there.
  if (!r.seek(at) || !r.read_bytes(kZipLocalHeaderSize, fixed)) return make_err(eof());
  const std::uint16_t name_len = u16le_at(fixed, 26);
  const std::uint16_t extra_len = u16le_at(fixed, 28);
  LocalData out;
  if (!r.read_bytes(name_len, out.name)) return make_err(eof());
  // Summed in 64 bits. A header at 0 with an 8-byte name and no extra field puts the data at 30 +
  // 8 = 38.
  out.data_start = at + kZipLocalHeaderSize + name_len + extra_len;
  // Callers rely on this bound: manifest_data subtracts data_start from the asset size, which
  // would otherwise wrap.
  if (out.data_start > asset.size()) return make_err(eof());
  Bytes extra;
  if (r.read_bytes(extra_len, extra)) out.zip64_extra = has_zip64_extra(extra);
  return out;
}

}  // namespace

Result<ZipEocd, FormatError> find_zip_eocd(Bytes asset) {
  const std::uint64_t n = asset.size();
  // Keeps n - kZipEocdSize below from wrapping.
  if (n < kZipEocdSize) return make_err(invalid(kTooSmall));
  // The archive comment has a 16-bit length, so the record can only lie within a bounded distance
  // of the end.
  const std::uint64_t lowest = n > kZipEocdSearchWindow ? n - kZipEocdSearchWindow : 0;
  // Searches backwards from the last place the record fits. The loop has no condition of its own,
  // since an unsigned p cannot go below zero to end it.
  for (std::uint64_t p = n - kZipEocdSize;; --p) {
    ByteReader r(asset);
    Bytes record;
    if (r.seek(p) && r.starts_with(kEocdSig) && r.read_bytes(kZipEocdSize, record)) {
      // The comment must reach exactly to the end of the asset, which rules out signature bytes
      // that merely occur in data or in the comment. With 132 bytes and a 10-byte comment, the
      // record at 100 fits: 100 + 22 + 10 = 132.
      if (p + kZipEocdSize + u16le_at(record, 20) == n) {
        ZipEocd e;
        e.eocd_offset = p;
        e.total_entries = u16le_at(record, 10);
        e.cd_size = u32le_at(record, 12);
        e.cd_offset = u32le_at(record, 16);
        // In ZIP64 archives, a field filled with ones says that the real value is in another
        // record. One such field is enough to refuse the archive.
        if (e.total_entries == 0xFFFF || e.cd_size == 0xFFFFFFFFu || e.cd_offset == 0xFFFFFFFFu)
          return make_err(FormatError::unsupported_variant(AssetFormat::Zip, kZip64));
        return e;
      }
    }
    // Tested before the decrement, so that `lowest` itself is tried and p does not wrap when it is
    // 0.
    if (p == lowest) break;
  }
  return make_err(invalid(kNoEocd));
}

Result<ZipDirectory, FormatError> parse_zip_central_directory(Bytes asset, const ZipEocd& eocd) {
  const std::uint64_t cd_start = eocd.cd_offset;
  const std::uint64_t cd_end = cd_start + eocd.cd_size;  // both 32-bit: no overflow
  // The directory must end exactly where the end record begins, so no bytes can sit unaccounted
  // between the two.
  if (cd_end != eocd.eocd_offset || cd_end > asset.size()) return make_err(invalid(kBadBounds));

  ZipDirectory dir;
  // Every record takes at least its fixed bytes, so the count is backed by the directory.
  dir.entries.reserve(std::min<std::uint64_t>(eocd.total_entries, eocd.cd_size / kZipCentralRecordSize));
  // `cut` is where the next hashed range begins, and `pos` is the record being read. They part
  // ways because ranges break only at the manifest's CRC.
  std::uint64_t cut = cd_start;
  std::uint64_t pos = cd_start;
  for (std::uint32_t i = 0; i < eocd.total_entries; ++i) {
    // Reaching the directory's end here means the end record promises more entries than there are.
    if (pos >= cd_end || !sig_at(asset, pos, kCentralSig)) return make_err(invalid(kBadCentralSig));
    ByteReader r(asset);
    Bytes fixed;
    if (!r.seek(pos) || !r.read_bytes(kZipCentralRecordSize, fixed)) return make_err(eof());
    const std::uint16_t flags = u16le_at(fixed, 8);
    const std::uint16_t method = u16le_at(fixed, 10);
    const std::uint32_t compressed = u32le_at(fixed, 20);
    const std::uint16_t name_len = u16le_at(fixed, 28);
    const std::uint16_t extra_len = u16le_at(fixed, 30);
    const std::uint16_t comment_len = u16le_at(fixed, 32);
    const std::uint32_t local = u32le_at(fixed, 42);
    // The lengths are added in 64 bits and checked against the directory's end, so a record cannot
    // run on into the end record.
    const std::uint64_t name_end = pos + kZipCentralRecordSize + name_len;
    if (name_end > cd_end) return make_err(eof());
    const std::uint64_t record_end = name_end + extra_len + comment_len;
    if (record_end > cd_end) return make_err(eof());
    Bytes name;
    if (!r.read_bytes(name_len, name)) return make_err(eof());
    // A name stands for one member. With duplicates, two readers could pick different data for it.
    if (dir.index.contains(view(name))) return make_err(invalid(kDuplicate));

    QM_TRY_ASSIGN(LocalData lh, read_local_header(asset, local));
    // The names must match byte for byte, so going by the directory or by the local headers leads
    // to the same member.
    if (!std::ranges::equal(lh.name, name)) return make_err(invalid(kNameDisagrees));
    // The directory's size is used because a local header may leave its own at zero when a data
    // descriptor follows.
    const std::uint64_t data_end = lh.data_start + compressed;
    // Member data must lie wholly before the directory.
    if (data_end > cd_start) return make_err(eof());

    // The manifest's CRC-32 changes with the store, so it is left out of the hashed ranges. With
    // the directory at 1000 and this record at 1100, the CRC is at 1116: the range is 1000 with
    // length 116, and the next starts at 1120.
    if (view(name) == kZipManifestName) {
      dir.cd_hash_ranges.emplace_back(cut, pos + kZipCentralCrcOffset - cut);
      cut = pos + kZipCentralCrcOffset + kZipCentralCrcSize;
    }
    ZipEntry e;
    e.name = name;
    e.local_start = local;
    e.data_start = lh.data_start;
    e.data_end = data_end;
    e.local_end = data_end;
    e.described_end = data_end;
    // Flag bit 3 announces a data descriptor. When none agrees with the directory, described_end
    // stays at the end of the data.
    if ((flags & kFlagDescriptor) != 0)
      e.described_end = descriptor_end(asset, data_end, lh.zip64_extra,
                                       {u32le_at(fixed, 16), compressed, u32le_at(fixed, 24)})
                            .value_or(data_end);
    e.cd_start = pos;
    e.cd_end = record_end;
    e.method = method;
    // Must come before the push_back: the current size is the position the new entry is about to
    // take.
    dir.index.emplace(view(name), dir.entries.size());
    dir.entries.push_back(e);
    pos = record_end;
  }
  // Bytes left over mean that the directory holds more than the counted entries.
  if (pos != cd_end) return make_err(invalid(kSizeMismatch));
  // The last range runs through the end record and its comment to the end of the asset. Without a
  // manifest member it is the sole range and starts at the directory.
  dir.cd_hash_ranges.emplace_back(cut, asset.size() - cut);

  // Sorts positions and not the entries themselves, since dir.index refers to entries by their
  // place in directory order.
  std::vector<std::size_t> order(dir.entries.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::ranges::stable_sort(order, {}, [&](std::size_t i) { return dir.entries[i].local_start; });
  for (std::size_t k = 0; k < order.size(); ++k) {
    ZipEntry& e = dir.entries[order[k]];
    // An extent reaches to the next local header, or to the directory for the last member, so it
    // takes in a descriptor and any gap. If data ends at 50 and the next header is at 66, the
    // extent ends at 66.
    const std::uint64_t next = k + 1 < order.size() ? dir.entries[order[k + 1]].local_start : cd_start;
    // Also catches two records that share one local header: the next start then equals this one,
    // which lies before the data's end.
    if (next < e.data_end) return make_err(invalid(kOverlap));
    e.extent_end = next;
  }
  return dir;
}

std::size_t zip_count_stores(Bytes asset) {
  auto eocd = find_zip_eocd(asset);
  if (!eocd) return 0;
  // Widened before adding, since two 32-bit values could wrap and slip under the size test.
  const std::uint64_t cd_end = std::uint64_t{eocd.value().cd_offset} + eocd.value().cd_size;
  if (cd_end > asset.size()) return 0;
  // The records as far as they can be read; the directory parse reports the rest.
  ByteReader r(asset.first(static_cast<std::size_t>(cd_end)));
  std::size_t n = 0;
  if (!r.seek(eocd.value().cd_offset)) return 0;
  for (std::uint32_t i = 0; i < eocd.value().total_entries; ++i) {
    Bytes fixed, name, rest;
    // A record that cannot be read ends the walk, and what was counted so far stands.
    if (!r.starts_with(kCentralSig) || !r.read_bytes(kZipCentralRecordSize, fixed)) break;
    // Reading the extra field and comment together leaves the reader at the next record.
    if (!r.read_bytes(u16le_at(fixed, 28), name) || !r.read_bytes(u16le_at(fixed, 30) + u16le_at(fixed, 32), rest)) break;
    // Counts by name alone, without looking at the data. Duplicates, which the parse refuses, add
    // up here.
    if (view(name) == kZipManifestName) ++n;
  }
  return n;
}

// The pointer leads into directory.entries, so it holds only while the directory lives and its
// entries are not changed.
const ZipEntry* zip_find_entry(const ZipDirectory& directory, Bytes name) {
  auto it = directory.index.find(view(name));
  return it == directory.index.end() ? nullptr : &directory.entries[it->second];
}

Result<std::optional<ZipManifestEntry>, FormatError> find_zip_manifest_entry(Bytes asset, const ZipEocd& eocd) {
  QM_TRY_ASSIGN(ZipDirectory dir, parse_zip_central_directory(asset, eocd));
  const ZipEntry* e = zip_find_entry(dir, as_bytes(kZipManifestName));
  // An archive without the member is valid and gives an empty optional; errors are kept for a
  // directory that does not parse.
  if (e == nullptr) return std::optional<ZipManifestEntry>{};
  // The values are copied out because `e` points into `dir`, which ends with this call.
  return std::optional<ZipManifestEntry>{ZipManifestEntry{e->data_end - e->data_start, e->local_start, e->method}};
}

namespace {

Result<std::optional<ZipManifestEntry>, FormatError> manifest_entry(Bytes asset) {
  QM_TRY_ASSIGN(ZipEocd eocd, find_zip_eocd(asset));
  return find_zip_manifest_entry(asset, eocd);
}

// The member's data found again from its local header, within the asset.
Result<CarrierRange, FormatError> manifest_data(Bytes asset, const ZipManifestEntry& entry) {
  QM_TRY_ASSIGN(LocalData lh, read_local_header(asset, entry.local_offset));
  // Compared by subtraction, which cannot wrap because read_local_header has bounded data_start.
  if (entry.compressed_size > asset.size() - lh.data_start) return make_err(eof());
  return CarrierRange{lh.data_start, entry.compressed_size};
}

}  // namespace

Result<std::optional<std::vector<std::uint8_t>>, FormatError> read_zip_manifest(Bytes asset) {
  using Out = std::optional<std::vector<std::uint8_t>>;
  QM_TRY_ASSIGN(auto entry, manifest_entry(asset));
  if (!entry) return Out{};
  // Method 0 means stored. Any other is refused, as the member's bytes are taken to be the store
  // itself.
  if (entry->method != 0) return make_err(FormatError::unsupported_variant(AssetFormat::Zip, kCompressed));
  // The limit is applied before the copy, so an oversized member costs no allocation.
  if (entry->compressed_size > kMaxManifestStoreBytes)
    return make_err(FormatError::manifest_too_large(AssetFormat::Zip, kMaxManifestStoreBytes, entry->compressed_size));
  QM_TRY_ASSIGN(CarrierRange data, manifest_data(asset, *entry));
  ByteReader r(asset);
  Bytes store;
  if (!r.seek(data.offset) || !r.read_bytes(data.length, store)) return make_err(eof());
  return Out{std::vector<std::uint8_t>(store.begin(), store.end())};
}

Result<std::vector<CarrierRange>, FormatError> zip_manifest_carrier_range(Bytes asset) {
  QM_TRY_ASSIGN(auto entry, manifest_entry(asset));
  std::vector<CarrierRange> out;
  // A compressed member gives no carrier and no error here, unlike in read_zip_manifest.
  if (!entry || entry->method != 0) return out;
  QM_TRY_ASSIGN(CarrierRange data, manifest_data(asset, *entry));
  out.push_back(data);
  return out;
}

// ---- the Zip descriptor ----

namespace {

constexpr ContainerMime kZipMimes[] = {
    {"application/epub+zip", AssetFormat::Zip, "EPUB"},
    {"application/oxps", AssetFormat::Zip},
    {"application/vnd.ms-xpsdocument", AssetFormat::Zip},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", AssetFormat::Zip},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.template", AssetFormat::Zip},
    {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", AssetFormat::Zip},
    {"application/vnd.openxmlformats-officedocument.spreadsheetml.template", AssetFormat::Zip},
    {"application/vnd.openxmlformats-officedocument.presentationml.presentation", AssetFormat::Zip},
    {"application/vnd.openxmlformats-officedocument.presentationml.template", AssetFormat::Zip},
    {"application/vnd.openxmlformats-officedocument.presentationml.slideshow", AssetFormat::Zip},
    {"application/vnd.ms-word.document.macroenabled.12", AssetFormat::Zip},
    {"application/vnd.ms-word.template.macroenabled.12", AssetFormat::Zip},
    {"application/vnd.ms-excel.sheet.macroenabled.12", AssetFormat::Zip},
    {"application/vnd.ms-excel.template.macroenabled.12", AssetFormat::Zip},
    {"application/vnd.ms-excel.sheet.binary.macroenabled.12", AssetFormat::Zip},
    {"application/vnd.ms-powerpoint.presentation.macroenabled.12", AssetFormat::Zip},
    {"application/vnd.ms-powerpoint.template.macroenabled.12", AssetFormat::Zip},
    {"application/vnd.ms-powerpoint.slideshow.macroenabled.12", AssetFormat::Zip},
    {"application/vnd.ms-visio.drawing", AssetFormat::Zip},
    {"application/vnd.ms-visio.drawing.macroenabled.12", AssetFormat::Zip},
    {"application/vnd.ms-visio.stencil", AssetFormat::Zip},
    {"application/vnd.ms-visio.stencil.macroenabled.12", AssetFormat::Zip},
    {"application/vnd.ms-visio.template", AssetFormat::Zip},
    {"application/vnd.ms-visio.template.macroenabled.12", AssetFormat::Zip},
    {"application/vnd.oasis.opendocument.text", AssetFormat::Zip},
    {"application/vnd.oasis.opendocument.spreadsheet", AssetFormat::Zip},
    {"application/vnd.oasis.opendocument.presentation", AssetFormat::Zip},
    {"application/vnd.oasis.opendocument.graphics", AssetFormat::Zip},
    {"application/vnd.oasis.opendocument.text-template", AssetFormat::Zip},
    {"application/vnd.oasis.opendocument.spreadsheet-template", AssetFormat::Zip},
    {"application/vnd.oasis.opendocument.presentation-template", AssetFormat::Zip},
    {"application/vnd.oasis.opendocument.graphics-template", AssetFormat::Zip},
    {"application/zip", AssetFormat::Zip, "ZIP"},
};

// A ZIP-based document names its type in a leading stored "mimetype" entry;
// one naming no type this verifier reads is a plain ZIP.
std::optional<std::string_view> zip_sniff(Bytes a) {
  ByteReader r(a);
  std::uint32_t size = 0;
  std::uint16_t name_length = 0, extra_length = 0;
  // 30 bytes are the fixed part of a local header, which must open the file at offset 0.
  if (a.size() < 30 || !bytes_are(a, 0, std::string_view("PK\x03\x04", 4))) return std::nullopt;
  // The skips lead to the compressed size at 18, then past the uncompressed size to the name
  // length at 26 and the extra length at 28, leaving the reader at the name.
  if (!r.skip(18) || !r.read_u32le(size) || !r.skip(4) || !r.read_u16le(name_length) || !r.read_u16le(extra_length))
    return std::nullopt;
  Bytes name, named;
  // The size limit keeps the type string short. Skipping the extra field puts the reader at the
  // entry's data.
  if (r.read_bytes(name_length, name) && as_text(name) == "mimetype" && size < 128 && r.skip(extra_length)) {
    (void)r.read_bytes(std::min<std::uint64_t>(size, r.remaining()), named);
    const std::string type = mime_as_written(as_text(named));
    // The matching table entry is returned and not `type`, a local string whose view would dangle.
    for (std::string_view supported : supported_formats())
      if (supported == type) return supported;
  }
  // Reached for a first entry of another name, a type that is too long and an unlisted type alike.
  return "application/zip";
}

bool zip_names_family(std::string_view mime) {
  // Matches by fragments, so a type missing from the table above can still be told as ZIP-based.
  // The comparison is case-sensitive.
  return mime.ends_with("zip") || mime.find("openxmlformats") != std::string_view::npos ||
         mime.find("vnd.ms-") != std::string_view::npos || mime.find("opendocument") != std::string_view::npos;
}

}  // namespace

// constinit has the descriptor set up at compile time, so code that runs during static
// initialization can already use it.
constinit const ContainerDescriptor kZipContainer{
    .kind = AssetKind::Zip,
    .name = "Zip",
    .mimes = kZipMimes,
    .family = "zip",
    .names_family = zip_names_family,
    .sniff = zip_sniff,
    .extract = extract_with<read_zip_manifest>,
    .carriers = carriers_with<zip_manifest_carrier_range>,
    .stores = stores_with<zip_count_stores>,
};

}  // namespace quillmar::formats

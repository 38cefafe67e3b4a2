// ZIP archives and ZIP-based documents (EPUB, OOXML, ODF, XPS): the manifest
// store is the stored member "META-INF/content_credential.c2pa". The central
// directory is walked and cross-checked against every local header; the
// collection hash reads it too.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "formats/formats.hpp"

namespace quillmar::formats {

inline constexpr std::string_view kZipManifestName = "META-INF/content_credential.c2pa";
inline constexpr std::uint64_t kZipEocdSize = 22;
// The fixed record and the largest comment.
inline constexpr std::uint64_t kZipEocdSearchWindow = 65557;
inline constexpr std::uint64_t kZipCentralRecordSize = 46;
inline constexpr std::uint64_t kZipLocalHeaderSize = 30;
// Offset and width of the CRC-32 in a central-directory record.
inline constexpr std::uint64_t kZipCentralCrcOffset = 16;
inline constexpr std::uint64_t kZipCentralCrcSize = 4;

struct ZipEocd {
  std::uint64_t eocd_offset = 0;
  std::uint32_t cd_size = 0;
  std::uint32_t cd_offset = 0;
  std::uint16_t total_entries = 0;
};

// One validated member; all offsets are asset positions.
struct ZipEntry {
  Bytes name;  // the central-directory name, a view into the asset
  std::uint64_t data_start = 0;
  std::uint64_t data_end = 0;
  std::uint64_t local_start = 0;
  std::uint64_t local_end = 0;
  // With flag bit 3, the end of the data descriptor that repeats the directory's
  // CRC-32 and sizes; otherwise, or when none does, the end of the data.
  std::uint64_t described_end = 0;
  // The next member's local header in file order, or the central directory.
  std::uint64_t extent_end = 0;
  std::uint64_t cd_start = 0;
  std::uint64_t cd_end = 0;
  std::uint16_t method = 0;
};

struct ZipDirectory {
  std::vector<ZipEntry> entries;  // central-directory order
  // (start, length) of what the central-directory hash covers.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> cd_hash_ranges;
  // Name to position in `entries`; ordered so that hostile names cannot make it quadratic.
  std::map<std::string_view, std::size_t> index;
};

struct ZipManifestEntry {
  std::uint64_t compressed_size = 0;
  std::uint64_t local_offset = 0;
  std::uint16_t method = 0;
};

Result<ZipEocd, FormatError> find_zip_eocd(Bytes asset);
Result<ZipDirectory, FormatError> parse_zip_central_directory(Bytes asset, const ZipEocd& eocd);
const ZipEntry* zip_find_entry(const ZipDirectory& directory, Bytes name);
Result<std::optional<ZipManifestEntry>, FormatError> find_zip_manifest_entry(Bytes asset, const ZipEocd& eocd);
Result<std::optional<std::vector<std::uint8_t>>, FormatError> read_zip_manifest(Bytes asset);
Result<std::vector<CarrierRange>, FormatError> zip_manifest_carrier_range(Bytes asset);
// The central-directory records named as the manifest member, as far as the
// directory can be read; two of them are two stores, not a duplicate name.
std::size_t zip_count_stores(Bytes asset);

}  // namespace quillmar::formats

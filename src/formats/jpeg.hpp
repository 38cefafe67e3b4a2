// JPEG: the manifest store as APP11 JUMBF packets, carrier ranges and box maps.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "formats/formats.hpp"

namespace quillmar::formats {

// More APP11 JUMBF packets than this in one asset is refused.
inline constexpr std::size_t kMaxJpegApp11Packets = 16'384;

struct JpegApp11Packet {
  Bytes box_header;  // LBox, TBox and XLBox when present: 8 or 16 bytes
  Bytes data;        // this packet's share of the box payload
  Bytes box;         // box_header then data, as the segment holds them
  std::uint64_t segment_start = 0;  // first 0xFF of the segment, fill bytes included
  std::uint64_t segment_end = 0;    // exclusive
  std::uint32_t sequence = 0;       // Z
  std::uint16_t instance = 0;       // En
};

using JpegRun = std::vector<JpegApp11Packet>;

struct JpegScan {
  // The packets of each store, in sequence order; the stores by the place of their first packet.
  std::vector<JpegRun> stores;
  // Stores that a reader joining packets by their numbers could take, but that are not read
  // here: their packets do not form one box in order (out of order, numbered from 2 or higher,
  // a box header that varies, a size that does not match).
  std::size_t unread = 0;
  // The segments [start, end) of JUMBF packets that hold zeros only past their numbers, or past a
  // box header with zeros only after it: room a writer left for a store.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> padding;
};

// The stores the APP11 packets before the first scan make. Packets of one box
// are joined by their instance and sequence numbers whatever lies between them.
Result<JpegScan, FormatError> jpeg_scan_app11(Bytes asset);
// A store run if the packets, numbered from 1 (or from 0) in the order given, form one C2PA store; nothing
// when they do not; ManifestTooLarge when the declared box is over the store bound.
Result<std::optional<JpegRun>, FormatError> jpeg_group_app11_packets(JpegRun run);
std::vector<std::uint8_t> jpeg_concat_packets(const JpegRun& run);
// The stretches [start, end) of the asset that a run's segments fill, each of adjacent segments.
std::vector<std::pair<std::uint64_t, std::uint64_t>> jpeg_run_stretches(const JpegRun& run);

Result<std::optional<std::vector<std::uint8_t>>, FormatError> jpeg_extract_manifest(Bytes asset);
Result<std::vector<CarrierRange>, FormatError> jpeg_carrier_ranges(Bytes asset);
// The stores read and those only counted; none when the scan fails.
std::size_t jpeg_count_stores(Bytes asset);
Result<std::vector<BoxMapEntry>, FormatError> jpeg_box_map(Bytes asset);
// SOS spans its restart intervals too; the RSTn entries keep only their markers.
Result<std::vector<BoxMapEntry>, FormatError> jpeg_legacy_box_map(Bytes asset);

}  // namespace quillmar::formats

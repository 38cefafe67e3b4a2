// Ogg: the manifest store is the one packet of a logical stream of its own,
// prefixed 0x00 "c2pa". Every page and every logical stream is validated.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "formats/formats.hpp"

namespace quillmar::formats {

inline constexpr std::uint64_t kOggPageHeaderSize = 27;
inline constexpr std::array<std::uint8_t, 5> kOggC2paPrefix = {0x00, 'c', '2', 'p', 'a'};

struct OggPage {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // after the body
  std::uint32_t serial = 0;
  bool operator==(const OggPage&) const = default;
};

struct OggC2paStream {
  std::uint32_t serial = 0;
  std::vector<std::uint8_t> payload;  // the packet without its prefix
};

struct OggScan {
  std::vector<OggPage> pages;  // file order
  // In the order of their first pages. More than one are as many manifest
  // stores; extraction reads the first.
  std::vector<OggC2paStream> c2pa;
};

// CRC-32 of RFC 3533: polynomial 04C11DB7, MSB first, initial 0, no final inversion.
std::uint32_t ogg_crc32(Bytes data, std::uint32_t crc = 0);

Result<OggScan, FormatError> read_ogg_pages(Bytes asset);
Result<std::optional<std::vector<std::uint8_t>>, FormatError> ogg_extract_manifest(Bytes asset);
Result<std::vector<CarrierRange>, FormatError> ogg_carrier_ranges(Bytes asset);
Result<std::vector<BoxMapEntry>, FormatError> ogg_box_map(Bytes asset);
// The C2PA streams that hold a manifest store; none when the pages cannot be read.
std::size_t ogg_count_stores(Bytes asset);

}  // namespace quillmar::formats

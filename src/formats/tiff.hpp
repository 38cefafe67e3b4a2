// TIFF and TIFF-based raw images: the manifest store as the value of tag 0xCD41.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "formats/formats.hpp"

namespace quillmar::formats {

inline constexpr std::uint16_t kTiffC2paTag = 0xCD41;
inline constexpr std::uint16_t kTiffXmpTag = 700;
// Main IFDs read along the chain at most.
inline constexpr std::size_t kMaxTiffIfds = 64;

// The value bytes of the first entry with the tag along the main-IFD chain (a view of the asset).
Result<std::optional<Bytes>, FormatError> tiff_read_tag_bytes(Bytes asset, std::uint16_t tag);
Result<std::vector<CarrierRange>, FormatError> tiff_carrier_ranges(Bytes asset);
// The distinct values of the C2PA entries of the main-IFD chain (every IFD read
// once) that are manifest stores, counted up to the first IFD that cannot be read.
std::size_t tiff_count_stores(Bytes asset);
// A placement problem of the C2PA entry in the chain, or nothing.
Result<std::optional<std::string_view>, FormatError> tiff_check_ifd_chain(Bytes asset);

}  // namespace quillmar::formats

// XMP packets and the dcterms:provenance remote-manifest link.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "formats/formats.hpp"

namespace quillmar::formats {

inline constexpr std::size_t kMaxXmpCandidates = 8;
inline constexpr std::uint64_t kMaxXmpPacketBytes = 4'194'304;
// Bytes the searches of one packet's provenance lookup may cover together:
// this many times the packet's size plus the base.
inline constexpr std::uint64_t kXmpScanFactor = 16;
inline constexpr std::uint64_t kXmpScanBase = 1'048'576;

// The provenance address of the first XMP packet of the asset that yields one.
std::optional<std::string> xmp_find_packet(AssetFormat format, Bytes asset);
std::optional<std::string> xmp_dcterms_provenance(Bytes packet);
std::string xml_unescape(std::string_view text);

}  // namespace quillmar::formats

// SVG: the manifest store as base64 in a c2pa:manifest element (or a c2pa-manifest PI).
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "formats/formats.hpp"

namespace quillmar::formats {

// How deep elements may nest before the markup is refused: an element below it could not be read.
inline constexpr std::size_t kMaxSvgNesting = 1024;
// How deep entities may refer to entities; deeper chains are refused before anything expands them.
inline constexpr std::size_t kMaxSvgEntityNesting = 32;
// The parser stops expanding entities once their output passes this many bytes and this many times the
// input it read.
inline constexpr unsigned long long kSvgEntityExpansionThreshold = 4ULL << 20;
inline constexpr float kMaxSvgEntityAmplification = 8.0F;
// The text of manifest elements and c2pa-manifest processing instructions together: twice the asset
// and this much besides, so a store of the largest size still reads.
inline constexpr std::uint64_t kSvgManifestTextSlack = 1ULL << 20;
inline constexpr std::size_t kMaxSvgManifestElements = 1U << 20;

Result<std::optional<std::vector<std::uint8_t>>, FormatError> svg_extract_manifest(Bytes asset);
Result<std::vector<CarrierRange>, FormatError> svg_carrier_ranges(Bytes asset);
// The manifest elements (c2pa:manifest, or manifest in the C2PA namespace under any prefix) and c2pa-manifest
// processing instructions whose content decodes to a manifest store, by a text search and as XML reads them;
// a manifest element that holds elements counts as a store that cannot be read.
std::size_t svg_count_stores(Bytes asset);
// A placement problem of the carrier, or nothing.
Result<std::optional<std::string_view>, FormatError> svg_check_carrier(Bytes asset);

}  // namespace quillmar::formats

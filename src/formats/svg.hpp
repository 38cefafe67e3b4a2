// SVG: the manifest store as base64 in a c2pa:manifest element (or a c2pa-manifest PI).
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "formats/formats.hpp"

namespace quillmar::formats {

// How deep elements may nest before the markup is refused: an element below it could not be read.
inline constexpr std::size_t kMaxSvgNesting = 1024;

Result<std::optional<std::vector<std::uint8_t>>, FormatError> svg_extract_manifest(Bytes asset);
Result<std::vector<CarrierRange>, FormatError> svg_carrier_ranges(Bytes asset);
// The manifest elements (c2pa:manifest, or manifest in the C2PA namespace under any prefix) and c2pa-manifest
// processing instructions whose content decodes to a manifest store, by a text search and by reading the markup.
std::size_t svg_count_stores(Bytes asset);
// A placement problem of the carrier, or nothing.
Result<std::optional<std::string_view>, FormatError> svg_check_carrier(Bytes asset);
// Just past the first ">" at or after `from` outside a quoted value.
std::optional<std::size_t> svg_find_tag_end(std::string_view text, std::size_t from);

}  // namespace quillmar::formats

// SVG: the manifest store as base64 in a c2pa:manifest element (or a c2pa-manifest PI).
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "formats/formats.hpp"

namespace quillmar::formats {

Result<std::optional<std::vector<std::uint8_t>>, FormatError> svg_extract_manifest(Bytes asset);
Result<std::vector<CarrierRange>, FormatError> svg_carrier_ranges(Bytes asset);
// The c2pa:manifest elements and c2pa-manifest processing instructions whose content decodes to a manifest store.
std::size_t svg_count_stores(Bytes asset);
// A placement problem of the carrier, or nothing.
Result<std::optional<std::string_view>, FormatError> svg_check_carrier(Bytes asset);
// Just past the first ">" at or after `from` outside a quoted value.
std::optional<std::size_t> svg_find_tag_end(std::string_view text, std::size_t from);

}  // namespace quillmar::formats

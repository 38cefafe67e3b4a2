// SFNT fonts: the "C2PA" table, bare (a JUMBF box) or structured (store and URI ranges).
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "formats/formats.hpp"

namespace quillmar::formats {

// The first "C2PA" table (a view into the asset), or nothing.
Result<std::optional<Bytes>, FormatError> sfnt_table_directory(Bytes asset);
Result<std::optional<std::vector<std::uint8_t>>, FormatError> font_extract_manifest(Bytes asset);
Result<std::optional<std::string_view>, FormatError> font_active_manifest_uri(Bytes asset);
Result<std::vector<CarrierRange>, FormatError> font_carrier_ranges(Bytes asset);
// The distinct stores the "C2PA" tables hold, bare or structured; tables that cannot be read hold none.
std::size_t font_count_stores(Bytes asset);
Result<std::vector<BoxMapEntry>, FormatError> font_box_map(Bytes asset);

}  // namespace quillmar::formats

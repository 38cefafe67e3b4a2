// JPEG XL: the manifest store as a top-level "jumb" box of the container.
#pragma once

#include <optional>
#include <vector>

#include "formats/formats.hpp"

namespace quillmar::formats {

Result<std::optional<std::vector<std::uint8_t>>, FormatError> jxl_extract_manifest(Bytes asset);
Result<std::vector<CarrierRange>, FormatError> jxl_carrier_ranges(Bytes asset);
// The top-level "jumb" boxes that are manifest stores; none when the boxes cannot be walked.
std::size_t jxl_count_stores(Bytes asset);
Result<std::vector<BoxMapEntry>, FormatError> jxl_box_map(Bytes asset);

}  // namespace quillmar::formats

// PNG: the manifest store as the data of a "caBX" chunk.
#pragma once

#include <optional>
#include <vector>

#include "formats/formats.hpp"

namespace quillmar::formats {

Result<std::optional<std::vector<std::uint8_t>>, FormatError> png_extract_manifest(Bytes asset);
Result<std::vector<CarrierRange>, FormatError> png_carrier_ranges(Bytes asset);
// The caBX chunks that hold a manifest store; none when the chunks cannot be walked.
std::size_t png_count_stores(Bytes asset);
Result<std::vector<BoxMapEntry>, FormatError> png_box_map(Bytes asset);

}  // namespace quillmar::formats

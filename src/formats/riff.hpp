// RIFF (WAV, WebP, AVI): the manifest store as a top-level "C2PA" chunk.
#pragma once

#include <optional>
#include <vector>

#include "formats/formats.hpp"

namespace quillmar::formats {

Result<std::optional<std::vector<std::uint8_t>>, FormatError> riff_extract_manifest(Bytes asset);
Result<std::vector<CarrierRange>, FormatError> riff_carrier_ranges(Bytes asset);
// The C2PA chunks that hold a manifest store; none when the chunks cannot be walked.
std::size_t riff_count_stores(Bytes asset);
Result<std::vector<BoxMapEntry>, FormatError> riff_box_map(Bytes asset);

}  // namespace quillmar::formats

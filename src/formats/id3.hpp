// MP3 with ID3v2 (a C2PA GEOB frame) and FLAC (a "c2pa" APPLICATION block).
#pragma once

#include <optional>
#include <vector>

#include "formats/formats.hpp"

namespace quillmar::formats {

Result<std::optional<std::vector<std::uint8_t>>, FormatError> id3_extract_manifest(Bytes asset);
// The encapsulated object when the frame's MIME type is exactly "application/c2pa".
std::optional<Bytes> id3_parse_geob(Bytes frame_data);
Result<std::vector<CarrierRange>, FormatError> id3_carrier_ranges(Bytes asset);
Result<std::optional<std::vector<std::uint8_t>>, FormatError> flac_extract_manifest(Bytes asset);
Result<std::vector<CarrierRange>, FormatError> flac_carrier_ranges(Bytes asset);

}  // namespace quillmar::formats

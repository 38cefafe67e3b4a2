// GIF: the manifest store in "C2PA_GIF" application extensions.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "formats/formats.hpp"

namespace quillmar::formats {

struct GifC2paBlock {
  std::uint64_t start = 0;  // the 0x21 byte
  std::uint64_t end = 0;    // past the terminator
  std::vector<std::uint8_t> payload;
};

inline constexpr std::string_view kGifManifestAfterImage =
    "GIF C2PA Application Extension follows the first image descriptor";

Result<std::vector<GifC2paBlock>, FormatError> gif_scan_blocks(Bytes asset);
// A placement problem of the manifest extension, or nothing when it is acceptable.
Result<std::optional<std::string_view>, FormatError> gif_check_manifest_placement(Bytes asset);
Result<std::vector<BoxMapEntry>, FormatError> gif_box_map(Bytes asset);

}  // namespace quillmar::formats

// What a data-hash exclusion may hide of a manifest carrier written in markup (SVG, HTML): the carrier's
// fixed markup and the base64 text of the store, nothing a reader of the document could be shown.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bindings/exclusions.hpp"
#include "common/byte_reader.hpp"
#include "formats/formats.hpp"

namespace quillmar::bindings {

// Whether the container's carriers are markup that this check reads.
bool carrier_is_markup(const formats::AssetFormat& format);

// The explanation of the first thing under the exclusions, in one of the carriers, that is neither the
// carrier's fixed markup nor the canonical base64 of the store; none when there is no such thing.
std::optional<std::string> carrier_markup_problem(const formats::AssetFormat& format, Bytes asset,
                                                  const std::vector<ExclusionRange>& exclusions,
                                                  const std::vector<formats::CarrierRange>& carriers);

}  // namespace quillmar::bindings

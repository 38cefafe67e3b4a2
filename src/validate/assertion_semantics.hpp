// Rules that assertion contents carry of their own: ingredient relationships,
// digital source types, software agents, changes, alternative content.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cbor/cbor.hpp"

namespace quillmar::validate {

inline constexpr std::string_view kIptcDigitalSourceTypePrefix = "http://cv.iptc.org/newscodes/digitalsourcetype/";
inline constexpr std::string_view kC2paDigitalSourceTypeEmpty = "http://c2pa.org/digitalsourcetype/empty";

std::optional<std::string> check_ingredient_relationship(const cbor::CborValue& ingredient);

std::vector<std::string> check_digital_source_type(const cbor::CborValue& action, std::size_t software_agent_count,
                                                   bool is_v2);

std::optional<std::string> check_alternative_content(const cbor::CborValue& parameters, bool multi_asset_exists,
                                                     std::size_t part_count);

}  // namespace quillmar::validate

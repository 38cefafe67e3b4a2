// Rules that assertion contents carry of their own: ingredient relationships,
// digital source types, software agents, changes, alternative content.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cbor/cbor.hpp"
#include "jumbf/jumbf.hpp"

namespace quillmar::validate {

inline constexpr std::string_view kIptcDigitalSourceTypePrefix = "http://cv.iptc.org/newscodes/digitalsourcetype/";
// The same vocabulary at the address its own schema names.
inline constexpr std::string_view kIptcDigitalSourceTypeHttpsPrefix =
    "https://cv.iptc.org/newscodes/digitalsourcetype/";
inline constexpr std::string_view kC2paDigitalSourceTypeEmpty = "http://c2pa.org/digitalsourcetype/empty";

std::optional<std::string> check_ingredient_relationship(const cbor::CborValue& ingredient);

std::vector<std::string> check_digital_source_type(const cbor::CborValue& action, std::size_t software_agent_count,
                                                   bool is_v2);

std::optional<std::string> check_alternative_content(const cbor::CborValue& parameters, bool multi_asset_exists,
                                                     std::size_t part_count);

// Steps over a manifest's assertion contents in box order.
struct AssertionCursor {
  std::span<const jumbf::AssertionContent> boxes;
  std::size_t next = 0;
};

struct ParentIngredient {
  const jumbf::AssertionContent* box = nullptr;
  cbor::CborValue value;
};

// The next version 3 ingredient whose relationship is "parentOf"; boxes that
// do not decode to such a map are passed over. None once the boxes run out.
std::optional<ParentIngredient> decode_ingredient_relationship(AssertionCursor& cursor);

}  // namespace quillmar::validate

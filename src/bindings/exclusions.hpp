// Data-hash exclusions: parsing, their relation to the manifest carrier, and
// the digest of text outside a manifest wrapper.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "cbor/cbor.hpp"
#include "formats/formats.hpp"
#include "common/byte_reader.hpp"
#include "common/digest.hpp"
#include "common/result.hpp"

namespace quillmar::bindings {

// 32768 exclusions are accepted, 32769 are not.
inline constexpr std::size_t MAX_DATA_HASH_EXCLUSIONS = 32768;

struct ExclusionRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  bool operator==(const ExclusionRange&) const = default;
};

enum class ExclusionError { Malformed, BeyondAsset };

// Sorted (touching allowed), non-overlapping and inside the asset, in array order.
Result<std::vector<ExclusionRange>, ExclusionError> parse_exclusion_ranges(const cbor::CborValue* exclusions,
                                                                           std::uint64_t asset_length);

// Either the explanation of why the exclusions around the store are wrong, or
// whether some exclusion touches no carrier range.
struct PaddingVerdict {
  std::optional<std::string> explanation;
  bool outside = false;
};

PaddingVerdict check_app11_exclusion_padding(formats::AssetFormat format, Bytes asset,
                                             const std::vector<ExclusionRange>& exclusions,
                                             const std::vector<formats::CarrierRange>& carriers);

// The first non-zero byte under the exclusions, for an asset in which no
// carrier lies beneath them.
std::optional<std::uint64_t> first_non_padding(Bytes asset, const std::vector<ExclusionRange>& exclusions);

// How many pairs of `a` occur, equal in both members, in `b`.
std::size_t count_matching_ranges(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& a,
                                  const std::vector<std::pair<std::uint64_t, std::uint64_t>>& b);

inline constexpr std::string_view kTextOutsideNotUtf8 = "text outside the wrapper is not valid UTF-8";

// The NFC digest of the text outside the wrappers (none for an unsupported
// algorithm), or the explanation kTextOutsideNotUtf8. The exclusions must be
// sorted, non-overlapping and inside the asset.
std::variant<std::string, std::optional<ByteVec>> digest_text_outside_wrapper(
    std::string_view alg, Bytes asset, const std::vector<ExclusionRange>& exclusions);

std::vector<ExclusionPair> exclusion_pairs(const std::vector<ExclusionRange>& exclusions);

// The exclusions of a parent binding moved to the updated store's carrier: the
// exclusion that starts where a carrier starts takes the carrier's length and
// later ones shift; none when the result no longer fits the asset.
using ExclusionSpan = std::pair<std::uint64_t, std::uint64_t>;
std::optional<std::vector<ExclusionSpan>> adjust_exclusions_for_update_carrier(
    const std::vector<ExclusionSpan>& exclusions, const std::vector<ExclusionSpan>& carriers,
    std::uint64_t asset_length);

}  // namespace quillmar::bindings

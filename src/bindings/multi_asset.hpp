// The multi-asset hash: an asset made of parts that tile it from offset 0,
// each part bound by a ".part" hash assertion of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cbor/cbor.hpp"
#include "common/byte_reader.hpp"
#include "common/digest.hpp"
#include "common/result.hpp"
#include "common/status.hpp"
#include "formats/formats.hpp"

namespace quillmar::bindings {

// 4096 parts are accepted, 4097 are not.
inline constexpr std::size_t MAX_MULTI_ASSET_PARTS = 4096;
// 32768 exclusions per data part are accepted, 32769 are not.
inline constexpr std::size_t MAX_PART_EXCLUSIONS = 32768;

struct PartLocator {
  enum class Kind { ByteRange, BmffBox } kind = Kind::ByteRange;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::string box;  // BmffBox: the box path
};

// "byte range [a, b)" or "BMFF box 'path'".
std::string describe_part_locator(const PartLocator& locator);

// (start, length) pairs relative to the part's content, sorted by start (stable);
// overlaps are allowed. The error is the explanation text.
Result<std::vector<ExclusionPair>, std::string> parse_part_exclusions(const cbor::CborValue* exclusions,
                                                                      std::uint64_t content_length);

// One of the claim's declared assertion references: its label and hashed-URI map.
struct DeclaredReference {
  std::string_view label;
  const cbor::CborValue* reference = nullptr;
};

// An assertion of the manifest as the claim reader holds it.
struct PartAssertion {
  const cbor::CborValue* value = nullptr;  // null when it did not decode
  std::optional<Bytes> content;
};

struct MultiAssetInputs {
  const cbor::CborValue& claim;
  std::span<const DeclaredReference> declared;
  // Nothing when the label is not indexed.
  std::function<std::optional<PartAssertion>(std::string_view label)> find;
  // The assertion label a url names inside this manifest.
  std::function<std::optional<std::string_view>(std::string_view url)> label_of;
  Bytes content;  // the multi-asset assertion's CBOR
  Bytes asset;
  formats::AssetFormat format;
  std::string_view manifest_label;
  std::string_view url;  // of the assertion, as its entries name it
  EngineProfile profile;
  StatusLists& lists;
};

void validate_multi_asset_hash(const MultiAssetInputs& in);

}  // namespace quillmar::bindings

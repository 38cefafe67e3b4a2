// Box-hash and multi-asset checks over a hostile assertion and asset: the
// first two bytes give the assertion's length, the rest is the asset.
#include <cstddef>
#include <cstdint>

#include "bindings/box_hash.hpp"
#include "bindings/multi_asset.hpp"

using namespace quillmar;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const Bytes all(data, size);
  const std::size_t n = std::min<std::size_t>((static_cast<std::size_t>(data[0]) << 8) | data[1], size - 2);
  const Bytes assertion = all.subspan(2, n);
  const Bytes asset = all.subspan(2 + n);
  const cbor::CborValue claim = cbor::CborValue::map({{cbor::CborValue::text("alg"), cbor::CborValue::text("sha256")}});
  for (const formats::AssetFormat f : {formats::AssetFormat::Jpeg, formats::AssetFormat::Png, formats::AssetFormat::Font,
                                       formats::AssetFormat::Riff, formats::AssetFormat::Gif, formats::AssetFormat::Jxl}) {
    StatusLists lists;
    bindings::validate_boxes_hash(
        {assertion, claim, f, asset, (size & 1) != 0, false, bindings::boxes_hash_url("m"), kDefaultProfile, lists});
  }
  // Every part names the same data part assertion, the assertion itself.
  std::uint64_t budget = cbor::CBOR_NODE_BUDGET;
  auto value = cbor::decode_cbor_slice(assertion, budget);
  const cbor::CborValue* decoded = value.ok() ? &value.value() : nullptr;
  for (const formats::AssetFormat f : {formats::AssetFormat::Jpeg, formats::AssetFormat::Bmff}) {
    StatusLists lists;
    bindings::validate_multi_asset_hash(
        {claim, {}, [&](std::string_view) { return std::optional<bindings::PartAssertion>({decoded, assertion}); },
         [](std::string_view url) { return std::optional<std::string_view>(url); }, assertion, asset, f, "m",
         "self#jumbf=/c2pa/m/c2pa.assertions/c2pa.hash.multi-asset", kDefaultProfile, lists});
  }
  return 0;
}

// What a data-hash exclusion may hide of a markup carrier, over hostile text: the first byte picks SVG or
// HTML, the rest is the asset, its carriers found as a verification finds them and the whole text taken
// for one as well.
#include <cstddef>
#include <cstdint>

#include "bindings/text_carrier_markup.hpp"

using namespace quillmar;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const formats::AssetFormat format = (data[0] & 1) != 0 ? formats::AssetFormat::Svg : formats::AssetFormat::TextHtml;
  const Bytes asset = Bytes(data, size).subspan(1);
  std::vector<formats::CarrierRange> carriers{{0, asset.size()}};
  if (auto found = formats::carrier_ranges_for_format(format, asset); found.ok())
    carriers.insert(carriers.end(), found.value().begin(), found.value().end());
  const std::vector<bindings::ExclusionRange> whole{{0, asset.size()}};
  for (const formats::CarrierRange& c : carriers) (void)bindings::carrier_markup_problem(format, asset, whole, {c});
  return 0;
}

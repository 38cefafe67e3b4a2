// JPEG carrier: every operation on hostile bytes returns a value or an error,
// and every range it reports lies inside the asset.
#include <cstdint>
#include <cstdlib>

#include "formats/formats.hpp"
#include "formats/jpeg.hpp"
#include "formats/xmp.hpp"
#include "fuzz_check.hpp"

using namespace quillmar;
using namespace quillmar::formats;

using quillmar::fuzz::check;

namespace {

void check_map(const std::vector<BoxMapEntry>& map, std::uint64_t size) {
  std::uint64_t last_start = 0;
  for (const auto& e : map) {
    check(!e.spans.empty());
    for (const auto& [s, end] : e.spans) {
      check(s <= end && end <= size);
      check(s >= last_start);
      last_start = s;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes asset(data, size);
  auto store = extract_manifest_for_format(AssetFormat::Jpeg, asset);
  if (store.ok() && store.value()) check(store.value()->size() <= kMaxManifestStoreBytes && store.value()->size() <= size);

  if (auto ranges = carrier_ranges_for_format(AssetFormat::Jpeg, asset); ranges.ok()) {
    std::uint64_t prev_end = 0;
    for (const auto& r : ranges.value()) {
      check(r.offset >= prev_end && r.length <= size && r.offset <= size - r.length);
      prev_end = r.offset + r.length;
    }
    check(store.ok());
    // A store has a carrier. Without one, a carrier can only be room left for a store, in APP11 segments
    // (each with the fill bytes before its marker), and only where no store begins anywhere in the asset.
    if (store.value()) {
      check(!ranges.value().empty());
    } else if (!ranges.value().empty()) {
      check(jpeg_count_stores(asset) == 0);
      for (const auto& r : ranges.value()) {
        std::uint64_t at = r.offset;
        while (at < r.offset + r.length && data[at] == 0xFF) ++at;
        check(at > r.offset && at < r.offset + r.length && data[at] == 0xEB);
      }
    }
  }
  if (auto map = jpeg_box_map(asset); map.ok()) check_map(map.value(), size);
  if (auto legacy = jpeg_legacy_box_map(asset); legacy.ok()) {
    for (const auto& e : legacy.value())
      for (const auto& [s, end] : e.spans) check(s <= end && end <= size);
  }
  (void)remote_manifest_uri_for_format(AssetFormat::Jpeg, asset);
  return 0;
}

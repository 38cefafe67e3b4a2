// Container carriers: the first byte picks one of the formats the registry
// reads (SVG through the XML parser, HTML through the HTML parser), the rest is the asset. Every operation returns a value or an error,
// every reported range lies inside the asset, and the extracted store agrees
// with the ranges.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/no_destructor.hpp"
#include "formats/container.hpp"
#include "formats/font.hpp"
#include "formats/formats.hpp"
#include "formats/gif.hpp"
#include "formats/id3.hpp"
#include "formats/svg.hpp"
#include "formats/tiff.hpp"
#include "formats/util.hpp"
#include "formats/xmp.hpp"
#include "fuzz_check.hpp"

using namespace quillmar;
using namespace quillmar::formats;

using quillmar::fuzz::check;

namespace {

void check_ranges(const std::vector<CarrierRange>& ranges, std::uint64_t size) {
  std::uint64_t prev_end = 0;
  for (const auto& r : ranges) {
    check(r.offset >= prev_end && r.length <= size && r.offset <= size - r.length);
    prev_end = r.offset + r.length;
  }
}

void check_map(const std::vector<BoxMapEntry>& map, std::uint64_t size) {
  for (const auto& e : map)
    for (const auto& [s, end] : e.spans) check(s <= end && end <= size);
}

// Every format of the MIME table once, in kind order: a new container is
// fuzzed as it is added, and a seed keeps its format (rows are only appended).
const std::vector<AssetFormat>& fuzzed_formats() {
  static const NoDestructor<std::vector<AssetFormat>> formats([] {
    std::vector<AssetFormat> out;
    for (const ContainerDescriptor* c : containers())
      for (const ContainerMime& m : c->mimes)
        if (std::find(out.begin(), out.end(), m.format) == out.end()) out.push_back(m.format);
    return out;
  }());
  return *formats;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::vector<AssetFormat>& formats = fuzzed_formats();
  const AssetFormat format = formats[data[0] % formats.size()];
  const Bytes asset(data + 1, size - 1);
  const std::uint64_t n = asset.size();

  auto store = extract_manifest_for_format(format, asset);
  if (store.ok() && store.value()) check(store.value()->size() <= kMaxManifestStoreBytes);
  // The store driver's extraction finds the same store, or none when the
  // asset holds several (then none of them counts).
  auto detailed = extract_store_for_format(format, asset);
  if (detailed.ok() && detailed.value().stores >= 2) {
    check(!detailed.value().store);
  } else {
    check(detailed.ok() == store.ok());
    if (detailed.ok() && store.ok()) check(detailed.value().store == store.value());
  }
  if (auto ranges = carrier_ranges_for_format(format, asset); ranges.ok()) {
    check_ranges(ranges.value(), n);
    // A store found that reads as one by its description means a carrier was found (a bare store is its
    // own carrier); other bytes where a store would be are no carrier, and an exclusion may not hide them.
    if (store.ok() && store.value() && !container(format).asset_is_store && holds_manifest_store(*store.value()))
      check(!ranges.value().empty());
  }
  // The parts of a carrier lie inside the asset; they nest, so they need not follow one another.
  if (auto contents_of = container(format).carrier_contents)
    if (auto contents = contents_of(format, asset, nullptr); contents.ok())
      for (const auto& r : contents.value()) check(r.length <= n && r.offset <= n - r.length);
  if (auto map = box_map_for_format(format, asset); map.ok() && map.value()) check_map(*map.value(), n);
  if (auto remote = remote_manifest_uri_for_format(format, asset); remote.ok() && remote.value()) {
    const std::string_view in = remote.value()->declared_in;
    check(in == kDeclaredInXmp || in == kDeclaredInFont || in == kDeclaredInHtmlLink);
  }
  (void)xmp_find_packet(format, asset);

  switch (format.kind) {
    case AssetKind::Gif:
      if (auto blocks = gif_scan_blocks(asset); blocks.ok())
        for (const auto& b : blocks.value()) check(b.start < b.end && b.end <= n);
      (void)gif_check_manifest_placement(asset);
      break;
    case AssetKind::Tiff:
      if (auto tag = tiff_read_tag_bytes(asset, kTiffXmpTag); tag.ok() && tag.value())
        check(tag.value()->size() <= n);
      (void)tiff_check_ifd_chain(asset);
      break;
    case AssetKind::Svg: (void)svg_check_carrier(asset); break;
    case AssetKind::Font:
      (void)sfnt_table_directory(asset);
      (void)font_active_manifest_uri(asset);
      break;
    case AssetKind::Id3: (void)id3_parse_geob(asset); break;
    default: break;
  }
  // The XMP reader is also reached on any packet-shaped text.
  (void)xmp_dcterms_provenance(asset);
  return 0;
}

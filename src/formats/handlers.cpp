// One row per container: what each dispatch operation calls for it.
#include <array>

#include "formats/bmff.hpp"
#include "formats/font.hpp"
#include "formats/formats.hpp"
#include "formats/gif.hpp"
#include "formats/id3.hpp"
#include "formats/jpeg.hpp"
#include "formats/jxl.hpp"
#include "formats/ogg.hpp"
#include "formats/pdf.hpp"
#include "formats/png.hpp"
#include "formats/riff.hpp"
#include "formats/svg.hpp"
#include "formats/text.hpp"
#include "formats/tiff.hpp"
#include "formats/util.hpp"
#include "formats/xmp.hpp"
#include "formats/zip.hpp"

namespace quillmar::formats {

namespace {

using Store = std::optional<std::vector<std::uint8_t>>;
using Carriers = std::vector<CarrierRange>;
using BoxMap = std::optional<std::vector<BoxMapEntry>>;
using Remote = std::optional<RemoteManifestRef>;
using Placement = std::optional<std::string_view>;

// The rows in kHandlers fill these members by position, so a member added or moved here shifts the
// meaning of each nullptr in the table. Of the function pointers, extract and carriers must be set
// in every row, because the dispatch functions call them without a null test.
struct ContainerHandler {
  AssetKind kind;
  // An error means the asset could not be read; success with an empty Store means it was read and
  // holds no manifest.
  Result<Store, FormatError> (*extract)(AssetFormat, Bytes);
  Result<Carriers, FormatError> (*carriers)(AssetFormat, Bytes);
  // Null: the container has no box map.
  Result<BoxMap, FormatError> (*box_map)(AssetFormat, Bytes);
  // Null: the link is read from the XMP packet.
  Result<Remote, FormatError> (*remote)(AssetFormat, Bytes);
  // Null: the container has no placement rule.
  Result<Placement, FormatError> (*placement)(AssetFormat, Bytes);
};

// Turns a reader that needs only the bytes into the signature the table wants. F is a template
// argument, so each use is a separate plain function whose address fits a constexpr row, and the
// format is dropped.
template <auto F>
Result<Store, FormatError> extract_with(AssetFormat, Bytes asset) {
  return F(asset);
}

template <auto F>
Result<Carriers, FormatError> carriers_with(AssetFormat, Bytes asset) {
  return F(asset);
}

// F returns a bare list of entries. Wrapping it keeps a map that was built but has no entries
// apart from the empty optional that box_map_for_format gives for a container without a box map.
template <auto F>
Result<BoxMap, FormatError> box_map_with(AssetFormat, Bytes asset) {
  QM_TRY_ASSIGN(auto map, F(asset));
  return BoxMap{std::move(map)};
}

template <auto F>
Result<Placement, FormatError> placement_with(AssetFormat, Bytes asset) {
  return F(asset);
}

// An absent tag gives an empty Store, while a failed read is passed on as an error. The bytes are
// copied because Store owns its data.
Result<Store, FormatError> tiff_extract(AssetFormat, Bytes asset) {
  QM_TRY_ASSIGN(auto value, tiff_read_tag_bytes(asset, kTiffC2paTag));
  Store store;
  if (value) store.emplace(value->begin(), value->end());
  return store;
}

// The first block's payload; an empty payload is no store.
Result<Store, FormatError> gif_extract(AssetFormat, Bytes asset) {
  QM_TRY_ASSIGN(auto blocks, gif_scan_blocks(asset));
  Store store;
  // Only the first block is looked at: if its payload is empty, a later block that has one is not
  // used instead.
  if (!blocks.empty() && !blocks.front().payload.empty()) store = std::move(blocks.front().payload);
  return store;
}

Result<Carriers, FormatError> gif_carriers(AssetFormat, Bytes asset) {
  QM_TRY_ASSIGN(auto blocks, gif_scan_blocks(asset));
  Carriers out;
  // Ranges are a start and a length, while blocks hold a start and an end: a block from 100 to 160
  // becomes {100, 60}.
  for (const auto& b : blocks) out.push_back({b.start, b.end - b.start});
  return out;
}

// The dereference needs text_kind_of to give a value for the format, so only rows of text kinds
// may name this function or text_carriers.
Result<Store, FormatError> text_extract(AssetFormat format, Bytes asset) {
  return text_extract_manifest(*text_kind_of(format), asset);
}

Result<Carriers, FormatError> text_carriers(AssetFormat format, Bytes asset) {
  return text_carrier_ranges(*text_kind_of(format), asset);
}

// The asset as a whole is the store here, so no bytes mean no store.
Result<Store, FormatError> store_extract(AssetFormat format, Bytes asset) {
  if (asset.empty()) return Store{};
  // Checked before the copy, so an oversized asset is refused without allocating for it. A size
  // equal to the limit passes.
  if (asset.size() > kMaxManifestStoreBytes)
    return make_err(FormatError::manifest_too_large(format, kMaxManifestStoreBytes, asset.size()));
  return Store{std::vector<std::uint8_t>(asset.begin(), asset.end())};
}

// An empty list rather than a null pointer, since carrier_ranges_for_format calls the row's
// function unconditionally.
Result<Carriers, FormatError> no_carriers(AssetFormat, Bytes) { return Carriers{}; }

Result<Remote, FormatError> font_remote(AssetFormat, Bytes asset) {
  QM_TRY_ASSIGN(auto uri, font_active_manifest_uri(asset));
  // A font without a link ends here with an empty result; the XMP packet is not tried for it.
  if (!uri) return Remote{};
  return Remote{RemoteManifestRef{std::string(*uri), kDeclaredInFont}};
}

// Rows in the order of AssetKind.
constexpr std::array<ContainerHandler, kAssetKindCount> kHandlers = {{
    {AssetKind::Jpeg, extract_with<jpeg_extract_manifest>, carriers_with<jpeg_carrier_ranges>,
     box_map_with<jpeg_box_map>, nullptr, nullptr},
    {AssetKind::Png, extract_with<png_extract_manifest>, carriers_with<png_carrier_ranges>,
     box_map_with<png_box_map>, nullptr, nullptr},
    {AssetKind::Bmff, extract_with<bmff_extract_manifest>, carriers_with<bmff_carrier_ranges>, nullptr, nullptr,
     placement_with<bmff_check_carrier_placement>},
    {AssetKind::Riff, extract_with<riff_extract_manifest>, carriers_with<riff_carrier_ranges>,
     box_map_with<riff_box_map>, nullptr, nullptr},
    {AssetKind::Tiff, tiff_extract, carriers_with<tiff_carrier_ranges>, nullptr, nullptr,
     placement_with<tiff_check_ifd_chain>},
    {AssetKind::Gif, gif_extract, gif_carriers, box_map_with<gif_box_map>, nullptr,
     placement_with<gif_check_manifest_placement>},
    {AssetKind::Svg, extract_with<svg_extract_manifest>, carriers_with<svg_carrier_ranges>, nullptr, nullptr,
     placement_with<svg_check_carrier>},
    {AssetKind::Pdf, extract_with<pdf_read_manifest_store>, carriers_with<pdf_manifest_range>, nullptr, nullptr,
     nullptr},
    {AssetKind::Zip, extract_with<read_zip_manifest>, carriers_with<zip_manifest_carrier_range>, nullptr, nullptr,
     nullptr},
    {AssetKind::Id3, extract_with<id3_extract_manifest>, carriers_with<id3_carrier_ranges>, nullptr, nullptr,
     nullptr},
    {AssetKind::Flac, extract_with<flac_extract_manifest>, carriers_with<flac_carrier_ranges>, nullptr, nullptr,
     nullptr},
    {AssetKind::Ogg, extract_with<ogg_extract_manifest>, carriers_with<ogg_carrier_ranges>,
     box_map_with<ogg_box_map>, nullptr, nullptr},
    {AssetKind::Font, extract_with<font_extract_manifest>, carriers_with<font_carrier_ranges>,
     box_map_with<font_box_map>, font_remote, nullptr},
    {AssetKind::Jxl, extract_with<jxl_extract_manifest>, carriers_with<jxl_carrier_ranges>,
     box_map_with<jxl_box_map>, nullptr, nullptr},
    {AssetKind::TextUnstructured, text_extract, text_carriers, nullptr, nullptr, nullptr},
    {AssetKind::TextStructured, text_extract, text_carriers, nullptr, nullptr, nullptr},
    {AssetKind::TextHtml, text_extract, text_carriers, nullptr, nullptr, nullptr},
    {AssetKind::C2paStore, store_extract, no_carriers, nullptr, nullptr, nullptr},
}};

// Proves at compile time that a kind's value is also its row's index, which handler() relies on. A
// forgotten row is caught too: with 17 of the 18 rows, the last is zero-filled, its kind is 0
// instead of 17, and the build stops.
constexpr bool rows_in_kind_order() {
  for (std::size_t i = 0; i < kHandlers.size(); ++i)
    if (static_cast<std::size_t>(kHandlers[i].kind) != i) return false;
  return true;
}
static_assert(rows_in_kind_order());

// Indexes without a bounds check, so format.kind must be below kAssetKindCount. Gif, for instance,
// is row 5.
const ContainerHandler& handler(AssetFormat format) { return kHandlers[static_cast<std::size_t>(format.kind)]; }

}  // namespace

Result<std::optional<std::vector<std::uint8_t>>, FormatError> extract_manifest_for_format(AssetFormat format,
                                                                                         Bytes asset) {
  QM_TRY_ASSIGN(auto store, handler(format).extract(format, asset));
  // One limit for all containers, applied after the row's extractor has built the store, so it
  // bounds what callers receive and not what extraction allocates.
  if (store && store->size() > kMaxManifestStoreBytes)
    return make_err(FormatError::manifest_too_large(format, kMaxManifestStoreBytes, store->size()));
  return store;
}

Result<std::vector<CarrierRange>, FormatError> carrier_ranges_for_format(AssetFormat format, Bytes asset) {
  return handler(format).carriers(format, asset);
}

Result<std::optional<std::vector<BoxMapEntry>>, FormatError> box_map_for_format(AssetFormat format, Bytes asset) {
  auto f = handler(format).box_map;
  // An empty optional, not an error: callers can tell an unsupported box map from one that failed
  // to build.
  if (f == nullptr) return BoxMap{};
  return f(format, asset);
}

Result<std::optional<RemoteManifestRef>, FormatError> remote_manifest_uri_for_format(AssetFormat format,
                                                                                    Bytes asset) {
  // A row's own function has the final say, including when it finds nothing or fails.
  if (auto f = handler(format).remote) return f(format, asset);
  auto uri = xmp_find_packet(format, asset);
  // No usable result from the packet counts as no remote manifest and is not reported as an error.
  if (!uri) return Remote{};
  return Remote{RemoteManifestRef{std::move(*uri), kDeclaredInXmp}};
}

// Success with a text describes a problem, and success without one means none was found; an error
// means the check itself could not be completed.
Result<std::optional<std::string_view>, FormatError> placement_problem_for_format(AssetFormat format, Bytes asset) {
  auto f = handler(format).placement;
  // The same answer as a passed check, so callers cannot tell a container without a rule from one
  // that keeps it.
  if (f == nullptr) return Placement{};
  return f(format, asset);
}

}  // namespace quillmar::formats

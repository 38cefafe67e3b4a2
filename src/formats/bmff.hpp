// ISO base media files (MP4, QuickTime, HEIF, AVIF, M4A): the box tree, the
// C2PA uuid boxes that carry a manifest store or Merkle proofs, the carrier
// placement rules and the brands of stream segments.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/box_header.hpp"
#include "common/byte_reader.hpp"
#include "common/digest.hpp"
#include "formats/formats.hpp"

namespace quillmar::formats {

using BoxType4 = std::array<std::uint8_t, 4>;

// Extended type d8fec3d6-1b0e-483c-9297-5828877ec481 of the C2PA uuid box.
inline constexpr std::array<std::uint8_t, 16> kC2paUuid = {0xd8, 0xfe, 0xc3, 0xd6, 0x1b, 0x0e, 0x48, 0x3c,
                                                           0x92, 0x97, 0x58, 0x28, 0x87, 0x7e, 0xc4, 0x81};

// Boxes nest at most this many levels deep (the outermost level is depth 0).
inline constexpr unsigned kBmffMaxDepth = 15;
// Boxes one walk of the tree visits at most. A walk keeps nothing of the boxes
// it has passed, so this bounds work, not memory: matching exclusions against
// more boxes than this would pass the matching bound anyway.
inline constexpr std::size_t kBmffMaxBoxRecords = 1'000'000;
// The purpose text is looked for within this many bytes after version and flags.
inline constexpr std::size_t kBmffPurposeScanBytes = 64;

inline constexpr std::string_view kMsgNoTopLevelBox = "no parseable top-level box";
inline constexpr std::string_view kMsgBoxTreeBounds = "BMFF box tree exceeds verifier bounds";
inline constexpr std::string_view kMsgBoxCountBound = "BMFF box count exceeds verifier bound";
inline constexpr std::string_view kMsgUpdateNotLast = "BMFF update manifest carrier is not the last box";
inline constexpr std::string_view kMsgManifestMisplaced = "BMFF manifest carrier is not after ftyp and before moov/mdat";

// One box of a level: [start, end), the payload after an 8- or 16-byte header.
struct BmffBox {
  std::uint64_t start = 0;
  std::uint64_t payload = 0;  // offset of the payload
  std::uint64_t end = 0;
  BoxType4 type{};

  bool is(std::string_view t) const {
    return t.size() == 4 && type[0] == static_cast<std::uint8_t>(t[0]) && type[1] == static_cast<std::uint8_t>(t[1]) &&
           type[2] == static_cast<std::uint8_t>(t[2]) && type[3] == static_cast<std::uint8_t>(t[3]);
  }
  std::uint64_t header_len() const { return payload - start; }
};

// The header of the box at `pos` in the range [pos, end); nothing on a header
// violation (size 2 to 7, largesize below 16, a box passing `end`).
std::optional<BmffBox> bmff_read_box_header(Bytes asset, std::uint64_t pos, std::uint64_t end);

// Visits the boxes of [start, end) one by one without keeping them; `visit`
// returns false to stop early. A header violation is UnexpectedEof.
template <class Visit>
Status<FormatError> bmff_for_each_box(Bytes asset, std::uint64_t start, std::uint64_t end, Visit&& visit) {
  if (start > end || end > asset.size()) return make_err(FormatError::unexpected_eof(AssetFormat::Bmff));
  std::uint64_t pos = start;
  while (end - pos >= 8) {
    auto b = bmff_read_box_header(asset, pos, end);
    if (!b) return make_err(FormatError::unexpected_eof(AssetFormat::Bmff));
    if (!visit(*b)) return kOk;
    pos = b->end;
  }
  return kOk;
}

// The boxes of [start, end) in file order. A size of 0 runs to `end`; trailing
// bytes shorter than a header are ignored; any other header violation, a box
// passing `end` included, is UnexpectedEof.
Result<std::vector<BmffBox>, FormatError> bmff_scan_level(Bytes asset, std::uint64_t start, std::uint64_t end);
// The top-level boxes of the whole asset.
Result<std::vector<BmffBox>, FormatError> bmff_scan_top_level(Bytes asset);

bool bmff_is_c2pa_uuid(Bytes asset, const BmffBox& box);

// The fields of a C2PA uuid box after its extended type; read only when at
// least 4 bytes (version and flags) follow the extended type.
struct C2paUuidBox {
  std::uint8_t version = 0;
  std::uint32_t flags = 0;
  // The text before the first zero byte within the scan window; absent without one.
  std::optional<Bytes> purpose;
  // The bytes after the purpose's zero byte, to the box end (empty without a purpose).
  Bytes content;
  // The bytes from the version byte to the box end.
  Bytes from_version;
};

std::optional<C2paUuidBox> bmff_read_c2pa_uuid(Bytes asset, const BmffBox& box);

// ---- the box tree ----

struct BoxPathElement {
  std::uint64_t index = 1;  // the index-th box of its type in its level, from 1
  BoxType4 box_type{};
  bool c2pa_uuid = false;
};

struct BmffBoxRecord {
  std::vector<BoxPathElement> path;  // outermost first, the box itself last
  std::optional<std::uint32_t> flags;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::optional<std::uint8_t> version;
  bool top_level = false;
};

// Visits every box of the whole asset, and of the children of container boxes,
// in document order: every box before its children, children before the next
// sibling. The record is the walk's own and lives only for the call, its path
// included; a failure the visitor returns ends the walk. Before a level is
// entered its headers are all checked, so a header violation anywhere in it
// comes before the count bound and before anything of its boxes is visited.
using BmffBoxVisitor = std::function<Status<FormatError>(const BmffBoxRecord&)>;
Status<FormatError> bmff_visit_boxes(Bytes asset, const BmffBoxVisitor& visit);
// How many boxes a walk of the asset visits, or the walk's failure.
Result<std::uint64_t, FormatError> bmff_count_boxes(Bytes asset);

// Appends a record for every box of [start, end) and, for container boxes, of
// their children, in document order.
Status<FormatError> bmff_walk_boxes(Bytes asset, std::uint64_t start, std::uint64_t end,
                                    const std::vector<BoxPathElement>& parent, unsigned depth, bool top_level,
                                    std::vector<BmffBoxRecord>& records);
// The whole tree from offset 0.
Result<std::vector<BmffBoxRecord>, FormatError> bmff_walk_asset(Bytes asset);

// ---- manifest carriers ----

Result<std::optional<std::string_view>, FormatError> bmff_check_carrier_placement(Bytes asset);

Result<StoreExtraction, FormatError> bmff_extract_manifest_detailed(Bytes asset);
Result<std::optional<ByteVec>, FormatError> bmff_extract_manifest(Bytes asset);
// The top-level C2PA uuid boxes that hold a store, or zeros only after their purpose, with zeros beside it.
Result<std::vector<CarrierRange>, FormatError> bmff_carrier_ranges(Bytes asset);
// A top-level C2PA uuid box that a store may ride in: any but a Merkle proof box.
struct BmffStoreBox {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  // Past the purpose (past version and flags without one): what holds the store, or padding.
  std::uint64_t content = 0;
  bool holds_store = false;
  // Where the store lies, when the box holds one.
  std::uint64_t store_start = 0;
  std::uint64_t store_end = 0;
  bool operator==(const BmffStoreBox&) const = default;
};
// In file order; none when the top level cannot be read.
Result<std::vector<BmffStoreBox>, FormatError> bmff_store_boxes(Bytes asset);
// The bytes before a manifest box's store holding the offset of its first Merkle box.
inline constexpr std::uint64_t kBmffStoreOffsetField = 8;
// What a box holds beside its store, past the offset field: all its content when it holds none.
std::vector<CarrierRange> bytes_beside_store(const BmffStoreBox& box);
// The top-level manifest carriers that hold a store: neither Merkle boxes nor
// update carriers, which are merged into the store. None when the top level cannot be read.
std::size_t bmff_count_stores(Bytes asset);
// The top-level carriers of a fragment that hold a store, update carriers included.
std::size_t bmff_count_fragment_stores(Bytes fragment);

// ---- XMP ----

class XmpPackets;  // formats/xmp.hpp

// Offered a top-level box the XMP walk does not take itself.
using TopLevelXmpBox = void (*)(const IsoBoxHeader&, Bytes payload, XmpPackets&);
// The XMP packets of the top-level boxes, which JPEG XL shares: the payload of
// an "xml " box, that of an XMP uuid box after its extended type. Boxes inside
// others are not searched; the walk stops quietly at a header that does not read.
void bmff_top_level_xmp(Bytes asset, XmpPackets& packets, TopLevelXmpBox other = nullptr);

// ---- stream brands ----

struct BrandDeclaration {
  std::string box_type;
  std::string major_brand;
  std::vector<std::string> compatible_brands;
};

Result<std::string, FormatError> brand_code_text(Bytes four);
Result<BrandDeclaration, FormatError> check_stream_brands(Bytes segment, bool is_media_segment, bool is_cmaf);

}  // namespace quillmar::formats

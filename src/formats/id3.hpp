// MP3 with ID3v2 (a C2PA GEOB frame) and FLAC (a "c2pa" APPLICATION block).
#pragma once

#include <optional>
#include <vector>

#include "formats/formats.hpp"

namespace quillmar::formats {

// GEOB MIME types that mark a C2PA object. Older signers wrote the legacy
// type; when both kinds of frame occur, the current one is read. A FLAC file
// reads a legacy frame only when it has no "c2pa" APPLICATION block either.
// Either kind counts as a store: other readers take the legacy frame first.
inline constexpr std::string_view kId3C2paMime = "application/c2pa";
inline constexpr std::string_view kId3LegacyC2paMime = "application/x-c2pa-manifest-store";

// A compressed frame inflates to at most this: a store at its bound and the
// GEOB fields before it. The compressed frames of one tag inflate to at most
// the second bound together, so a tag of many small bombs costs no more.
inline constexpr std::uint64_t kId3MaxInflatedFrameBytes = kMaxManifestStoreBytes + (std::uint64_t{64} << 10);
inline constexpr std::uint64_t kId3InflateBudgetBytes = 2 * kId3MaxInflatedFrameBytes;

// Why a GEOB frame that may hold a C2PA store cannot be read: it counts as a
// store, and one that is not read is never valid.
inline constexpr std::string_view kMsgId3FrameEncrypted = "an ID3 GEOB frame that may hold a C2PA store is encrypted";
inline constexpr std::string_view kMsgId3FramePastBound =
    "an ID3 GEOB frame that may hold a C2PA store inflates past the verifier bound";
inline constexpr std::string_view kMsgId3FrameNotInflated =
    "an ID3 GEOB frame that may hold a C2PA store does not inflate";
inline constexpr std::string_view kMsgId3ExtendedHeader = "ID3 extended header is malformed";

struct Id3C2paObject {
  Bytes object;
  bool legacy_mime = false;
};

Result<std::optional<std::vector<std::uint8_t>>, FormatError> id3_extract_manifest(Bytes asset);
// The encapsulated object when the frame's MIME type is exactly one of the two above.
std::optional<Id3C2paObject> id3_parse_geob(Bytes frame_data);
Result<std::vector<CarrierRange>, FormatError> id3_carrier_ranges(Bytes asset);
// The C2PA GEOB frames of either type that hold a store, and the GEOB frames
// that may hold one but cannot be read.
std::size_t id3_count_stores(Bytes asset);
Result<std::optional<std::vector<std::uint8_t>>, FormatError> flac_extract_manifest(Bytes asset);
Result<std::vector<CarrierRange>, FormatError> flac_carrier_ranges(Bytes asset);
// GEOB frames of either type and "c2pa" APPLICATION blocks that hold a store.
// Each walk counts as far as it can read.
std::size_t flac_count_stores(Bytes asset);

}  // namespace quillmar::formats

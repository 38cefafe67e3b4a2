// BMFF hashing services: exclusion xpaths matched against the box tree, the
// excluded ranges they give, the three BMFF digests, the Merkle proof boxes
// and the mdat payloads the Merkle trees cover.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "cbor/cbor.hpp"
#include "common/digest.hpp"
#include "formats/bmff.hpp"

namespace quillmar::formats {

inline constexpr std::size_t kXpathMaxBytes = 1024;
inline constexpr std::size_t kXpathMaxSteps = 16;
inline constexpr std::size_t kMaxMatchedXpaths = 100'000;
inline constexpr std::uint64_t kMaxSubsetEntries = 4096;
inline constexpr std::uint64_t kMaxDataEntries = 4096;
inline constexpr std::uint64_t kMaxDataBytes = 1'048'576;
// Work of one matching: exclusions (or xpaths) times boxes walked, and, per box
// an exclusion names, its data entries, their bytes and its subset entries.
inline constexpr std::uint64_t kMaxMatchWork = 1'000'000;
inline constexpr std::size_t kMaxExcludedRanges = 100'000;
inline constexpr std::size_t kMaxMerkleBoxes = 100'000;
inline constexpr std::uint64_t kMaxMerkleHashEntries = 262'144;
inline constexpr std::uint64_t kMaxMerkleHashBytes = 16'777'216;
inline constexpr std::size_t kMerkleBoxCborWindow = 16'384;
inline constexpr std::size_t kMerkleBoxMaxHashes = 64;
inline constexpr std::size_t kMerkleBoxMaxHashBytes = 4096;
inline constexpr std::size_t kMaxMdatBoxes = 100'000;
inline constexpr std::size_t kMaxFileFragments = 100'000;

inline constexpr std::string_view kMsgXpathInvalid = "BMFF exclusion xpath is invalid";
inline constexpr std::string_view kMsgMatchBounds = "BMFF exclusion matching exceeds verifier bounds";
inline constexpr std::string_view kMsgRangeCount = "BMFF exclusion range count exceeds verifier bound";
inline constexpr std::string_view kMsgOutsideAsset = "BMFF exclusion lies outside the asset";
inline constexpr std::string_view kMsgMerkleBoxCount = "BMFF merkle box count exceeds verifier bound";
inline constexpr std::string_view kMsgMerkleProofData = "BMFF merkle proof data exceeds verifier bound";
inline constexpr std::string_view kMsgMdatCount = "BMFF mdat count exceeds verifier bound";
inline constexpr std::string_view kMsgFragmentCount = "BMFF fragment count exceeds the verifier bound";
inline constexpr std::string_view kMsgUnsupportedAlg = "unsupported bmff hash algorithm";
inline constexpr std::string_view kMsgMdatExclusionInHeader = "the BMFF exclusion of the box begins inside its header";
inline constexpr std::string_view kMsgMdatExclusionPastEnd = "the BMFF exclusion of the box begins at or past its end";
// Bytes after the last top-level box, too few for a box header: no box holds them, so no hash covers them.
inline constexpr std::string_view kMsgTrailingBytes = "BMFF asset ends in bytes outside any box";

struct XpathStep {
  std::optional<std::uint64_t> index;  // at least 1
  BoxType4 box_type{};
  bool c2pa_uuid = false;
};

Result<std::vector<XpathStep>, FormatError> parse_exclusion_xpath(std::string_view xpath);
bool xpath_matches(const std::vector<XpathStep>& steps, const BmffBoxRecord& record);

struct BmffDataEntry {
  std::uint64_t offset = 0;  // from the start of the box header
  ByteVec value;
};

struct BmffSubset {
  std::uint64_t offset = 0;  // from the start of the box header
  std::uint64_t length = 0;  // 0: to the box end
};

struct BmffExclusion {
  std::string xpath;
  std::optional<std::uint64_t> length;
  std::vector<BmffDataEntry> data;
  std::vector<BmffSubset> subset;
  std::optional<std::uint8_t> version;
  std::optional<std::uint32_t> flags;  // 24 bits
  bool exact = true;
};

using ByteRange = std::pair<std::uint64_t, std::uint64_t>;  // (start, end), end exclusive

// For each xpath in order, (start, length) of every box it names, in document order.
Result<std::vector<std::vector<std::pair<std::uint64_t, std::uint64_t>>>, FormatError> bmff_match_exclusions(
    Bytes asset, const std::vector<std::string>& xpaths);

struct BmffIncludedBox {
  std::uint64_t start = 0;
  std::vector<ByteRange> pieces;  // ascending
};

struct BmffExclusionRanges {
  std::vector<ByteRange> excluded;  // merged, ascending
};

Result<BmffExclusionRanges, FormatError> bmff_exclusion_ranges(Bytes asset, const std::vector<BmffExclusion>& exclusions);
// The kept parts of each top-level box in file order, boxes excluded whole left
// out; the box is the call's own and lives only for it. An asset whose
// top-level boxes do not run to its end is refused.
Status<FormatError> bmff_for_each_kept_box(Bytes asset, const std::vector<ByteRange>& excluded,
                                           const std::function<void(const BmffIncludedBox&)>& visit);

// An error of the box walk or of the matching that stops at one of the bounds
// above, not at a fault of the bytes: whether they match is not known.
bool bmff_past_verifier_bound(const FormatError& e);

Hasher bmff_hasher_for_alg(std::string_view alg);
// The top-level hash: per kept top-level box its offset (8 bytes, big-endian), then its kept bytes.
// An asset whose top-level boxes do not run to its end is refused.
Result<ByteVec, FormatError> bmff_hash_asset(Bytes asset, std::string_view alg,
                                             const std::vector<BmffExclusion>& exclusions);
// Every byte outside the excluded ranges, nothing else: the form of the first,
// unversioned BMFF hash, for its top-level hash and its fragment leaves.
Result<ByteVec, FormatError> bmff_hash_with_exclusions(Bytes asset, std::string_view alg,
                                                       const std::vector<BmffExclusion>& exclusions);
// A live segment: every top-level box not of the given "/xxxx" types, each after its offset; a
// segment whose top-level boxes do not run to its end is refused.
Result<ByteVec, FormatError> bmff_hash_segment(Bytes segment, std::string_view alg,
                                               const std::vector<std::string>& xpaths);

struct MerkleBoxRecord {
  cbor::CborInt unique_id = 0;
  cbor::CborInt local_id = 0;
  std::uint64_t location = 0;
  std::vector<ByteVec> hashes;
};

// A decoded merkle box, or the static text of why it could not be decoded.
using MerkleBoxEntry = std::variant<MerkleBoxRecord, std::string_view>;

MerkleBoxEntry bmff_decode_merkle_box(Bytes after_purpose);
// One entry per merkle box, in file order; a box byte-identical to the first
// earlier box of its (uniqueId, localId, location) is the same proof and is
// listed once (a store signed again keeps its old proof boxes).
Result<std::vector<MerkleBoxEntry>, FormatError> bmff_collect_merkle_boxes(Bytes asset);
// (payload start, payload length) of every top-level mdat box.
Result<std::vector<std::pair<std::uint64_t, std::uint64_t>>, FormatError> bmff_mdat_payloads(Bytes asset);

// Indexes, among the top-level mdat boxes in file order, of those that some
// excluded range touches.
Result<std::vector<std::uint64_t>, FormatError> bmff_excluded_mdats(Bytes asset,
                                                                    const std::vector<BmffExclusion>& exclusions);

// What the Merkle leaves of one top-level mdat box cover: (start, length), or
// the static text of why the exclusions leave no place for them.
using MdatLeafSpan = std::variant<std::pair<std::uint64_t, std::uint64_t>, std::string_view>;

// For every top-level mdat box in file order: the leaves start where the
// exclusions that name the box begin to leave it out of the top-level hash, so
// that hash and tree cover the box between them, and run to the box end. A box
// excluded from its first byte (whole), or not at all, keeps its payload.
Result<std::vector<MdatLeafSpan>, FormatError> bmff_mdat_leaf_spans(Bytes asset,
                                                                    const std::vector<BmffExclusion>& exclusions);

// A fragmented file cut as a packager writes its parts: the initialisation
// segment, then each fragment from its moof, or from the styp, sidx, ssix,
// prft, emsg and merkle boxes right before it, to the next fragment's start.
// A moof led by neither a styp nor a merkle box, after a fragment that opened
// with its proof, is another moof/mdat pair of that fragment.
struct BmffFragmentCut {
  Bytes init;
  std::vector<Bytes> fragments;
  std::vector<std::uint64_t> mdats_before;  // top-level mdat boxes of the file before each fragment
};

// Every top-level box must be whole; the error's message says which rule fails.
Result<BmffFragmentCut, FormatError> bmff_cut_fragments(Bytes asset);

}  // namespace quillmar::formats

// Checks of single live segments: the signed segment information of a
// verifiable-segment-info media segment, the shape of its initialisation
// segment, and the manifest-ID continuity of a per-segment stream.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cbor/cbor.hpp"
#include "common/byte_reader.hpp"
#include "common/digest.hpp"
#include "common/result.hpp"
#include "common/rfc3339.hpp"
#include "common/status.hpp"
#include "streams/session_keys.hpp"

namespace quillmar::streams {

// Top-level boxes a live segment may carry; one more stops the walk.
inline constexpr std::size_t kMaxLiveSegmentBoxes = 4096;
// Candidate emsg boxes examined per segment.
inline constexpr std::size_t kMaxSegmentInfoCandidates = 64;
// Exclusions one bmffHash may list.
inline constexpr std::size_t kMaxSegmentHashExclusions = 128;

inline constexpr std::string_view kSegmentInfoScheme = "urn:c2pa:verifiable-segment-info";
inline constexpr std::string_view kSegmentInfoValue = "c2pa";

inline constexpr std::string_view kMsgBoxesMalformed = "top-level BMFF boxes are malformed";
inline constexpr std::string_view kMsgBoxStorm =
    "more top-level BMFF boxes than a live segment may carry; the box walk stopped at the box-storm limit";

struct TopLevelBox {
  std::array<std::uint8_t, 4> type{};
  std::uint64_t start = 0;
  std::uint64_t payload_start = 0;
  std::uint64_t end = 0;
};

// The whole segment as a sequence of boxes, or the text of the first problem.
Result<std::vector<TopLevelBox>, std::string_view> walk_top_level_boxes(Bytes segment);

struct EventMessage {
  Bytes scheme_id_uri;
  Bytes value;
  Bytes message_data;
};
// An emsg payload (after the box header) of version 0 or 1.
std::optional<EventMessage> read_emsg_payload(Bytes payload);

struct SignedSegmentInfo {
  std::string manifest_id;
  ByteVec kid;
  std::uint64_t sequence_number = 0;
};

std::optional<SignedSegmentInfo> validate_live_segment(Bytes segment, bool expecting, std::uint64_t expected,
                                                       std::string_view init_manifest_label,
                                                       const std::vector<SessionKey>& keys,
                                                       const DateTime& checking_time, StatusLists& lists,
                                                       std::string_view url);

bool live_segment_bmff_hash(const cbor::CborValue& bmff_hash, Bytes segment);

// The segment hash of a live segment: for each top-level box not excluded,
// its offset as 8 big-endian bytes and then its bytes. Nothing for an
// unknown algorithm or a malformed segment.
std::optional<ByteVec> segment_digest(Bytes segment, std::string_view alg, const std::vector<std::string>& exclusions);

bool validate_live_init_segment(Bytes init, StatusLists& lists, std::string_view url);

struct PredecessorIdentity {
  std::string stream_id;
  std::string manifest_label;
  std::uint64_t sequence_number = 0;
};

std::optional<PredecessorIdentity> validate_live_video_assertion(Bytes identity_cbor, std::string_view manifest_label,
                                                                 const std::optional<PredecessorIdentity>& predecessor,
                                                                 StatusLists& lists, std::string_view url);

}  // namespace quillmar::streams

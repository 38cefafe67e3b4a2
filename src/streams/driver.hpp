// Verification of a live stream: an initialisation segment and its media
// segments, each segment verified with its own manifest (per-segment) or
// with the session keys of the initialisation manifest
// (verifiable-segment-info), and the continuity of the whole sequence.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/byte_reader.hpp"
#include "common/digest.hpp"
#include "common/result.hpp"
#include "streams/live_segment.hpp"
#include "streams/segment_readers.hpp"
#include "streams/stream_words.hpp"
#include "validate/store_driver.hpp"

namespace quillmar::streams {

// Media segments one call may present; one more fails the call.
inline constexpr std::size_t kMaxStreamSegments = 16384;
// Bytes of one segment, the initialisation segment included.
inline constexpr std::uint64_t kMaxSegmentBytes = 67108864;

// A stream of an initialisation segment alone is not valid: nothing was streamed.
inline constexpr std::string_view kMsgNoMediaSegments = "stream carries no media segments";

struct SegmentOutcome {
  std::uint64_t sequence_number = 0;
  std::string manifest_label;
  std::optional<std::string> previous_manifest_label;
  validate::ManifestValidationResult outcome;
};

struct SegmentsVerification {
  std::vector<SegmentOutcome> segments;
  std::vector<std::string> chain_failures;
  bool chain_valid = true;
};

using StreamVerification = std::variant<SegmentsVerification, validate::ManifestValidationResult>;

struct StreamInputs {
  std::string_view mime;  // normalised
  Bytes init;
  const std::vector<Bytes>* segments = nullptr;
  const std::vector<std::uint64_t>* seek_positions = nullptr;
  StreamEncapsulation encapsulation = StreamEncapsulation::Fmp4;
  StreamMethod method = StreamMethod::PerSegment;
};

Result<StreamVerification, validate::ValidationError> verify_stream_segments(const trust::VerificationContext& ctx,
                                                                             const StreamInputs& in);

// Bounds on the number and size of the segments.
Status<validate::ValidationError> check_stream_bounds(Bytes init, const std::vector<Bytes>& segments);

// What the per-segment chain needs to know of one segment.
struct SegmentRecord {
  bool has_manifest = false;
  bool standalone_invalid = false;
  std::string label;
  IdentityRead identity = std::string();
  ParentRead parent = NoParent{};
  ByteVec manifest_hash;
};

// The chain between consecutive segments of a per-segment stream. Findings of
// the continuity check also go into the segment's own status lists.
class SegmentChain {
 public:
  SegmentChain(StreamEncapsulation encapsulation, const std::vector<std::uint64_t>& seek_positions)
      : encapsulation_(encapsulation), seek_positions_(seek_positions) {}

  // Position i: 0 for the initialisation segment, k + 1 for media segment k.
  // Returns the previous manifest id the segment declares.
  std::optional<std::string> step(std::uint64_t i, const SegmentRecord& record, StatusLists& lists);

  std::vector<std::string> take_failures() { return std::move(failures_); }
  const std::vector<std::string>& failures() const { return failures_; }

 private:
  bool at_seek(std::uint64_t i) const;
  void fail(std::uint64_t i, const std::string& text);

  StreamEncapsulation encapsulation_;
  const std::vector<std::uint64_t>& seek_positions_;
  cbor::CborInt expected_ = 0;
  bool expecting_ = true;
  std::optional<std::string> expected_stream_id_;
  std::optional<PredecessorIdentity> predecessor_;
  std::optional<std::pair<std::string, ByteVec>> predecessor_manifest_;
  std::vector<std::string> failures_;
};

}  // namespace quillmar::streams

/*
 * Verifies a stream given as an init segment and a list of media segments. verify_stream_segments
 * applies the shared limits and then takes one of two ways. The per-segment way validates each
 * segment as an asset of its own and feeds its facts, in order, to SegmentChain, which remembers
 * the preceding segment. The other way takes session keys from the init manifest and checks the
 * media segments with them, or hands the whole stream to fragment validation when no usable
 * delivery is there. A returned error ends the run, while failed checks are collected in status
 * lists or chain failures.
 */
#include "streams/driver.hpp"

#include <algorithm>
#include <limits>

#include "cbor/cbor.hpp"
#include "common/status_codes.hpp"
#include "crypto/cose.hpp"
#include "crypto/cose_memo.hpp"
#include "formats/bmff.hpp"
#include "formats/formats.hpp"
#include "jumbf/jumbf.hpp"
#include "jumbf/uri.hpp"
#include "trust/context.hpp"

namespace quillmar::streams {
namespace {

using validate::ManifestValidationResult;
using validate::ValidationError;
using validate::ValidationState;

constexpr std::string_view kInitSegmentUrl = "self#init-segment";
// The number that follows counts media segments from 1, so media[0] is "self#segment=1".
constexpr std::string_view kSegmentUrlPrefix = "self#segment=";

std::string quoted_text(std::string_view text) { return cbor::fmt_debug_text(text); }

// A declared text in quoted form, or "none" when nothing was declared.
std::string optional_quoted(const std::optional<std::string>& text) {
  return text ? quoted_text(*text) : std::string("none");
}

std::string int_text(cbor::CborInt v) { return crypto::int128_to_string(v); }

bool is_invalid(const ManifestValidationResult& r) {
  return validate::validation_state_of(r) == ValidationState::Invalid;
}

// A binary search, so positions must be in ascending order. index counts media segments from 0,
// without the init segment.
bool seek_at(const std::vector<std::uint64_t>& positions, std::uint64_t index) {
  return std::binary_search(positions.begin(), positions.end(), index);
}

// active points into the store that the caller passed to read_segment_manifest, so that store must
// stay in place as long as active is used.
struct ReadManifest {
  bool has_manifest = false;
  const jumbf::Manifest* active = nullptr;
  ByteVec manifest_hash;
};

// The segment's store, its active manifest and the hash of that manifest's box.
Result<ReadManifest, ValidationError> read_segment_manifest(const formats::AssetFormat& format, Bytes segment,
                                                            std::optional<ByteVec>& store_bytes,
                                                            jumbf::ManifestStore& store) {
  auto extracted = formats::extract_manifest_for_format(format, segment);
  if (!extracted) return make_err(ValidationError::format_extraction(extracted.error().display(), extracted.error().truncated()));
  ReadManifest out;
  // A segment without a manifest is a finding for the chain and not an error, so it returns with
  // has_manifest false; an empty store does the same below.
  if (!*extracted) return out;
  store_bytes = std::move(**extracted);
  auto parsed = jumbf::parse_manifest_store(*store_bytes);
  if (!parsed) return make_err(ValidationError::store_parse(parsed.error().display()));
  store = std::move(parsed).value();
  if (store.manifests.empty()) return out;
  // The parsed store gives the manifest and this scan gives its bytes. Both sides take their last
  // entry, which in C2PA is the active manifest, so that active and manifest_hash describe the
  // same box.
  auto ranges = jumbf::scan_manifest_store(*store_bytes);
  if (!ranges) return make_err(ValidationError::store_parse(ranges.error().display()));
  const ValidationError unhashable = ValidationError::stream("segment manifest store has no hashable active manifest");
  if (ranges->empty()) return make_err(unhashable);
  auto header = jumbf::read_box_header(*store_bytes, ranges->back().start);
  if (!header || header->type != jumbf::kBoxJumb) return make_err(unhashable);
  // SegmentChain::step compares this digest with the hash in the next segment's parentOf
  // ingredient, so both must cover the same bytes of the box.
  auto digest = digest_of("sha256", header->payload);
  if (!digest) return make_err(unhashable);
  out.has_manifest = true;
  out.active = &store.manifests.back();
  out.manifest_hash = std::move(*digest);
  return out;
}

Status<ValidationError> check_segment_brands(Bytes init, const std::vector<Bytes>& segments,
                                             StreamEncapsulation encapsulation) {
  const bool cmaf = encapsulation == StreamEncapsulation::Cmaf;
  const std::string e(encapsulation_display(encapsulation));
  if (auto r = formats::check_stream_brands(init, false, cmaf); !r)
    return make_err(ValidationError::stream(e + " init segment: " + r.error().display()));
  // k counts media segments from 0 here, while the messages of SegmentChain count the init segment
  // as 0.
  for (std::size_t k = 0; k < segments.size(); ++k)
    if (auto r = formats::check_stream_brands(segments[k], true, cmaf); !r)
      return make_err(ValidationError::stream(e + " segment " + std::to_string(k) + ": " + r.error().display()));
  return kOk;
}

Result<formats::AssetFormat, ValidationError> format_of(std::string_view mime) {
  auto format = formats::format_for_mime(mime);
  if (!format) return make_err(ValidationError::unsupported_mime(std::string(mime)));
  return *format;
}

// Links the init segment and the media segments through one SegmentChain. An error from validation
// or parsing ends the whole run; a failed check is recorded and the next segment follows.
Result<StreamVerification, ValidationError> verify_per_segment(const trust::VerificationContext& ctx,
                                                               const StreamInputs& in) {
  const std::vector<Bytes>& media = *in.segments;
  QM_TRY(check_segment_brands(in.init, media, in.encapsulation));
  QM_TRY_ASSIGN(const formats::AssetFormat format, format_of(in.mime));
  SegmentsVerification result;
  result.segments.reserve(media.size() + 1);
  SegmentChain chain(in.encapsulation, *in.seek_positions);
  const std::vector<Bytes> no_fragments;
  const std::vector<std::uint64_t> no_seeks;
  for (std::uint64_t i = 0; i <= media.size(); ++i) {
    // Position 0 is the init segment and position i is media[i - 1], which is why the loop
    // includes i == media.size().
    const Bytes segment = i == 0 ? in.init : media[i - 1];
    QM_TRY_ASSIGN(ManifestValidationResult outcome,
                  validate::validate_asset(ctx, segment, in.mime, no_fragments, no_seeks, true));
    // Declared here and not inside the helper, because read.active points into store until the
    // record has taken what it needs.
    std::optional<ByteVec> store_bytes;
    jumbf::ManifestStore store;
    QM_TRY_ASSIGN(ReadManifest read, read_segment_manifest(format, segment, store_bytes, store));
    SegmentRecord record;
    record.has_manifest = read.has_manifest;
    // Taken before chain.step can add failures to outcome.status, so it reflects the segment's own
    // validation alone.
    record.standalone_invalid = is_invalid(outcome);
    if (read.has_manifest) {
      record.label = read.active->label;
      record.identity = check_segment_identity(*read.active);
      record.parent = check_parent_of_ingredient(*read.active);
      record.manifest_hash = std::move(read.manifest_hash);
    }
    // step writes into outcome.status, so the outcome may be moved into the result only
    // afterwards.
    auto previous = chain.step(i, record, outcome.status);
    result.segments.push_back({i, record.label, std::move(previous), std::move(outcome)});
  }
  result.chain_failures = chain.take_failures();
  // Added before chain_valid is derived from the list, so an init segment alone does not make a
  // valid chain.
  if (media.empty()) result.chain_failures.push_back(std::string(kMsgNoMediaSegments));
  result.chain_valid = result.chain_failures.empty();
  return StreamVerification(std::move(result));
}

// Returns nothing both for no delivery and for several; deliveries lets the caller tell them
// apart. An empty vector means one assertion whose label matches none of the manifest's contents.
std::optional<ByteVec> only_delivery(const jumbf::Manifest& active, std::size_t& deliveries) {
  const auto boxes = session_key_assertions(active);
  deliveries = boxes.size();
  if (boxes.size() != 1) return std::nullopt;
  for (const auto& c : active.contents)
    if (c.label == boxes.front()->label) return ByteVec(c.payload.begin(), c.payload.end());
  return ByteVec{};
}

// An initialisation segment alone proves nothing about a stream.
void no_media_segments(ManifestValidationResult& outcome, const StreamInputs& in) {
  if (!in.segments->empty()) return;
  push_stream_status(outcome.status, sc::kLivevideoSegmentInvalid, kInitSegmentUrl, kMsgNoMediaSegments);
}

// GCC 12 takes the variant a whole stream's result moves out of for one that
// may hold a segment list, and warns that destroying it reads it uninitialized.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// Validates the init segment once with all media segments as its fragments, so the result is a
// single outcome and not a list of segments.
Result<StreamVerification, ValidationError> verify_fragmented_route(const trust::VerificationContext& ctx,
                                                                    const StreamInputs& in) {
  QM_TRY(check_segment_brands(in.init, *in.segments, in.encapsulation));
  QM_TRY(validate::check_seek_positions(*in.seek_positions, in.segments->size()));
  QM_TRY_ASSIGN(ManifestValidationResult outcome,
                validate::validate_asset(ctx, in.init, in.mime, *in.segments, *in.seek_positions, true));
  no_media_segments(outcome, in);
  return StreamVerification(std::move(outcome));
}

// Stays on this route only when the init manifest delivers session keys. With no manifest, an
// empty store, no delivery, or a single one that the claim does not list, the stream goes to
// verify_fragmented_route. Several deliveries stay here and are reported.
Result<StreamVerification, ValidationError> verify_segment_info(const trust::VerificationContext& ctx,
                                                                const StreamInputs& in) {
  QM_TRY_ASSIGN(const formats::AssetFormat format, format_of(in.mime));
  auto extracted = formats::extract_manifest_for_format(format, in.init);
  if (!extracted) return make_err(ValidationError::format_extraction(extracted.error().display(), extracted.error().truncated()));
  if (!*extracted) return verify_fragmented_route(ctx, in);
  const ByteVec store_bytes = std::move(**extracted);
  auto parsed = jumbf::parse_manifest_store(store_bytes);
  if (!parsed) return make_err(ValidationError::store_parse(parsed.error().display()));
  if (parsed->manifests.empty()) return verify_fragmented_route(ctx, in);
  const jumbf::Manifest& active = parsed->manifests.back();

  std::size_t deliveries = 0;
  std::optional<ByteVec> delivery = only_delivery(active, deliveries);
  if (deliveries == 0) return verify_fragmented_route(ctx, in);
  // The session keys are the trust root of the whole stream: only a delivery
  // that the signed claim lists, by this manifest's label and the box's hash, counts.
  if (deliveries == 1 && !claim_references_assertion(active, *session_key_assertions(active).front()))
    return verify_fragmented_route(ctx, in);

  const std::string label = active.label;
  // Stays empty when there is no signature or its chain cannot be extracted. That is not reported
  // at this point; the session-key check simply receives an empty chain.
  std::vector<ByteVec> signer_chain;
  if (active.signature_cbor) {
    auto chain = crypto::extract_x5chain(*active.signature_cbor);
    if (chain) signer_chain = std::move(chain).value();
  }
  QM_TRY(check_segment_brands(in.init, *in.segments, in.encapsulation));
  const std::vector<Bytes> no_fragments;
  const std::vector<std::uint64_t> no_seeks;
  // No fragments are passed, because the media segments are checked one by one below.
  QM_TRY_ASSIGN(ManifestValidationResult outcome,
                validate::validate_asset(ctx, in.init, in.mime, no_fragments, no_seeks, true));
  const std::string manifest_url = jumbf::manifest_uri(label);
  // An invalid init manifest is recorded and the run goes on, so the outcome also lists what the
  // media segments show.
  if (is_invalid(outcome))
    push_stream_status(outcome.status, sc::kLivevideoManifestInvalid, manifest_url,
                       "segment manifest failed C2PA validation");
  validate_live_init_segment(in.init, outcome.status, kInitSegmentUrl);

  const std::string key_url = jumbf::assertion_uri(label, kSessionKeysLabel);
  // Left empty when there are several deliveries; the media segments are still checked, but with
  // no keys.
  std::vector<SessionKey> keys;
  if (deliveries > 1)
    push_stream_status(outcome.status, sc::kLivevideoSessionkeyInvalid, key_url,
                       "init manifest carries more than one session-key delivery assertion, so none of its keys can "
                       "be trusted");
  else
    keys = validate_session_keys(*delivery, signer_chain, outcome.status, key_url);

  // Fixed once before the loop, so the segments are all judged at the same moment even when the
  // clock is read here.
  const DateTime checking_time = ctx.validation_time_given ? ctx.validation_time : utc_now();
  // The sequence starts at 1, and a segment that yields 7 makes 8 the next. At a seek position no
  // number is expected, and the one found there starts a new run: 40 makes 41 the next.
  std::uint64_t expected = 1;
  bool expecting = true;
  const std::vector<Bytes>& media = *in.segments;
  for (std::uint64_t j = 0; j < media.size(); ++j) {
    const bool seek = seek_at(*in.seek_positions, j);
    const std::string url = std::string(kSegmentUrlPrefix) + std::to_string(j + 1);
    // expecting is false only after a segment numbered 18446744073709551615, the largest 64-bit
    // value, which has no successor. A seek position is exempt.
    if (!seek && !expecting)
      push_stream_status(outcome.status, sc::kLivevideoSegmentInvalid, url,
                         "unexpected sequence discontinuity: predecessor sequenceNumber cannot be incremented");
    auto info = validate_live_segment(media[j], expecting && !seek, expected, label, keys, checking_time,
                                      outcome.status, url);
    // Without info the expectation stays as it was: if the segment due to carry 3 yields nothing,
    // the next one is held to 3 as well, unless it is at a seek position.
    if (info) {
      if (info->sequence_number == std::numeric_limits<std::uint64_t>::max()) {
        expecting = false;
      } else {
        expected = info->sequence_number + 1;
        expecting = true;
      }
    }
  }
  no_media_segments(outcome, in);
  return StreamVerification(std::move(outcome));
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace

// The limits are inclusive, so exactly kMaxStreamSegments segments pass. This needs only sizes, so
// it can run before a segment is parsed.
Status<ValidationError> check_stream_bounds(Bytes init, const std::vector<Bytes>& segments) {
  if (segments.size() > kMaxStreamSegments)
    return make_err(ValidationError::stream(std::to_string(segments.size()) + " media segments exceed the limit of " +
                                            std::to_string(kMaxStreamSegments)));
  if (init.size() > kMaxSegmentBytes)
    return make_err(ValidationError::stream("init segment exceeds the " + std::to_string(kMaxSegmentBytes) +
                                            " byte limit"));
  for (std::size_t k = 0; k < segments.size(); ++k)
    if (segments[k].size() > kMaxSegmentBytes)
      return make_err(ValidationError::stream("segment " + std::to_string(k) + " exceeds the " +
                                              std::to_string(kMaxSegmentBytes) + " byte limit"));
  return kOk;
}

// The size and seek checks come first, so neither route starts on a stream that fails them.
// in.segments and in.seek_positions are dereferenced without a test and must not be null.
Result<StreamVerification, ValidationError> verify_stream_segments(const trust::VerificationContext& ctx,
                                                                   const StreamInputs& in) {
  QM_TRY(check_stream_bounds(in.init, *in.segments));
  QM_TRY(validate::check_seek_positions(*in.seek_positions, in.segments->size()));
  // A named local, so that it lives until the chosen route has returned; a temporary would end on
  // this line.
  const crypto::CoseVerificationScope signatures_read_once;
  if (in.method == StreamMethod::PerSegment) return verify_per_segment(ctx, in);
  return verify_segment_info(ctx, in);
}

// ---- the per-segment chain ----

bool SegmentChain::at_seek(std::uint64_t i) const { return i > 0 && seek_at(seek_positions_, i - 1); }

void SegmentChain::fail(std::uint64_t i, const std::string& text) {
  failures_.push_back("segment " + std::to_string(i) + ": " + text);
}

// Must be called once for each segment in stream order, since each call compares with what the
// last one left in expected_, predecessor_ and predecessor_manifest_ and then replaces it. A
// failed check does not stop the step, so one segment can add several failures. Continuity
// statuses also go into lists, which belongs to this segment's own outcome.
std::optional<std::string> SegmentChain::step(std::uint64_t i, const SegmentRecord& record, StatusLists& lists) {
  const bool seek = at_seek(i);
  if (!record.has_manifest) fail(i, "carries no C2PA manifest");
  if (record.standalone_invalid) fail(i, "standalone validation state is Invalid");

  const SegmentIdentity* identity = nullptr;
  std::optional<cbor::CborInt> sequence;
  std::optional<std::string> stream_id;
  if (!record.has_manifest) {
    // There is no number to continue from, so a following segment that declares one is reported
    // too, unless it is at a seek position.
    expecting_ = false;
  } else if (const std::string* error = std::get_if<std::string>(&record.identity)) {
    // The variant holds either the identity or a text saying why it cannot be used.
    fail(i, *error);
    expecting_ = false;
  } else {
    identity = &std::get<SegmentIdentity>(record.identity);
    sequence = identity->sequence_number;
    stream_id = identity->stream_id;
    if (!sequence) {
      fail(i, std::string(kSegmentIdentityLabel) + " has no sequenceNumber");
    } else if (!seek) {
      // Away from a seek the number must be the expected one. After a jump the chain follows the
      // new number: expecting 5 and reading 9 gives one failure, and then 10 is expected.
      if (!expecting_)
        fail(i, "sequenceNumber " + int_text(*sequence) + " cannot follow an exhausted sequence");
      else if (*sequence != expected_)
        fail(i, "unexpected sequence discontinuity, declares sequenceNumber " + int_text(*sequence) + ", expected " +
                    int_text(expected_));
    } else if (*sequence < 0) {
      fail(i, "declares invalid sequenceNumber " + int_text(*sequence));
    }
    if (!stream_id) {
      fail(i, std::string(kSegmentIdentityLabel) + " has no streamId");
    } else if (expected_stream_id_) {
      if (*stream_id != *expected_stream_id_)
        fail(i, "declares streamId " + quoted_text(*stream_id) + ", expected " + quoted_text(*expected_stream_id_));
    } else {
      // The first streamId seen binds the rest of the chain, and a seek does not lift it.
      expected_stream_id_ = *stream_id;
    }
    const std::string_view verified = encapsulation_display(encapsulation_);
    // A missing declaration fails like a wrong one, and the message then shows none in its place.
    if (!identity->encapsulation || *identity->encapsulation != verified)
      fail(i, "declares encapsulation " + optional_quoted(identity->encapsulation) + ", verified as " +
                  std::string(verified));
    if (!identity->method || *identity->method != "per-segment")
      fail(i, "declares method " + optional_quoted(identity->method) + ", verified as per-segment");
    if (sequence && *sequence >= 0) {
      // This is 2^127 - 1, the largest signed 128-bit value, built unsigned so that the shift does
      // not overflow. Adding 1 to it would overflow, so the sequence counts as exhausted there.
      constexpr cbor::CborInt kMax = static_cast<cbor::CborInt>((static_cast<unsigned __int128>(1) << 127) - 1);
      expecting_ = *sequence != kMax;
      if (expecting_) expected_ = *sequence + 1;
    } else {
      expecting_ = false;
    }
  }
  const std::optional<std::string> previous_id = identity ? identity->previous_manifest_id : std::nullopt;

  // Manifest-ID continuity.
  if ((predecessor_ || seek) && record.has_manifest) {
    const std::string url = jumbf::assertion_uri(record.label, kSegmentIdentityLabel);
    const Bytes bytes = identity ? Bytes(identity->assertion_bytes) : Bytes{};
    // lists may already hold failures from the segment's own validation; this mark limits the loop
    // below to those that the next call adds.
    const std::size_t before = lists.failure.size();
    // At a seek the assertion is still checked, but the predecessor is withheld, so the jump
    // itself is not held against the segment.
    const std::optional<PredecessorIdentity> given = seek ? std::nullopt : predecessor_;
    validate_live_video_assertion(bytes, record.label, given, lists, url);
    const std::string p = quoted_text(predecessor_ ? predecessor_->manifest_label : std::string());
    // Each new status is repeated in words as a chain failure, because chain_valid is derived from
    // the chain failures alone.
    for (std::size_t k = before; k < lists.failure.size(); ++k) {
      const std::string& code = lists.failure[k].code;
      if (code == sc::kLivevideoContinuityMethodInvalid)
        fail(i, "declares no usable manifest-ID continuity; expected previousManifestId " + p);
      else if (code == sc::kLivevideoSegmentInvalid)
        fail(i, "previousManifestId " + optional_quoted(previous_id) + " does not name the preceding manifest " + p);
      else
        fail(i, "declared live-video sequence or stream does not follow the preceding segment");
    }
  } else if (!predecessor_ && !seek && !predecessor_manifest_ && previous_id) {
    // Reached when neither an identity nor a manifest is remembered, for example after a segment
    // without a manifest, which clears both.
    fail(i, "declares previousManifestId " + quoted_text(*previous_id) + " but has no predecessor");
  }

  // The parentOf ingredient.
  if (record.has_manifest) {
    if (const std::string* error = std::get_if<std::string>(&record.parent)) {
      fail(i, *error);
    } else {
      // A null hash means that there is no parentOf ingredient, the third state beside an error
      // text and a hash.
      const ByteVec* hash = std::get_if<ByteVec>(&record.parent);
      // Once a manifest precedes, the ingredient is required even at a seek; only the comparison
      // of hashes is left out there.
      if (!predecessor_manifest_ && hash)
        fail(i, "carries a parentOf " + std::string(kIngredientV3Label) + " assertion but has no predecessor");
      else if (predecessor_manifest_ && !hash)
        fail(i, "no parentOf " + std::string(kIngredientV3Label) + " assertion linking to manifest " +
                    quoted_text(predecessor_manifest_->first));
      else if (predecessor_manifest_ && hash && !seek && *hash != predecessor_manifest_->second)
        fail(i, "ingredient activeManifest hash does not match the preceding segment's manifest");
    }
  }

  // Cleared first, so a segment without a usable identity leaves no older one for the next segment
  // to be compared with.
  predecessor_.reset();
  // Sequence numbers here are 128 bits wide but the predecessor's is stored in 64, so a larger one
  // is left out and the cast cannot cut it. The sequence check above still goes on with the full
  // number.
  if (identity && sequence && *sequence >= 0 && *sequence <= std::numeric_limits<std::uint64_t>::max() &&
      stream_id)
    predecessor_ = PredecessorIdentity{*stream_id, record.label, static_cast<std::uint64_t>(*sequence)};
  // Kept apart from predecessor_ because it needs only a manifest: the ingredient hash is still
  // compared after a segment whose identity was unusable.
  if (record.has_manifest)
    predecessor_manifest_.emplace(record.label, record.manifest_hash);
  else
    predecessor_manifest_.reset();
  return previous_id;
}

}  // namespace quillmar::streams

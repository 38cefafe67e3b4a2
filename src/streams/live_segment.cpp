/*
 * Decides whether one live segment is acceptable, from its raw BMFF bytes and the session keys,
 * and checks the ordering data of per-segment streams. For a signed media segment the path runs
 * from the box walk to emsg parsing, then through the signature, key, time and sequence checks,
 * and last to the hash of the segment. A problem inside one candidate just drops it, while the
 * validators report through the caller's StatusLists. No state is kept between calls: the expected
 * number or predecessor comes in as an argument, and the returned value gives the caller what the
 * next segment needs.
 */
#include "streams/live_segment.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include "common/status_codes.hpp"
#include "crypto/cose.hpp"
#include "crypto/session.hpp"
#include "formats/bmff_exclusions.hpp"

namespace quillmar::streams {
namespace {

using cbor::CborInt;
using cbor::CborMap;
using cbor::CborValue;

constexpr std::array<std::uint8_t, 4> kEmsg{'e', 'm', 's', 'g'};
constexpr std::array<std::uint8_t, 4> kMdat{'m', 'd', 'a', 't'};
constexpr std::string_view kKnownContinuityMethod = "c2pa.manifestId";
// Allow-list for the exclusions a signed hash may name. Media boxes such as mdat are absent, so a
// hash that excludes them is refused. Excluding /emsg lets the hash travel in an emsg box of the
// segment it covers, since it could not cover itself.
constexpr std::string_view kSegmentHashExclusions[] = {"/emsg", "/uuid", "/ftyp", "/mfra", "/free", "/skip"};

const std::int64_t kMinInstant = civil_to_unix_seconds(-9999, 1, 1, 0, 0, 0);
const std::int64_t kMaxInstant = civil_to_unix_seconds(9999, 12, 31, 23, 59, 59);

// Each call starts with a full node budget, so one decode never uses up the allowance of the next.
// The decoder's error is dropped; callers see only that there is no value.
std::optional<CborValue> decode_one(Bytes bytes) {
  std::uint64_t budget = cbor::CBOR_NODE_BUDGET;
  auto v = cbor::decode_cbor_slice(bytes, budget);
  if (!v) return std::nullopt;
  return std::move(v).value();
}

// The terminating zero is consumed but left out of `out`. Without a terminator the result is false
// and `out` is not set.
bool read_cstring(ByteReader& r, Bytes& out) {
  const Bytes rest = r.rest();
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == 0) {
      out = rest.first(i);
      return r.skip(i + 1);
    }
  }
  return false;
}

std::optional<std::uint64_t> u64_of(const CborValue* v) {
  if (v == nullptr) return std::nullopt;
  const CborInt* i = v->as_integer();
  // The range is tested before the cast, so a negative or oversized integer counts as absent
  // instead of wrapping into a plausible sequence number.
  if (i == nullptr || *i < 0 || *i > std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  return static_cast<std::uint64_t>(*i);
}

const std::string* nonempty_text(const CborValue* v) {
  if (v == nullptr) return nullptr;
  const std::string* t = v->as_text();
  return (t != nullptr && !t->empty()) ? t : nullptr;
}

// The iat as an instant: whole seconds truncated, the fraction rounded half
// away from zero to nanoseconds.
std::optional<DateTime> instant_of_iat(double iat) {
  // NaN, infinities and huge values must go before the cast below, which is undefined for a double
  // outside the int64 range. Exactly 2^63 passes this line and is caught by the next check.
  if (!std::isfinite(iat) || std::fabs(iat) > 9223372036854775808.0) return std::nullopt;
  const double whole = std::trunc(iat);
  if (whole >= 9223372036854775808.0 || whole < -9223372036854775808.0) return std::nullopt;
  std::int64_t seconds = static_cast<std::int64_t>(whole);
  double nanos = std::round((iat - whole) * 1e9);
  // Rounding can reach a full second: 1.9999999999 gives 1e9 nanoseconds, which becomes 2 s and 0
  // ns.
  if (nanos >= 1e9) {
    nanos -= 1e9;
    ++seconds;
  } else if (nanos < 0) {
    // Negative instants borrow a second so that nanos stays in 0 to 999999999: -1.25 truncates to
    // -1 with -250000000, and becomes -2 s plus 750000000 ns.
    nanos += 1e9;
    --seconds;
  }
  if (seconds < kMinInstant || seconds > kMaxInstant) return std::nullopt;
  DateTime t;
  t.unix_seconds = seconds;
  t.nanos = static_cast<std::uint32_t>(nanos);
  return t;
}

// read_protected_iat wants the tagged form; a bare COSE_Sign1 is read as if tagged.
Result<std::optional<double>, crypto::CryptoError> protected_iat(Bytes message) {
  // 0xD2 is the one-byte CBOR tag 18 of COSE_Sign1, so putting it in front turns the bare form
  // into the tagged one without touching the message.
  if (!message.empty() && message[0] == 0xD2) return crypto::read_protected_iat(message);
  ByteVec tagged{0xD2};
  tagged.insert(tagged.end(), message.begin(), message.end());
  return crypto::read_protected_iat(tagged);
}

// The signed segment information of one candidate if `key` fits it.
std::optional<SignedSegmentInfo> fit(Bytes message, Bytes segment, std::string_view init_label,
                                     const SessionKey& key, const DateTime& checking_time) {
  auto signature = crypto::verify_session_signature(message, key.key);
  if (!signature) return std::nullopt;
  // The signature must also name the key that verified it; a missing or different kid rejects the
  // candidate.
  if (!signature->kid || *signature->kid != key.kid) return std::nullopt;
  auto iat = protected_iat(message);
  if (!iat) return std::nullopt;
  DateTime signing_time = checking_time;
  // The outer result is a read error, which has already rejected the candidate; the inner optional
  // is a missing iat, which leaves checking_time as the signing time.
  if (*iat) {
    auto t = instant_of_iat(**iat);
    if (!t) return std::nullopt;
    signing_time = *t;
  }
  // Both ends of the key's validity period are inclusive.
  if (signing_time < key.created_at || key.expiry < signing_time) return std::nullopt;
  auto payload = decode_one(signature->payload);
  if (!payload || !payload->is_map()) return std::nullopt;
  const CborMap& info = *payload->as_map();
  const auto seq = u64_of(crypto::unique_text_entry(info, "sequenceNumber"));
  if (!seq || *seq < key.min_sequence_number) return std::nullopt;
  const std::string* manifest_id = nonempty_text(crypto::unique_text_entry(info, "manifestId"));
  // Ties the segment to this stream's initialisation manifest, so information signed for another
  // manifest does not fit even under the same key.
  if (manifest_id == nullptr || *manifest_id != init_label) return std::nullopt;
  const CborValue* hash = crypto::unique_text_entry(info, "bmffHash");
  // The hash comes last, so a candidate that fails an earlier check costs no pass over the
  // segment.
  if (hash == nullptr || !live_segment_bmff_hash(*hash, segment)) return std::nullopt;
  return SignedSegmentInfo{*manifest_id, key.kid, *seq};
}

}  // namespace

// An empty segment gives an empty list, not an error. On success the boxes lie end to end and
// cover every byte.
Result<std::vector<TopLevelBox>, std::string_view> walk_top_level_boxes(Bytes segment) {
  std::vector<TopLevelBox> boxes;
  ByteReader r(segment);
  while (!r.empty()) {
    if (r.remaining() < 8) return make_err(kMsgBoxesMalformed);
    if (boxes.size() == kMaxLiveSegmentBoxes) return make_err(kMsgBoxStorm);
    TopLevelBox box;
    box.start = r.position();
    std::uint32_t size32 = 0;
    Bytes type;
    r.read_u32be(size32);
    r.read_bytes(4, type);
    std::memcpy(box.type.data(), type.data(), 4);
    std::uint64_t size = size32;
    std::uint64_t header = 8;
    // Size 0 means the box runs to the end of the segment; size 1 means the real size follows as
    // 64 bits, making the header 16 bytes.
    if (size32 == 0) {
      size = segment.size() - box.start;
    } else if (size32 == 1) {
      if (r.remaining() < 8) return make_err(kMsgBoxesMalformed);
      r.read_u64be(size);
      header = 16;
    }
    // The lower bound makes each box advance the reader by at least 8 bytes, so the loop ends. The
    // upper bound compares with the bytes left instead of adding, which could overflow: a box at
    // 100 of 150 bytes may claim 50, not 60.
    if (size < header || size > segment.size() - box.start) return make_err(kMsgBoxesMalformed);
    box.payload_start = box.start + header;
    box.end = box.start + size;
    r.seek(box.end);
    boxes.push_back(box);
  }
  return boxes;
}

std::optional<EventMessage> read_emsg_payload(Bytes payload) {
  ByteReader r(payload);
  std::uint8_t version = 0;
  if (!r.read_u8(version) || !r.skip(3)) return std::nullopt;
  EventMessage m;
  if (version == 0) {
    // Version 0 puts the strings before 16 bytes of fixed fields; version 1 puts 20 bytes of them
    // first. The order of these calls is therefore the layout itself.
    if (!read_cstring(r, m.scheme_id_uri) || !read_cstring(r, m.value) || !r.skip(16)) return std::nullopt;
  } else if (version == 1) {
    if (!r.skip(20) || !read_cstring(r, m.scheme_id_uri) || !read_cstring(r, m.value)) return std::nullopt;
  } else {
    return std::nullopt;
  }
  m.message_data = r.rest();
  if (m.message_data.empty()) return std::nullopt;
  return m;
}

std::optional<ByteVec> segment_digest(Bytes segment, std::string_view alg,
                                      const std::vector<std::string>& exclusions) {
  auto digest = formats::bmff_hash_segment(segment, alg, exclusions);
  if (!digest) return std::nullopt;
  return std::move(digest).value();
}

// Anything malformed gives false, the same answer as a hash that does not match.
bool live_segment_bmff_hash(const CborValue& bmff_hash, Bytes segment) {
  const CborMap* m = bmff_hash.as_map();
  if (m == nullptr || m->empty()) return false;
  const std::string* alg = nonempty_text(crypto::unique_text_entry(*m, "alg"));
  const CborValue* hash_value = crypto::unique_text_entry(*m, "hash");
  const ByteVec* hash = hash_value ? hash_value->as_bytes() : nullptr;
  if (alg == nullptr || hash == nullptr || hash->empty()) return false;
  std::vector<std::string> exclusions;
  const CborValue* listed = crypto::unique_text_entry(*m, "exclusions");
  if (listed != nullptr && listed->is_array()) {
    const cbor::CborArray& items = *listed->as_array();
    if (items.size() > kMaxSegmentHashExclusions) return false;
    for (const CborValue& item : items) {
      if (!item.is_map()) return false;
      const CborValue* xpath = cbor::cbor_map_get(item, "xpath");
      const std::string* path = xpath ? xpath->as_text() : nullptr;
      bool known = false;
      // A path is known only if it is non-null, which is what makes the dereference after the loop
      // valid. One unknown path fails the whole hash rather than being skipped.
      for (std::string_view allowed : kSegmentHashExclusions) known = known || (path && *path == allowed);
      if (!known) return false;
      exclusions.push_back(*path);
    }
  }
  auto digest = segment_digest(segment, *alg, exclusions);
  return digest && *digest == *hash;
}

// Three outcomes: information without a status when a candidate fits, information with a failure
// status when only the sequence number is off, and nothing with a failure status otherwise. A
// returned value alone does not mean success.
std::optional<SignedSegmentInfo> validate_live_segment(Bytes segment, bool expecting, std::uint64_t expected,
                                                       std::string_view init_manifest_label,
                                                       const std::vector<SessionKey>& keys,
                                                       const DateTime& checking_time, StatusLists& lists,
                                                       std::string_view url) {
  auto fail = [&](std::string_view text) { push_stream_status(lists, sc::kLivevideoSegmentInvalid, url, text); };
  if (keys.empty()) {
    fail("segment has no valid session keys");
    return std::nullopt;
  }
  auto boxes = walk_top_level_boxes(segment);
  if (!boxes) {
    fail(boxes.error());
    return std::nullopt;
  }
  std::optional<SignedSegmentInfo> unexpected;
  std::size_t examined = 0;
  for (const TopLevelBox& box : *boxes) {
    if (box.type != kEmsg) continue;
    const auto emsg = read_emsg_payload(segment.subspan(box.payload_start, box.end - box.payload_start));
    if (!emsg || as_text(emsg->scheme_id_uri) != kSegmentInfoScheme || as_text(emsg->value) != kSegmentInfoValue)
      continue;
    // Only emsg boxes with the matching scheme and value count towards this limit; unrelated
    // events do not use it up.
    if (examined == kMaxSegmentInfoCandidates) break;
    ++examined;
    std::optional<SignedSegmentInfo> info;
    for (const SessionKey& key : keys) {
      info = fit(emsg->message_data, segment, init_manifest_label, key, checking_time);
      if (info) break;
    }
    if (!info) continue;
    if (!expecting || info->sequence_number == expected) return info;
    // The first out-of-order candidate is remembered while the search goes on. With 7 expected and
    // candidates 9 and 7, the second is returned and no failure is recorded; with 9 alone, 9 is
    // returned with a failure.
    if (!unexpected) unexpected = std::move(info);
  }
  if (unexpected) {
    fail("unexpected sequence discontinuity: signed sequenceNumber " + std::to_string(unexpected->sequence_number) +
         " does not follow " + std::to_string(expected));
    return unexpected;
  }
  fail("no emsg box carried valid signed segment information");
  return std::nullopt;
}

bool validate_live_init_segment(Bytes init, StatusLists& lists, std::string_view url) {
  auto boxes = walk_top_level_boxes(init);
  if (!boxes) {
    push_stream_status(lists, sc::kLivevideoInitInvalid, url, boxes.error());
    return false;
  }
  for (const TopLevelBox& box : *boxes) {
    // The first mdat settles the result, so at most one status is pushed.
    if (box.type == kMdat) {
      push_stream_status(lists, sc::kLivevideoInitInvalid, url, "live init segment contains mdat");
      return false;
    }
  }
  return true;
}

// Returns the identity to pass as predecessor for the next segment, or nothing after any failure.
// Without a predecessor the sequence, stream and manifest comparisons are skipped, but the fields
// themselves are still required.
std::optional<PredecessorIdentity> validate_live_video_assertion(Bytes identity_cbor, std::string_view manifest_label,
                                                                 const std::optional<PredecessorIdentity>& predecessor,
                                                                 StatusLists& lists, std::string_view url) {
  auto fail = [&](FailureCode code, std::string_view text) { push_stream_status(lists, code, url, text); };
  const auto value = decode_one(identity_cbor);
  if (!value || !value->is_map()) {
    fail(sc::kLivevideoAssertionInvalid, "live-video assertion is malformed");
    return std::nullopt;
  }
  const CborMap& m = *value->as_map();
  const auto seq = u64_of(crypto::unique_text_entry(m, "sequenceNumber"));
  const std::string* stream_id = nonempty_text(crypto::unique_text_entry(m, "streamId"));
  const std::string* method = nonempty_text(crypto::unique_text_entry(m, "continuityMethod"));
  if (!seq || stream_id == nullptr || method == nullptr) {
    fail(sc::kLivevideoAssertionInvalid, "live-video assertion sequence or stream is invalid");
    return std::nullopt;
  }
  // From here on failures are collected instead of returned at once, so one assertion can report
  // several problems.
  bool failed = false;
  if (*method != kKnownContinuityMethod) {
    fail(sc::kLivevideoContinuityMethodInvalid, "continuity method is unknown");
    failed = true;
  }
  const std::string* previous = nonempty_text(crypto::unique_text_entry(m, "previousManifestId"));
  if (previous == nullptr) {
    fail(sc::kLivevideoContinuityMethodInvalid, "manifest-ID continuity is missing previousManifestId");
    failed = true;
  }
  if (predecessor) {
    // Stops at the maximum instead of wrapping, so 0 is never taken as the successor of 2^64-1.
    const std::uint64_t next = predecessor->sequence_number == std::numeric_limits<std::uint64_t>::max()
                                   ? predecessor->sequence_number
                                   : predecessor->sequence_number + 1;
    if (*seq != next || *stream_id != predecessor->stream_id) {
      fail(sc::kLivevideoAssertionInvalid, "live-video sequence or stream does not match the predecessor");
      failed = true;
    }
    if (previous != nullptr && *previous != predecessor->manifest_label) {
      fail(sc::kLivevideoSegmentInvalid, "previousManifestId does not name the preceding manifest");
      return std::nullopt;
    }
  }
  if (failed) return std::nullopt;
  return PredecessorIdentity{*stream_id, std::string(manifest_label), *seq};
}

}  // namespace quillmar::streams

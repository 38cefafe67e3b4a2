// Reads arbitrary bytes as live-stream material: a segment's top-level boxes
// and emsg candidates, a session-key delivery, signed segment information, a
// segment-identity assertion, and the segment readers of a manifest store.
#include <cstddef>
#include <cstdint>

#include "cbor/cbor.hpp"
#include "common/rfc3339.hpp"
#include "crypto/session.hpp"
#include "jumbf/jumbf.hpp"
#include "streams/live_segment.hpp"
#include "streams/segment_readers.hpp"
#include "streams/session_keys.hpp"

using namespace quillmar;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes in(data, size);
  StatusLists lists;

  // As a segment.
  (void)streams::validate_live_init_segment(in, lists, "self#init-segment");
  if (auto boxes = streams::walk_top_level_boxes(in)) {
    for (const auto& b : *boxes) {
      if (b.end < b.payload_start || b.end > in.size()) __builtin_trap();
      (void)streams::read_emsg_payload(in.subspan(b.payload_start, b.end - b.payload_start));
    }
  }
  (void)streams::segment_digest(in, "sha256", {"/emsg", "/uuid"});

  // As CBOR: a delivery, an identity, a bmffHash value, a COSE_Sign1 and a key.
  const ByteVec cert(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(size / 2));
  auto keys = streams::validate_session_keys(in, {cert}, lists, "url");
  (void)streams::validate_live_video_assertion(in, "urn:c2pa:x", streams::PredecessorIdentity{"s", "urn:c2pa:p", 1},
                                               lists, "url");
  std::uint64_t budget = cbor::CBOR_NODE_BUDGET;
  if (auto v = cbor::decode_cbor_slice(in, budget)) (void)streams::live_segment_bmff_hash(*v, in);
  const Bytes first = in.first(size / 2), second = in.subspan(size / 2);
  (void)crypto::verify_session_signature(first, second);
  (void)crypto::cose_key_kid(in);

  // A media segment checked against whatever keys the bytes gave.
  (void)streams::validate_live_segment(in, true, 1, "urn:c2pa:x", keys, utc_now(), lists, "self#segment=1");

  // As a manifest store.
  if (auto store = jumbf::parse_manifest_store(in)) {
    for (const auto& m : store->manifests) {
      (void)streams::check_segment_identity(m);
      (void)streams::check_parent_of_ingredient(m);
      for (const auto& a : m.assertions) (void)streams::claim_references_assertion(m, a);
      (void)streams::session_key_assertions(m);
    }
  }
  return 0;
}

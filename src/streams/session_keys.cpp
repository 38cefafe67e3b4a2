/*
 * Turns the CBOR payload of a session-keys assertion into a list of usable signing keys. The
 * caller picks the assertions out of a manifest by label, then passes a payload together with the
 * signer's certificate chain. Structural faults end the check with one failure and no keys,
 * whereas a bad entry is skipped and the remaining ones are still read. Each entry must have a
 * creation time that its certificates cover and a signature, made with the session key itself,
 * over the signer's first certificate.
 */
#include "streams/session_keys.hpp"

#include <limits>
#include <string>

#include "cbor/cbor.hpp"
#include "common/status_codes.hpp"
#include "crypto/session.hpp"
#include "jumbf/jumbf.hpp"
#include "trust/path.hpp"

namespace quillmar::streams {
namespace {

using cbor::CborInt;
using cbor::CborMap;
using cbor::CborValue;

constexpr std::uint64_t kCreatedAtTag = 0;
constexpr CborInt kMaxValidityPeriod = std::numeric_limits<std::int64_t>::max();

// The date-time range a key's window may span: years -9999 to 9999.
const std::int64_t kMinInstant = civil_to_unix_seconds(-9999, 1, 1, 0, 0, 0);
const std::int64_t kMaxInstant = civil_to_unix_seconds(9999, 12, 31, 23, 59, 59);

// Gives nullopt for every kind of refusal, without saying which. The chain must not be empty,
// because its front is read below; validate_session_keys checks that first.
std::optional<SessionKey> read_key_entry(const CborValue& entry, const std::vector<ByteVec>& chain) {
  const CborMap* m = entry.as_map();
  // Five entries and five distinct names that must all be found leave no room for an unknown
  // field.
  if (m == nullptr || m->size() != 5) return std::nullopt;
  const CborValue* key = crypto::unique_text_entry(*m, "key");
  const CborValue* min_seq = crypto::unique_text_entry(*m, "minSequenceNumber");
  const CborValue* created = crypto::unique_text_entry(*m, "createdAt");
  const CborValue* validity = crypto::unique_text_entry(*m, "validityPeriod");
  const CborValue* binding = crypto::unique_text_entry(*m, "signerBinding");
  if (!key || !min_seq || !created || !validity || !binding) return std::nullopt;

  const CborInt* seq = min_seq->as_integer();
  // The range check makes the cast to uint64 in the returned key lossless.
  if (seq == nullptr || *seq < 0 || *seq > std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  const cbor::CborTag* tag = created->as_tag();
  if (tag == nullptr || tag->number != kCreatedAtTag || !tag->item->is_text()) return std::nullopt;
  auto created_at = parse_rfc3339(*tag->item->as_text());
  if (!created_at) return std::nullopt;
  const CborInt* period = validity->as_integer();
  if (period == nullptr || *period < 1 || *period > kMaxValidityPeriod) return std::nullopt;

  // Every certificate in the chain, not just the signer's, must be valid at the creation time.
  for (const ByteVec& cert : chain)
    if (!trust::certificate_within_validity(cert, *created_at)) return std::nullopt;
  // Created at 1000 with a period of 60 expires at 1060. The sum is range-checked before it is
  // narrowed, since a period of kMaxValidityPeriod passes the test above yet lands far beyond year
  // 9999.
  const CborInt expiry_seconds = static_cast<CborInt>(created_at->unix_seconds) + *period;
  if (expiry_seconds > kMaxInstant || expiry_seconds < kMinInstant) return std::nullopt;
  DateTime expiry = *created_at;
  expiry.unix_seconds = static_cast<std::int64_t>(expiry_seconds);

  // The kid, the signature check and the returned key all use this one canonical encoding.
  auto key_bytes = cbor::cbor_to_vec(*key, cbor::EncodeMode::Canonical);
  if (!key_bytes) return std::nullopt;
  auto kid = crypto::cose_key_kid(*key_bytes);
  if (!kid) return std::nullopt;
  auto binding_bytes = cbor::cbor_to_vec(*binding, cbor::EncodeMode::Canonical);
  if (!binding_bytes) return std::nullopt;
  auto signed_binding = crypto::verify_session_signature(*binding_bytes, *key_bytes);
  if (!signed_binding) return std::nullopt;
  // The signed payload must be the signer's certificate byte for byte, which ties the session key
  // to this signer.
  if (signed_binding->payload != chain.front()) return std::nullopt;
  // A kid in the signature is optional, but one that is present must equal the kid derived from
  // the key.
  if (signed_binding->kid && *signed_binding->kid != *kid) return std::nullopt;

  return SessionKey{std::move(*key_bytes), std::move(*kid), *created_at, expiry, static_cast<std::uint64_t>(*seq)};
}

}  // namespace

void push_stream_status(StatusLists& lists, FailureCode code, std::string_view url, std::string_view explanation) {
  push_failure(lists, code, std::string(url), std::string(explanation));
}

// The pointers refer into manifest.assertions, so they hold only while that manifest lives
// unchanged.
std::vector<const jumbf::AssertionBox*> session_key_assertions(const jumbf::Manifest& manifest) {
  std::vector<const jumbf::AssertionBox*> out;
  for (const auto& a : manifest.assertions)
    if (a.label == kSessionKeysLabel) out.push_back(&a);
  return out;
}

std::vector<SessionKey> validate_session_keys(Bytes delivery, const std::vector<ByteVec>& signer_chain,
                                              StatusLists& lists, std::string_view url) {
  auto fail = [&](std::string_view text) { push_stream_status(lists, sc::kLivevideoSessionkeyInvalid, url, text); };
  if (signer_chain.empty()) {
    fail("session-key delivery has no signer certificate");
    return {};
  }
  std::uint64_t budget = cbor::CBOR_NODE_BUDGET;
  auto decoded = cbor::decode_cbor_slice(delivery, budget);
  if (!decoded) {
    fail("session-keys assertion CBOR is malformed");
    return {};
  }
  const CborMap* top = decoded->as_map();
  // The size test comes first, so front() is never called on an empty map.
  if (top == nullptr || top->size() != 1 || !top->front().first.is_text() ||
      *top->front().first.as_text() != "keys") {
    fail("session-keys assertion has an invalid shape");
    return {};
  }
  const cbor::CborArray* entries = top->front().second.as_array();
  if (entries == nullptr) {
    fail("session-keys keys value is not an array");
    return {};
  }
  if (entries->empty() || entries->size() > kMaxSessionKeys) {
    fail("session-key cardinality is invalid");
    return {};
  }

  std::vector<SessionKey> keys;
  keys.reserve(entries->size());
  bool refused = false;
  for (const CborValue& entry : *entries) {
    auto key = read_key_entry(entry, signer_chain);
    bool duplicate = false;
    // A repeated kid refuses the later entry; the first one stays accepted.
    if (key)
      for (const SessionKey& k : keys) duplicate = duplicate || k.kid == key->kid;
    if (!key || duplicate) {
      refused = true;
      continue;
    }
    keys.push_back(std::move(*key));
  }
  // One failure stands for all refused entries, and the accepted keys are still returned beside
  // it.
  if (refused || keys.empty()) fail("one or more session keys or signer bindings are invalid");
  return keys;
}

}  // namespace quillmar::streams

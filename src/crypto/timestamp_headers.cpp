/*
 * Reads the RFC 3161 time stamps that a COSE_Sign1 message carries under "sigTst" or "sigTst2",
 * and builds the bytes such a stamp has to cover. extract_sig_timestamp_tokens is the strict way
 * in: both header buckets are counted, one header with one token is accepted, and the token comes
 * back with its to-be-signed bytes. cose_timestamp_tokens and cose_sig_tst2_tokens are lenient:
 * they look in the unprotected bucket alone and return what tokens they find there.
 */
#include "common/der.hpp"
#include "crypto/cose.hpp"
#include "crypto/cose_read.hpp"

namespace quillmar::crypto {

using cbor::CborValue;
using namespace detail;

namespace {

// Label count in one bucket, stopping at two.
int count_label(const cbor::CborMap& bucket, std::string_view label, int so_far, const CborValue*& first) {
  // The count and the first match carry over from one bucket to the next: a label found once in
  // each ends at 2, with first still pointing into the bucket counted first.
  for (const auto& [k, v] : bucket) {
    if (so_far >= 2) break;
    if (!key_is_text(k, label)) continue;
    if (so_far == 0) first = &v;
    ++so_far;
  }
  return so_far;
}

// The one "val" byte string of a header value of the closed shape.
std::variant<TimestampHeaderError, const ByteVec*> closed_shape_token(const CborValue& value) {
  const cbor::CborMap* m = value.as_map();
  if (m == nullptr || m->size() != 1 || !key_is_text((*m)[0].first, "tstTokens"))
    return TimestampHeaderError::Malformed;
  const cbor::CborArray* tokens = (*m)[0].second.as_array();
  if (tokens == nullptr) return TimestampHeaderError::Malformed;
  if (tokens->size() != 1) return TimestampHeaderError::NotOneToken;
  const cbor::CborMap* item = (*tokens)[0].as_map();
  if (item == nullptr || item->size() != 1 || !key_is_text((*item)[0].first, "val"))
    return TimestampHeaderError::Malformed;
  const ByteVec* val = (*item)[0].second.as_bytes();
  if (val == nullptr || val->empty()) return TimestampHeaderError::Malformed;
  return val;
}

// Lengths in the short form or 1..8 long-form octets (not minimal
// necessarily); the content must lie inside the reader.
bool read_header(ByteReader& r, std::uint8_t want_tag, ByteReader& content) {
  static constexpr quillmar::der::Rules kRules{8, false, true};
  quillmar::der::Tlv t;
  if (!quillmar::der::read_tagged(r, want_tag, t, kRules)) return false;
  content = ByteReader(t.content);
  return true;
}

// Gives the bytes with their CBOR head: 01 02 03 becomes 43 01 02 03.
ByteVec cbor_bstr(Bytes b) {
  ByteVec out;
  append_bstr(out, b);
  return out;
}

}  // namespace

// A TimeStampResp is a status sequence followed by the token. Status 0 (granted) or 1 (granted
// with modifications), in a single octet, is accepted; further fields of the status sequence are
// not looked at. The result is a view into resp.
std::optional<Bytes> granted_response_token(Bytes resp) {
  ByteReader r(resp);
  ByteReader outer;
  if (!read_header(r, 0x30, outer) || !r.empty() || outer.empty()) return std::nullopt;
  ByteReader status;
  if (!read_header(outer, 0x30, status) || status.empty()) return std::nullopt;
  ByteReader value;
  std::uint8_t v = 0;
  if (!read_header(status, 0x02, value) || value.remaining() != 1 || !value.read_u8(v) || v > 1) return std::nullopt;
  if (outer.empty()) return std::nullopt;
  // Taken before the token's header is read, so that the returned bytes include its tag and
  // length: after a status of 30 03 02 01 00 it is 5.
  const std::size_t token_start = outer.position();
  ByteReader token;
  if (!read_header(outer, 0x30, token) || !outer.empty()) return std::nullopt;
  return outer.whole().subspan(token_start);
}

// The context string differs from the "Signature1" of the message's own signature, so bytes signed
// for one purpose do not pass for the other.
Result<ByteVec, CryptoError> countersignature_to_be_signed(Bytes protected_header, Bytes payload) {
  return cose_to_be_signed("CounterSignature", protected_header, payload);
}

// An error means that the message could not be read or the signed bytes not built. A header that
// is present but unusable is reported inside the lookup, and an empty lookup means that neither
// header is there.
Result<SigTimestampLookup, CryptoError> extract_sig_timestamp_tokens(Bytes cose_sign1, Bytes detached_payload) {
  QM_TRY_ASSIGN(auto cose, read_cose_sign1(cose_sign1));
  const ByteVec* prot = cose->protected_header().as_bytes();
  if (prot == nullptr) return make_err(CryptoError::malformed(kMsgProtectedNotBytes));
  const ByteVec* sig = cose->signature().as_bytes();
  if (sig == nullptr) return make_err(CryptoError::malformed(kMsgSignatureNotBytes));
  QM_TRY_ASSIGN(const CborValue* prot_decoded, decoded_protected(*cose));
  const cbor::CborMap& pb = map_or_empty(*prot_decoded);
  const cbor::CborMap& ub = map_or_empty(cose->unprotected());

  const CborValue* tst = nullptr;
  const CborValue* tst2 = nullptr;
  const int n1 = count_label(ub, "sigTst", count_label(pb, "sigTst", 0, tst), tst);
  const int n2 = count_label(ub, "sigTst2", count_label(pb, "sigTst2", 0, tst2), tst2);
  if (n1 == 0 && n2 == 0) return SigTimestampLookup{};
  // Tested before the pair, so two "sigTst" beside one "sigTst2" count as malformed.
  if (n1 > 1 || n2 > 1) return SigTimestampLookup{TimestampHeaderError::Malformed};
  if (n1 == 1 && n2 == 1) return SigTimestampLookup{TimestampHeaderError::BothPresent};

  const bool is_v2 = n2 == 1;
  auto val = closed_shape_token(is_v2 ? *tst2 : *tst);
  if (auto* e = std::get_if<TimestampHeaderError>(&val)) return SigTimestampLookup{*e};
  const ByteVec& bytes = *std::get<const ByteVec*>(val);

  SigTimestampHeader out;
  if (is_v2) {
    // "sigTst2" holds the bare token, which covers the signature wrapped as a CBOR byte string.
    out.kind = TimestampHeaderKind::SigTst2;
    out.token = bytes;
    QM_TRY_ASSIGN(out.to_be_signed, countersignature_to_be_signed(*prot, cbor_bstr(*sig)));
  } else {
    // "sigTst" holds a whole response, and the token inside it covers the payload passed by the
    // caller.
    auto token = granted_response_token(bytes);
    if (!token) return SigTimestampLookup{TimestampHeaderError::NotGrantedResponse};
    out.kind = TimestampHeaderKind::SigTst;
    out.token.assign(token->begin(), token->end());
    QM_TRY_ASSIGN(out.to_be_signed, countersignature_to_be_signed(*prot, detached_payload));
  }
  return SigTimestampLookup{std::move(out)};
}

Result<ByteVec, CryptoError> cose_countersignature_to_be_signed(Bytes cose_sign1) {
  QM_TRY_ASSIGN(auto cose, read_cose_sign1(cose_sign1));
  const ByteVec* prot = cose->protected_header().as_bytes();
  if (prot == nullptr) return make_err(CryptoError::malformed(kMsgProtectedNotBytes));
  const ByteVec* sig = cose->signature().as_bytes();
  if (sig == nullptr) return make_err(CryptoError::malformed(kMsgSignatureNotBytes));
  return countersignature_to_be_signed(*prot, cbor_bstr(*sig));
}

namespace {

// One result for each array item, null where "val" is no byte string, so positions match the
// header's.
std::vector<std::optional<ByteVec>> lenient_tokens(const CborValue& header_value) {
  std::vector<std::optional<ByteVec>> out;
  const CborValue* tokens = cbor::cbor_map_get(header_value, "tstTokens");
  const cbor::CborArray* arr = tokens != nullptr ? tokens->as_array() : nullptr;
  if (arr == nullptr) return out;
  for (const CborValue& item : *arr) {
    const CborValue* val = cbor::cbor_map_get(item, "val");
    const ByteVec* b = val != nullptr ? val->as_bytes() : nullptr;
    out.push_back(b != nullptr ? std::optional<ByteVec>(*b) : std::nullopt);
  }
  return out;
}

}  // namespace

std::optional<TimestampTokens> cose_timestamp_tokens(Bytes cose_sign1) {
  auto cose = read_cose_sign1(cose_sign1);
  if (!cose) return std::nullopt;
  const CborValue& unprot = (*cose)->unprotected();
  TimestampTokens out;
  // "sigTst2" wins where both are present, a case the strict reading refuses.
  const CborValue* header = cbor::cbor_map_get(unprot, "sigTst2");
  if (header != nullptr) {
    out.kind = TimestampHeaderKind::SigTst2;
  } else if ((header = cbor::cbor_map_get(unprot, "sigTst")) != nullptr) {
    out.kind = TimestampHeaderKind::SigTst;
  } else {
    return std::nullopt;
  }
  out.tokens = lenient_tokens(*header);
  return out;
}

std::vector<std::optional<ByteVec>> cose_sig_tst2_tokens(Bytes cose_sign1) {
  auto cose = read_cose_sign1(cose_sign1);
  if (!cose) return {};
  const CborValue* header = cbor::cbor_map_get((*cose)->unprotected(), "sigTst2");
  return header != nullptr ? lenient_tokens(*header) : std::vector<std::optional<ByteVec>>{};
}

}  // namespace quillmar::crypto

// The online side of OCSP: where to ask, what to send, and how to judge what
// comes back.
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "common/der.hpp"
#include "common/openssl.hpp"
#include "common/utf8.hpp"
#include "crypto/cert_memo.hpp"
#include "trust/ocsp.hpp"
#include "trust/ocsp_internal.hpp"

namespace quillmar::trust {

using namespace ocsp_detail;

namespace {

// Finds where to ask about a certificate, encodes the question, and reduces the fetched answer to
// one status. The names, key bits and serial that decode_cert exposes feed both the request and
// the matching of the answer. Judging runs in a fixed order: parse, confirm the responder for this
// issuer, split into SingleResponses, then weigh those that match. A failure on the way ends as
// Unusable, so a caller gets no partial verdict.
constexpr std::uint8_t kSha1AlgorithmId[] = {0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00};

void append(ByteVec& out, Bytes b) { out.insert(out.end(), b.begin(), b.end()); }

}  // namespace

namespace {

// Takes the first authorityInfoAccess extension and walks its descriptions in order until one
// yields a usable URL. An undecodable certificate, an absent extension and a malformed list all
// give the same empty result.
std::optional<std::string> read_ocsp_responder_url(Bytes cert_der) {
  auto cert = decode_cert(cert_der);
  if (!cert || X509_get_ext_count(cert->x509.get()) <= 0) return std::nullopt;
  const int idx = X509_get_ext_by_NID(cert->x509.get(), NID_info_access, -1);
  if (idx < 0) return std::nullopt;
  X509_EXTENSION* ext = X509_get_ext(cert->x509.get(), idx);
  const ASN1_OCTET_STRING* value = ext != nullptr ? X509_EXTENSION_get_data(ext) : nullptr;
  const Bytes v = asn1_bytes(value);
  if (v.size() < 2 || v[0] != 0x30) return std::nullopt;
  DerCursor top(v);
  Bytes descriptions;
  if (!top.read_sequence(descriptions) || descriptions.empty()) return std::nullopt;

  DerCursor c(descriptions);
  while (!c.at_end()) {
    Bytes desc;
    if (!c.read_sequence(desc)) return std::nullopt;
    DerCursor d(desc);
    Bytes method, location;
    std::uint8_t tag = 0;
    if (!d.read_object_identifier(method) || !d.read_any(tag, location)) return std::nullopt;
    // Another access method, another name form or an over-long URL only skips this description, so
    // a later one can still be chosen. Malformed DER above, or invalid UTF-8 below, ends the whole
    // search instead.
    if (!oid_equals(method, oid::kAdOcsp) || tag != 0x86 || location.size() > kOcspMaxResponderUrlBytes) continue;
    if (!utf8::valid(location)) return std::nullopt;
    // Starting from false for an empty location makes the loop pass over it, as it does for valid
    // UTF-8 with non-ASCII characters.
    bool ascii = !location.empty();
    for (std::uint8_t b : location) ascii = ascii && b < 0x80;
    if (ascii) return std::string(as_text(location));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> ocsp_responder_url(Bytes cert_der) {
  UniquePtr<X509> x = crypto::decode_x509_exact(cert_der);
  crypto::CertificateFacts* facts = x ? crypto::certificate_facts(x.get()) : nullptr;
  if (!facts) return read_ocsp_responder_url(cert_der);
  // The memo holds an optional inside an optional: the outer one says the certificate was already
  // read, the inner one whether it had a URL. A certificate without a URL is therefore not
  // searched again.
  if (!facts->ocsp_responder_url) facts->ocsp_responder_url = read_ocsp_responder_url(cert_der);
  return *facts->ocsp_responder_url;
}

std::optional<ByteVec> build_ocsp_request(Bytes issuer_der, Bytes cert_der) {
  auto issuer = decode_cert(issuer_der);
  auto cert = decode_cert(cert_der);
  // The issuer key hash covers whole bytes, so a key BIT STRING with unused bits gives no request.
  if (!issuer || !cert || !issuer->key_bits_whole) return std::nullopt;

  Bytes serial = cert->serial;
  // Brings the serial to its shortest unsigned form. Content 00 00 9A is cut to 9A, then gets one
  // 00 back because its top bit would otherwise make the INTEGER negative. The loop stops before
  // the last byte, so a zero serial stays 00.
  std::size_t i = 0;
  while (i + 1 < serial.size() && serial[i] == 0) ++i;
  serial = serial.subspan(i);
  ByteVec serial_content;
  if (!serial.empty() && serial[0] >= 0x80) serial_content.push_back(0x00);
  append(serial_content, serial);

  ByteVec cert_id(std::begin(kSha1AlgorithmId), std::end(kSha1AlgorithmId));
  append(cert_id, der::encode_tlv(0x04, sha1_digest(issuer->subject_name)));
  append(cert_id, der::encode_tlv(0x04, sha1_digest(issuer->key_bits)));
  append(cert_id, der::encode_tlv(0x02, serial_content));

  // Built from the inside out, because each header needs the length of the finished content below
  // it.
  ByteVec level = der::encode_tlv(0x30, cert_id);  // CertID
  level = der::encode_tlv(0x30, level);            // Request
  level = der::encode_tlv(0x30, level);            // requestList
  level = der::encode_tlv(0x30, level);            // TBSRequest
  return der::encode_tlv(0x30, level);             // OCSPRequest
}

bool ocsp_time_window(OcspTime this_update, std::optional<OcspTime> next_update, OcspTime t) {
  if (t < this_update) return false;
  OcspTime limit = 0;
  if (next_update) {
    limit = *next_update;
  } else {
    // Same time of day on the next calendar day; UTC days are 86400 s long.
    // 10000-01-01T00:00:00Z cannot be written as a date.
    constexpr OcspTime kYear10000 = 253402300800;
    // With this_update 1000 the limit is 87400, so t = 87399 is inside and 87400 is not. An
    // overflowing sum counts as outside the window.
    if (__builtin_add_overflow(this_update, OcspTime{86400}, &limit) || limit >= kYear10000) return false;
  }
  return t < limit;
}

OcspStatusKind check_ocsp_response(Bytes response, Bytes issuer_der, Bytes cert_der,
                                   std::optional<OcspTime> signing_time, OcspTime validation_time) {
  auto issuer = decode_cert(issuer_der);
  auto cert = decode_cert(cert_der);
  if (!issuer || !cert) return OcspStatusKind::Unusable;
  auto parsed = parse_ocsp_response(response, validation_time);
  if (!parsed) return OcspStatusKind::Unusable;
  ResponderSearch search(*parsed);
  if (!search.verified_for(*issuer)) return OcspStatusKind::Unusable;
  auto singles = tile_single_responses(parsed->data.responses);
  if (!singles) return OcspStatusKind::Unusable;
  // A signing time replaces the validation time for the windows below, while the producedAt check
  // in parsing has already used the validation time.
  const OcspTime eval_time = signing_time ? *signing_time : validation_time;

  bool any_revoked = false, any_good = false, any_unknown = false, any_unusable = false;
  for (Bytes single : *singles) {
    bool malformed = false;
    auto f = read_single_response(single, *issuer, *cert, malformed);
    if (malformed) return OcspStatusKind::Unusable;
    // A SingleResponse for another certificate is ignored, unlike a malformed one, which discards
    // the whole response.
    if (!f) continue;
    const OcspStatus& s = f->status;
    // RemoveFromCrl is written as a revocation but lifts one, so it is judged like Good.
    const bool removed = s.is_revoked() && s.reason && s.reason->code == CrlReasonCode::RemoveFromCrl;
    if (s.kind == OcspStatusKind::Unknown) {
      any_unknown = true;
    } else if (s.is_good() || removed) {
      if (ocsp_time_window(f->this_update, f->next_update, eval_time)) any_good = true;
      else any_unusable = true;
    } else {
      // Revoked only after it signed: the signature stands.
      if (signing_time && ocsp_time_window(f->this_update, f->next_update, *signing_time) &&
          s.revocation_time > *signing_time)
        any_good = true;
      else
        any_revoked = true;
    }
  }
  // One revocation outweighs any number of good answers, whatever their order. A Good outside its
  // window does not count, so beside an Unknown the result is Unknown.
  if (any_revoked) return OcspStatusKind::Revoked;
  if (any_good) return OcspStatusKind::Good;
  if (any_unknown) return OcspStatusKind::Unknown;
  (void)any_unusable;
  // Reached when no SingleResponse matched, or when the matching ones were all outside their
  // window.
  return OcspStatusKind::Unusable;
}

}  // namespace quillmar::trust

// Time-stamp tokens and responses. Input: a mode byte, a length k, then the
// DER, whose last k bytes are the covered data. Accepted ContentInfo records
// must write back to exactly the bytes they were read from.
#include <cstdint>
#include <cstdlib>

#include "trust/timestamp.hpp"
#include "trust/timestamp_records.hpp"
#include "trust/trust_list.hpp"
#include "fuzz_check.hpp"

using namespace quillmar;
using namespace quillmar::trust;

using quillmar::fuzz::check;

namespace {

// Bytes that do not parse are skipped, but accepted ones must encode back identically, so a reader
// that tolerates a second encoding of the same record fails here. Signed attributes are only
// encoded, not compared.
void round_trip(Bytes der) {
  auto ci = tsp::content_info_from_der(der);
  if (!ci.ok()) return;
  auto again = tsp::content_info_to_der(ci.value());
  check(again.ok() && again.value() == ByteVec(der.begin(), der.end()));
  if (auto sd = tsp::decode_signed_data(ci.value().content.content); sd.ok())
    for (const auto& si : sd.value().signer_infos)
      if (si.signed_attrs) (void)tsp::signed_attributes_to_der(*si.signed_attrs);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t mode = data[0];
  const Bytes rest(data + 2, size - 2);
  // The clamp keeps both slices inside the input. With 12 input bytes and a length byte of 4, rest
  // is 10, der its first 6 and covered its last 4; a length byte of 200 makes k 10 and leaves der
  // empty.
  const std::size_t k = std::min<std::size_t>(data[1], rest.size());
  const Bytes der = rest.first(rest.size() - k);
  const Bytes covered = rest.last(k);
  // A fixed instant rather than the clock, so that an input gives the same result on every run.
  const DateTime at = from_unix_seconds(1'700'000'000);

  switch (mode % 4) {
    case 0: {
      round_trip(der);
      // A token the parser accepts must carry content that also reads as a TSTInfo.
      if (auto token = parse_timestamp_token(der); token.ok()) check(tsp::tst_info_from_der(token.value().e_content).ok());
      auto v = timestamp_verify(der, covered, AnchorSpan{}, at);
      // A verified result must not carry a failure as well.
      check(!v.verified || !v.failure.has_value());
      if (auto info = timestamp_token_info(der); info && info->signer_cert) check(!info->signer_cert->empty());
      (void)check_timestamp_token(der, covered, std::nullopt, at);
      break;
    }
    case 1: {
      (void)tsp::time_stamp_resp_from_der(der);
      // The token taken out of a response is held to the same round trip as one given directly.
      if (auto token = timestamp_response_token(der); token.ok()) {
        round_trip(token.value());
        (void)timestamp_verify(token.value(), covered, AnchorSpan{}, at);
      }
      break;
    }
    case 2:
      (void)tsp::tst_info_from_der(der);
      (void)tsp::name_from_der(der);
      (void)tsp::octet_string_from_der(der);
      break;
    // Mode 3 differs from mode 0 in its anchors: a real authority list instead of none.
    default: {
      const auto& tsa = timestamp_authority_list();
      (void)check_timestamp_token(der, covered, AnchorSpan(tsa.anchors), at);
      break;
    }
  }
  return 0;
}

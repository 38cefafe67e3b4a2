// The JSON-LD readers of the CAWG assertions: a metadata assertion's JSON and
// an identity claims aggregation credential, as the payload of a well-formed
// COSE_Sign1 (first byte even) or as the whole credential bytes (odd).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cawg/cawg.hpp"
#include "cawg/internal.hpp"
#include "common/json_reader.hpp"
#include "jumbf/jumbf.hpp"
#include "trust/context.hpp"

using namespace quillmar;
using cbor::CborValue;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An empty input has no selector byte, and size - 1 would wrap to a huge length.
  if (size == 0) return 0;
  const Bytes input(data + 1, size - 1);

  // Both validations below write to this one object, so the failure count has to be tested before
  // the second one adds its own entries.
  StatusLists lists;
  if (auto json = parse_json(as_text(input))) {
    std::uint64_t budget = cbor::CBOR_NODE_BUDGET;
    if (auto value = cbor::json_to_cbor_value(json.value(), budget)) {
      // Two bare box headers, jumd then json. Each length of 8 counts the header itself, so
      // neither box has a payload; the parsed JSON is passed separately.
      const ByteVec superbox = {0, 0, 0, 8, 'j', 'u', 'm', 'd', 0, 0, 0, 8, 'j', 's', 'o', 'n'};
      cawg::validate_cawg_metadata(jumbf::ContentKind::Json, Bytes(superbox), &*value, "u", lists);
      if (lists.failure.size() > 1) std::abort();
    }
  }

  ByteVec credential;
  if ((data[0] & 1) == 0) {
    // COSE header label 1 is the algorithm, with -7 for ES256, and label 3 is the content type.
    // The map is encoded on its own because COSE carries protected headers as a byte string.
    const CborValue prot = CborValue::map({{CborValue::integer(1), CborValue::integer(-7)},
                                           {CborValue::integer(3), CborValue::text("application/vc")}});
    // The order is fixed by COSE_Sign1: protected headers, unprotected headers, payload,
    // signature. The filler signature has the 64 bytes of an ES256 one.
    const CborValue cose = CborValue::tag(
        18, CborValue::array({CborValue::bytes(*cbor::cbor_to_vec(prot, cbor::EncodeMode::Definite)),
                              CborValue::map({}), CborValue::bytes(input), CborValue::bytes(ByteVec(64, 1))}));
    credential = *cbor::cbor_to_vec(cose, cbor::EncodeMode::Definite);
  } else {
    credential.assign(input.begin(), input.end());
  }
  cawg::IdentityCheckContext ctx;
  // A constant time makes a saved input give the same result on any day it is replayed.
  ctx.reference_time = from_unix_seconds(1700000000);
  ctx.validation_time = ctx.reference_time;
  trust::CawgIcaOptions ica;
  ica.status_lists = TextMap{{"https://example.com/status/1", "H4sIAAAAAAACA2NgQAUAVUu77BAAAAA="}};
  ica.trusted_issuers = std::vector<std::string>{"did:jwk:e30"};
  // The context keeps only a pointer, so the options must outlive the validation call.
  ctx.ica = &ica;
  const CborValue payload = CborValue::map({{CborValue::text("sig_type"), CborValue::text("x")}});
  cawg::validate_identity_claims_aggregation(ctx, payload, credential, "cawg.identity", lists);
  for (const auto& e : lists.success)
    if (e.code == "cawg.ica.credential_valid") std::abort();  // the signature is never valid
  return 0;
}

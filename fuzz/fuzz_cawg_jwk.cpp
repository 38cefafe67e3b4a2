// JWK keys of DID documents and the base64 text decoder under them; an
// accepted key is used once to check a signature that cannot verify.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "cawg/did.hpp"
#include "common/json_reader.hpp"

using namespace quillmar;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (bool url : {true, false}) {
    auto bytes = cawg::decode_base64_text(text, url);
    if (bytes && bytes->size() > size) std::abort();
  }
  auto json = parse_json(text);
  if (!json) return 0;
  auto key = cawg::ica_did_document_key(json.value());
  if (const auto* k = std::get_if<cawg::DidVerificationKey>(&key)) {
    const ByteVec tbs = {1, 2, 3};
    for (std::int64_t alg : {-7, -35, -36, -37, -8}) {
      if (cawg::verify_ica_signature(*k, alg, tbs, ByteVec(64, 0))) std::abort();
      if (cawg::verify_ica_signature(*k, alg, tbs, ByteVec(132, 0))) std::abort();
    }
  } else if (std::get<std::string>(key).empty()) {
    std::abort();
  }
  return 0;
}

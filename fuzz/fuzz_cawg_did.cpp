// DID readers: the issuer text (did:jwk identifiers, did:web URLs, methods)
// and a pinned DID document with its key selection and controllers, plus the
// status-list decoding of credential status entries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "cawg/did.hpp"
#include "cawg/status_list.hpp"
#include "common/json_reader.hpp"

using namespace quillmar;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const JsonMap empty;
  auto r = cawg::resolve_issuer_key(text, &empty);
  if (auto* f = std::get_if<cawg::IssuerFailure>(&r); f != nullptr && (f->code.text().empty() || f->text.empty()))
    std::abort();
  if (auto url = cawg::did_web_to_url(text); url && !url->starts_with("https://")) std::abort();
  if (cawg::split_did_url(text).size() > text.size()) std::abort();
  (void)cawg::decode_status_list(text);

  auto json = parse_json(text);
  if (!json) return 0;
  const std::string did = "did:web:example.com";
  JsonMap store;
  store[did] = json.value();
  (void)cawg::resolve_issuer_key(did + "#key-1", &store);
  (void)cawg::did_controller(json.value());
  const TextMap lists = {{"https://example.com/status/1", "H4sIAAAAAAACA2NgQAUAVUu77BAAAAA="}};
  (void)cawg::check_credential_status(&json.value(), &lists);
  (void)cawg::ica_verified_identities(json.value());
  return 0;
}

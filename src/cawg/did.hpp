// DID documents and their verification keys, offline: did:jwk documents are
// built from the identifier, did:web documents come from the caller's pinned
// store (which after an online step also holds the fetched ones).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/byte_reader.hpp"
#include "common/digest.hpp"
#include "common/json.hpp"
#include "common/options.hpp"
#include "common/status_codes.hpp"

namespace quillmar::cawg {

struct Ed25519Key {
  ByteVec x;  // 32 bytes
};
struct EcKey {
  int bits = 256;  // 256, 384 or 521
  ByteVec point;   // uncompressed SEC 1
};
struct RsaKey {
  ByteVec n;
  ByteVec e;
};
using DidVerificationKey = std::variant<Ed25519Key, EcKey, RsaKey>;

// RSA moduli above this are refused.
inline constexpr int kMaxDidRsaModulusBits = 4096;

struct ResolvedIssuer {
  std::string method;
  Json document;
  DidVerificationKey key;
};

struct DidNeed {
  std::string did;
  std::string url;
};

struct IssuerFailure {
  FailureCode code;
  std::string text;
  std::optional<DidNeed> need;  // only for network_traffic_blocked
};

using IssuerResolution = std::variant<ResolvedIssuer, IssuerFailure>;

IssuerResolution resolve_issuer_key(std::string_view issuer, const JsonMap* did_documents);

// The issuer's method name when it has DID syntax.
std::optional<std::string> did_method(std::string_view issuer);

// Accepted or not; a key kind that does not pair with the algorithm is refused.
bool verify_ica_signature(const DidVerificationKey& key, std::int64_t alg, Bytes to_be_signed, Bytes signature);

std::vector<std::string> did_controller(const Json& document);
std::string_view split_did_url(std::string_view text);
std::optional<std::string> did_web_to_url(std::string_view issuer);

// The key of a publicKeyJwk, or the reason it is refused.
std::variant<DidVerificationKey, std::string> ica_did_document_key(const Json& jwk);

// Padding optional and not compared with the length; pending bits must be zero.
std::optional<ByteVec> decode_base64_text(std::string_view text, bool url_safe);

}  // namespace quillmar::cawg

/*
 * Ties each signing algorithm to its COSE id and its two spellings, and turns a CryptoError into
 * readable text. One table serves both directions: by position from the enum, by search from an
 * id.
 */
#include "crypto/crypto_error.hpp"

#include <algorithm>

namespace quillmar::crypto {

namespace {
struct AlgRow {
  SigningAlg alg;
  std::int64_t cose_id;
  std::string_view summary;
  std::string_view document;
};
// row() indexes by enum value without a bounds check, so the rows must follow the numeric order of
// SigningAlg from zero, with none left out.
constexpr AlgRow kAlgTable[] = {
    {SigningAlg::Es256, -7, "Es256", "ES256"},     {SigningAlg::Es384, -35, "Es384", "ES384"},
    {SigningAlg::Es512, -36, "Es512", "ES512"},    {SigningAlg::Ps256, -37, "Ps256", "PS256"},
    {SigningAlg::Ps384, -38, "Ps384", "PS384"},    {SigningAlg::Ps512, -39, "Ps512", "PS512"},
    {SigningAlg::Ed25519, -8, "Ed25519", "Ed25519"},
};
const AlgRow& row(SigningAlg alg) { return kAlgTable[static_cast<std::size_t>(alg)]; }
}  // namespace

std::int64_t cose_alg_id(SigningAlg alg) { return row(alg).cose_id; }
std::string_view signing_alg_summary_name(SigningAlg alg) { return row(alg).summary; }
std::string_view signing_alg_document_name(SigningAlg alg) { return row(alg).document; }

std::optional<SigningAlg> signing_alg_from_cose_id(__int128 id) {
  for (const auto& r : kAlgTable)
    if (static_cast<__int128>(r.cose_id) == id) return r.alg;
  return std::nullopt;
}

std::string CryptoError::display() const {
  switch (kind) {
    case CryptoErrorKind::UnsupportedAlgorithm: return "unsupported COSE algorithm id: " + int128_to_string(alg);
    case CryptoErrorKind::CborEncode: return "CBOR encode failed: " + text;
    case CryptoErrorKind::CborDecode: return "CBOR decode failed: " + text;
    case CryptoErrorKind::MalformedCoseSign1: return "malformed COSE_Sign1: " + text;
    case CryptoErrorKind::PayloadNotNil: return "COSE_Sign1 payload is not nil (detached content mode is required)";
    case CryptoErrorKind::CertificateParse: return "certificate parse failed: " + text;
    case CryptoErrorKind::CoseKeyParse: return "COSE_Key parse failed: " + text;
    case CryptoErrorKind::SignatureVerification: return "signature verification failed: " + text;
  }
  // Reached only by a kind that has no case above, so a new kind needs its own line there.
  return "unknown crypto error";
}

std::string crypto_error_fmt(const CryptoError& e) { return e.display(); }

}  // namespace quillmar::crypto

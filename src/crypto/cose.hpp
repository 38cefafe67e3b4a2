// COSE_Sign1 claim signatures: decoding, verification and header readers.
//
// A claim signature is never kept decoded: every operation takes the bytes of
// a tagged COSE_Sign1 and reads them afresh, so callers can pass the same
// bytes to several readers without sharing state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "crypto/crypto_error.hpp"
#include "common/byte_reader.hpp"
#include "common/digest.hpp"
#include "common/result.hpp"

namespace quillmar::crypto {

// ---------------------------------------------------------------------------
// Signature and to-be-signed structures

// Success: well formed, one of the seven algorithms, and the signature
// verifies over the detached payload with the key of `signer_cert_der`.
// Trust, validity and revocation of the certificate are not looked at.
Status<CryptoError> verify_cose_sign1(Bytes cose_sign1, Bytes detached_payload, Bytes signer_cert_der);

// The algorithm named in the protected header; payload and signature unread.
Result<SigningAlg, CryptoError> cose_signing_algorithm(Bytes cose_sign1);

// ["Signature1", protected bytes as they stand, h'', payload], definite lengths.
Result<ByteVec, CryptoError> cose_sig_structure(Bytes protected_header, Bytes payload);

// ---------------------------------------------------------------------------
// Header readers

inline constexpr std::size_t kMaxX5chainCertificates = 20;
inline constexpr std::size_t kMaxX5chainCertificateBytes = 65536;
inline constexpr std::size_t kMaxX5chainTotalBytes = 524288;

// The x5chain certificates (label 33, else text "x5chain"), signer first,
// as owned DER copies; the certificates are not parsed.
Result<std::vector<ByteVec>, CryptoError> extract_x5chain(Bytes cose_sign1);

// The protected `iat` (label 6) as seconds; nothing when absent.
Result<std::optional<double>, CryptoError> read_protected_iat(Bytes cose_sign1);

// A copy of the signature byte string.
Result<ByteVec, CryptoError> cose_signature_bytes(Bytes cose_sign1);

// Stapled OCSP responses (unprotected rVals / ocspVals).
inline constexpr std::size_t kMaxOcspResponsesPerBudget = 32;
inline constexpr std::size_t kMaxOcspResponseBytes = 262144;
inline constexpr std::size_t kMaxOcspTotalBytesPerBudget = 1048576;

struct OcspEvidenceBudget {
  std::uint64_t count = 0;
  std::uint64_t total_bytes = 0;
  bool overflow = false;
};

// Walks the stapled responses under the budget and hands each accepted one to
// `on_accepted`. False when the header holds more than `max_responses`
// items (nothing counted then); a COSE_Sign1 that cannot be read gives true.
bool walk_embedded_ocsp(Bytes cose_sign1, std::size_t max_responses, OcspEvidenceBudget& budget,
                        const std::function<void(Bytes response)>& on_accepted);

// Counts the stapled responses into the budget without evaluating them.
bool count_embedded_ocsp(Bytes cose_sign1, std::size_t max_responses, OcspEvidenceBudget& budget);

struct CertificatePair {
  ByteVec certificate;
  ByteVec issuer;
};

template <typename OcspStatusT>
struct PairOutcome {
  OcspStatusT status;
  bool good_seen = false;
};

// The evaluating walk, generic over the OCSP status type so that this layer
// does not depend on the OCSP evaluator above it. `evaluate(response, pair)`
// answers the status of one response for one pair; `merge(a, b)` gives the
// decisive one of two statuses.
template <typename OcspStatusT, typename Evaluate, typename Merge>
bool evaluate_embedded_ocsp_with(Bytes cose_sign1, std::size_t max_responses, OcspEvidenceBudget& budget,
                                 const std::vector<CertificatePair>& pairs,
                                 std::vector<PairOutcome<OcspStatusT>>& outcomes, const OcspStatusT& unusable,
                                 const OcspStatusT& good, Evaluate&& evaluate, Merge&& merge) {
  return walk_embedded_ocsp(cose_sign1, max_responses, budget, [&](Bytes response) {
    const std::size_t n = pairs.size() < outcomes.size() ? pairs.size() : outcomes.size();
    for (std::size_t i = 0; i < n; ++i) {
      OcspStatusT s = evaluate(response, pairs[i]);
      if (merge(unusable, s) == good) outcomes[i].good_seen = true;
      outcomes[i].status = merge(outcomes[i].status, s);
    }
  });
}

// ---------------------------------------------------------------------------
// Time-stamp headers (sigTst, sigTst2) and countersignature structures

enum class TimestampHeaderKind : std::uint8_t { SigTst = 0, SigTst2 = 1 };

enum class TimestampHeaderError : std::uint8_t {
  BothPresent = 0,
  Malformed = 1,
  NotOneToken = 2,
  NotGrantedResponse = 3,
};

struct SigTimestampHeader {
  ByteVec token;          // the TimeStampToken (CMS ContentInfo, DER)
  ByteVec to_be_signed;   // what the token's message imprint must cover
  TimestampHeaderKind kind = TimestampHeaderKind::SigTst;
};

// No header (monostate), a present but unusable header, or the one token.
using SigTimestampLookup = std::variant<std::monostate, TimestampHeaderError, SigTimestampHeader>;

// The strict reader used to validate a claim signature's time stamp.
Result<SigTimestampLookup, CryptoError> extract_sig_timestamp_tokens(Bytes cose_sign1, Bytes detached_payload);

// ["CounterSignature", protected bytes, h'', payload], definite lengths.
Result<ByteVec, CryptoError> countersignature_to_be_signed(Bytes protected_header, Bytes payload);

// The countersignature structure over the CBOR encoding of the signature
// byte string (what a sigTst2 token imprints).
Result<ByteVec, CryptoError> cose_countersignature_to_be_signed(Bytes cose_sign1);

struct TimestampTokens {
  TimestampHeaderKind kind = TimestampHeaderKind::SigTst;
  std::vector<std::optional<ByteVec>> tokens;  // one per tstTokens item
};

// Lenient readers of the unprotected header; they never fail.
std::optional<TimestampTokens> cose_timestamp_tokens(Bytes cose_sign1);
std::vector<std::optional<ByteVec>> cose_sig_tst2_tokens(Bytes cose_sign1);

// The timeStampToken inside a granted (or grantedWithMods) TimeStampResp, as
// a view into `resp`; nothing for any other layout.
std::optional<Bytes> granted_response_token(Bytes resp);

// ---------------------------------------------------------------------------
// Signer summary

struct SignerSummary {
  std::optional<std::string> alg;
  std::optional<std::string> common_name;
  std::optional<std::string> issuer;
  std::optional<std::string> cert_serial_number;

  bool operator==(const SignerSummary&) const = default;
};

// Never fails; whatever cannot be read stays empty.
SignerSummary signer_summary(Bytes signer_cert_der, Bytes cose_sign1);

}  // namespace quillmar::crypto

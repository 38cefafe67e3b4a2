/*
 * Verifies a COSE_Sign1 against a payload passed separately and reads which algorithm it names.
 * Verification goes through the memo, which runs the full check only when it holds no outcome for
 * the same bytes. That check reads the structure, takes the algorithm from the protected header
 * alone, rebuilds the signed bytes and hands them on with the signature and certificate.
 */
#include "crypto/cose.hpp"

#include "crypto/cose_memo.hpp"
#include "crypto/cose_read.hpp"
#include "crypto/signature.hpp"

namespace quillmar::crypto {

using cbor::CborValue;
using namespace detail;

namespace {

constexpr std::string_view kMsgMissingAlg = "missing algorithm in protected header";

// The entry with the integer key 1 (the decoder refuses a header that gives it twice).
Result<SigningAlg, CryptoError> lookup_alg(const CborValue& protected_map) {
  // A header that is no map yields no entries, so it ends in the missing-algorithm error.
  for (const auto& [k, v] : map_or_empty(protected_map)) {
    if (!key_is_int(k, 1)) continue;
    const cbor::CborInt* id = v.as_integer();
    // A text algorithm name ends in that same error; an integer outside the table is reported as
    // unsupported, with its value.
    if (id == nullptr) break;
    if (auto alg = signing_alg_from_cose_id(*id)) return *alg;
    return make_err(CryptoError::unsupported_algorithm(*id));
  }
  return make_err(CryptoError::malformed(std::string(kMsgMissingAlg)));
}

Result<SigningAlg, CryptoError> alg_of_protected(const CoseItems& cose) {
  // Callers must first check that the protected header is a byte string: decoded_protected
  // dereferences an optional that is filled only then.
  QM_TRY_ASSIGN(const CborValue* decoded, decoded_protected(cose));
  return lookup_alg(*decoded);
}

}  // namespace

Result<ByteVec, CryptoError> cose_sig_structure(Bytes protected_header, Bytes payload) {
  return cose_to_be_signed("Signature1", protected_header, payload);
}

namespace {

Status<CryptoError> verify_cose_sign1_once(Bytes cose_sign1, Bytes detached_payload, Bytes signer_cert_der) {
  QM_TRY_ASSIGN(auto cose, read_cose_sign1(cose_sign1));
  // An embedded payload is refused, not ignored, because the signature is checked over
  // detached_payload alone.
  if (!cose->payload().is_null()) return make_err(CryptoError::payload_not_nil());
  const ByteVec* prot = cose->protected_header().as_bytes();
  if (prot == nullptr) return make_err(CryptoError::malformed(kMsgProtectedNotBytes));
  const ByteVec* sig = cose->signature().as_bytes();
  if (sig == nullptr) return make_err(CryptoError::malformed(kMsgSignatureNotBytes));
  QM_TRY_ASSIGN(SigningAlg alg, alg_of_protected(*cose));
  // The header goes in as its original bytes; encoding the decoded map again could give other
  // bytes and fail a good signature.
  QM_TRY_ASSIGN(ByteVec tbs, cose_sig_structure(*prot, detached_payload));
  return verify_signature_with_certificate(alg, tbs, *sig, signer_cert_der);
}

}  // namespace

Status<CryptoError> verify_cose_sign1(Bytes cose_sign1, Bytes detached_payload, Bytes signer_cert_der) {
  return memo_cose_verification(cose_sign1, detached_payload, signer_cert_der,
                                [&] { return verify_cose_sign1_once(cose_sign1, detached_payload, signer_cert_der); });
}

Result<SigningAlg, CryptoError> cose_signing_algorithm(Bytes cose_sign1) {
  QM_TRY_ASSIGN(auto cose, read_cose_sign1(cose_sign1));
  const ByteVec* prot = cose->protected_header().as_bytes();
  if (prot == nullptr) return make_err(CryptoError::malformed(kMsgProtectedNotBytes));
  return alg_of_protected(*cose);
}

}  // namespace quillmar::crypto

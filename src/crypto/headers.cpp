/*
 * Pulls single pieces out of an encoded COSE_Sign1: the certificate chain, the protected signing
 * time, the signature bytes and the embedded OCSP responses. Each function starts from
 * read_cose_sign1 and looks entries up in the header maps; no signature is verified here. Results
 * are copied out, except that the OCSP walk hands its callback a view. The OCSP functions charge a
 * budget owned by the caller, so its limits can span several calls.
 */
#include <cmath>

#include "crypto/cose.hpp"
#include "crypto/cose_read.hpp"

namespace quillmar::crypto {

using cbor::CborValue;
using namespace detail;

namespace {

// The decoder refuses a bucket that holds a label twice, so the first match is the only one.
template <typename Match>
const CborValue* find_in_bucket(const cbor::CborMap& bucket, Match&& match) {
  for (const auto& [k, v] : bucket)
    if (match(k)) return &v;
  return nullptr;
}

}  // namespace

// The integer label is tried in both headers before the text label is looked at, so an integer
// entry in the unprotected header wins over a text entry in the protected one. The same form of
// label in both headers is an error, because neither copy could be preferred.
Result<std::vector<ByteVec>, CryptoError> extract_x5chain(Bytes cose_sign1) {
  QM_TRY_ASSIGN(auto cose, read_cose_sign1(cose_sign1));
  const CborValue none;
  const CborValue* prot_decoded = &none;
  // A protected header that is not a byte string skips the decode and keeps the default value, so
  // the unprotected header can still supply the chain.
  if (cose->protected_header().as_bytes() != nullptr) { QM_TRY_ASSIGN(prot_decoded, decoded_protected(*cose)); }
  const cbor::CborMap& prot_bucket = map_or_empty(*prot_decoded);
  const cbor::CborMap& unprot_bucket = map_or_empty(cose->unprotected());

  auto by_label = [](const CborValue& k) { return key_is_int(k, 33); };
  const CborValue* p = find_in_bucket(prot_bucket, by_label);
  const CborValue* u = find_in_bucket(unprot_bucket, by_label);
  if (p && u)
    return make_err(CryptoError::malformed("integer 33 x5chain appears in both protected and unprotected headers"));
  const CborValue* chain = p ? p : u;
  if (chain == nullptr) {
    auto by_text = [](const CborValue& k) { return key_is_text(k, "x5chain"); };
    p = find_in_bucket(prot_bucket, by_text);
    u = find_in_bucket(unprot_bucket, by_text);
    if (p && u)
      return make_err(CryptoError::malformed("text x5chain appears in both protected and unprotected headers"));
    chain = p ? p : u;
    if (chain == nullptr) return make_err(CryptoError::malformed("no x5chain in protected or unprotected header"));
  }

  // Only pointers into the decoded structure are gathered at first; the certificates are copied
  // after the count and size limits have passed. An empty array yields an empty result, not an
  // error.
  std::vector<const ByteVec*> certs;
  if (const ByteVec* one = chain->as_bytes()) {
    certs.push_back(one);
  } else if (const cbor::CborArray* arr = chain->as_array()) {
    if (arr->size() > kMaxX5chainCertificates)
      return make_err(CryptoError::malformed("x5chain has too many certificates (" + std::to_string(arr->size()) +
                                             " > " + std::to_string(kMaxX5chainCertificates) + ")"));
    for (const CborValue& item : *arr) {
      const ByteVec* b = item.as_bytes();
      if (b == nullptr) return make_err(CryptoError::malformed("x5chain entries must be byte strings"));
      certs.push_back(b);
    }
  } else {
    return make_err(CryptoError::malformed("x5chain is neither a byte string nor an array"));
  }

  std::size_t total = 0;
  for (const ByteVec* c : certs) {
    if (c->size() > kMaxX5chainCertificateBytes)
      return make_err(
          CryptoError::malformed("x5chain certificate exceeds " + std::to_string(kMaxX5chainCertificateBytes) + " bytes"));
    total += c->size();
    if (total > kMaxX5chainTotalBytes)
      return make_err(CryptoError::malformed("x5chain exceeds " + std::to_string(kMaxX5chainTotalBytes) +
                                             " total certificate bytes"));
  }
  std::vector<ByteVec> out;
  out.reserve(certs.size());
  for (const ByteVec* c : certs) out.push_back(*c);
  return out;
}

// Absence and bad content are kept apart: no label 6 gives an empty optional, while a negative,
// non-finite or non-numeric value is an error. The unprotected header is not consulted. Integers
// beyond 2^53 may be rounded by the conversion to double.
Result<std::optional<double>, CryptoError> read_protected_iat(Bytes cose_sign1) {
  QM_TRY_ASSIGN(auto cose, read_cose_sign1(cose_sign1));
  const ByteVec* prot = cose->protected_header().as_bytes();
  if (prot == nullptr) return make_err(CryptoError::malformed(kMsgProtectedNotBytes));
  QM_TRY_ASSIGN(const CborValue* decoded, decoded_protected(*cose));
  const cbor::CborMap* m = decoded->as_map();
  if (m == nullptr) return make_err(CryptoError::malformed("protected header is not a map"));

  // The decoder refuses a header that gives label 6 twice.
  const CborValue* v = find_in_bucket(*m, [](const CborValue& k) { return key_is_int(k, 6); });
  if (v == nullptr) return std::optional<double>();
  if (const cbor::CborInt* i = v->as_integer(); i != nullptr && *i >= 0) return std::optional(static_cast<double>(*i));
  // -0.0 compares equal to 0 and is accepted.
  if (const double* f = v->as_float(); f != nullptr && std::isfinite(*f) && !(*f < 0.0)) return std::optional(*f);
  return make_err(CryptoError::malformed("invalid protected iat"));
}

Result<ByteVec, CryptoError> cose_signature_bytes(Bytes cose_sign1) {
  QM_TRY_ASSIGN(auto cose, read_cose_sign1(cose_sign1));
  const ByteVec* sig = cose->signature().as_bytes();
  if (sig == nullptr) return make_err(CryptoError::malformed(kMsgSignatureNotBytes));
  return *sig;
}

// Returns false only when the array has more than max_responses items, and then the budget is
// untouched and nothing is reported. Missing or oddly typed containers count as no evidence and
// return true.
bool walk_embedded_ocsp(Bytes cose_sign1, std::size_t max_responses, OcspEvidenceBudget& budget,
                        const std::function<void(Bytes response)>& on_accepted) {
  auto cose = read_cose_sign1(cose_sign1);
  if (!cose) return true;  // the signature check reports an unreadable COSE_Sign1
  const CborValue* rvals = cbor::cbor_map_get((*cose)->unprotected(), "rVals");
  if (rvals == nullptr) return true;
  const CborValue* ocsp_vals = cbor::cbor_map_get(*rvals, "ocspVals");
  if (ocsp_vals == nullptr) return true;
  const cbor::CborArray* arr = ocsp_vals->as_array();
  if (arr == nullptr) return true;
  if (arr->size() > max_responses) return false;
  for (const CborValue& item : *arr) {
    const ByteVec* resp = item.as_bytes();
    if (resp == nullptr) continue;
    // A response over a limit is skipped and marks the budget, but the walk goes on, so a smaller
    // one later can still be accepted.
    if (budget.count >= kMaxOcspResponsesPerBudget || resp->size() > kMaxOcspResponseBytes ||
        budget.total_bytes + resp->size() > kMaxOcspTotalBytesPerBudget) {
      budget.overflow = true;
      continue;
    }
    budget.count += 1;
    budget.total_bytes += resp->size();
    // The view points into the decoded structure, so a callback that keeps the response must copy
    // it.
    if (on_accepted) on_accepted(*resp);
  }
  return true;
}

// The null callback makes this a dry walk that charges the budget exactly as the reporting walk
// does.
bool count_embedded_ocsp(Bytes cose_sign1, std::size_t max_responses, OcspEvidenceBudget& budget) {
  return walk_embedded_ocsp(cose_sign1, max_responses, budget, nullptr);
}

}  // namespace quillmar::crypto

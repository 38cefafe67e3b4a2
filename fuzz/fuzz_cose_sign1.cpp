// Every reader of the COSE layer over one hostile claim signature, and the
// key readers over a hostile SubjectPublicKeyInfo.
#include <cstddef>
#include <cstdint>

#include "crypto/cose.hpp"
#include "crypto/signature.hpp"

using namespace quillmar;
using namespace quillmar::crypto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes in(data, size);
  const Bytes half = in.first(size / 2);

  (void)verify_cose_sign1(in, half, in.subspan(size / 2));
  (void)cose_signing_algorithm(in);
  (void)extract_x5chain(in);
  (void)read_protected_iat(in);
  (void)cose_signature_bytes(in);
  (void)extract_sig_timestamp_tokens(in, half);
  (void)cose_countersignature_to_be_signed(in);
  (void)cose_timestamp_tokens(in);
  (void)cose_sig_tst2_tokens(in);
  (void)granted_response_token(in);
  OcspEvidenceBudget budget;
  (void)count_embedded_ocsp(in, kMaxOcspResponsesPerBudget, budget);
  (void)signer_summary(in, in);

  // First byte picks the algorithm; the rest is a key, then a signature.
  if (size > 1) {
    const SigningAlg alg = kAllSigningAlgs[data[0] % 7];
    const Bytes rest = in.subspan(1);
    const std::size_t cut = rest.size() * 3 / 4;
    (void)verify_signature_with_spki(alg, rest, rest.subspan(cut), rest.first(cut));
    (void)verify_signature_with_certificate(alg, rest, rest.subspan(cut), rest.first(cut));
  }
  return 0;
}

// Revocation evidence from outside: the input is read both as a claim
// signature (stapled rVals) and as a certificate-status assertion value,
// and weighed for a fixed two-certificate chain under the evidence budget.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ocsp_harness.hpp"
#include "validate/trust/signer_trust.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillmar;
  using namespace quillmar::fuzz_ocsp;
  const Bytes in(data, size);
  const std::vector<ByteVec> chain = {ByteVec(std::begin(kCertDer), std::end(kCertDer)),
                                      ByteVec(std::begin(kIssuerDer), std::end(kIssuerDer))};
  const std::vector<Bytes> contents = {in};
  for (bool strict : {false, true}) {
    (void)validate::gather_certificate_status(in, contents, chain, kSigning, kValidation, {}, strict);
  }
  return 0;
}

// OCSP responses from outside: the reader, the responder search, the
// stapled and fetched judgements, and the certificate-side readers over the
// same bytes. Seeds are responses about kCertDer signed for kIssuerDer.
#include <cstddef>
#include <cstdint>

#include "ocsp_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillmar::trust;
  using namespace quillmar::fuzz_ocsp;
  const quillmar::Bytes in(data, size);
  (void)ocsp_evaluate_response(in, kIssuerDer, kCertDer, kSigning, kValidation);
  (void)check_ocsp_response(in, kIssuerDer, kCertDer, std::nullopt, kValidation);
  (void)ocsp_responder_url(in);
  (void)build_ocsp_request(in, kCertDer);
  return 0;
}

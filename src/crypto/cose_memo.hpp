// A memo of COSE_Sign1 verification outcomes, keyed by the exact bytes of the
// signature, the detached payload and the signer certificate: a pure function
// of those bytes, nothing about trust, time or options. It lives only while a
// scope is open on the calling thread, so nothing carries over to another
// call. A live stream opens one: each segment's store repeats the manifest of
// the segment before it, whose signature that segment's own check just read.
#pragma once

#include <cstddef>
#include <functional>

#include "common/byte_reader.hpp"
#include "common/result.hpp"
#include "crypto/crypto_error.hpp"

namespace quillmar::crypto {

inline constexpr std::size_t kCoseMemoMaxEntries = 16;
// Key bytes the open memo holds; a larger key is not remembered.
inline constexpr std::size_t kCoseMemoMaxBytes = std::size_t{1} << 20;

// Opens the memo on this thread until destroyed; inside an open one it does nothing.
class CoseVerificationScope {
 public:
  CoseVerificationScope();
  ~CoseVerificationScope();
  CoseVerificationScope(const CoseVerificationScope&) = delete;
  CoseVerificationScope& operator=(const CoseVerificationScope&) = delete;

 private:
  bool owner_ = false;
};

// The remembered outcome for these bytes, or `verify()`'s, remembered while a scope is open.
Status<CryptoError> memo_cose_verification(Bytes cose_sign1, Bytes payload, Bytes signer_cert_der,
                                           const std::function<Status<CryptoError>()>& verify);

}  // namespace quillmar::crypto

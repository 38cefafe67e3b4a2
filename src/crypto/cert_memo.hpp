// Per-thread memo of two pure functions of certificate bytes: the decoded
// certificate, and the outcome of a certificate-signature check. Entries are
// keyed by the exact DER bytes involved and hold nothing that depends on
// time, options, trust lists or revocation, so no result can depend on an
// earlier call. Each thread keeps its own, bounded, so the hot path takes no
// lock and a verification never waits for another. Decoded certificates are
// also kept for all threads, looked up under a lock only where a thread's own
// memo misses, so a new thread does not decode them again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/byte_reader.hpp"
#include "common/openssl.hpp"

namespace quillmar::crypto {

inline constexpr std::size_t kMemoMaxCertificates = 256;
inline constexpr std::size_t kMemoMaxChecks = 512;
inline constexpr std::size_t kMemoMaxPaths = 128;
// DER bytes held by each of the three tables of one thread.
inline constexpr std::size_t kMemoMaxBytes = std::size_t{4} << 20;

// The certificate that is exactly `der` (bytes after it are a failure), as a
// new reference the caller owns; null when OpenSSL does not read it. The
// library's error queue is left empty.
UniquePtr<X509> decode_x509_exact(Bytes der);

// Outcomes of pure readings and checks of one certificate, filled in by the
// functions that own them. Every outcome is a function of the certificate's
// bytes alone; a text view must have static storage.
struct CertificateFacts {
  // Index 0: judged as a signer; 1: as an issuer.
  std::optional<std::optional<std::string_view>> profile[2];
  // notBefore and notAfter in seconds since the epoch, each empty when unreadable.
  std::optional<std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>>> validity;
  std::optional<bool> signer_acceptable;
  std::optional<std::optional<std::string>> ocsp_responder_url;
  // The subject's common name, the issuer's organisation, the serial in decimal.
  struct Names {
    std::optional<std::string> common_name, issuer, serial;
  };
  std::optional<Names> names;
};

// The facts of a certificate that this thread's memo holds (as handed out by
// decode_x509_exact), else null. Valid until the memo next changes.
CertificateFacts* certificate_facts(const X509* x);

// Which check a remembered outcome belongs to; the rules of the callers differ.
enum class CheckKind : std::uint8_t { ChainSignature = 1, OcspDelegation = 2 };

std::optional<bool> remembered_check(CheckKind kind, Bytes subject_der, Bytes issuer_der);
void remember_check(CheckKind kind, Bytes subject_der, Bytes issuer_der, bool outcome);

template <typename F>
bool memo_check(CheckKind kind, Bytes subject_der, Bytes issuer_der, F&& check) {
  if (auto hit = remembered_check(kind, subject_der, issuer_der)) return *hit;
  const bool outcome = check();
  remember_check(kind, subject_der, issuer_der, outcome);
  return outcome;
}

// The remembered outcome of the constraint check of a whole path (a violation's
// text, of static storage, or none), keyed by each certificate's exact
// encoding in path order.
std::optional<std::optional<std::string_view>> remembered_path_check(std::span<const Bytes> path);
void remember_path_check(std::span<const Bytes> path, std::optional<std::string_view> outcome);

// Empties the calling thread's memo and the certificates kept for all threads.
void clear_certificate_memo();

}  // namespace quillmar::crypto

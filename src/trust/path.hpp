// Certificate paths to trust anchors of one role, and signer acceptance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/byte_reader.hpp"
#include "common/digest.hpp"
#include "common/rfc3339.hpp"
#include "trust/cert.hpp"
#include "trust/trust_list.hpp"

namespace quillmar::trust {

// Path bounds: certificates on one path (leaf and anchor included) and
// candidate pushes over the whole search.
inline constexpr std::size_t kMaxPathCertificates = 20;
inline constexpr std::size_t kPathSearchBudget = 256;

inline constexpr std::string_view kInvalidLeafPrefix = "invalid leaf certificate: ";
inline constexpr std::string_view kNoTrustedAnchor = "certificate does not chain to a trusted anchor";
inline constexpr std::string_view kChainOutsideValidity = "a certificate in the chain was outside its validity window";

// How the search ended.
enum class PathStatus : std::uint8_t { InvalidLeaf, NoAnchor, ConstraintViolation, OutsideValidity, Trusted };

struct CertificatePathResult {
  PathStatus status = PathStatus::NoAnchor;
  std::optional<std::size_t> anchor_index;  // into the list that was passed
  std::optional<std::string> message;       // absent only when anchored
  DateTime time_used;
  bool anchored = false;
  bool within_validity = true;
  bool signer_acceptable = false;
};

// The chain may hold the leaf; entries that do not decode are skipped.
CertificatePathResult build_certificate_path(Bytes leaf_der, const std::vector<ByteVec>& chain, AnchorSpan anchors,
                                             TrustRole role, const std::optional<DateTime>& time);
inline CertificatePathResult build_certificate_path(Bytes leaf_der, const std::vector<ByteVec>& chain,
                                                    const TrustList& list, TrustRole role,
                                                    const std::optional<DateTime>& time) {
  return build_certificate_path(leaf_der, chain, list.anchors(), role, time);
}

// Certificates whose issuer and subject names each thread keeps read, and
// their bytes together; a larger certificate is read afresh every time.
inline constexpr std::size_t kNameReadings = 256;
inline constexpr std::size_t kNameReadingBytes = std::size_t{1} << 20;
inline constexpr std::size_t kNameReadingMaxBytes = 16 * 1024;

// The five accepted claim-signer purposes, in order.
const std::vector<std::string>& accepted_ekus();

// Profile as an end entity, an extKeyUsage present, no time-stamping or
// OCSP-signing purpose, and at least one accepted purpose: one of `accepted`
// when given (the caller's allowed EKUs), else of accepted_ekus().
bool signer_certificate_acceptable(const X509* cert, const std::vector<std::string>* accepted = nullptr);
// False when the bytes do not decode.
bool check_leaf_profile(Bytes leaf_der, const std::vector<std::string>* accepted = nullptr);

// False when the bytes do not decode; else notBefore <= t <= notAfter.
bool certificate_within_validity(Bytes der, const DateTime& t);
inline bool certificate_valid_at(Bytes der, const DateTime& t) { return certificate_within_validity(der, t); }

std::optional<std::vector<std::string>> certificate_policies(Bytes der);

// The first candidate whose subject equals the certificate's issuer (DER
// bytes) and whose key verifies its signature.
std::optional<ByteVec> issued_by_any_candidate(Bytes cert_der, const std::vector<Bytes>& candidates);

}  // namespace quillmar::trust

// Verified identities of an identity claims aggregation credential, its
// revocation through a Bitstring Status List pinned by the caller, and the
// date helpers of the credential route.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/digest.hpp"
#include "common/json.hpp"
#include "common/options.hpp"
#include "common/rfc3339.hpp"

namespace quillmar::cawg {

// Largest decompressed status list read (W3C lists are 16 KiB and up).
inline constexpr std::size_t kMaxStatusListBytes = 4 * 1024 * 1024;

bool ica_verified_identities(const Json& entries);
bool has_uri_scheme(std::string_view text);

enum class StatusListOutcome : std::uint8_t { NoStatus, Unsupported, Unavailable, NotRevoked, Revoked };
StatusListOutcome check_credential_status(const Json* credential_status, const TextMap* status_lists);

// The bitstring of a pinned list: the W3C form (multibase "u" + base64url of
// a GZIP stream) or plain standard base64, GZIP-compressed or not. Bits are
// counted from the most significant bit of the first byte.
std::optional<ByteVec> decode_status_list(std::string_view value);
// Bit `index` of the list, none past its end.
std::optional<bool> status_list_bit(const ByteVec& list, std::uint64_t index);

enum class CredentialDateKind : std::uint8_t { Present, Missing, Invalid };
struct CredentialDate {
  CredentialDateKind kind = CredentialDateKind::Missing;
  DateTime time;
};
CredentialDate read_credential_date(const Json& credential, std::string_view name);

std::optional<std::string> format_time_rfc3339(const DateTime& t);

}  // namespace quillmar::cawg

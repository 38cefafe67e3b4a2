// The CERTIFICATE blocks of PEM text (RFC 7468), read by the one set of rules
// that both the build step preparing the built-in lists and the reader of the
// caller's lists follow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar::trust_lists {

struct PemBlocksError {
  bool no_certificates = true;  // else `message` says what was malformed
  std::string message;
};

// Appends the decoded body of every block, in text order, to `decoded` and
// calls `each` with the bytes just appended; text before a begin line is
// skipped, and only line breaks may follow the last end line. A message
// returned by `each` ends the reading as that error. Text without any begin
// line, or longer than max_bytes, is refused first.
std::optional<PemBlocksError> for_each_pem_certificate(
    std::string_view pem, std::size_t max_bytes, std::vector<std::uint8_t>& decoded,
    const std::function<std::optional<std::string>(std::span<const std::uint8_t>)>& each);

}  // namespace quillmar::trust_lists

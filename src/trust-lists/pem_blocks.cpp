/*
 * Cuts PEM text into CERTIFICATE blocks, decodes each into the caller's buffer and hands the new
 * bytes to a callback. The scan moves from end line to end line and looks for the begin line in
 * the piece before each. The first fault ends it, and blocks decoded earlier stay in the buffer.
 */
#include "trust-lists/pem_blocks.hpp"

#include <algorithm>

#include "common/base64.hpp"

namespace quillmar::trust_lists {
namespace {

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";

PemBlocksError malformed(std::string message) { return PemBlocksError{false, std::move(message)}; }

bool only_line_breaks(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == '\n' || c == '\r'; });
}

}  // namespace

std::optional<PemBlocksError> for_each_pem_certificate(
    std::string_view pem, std::size_t max_bytes, std::vector<std::uint8_t>& decoded,
    const std::function<std::optional<std::string>(std::span<const std::uint8_t>)>& each) {
  // Tested before the size, so oversized text without a begin line reports no certificates, the
  // default state of PemBlocksError.
  if (pem.find(kBegin) == std::string_view::npos) return PemBlocksError{};
  if (pem.size() > max_bytes) return malformed("PEM text exceeds " + std::to_string(max_bytes) + " bytes");
  while (!pem.empty() && (pem.back() == '\n' || pem.back() == '\r')) pem.remove_suffix(1);

  bool any = false;
  std::string_view rest = pem;
  while (true) {
    const auto end = rest.find(kEnd);
    if (end == std::string_view::npos) break;
    std::string_view piece = rest.substr(0, end);
    rest.remove_prefix(end + kEnd.size());

    const auto begin = piece.find(kBegin);
    if (begin == std::string_view::npos) return malformed("end line without a begin line");
    std::string_view body = piece.substr(begin + kBegin.size());
    // The body starts after the first begin line, so a second one before the end line lands in it
    // and is caught here.
    if (body.find("-----") != std::string_view::npos)
      return malformed(body.find(kBegin) != std::string_view::npos ? "begin line inside a PEM block"
                                                                   : "malformed PEM block");
    const std::size_t at = decoded.size();
    if (!base64::decode_skipping_space(body, decoded)) return malformed("invalid base64 in PEM block");
    // The span points into decoded, whose storage may move when the next block is appended; the
    // callback must copy what it keeps.
    if (auto fault = each(std::span<const std::uint8_t>(decoded).subspan(at))) return malformed(std::move(*fault));
    any = true;
  }
  // A begin line without an end line also ends up here, as leftover text.
  if (!only_line_breaks(rest)) return malformed("unexpected text after the last PEM block");
  if (!any) return PemBlocksError{};
  return std::nullopt;
}

}  // namespace quillmar::trust_lists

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

bool is_pem_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::optional<PemBlocksError> for_each_pem_certificate(
    std::string_view pem, std::size_t max_bytes,
    const std::function<std::optional<std::string>(std::vector<std::uint8_t>)>& each) {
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
    if (body.find(kBegin) != std::string_view::npos) return malformed("begin line inside a PEM block");
    if (body.find("-----") != std::string_view::npos) return malformed("malformed PEM block");
    std::string b64;
    b64.reserve(body.size());
    for (char c : body)
      if (!is_pem_space(c)) b64.push_back(c);
    auto der = base64::decode(b64);
    if (!der) return malformed("invalid base64 in PEM block");
    if (auto fault = each(std::move(*der))) return malformed(std::move(*fault));
    any = true;
  }
  if (!only_line_breaks(rest)) return malformed("unexpected text after the last PEM block");
  if (!any) return PemBlocksError{};
  return std::nullopt;
}

}  // namespace quillmar::trust_lists

#include "jumbf/uri.hpp"

namespace quillmar::jumbf {

std::optional<std::string_view> assertion_label_from_uri(std::string_view url, std::string_view manifest_label) {
  if (url.starts_with(kRelativeAssertionPrefix)) {
    std::string_view rest = url.substr(kRelativeAssertionPrefix.size());
    if (rest.empty() || rest.find('/') != std::string_view::npos) return std::nullopt;
    return rest;
  }
  if (!url.starts_with(kAbsolutePrefix)) return std::nullopt;
  std::string_view rest = url.substr(kAbsolutePrefix.size());
  if (!rest.starts_with(manifest_label)) return std::nullopt;
  rest.remove_prefix(manifest_label.size());
  if (!rest.starts_with(kAssertionsSegment)) return std::nullopt;
  rest.remove_prefix(kAssertionsSegment.size());
  if (rest.empty() || rest.find('/') != std::string_view::npos) return std::nullopt;
  return rest;
}

std::optional<std::string_view> manifest_label_from_uri(std::string_view url) {
  if (!url.starts_with(kAbsolutePrefix)) return std::nullopt;
  std::string_view rest = url.substr(kAbsolutePrefix.size());
  rest = rest.substr(0, rest.find('/'));
  if (rest.empty()) return std::nullopt;
  return rest;
}

}  // namespace quillmar::jumbf

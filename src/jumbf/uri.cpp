#include "jumbf/uri.hpp"

namespace quillmar::jumbf {

namespace {

constexpr std::string_view kUnslashedPrefix = "self#jumbf=c2pa/";

}  // namespace

std::optional<std::string_view> rooted_path(std::string_view url) {
  if (url.starts_with(kAbsolutePrefix)) return url.substr(kAbsolutePrefix.size());
  if (url.starts_with(kUnslashedPrefix)) return url.substr(kUnslashedPrefix.size());
  return std::nullopt;
}

std::string rooted_form(std::string_view url) {
  if (!url.starts_with(kUnslashedPrefix)) return std::string(url);
  return std::string(kAbsolutePrefix).append(url.substr(kUnslashedPrefix.size()));
}

bool same_jumbf_uri(std::string_view a, std::string_view b) {
  const auto pa = rooted_path(a);
  const auto pb = rooted_path(b);
  if (pa || pb) return pa && pb && *pa == *pb;
  return a == b;
}

std::optional<std::string_view> assertion_label_from_uri(std::string_view url, std::string_view manifest_label) {
  if (url.starts_with(kRelativeAssertionPrefix)) {
    std::string_view rest = url.substr(kRelativeAssertionPrefix.size());
    if (rest.empty() || rest.find('/') != std::string_view::npos) return std::nullopt;
    return rest;
  }
  auto path = rooted_path(url);
  if (!path) return std::nullopt;
  std::string_view rest = *path;
  if (!rest.starts_with(manifest_label)) return std::nullopt;
  rest.remove_prefix(manifest_label.size());
  if (!rest.starts_with(kAssertionsSegment)) return std::nullopt;
  rest.remove_prefix(kAssertionsSegment.size());
  if (rest.empty() || rest.find('/') != std::string_view::npos) return std::nullopt;
  return rest;
}

std::optional<std::string_view> manifest_label_from_uri(std::string_view url) {
  auto path = rooted_path(url);
  if (!path) return std::nullopt;
  std::string_view rest = path->substr(0, path->find('/'));
  if (rest.empty()) return std::nullopt;
  return rest;
}

}  // namespace quillmar::jumbf

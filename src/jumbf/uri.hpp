// The JUMBF URI forms by which manifests name their own parts.
#pragma once

#include <optional>
#include <string_view>

namespace quillmar::jumbf {

inline constexpr std::string_view kJumbfPrefix = "self#jumbf=";
inline constexpr std::string_view kAbsolutePrefix = "self#jumbf=/c2pa/";
inline constexpr std::string_view kRelativeAssertionPrefix = "self#jumbf=c2pa.assertions/";
inline constexpr std::string_view kAssertionsSegment = "/c2pa.assertions/";

// The assertion label a url names in the manifest (relative or absolute
// form), as a view into url; none for a url naming any other manifest.
std::optional<std::string_view> assertion_label_from_uri(std::string_view url, std::string_view manifest_label);
// The manifest label of an absolute url.
std::optional<std::string_view> manifest_label_from_uri(std::string_view url);

}  // namespace quillmar::jumbf

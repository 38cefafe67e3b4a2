// The JUMBF URI forms by which manifests name their own parts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillmar::jumbf {

inline constexpr std::string_view kJumbfPrefix = "self#jumbf=";
// The rooted form, as reports write it.
inline constexpr std::string_view kAbsolutePrefix = "self#jumbf=/c2pa/";
inline constexpr std::string_view kRelativeAssertionPrefix = "self#jumbf=c2pa.assertions/";
inline constexpr std::string_view kAssertionsSegment = "/c2pa.assertions/";

// What a rooted url names under the store ("urn:.../c2pa.signature"), as a
// view into url. Signers also write the rooted form without the slash before
// "c2pa/"; it names the same. None for any other url.
std::optional<std::string_view> rooted_path(std::string_view url);
// url as reports write it: a rooted url with its slash, any other unchanged.
std::string rooted_form(std::string_view url);
// Whether a and b are the same url once written as reports write them.
bool same_jumbf_uri(std::string_view a, std::string_view b);

// The assertion label a url names in the manifest (relative or rooted
// form), as a view into url; none for a url naming any other manifest.
std::optional<std::string_view> assertion_label_from_uri(std::string_view url, std::string_view manifest_label);
// The manifest label of a rooted url.
std::optional<std::string_view> manifest_label_from_uri(std::string_view url);

}  // namespace quillmar::jumbf

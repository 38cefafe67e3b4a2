/*
 * Builds JUMBF urls by joining fixed prefixes and segments to labels, and reads them back by
 * peeling those same pieces off. Most readers first reduce a url to its path under the store, so
 * both rooted spellings share one set of checks. Readers return views into the caller's text,
 * which must outlive them, while builders return owned strings. Ingredient look-ups take the url
 * out of a CBOR map and pass it to the same readers.
 */
#include "jumbf/uri.hpp"

#include "cbor/cbor.hpp"

namespace quillmar::jumbf {

namespace {

// Cannot match a relative assertion url: after "c2pa" that form has "." where this prefix has "/".
constexpr std::string_view kUnslashedPrefix = "self#jumbf=c2pa/";
constexpr std::string_view kSignatureSegment = "/c2pa.signature";

// Labels go in unchecked, so one holding "/" does not read back whole: "a/b" in a manifest url
// gives "a" from manifest_label_from_uri.
std::string joined(std::string_view a, std::string_view b, std::string_view c = {}, std::string_view d = {}) {
  std::string out;
  out.reserve(a.size() + b.size() + c.size() + d.size());
  out.append(a).append(b).append(c).append(d);
  return out;
}

}  // namespace

std::string manifest_uri(std::string_view manifest_label) { return joined(kAbsolutePrefix, manifest_label); }

std::string assertion_store_uri(std::string_view manifest_label) {
  return joined(kAbsolutePrefix, manifest_label, "/c2pa.assertions");
}

std::string assertion_uri(std::string_view manifest_label, std::string_view assertion_label) {
  return joined(kAbsolutePrefix, manifest_label, kAssertionsSegment, assertion_label);
}

std::string claim_uri(std::string_view manifest_label) {
  return joined(kAbsolutePrefix, manifest_label, "/c2pa.claim");
}

std::string claim_signature_uri(std::string_view manifest_label) {
  return joined(kAbsolutePrefix, manifest_label, kSignatureSegment);
}

std::string relative_assertion_uri(std::string_view assertion_label) {
  return joined(kRelativeAssertionPrefix, assertion_label);
}

std::optional<std::string_view> rooted_path(std::string_view url) {
  if (url.starts_with(kAbsolutePrefix)) return url.substr(kAbsolutePrefix.size());
  if (url.starts_with(kUnslashedPrefix)) return url.substr(kUnslashedPrefix.size());
  return std::nullopt;
}

std::string rooted_form(std::string_view url) {
  if (!url.starts_with(kUnslashedPrefix)) return std::string(url);
  return std::string(kAbsolutePrefix).append(url.substr(kUnslashedPrefix.size()));
}

// A rooted url never equals one that is not rooted, even a relative url for the same assertion,
// since no manifest label is at hand to resolve it.
bool same_jumbf_uri(std::string_view a, std::string_view b) {
  const auto pa = rooted_path(a);
  const auto pb = rooted_path(b);
  if (pa || pb) return pa && pb && *pa == *pb;
  return a == b;
}

std::optional<std::string_view> assertion_label_from_uri(std::string_view url, std::string_view manifest_label) {
  if (url.starts_with(kRelativeAssertionPrefix)) {
    std::string_view rest = url.substr(kRelativeAssertionPrefix.size());
    if (!is_one_segment(rest)) return std::nullopt;
    return rest;
  }
  auto path = rooted_path(url);
  if (!path) return std::nullopt;
  std::string_view rest = *path;
  if (!rest.starts_with(manifest_label)) return std::nullopt;
  rest.remove_prefix(manifest_label.size());
  // The segment's leading "/" ends the label match: for manifest "urn:a", the path
  // "urn:ab/c2pa.assertions/x" leaves "b/c2pa.assertions/x" and is refused here.
  if (!rest.starts_with(kAssertionsSegment)) return std::nullopt;
  rest.remove_prefix(kAssertionsSegment.size());
  if (!is_one_segment(rest)) return std::nullopt;
  return rest;
}

std::optional<std::string_view> manifest_label_from_uri(std::string_view url) {
  auto path = rooted_path(url);
  if (!path) return std::nullopt;
  // Without a "/", find gives npos and substr keeps the whole path, so a url naming just the
  // manifest works too.
  std::string_view rest = path->substr(0, path->find('/'));
  if (rest.empty()) return std::nullopt;
  return rest;
}

std::optional<std::string_view> label_of_manifest_uri(std::string_view url) {
  auto path = rooted_path(url);
  if (!path || !is_one_segment(*path)) return std::nullopt;
  return path;
}

std::optional<std::string_view> label_of_claim_signature_uri(std::string_view url) {
  auto path = rooted_path(url);
  // The suffix includes its slash, so "self#jumbf=/c2pa/c2pa.signature", whose path is only
  // "c2pa.signature", yields no label.
  if (!path || !path->ends_with(kSignatureSegment)) return std::nullopt;
  std::string_view rest = *path;
  rest.remove_suffix(kSignatureSegment.size());
  if (!is_one_segment(rest)) return std::nullopt;
  return rest;
}

std::optional<AssertionUriParts> split_assertion_uri(std::string_view url) {
  if (url.starts_with(kRelativeAssertionPrefix))
    return AssertionUriParts{{}, url.substr(kRelativeAssertionPrefix.size()), true};
  auto path = rooted_path(url);
  if (!path) return std::nullopt;
  // Either part may come out empty or hold further slashes; callers needing a single label must
  // test it with is_one_segment.
  const auto cut = path->find(kAssertionsSegment);
  if (cut == std::string_view::npos) return std::nullopt;
  return AssertionUriParts{path->substr(0, cut), path->substr(cut + kAssertionsSegment.size()), false};
}

IngredientLinks ingredient_links(const cbor::CborValue& ingredient) {
  return {cbor::cbor_map_get(ingredient, "activeManifest"), cbor::cbor_map_get(ingredient, "c2pa_manifest")};
}

std::optional<std::string_view> ingredient_link_url(const cbor::CborValue& ingredient) {
  const cbor::CborValue* link = ingredient_links(ingredient).chosen();
  // A malformed "activeManifest" ends the look-up here; there is no fallback to "c2pa_manifest",
  // as the choice rests on the key's presence alone.
  if (link == nullptr || !link->is_map()) return std::nullopt;
  const cbor::CborValue* url = cbor::cbor_map_get(*link, "url");
  if (url == nullptr || !url->is_text()) return std::nullopt;
  return std::string_view(*url->as_text());
}

std::optional<std::string_view> ingredient_manifest_label(const cbor::CborValue& ingredient) {
  const auto url = ingredient_link_url(ingredient);
  return url ? manifest_label_from_uri(*url) : std::nullopt;
}

}  // namespace quillmar::jumbf

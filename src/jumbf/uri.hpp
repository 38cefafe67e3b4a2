// The JUMBF URIs by which manifests name the store and its parts, and the
// links by which an ingredient names its manifest: every URI is built and
// read here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillmar::cbor {
class CborValue;
}

namespace quillmar::jumbf {

inline constexpr std::string_view kJumbfPrefix = "self#jumbf=";
// The asset's JUMBF as a whole, for findings made before any store is read.
inline constexpr std::string_view kAssetJumbfUri = "self#jumbf";
// The store as a whole.
inline constexpr std::string_view kStoreUri = "self#jumbf=/c2pa";
// The rooted form, as reports write it.
inline constexpr std::string_view kAbsolutePrefix = "self#jumbf=/c2pa/";
inline constexpr std::string_view kRelativeAssertionPrefix = "self#jumbf=c2pa.assertions/";
// The claim signature of the manifest whose claim names it.
inline constexpr std::string_view kRelativeSignatureUri = "self#jumbf=c2pa.signature";
// A claim signature the store lacks, named before any manifest label is known.
inline constexpr std::string_view kStoreSignatureUri = "self#jumbf=/c2pa/c2pa.signature";
inline constexpr std::string_view kAssertionsSegment = "/c2pa.assertions/";

// A url into the asset's own JUMBF rather than an outside resource.
inline bool is_jumbf_uri(std::string_view url) { return url.starts_with(kJumbfPrefix); }
// One label of a path: not empty and without "/".
inline bool is_one_segment(std::string_view text) { return !text.empty() && text.find('/') == std::string_view::npos; }

// ---- the rooted forms of a manifest's parts ----

std::string manifest_uri(std::string_view manifest_label);
std::string assertion_store_uri(std::string_view manifest_label);
std::string assertion_uri(std::string_view manifest_label, std::string_view assertion_label);
std::string claim_uri(std::string_view manifest_label);
std::string claim_signature_uri(std::string_view manifest_label);
// The relative form, which names an assertion of the manifest that writes it.
std::string relative_assertion_uri(std::string_view assertion_label);

// ---- reading a url ----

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
// The manifest label of a rooted url: its first segment.
std::optional<std::string_view> manifest_label_from_uri(std::string_view url);
// The manifest label of a rooted url that names a whole manifest, and of one
// that names a manifest's claim signature.
std::optional<std::string_view> label_of_manifest_uri(std::string_view url);
std::optional<std::string_view> label_of_claim_signature_uri(std::string_view url);

// An assertion url in its parts, as views into it and not checked further:
// the relative form (no manifest), or a rooted url split at its first
// "/c2pa.assertions/". None for any other url.
struct AssertionUriParts {
  std::string_view manifest;
  std::string_view assertion;
  bool relative = false;
};
std::optional<AssertionUriParts> split_assertion_uri(std::string_view url);

// ---- the link of an ingredient to its manifest ----

// An ingredient's hashed-URI links to the manifest it brought along:
// "activeManifest", and "c2pa_manifest" of the ingredients before v3.
// Each is null when the map has no such key.
struct IngredientLinks {
  const cbor::CborValue* active = nullptr;
  const cbor::CborValue* legacy = nullptr;

  // The link that counts: "activeManifest" wins when both are given.
  const cbor::CborValue* chosen() const { return active != nullptr ? active : legacy; }
  bool chosen_is_legacy() const { return active == nullptr && legacy != nullptr; }
};
IngredientLinks ingredient_links(const cbor::CborValue& ingredient);
// The "url" text of the chosen link, as a view into the ingredient; none when
// the chosen link is not a map with a text url.
std::optional<std::string_view> ingredient_link_url(const cbor::CborValue& ingredient);
// The manifest label the ingredient links by that url (manifest_label_from_uri):
// the edge the walk of the ingredient graph follows.
std::optional<std::string_view> ingredient_manifest_label(const cbor::CborValue& ingredient);

}  // namespace quillmar::jumbf

/*
 * Reduces MIME texts to one canonical spelling, judges them against the conformance scope table,
 * and words formats and errors for messages. The lookups normalise their input first, so callers
 * may pass a type as written, with parameters, capitals or an alias. The normalised text then goes
 * by exact match to the scope rows, and separately to the format lookup; a type counts as
 * supported when both accept it. Nothing here keeps state between calls.
 */
#include "formats/formats.hpp"
#include "common/bounded_text.hpp"

#include <algorithm>

#include "formats/container.hpp"
#include "formats/util.hpp"
#include "common/json.hpp"

namespace quillmar::formats {

namespace {

// A text in double quotes, with its quotes, backslashes and line ends escaped.
std::string debug_quote(std::string_view s) {
  // Tabs are escaped too; other control characters pass through unchanged.
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

struct Alias {
  std::string_view from, to;
};
// Matched exactly against trimmed lower-case text, so a `from` with capitals would never match. No
// `to` is itself a `from`: one lookup is enough, and normalising twice gives the same result.
constexpr Alias kAliases[] = {
    {"audio/mpa", "audio/mpeg"},
    // Spellings other signers write and read.
    {"audio/mp3", "audio/mpeg"},
    {"audio/x-mp3", "audio/mpeg"},
    {"audio/mpeg3", "audio/mpeg"},
    {"image/x-webp", "image/webp"},
    {"audio/aac", "audio/mp4"},
    {"audio/wave", "audio/wav"},
    {"audio/x-wav", "audio/wav"},
    {"audio/vnd.wave", "audio/wav"},
    {"audio/x-flac", "audio/flac"},
    {"application/ogg", "audio/ogg"},
    {"video/avi", "video/x-msvideo"},
    {"video/msvideo", "video/x-msvideo"},
    {"application/x-troff-msvideo", "video/x-msvideo"},
    {"image/dng", "image/x-adobe-dng"},
    {"application/svg+xml", "image/svg+xml"},
    {"text/javascript", "application/javascript"},
    {"text/yaml", "application/yaml"},
    {"application/x-yaml", "application/yaml"},
    {"application/x-zip", "application/zip"},
    {"application/x-zip-compressed", "application/zip"},
};

}  // namespace

std::string fmt_asset_format_debug(const AssetFormat& format) {
  // Structured text adds its comment texts because two formats of that kind can differ in them
  // alone.
  if (format.kind != AssetKind::TextStructured) return std::string(container(format).name);
  return std::string(container(format).name) + " (comment prefix " + debug_quote(format.comment_prefix) +
         ", comment suffix " + debug_quote(format.comment_suffix) + ")";
}

std::string FormatError::display() const {
  const std::string f = fmt_asset_format_debug(format);
  switch (kind) {
    case FormatErrorKind::NotImplemented: return "operation not implemented for format " + f;
    case FormatErrorKind::InvalidAsset: return "not a valid " + f + " asset: " + std::string(message);
    case FormatErrorKind::UnexpectedEof: return "unexpected end of data while parsing " + f;
    case FormatErrorKind::ManifestTooLarge:
      return "manifest of " + std::to_string(size) + " bytes exceeds the " + std::to_string(limit) +
             "-byte limit for " + f;
    case FormatErrorKind::UnsupportedVariant: return "unsupported " + f + " variant: " + std::string(message);
  }
  // Reached only if `kind` holds a value outside the enumerators.
  return "operation not implemented for format " + f;
}

std::string mime_as_written(std::string_view mime) { return ascii_lowercase(trim_unicode_whitespace(mime)); }

std::string normalize_mime_type(std::string_view mime) {
  // Parameters are cut before trimming, so a space before the semicolon goes too: "Audio/MP3 ;
  // x=1" becomes "audio/mp3", then "audio/mpeg".
  const std::size_t semi = mime.find(';');
  if (semi != std::string_view::npos) mime = mime.substr(0, semi);
  const std::string out = mime_as_written(mime);
  for (const auto& a : kAliases)
    if (out == a.from) return std::string(a.to);
  return out;
}

std::optional<AssetFormat> format_for_mime(std::string_view mime) {
  return format_for_normalized_mime(normalize_mime_type(mime));
}

namespace {
const ConformanceScopeRow* scope_row(std::string_view normalized) {
  // Bound by reference because the row's address is returned; a copy would leave it dangling.
  for (const auto& row : conformance_scope())
    if (row.mime == normalized) return &row;
  return nullptr;
}
bool row_lists(const ConformanceScopeRow& row, std::uint8_t v) {
  return std::find(row.versions.begin(), row.versions.end(), v) != row.versions.end();
}
}  // namespace

Result<std::string, ModuleError> resolve_supported_mime(std::string_view mime) {
  std::string n = normalize_mime_type(mime);
  const ConformanceScopeRow* row = scope_row(n);
  // A scope row alone is not enough: it must list 2.4 and the type must map to a format. On
  // success the caller gets the canonical text, so "audio/aac" yields "audio/mp4".
  if (row != nullptr && row_lists(*row, kSpecVersion24) && format_for_mime(n)) return n;
  return make_err(ModuleError{ModuleErrorKind::UnsupportedMime, bounded_quote(n)});
}

Result<std::string, ModuleError> resolve_supported_or_store_mime(std::string_view mime) {
  std::string n = normalize_mime_type(mime);
  // Tested before the scope, which would refuse a bare store type such as "application/c2pa" for
  // want of a row.
  if (const auto format = format_for_mime(n); format && container(*format).asset_is_store) return n;
  return resolve_supported_mime(n);
}

bool mime_in_conformance_scope(EngineProfile profile, std::string_view mime) {
  const std::string n = normalize_mime_type(mime);
  const ConformanceScopeRow* row = scope_row(n);
  // A regular profile accepts a row of any version.
  if (profile_mode_regular(profile)) return row != nullptr;
  const auto v = static_cast<std::uint8_t>(profile_target_version_index(profile));
  bool any_lists = false;
  for (const auto& r : conformance_scope()) any_lists = any_lists || row_lists(r, v);
  // When no row lists the profile's version, any row will do; otherwise such a profile would find
  // every type out of scope.
  if (!any_lists) return row != nullptr;
  return row != nullptr && row_lists(*row, v);
}

std::vector<std::string_view> scope_mimes_for_version(std::uint8_t version_index) {
  std::vector<std::string_view> out;
  for (const auto& row : conformance_scope())
    if (row_lists(row, version_index)) out.push_back(row.mime);
  return out;
}

std::vector<std::string_view> supported_formats() {
  std::vector<std::string_view> out = scope_mimes_for_version(kSpecVersion24);
  // Drops scope types that map to no format, matching what resolve_supported_mime accepts.
  std::erase_if(out, [](std::string_view m) { return !format_for_mime(m).has_value(); });
  std::stable_sort(out.begin(), out.end());
  // std::unique removes only adjacent repeats, so the sort must come first.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string supported_formats_json() {
  Json arr = Json::array();
  for (auto m : supported_formats()) arr.push_back(std::string(m));
  return arr.dump();
}

}  // namespace quillmar::formats

#include "formats/formats.hpp"
#include "common/bounded_text.hpp"

#include <algorithm>

#include "formats/util.hpp"
#include "common/json.hpp"

namespace quillmar::formats {

namespace {

constexpr std::uint8_t kV22And24[] = {kSpecVersion22, kSpecVersion24};
constexpr std::uint8_t kV24[] = {kSpecVersion24};
constexpr std::span<const std::uint8_t> kBoth{kV22And24};
constexpr std::span<const std::uint8_t> kOnly24{kV24};

std::string_view kind_name(AssetKind k) {
  static constexpr std::array<std::string_view, kAssetKindCount> kNames = {
      "Jpeg", "Png",  "Bmff", "Riff", "Tiff", "Gif", "Svg",  "Pdf",  "Zip",
      "Id3",  "Flac", "Ogg",  "Font", "Jxl",  "TextUnstructured", "TextStructured", "TextHtml", "C2paStore"};
  return kNames[static_cast<std::size_t>(k)];
}

// A Rust-style quoted string literal.
std::string debug_quote(std::string_view s) {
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
constexpr Alias kAliases[] = {
    {"audio/mpa", "audio/mpeg"},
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
};

struct MimeFormat {
  std::string_view mime;
  AssetFormat format;
};

constexpr AssetFormat kHash = AssetFormat::text_structured("#", "");
constexpr AssetFormat kSlashes = AssetFormat::text_structured("//", "");
constexpr AssetFormat kCss = AssetFormat::text_structured("/*", "*/");
constexpr AssetFormat kMarkup = AssetFormat::text_structured("<!--", "-->");

constexpr MimeFormat kMimeFormats[] = {
    {"image/jpeg", AssetFormat::Jpeg},
    {"image/png", AssetFormat::Png},
    {"image/avif", AssetFormat::Bmff},
    {"image/heic", AssetFormat::Bmff},
    {"image/heif", AssetFormat::Bmff},
    {"image/heic-sequence", AssetFormat::Bmff},
    {"image/heif-sequence", AssetFormat::Bmff},
    {"video/mp4", AssetFormat::Bmff},
    {"video/quicktime", AssetFormat::Bmff},
    {"video/x-m4v", AssetFormat::Bmff},
    {"audio/mp4", AssetFormat::Bmff},
    {"application/mp4", AssetFormat::Bmff},
    {"audio/wav", AssetFormat::Riff},
    {"image/webp", AssetFormat::Riff},
    {"video/x-msvideo", AssetFormat::Riff},
    {"image/tiff", AssetFormat::Tiff},
    {"image/x-adobe-dng", AssetFormat::Tiff},
    {"image/x-nikon-nef", AssetFormat::Tiff},
    {"image/x-sony-arw", AssetFormat::Tiff},
    {"image/gif", AssetFormat::Gif},
    {"image/svg+xml", AssetFormat::Svg},
    {"application/pdf", AssetFormat::Pdf},
    {"application/epub+zip", AssetFormat::Zip},
    {"application/oxps", AssetFormat::Zip},
    {"application/vnd.ms-xpsdocument", AssetFormat::Zip},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", AssetFormat::Zip},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.template", AssetFormat::Zip},
    {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", AssetFormat::Zip},
    {"application/vnd.openxmlformats-officedocument.spreadsheetml.template", AssetFormat::Zip},
    {"application/vnd.openxmlformats-officedocument.presentationml.presentation", AssetFormat::Zip},
    {"application/vnd.openxmlformats-officedocument.presentationml.template", AssetFormat::Zip},
    {"application/vnd.openxmlformats-officedocument.presentationml.slideshow", AssetFormat::Zip},
    {"application/vnd.ms-word.document.macroenabled.12", AssetFormat::Zip},
    {"application/vnd.ms-word.template.macroenabled.12", AssetFormat::Zip},
    {"application/vnd.ms-excel.sheet.macroenabled.12", AssetFormat::Zip},
    {"application/vnd.ms-excel.template.macroenabled.12", AssetFormat::Zip},
    {"application/vnd.ms-excel.sheet.binary.macroenabled.12", AssetFormat::Zip},
    {"application/vnd.ms-powerpoint.presentation.macroenabled.12", AssetFormat::Zip},
    {"application/vnd.ms-powerpoint.template.macroenabled.12", AssetFormat::Zip},
    {"application/vnd.ms-powerpoint.slideshow.macroenabled.12", AssetFormat::Zip},
    {"application/vnd.ms-visio.drawing", AssetFormat::Zip},
    {"application/vnd.ms-visio.drawing.macroenabled.12", AssetFormat::Zip},
    {"application/vnd.ms-visio.stencil", AssetFormat::Zip},
    {"application/vnd.ms-visio.stencil.macroenabled.12", AssetFormat::Zip},
    {"application/vnd.ms-visio.template", AssetFormat::Zip},
    {"application/vnd.ms-visio.template.macroenabled.12", AssetFormat::Zip},
    {"application/vnd.oasis.opendocument.text", AssetFormat::Zip},
    {"application/vnd.oasis.opendocument.spreadsheet", AssetFormat::Zip},
    {"application/vnd.oasis.opendocument.presentation", AssetFormat::Zip},
    {"application/vnd.oasis.opendocument.graphics", AssetFormat::Zip},
    {"audio/mpeg", AssetFormat::Id3},
    {"audio/flac", AssetFormat::Flac},
    {"audio/ogg", AssetFormat::Ogg},
    {"font/otf", AssetFormat::Font},
    {"font/ttf", AssetFormat::Font},
    {"font/sfnt", AssetFormat::Font},
    {"application/font-sfnt", AssetFormat::Font},
    {"application/x-font-ttf", AssetFormat::Font},
    {"image/jxl", AssetFormat::Jxl},
    {"text/plain", AssetFormat::TextUnstructured},
    {"text/csv", AssetFormat::TextUnstructured},
    {"text/tab-separated-values", AssetFormat::TextUnstructured},
    {"application/json", AssetFormat::TextUnstructured},
    {"text/x-python", kHash},
    {"application/toml", kHash},
    {"application/yaml", kHash},
    {"application/javascript", kSlashes},
    {"text/css", kCss},
    {"text/markdown", kMarkup},
    {"text/xml", kMarkup},
    {"application/xml", kMarkup},
    {"application/xhtml+xml", kMarkup},
    {"text/html", AssetFormat::TextHtml},
    {"application/c2pa", AssetFormat::C2paStore},
};
static_assert(std::size(kMimeFormats) == 74);

using ExtractResult = Result<std::optional<std::vector<std::uint8_t>>, FormatError>;

}  // namespace

const std::array<ConformanceScopeRow, kConformanceScopeRows> CONFORMANCE_SCOPE = {{
    {"application/pdf", kBoth},
    {"audio/mp4", kBoth},
    {"audio/mpeg", kBoth},
    {"audio/wav", kBoth},
    {"image/avif", kBoth},
    {"image/gif", kBoth},
    {"image/heic", kBoth},
    {"image/heif", kBoth},
    {"image/heic-sequence", kOnly24},
    {"image/heif-sequence", kOnly24},
    {"image/jpeg", kBoth},
    {"image/jxl", kBoth},
    {"image/png", kBoth},
    {"image/svg+xml", kBoth},
    {"image/tiff", kBoth},
    {"image/webp", kBoth},
    {"image/x-adobe-dng", kBoth},
    {"video/mp4", kBoth},
    {"video/quicktime", kBoth},
    {"video/x-msvideo", kBoth},
    {"audio/flac", kOnly24},
    {"audio/ogg", kOnly24},
    {"video/x-m4v", kOnly24},
    {"application/mp4", kOnly24},
    {"text/plain", kOnly24},
    {"text/csv", kOnly24},
    {"text/tab-separated-values", kOnly24},
    {"text/html", kOnly24},
    {"text/markdown", kOnly24},
    {"text/xml", kOnly24},
    {"application/xml", kOnly24},
    {"application/xhtml+xml", kOnly24},
    {"application/json", kOnly24},
    {"application/yaml", kOnly24},
    {"application/toml", kOnly24},
    {"text/css", kOnly24},
    {"application/javascript", kOnly24},
    {"text/x-python", kOnly24},
    {"application/epub+zip", kOnly24},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", kOnly24},
    {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", kOnly24},
    {"application/vnd.openxmlformats-officedocument.presentationml.presentation", kOnly24},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.template", kOnly24},
    {"application/vnd.ms-word.document.macroenabled.12", kOnly24},
    {"application/vnd.ms-word.template.macroenabled.12", kOnly24},
    {"application/vnd.openxmlformats-officedocument.spreadsheetml.template", kOnly24},
    {"application/vnd.ms-excel.sheet.macroenabled.12", kOnly24},
    {"application/vnd.ms-excel.template.macroenabled.12", kOnly24},
    {"application/vnd.ms-excel.sheet.binary.macroenabled.12", kOnly24},
    {"application/vnd.openxmlformats-officedocument.presentationml.template", kOnly24},
    {"application/vnd.openxmlformats-officedocument.presentationml.slideshow", kOnly24},
    {"application/vnd.ms-powerpoint.presentation.macroenabled.12", kOnly24},
    {"application/vnd.ms-powerpoint.template.macroenabled.12", kOnly24},
    {"application/vnd.ms-powerpoint.slideshow.macroenabled.12", kOnly24},
    {"application/vnd.ms-visio.drawing", kOnly24},
    {"application/vnd.ms-visio.drawing.macroenabled.12", kOnly24},
    {"application/vnd.ms-visio.stencil", kOnly24},
    {"application/vnd.ms-visio.stencil.macroenabled.12", kOnly24},
    {"application/vnd.ms-visio.template", kOnly24},
    {"application/vnd.ms-visio.template.macroenabled.12", kOnly24},
    {"application/vnd.oasis.opendocument.text", kOnly24},
    {"application/vnd.oasis.opendocument.spreadsheet", kOnly24},
    {"application/vnd.oasis.opendocument.presentation", kOnly24},
    {"application/vnd.oasis.opendocument.graphics", kOnly24},
    {"application/oxps", kOnly24},
    {"application/vnd.ms-xpsdocument", kOnly24},
    {"font/otf", kOnly24},
    {"font/ttf", kOnly24},
    {"font/sfnt", kOnly24},
    {"application/font-sfnt", kOnly24},
    {"application/x-font-ttf", kOnly24},
}};

std::string fmt_asset_format_debug(const AssetFormat& format) {
  if (format.kind != AssetKind::TextStructured) return std::string(kind_name(format.kind));
  return "TextStructured { comment_prefix: " + debug_quote(format.comment_prefix) +
         ", comment_suffix: " + debug_quote(format.comment_suffix) + " }";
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
  return "operation not implemented for format " + f;
}

std::string fmt_format_error(const FormatError& error) { return error.display(); }

std::string normalize_mime_type(std::string_view mime) {
  const std::size_t semi = mime.find(';');
  if (semi != std::string_view::npos) mime = mime.substr(0, semi);
  std::string out(trim_unicode_whitespace(mime));
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const auto& a : kAliases)
    if (out == a.from) return std::string(a.to);
  return out;
}

std::optional<AssetFormat> format_for_mime(std::string_view mime) {
  const std::string n = normalize_mime_type(mime);
  for (const auto& row : kMimeFormats)
    if (row.mime == n) return row.format;
  return std::nullopt;
}

namespace {
const ConformanceScopeRow* scope_row(std::string_view normalized) {
  for (const auto& row : CONFORMANCE_SCOPE)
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
  if (row != nullptr && row_lists(*row, kSpecVersion24) && format_for_mime(n)) return n;
  return make_err(ModuleError{ModuleErrorKind::UnsupportedMime, bounded_quote(n)});
}

bool mime_in_conformance_scope(EngineProfile profile, std::string_view mime) {
  const std::string n = normalize_mime_type(mime);
  const ConformanceScopeRow* row = scope_row(n);
  if ((profile & 0x1u) != 0) return row != nullptr;
  const auto v = static_cast<std::uint8_t>(profile_target_version_index(profile));
  bool any_lists = false;
  for (const auto& r : CONFORMANCE_SCOPE) any_lists = any_lists || row_lists(r, v);
  if (!any_lists) return row != nullptr;
  return row != nullptr && row_lists(*row, v);
}

std::vector<std::string_view> scope_mimes_for_version(std::uint8_t version_index) {
  std::vector<std::string_view> out;
  for (const auto& row : CONFORMANCE_SCOPE)
    if (row_lists(row, version_index)) out.push_back(row.mime);
  return out;
}

std::vector<std::string_view> supported_formats() {
  std::vector<std::string_view> out = scope_mimes_for_version(kSpecVersion24);
  std::erase_if(out, [](std::string_view m) { return !format_for_mime(m).has_value(); });
  std::stable_sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string supported_formats_json() {
  Json arr = Json::array();
  for (auto m : supported_formats()) arr.push_back(std::string(m));
  return arr.dump();
}

}  // namespace quillmar::formats

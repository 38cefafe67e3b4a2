// Asset format kinds, the MIME layer and the dispatch to each container's handler.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/byte_reader.hpp"
#include "common/module_error.hpp"
#include "common/result.hpp"
#include "common/status.hpp"
#include "jumbf/jumbf.hpp"

namespace quillmar::formats {

// The containers, one row each, in kind order: the enumerator value is the
// kind's index, and each row names the descriptor its format file defines
// (`k<Name>Container`, formats/container.hpp). A new row goes last, above the
// closing comment, so that adding one is one line.
#define QM_FORMATS_CONTAINERS(X) \
  X(Jpeg)                        \
  X(Png)                         \
  X(Bmff)                        \
  X(Riff)                        \
  X(Tiff)                        \
  X(Gif)                         \
  X(Svg)                         \
  X(Pdf)                         \
  X(Zip)                         \
  X(Id3)                         \
  X(Flac)                        \
  X(Ogg)                         \
  X(Font)                        \
  X(Jxl)                         \
  X(TextUnstructured)            \
  X(TextStructured)              \
  X(TextHtml)                    \
  X(C2paStore)                   \
  /* the last row is above */

// The published tables, one registration a row, in their published order: a
// row's place is its place in the table. A container registers each MIME type
// of the conformance scope, with the versions that list it, and each file
// extension, with the MIME type it stands for; a new row goes last, above the
// closing comment. A type without a scope row is out of the scope.
#define QM_FORMATS_SCOPE(X)                                                                   \
  X(Pdf, "application/pdf", Both)                                                             \
  X(Bmff, "audio/mp4", Both)                                                                  \
  X(Id3, "audio/mpeg", Both)                                                                  \
  X(Riff, "audio/wav", Both)                                                                  \
  X(Bmff, "image/avif", Both)                                                                 \
  X(Gif, "image/gif", Both)                                                                   \
  X(Bmff, "image/heic", Both)                                                                 \
  X(Bmff, "image/heif", Both)                                                                 \
  X(Bmff, "image/heic-sequence", Only24)                                                      \
  X(Bmff, "image/heif-sequence", Only24)                                                      \
  X(Jpeg, "image/jpeg", Both)                                                                 \
  X(Jxl, "image/jxl", Both)                                                                   \
  X(Png, "image/png", Both)                                                                   \
  X(Svg, "image/svg+xml", Both)                                                               \
  X(Tiff, "image/tiff", Both)                                                                 \
  X(Riff, "image/webp", Both)                                                                 \
  X(Tiff, "image/x-adobe-dng", Both)                                                          \
  X(Bmff, "video/mp4", Both)                                                                  \
  X(Bmff, "video/quicktime", Both)                                                            \
  X(Riff, "video/x-msvideo", Both)                                                            \
  X(Flac, "audio/flac", Only24)                                                               \
  X(Ogg, "audio/ogg", Only24)                                                                 \
  X(Bmff, "video/x-m4v", Only24)                                                              \
  X(Bmff, "application/mp4", Only24)                                                          \
  X(TextUnstructured, "text/plain", Only24)                                                   \
  X(TextUnstructured, "text/csv", Only24)                                                     \
  X(TextUnstructured, "text/tab-separated-values", Only24)                                    \
  X(TextHtml, "text/html", Only24)                                                            \
  X(TextStructured, "text/markdown", Only24)                                                  \
  X(TextStructured, "text/xml", Only24)                                                       \
  X(TextStructured, "application/xml", Only24)                                                \
  X(TextStructured, "application/xhtml+xml", Only24)                                          \
  X(TextUnstructured, "application/json", Only24)                                             \
  X(TextStructured, "application/yaml", Only24)                                               \
  X(TextStructured, "application/toml", Only24)                                               \
  X(TextStructured, "text/css", Only24)                                                       \
  X(TextStructured, "application/javascript", Only24)                                         \
  X(TextStructured, "text/x-python", Only24)                                                  \
  X(Zip, "application/epub+zip", Only24)                                                      \
  X(Zip, "application/vnd.openxmlformats-officedocument.wordprocessingml.document", Only24)   \
  X(Zip, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", Only24)         \
  X(Zip, "application/vnd.openxmlformats-officedocument.presentationml.presentation", Only24) \
  X(Zip, "application/vnd.openxmlformats-officedocument.wordprocessingml.template", Only24)   \
  X(Zip, "application/vnd.ms-word.document.macroenabled.12", Only24)                          \
  X(Zip, "application/vnd.ms-word.template.macroenabled.12", Only24)                          \
  X(Zip, "application/vnd.openxmlformats-officedocument.spreadsheetml.template", Only24)      \
  X(Zip, "application/vnd.ms-excel.sheet.macroenabled.12", Only24)                            \
  X(Zip, "application/vnd.ms-excel.template.macroenabled.12", Only24)                         \
  X(Zip, "application/vnd.ms-excel.sheet.binary.macroenabled.12", Only24)                     \
  X(Zip, "application/vnd.openxmlformats-officedocument.presentationml.template", Only24)     \
  X(Zip, "application/vnd.openxmlformats-officedocument.presentationml.slideshow", Only24)    \
  X(Zip, "application/vnd.ms-powerpoint.presentation.macroenabled.12", Only24)                \
  X(Zip, "application/vnd.ms-powerpoint.template.macroenabled.12", Only24)                    \
  X(Zip, "application/vnd.ms-powerpoint.slideshow.macroenabled.12", Only24)                   \
  X(Zip, "application/vnd.ms-visio.drawing", Only24)                                          \
  X(Zip, "application/vnd.ms-visio.drawing.macroenabled.12", Only24)                          \
  X(Zip, "application/vnd.ms-visio.stencil", Only24)                                          \
  X(Zip, "application/vnd.ms-visio.stencil.macroenabled.12", Only24)                          \
  X(Zip, "application/vnd.ms-visio.template", Only24)                                         \
  X(Zip, "application/vnd.ms-visio.template.macroenabled.12", Only24)                         \
  X(Zip, "application/vnd.oasis.opendocument.text", Only24)                                   \
  X(Zip, "application/vnd.oasis.opendocument.spreadsheet", Only24)                            \
  X(Zip, "application/vnd.oasis.opendocument.presentation", Only24)                           \
  X(Zip, "application/vnd.oasis.opendocument.graphics", Only24)                               \
  X(Zip, "application/oxps", Only24)                                                          \
  X(Zip, "application/vnd.ms-xpsdocument", Only24)                                            \
  X(Font, "font/otf", Only24)                                                                 \
  X(Font, "font/ttf", Only24)                                                                 \
  X(Font, "font/sfnt", Only24)                                                                \
  X(Font, "application/font-sfnt", Only24)                                                    \
  X(Font, "application/x-font-ttf", Only24)                                                   \
  X(Zip, "application/zip", Only24)                                                           \
  X(Zip, "application/vnd.oasis.opendocument.text-template", Only24)                          \
  X(Zip, "application/vnd.oasis.opendocument.spreadsheet-template", Only24)                   \
  X(Zip, "application/vnd.oasis.opendocument.presentation-template", Only24)                  \
  X(Zip, "application/vnd.oasis.opendocument.graphics-template", Only24)                      \
  /* the last row is above */

#define QM_FORMATS_EXTENSIONS(X)                                                              \
  X(Jpeg, "jpg", "image/jpeg")                                                                \
  X(Jpeg, "jpeg", "image/jpeg")                                                               \
  X(Png, "png", "image/png")                                                                  \
  X(Riff, "webp", "image/webp")                                                               \
  X(Gif, "gif", "image/gif")                                                                  \
  X(Tiff, "tif", "image/tiff")                                                                \
  X(Tiff, "tiff", "image/tiff")                                                               \
  X(Tiff, "dng", "image/x-adobe-dng")                                                         \
  X(Bmff, "heic", "image/heic")                                                               \
  X(Bmff, "heics", "image/heic-sequence")                                                     \
  X(Bmff, "heif", "image/heif")                                                               \
  X(Bmff, "heifs", "image/heif-sequence")                                                     \
  X(Bmff, "avif", "image/avif")                                                               \
  X(Jxl, "jxl", "image/jxl")                                                                  \
  X(Svg, "svg", "image/svg+xml")                                                              \
  X(Bmff, "mp4", "video/mp4")                                                                 \
  X(Bmff, "m4v", "video/mp4")                                                                 \
  X(Bmff, "mov", "video/quicktime")                                                           \
  X(Riff, "avi", "video/x-msvideo")                                                           \
  X(Riff, "wav", "audio/wav")                                                                 \
  X(Id3, "mp3", "audio/mpeg")                                                                 \
  X(Bmff, "m4a", "audio/mp4")                                                                 \
  X(Bmff, "aac", "audio/aac")                                                                 \
  X(Flac, "flac", "audio/flac")                                                               \
  X(Ogg, "ogg", "audio/ogg")                                                                  \
  X(Ogg, "oga", "audio/ogg")                                                                  \
  X(Pdf, "pdf", "application/pdf")                                                            \
  X(Zip, "epub", "application/epub+zip")                                                      \
  X(Zip, "docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document")   \
  X(Zip, "xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet")         \
  X(Zip, "pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation") \
  X(Zip, "dotx", "application/vnd.openxmlformats-officedocument.wordprocessingml.template")   \
  X(Zip, "docm", "application/vnd.ms-word.document.macroenabled.12")                          \
  X(Zip, "dotm", "application/vnd.ms-word.template.macroenabled.12")                          \
  X(Zip, "xltx", "application/vnd.openxmlformats-officedocument.spreadsheetml.template")      \
  X(Zip, "xlsm", "application/vnd.ms-excel.sheet.macroenabled.12")                            \
  X(Zip, "xltm", "application/vnd.ms-excel.template.macroenabled.12")                         \
  X(Zip, "xlsb", "application/vnd.ms-excel.sheet.binary.macroenabled.12")                     \
  X(Zip, "ppsx", "application/vnd.openxmlformats-officedocument.presentationml.slideshow")    \
  X(Zip, "potx", "application/vnd.openxmlformats-officedocument.presentationml.template")     \
  X(Zip, "pptm", "application/vnd.ms-powerpoint.presentation.macroenabled.12")                \
  X(Zip, "ppsm", "application/vnd.ms-powerpoint.slideshow.macroenabled.12")                   \
  X(Zip, "potm", "application/vnd.ms-powerpoint.template.macroenabled.12")                    \
  X(Zip, "vsdx", "application/vnd.ms-visio.drawing")                                          \
  X(Zip, "vsdm", "application/vnd.ms-visio.drawing.macroenabled.12")                          \
  X(Zip, "vssx", "application/vnd.ms-visio.stencil")                                          \
  X(Zip, "vssm", "application/vnd.ms-visio.stencil.macroenabled.12")                          \
  X(Zip, "vstx", "application/vnd.ms-visio.template")                                         \
  X(Zip, "vstm", "application/vnd.ms-visio.template.macroenabled.12")                         \
  X(Zip, "oxps", "application/oxps")                                                          \
  X(Zip, "xps", "application/vnd.ms-xpsdocument")                                             \
  X(Zip, "odt", "application/vnd.oasis.opendocument.text")                                    \
  X(Zip, "ods", "application/vnd.oasis.opendocument.spreadsheet")                             \
  X(Zip, "odp", "application/vnd.oasis.opendocument.presentation")                            \
  X(Zip, "odg", "application/vnd.oasis.opendocument.graphics")                                \
  X(Font, "ttf", "font/ttf")                                                                  \
  X(Font, "otf", "font/otf")                                                                  \
  X(Font, "sfnt", "font/sfnt")                                                                \
  X(TextUnstructured, "txt", "text/plain")                                                    \
  X(TextUnstructured, "tsv", "text/tab-separated-values")                                     \
  X(TextUnstructured, "csv", "text/csv")                                                      \
  X(TextStructured, "md", "text/markdown")                                                    \
  X(TextStructured, "markdown", "text/markdown")                                              \
  X(TextHtml, "html", "text/html")                                                            \
  X(TextHtml, "htm", "text/html")                                                             \
  X(TextStructured, "xhtml", "application/xhtml+xml")                                         \
  X(TextStructured, "xml", "application/xml")                                                 \
  X(TextStructured, "css", "text/css")                                                        \
  X(TextStructured, "js", "application/javascript")                                           \
  X(TextStructured, "mjs", "application/javascript")                                          \
  X(TextUnstructured, "json", "application/json")                                             \
  X(TextStructured, "yaml", "application/yaml")                                               \
  X(TextStructured, "yml", "application/yaml")                                                \
  X(TextStructured, "toml", "application/toml")                                               \
  X(TextStructured, "py", "text/x-python")                                                    \
  X(Zip, "zip", "application/zip")                                                            \
  X(Zip, "ott", "application/vnd.oasis.opendocument.text-template")                           \
  X(Zip, "ots", "application/vnd.oasis.opendocument.spreadsheet-template")                    \
  X(Zip, "otp", "application/vnd.oasis.opendocument.presentation-template")                   \
  X(Zip, "otg", "application/vnd.oasis.opendocument.graphics-template")                       \
  X(C2paStore, "c2pa", "application/c2pa")                                                    \
  /* the last row is above */

enum class AssetKind : std::uint8_t {
#define QM_FORMATS_ENUMERATOR(name) name,
  QM_FORMATS_CONTAINERS(QM_FORMATS_ENUMERATOR)
#undef QM_FORMATS_ENUMERATOR
};

inline constexpr std::size_t kAssetKindCount = 0
#define QM_FORMATS_COUNT(name) +1
    QM_FORMATS_CONTAINERS(QM_FORMATS_COUNT)
#undef QM_FORMATS_COUNT
    ;

// A container kind; TextStructured also carries its comment syntax (static texts).
struct AssetFormat {
  AssetKind kind = AssetKind::Jpeg;
  std::string_view comment_prefix{};
  std::string_view comment_suffix{};

  constexpr AssetFormat() = default;
  constexpr AssetFormat(AssetKind k) : kind(k) {}  // NOLINT: a kind is a format
  constexpr AssetFormat(AssetKind k, std::string_view prefix, std::string_view suffix)
      : kind(k), comment_prefix(prefix), comment_suffix(suffix) {}

  static constexpr AssetFormat text_structured(std::string_view prefix, std::string_view suffix) {
    return AssetFormat(AssetKind::TextStructured, prefix, suffix);
  }

  constexpr std::uint8_t index() const { return static_cast<std::uint8_t>(kind); }
  constexpr bool is(AssetKind k) const { return kind == k; }

  // Same kind and, for structured text, the same comment texts.
  constexpr bool operator==(const AssetFormat& o) const {
    if (kind != o.kind) return false;
    if (kind != AssetKind::TextStructured) return true;
    return comment_prefix == o.comment_prefix && comment_suffix == o.comment_suffix;
  }

#define QM_FORMATS_MEMBER(name) static const AssetFormat name;
  QM_FORMATS_CONTAINERS(QM_FORMATS_MEMBER)
#undef QM_FORMATS_MEMBER
};

// AssetFormat::TextStructured has no comment syntax; each structured text type names its own (text.cpp).
#define QM_FORMATS_CONSTANT(name) inline constexpr AssetFormat AssetFormat::name{AssetKind::name};
QM_FORMATS_CONTAINERS(QM_FORMATS_CONSTANT)
#undef QM_FORMATS_CONSTANT

// "Jpeg", "TextHtml", or `TextStructured { comment_prefix: "#", comment_suffix: "" }`.
std::string fmt_asset_format_debug(const AssetFormat& format);

enum class FormatErrorKind : std::uint8_t {
  NotImplemented,
  InvalidAsset,
  UnexpectedEof,
  ManifestTooLarge,
  UnsupportedVariant,
};

struct FormatError {
  FormatErrorKind kind = FormatErrorKind::NotImplemented;
  AssetFormat format{};
  std::string_view message{};  // InvalidAsset and UnsupportedVariant: a static text
  std::uint64_t limit = 0;     // ManifestTooLarge
  std::uint64_t size = 0;      // ManifestTooLarge

  static FormatError not_implemented(AssetFormat f) { return {FormatErrorKind::NotImplemented, f, {}, 0, 0}; }
  static FormatError invalid_asset(AssetFormat f, std::string_view msg) {
    return {FormatErrorKind::InvalidAsset, f, msg, 0, 0};
  }
  static FormatError unexpected_eof(AssetFormat f) { return {FormatErrorKind::UnexpectedEof, f, {}, 0, 0}; }
  static FormatError manifest_too_large(AssetFormat f, std::uint64_t limit, std::uint64_t size) {
    return {FormatErrorKind::ManifestTooLarge, f, {}, limit, size};
  }
  static FormatError unsupported_variant(AssetFormat f, std::string_view msg) {
    return {FormatErrorKind::UnsupportedVariant, f, msg, 0, 0};
  }

  std::string display() const;
  // The bytes ended where the reader needed more: the asset was cut short.
  bool truncated() const { return kind == FormatErrorKind::UnexpectedEof; }
  bool operator==(const FormatError& o) const {
    return kind == o.kind && format == o.format && message == o.message && limit == o.limit && size == o.size;
  }
};

// Bytes of the asset that carry the embedded manifest store.
struct CarrierRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool operator==(const CarrierRange&) const = default;
};

// One named element of a container's box map; spans are (start, end), end exclusive.
struct BoxMapEntry {
  std::string name;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;

  static BoxMapEntry single(std::string name, std::uint64_t start, std::uint64_t end) {
    return BoxMapEntry{std::move(name), {{start, end}}};
  }
  bool operator==(const BoxMapEntry&) const = default;
};

// The first entries of a box map, and how many entries it has in all.
struct BoxMapPrefix {
  std::vector<BoxMapEntry> entries;
  std::uint64_t total = 0;
};

inline constexpr std::string_view kDeclaredInXmp = "xmp.dcterms:provenance";
inline constexpr std::string_view kDeclaredInFont = "font.C2PA.activeManifestUri";
inline constexpr std::string_view kDeclaredInHtmlLink = "html.link.href";

struct RemoteManifestRef {
  std::string uri;
  std::string_view declared_in;  // kDeclaredInXmp, kDeclaredInFont or kDeclaredInHtmlLink
  bool operator==(const RemoteManifestRef&) const = default;
};

using jumbf::kMaxManifestStoreBytes;

struct ConformanceScopeRow {
  std::string_view mime;
  std::span<const std::uint8_t> versions;
};

// The conformance scope in its published order, as the containers register it (QM_FORMATS_SCOPE).
std::span<const ConformanceScopeRow> conformance_scope();

// ---- MIME layer ----

std::string normalize_mime_type(std::string_view mime);
// Trimmed and in lower case, with no parameter dropped and no alias followed.
std::string mime_as_written(std::string_view mime);
std::optional<AssetFormat> format_for_mime(std::string_view mime);
// The normalised text, or unsupported_mime carrying it.
Result<std::string, ModuleError> resolve_supported_mime(std::string_view mime);
// The same, and also the type of a bare manifest store, which lies outside the
// conformance scope: an asset that is its own store is verified as a store.
Result<std::string, ModuleError> resolve_supported_or_store_mime(std::string_view mime);
bool mime_in_conformance_scope(EngineProfile profile, std::string_view mime);
std::vector<std::string_view> scope_mimes_for_version(std::uint8_t version_index);
// What formats_json lists: the 2.4 scope types that map to a format, sorted, no duplicates.
std::vector<std::string_view> supported_formats();
std::string supported_formats_json();

// What the registry knows of a MIME type as a caller wrote it.
struct MimeFacts {
  std::string normalized;         // as normalize_mime_type gives it, aliases followed
  std::string family;             // its container's family, else `normalized`
  std::string_view display = {};  // how a person names the type as written (no alias followed); empty: none
};
MimeFacts mime_facts(std::string_view mime);
// The type among supported_formats() that the asset's leading bytes name, or none.
std::optional<std::string_view> sniff_mime(Bytes asset);

// ---- dispatch ----

class AssetState;  // formats/container.hpp

// `state`: the verification's, borrowed (null: none is open).
Result<std::optional<std::vector<std::uint8_t>>, FormatError> extract_manifest_for_format(
    AssetFormat format, Bytes asset, const AssetState* state = nullptr);

// The store, and why an update store could not be merged into it (the store
// is then the update store alone).
struct StoreExtraction {
  std::optional<std::vector<std::uint8_t>> store;
  std::optional<std::string> merge_error;
  // The manifest stores the asset holds. Two or more make every one invalid,
  // so none is read and `store` stays empty.
  std::size_t stores = 0;
};
// The extraction the store driver reads: the store and what the container tells about it.
Result<StoreExtraction, FormatError> extract_store_for_format(AssetFormat format, Bytes asset,
                                                              const AssetState* state = nullptr);
// The C2PA manifest stores the asset holds where its container keeps them,
// counted as far as the container can be read (its extraction reports what
// cannot). A store that one container carries in several pieces is one.
std::size_t count_manifest_stores_for_format(AssetFormat format, Bytes asset, const AssetState* state = nullptr);
Result<std::vector<CarrierRange>, FormatError> carrier_ranges_for_format(AssetFormat format, Bytes asset,
                                                                         const AssetState* state = nullptr);
// The whole box map; none when the container has no box map.
Result<std::optional<std::vector<BoxMapEntry>>, FormatError> box_map_for_format(AssetFormat format, Bytes asset);
// Its first `limit` entries and the count of all.
Result<std::optional<BoxMapPrefix>, FormatError> box_map_prefix_for_format(AssetFormat format, Bytes asset,
                                                                           std::size_t limit);
Result<std::optional<RemoteManifestRef>, FormatError> remote_manifest_uri_for_format(
    AssetFormat format, Bytes asset, const AssetState* state = nullptr);
// A placement problem of the carrier under the strict rules, or nothing.
Result<std::optional<std::string_view>, FormatError> placement_problem_for_format(AssetFormat format, Bytes asset);

// Every variation-selector manifest wrapper of an unstructured text, in text order.
Result<std::vector<CarrierRange>, FormatError> text_wrapper_ranges(Bytes asset);

}  // namespace quillmar::formats

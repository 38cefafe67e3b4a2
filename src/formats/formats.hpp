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

constexpr bool asset_format_eq(const AssetFormat& a, const AssetFormat& b) { return a == b; }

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
  bool operator==(const FormatError& o) const {
    return kind == o.kind && format == o.format && message == o.message && limit == o.limit && size == o.size;
  }
};

std::string fmt_format_error(const FormatError& error);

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

struct RemoteManifestRef {
  std::string uri;
  std::string_view declared_in;  // kDeclaredInXmp or kDeclaredInFont
  bool operator==(const RemoteManifestRef&) const = default;
};

// No extracted manifest store may be longer than this; exactly this is accepted.
inline constexpr std::uint64_t kMaxManifestStoreBytes = 67'108'864;

// Spec-version indices of the scope table and the profile word (names in kSpecVersionNames).
inline constexpr std::uint8_t kSpecVersion22 = 3;
inline constexpr std::uint8_t kSpecVersion24 = 5;

struct ConformanceScopeRow {
  std::string_view mime;
  std::span<const std::uint8_t> versions;
};

// The conformance scope in its published order, gathered from the descriptors.
std::span<const ConformanceScopeRow> conformance_scope();

// ---- MIME layer ----

std::string normalize_mime_type(std::string_view mime);
// Trimmed and in lower case, with no parameter dropped and no alias followed.
std::string mime_as_written(std::string_view mime);
std::optional<AssetFormat> format_for_mime(std::string_view mime);
// The normalised text, or unsupported_mime carrying it.
Result<std::string, ModuleError> resolve_supported_mime(std::string_view mime);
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
Result<std::optional<RemoteManifestRef>, FormatError> remote_manifest_uri_for_format(AssetFormat format,
                                                                                    Bytes asset);
// A placement problem of the carrier under the strict rules, or nothing.
Result<std::optional<std::string_view>, FormatError> placement_problem_for_format(AssetFormat format, Bytes asset);

// Every variation-selector manifest wrapper of an unstructured text, in text order.
Result<std::vector<CarrierRange>, FormatError> text_wrapper_ranges(Bytes asset);

}  // namespace quillmar::formats

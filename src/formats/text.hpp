// Manifest stores embedded in text: the variation-selector wrapper of plain text,
// the delimited block of structured text and the HTML script/link carriers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "formats/formats.hpp"

namespace quillmar::formats {

// The three text kinds in the order callers number them.
enum class TextKind : std::uint8_t { Unstructured = 0, Structured = 1, Html = 2 };

// The text kind of a format, or none for a binary container.
std::optional<TextKind> text_kind_of(const AssetFormat& format);

inline constexpr std::string_view kTextNotUtf8 = "text asset is not valid UTF-8";

inline constexpr std::string_view kTextWrapperMagic{"C2PATXT\0", 8};
inline constexpr std::size_t kTextWrapperHeaderBytes = 13;
inline constexpr std::uint8_t kTextWrapperVersion = 1;
// A wrapper declaring more manifest bytes than this is no wrapper.
inline constexpr std::uint64_t kMaxTextWrapperManifestBytes = 67'108'864;

inline constexpr std::string_view kStructuredBeginMarker = "-----BEGIN C2PA MANIFEST-----";
inline constexpr std::string_view kStructuredEndMarker = "-----END C2PA MANIFEST-----";
inline constexpr std::string_view kC2paDataUriPrefix = "data:application/c2pa;base64,";

// One wrapper of a text; every value is a byte offset or length in the text.
struct TextWrapperSpan {
  std::uint64_t start = 0;           // the U+FEFF
  std::uint64_t length = 0;          // through the last selector of the wrapper, fill included
  std::uint64_t payload_start = 0;   // the first selector of a manifest byte
  std::uint64_t payload_length = 0;  // declared manifest length
  bool operator==(const TextWrapperSpan&) const = default;
};

// The byte one variation selector at `pos` encodes, with its UTF-8 width.
struct SelectorByte {
  std::uint8_t value = 0;
  std::uint8_t width = 0;
};
std::optional<SelectorByte> decode_variation_selector(std::string_view text, std::size_t pos);

// Decodes the whole selector run starting at `pos`; `end` is where the run stops.
struct SelectorRun {
  std::vector<std::uint8_t> bytes;
  std::size_t end = 0;
};
SelectorRun collect_selector_run(std::string_view text, std::size_t pos);

std::vector<TextWrapperSpan> scan_text_wrappers(std::string_view text);
// The declared manifest bytes of a span found in the same text.
std::vector<std::uint8_t> decode_wrapper_payload(std::string_view text, const TextWrapperSpan& span);

enum class StructuredCarrierError : std::uint8_t { NoBlock, MultipleBlocks, EmptyBlock };

struct StructuredCarrier {
  std::string reference;                              // the block's trimmed content
  std::optional<std::vector<std::uint8_t>> manifest;  // a decoded data URI
};

Result<StructuredCarrier, StructuredCarrierError> find_structured_carrier(std::string_view text);

// Start offset and length from the first `open` through the first `close` after it.
std::optional<std::pair<std::uint64_t, std::uint64_t>> find_delimited_span(std::string_view text,
                                                                            std::string_view open,
                                                                            std::string_view close);

// Comment prefix and suffix of the structured text types; an empty suffix runs to the line end.
std::optional<std::pair<std::string_view, std::string_view>> comment_syntax_for_mime(std::string_view mime);

enum class HtmlCarrierKind : std::uint8_t { NoCarrier, MultipleCarriers, Script, Link };

struct HtmlCarrier {
  HtmlCarrierKind kind = HtmlCarrierKind::NoCarrier;
  std::optional<std::vector<std::uint8_t>> manifest;  // Script: the decoded content
  std::optional<std::string> href;                    // Link
};

// A text whose markup would cost the parser more than linear time is refused, its steps counted as it reads.
inline constexpr std::string_view kHtmlTooMuchMarkup = "HTML holds more markup than the verifier reads";
inline constexpr std::string_view kHtmlScriptHoldsElements = "HTML manifest script holds elements";

// The closed script elements of type application/c2pa and the link elements whose relations include
// c2pa-manifest, as an HTML parser builds them. A refused text has none; the descriptor's reading fails.
HtmlCarrier find_html_manifest_carriers(std::string_view html);
// Start offset and length of the first closed script element of type application/c2pa, end tag included.
std::optional<std::pair<std::uint64_t, std::uint64_t>> html_script_span(std::string_view html);
// The script elements of type application/c2pa that hold a manifest store, closed or running to the end of
// the text, together with those a plain text search for the type finds.
std::size_t html_count_stores(std::string_view html);
// The store of the one carrier, and the range of the first closed script, or why the text cannot be read.
Result<std::optional<std::vector<std::uint8_t>>, FormatError> html_extract_manifest(std::string_view html);
Result<std::vector<CarrierRange>, FormatError> html_carrier_ranges(std::string_view html);

Result<std::optional<std::vector<std::uint8_t>>, FormatError> text_extract_manifest(TextKind kind, Bytes asset);
// Zero or one range.
Result<std::vector<CarrierRange>, FormatError> text_carrier_ranges(TextKind kind, Bytes asset);
// The wrappers, the delimited block or the script elements that hold a manifest store.
std::size_t text_count_stores(TextKind kind, Bytes asset);

}  // namespace quillmar::formats

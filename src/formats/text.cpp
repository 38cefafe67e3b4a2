/*
 * Finds C2PA manifest stores in UTF-8 text and tells what they hold, which bytes they cover and
 * how many there are. The entry points check the encoding first and then switch on the text kind:
 * plain text goes through scan_text_wrappers, structured text through a search for its markers,
 * and HTML on to the html_ functions. The wrapper scan yields offsets only; payloads are decoded
 * later, so a span belongs with the text it was found in. The two descriptors at the end share one
 * set of adapters, which take the kind from the format at call time.
 */
#include "formats/text.hpp"
#include "formats/container.hpp"

#include <algorithm>
#include <array>

#include "cbor/utf8.hpp"
#include "common/base64.hpp"
#include "formats/util.hpp"

namespace quillmar::formats {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Magic and version right, and the declared length within the verifier's bound.
std::optional<std::uint64_t> wrapper_header_length(const std::array<std::uint8_t, kTextWrapperHeaderBytes>& h) {
  ByteReader r{Bytes(h)};
  std::uint8_t version = 0;
  std::uint32_t len = 0;
  // The 13 bytes are eight of magic, one of version and four of big-endian length. The order of
  // the tests matters, as skip and each read move the reader on. Length bytes 00 00 01 02 give
  // 258.
  if (!r.starts_with(as_bytes(kTextWrapperMagic)) || !r.skip(kTextWrapperMagic.size()) || !r.read_u8(version) ||
      !r.read_u32be(len))
    return std::nullopt;
  if (version != kTextWrapperVersion || len > kMaxTextWrapperManifestBytes) return std::nullopt;
  return len;
}

// Returns 0, 1 or 2, where 2 stands for two or more. `first` is written only on a match, so a
// caller must look at the count before using it.
std::size_t count_occurrences(std::string_view text, std::string_view what, std::size_t& first) {
  std::size_t n = 0;
  for (std::size_t p = text.find(what); p != std::string_view::npos; p = text.find(what, p + what.size())) {
    if (n++ == 0) first = p;
    if (n >= 2) break;  // only 0, 1 or "several" matter
  }
  return n;
}

FormatError not_utf8(TextKind kind) {
  switch (kind) {
    case TextKind::Unstructured: return FormatError::invalid_asset(AssetFormat::TextUnstructured, kTextNotUtf8);
    case TextKind::Structured:
      return FormatError::invalid_asset(AssetFormat(AssetKind::TextStructured), kTextNotUtf8);
    case TextKind::Html: break;
  }
  return FormatError::invalid_asset(AssetFormat::TextHtml, kTextNotUtf8);
}

std::optional<std::vector<std::uint8_t>> decode_standard_base64(std::string_view text) {
  return base64::decode(text);
}

}  // namespace

// The adapters below dereference this result without a test, so they may only be handed formats of
// the three text kinds.
std::optional<TextKind> text_kind_of(const AssetFormat& format) {
  switch (format.kind) {
    case AssetKind::TextUnstructured: return TextKind::Unstructured;
    case AssetKind::TextStructured: return TextKind::Structured;
    case AssetKind::TextHtml: return TextKind::Html;
    default: return std::nullopt;
  }
}

// Bytes 0 to 15 take three UTF-8 bytes and 16 to 255 take four. Anything else at `pos`, the end of
// the text included, gives nothing, which is what ends the loops over a run.
std::optional<SelectorByte> decode_variation_selector(std::string_view t, std::size_t pos) {
  ByteReader r(as_bytes(t));
  std::uint8_t b0 = 0, b1 = 0, b2 = 0, b3 = 0;
  if (!r.seek(pos) || !r.read_u8(b0)) return std::nullopt;
  // U+FE00..U+FE0F: EF B8 80..8F
  if (b0 == 0xEF) {
    // U+FEFF also starts with EF, but its second byte is BB, so it ends a run and a wrapper
    // directly behind another is found on its own.
    if (!r.read_u8(b1) || !r.read_u8(b2) || b1 != 0xB8 || b2 < 0x80 || b2 > 0x8F) return std::nullopt;
    return SelectorByte{static_cast<std::uint8_t>(b2 - 0x80), 3};
  }
  // U+E0100..U+E01EF: F3 A0 84 80 .. F3 A0 87 AF
  if (b0 == 0xF3) {
    if (!r.read_u8(b1) || !r.read_u8(b2) || !r.read_u8(b3) || b1 != 0xA0 || b2 < 0x84 || b2 > 0x87 || b3 < 0x80 ||
        b3 > 0xBF)
      return std::nullopt;
    // The last byte gives six bits and the one before it two. F3 A0 85 81 gives (1 << 6) | 1 = 65,
    // so the selector stands for byte 81.
    const unsigned offset = (unsigned(b2 - 0x84) << 6) | unsigned(b3 - 0x80);
    // The byte pattern allows offsets up to 0xFF, but the selectors stop at 0xEF, which is byte
    // 255. Offset 0xF0 plus 16 would wrap to 0 in the cast.
    if (offset > 0xEF) return std::nullopt;
    return SelectorByte{static_cast<std::uint8_t>(offset + 16), 4};
  }
  return std::nullopt;
}

SelectorRun collect_selector_run(std::string_view text, std::size_t pos) {
  SelectorRun run;
  while (auto sel = decode_variation_selector(text, pos)) {
    run.bytes.push_back(sel->value);
    pos += sel->width;
  }
  run.end = pos;
  return run;
}

// Each U+FEFF opens a candidate, and the selectors behind it are read to the end of their run even
// when the header is bad. The next search starts after the run, so the scan decodes no selector
// twice and its work grows linearly with the text. Spans come out in text order and do not
// overlap.
std::vector<TextWrapperSpan> scan_text_wrappers(std::string_view text) {
  std::vector<TextWrapperSpan> spans;
  std::size_t p = 0;
  while (p < text.size()) {
    const std::size_t s = text.find(kBom, p);
    if (s == std::string_view::npos) break;
    std::size_t pos = s + kBom.size();
    std::array<std::uint8_t, kTextWrapperHeaderBytes> header{};
    std::uint64_t n = 0;
    std::optional<std::uint64_t> declared;  // L once the header is read and sound
    bool header_bad = false;
    std::uint64_t payload_start = 0, end = 0, limit = 0;
    bool extending = false;
    // One pass over the run: header, manifest bytes counted, then fill.
    while (auto sel = decode_variation_selector(text, pos)) {
      if (n < kTextWrapperHeaderBytes) header[n] = sel->value;
      ++n;
      pos += sel->width;
      if (header_bad) continue;
      if (n == kTextWrapperHeaderBytes) {
        declared = wrapper_header_length(header);
        if (!declared) {
          header_bad = true;
          continue;
        }
        payload_start = pos;
        // Header and manifest at four bytes per selector, plus 9, measured from the U+FEFF. For a
        // length of 0 this is 4 * 13 + 9 = 61. The mark takes 3 bytes and the header 46, which
        // leaves 12 for fill: four 00 selectors of three bytes or three FF selectors of four.
        limit = 4 * (kTextWrapperHeaderBytes + *declared) + 9;
        // An empty manifest is complete with its header. The test for the last manifest byte below
        // would miss it, as the next selector already makes n 14.
        if (*declared == 0) {
          end = pos;
          extending = true;
        }
        continue;
      }
      if (!declared) continue;
      if (n == kTextWrapperHeaderBytes + *declared) {
        end = pos;
        extending = true;
      } else if (extending && n > kTextWrapperHeaderBytes + *declared) {
        // The first byte other than 00 or FF, or the first past the limit, closes the wrapper for
        // good. Later 00 bytes are not taken back in, though the run is still consumed.
        if ((sel->value == 0x00 || sel->value == 0xFF) && pos - s <= limit)
          end = pos;
        else
          extending = false;
      }
    }
    p = pos;
    // A run that stops short gives no span: a declared length of 100 needs 113 selectors. `end`
    // has been set whenever this test passes.
    if (!declared || n < kTextWrapperHeaderBytes + *declared) continue;
    spans.push_back({s, end - s, payload_start, *declared});
  }
  return spans;
}

namespace {

// The first `count` manifest bytes of a span; nothing when the selectors run short.
std::vector<std::uint8_t> decode_payload_bytes(std::string_view text, const TextWrapperSpan& span,
                                               std::uint64_t count) {
  std::vector<std::uint8_t> out;
  if (span.payload_start > text.size()) return out;
  // Each selector takes at least three bytes, so the count is checked against the text first.
  if (count > (text.size() - span.payload_start) / 3) return out;
  out.reserve(count);
  std::size_t pos = span.payload_start;
  for (std::uint64_t i = 0; i < count; ++i) {
    auto sel = decode_variation_selector(text, pos);
    if (!sel) return {};
    out.push_back(sel->value);
    pos += sel->width;
  }
  return out;
}

}  // namespace

std::vector<std::uint8_t> decode_wrapper_payload(std::string_view text, const TextWrapperSpan& span) {
  return decode_payload_bytes(text, span, span.payload_length);
}

Result<StructuredCarrier, StructuredCarrierError> find_structured_carrier(std::string_view text) {
  std::size_t b = 0, e = 0;
  const std::size_t begins = count_occurrences(text, kStructuredBeginMarker, b);
  const std::size_t ends = count_occurrences(text, kStructuredEndMarker, e);
  if (begins == 0 || ends == 0) return make_err(StructuredCarrierError::NoBlock);
  if (begins >= 2 || ends >= 2) return make_err(StructuredCarrierError::MultipleBlocks);
  const std::size_t inner = b + kStructuredBeginMarker.size();
  // Markers back to back, or in the wrong order, give NoBlock, while markers with only whitespace
  // between them give EmptyBlock.
  if (e <= inner) return make_err(StructuredCarrierError::NoBlock);
  const std::string_view reference = trim_unicode_whitespace(text.substr(inner, e - inner));
  if (reference.empty()) return make_err(StructuredCarrierError::EmptyBlock);
  // The reference is kept whatever it holds. The manifest is set only from a data URI that
  // decodes, so a successful result can still lack one.
  StructuredCarrier out{std::string(reference), std::nullopt};
  if (reference.starts_with(kC2paDataUriPrefix))
    out.manifest = decode_standard_base64(trim_unicode_whitespace(reference.substr(kC2paDataUriPrefix.size())));
  return out;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> find_delimited_span(std::string_view text,
                                                                            std::string_view open,
                                                                            std::string_view close) {
  const std::size_t o = text.find(open);
  if (o == std::string_view::npos) return std::nullopt;
  const std::size_t c = text.find(close, o + open.size());
  if (c == std::string_view::npos) return std::nullopt;
  // The length includes both delimiters. In "a[b]c" with "[" and "]" the offsets are 1 and 3, and
  // the result is start 1, length 3 + 1 - 1 = 3.
  return std::pair<std::uint64_t, std::uint64_t>{o, c + close.size() - o};
}

std::optional<std::pair<std::string_view, std::string_view>> comment_syntax_for_mime(std::string_view mime) {
  struct Row {
    std::string_view mime, prefix, suffix;
  };
  static constexpr Row kRows[] = {
      {"text/css", "/*", "*/"},
      {"text/xml", "<!--", "-->"},
      {"text/yaml", "#", ""},
      {"text/markdown", "<!--", "-->"},
      {"text/javascript", "//", ""},
      {"application/xml", "<!--", "-->"},
      {"application/yaml", "#", ""},
      {"application/toml", "#", ""},
      {"application/x-yaml", "#", ""},
      {"application/xhtml+xml", "<!--", "-->"},
      {"application/javascript", "//", ""},
  };
  // The match is exact, so a type in capitals or with parameters finds no row.
  for (const auto& r : kRows)
    if (r.mime == mime) return std::pair{r.prefix, r.suffix};
  return std::nullopt;
}

Result<std::optional<std::vector<std::uint8_t>>, FormatError> text_extract_manifest(TextKind kind, Bytes asset) {
  using Out = std::optional<std::vector<std::uint8_t>>;
  if (!cbor::utf8_valid(asset)) return make_err(not_utf8(kind));
  const std::string_view text = as_text(asset);
  switch (kind) {
    case TextKind::Unstructured: {
      const auto spans = scan_text_wrappers(text);
      if (spans.empty()) return Out{};
      // The first wrapper in the text is the one read. A declared length of 0 gives a present but
      // empty vector, unlike a text without a wrapper.
      return Out{decode_wrapper_payload(text, spans.front())};
    }
    case TextKind::Structured: {
      auto carrier = find_structured_carrier(text);
      // No block, several blocks, an empty block and a reference that is no decodable data URI all
      // read as no manifest here, not as an error.
      if (!carrier || !carrier.value().manifest) return Out{};
      return Out{std::move(*carrier.value().manifest)};
    }
    case TextKind::Html: return html_extract_manifest(text);
  }
  return Out{};
}

Result<std::vector<CarrierRange>, FormatError> text_carrier_ranges(TextKind kind, Bytes asset) {
  if (!cbor::utf8_valid(asset)) return make_err(not_utf8(kind));
  const std::string_view text = as_text(asset);
  std::vector<CarrierRange> out;
  switch (kind) {
    case TextKind::Unstructured: {
      const auto spans = scan_text_wrappers(text);
      if (!spans.empty()) out.push_back({spans.front().start, spans.front().length});
      break;
    }
    case TextKind::Structured: {
      const auto span = find_delimited_span(text, kStructuredBeginMarker, kStructuredEndMarker);
      if (!span) break;
      // Whole lines, so a comment prefix and suffix around the markers go with the block.
      std::size_t start = span->first;
      // At start 0 the subtraction would wrap to npos, and rfind would search the whole text from
      // its end.
      const std::size_t lf_before = start == 0 ? std::string_view::npos : text.rfind('\n', start - 1);
      // With "x", a line feed and "# " ahead of the marker, the marker is at 4 and the line feed
      // at 1, so the range starts at 2, on the comment prefix.
      start = lf_before == std::string_view::npos ? 0 : lf_before + 1;
      // The line feed that ends the block's last line stays outside the range.
      std::size_t end = text.find('\n', span->first + span->second);
      if (end == std::string_view::npos) end = text.size();
      out.push_back({start, end - start});
      break;
    }
    case TextKind::Html: return html_carrier_ranges(text);
  }
  return out;
}

// Lists the wrappers one by one, where text_carrier_ranges reports just the first. Their payloads
// are not tested for a store.
Result<std::vector<CarrierRange>, FormatError> text_wrapper_ranges(Bytes asset) {
  if (!cbor::utf8_valid(asset)) return make_err(not_utf8(TextKind::Unstructured));
  std::vector<CarrierRange> out;
  for (const auto& s : scan_text_wrappers(as_text(asset))) out.push_back({s.start, s.length});
  return out;
}

std::size_t text_count_stores(TextKind kind, Bytes asset) {
  // Text that is not valid UTF-8 counts as holding no store, where extraction and ranges report an
  // error.
  if (!cbor::utf8_valid(asset)) return 0;
  const std::string_view text = as_text(asset);
  std::size_t n = 0;
  switch (kind) {
    case TextKind::Unstructured:
      // At most kManifestStorePrefixBytes of each payload are decoded, so a large wrapper is not
      // copied whole just to be counted.
      for (const auto& span : scan_text_wrappers(text))
        if (holds_manifest_store(decode_payload_bytes(
                text, span, std::min<std::uint64_t>(span.payload_length, kManifestStorePrefixBytes))))
          ++n;
      break;
    case TextKind::Structured: {
      auto carrier = find_structured_carrier(text);
      if (carrier && carrier.value().manifest && holds_manifest_store(*carrier.value().manifest)) ++n;
      break;
    }
    case TextKind::Html: n = html_count_stores(text); break;
  }
  return n;
}

namespace {

Result<std::optional<std::vector<std::uint8_t>>, FormatError> text_extract(AssetFormat format, Bytes asset,
                                                                           const AssetState*) {
  return text_extract_manifest(*text_kind_of(format), asset);
}

std::size_t text_stores(AssetFormat format, Bytes asset, const AssetState*) {
  return text_count_stores(*text_kind_of(format), asset);
}

Result<std::vector<CarrierRange>, FormatError> text_carriers(AssetFormat format, Bytes asset, const AssetState*) {
  return text_carrier_ranges(*text_kind_of(format), asset);
}

// For the MIME types that both tables list, these pairs match comment_syntax_for_mime, so a change
// to one belongs in the other.
constexpr AssetFormat kHash = AssetFormat::text_structured("#", "");
constexpr AssetFormat kSlashes = AssetFormat::text_structured("//", "");
constexpr AssetFormat kCss = AssetFormat::text_structured("/*", "*/");
constexpr AssetFormat kMarkup = AssetFormat::text_structured("<!--", "-->");

// ---- the TextUnstructured descriptor ----

constexpr ContainerMime kTextUnstructuredMimes[] = {
    {"text/plain", AssetFormat::TextUnstructured},
    {"text/csv", AssetFormat::TextUnstructured},
    {"text/tab-separated-values", AssetFormat::TextUnstructured},
    {"application/json", AssetFormat::TextUnstructured},
};

}  // namespace

// constinit has the compiler insist on constant initialization, so the descriptor is ready before
// any dynamic initializer runs.
constinit const ContainerDescriptor kTextUnstructuredContainer{
    .kind = AssetKind::TextUnstructured,
    .name = "TextUnstructured",
    .mimes = kTextUnstructuredMimes,
    .extract = text_extract,
    .carriers = text_carriers,
    .stores = text_stores,
    .checks_text_carrier = true,
    .text_embedding = true,
};

// ---- the TextStructured descriptor ----

namespace {

constexpr ContainerMime kTextStructuredMimes[] = {
    {"text/x-python", kHash},
    {"application/toml", kHash},
    {"application/yaml", kHash},
    {"application/javascript", kSlashes},
    {"text/css", kCss},
    {"text/markdown", kMarkup},
    {"text/xml", kMarkup},
    {"application/xml", kMarkup},
    {"application/xhtml+xml", kMarkup},
};

}  // namespace

constinit const ContainerDescriptor kTextStructuredContainer{
    .kind = AssetKind::TextStructured,
    .name = "TextStructured",
    .mimes = kTextStructuredMimes,
    .extract = text_extract,
    .carriers = text_carriers,
    .stores = text_stores,
    .checks_text_carrier = true,
    .text_embedding = true,
};

}  // namespace quillmar::formats

/*
 * Decides whether a text asset's embedded carrier has a fault to report before a store is read
 * from it. text_check_carrier is the entry: bytes that pass as UTF-8 go by text kind to the
 * wrapper validator or to check_structured, while HTML yields nothing. A nullopt means only that
 * there is nothing to report, which covers text without a carrier too.
 */
#include "text-carriers/validator.hpp"

#include "cbor/utf8.hpp"

namespace quillmar::text_carriers {

namespace {

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::optional<TextCarrierStatus> check_structured(std::string_view text) {
  // Text with no marker at all carries no credentials; a lone or misplaced
  // marker is a broken block.
  if (text.find(formats::kStructuredBeginMarker) == std::string_view::npos &&
      text.find(formats::kStructuredEndMarker) == std::string_view::npos)
    return std::nullopt;
  auto carrier = formats::find_structured_carrier(text);
  if (!carrier) {
    switch (carrier.error()) {
      case formats::StructuredCarrierError::NoBlock: return TextCarrierStatus::NoManifest;
      case formats::StructuredCarrierError::MultipleBlocks: return TextCarrierStatus::MultipleReferences;
      case formats::StructuredCarrierError::EmptyBlock: return TextCarrierStatus::EmptyReference;
    }
    return TextCarrierStatus::NoManifest;
  }
  // A decoded manifest means the block embeds its store. Past this point only the reference text
  // is left to judge.
  if (carrier.value().manifest) return std::nullopt;
  const std::string& ref = carrier.value().reference;
  // A data URI that did not decode is broken, not remote.
  if (ref.starts_with("data:")) return TextCarrierStatus::MalformedReference;
  if (looks_like_resolvable_uri(ref)) return TextCarrierStatus::NoResolutionPath;
  return TextCarrierStatus::MalformedReference;
}

}  // namespace

bool looks_like_resolvable_uri(std::string_view ref) {
  const std::size_t colon = ref.find(':');
  // The colon needs text on both sides, so ":x" and "http:" both fail; this also makes ref[0]
  // below a valid read.
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == ref.size()) return false;
  if (!ascii_alpha(ref[0])) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = ref[i];
    if (!ascii_alpha(c) && !ascii_digit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  // White space is refused in the whole reference, not just in the scheme checked above.
  for (char c : ref)
    if (ascii_white_space(c)) return false;
  return true;
}

std::optional<TextCarrierStatus> text_check_carrier(formats::TextKind kind, Bytes asset) {
  if (!cbor::utf8_valid(asset)) return std::nullopt;
  switch (kind) {
    case formats::TextKind::Unstructured: {
      const WrapperValidation v = validate_text_wrappers(as_text(asset));
      // Only the first issue counts. validate_text_wrappers puts MultipleWrappers ahead of the
      // candidates' own faults, so text with two or more candidates gives nullopt here.
      if (!v.issues.empty() && v.issues.front().code == WrapperIssueCode::Corrupted)
        return TextCarrierStatus::CorruptedWrapper;
      return std::nullopt;
    }
    case formats::TextKind::Structured: return check_structured(as_text(asset));
    case formats::TextKind::Html: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace quillmar::text_carriers

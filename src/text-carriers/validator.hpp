// The carrier check of text assets: is the embedded carrier sound enough to read a store from?
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/text.hpp"

namespace quillmar::text_carriers {

// In this order; the validation driver reports each under its own status code, by position.
enum class TextCarrierStatus : std::uint8_t {
  CorruptedWrapper = 0,
  NoManifest = 1,
  EmptyReference = 2,
  MalformedReference = 3,
  MultipleReferences = 4,
  NoResolutionPath = 5,
};

enum class WrapperIssueCode : std::uint8_t { Corrupted, MultipleWrappers };

struct WrapperIssue {
  std::optional<std::uint64_t> offset;
  std::string message;
  std::optional<std::string> details;
  WrapperIssueCode code = WrapperIssueCode::Corrupted;
};

struct WrapperValidation {
  bool valid = true;
  std::vector<WrapperIssue> issues;
  std::optional<std::uint8_t> version;
  std::optional<std::uint32_t> declared_length;
  std::optional<std::uint64_t> available_length;
  std::optional<std::vector<std::uint8_t>> manifest;
};

// Every wrapper candidate of the text (after NFC), each checked down to its JUMBF box header.
WrapperValidation validate_text_wrappers(std::string_view text);
// The decoded bytes of one wrapper; stops at the first problem.
WrapperValidation validate_wrapper_bytes(Bytes bytes);

// A block reference that looks like a URI someone could resolve (scheme, ':', rest; no white space).
bool looks_like_resolvable_uri(std::string_view reference);

// Only for unstructured and structured text; bytes that are not UTF-8 report nothing.
std::optional<TextCarrierStatus> text_check_carrier(formats::TextKind kind, Bytes asset);

}  // namespace quillmar::text_carriers

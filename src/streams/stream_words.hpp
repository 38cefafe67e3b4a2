// The words that name a stream's encapsulation and method: one spelling each,
// which the report writes and a caller's text is read against, ignoring
// ASCII case.
#pragma once

#include <optional>
#include <string_view>

#include "common/ascii.hpp"

namespace quillmar::streams {

enum class StreamEncapsulation { Fmp4, Cmaf };
enum class StreamMethod { VerifiableSegmentInfo, PerSegment };

constexpr std::string_view encapsulation_display(StreamEncapsulation e) {
  return e == StreamEncapsulation::Cmaf ? "CMAF" : "fMP4";
}

constexpr std::string_view stream_method_display(StreamMethod m) {
  return m == StreamMethod::PerSegment ? "per-segment" : "verifiable-segment-info";
}

constexpr std::optional<StreamEncapsulation> parse_encapsulation(std::string_view text) {
  for (const auto e : {StreamEncapsulation::Fmp4, StreamEncapsulation::Cmaf})
    if (ascii_iequals(text, encapsulation_display(e))) return e;
  return std::nullopt;
}

constexpr std::optional<StreamMethod> parse_stream_method(std::string_view text) {
  for (const auto m : {StreamMethod::VerifiableSegmentInfo, StreamMethod::PerSegment})
    if (ascii_iequals(text, stream_method_display(m))) return m;
  return std::nullopt;
}

}  // namespace quillmar::streams

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "byte_reader.hpp"

namespace quillmar::base64 {

// RFC 4648 section 4 with "=" padding.
std::string encode(Bytes data);
// The same, appended to `out`, whose room is made once.
void append(std::string& out, Bytes data);
// RFC 4648 section 5 (URL-safe), without padding.
std::string encode_url(Bytes data);

// Strict decoders: canonical padding required for the standard alphabet,
// padding optional for the URL-safe one; anything else outside the alphabet fails.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);
std::optional<std::vector<std::uint8_t>> decode_url(std::string_view text);

// What `decode` gives for the text with every space, tab, line feed, carriage
// return, form feed and vertical tab taken out, appended to `out` in one pass
// over the text. False when that decode fails (`out` past its old size is then
// unspecified).
bool decode_skipping_space(std::string_view text, std::vector<std::uint8_t>& out);

// Forgiving standard base64: white space anywhere, "=" in any group. Nothing
// when the input is not acceptable base64.
std::optional<std::vector<std::uint8_t>> decode_lenient(Bytes input);

}  // namespace quillmar::base64

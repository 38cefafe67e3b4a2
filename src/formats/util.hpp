// Small text and box helpers shared by the container handlers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/byte_reader.hpp"

namespace quillmar::formats {

// Trims characters with the Unicode White_Space property at both ends.
std::string_view trim_unicode_whitespace(std::string_view text);

bool is_valid_utf8(Bytes data);

// The NFC form of UTF-8 text (canonical composition, stable across Unicode
// versions); nothing for text that is not UTF-8.
std::optional<std::string> nfc(std::string_view text);

// Four type bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(Bytes data);

// Bytes of a store carrier that a C2PA manifest store begins: a JUMBF superbox
// whose description box names the store's UUID. Only these count as stores;
// reading the first 40 bytes is enough.
inline constexpr std::size_t kManifestStorePrefixBytes = 40;
bool holds_manifest_store(Bytes carried);

}  // namespace quillmar::formats

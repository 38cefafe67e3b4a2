// Small text and box helpers shared by the container handlers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ascii.hpp"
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
// What a store carrier's content is: a manifest store with zeros only after
// it (room a writer left), zeros only, or anything else, which would hide what
// it holds beside the store.
bool zeros_only(Bytes b);
enum class Carried : std::uint8_t { Store, Padding, Other };
struct CarriedContent {
  Carried kind = Carried::Other;
  Bytes store;  // the store's own bytes, by its size, for Store
};
CarriedContent read_carried(Bytes carried);
// What a carrier may hold for its bytes to go unhashed under a data-hash exclusion.
bool holds_store_or_padding(Bytes carried);
// What extraction takes from a carrier: the store without the zeros after it;
// nothing from zeros only; anything else whole (none, an empty store), for the store reader to judge.
std::optional<std::vector<std::uint8_t>> store_in_carrier(Bytes carried);

// Whether the bytes at `at` are `text` (the sniffers' magic numbers).
inline bool bytes_are(Bytes data, std::size_t at, std::string_view text) {
  ByteReader r(data);
  return r.skip(at) && r.starts_with(as_bytes(text));
}

// One reading of a carrier's content: where it ends in the text (readings that end at one place are one
// carrier), the text read, and whether the carrier counts as a store whatever the text says.
struct CarrierReading {
  std::size_t end = 0;
  std::string_view text;
  bool counts_anyway = false;
};
// How many carriers among `readings` hold a manifest store: one whose readings any decodes to one.
std::size_t count_stores_in_readings(std::vector<CarrierReading> readings,
                                     std::optional<std::vector<std::uint8_t>> (*decode)(std::string_view));

// What a reader's searches may pass over in all: a fixed base plus a multiple
// of the input's size, so crafted input cannot make them quadratic.
class ScanBudget {
 public:
  ScanBudget(std::uint64_t base, std::uint64_t factor, std::size_t size)
      : left_(base + factor * static_cast<std::uint64_t>(size)) {}

  // Takes n bytes; false, with the budget spent, when fewer are left.
  bool take(std::uint64_t n) {
    if (n > left_) {
      left_ = 0;
      spent_ = true;
      return false;
    }
    left_ -= n;
    return true;
  }
  bool spent() const { return spent_; }

 private:
  std::uint64_t left_;
  bool spent_ = false;
};

}  // namespace quillmar::formats

// How the decoder finds a key repeated in a map. Keys are compared as the
// items they are, not as the bytes that wrote them (RFC 8949 section 5.6.1):
// 1 and 0x18 0x01 are one key, so are a chunked text and its definite form,
// half- and double-precision 1.0, 0.0 and -0.0, and NaNs of one significand;
// an integer never equals a float, a text never a byte string, a tagged item
// never its content; maps are equal whatever the order of their entries.
// Null and undefined are one key here, as they are one value to every reader
// of the decoded tree.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "cbor/cbor.hpp"

namespace quillmar::cbor::detail {

// The identity of one item: equal for equal items. A leaf of few bytes is held
// as it is, a longer string as its SHA-256, a container as a SHA-256 over its
// kind and its parts' prints.
using KeyPrint = std::array<std::uint8_t, 33>;

// A key the decoder compares by print: an array, a map or a tag. Every other
// key is compared as the value it decoded to.
inline bool is_structured_head(std::uint8_t head) {
  const std::uint8_t major = head >> 5;
  return major == 4 || major == 5 || major == 6;
}

// The print of an integer, string, simple value or float.
KeyPrint leaf_print(const CborValue& leaf);

// The print of an array or a tag, fed the prints of its parts in order.
class SequencePrint {
 public:
  explicit SequencePrint(CborKind kind);
  void add(const KeyPrint& part);
  // `count` is the array's length or the tag's number.
  KeyPrint finish(std::uint64_t count);

 private:
  ByteVec payload_;
};

// A map's entries as prints: each entry's key print, then its value print.
using EntryPrint = std::array<std::uint8_t, 2 * std::tuple_size_v<KeyPrint>>;
// The print of a map: its entries in any order give the same print.
KeyPrint map_print(std::vector<EntryPrint>& entries);

// Whether two keys of the map that are neither arrays, maps nor tags are
// equal. Sorts above a handful of keys, so n keys cost n log n comparisons.
bool flat_keys_repeat(const CborMap& entries);

// Whether two of the prints are equal.
bool prints_repeat(const std::vector<KeyPrint>& prints);

}  // namespace quillmar::cbor::detail

// The one DER builder of the C++ tests: shortest-form lengths, so that what
// a test builds is what a strict reader must accept.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "common/digest.hpp"

namespace dertest {

using quillmar::ByteVec;

inline ByteVec cat(std::initializer_list<ByteVec> parts) {
  ByteVec out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline ByteVec cat_all(const std::vector<ByteVec>& parts) {
  ByteVec out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline ByteVec len_octets(std::size_t n) {
  if (n < 0x80) return {static_cast<std::uint8_t>(n)};
  ByteVec b;
  for (std::size_t v = n; v != 0; v >>= 8) b.insert(b.begin(), static_cast<std::uint8_t>(v));
  b.insert(b.begin(), static_cast<std::uint8_t>(0x80 | b.size()));
  return b;
}
inline ByteVec tlv(std::uint8_t tag, const ByteVec& content) { return cat({{tag}, len_octets(content.size()), content}); }
inline ByteVec seq(std::initializer_list<ByteVec> parts) { return tlv(0x30, cat(parts)); }
inline ByteVec der_null() { return {0x05, 0x00}; }

}  // namespace dertest

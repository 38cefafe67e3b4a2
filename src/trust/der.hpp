// A minimal strict DER walker for the few structures read without OpenSSL's
// templates: the outer certificate, RSAPublicKey and the RDNs of a name.
#pragma once

#include <cstdint>
#include <optional>

#include "common/byte_reader.hpp"

namespace quillmar::trust::der {

struct Tlv {
  std::uint8_t tag = 0;
  Bytes whole;    // tag, length and content
  Bytes content;
};

// One definite-length TLV with a single-byte tag and minimal length form.
inline bool read_tlv(ByteReader& r, Tlv& out) {
  const std::size_t start = r.position();
  const Bytes all = r.whole();
  std::uint8_t tag, len0;
  if (!r.read_u8(tag) || (tag & 0x1F) == 0x1F || !r.read_u8(len0)) {
    r.seek(start);
    return false;
  }
  std::uint64_t len = len0;
  if (len0 & 0x80) {
    const unsigned n = len0 & 0x7F;
    if (n == 0 || n > 4) {
      r.seek(start);
      return false;
    }
    len = 0;
    for (unsigned i = 0; i < n; ++i) {
      std::uint8_t b;
      if (!r.read_u8(b) || (i == 0 && b == 0)) {
        r.seek(start);
        return false;
      }
      len = (len << 8) | b;
    }
    if (len < 0x80) {
      r.seek(start);
      return false;
    }
  }
  Bytes content;
  if (!r.read_bytes(len, content)) {
    r.seek(start);
    return false;
  }
  out.tag = tag;
  out.content = content;
  out.whole = all.subspan(start, r.position() - start);
  return true;
}

inline bool read_tlv_tag(ByteReader& r, std::uint8_t tag, Tlv& out) {
  const std::size_t start = r.position();
  if (!read_tlv(r, out)) return false;
  if (out.tag != tag) {
    r.seek(start);
    return false;
  }
  return true;
}

inline constexpr std::uint8_t kSequence = 0x30;
inline constexpr std::uint8_t kSet = 0x31;
inline constexpr std::uint8_t kInteger = 0x02;

}  // namespace quillmar::trust::der

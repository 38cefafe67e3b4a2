/*
 * Reads tag-length-value structures and turns encoded object identifiers into dotted text.
 * read_tlv parses on a copy of the reader and commits at the end, so a failed call leaves the
 * caller's reader and output unchanged. read_single adds the demand that nothing follows the
 * value.
 */
#include "crypto/der.hpp"

#include <algorithm>

namespace quillmar::crypto::der {

bool read_tlv(ByteReader& r, Tlv& out) {
  const std::size_t start = r.position();
  ByteReader c = r;
  std::uint8_t tag = 0, first = 0;
  if (!c.read_u8(tag) || (tag & 0x1F) == 0x1F) return false;  // multi-byte tags never occur here
  if (!c.read_u8(first)) return false;
  std::uint64_t len = 0;
  if (first < 0x80) {
    len = first;
  } else {
    // The low seven bits count the length bytes, read big-endian: 82 01 0A gives n = 2 and len =
    // 266.
    const unsigned n = first & 0x7F;
    if (n == 0 || n > 4) return false;  // indefinite or absurd
    for (unsigned i = 0; i < n; ++i) {
      std::uint8_t b = 0;
      if (!c.read_u8(b)) return false;
      len = (len << 8) | b;
    }
  }
  Bytes content;
  if (!c.read_bytes(len, content)) return false;
  out.tag = tag;
  out.content = content;
  out.whole = r.whole().subspan(start, c.position() - start);
  r = c;
  return true;
}

bool read_single(Bytes in, Tlv& out) {
  ByteReader r(in);
  return read_tlv(r, out) && r.empty();
}

std::string oid_to_dotted(Bytes oid) {
  std::string out;
  std::uint64_t v = 0;
  bool first = true;
  bool pending = false;
  for (std::uint8_t b : oid) {
    if (v > (UINT64_MAX >> 7)) {  // an arc too large to print
      out.append(out.empty() ? "?" : ".?");
      return out;
    }
    v = (v << 7) | (b & 0x7F);
    pending = true;
    if (b & 0x80) continue;
    if (first) {
      // The first value packs two arcs: 42 prints as 1.2, and 120 as 2.40 because the top arc
      // stops at 2.
      const std::uint64_t top = v < 40 ? 0 : (v < 80 ? 1 : 2);
      out.append(std::to_string(top));
      out.push_back('.');
      out.append(std::to_string(v - top * 40));
      first = false;
    } else {
      out.push_back('.');
      out.append(std::to_string(v));
    }
    v = 0;
    pending = false;
  }
  if (pending) out.append(out.empty() ? "?" : ".?");  // truncated arc
  return out;
}

bool bytes_equal(Bytes a, Bytes b) { return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin()); }

}  // namespace quillmar::crypto::der

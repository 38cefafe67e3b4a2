/*
 * Byte-level helpers: a strict UTF-8 decoder behind the trimming, validating and lossy conversion
 * of text, and a small box reader behind the test for a C2PA manifest store. decode_utf8 and
 * read_box do the bounds checks for the functions built on them. Both report failure by returning
 * false, after which their outputs must not be used, since they may be half written.
 */
#include "c2pa-formats/util.hpp"

#include <array>
#include <cstring>

namespace quillmar::formats {

namespace {

// Decodes one strict UTF-8 scalar at pos; false for any ill-formed sequence.
bool decode_utf8(Bytes d, std::size_t pos, char32_t& cp, std::size_t& len) {
  if (pos >= d.size()) return false;
  const std::uint8_t b0 = d[pos];
  if (b0 < 0x80) {
    cp = b0;
    len = 1;
    return true;
  }
  std::size_t n;
  // Smallest code point that needs n bytes; a lower result is an overlong form. C0 80 gives 0
  // against 0x80 and is refused below, while E2 82 AC gives 0x20AC against 0x800 and passes.
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2;
    cp = b0 & 0x1F;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3;
    cp = b0 & 0x0F;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4;
    cp = b0 & 0x07;
    min = 0x10000;
  } else {
    return false;
  }
  if (d.size() - pos < n) return false;
  for (std::size_t i = 1; i < n; ++i) {
    const std::uint8_t b = d[pos + i];
    if ((b & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  len = n;
  return true;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

constexpr std::array<std::uint8_t, 12> kC2paUuidTail = {0x00, 0x11, 0x00, 0x10, 0x80, 0x00,
                                                        0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

bool uuid_is(Bytes uuid, const char (&tag)[5]) {
  if (uuid.size() < 16) return false;
  if (std::memcmp(uuid.data(), tag, 4) != 0) return false;
  return std::memcmp(uuid.data() + 4, kC2paUuidTail.data(), 12) == 0;
}

struct BoxHead {
  // Offset in the buffer given to read_box; for a nested box that is the parent's payload, not the
  // file.
  std::uint64_t end = 0;
  Bytes payload;
  std::array<std::uint8_t, 4> type{};
};

bool read_box(Bytes buf, std::uint64_t off, BoxHead& out) {
  const std::uint64_t n = buf.size();
  if (off > n || n - off < 8) return false;
  ByteReader r(buf.subspan(static_cast<std::size_t>(off)));
  std::uint32_t lbox = 0;
  Bytes type;
  r.read_u32be(lbox);
  r.read_bytes(4, type);
  std::memcpy(out.type.data(), type.data(), 4);
  std::uint64_t header = 8, size = 0;
  // Zero means the box runs to the end of the buffer, 1 that a 64-bit size follows and the header
  // is 16 bytes. Sizes 2 to 7 could not hold the header and are refused.
  if (lbox == 0) {
    size = n - off;
  } else if (lbox == 1) {
    if (!r.read_u64be(size)) return false;
    header = 16;
    if (size < 16) return false;
  } else {
    if (lbox < 8) return false;
    size = lbox;
  }
  // Compared with what is left rather than as off + size, which could wrap with a 64-bit size.
  if (size > n - off) return false;
  out.end = off + size;
  out.payload = buf.subspan(static_cast<std::size_t>(off + header), static_cast<std::size_t>(size - header));
  return true;
}

bool type_is(const BoxHead& b, const char (&t)[5]) { return std::memcmp(b.type.data(), t, 4) == 0; }

// UUID of a superbox payload's description box, or an empty span.
Bytes description_uuid(Bytes superbox_payload) {
  BoxHead d;
  if (!read_box(superbox_payload, 0, d) || !type_is(d, "jumd") || d.payload.size() < 18) return {};
  return d.payload.first(16);
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) {
  Bytes d = as_bytes(text);
  std::size_t start = 0;
  while (start < d.size()) {
    char32_t cp;
    std::size_t len;
    if (!decode_utf8(d, start, cp, len) || !is_white_space(cp)) break;
    start += len;
  }
  std::size_t end = d.size();
  while (end > start) {
    // Step back to the lead byte of the last scalar (at most three continuation bytes).
    std::size_t lead = end - 1;
    while (lead > start && end - lead < 4 && (d[lead] & 0xC0) == 0x80) --lead;
    char32_t cp;
    std::size_t len;
    // The scalar has to end exactly at `end`. For the bytes 20 80, lead steps back to the space,
    // whose length 1 stops short of end 2, so the stray 80 is kept and trimming stops.
    if (!decode_utf8(d, lead, cp, len) || lead + len != end || !is_white_space(cp)) break;
    end = lead;
  }
  return text.substr(start, end - start);
}

bool is_valid_utf8(Bytes data) {
  std::size_t pos = 0;
  while (pos < data.size()) {
    char32_t cp;
    std::size_t len;
    if (!decode_utf8(data, pos, cp, len)) return false;
    pos += len;
  }
  return true;
}

std::string lossy_utf8(Bytes data) {
  std::string out;
  std::size_t pos = 0;
  while (pos < data.size()) {
    char32_t cp;
    std::size_t len;
    if (decode_utf8(data, pos, cp, len)) {
      out.append(reinterpret_cast<const char*>(data.data() + pos), len);
      pos += len;
    } else {
      // One U+FFFD for each byte that starts no valid scalar: a cut-off E2 82 becomes two of them.
      out.append("\xEF\xBF\xBD");
      ++pos;
    }
  }
  return out;
}

bool is_c2pa_manifest_store(Bytes box) {
  BoxHead store;
  if (!read_box(box, 0, store) || !type_is(store, "jumb")) return false;
  // What follows the store may only be a single "free" box that fills the rest exactly.
  if (store.end < box.size()) {
    BoxHead tail;
    if (!read_box(box, store.end, tail) || !type_is(tail, "free") || tail.end != box.size()) return false;
  }
  BoxHead desc;
  if (!read_box(store.payload, 0, desc) || !type_is(desc, "jumd") || desc.payload.size() < 18) return false;
  if (!uuid_is(desc.payload.first(16), "c2pa")) return false;
  std::uint64_t off = desc.end;
  while (off < store.payload.size()) {
    BoxHead child;
    if (!read_box(store.payload, off, child)) return false;
    if (type_is(child, "jumb")) {
      // An unreadable description gives an empty span, which uuid_is refuses for its length, so
      // such a child is passed over.
      Bytes uuid = description_uuid(child.payload);
      if (uuid_is(uuid, "c2ma") || uuid_is(uuid, "c2md") || uuid_is(uuid, "c2um") || uuid_is(uuid, "c2cm"))
        return true;
    }
    // read_box puts end at least 8 bytes past off, so the loop moves on.
    off = child.end;
  }
  return false;
}

}  // namespace quillmar::formats

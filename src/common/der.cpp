/*
 * Reads and writes DER tag-length-value items, and turns object identifiers and times into usable
 * values. The readers work on a copy of the cursor and store it back only on success, so a failed
 * read leaves the caller's position alone. How strict they are about tags and lengths comes from
 * the rules passed in. The time parsers check their own form and year, then share one routine for
 * the remaining fields. The encoders build on one header writer that picks the shortest length
 * form.
 */
#include "common/der.hpp"

#include "common/civil.hpp"

namespace quillmar::der {

bool read_tlv(ByteReader& r, Tlv& out, const Rules& rules) {
  ByteReader c = r;
  std::uint8_t tag = 0, first = 0;
  // A low five bits of 0x1F announces a tag number in further octets. When the rules let it
  // through, it is taken as a one-octet tag.
  if (!c.read_u8(tag) || (!rules.high_tag_octet && (tag & 0x1F) == 0x1F)) return false;
  if (!c.read_u8(first)) return false;
  std::uint64_t len = first;
  if (first & 0x80) {
    const unsigned n = first & 0x7F;
    // n == 0 is the octet 0x80, the indefinite length, which DER forbids.
    if (n == 0 || n > rules.max_length_octets) return false;
    len = 0;
    for (unsigned i = 0; i < n; ++i) {
      std::uint8_t b = 0;
      if (!c.read_u8(b) || (rules.minimal_length && i == 0 && b == 0)) return false;
      len = (len << 8) | b;
    }
    // Lengths below 128 fit the short form, so 81 05 is refused and 81 80 accepted under this
    // rule.
    if (rules.minimal_length && len < 0x80) return false;
  }
  // The limit is exclusive: a length equal to it fails.
  if (len >= rules.length_limit) return false;
  Bytes content;
  if (!c.read_bytes(len, content)) return false;
  out.tag = tag;
  out.content = content;
  // Header and content together. This needs the old position of r, so it comes before r moves on.
  out.whole = r.whole().subspan(r.position(), c.position() - r.position());
  r = c;
  return true;
}

bool read_tagged(ByteReader& r, std::uint8_t tag, Tlv& out, const Rules& rules) {
  ByteReader c = r;
  Tlv t;
  // Reading into a local keeps the caller's item unchanged when the tag is another one.
  if (!read_tlv(c, t, rules) || t.tag != tag) return false;
  out = t;
  r = c;
  return true;
}

// The item must fill the input. With trailing bytes the result is false, though the output has
// been filled.
bool read_single(Bytes in, Tlv& out, const Rules& rules) {
  ByteReader r(in);
  return read_tlv(r, out, rules) && r.empty();
}

namespace {

// Appends the arcs that decode; false when one is cut short or too large.
bool append_arcs(Bytes content, std::string& out) {
  std::uint64_t arc = 0;
  bool first = true, in_arc = false;
  for (std::uint8_t b : content) {
    // Tested before the shift, which would otherwise push the top bits out of 64.
    if (arc > (UINT64_MAX >> 7)) return false;
    arc = (arc << 7) | (b & 0x7F);
    in_arc = true;
    if (b & 0x80) continue;
    if (first) {
      // The first value packs two arcs as 40 * top + second, and only top 2 may have a second arc
      // of 40 or more: 0x2A = 42 gives 1.2, and 0x55 = 85 gives 2.5.
      const std::uint64_t top = arc < 40 ? 0 : arc < 80 ? 1 : 2;
      out += std::to_string(top) + "." + std::to_string(arc - top * 40);
      first = false;
    } else {
      out += "." + std::to_string(arc);
    }
    arc = 0;
    in_arc = false;
  }
  // False when the last octet still had its continuation bit set.
  return !in_arc;
}

// Checks its own bounds, and sets the output only when all n characters are digits.
bool digits(Bytes t, std::size_t at, std::size_t n, unsigned& out) {
  unsigned v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (i >= t.size() || t[i] < '0' || t[i] > '9') return false;
    v = v * 10 + (t[i] - '0');
  }
  out = v;
  return true;
}

std::optional<Instant> civil_instant(int year, Bytes t, std::size_t at) {
  unsigned month, day, hour, minute, second;
  if (!digits(t, at, 2, month) || !digits(t, at + 2, 2, day) || !digits(t, at + 4, 2, hour) ||
      !digits(t, at + 6, 2, minute) || !digits(t, at + 8, 2, second))
    return std::nullopt;
  // The month is tested first because days_in_month indexes a table with it. Second 60 is refused,
  // so leap seconds do not parse.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
      second > 59)
    return std::nullopt;
  return Instant{civil_seconds(year, month, day, hour, minute, second), 0};
}

}  // namespace

std::optional<std::string> oid_to_text(Bytes content) {
  std::string out;
  if (content.empty() || !append_arcs(content, out)) return std::nullopt;
  return out;
}

std::string oid_to_dotted(Bytes content) {
  std::string out;
  // Keeps the arcs read before the failure: 2A 86 gives "1.2.?", and 86 alone gives "?".
  if (!append_arcs(content, out)) out.append(out.empty() ? "?" : ".?");
  return out;
}

std::optional<Instant> parse_generalized_time(Bytes t, const TimeRules& rules) {
  unsigned year = 0;
  if (t.size() < 15 || t.back() != 'Z' || !digits(t, 0, 4, year)) return std::nullopt;
  if (static_cast<int>(year) < rules.min_year) return std::nullopt;
  auto at = civil_instant(static_cast<int>(year), t, 4);
  if (!at) return std::nullopt;
  if (t.size() > 15) {
    // What remains after 14 digits, the point and the Z.
    const std::size_t n = t.size() - 16;
    // A fraction may not be empty or end in zero, so each instant has one spelling.
    if (t[14] != '.' || n == 0 || n > rules.max_fraction_digits || t[t.size() - 2] == '0') return std::nullopt;
    std::uint32_t frac = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (t[15 + i] < '0' || t[15 + i] > '9') return std::nullopt;
      // Digits past the ninth are checked but dropped, which also keeps the value within 32 bits.
      if (i < 9) frac = frac * 10 + (t[15 + i] - '0');
    }
    // Scales to nanoseconds: ".25" reads as 25, and seven more tens make 250000000.
    for (std::size_t i = n; i < 9; ++i) frac *= 10;
    at->nanos = frac;
  }
  return at;
}

std::optional<Instant> parse_utc_time(Bytes t) {
  unsigned yy = 0;
  if (t.size() != 13 || t[12] != 'Z' || !digits(t, 0, 2, yy)) return std::nullopt;
  // Two-digit years pivot at 50: 49 is 2049, 50 is 1950.
  return civil_instant(static_cast<int>(yy < 50 ? 2000 + yy : 1900 + yy), t, 2);
}

void append_tlv_header(std::vector<std::uint8_t>& out, std::uint8_t tag, std::uint64_t length) {
  out.push_back(tag);
  if (length < 0x80) {
    out.push_back(static_cast<std::uint8_t>(length));
    return;
  }
  unsigned n = 0;
  // Counts the octets the length needs: 300 takes two and is written 82 01 2C.
  for (std::uint64_t v = length; v != 0; v >>= 8) ++n;
  out.push_back(static_cast<std::uint8_t>(0x80 | n));
  for (unsigned i = n; i > 0; --i) out.push_back(static_cast<std::uint8_t>(length >> (8 * (i - 1))));
}

std::vector<std::uint8_t> encode_tlv(std::uint8_t tag, Bytes content) {
  std::vector<std::uint8_t> out;
  // The header is at most ten octets: the tag, the length's first octet and eight more.
  out.reserve(content.size() + 10);
  append_tlv_header(out, tag, content.size());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

std::vector<std::uint8_t> encode_unsigned_integer(Bytes big_endian) {
  // Drops leading zeros but keeps a last octet, so zero stays 02 01 00.
  std::size_t skip = 0;
  while (skip + 1 < big_endian.size() && big_endian[skip] == 0) ++skip;
  const Bytes v = big_endian.subspan(skip);
  // A set top bit would read as negative, so 80 becomes 02 02 00 80. Empty input gets the zero
  // octet as its whole value.
  const bool pad = v.empty() || (v[0] & 0x80) != 0;
  std::vector<std::uint8_t> out;
  out.reserve(v.size() + 3);
  append_tlv_header(out, kTagInteger, v.size() + (pad ? 1 : 0));
  if (pad) out.push_back(0x00);
  out.insert(out.end(), v.begin(), v.end());
  return out;
}

}  // namespace quillmar::der

// The one DER reader, over the byte reader: tag and length, object identifier
// text, GeneralizedTime and UTCTime. Callers differ in how strict they are,
// so each passes the rules it reads by; the rules are the only difference.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/byte_reader.hpp"

namespace quillmar::der {

inline constexpr std::uint8_t kTagBoolean = 0x01;
inline constexpr std::uint8_t kTagInteger = 0x02;
inline constexpr std::uint8_t kTagBitString = 0x03;
inline constexpr std::uint8_t kTagOctetString = 0x04;
inline constexpr std::uint8_t kTagNull = 0x05;
inline constexpr std::uint8_t kTagOid = 0x06;
inline constexpr std::uint8_t kTagEnumerated = 0x0A;
inline constexpr std::uint8_t kTagUtf8String = 0x0C;
inline constexpr std::uint8_t kTagUtcTime = 0x17;
inline constexpr std::uint8_t kTagGeneralizedTime = 0x18;
inline constexpr std::uint8_t kTagSequence = 0x30;
inline constexpr std::uint8_t kTagSet = 0x31;

struct Tlv {
  std::uint8_t tag = 0;
  Bytes content;
  Bytes whole;  // tag, length and content
};

struct Rules {
  // Long-form length octets accepted (0: short form only). The indefinite
  // form (0x80) is always refused.
  unsigned max_length_octets = 4;
  // Shortest length form only: no leading zero octet, no long form below 128.
  bool minimal_length = false;
  // A tag octet with number 31 is taken as a one-octet tag instead of refused
  // (readers that only compare the octet with a known tag).
  bool high_tag_octet = false;
  // Lengths at or above this are refused.
  std::uint64_t length_limit = std::numeric_limits<std::uint64_t>::max();
};

// 1..4 length octets, any form; high tag numbers refused.
inline constexpr Rules kLenient{};
// Minimal length form, 1..4 octets; high tag numbers refused.
inline constexpr Rules kStrict{4, true, false};

// One element with a one-octet tag and a definite length that fits the
// reader. False, with the reader unmoved, on anything else.
bool read_tlv(ByteReader& r, Tlv& out, const Rules& rules);
// The same, also false (reader unmoved) when the tag is another.
bool read_tagged(ByteReader& r, std::uint8_t tag, Tlv& out, const Rules& rules);
// A whole input that is exactly one element.
bool read_single(Bytes in, Tlv& out, const Rules& rules);

// Dotted text of OBJECT IDENTIFIER content octets; none when empty, when an
// arc is cut short or does not fit 64 bits.
std::optional<std::string> oid_to_text(Bytes content);
// The same for messages: what decodes, then "?" for an arc that does not.
std::string oid_to_dotted(Bytes content);

template <std::size_t N>
bool oid_equals(Bytes content, const std::uint8_t (&expected)[N]) {
  if (content.size() != N) return false;
  for (std::size_t i = 0; i < N; ++i)
    if (content[i] != expected[i]) return false;
  return true;
}

// A UTC instant read from a time element's content.
struct Instant {
  std::int64_t seconds = 0;  // since 1970-01-01T00:00:00Z
  std::uint32_t nanos = 0;
};

struct TimeRules {
  // GeneralizedTime: a fraction of seconds in DER form (".d+", no trailing
  // zero) of up to this many digits; 0 refuses any fraction. Digits past
  // nanoseconds are dropped.
  std::size_t max_fraction_digits = 0;
  int min_year = std::numeric_limits<int>::min();
};

// YYYYMMDDHHMMSS[.f]Z, a valid date and time of day (no leap second).
std::optional<Instant> parse_generalized_time(Bytes content, const TimeRules& rules = {});
// YYMMDDHHMMSSZ, the year read as RFC 5280 says (50..99 is 19xx).
std::optional<Instant> parse_utc_time(Bytes content);

// The writing side, for the few structures built here (OCSP requests, keys
// and signatures rewritten into DER): definite lengths, the shortest form.
void append_tlv_header(std::vector<std::uint8_t>& out, std::uint8_t tag, std::uint64_t length);
std::vector<std::uint8_t> encode_tlv(std::uint8_t tag, Bytes content);
// An INTEGER of the unsigned big-endian value: leading zeros dropped, one
// zero put back where the high bit is set; no bytes read as zero.
std::vector<std::uint8_t> encode_unsigned_integer(Bytes big_endian);

}  // namespace quillmar::der

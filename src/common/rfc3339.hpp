// RFC 3339 date-times that keep the offset they were written with.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "result.hpp"

namespace quillmar {

// An instant (whole seconds since the Unix epoch plus nanoseconds) together
// with the UTC offset it is shown in. Seconds are 64-bit so the whole range
// of certificate dates (years 0000 to 9999) fits.
struct DateTime {
  std::int64_t unix_seconds = 0;
  std::uint32_t nanos = 0;          // 0 .. 999'999'999
  std::int32_t offset_minutes = 0;  // local time = instant + offset

  // Instants are compared whatever their offsets.
  friend std::strong_ordering operator<=>(const DateTime& a, const DateTime& b) {
    if (auto c = a.unix_seconds <=> b.unix_seconds; c != 0) return c;
    return a.nanos <=> b.nanos;
  }
  friend bool operator==(const DateTime& a, const DateTime& b) {
    return a.unix_seconds == b.unix_seconds && a.nanos == b.nanos;
  }
  // Same instant and same offset.
  bool identical(const DateTime& o) const { return *this == o && offset_minutes == o.offset_minutes; }
};

// Years an RFC 3339 text can carry.
inline constexpr int kRfc3339MinYear = 0;
inline constexpr int kRfc3339MaxYear = 9999;

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)"; "t", "z" and a single
// blank in place of "T" are accepted. A leap second (":60") is read as the
// last nanosecond of its minute. The error is a short description.
Result<DateTime, std::string> parse_rfc3339(std::string_view text);

// Local date and time in the value's own offset, fraction only when non-zero
// (without trailing zeros), "Z" for offset 0. Fails for a local year outside
// 0000..9999.
Result<std::string, std::string> format_rfc3339(const DateTime& t);

// Now, from the system clock, in UTC.
DateTime utc_now();

DateTime from_unix_seconds(std::int64_t seconds, std::int32_t offset_minutes = 0);

// Seconds since the epoch (a NumericDate) as a UTC date-time; none outside
// the years -9999 to 9999 or for NaN.
std::optional<DateTime> numeric_date_to_datetime(double seconds);

// The instant moved by whole seconds; the offset is kept. Saturates at the
// limits of the 64-bit second count.
DateTime add_seconds(const DateTime& t, std::int64_t seconds);

// Seconds since the epoch for a UTC civil date and time (proleptic Gregorian).
std::int64_t civil_to_unix_seconds(int year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                                   unsigned second);

}  // namespace quillmar

/*
 * Converts date-times between RFC 3339 text, epoch seconds held in a double, and the DateTime form
 * of an instant plus its offset. Parsing walks the text with one cursor, checks the date and time
 * ranges once the syntax is accepted, then subtracts the offset to get the UTC instant. Formatting
 * adds the offset back and splits the local seconds into a day and a time of day. Failures come
 * back as values, and no state is kept between calls.
 */
#include "rfc3339.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "common/civil.hpp"

namespace quillmar {
namespace {

using namespace std::chrono;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly n digits at pos.
bool read_digits(std::string_view s, std::size_t& pos, std::size_t n, unsigned& out) {
  // The subtraction is unsigned, so pos must not be past the end of s; otherwise it would wrap and
  // let the loop read out of bounds.
  if (s.size() - pos < n) return false;
  unsigned v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (!is_digit(c)) return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  // The cursor and the output change only when all n digits were valid.
  pos += n;
  out = v;
  return true;
}

bool expect(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

constexpr std::string_view kBadComponent = "a component was not a valid number";
constexpr std::string_view kBadLiteral = "a character literal was not valid";
constexpr std::string_view kOutOfRange = "a component was out of range";
constexpr std::string_view kTrailing = "unexpected trailing characters";
constexpr std::string_view kTooShort = "the input ended before the date-time was complete";

}  // namespace

std::int64_t civil_to_unix_seconds(int year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                                   unsigned second) {
  return civil_seconds(year, month, day, hour, minute, second);
}

Result<DateTime, std::string> parse_rfc3339(std::string_view s) {
  std::size_t pos = 0;
  auto fail = [&](std::string_view why) { return make_err(std::string(why)); };
  auto need = [&](std::size_t n) { return s.size() - pos >= n; };

  unsigned y, mo, d, h, mi, sec;
  // Each length check comes before its read, so that "2024-1" is reported as too short while
  // "2024-1x" is a bad component.
  if (!need(4)) return fail(kTooShort);
  if (!read_digits(s, pos, 4, y)) return fail(kBadComponent);
  if (!need(1)) return fail(kTooShort);
  if (!expect(s, pos, '-')) return fail(kBadLiteral);
  if (!need(2)) return fail(kTooShort);
  if (!read_digits(s, pos, 2, mo)) return fail(kBadComponent);
  if (!need(1)) return fail(kTooShort);
  if (!expect(s, pos, '-')) return fail(kBadLiteral);
  if (!need(2)) return fail(kTooShort);
  if (!read_digits(s, pos, 2, d)) return fail(kBadComponent);
  if (!need(1)) return fail(kTooShort);
  if (s[pos] != 'T' && s[pos] != 't' && s[pos] != ' ') return fail(kBadLiteral);
  ++pos;
  if (!need(2)) return fail(kTooShort);
  if (!read_digits(s, pos, 2, h)) return fail(kBadComponent);
  if (!need(1)) return fail(kTooShort);
  if (!expect(s, pos, ':')) return fail(kBadLiteral);
  if (!need(2)) return fail(kTooShort);
  if (!read_digits(s, pos, 2, mi)) return fail(kBadComponent);
  if (!need(1)) return fail(kTooShort);
  if (!expect(s, pos, ':')) return fail(kBadLiteral);
  if (!need(2)) return fail(kTooShort);
  if (!read_digits(s, pos, 2, sec)) return fail(kBadComponent);

  std::uint32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t digits = 0;
    while (pos < s.size() && is_digit(s[pos])) {
      // Digits past the ninth are below a nanosecond and are dropped.
      if (digits < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(s[pos] - '0');
      ++digits;
      ++pos;
    }
    // A fraction needs at least one digit: text ending in "." is too short, and ".Z" is a bad
    // component.
    if (digits == 0) return fail(need(1) ? kBadComponent : kTooShort);
    // Scales a short fraction to nanoseconds: ".25" gives 25 after two digits, and seven more
    // factors of ten make it 250000000.
    for (std::size_t i = digits; i < 9; ++i) nanos *= 10;
  }

  if (!need(1)) return fail(kTooShort);
  std::int32_t offset = 0;
  char z = s[pos];
  if (z == 'Z' || z == 'z') {
    ++pos;
  } else if (z == '+' || z == '-') {
    ++pos;
    unsigned oh, om;
    if (!need(2)) return fail(kTooShort);
    if (!read_digits(s, pos, 2, oh)) return fail(kBadComponent);
    if (!need(1)) return fail(kTooShort);
    if (!expect(s, pos, ':')) return fail(kBadLiteral);
    if (!need(2)) return fail(kTooShort);
    if (!read_digits(s, pos, 2, om)) return fail(kBadComponent);
    if (oh > 23 || om > 59) return fail(kOutOfRange);
    offset = static_cast<std::int32_t>(oh * 60 + om);
    if (z == '-') offset = -offset;
  } else {
    return fail(kBadLiteral);
  }
  if (pos != s.size()) return fail(kTrailing);

  // The month is checked here before days_in_month receives it below.
  if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || sec > 60) return fail(kOutOfRange);
  if (d > days_in_month(y, mo)) return fail(kOutOfRange);
  // Second 60 is accepted in any minute, and its own fraction is discarded: "23:59:60.5" becomes
  // 23:59:59.999999999.
  if (sec == 60) {
    sec = 59;
    nanos = 999'999'999;
  }

  DateTime t;
  // The fields are local time, so the offset is subtracted: 01:00:00+01:00 on 1970-01-01 gives
  // 3600 - 60 * 60 = 0. The instant may fall in a UTC year outside 0000 to 9999 although the
  // written year is inside.
  t.unix_seconds = civil_to_unix_seconds(static_cast<int>(y), mo, d, h, mi, sec) - std::int64_t{offset} * 60;
  t.nanos = nanos;
  t.offset_minutes = offset;
  return t;
}

namespace {

// `v` in decimal, zero-padded on the left to at least `width` digits.
void put_padded(std::string& out, std::uint64_t v, int width) {
  // The largest 64-bit unsigned value has 20 digits, so to_chars cannot run out of room.
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
  const auto n = static_cast<int>(end - digits);
  if (n < width) out.append(static_cast<std::size_t>(width - n), '0');
  out.append(digits, end);
}

}  // namespace

Result<std::string, std::string> format_rfc3339(const DateTime& t) {
  // Local civil time; the bound keeps the day arithmetic far from overflow.
  constexpr std::int64_t kLimit = std::int64_t{1} << 52;
  if (t.unix_seconds > kLimit || t.unix_seconds < -kLimit || t.nanos > 999'999'999)
    return make_err(std::string("the date-time cannot be represented in RFC 3339"));
  const std::int64_t local = t.unix_seconds + std::int64_t{t.offset_minutes} * 60;
  std::int64_t days = local / 86400;
  std::int64_t rem = local % 86400;
  // Division truncates toward zero, so times before the epoch need a borrow: local second -1 gives
  // day 0 and remainder -1, which become day -1 and 86399, or 23:59:59 on 1969-12-31.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // The limit on seconds still admits about 52 billion days, more than an int holds, so the day
  // count is bounded separately before the conversion.
  if (days < std::numeric_limits<int>::min() || days > std::numeric_limits<int>::max())
    return make_err(std::string("the date-time cannot be represented in RFC 3339"));
  const CivilDate date = civil_from_days(days);
  const std::int64_t year = date.year;
  if (year < kRfc3339MinYear || year > kRfc3339MaxYear)
    return make_err(std::string("the year is outside 0000 to 9999, which RFC 3339 cannot express"));

  // Digits written in place: the validation time is formatted on every call.
  std::string out;
  out.reserve(36);
  put_padded(out, static_cast<std::uint64_t>(year), 4);
  out += '-';
  put_padded(out, date.month, 2);
  out += '-';
  put_padded(out, date.day, 2);
  out += 'T';
  put_padded(out, static_cast<std::uint64_t>(rem / 3600), 2);
  out += ':';
  put_padded(out, static_cast<std::uint64_t>(rem / 60 % 60), 2);
  out += ':';
  put_padded(out, static_cast<std::uint64_t>(rem % 60), 2);
  if (t.nanos != 0) {
    out += '.';
    const std::size_t at = out.size();
    // Padding to nine digits keeps leading zeros, so 5 is written as "000000005". Since nanos is
    // not zero, the trimming below leaves at least one digit.
    put_padded(out, t.nanos, 9);
    while (out.size() > at && out.back() == '0') out.pop_back();
  }
  if (t.offset_minutes == 0) {
    out += 'Z';
  } else {
    // Widened before negation, because the lowest 32-bit value has no positive counterpart. An
    // offset of -330 gives m = 330 and is written "-05:30".
    const std::int64_t m = t.offset_minutes < 0 ? -std::int64_t{t.offset_minutes} : t.offset_minutes;
    out += t.offset_minutes < 0 ? '-' : '+';
    put_padded(out, static_cast<std::uint64_t>(m / 60), 2);
    out += ':';
    put_padded(out, static_cast<std::uint64_t>(m % 60), 2);
  }
  return out;
}

DateTime utc_now() {
  const auto now = system_clock::now().time_since_epoch();
  // Rounding down rather than toward zero keeps the remainder non-negative for a clock set before
  // 1970, as the unsigned nanos field requires.
  const auto secs = floor<seconds>(now);
  DateTime t;
  t.unix_seconds = secs.count();
  t.nanos = static_cast<std::uint32_t>(duration_cast<nanoseconds>(now - secs).count());
  return t;
}

DateTime from_unix_seconds(std::int64_t s, std::int32_t offset_minutes) {
  DateTime t;
  t.unix_seconds = s;
  t.offset_minutes = offset_minutes;
  return t;
}

DateTime add_seconds(const DateTime& t, std::int64_t s) {
  DateTime r = t;
  // Overflow can only happen in the direction of s, so its sign selects the limit. The nanoseconds
  // stay as they were even when the seconds saturate.
  if (__builtin_add_overflow(t.unix_seconds, s, &r.unix_seconds))
    r.unix_seconds = s > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return r;
}

// The years -9999 to 9999 in seconds since the epoch.
constexpr std::int64_t kMinNumericDate = -377705116800;
constexpr std::int64_t kMaxNumericDate = 253402300799;

std::optional<DateTime> numeric_date_to_datetime(double x) {
  if (std::isnan(x)) return std::nullopt;
  const double t = std::trunc(x);
  if (!(std::fabs(t) <= 9223372036854775808.0)) return std::nullopt;  // 2^63, also catches infinities
  // The range is tested while the value is still a double, since converting one that does not fit
  // an integer is undefined.
  if (t < static_cast<double>(kMinNumericDate) || t > static_cast<double>(kMaxNumericDate)) return std::nullopt;
  const std::int64_t whole = static_cast<std::int64_t>(t);
  // The fraction has the sign of x and can round up to a full second: 1.9999999999 gives n =
  // 1000000000, which carries into secs as 2 with nanos 0.
  const std::int64_t n = static_cast<std::int64_t>(std::round((x - t) * 1e9));  // half away from zero
  // Normalise to a non-negative nanosecond field.
  std::int64_t secs = whole + n / 1'000'000'000;
  std::int64_t nanos = n % 1'000'000'000;
  // For -1.25, whole is -1 and nanos is -250000000; the borrow makes that second -2 plus 750000000
  // nanoseconds.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    secs -= 1;
  }
  // Checked again because the borrow can leave the range: half a second below kMinNumericDate
  // truncates to the minimum, passes the first test and then drops one second under it.
  if (secs < kMinNumericDate || secs > kMaxNumericDate) return std::nullopt;
  DateTime out = from_unix_seconds(secs);
  out.nanos = static_cast<std::uint32_t>(nanos);
  return out;
}

}  // namespace quillmar

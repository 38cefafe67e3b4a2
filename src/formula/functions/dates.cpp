// The date and time functions. A date/time value is a number of days since
// 1970-01-01T00:00:00Z, the fraction the part of a day; the functions build it
// from, and read it back in, the host's local time zone.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <string>

#include "common/civil.hpp"
#include "formula/functions/support.hpp"

namespace quillmar::formula::functions {

namespace {

constexpr double kMsPerDay = 86'400'000.0;
// The instants a date/time may name: 10^8 days either side of the epoch.
constexpr double kMaxMs = 8.64e15;
// Parts past this are refused before any arithmetic, so that none overflows.
constexpr double kMaxPart = 1e12;

Error out_of_range(std::string_view fn) {
  return evaluation_error(std::string(fn) + "(): the date is out of range");
}

// The local zone's offset from UTC, in ms, at a UTC instant.
double local_offset_ms(double utc_ms) {
  const auto seconds = static_cast<std::time_t>(std::floor(utc_ms / 1000.0));
  std::tm parts{};
  if (localtime_r(&seconds, &parts) == nullptr) return 0;
  return static_cast<double>(parts.tm_gmtoff) * 1000.0;
}

// A local wall-clock time in ms (as if it were UTC) to the UTC instant.
double utc_from_local(double local_ms) {
  const double guess = local_ms - local_offset_ms(local_ms);
  return local_ms - local_offset_ms(guess);
}

struct LocalTime {
  CivilDate date;
  std::int64_t day = 0;  // days since the epoch, locally
  double ms_of_day = 0;
  unsigned weekday = 0;  // 0 Sunday .. 6 Saturday
};

// The value to the nearest whole ms (a value built from whole seconds may
// fall a hair short of them), then to local time.
Outcome<LocalTime> local_time(double value, std::string_view fn) {
  const double ms = std::round(value * kMsPerDay);
  if (!(std::fabs(ms) <= kMaxMs)) return make_err(out_of_range(fn));
  const double local = ms + local_offset_ms(ms);
  const double day = std::floor(local / kMsPerDay);
  LocalTime out;
  out.day = static_cast<std::int64_t>(day);
  out.ms_of_day = local - day * kMsPerDay;
  out.date = civil_from_days(out.day);
  out.weekday = static_cast<unsigned>(((out.day % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  return out;
}

// The value of a local date and time whose parts may run past their ranges
// (month 13 is January of the next year, day 0 the last of the month before).
Outcome<double> from_local_parts(double year, double month, double day, double ms_in_day, std::string_view fn) {
  if (!(std::fabs(year) <= kMaxPart && std::fabs(month) <= kMaxPart && std::fabs(day) <= kMaxPart &&
        std::fabs(ms_in_day) <= kMaxMs))
    return make_err(out_of_range(fn));
  const auto months = static_cast<std::int64_t>(year) * 12 + static_cast<std::int64_t>(month) - 1;
  const std::int64_t y = months >= 0 ? months / 12 : -((-months + 11) / 12);
  const auto m = static_cast<unsigned>(months - y * 12) + 1;
  const std::int64_t days = days_from_civil(y, m, 1) + static_cast<std::int64_t>(day) - 1;
  const double local = static_cast<double>(days) * kMsPerDay + ms_in_day;
  if (!(std::fabs(local) <= kMaxMs)) return make_err(out_of_range(fn));
  const double utc = utc_from_local(local);
  if (!(std::fabs(utc) <= kMaxMs)) return make_err(out_of_range(fn));
  return utc / kMsPerDay;
}

double ms_of(double hours, double minutes, double seconds, double ms) {
  return ((hours * 60 + minutes) * 60 + seconds) * 1000 + ms;
}

// datetime(year, month, day, [hours], [minutes], [seconds], [ms]); years 0
// to 99 are 1900 to 1999.
constexpr Signature k_datetime{
    "datetime", 3, 7, 7, {kInteger, kInteger, kInteger, kInteger, kInteger, kInteger, kInteger}};
Outcome<Json> fn_datetime(Interpreter&, std::span<Arg> args) {
  double part[7] = {0, 0, 0, 0, 0, 0, 0};
  for (std::size_t i = 0; i < args.size(); ++i) part[i] = num(args[i].get());
  if (part[0] >= 0 && part[0] <= 99) part[0] += 1900;
  if (!(std::fabs(part[3]) <= kMaxPart && std::fabs(part[4]) <= kMaxPart && std::fabs(part[5]) <= kMaxPart &&
        std::fabs(part[6]) <= kMaxPart))
    return make_err(out_of_range("datetime"));
  QM_TRY_ASSIGN(const double v,
                from_local_parts(part[0], part[1], part[2], ms_of(part[3], part[4], part[5], part[6]), "datetime"));
  return make_number(v);
}

// time(hours, [minutes], [seconds]): the time on 1970-01-01, local.
constexpr Signature k_time{"time", 1, 3, 3, {kInteger, kInteger, kInteger}};
Outcome<Json> fn_time(Interpreter&, std::span<Arg> args) {
  double part[3] = {0, 0, 0};
  for (std::size_t i = 0; i < args.size(); ++i) part[i] = num(args[i].get());
  for (double p : part)
    if (!(std::fabs(p) <= kMaxPart)) return make_err(out_of_range("time"));
  QM_TRY_ASSIGN(const double v, from_local_parts(1970, 1, 1, ms_of(part[0], part[1], part[2], 0), "time"));
  return make_number(v);
}

#define QM_DATE_PART(fn_name, expression)                                     \
  constexpr Signature k_##fn_name{#fn_name, 1, 1, 1, {kNumber}};              \
  Outcome<Json> leaf_##fn_name(Interpreter&, Scalars s) {        \
    QM_TRY_ASSIGN(const LocalTime t, local_time(num(s[0]), #fn_name));         \
    return make_number(static_cast<double>(expression));                      \
  }

QM_DATE_PART(year, t.date.year)
QM_DATE_PART(month, t.date.month)
QM_DATE_PART(day, t.date.day)
QM_DATE_PART(hour, std::floor(t.ms_of_day / 3'600'000.0))
QM_DATE_PART(minute, std::fmod(std::floor(t.ms_of_day / 60'000.0), 60.0))
QM_DATE_PART(second, std::fmod(std::floor(t.ms_of_day / 1000.0), 60.0))
QM_DATE_PART(millisecond, std::fmod(t.ms_of_day, 1000.0))

#undef QM_DATE_PART

// weekday(date, [returnType]): 1 Sunday..Saturday 1-7, 2 Monday..Sunday 1-7,
// 3 Monday..Sunday 0-6.
constexpr Signature k_weekday{"weekday", 1, 2, 2, {kNumber, kInteger}};
Outcome<Json> leaf_weekday(Interpreter&, Scalars s) {
  const double kind = s.size() > 1 ? num(s[1]) : 1.0;
  QM_TRY_ASSIGN(const LocalTime t, local_time(num(s[0]), "weekday"));
  const unsigned from_monday = (t.weekday + 6) % 7;
  if (kind == 1) return make_number(t.weekday + 1);
  if (kind == 2) return make_number(from_monday + 1);
  if (kind == 3) return make_number(from_monday);
  return make_err(function_error("weekday() returnType must be 1, 2 or 3"));
}

// eomonth(startDate, monthAdd): the last day of the month, at local midnight.
constexpr Signature k_eomonth{"eomonth", 2, 2, 2, {kNumber, kInteger}};
Outcome<Json> leaf_eomonth(Interpreter&, Scalars s) {
  QM_TRY_ASSIGN(const LocalTime t, local_time(num(s[0]), "eomonth"));
  const double add = num(s[1]);
  if (!(std::fabs(add) <= kMaxPart)) return make_err(out_of_range("eomonth"));
  // Day 0 of the month after is the last of this one.
  QM_TRY_ASSIGN(const double v, from_local_parts(static_cast<double>(t.date.year), t.date.month + add + 1, 0, 0,
                                                 "eomonth"));
  return make_number(v);
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// datedif(start, end, unit): whole years, months or days between local dates.
constexpr Signature k_datedif{"datedif", 3, 3, 3, {kNumber, kNumber, kString}};
Outcome<Json> leaf_datedif(Interpreter&, Scalars s) {
  const std::string unit = lower_ascii(s[2].get_ref<const std::string&>());
  if (num(s[1]) < num(s[0])) return make_err(function_error("datedif() end_date is before start_date"));
  QM_TRY_ASSIGN(const LocalTime a, local_time(num(s[0]), "datedif"));
  QM_TRY_ASSIGN(const LocalTime b, local_time(num(s[1]), "datedif"));
  std::int64_t months = (b.date.year - a.date.year) * 12 + static_cast<std::int64_t>(b.date.month) -
                        static_cast<std::int64_t>(a.date.month);
  if (b.date.day < a.date.day) --months;
  if (unit == "d") return make_number(static_cast<double>(b.day - a.day));
  if (unit == "m") return make_number(static_cast<double>(months));
  if (unit == "y") return make_number(static_cast<double>(months / 12));
  if (unit == "ym") return make_number(static_cast<double>(months % 12));
  if (unit == "yd") {
    // The end's month and day in the start's year, or the year after when that falls before the start.
    std::int64_t y = a.date.year;
    auto end_in = [&](std::int64_t year) {
      const unsigned last = days_in_month(year, b.date.month);
      return days_from_civil(year, b.date.month, std::min(b.date.day, last));
    };
    if (end_in(y) < a.day) ++y;
    return make_number(static_cast<double>(end_in(y) - a.day));
  }
  return make_err(function_error("datedif() unit must be one of y, m, d, ym, yd"));
}

double now_value() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return static_cast<double>(ms.count()) / kMsPerDay;
}

constexpr Signature k_now{"now", 0, 0, 0, {}};
Outcome<Json> fn_now(Interpreter&, std::span<Arg> args) {
  return make_number(now_value());
}

constexpr Signature k_today{"today", 0, 0, 0, {}};
Outcome<Json> fn_today(Interpreter&, std::span<Arg> args) {
  QM_TRY_ASSIGN(const LocalTime t, local_time(now_value(), "today"));
  QM_TRY_ASSIGN(const double v, from_local_parts(static_cast<double>(t.date.year), t.date.month, t.date.day, 0,
                                                 "today"));
  return make_number(v);
}

// toDate(): an ISO 8601 date, in its basic or extended form, with an
// optional time (hh:mm[:ss[.fff]] or hhmm[ss[.fff]]) and zone (Z, +hh:mm,
// +hhmm, +hh); without a zone the time is local. Anything else is null.
class IsoReader {
 public:
  explicit IsoReader(std::string_view s) : s_(s) {}
  bool done() const { return at_ == s_.size(); }
  bool take(char c) {
    if (at_ < s_.size() && s_[at_] == c) return ++at_, true;
    return false;
  }
  bool peek_digit() const { return at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9'; }
  std::optional<int> digits(std::size_t n) {
    if (at_ + n > s_.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const char c = s_[at_ + i];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    at_ += n;
    return v;
  }
  // Digits of a fraction, as ms; more than three are read and dropped.
  double fraction_ms() {
    double scale = 100, ms = 0;
    while (peek_digit()) {
      ms += (s_[at_++] - '0') * scale;
      scale /= 10;
    }
    return std::floor(ms);
  }

 private:
  std::string_view s_;
  std::size_t at_ = 0;
};

std::optional<double> parse_iso(std::string_view text) {
  IsoReader r(text);
  auto year = r.digits(4);
  if (!year) return std::nullopt;
  const bool extended = r.take('-');
  auto month = r.digits(2);
  if (!month || (extended && !r.take('-'))) return std::nullopt;
  auto day = r.digits(2);
  if (!day || *month < 1 || *month > 12 || *day < 1 || static_cast<unsigned>(*day) > days_in_month(*year, *month))
    return std::nullopt;
  int hour = 0, minute = 0, second = 0;
  double ms = 0;
  bool has_zone = false;
  double offset_ms = 0;
  if (r.take('T') || r.take('t') || r.take(' ')) {
    auto h = r.digits(2);
    if (!h) return std::nullopt;
    const bool colons = r.take(':');
    auto mi = r.digits(2);
    if (!mi) return std::nullopt;
    hour = *h, minute = *mi;
    if (colons ? r.take(':') : r.peek_digit()) {
      auto sec = r.digits(2);
      if (!sec) return std::nullopt;
      second = *sec;
      if (r.take('.') || r.take(',')) {
        if (!r.peek_digit()) return std::nullopt;
        ms = r.fraction_ms();
      }
    }
    if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
    if (r.take('Z') || r.take('z')) {
      has_zone = true;
    } else if (!r.done()) {
      const bool minus = r.take('-');
      if (!minus && !r.take('+')) return std::nullopt;
      auto oh = r.digits(2);
      if (!oh) return std::nullopt;
      int om = 0;
      if (!r.done()) {
        r.take(':');
        auto m = r.digits(2);
        if (!m) return std::nullopt;
        om = *m;
      }
      if (*oh > 23 || om > 59) return std::nullopt;
      has_zone = true;
      offset_ms = (minus ? -1.0 : 1.0) * ((*oh * 60.0 + om) * 60'000.0);
    }
  }
  if (!r.done()) return std::nullopt;
  const double wall = static_cast<double>(days_from_civil(*year, static_cast<unsigned>(*month),
                                                          static_cast<unsigned>(*day))) * kMsPerDay +
                      ms_of(hour, minute, second, ms);
  const double utc = has_zone ? wall - offset_ms : utc_from_local(wall);
  return utc / kMsPerDay;
}

constexpr Signature k_toDate{"toDate", 1, 1, 1, {kString}};
Outcome<Json> fn_toDate(Interpreter&, std::span<Arg> args) {
  auto v = parse_iso(args[0].get().get_ref<const std::string&>());
  if (!v) return Json(nullptr);
  return make_number(*v);
}

constexpr Function kDates[] = {
    balanced_row<k_datedif, leaf_datedif>(),
    checked(k_datetime, fn_datetime),
    balanced_row<k_day, leaf_day>(),
    balanced_row<k_eomonth, leaf_eomonth>(),
    balanced_row<k_hour, leaf_hour>(),
    balanced_row<k_millisecond, leaf_millisecond>(),
    balanced_row<k_minute, leaf_minute>(),
    balanced_row<k_month, leaf_month>(),
    checked(k_now, fn_now),
    balanced_row<k_second, leaf_second>(),
    checked(k_time, fn_time),
    checked(k_toDate, fn_toDate),
    checked(k_today, fn_today),
    balanced_row<k_weekday, leaf_weekday>(),
    balanced_row<k_year, leaf_year>(),
};

}  // namespace

std::span<const Function> date_functions() { return kDates; }

}  // namespace quillmar::formula::functions

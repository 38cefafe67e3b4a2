/*
 * Converts JSON values to numbers, strings and arrays by the formula language's rules, and tests
 * them for truth, equality and order. Text becomes a number in two passes: a hand-written scan
 * settles whether the grammar fits, then from_chars computes the value. The other direction takes
 * the shortest scientific digits and lays them out again in JavaScript's style. Ordering falls
 * back on the number conversion when the operands are not both strings, while equality does not
 * convert between types. A failed conversion comes back as an error in the Outcome, which ordering
 * turns into false.
 */
#include "formula/coerce.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace quillmar::formula {

namespace {

// 2^53: past it not every integer is a double.
constexpr double kMaxExactInteger = 9007199254740992.0;

// Plain comparisons, so neither the locale nor a negative char matters, as both would with
// std::isspace.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The result is a view into the caller's text and lives no longer than that text does.
std::string_view trim_space(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string_view type_name(Type type) {
  switch (type) {
    case Type::Number: return "number";
    case Type::String: return "string";
    case Type::Boolean: return "boolean";
    case Type::Array: return "array";
    case Type::Object: return "object";
    case Type::Expression: return "expression";
    // Null leaves the switch and shares the final return, which keeps the function total.
    case Type::Null: break;
  }
  return "null";
}

Json make_number(double v) {
  // The bound also keeps the cast within int64, where converting an out-of-range double would be
  // undefined.
  if (std::isfinite(v) && std::trunc(v) == v && std::fabs(v) <= kMaxExactInteger)
    return Json(static_cast<std::int64_t>(v));
  return Json(v);
}

std::optional<double> number_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_integer: return static_cast<double>(value.get<std::int64_t>());
    // Unsigned has its own case because values above the int64 maximum would not survive the
    // signed read. Past 2^53 either cast may round.
    case Json::value_t::number_unsigned: return static_cast<double>(value.get<std::uint64_t>());
    case Json::value_t::number_float: return value.get<double>();
    default: return std::nullopt;
  }
}

// The scan comes first because from_chars alone would accept "inf" and "nan" and would stop
// quietly at trailing text. For " -1.5e3 " the trimmed text is "-1.5e3", body is 1, from_chars
// reads "1.5e3" as 1500, and the sign is put back at the end to give -1500.
std::optional<double> parse_number_text(std::string_view text) {
  std::string_view s = trim_space(text);
  if (s.empty()) return 0.0;
  std::size_t i = 0;
  bool negative = false;
  // Only one sign is stepped over: in "+-5" the second one is no digit, so the digit count below
  // stays 0 and the text is refused.
  if (s[i] == '+' || s[i] == '-') negative = s[i++] == '-';
  std::size_t body = i;
  std::size_t int_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  std::size_t frac_digits = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
  }
  // One digit on either side of the point is enough, so "5." and ".5" pass while "." and "-" do
  // not.
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    // Refuses "1e" and "1e+", which from_chars would read as 1, leaving the rest unread.
    if (exp_digits == 0) return std::nullopt;
  }
  // Anything left over means the text is not one number: "12px" stops at the p and "0x10" at the
  // x.
  if (i != s.size()) return std::nullopt;
  // from_chars takes no leading '+' and reads "1." and ".5" as the fixed forms they are.
  double v = 0;
  std::string_view digits = s.substr(body);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc::result_out_of_range) {
    // Overflow is an infinity and underflow a zero, as a JavaScript number reads.
    bool tiny = false;
    std::size_t e = digits.find_first_of("eE");
    if (e != std::string_view::npos && e + 1 < digits.size() && digits[e + 1] == '-') tiny = true;
    v = tiny ? 0.0 : HUGE_VAL;
  } else if (ec != std::errc{} || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

Outcome<double> to_number(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    // The dereference is sound because number_value returns a value for these three kinds.
    case Json::value_t::number_float: return *number_value(value);
    case Json::value_t::boolean: return value.get<bool>() ? 1.0 : 0.0;
    case Json::value_t::null: return 0.0;
    case Json::value_t::string: {
      if (auto n = parse_number_text(value.get_ref<const std::string&>())) return *n;
      return make_err(type_error("Failed to convert \"" + value.get<std::string>() + "\" to number"));
    }
    default: break;
  }
  return make_err(type_error("Failed to convert " + std::string(type_name(value)) + " to number"));
}

Outcome<double> to_integer(const Json& value) {
  QM_TRY_ASSIGN(double n, to_number(value));
  // -2.7 gives -2. The result is still a double and may be infinite, so a caller must check its
  // range before casting it to an integer type.
  return std::trunc(n);
}

std::string number_to_string(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-Infinity" : "Infinity";
  // -0.0 also equals 0, so its sign is dropped here, before to_chars could write it.
  if (v == 0) return "0";
  // The shortest scientific form of a double takes at most 24 characters, as in
  // "-1.7976931348623157e+308", so 64 leave ample room.
  std::array<char, 64> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific);
  if (ec != std::errc{}) return "NaN";
  std::string_view sci(buf.data(), static_cast<std::size_t>(end - buf.data()));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  std::size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits.push_back(c);
  int exponent = 0;
  std::string_view etext = sci.substr(epos + 1);
  // from_chars refuses a leading '+', and to_chars writes one for exponents of zero or more.
  if (!etext.empty() && etext.front() == '+') etext.remove_prefix(1);
  std::from_chars(etext.data(), etext.data() + etext.size(), exponent);
  const int k = static_cast<int>(digits.size());
  // With k digits and the point after the first n of them, 1234.5 arrives as "1.2345e+03": digits
  // "12345", k = 5, n = 4.
  const int n = exponent + 1;  // the decimal point's place after the first digit's
  // Integers: 1200 has digits "12" and n = 4, so two zeros are appended. 1e21 has n = 22 and falls
  // through to the exponent form.
  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out += digits.substr(0, static_cast<std::size_t>(n));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(n));
  } else if (-6 < n && n <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    // A single digit takes no point, so 1e21 reads "1e+21" and not "1.e+21".
    if (k > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out.push_back(n - 1 < 0 ? '-' : '+');
    out += std::to_string(std::abs(n - 1));
  }
  return out;
}

Outcome<std::string> to_string(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string: return value.get<std::string>();
    case Json::value_t::number_integer: return std::to_string(value.get<std::int64_t>());
    // Goes through double, so a large unsigned value is rounded as JavaScript would:
    // 18446744073709551615 is written "18446744073709552000".
    case Json::value_t::number_unsigned: return number_to_string(*number_value(value));
    case Json::value_t::number_float: return number_to_string(value.get<double>());
    case Json::value_t::boolean: return std::string(value.get<bool>() ? "true" : "false");
    case Json::value_t::null: return std::string();
    default: break;
  }
  return make_err(type_error("Failed to convert " + std::string(type_name(value)) + " to string"));
}

bool truthy_any(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: {
      double n = *number_value(value);
      // NaN differs from 0, so it needs its own test to come out false.
      return n != 0 && !std::isnan(n);
    }
    case Json::value_t::string: return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !value.empty();
    default: return false;
  }
}

Outcome<Json> to_array(const Json& value) {
  if (value.is_array()) return value;
  if (value.is_null() || value.is_object())
    return make_err(type_error("Failed to convert " + std::string(type_name(value)) + " to array"));
  Json a = Json::array();
  a.push_back(value);
  return a;
}

bool equal_values(const Json& a, const Json& b) {
  const Type ta = type_of(a);
  if (ta != type_of(b)) return false;
  switch (ta) {
    // Both sides are compared as doubles, so NaN is unequal even to itself.
    case Type::Number: return *number_value(a) == *number_value(b);
    case Type::String: return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case Type::Boolean: return a.get<bool>() == b.get<bool>();
    case Type::Null: return true;
    case Type::Array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!equal(a[i], b[i])) return false;
      return true;
    }
    case Type::Object: {
      // With equal sizes and no repeated keys, finding each member of a in b is enough: b has no
      // room for an extra one. Member order plays no part.
      if (a.size() != b.size()) return false;
      const auto& bo = b.get_ref<const Json::object_t&>();
      for (const auto& [key, value] : a.get_ref<const Json::object_t&>()) {
        auto it = bo.find_key(key);
        if (it == bo.end() || !equal(value, it->second)) return false;
      }
      return true;
    }
    // type_of does not return Expression, so this case only completes the switch.
    case Type::Expression: break;
  }
  return false;
}

int compare_code_points(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and sort before ASCII. The cast
    // keeps UTF-8 order.
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  // When one string is a prefix of the other, the shorter sorts first: "ab" before "abc".
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

bool ordered(Ordering op, const Json& a, const Json& b) {
  int c = 0;
  // "10" is less than "9" as text, but "10" against the number 9 is compared as 10 and 9, so it is
  // greater.
  if (a.is_string() && b.is_string()) {
    c = compare_code_points(a.get_ref<const std::string&>(), b.get_ref<const std::string&>());
  } else {
    auto x = to_number(a);
    auto y = to_number(b);
    if (!x || !y) return false;
    // Without this test NaN would leave c at 0 and satisfy LessEqual and GreaterEqual. As it is, a
    // false Less does not imply a true GreaterEqual.
    if (std::isnan(*x) || std::isnan(*y)) return false;
    c = *x < *y ? -1 : (*x > *y ? 1 : 0);
  }
  switch (op) {
    case Ordering::Less: return c < 0;
    case Ordering::LessEqual: return c <= 0;
    case Ordering::Greater: return c > 0;
    case Ordering::GreaterEqual: return c >= 0;
  }
  return false;
}

}  // namespace quillmar::formula

/*
 * Turns JSON text into a Json tree by recursive descent over one cursor, and words what it found
 * for refusals. parse_json runs read_value and then finish, and read_value calls itself for
 * elements and members. The byte cursor i_ and the count of open collections depth_ are the shared
 * state, and failures travel back as JsonReadError values. A collection needs its calls in order:
 * enter, eat the bracket, the next-item call until it gives false, the end call, leave. An error
 * return skips the remaining calls, so a reader that has failed is not fit to read on.
 */
#include "json_reader.hpp"
#include "common/bounded_text.hpp"
#include "common/json_words.hpp"
#include "common/utf8.hpp"

#include <array>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale.h>

#include "json_writer.hpp"

namespace quillmar {

namespace {

constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kEofString = "EOF while parsing a string";
constexpr const char* kExpectedColon = "expected `:`";
constexpr const char* kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr const char* kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr const char* kExpectedIdent = "expected ident";
constexpr const char* kExpectedValue = "expected value";
constexpr const char* kInvalidEscape = "invalid escape";
constexpr const char* kInvalidNumber = "invalid number";
constexpr const char* kNumberOutOfRange = "number out of range";
constexpr const char* kInvalidCodePoint = "invalid unicode code point";
constexpr const char* kKeyMustBeString = "key must be a string";
constexpr const char* kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr const char* kTrailingComma = "trailing comma";
constexpr const char* kTrailingCharacters = "trailing characters";
constexpr const char* kUnexpectedEndOfHex = "unexpected end of hex escape";
constexpr const char* kRecursionLimit = "recursion limit exceeded";

// Beyond this many significant digits a decimal text no longer changes the
// nearest double in practice; the rest is dropped so strtod stays linear.
constexpr std::size_t kMaxSignificantDigits = 800;

// Takes an int so that the -1 which peek and next give at the end of the text can be passed
// straight in and is simply no digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Gives 0 to 15, or -1 for a byte that is no hex digit, which decode_hex4 turns into a refusal.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// strtod in the C locale whatever the process locale is.
double c_strtod(const std::string& text) {
  // Built once on the first call and kept for the life of the process. Under a locale whose
  // decimal mark is a comma, plain strtod would stop at the point and read "0.5" as 0.
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return strtod_l(text.c_str(), nullptr, c_locale);
}

}  // namespace

std::string JsonReadError::display() const {
  return reason + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

Json JsonNumber::to_json() const {
  switch (kind) {
    case Kind::U64: return Json(u);
    case Kind::I64: return Json(i);
    case Kind::F64: return Json(f);
  }
  return Json(f);
}

// to_chars supplies the shortest digits that read back as the same double, and the rest only
// places the point. The plain form is kept for 1e-5 up to but not including 1e16, and the exponent
// form is used outside that range: 1e15 gives 1000000000000000.0, 1e16 gives 1e16, 0.00001 stays
// plain and 0.000001 gives 1e-6.
std::string format_f64_shortest(double v) {
  // NaN is the one value unequal to itself. These three texts are no JSON numbers and serve
  // display only.
  if (!std::isfinite(v)) return v != v ? "NaN" : (v > 0 ? "inf" : "-inf");
  std::string out;
  // signbit also sees the sign of -0.0, which v < 0 would miss, so negative zero prints as -0.0.
  if (std::signbit(v)) {
    out.push_back('-');
    v = -v;
  }
  if (v == 0.0) return out + "0.0";
  std::array<char, 64> buf{};
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific);
  std::string_view sci(buf.data(), static_cast<std::size_t>(res.ptr - buf.data()));
  // sci is d[.ddd]e(+|-)XX
  std::size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits.push_back(c);
  int e10 = 0;
  // from_chars accepts a minus sign but not a plus, so a plus is stepped over first.
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), e10);
  const int length = static_cast<int>(digits.size());
  const int kk = e10 + 1;  // 10^(kk-1) <= v < 10^kk
  // k is how many zeros must follow the digits to reach the units place; when negative, that many
  // digits lie behind the point. For 120.0 the digits are "12", kk is 3 and k is 1.
  const int k = kk - length;
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    // The point falls inside the digits: 12.5 has digits "125" and kk 2, giving "12" and "5".
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    // Here -kk is the number of zeros between the point and the first digit: 0.0012 has kk -2, so
    // "00" precedes "12".
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    // The exponent counts from the first digit, hence kk - 1, and is written without a plus or
    // padding, as in 1e20.
    out += "e" + std::to_string(kk - 1);
  } else {
    out.push_back(digits[0]);
    out.push_back('.');
    out += digits.substr(1);
    out += "e" + std::to_string(kk - 1);
  }
  return out;
}

std::string describe_found_number(const JsonNumber& n) {
  switch (n.kind) {
    case JsonNumber::Kind::U64: return "integer `" + std::to_string(n.u) + "`";
    case JsonNumber::Kind::I64: return "integer `" + std::to_string(n.i) + "`";
    case JsonNumber::Kind::F64: return "floating point `" + format_f64_shortest(n.f) + "`";
  }
  return {};
}

// Quotes s so that control characters show as escapes and cannot disturb the message. Other
// multi-byte UTF-8 is copied byte by byte unchanged.
std::string describe_found_string(std::string_view s) {
  std::string out = "string \"";
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // C1 controls arrive as the two bytes C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned char>(s[i + 1]));
      out += hex;
      i += 2;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char hex[16];
          std::snprintf(hex, sizeof hex, "\\u{%x}", c);
          out += hex;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
  return out;
}

JsonReadError JsonReader::error_at_index(std::string reason, std::size_t index) const {
  // error_after_next asks for one past the cursor, which at the end of the text lies outside it;
  // the clamp keeps the loop within s_.
  if (index > s_.size()) index = s_.size();
  std::size_t start_of_line = 0;
  std::size_t line = 1;
  for (std::size_t k = 0; k < index; ++k) {
    if (s_[k] == '\n') {
      ++line;
      start_of_line = k + 1;
    }
  }
  return JsonReadError{std::move(reason), line, index - start_of_line};
}

JsonReadError JsonReader::error_here(std::string reason) const { return error_at_index(std::move(reason), i_); }

JsonReadError JsonReader::error_after_next(std::string reason) const {
  return error_at_index(std::move(reason), i_ + 1);
}

int JsonReader::peek_ws() {
  while (i_ < s_.size()) {
    const char c = s_[i_];
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r')
      ++i_;
    else
      return static_cast<unsigned char>(c);
  }
  return -1;
}

// next consumes the byte before it is compared, so a mismatch is reported just after the wrong
// byte. What follows the word is not looked at here: "nullx" passes, and the x is refused by
// whichever call reads next.
Status<JsonReadError> JsonReader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    const int c = next();
    if (c < 0) return make_err(error_here(kEofValue));
    if (c != static_cast<unsigned char>(expected)) return make_err(error_here(kExpectedIdent));
  }
  return kOk;
}

Result<JsonNumber, JsonReadError> JsonReader::parse_number(bool positive) {
  // start must cover the minus sign, already consumed for a negative number, because finish_float
  // reads the text again from there.
  const std::size_t start = positive ? i_ : i_ - 1;
  const int c = next();
  if (c < 0) return make_err(error_here(kEofValue));
  std::uint64_t significand = 0;
  if (c == '0') {
    // A leading zero must stand alone, so 01 is refused at its second digit.
    if (is_digit(peek())) return make_err(error_after_next(kInvalidNumber));
  } else if (c >= '1' && c <= '9') {
    significand = static_cast<std::uint64_t>(c - '0');
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    while (is_digit(peek())) {
      const auto digit = static_cast<std::uint64_t>(peek() - '0');
      // Tests before multiplying, so significand never wraps. 18446744073709551615 still fits,
      // since its last digit equals kMax % 10, while one ending in 6 goes on as a float.
      if (significand >= kMax / 10 && (significand > kMax / 10 || digit > kMax % 10)) {
        // Too large for 64 bits: the rest is read as a float.
        while (is_digit(peek())) eat();
        return parse_float_tail(positive, start, true);
      }
      eat();
      significand = significand * 10 + digit;
    }
  } else {
    return make_err(error_here(kInvalidNumber));
  }
  const int p = peek();
  if (p == '.' || p == 'e' || p == 'E') return parse_float_tail(positive, start, significand != 0);
  JsonNumber n;
  if (positive) {
    n.kind = JsonNumber::Kind::U64;
    n.u = significand;
  } else if (significand == 0 || significand > (std::uint64_t{1} << 63)) {
    // -0 and magnitudes beyond the signed range are floats.
    n.kind = JsonNumber::Kind::F64;
    // Negating after the conversion yields -0.0 for a zero significand; an integer zero would lose
    // the sign.
    n.f = -static_cast<double>(significand);
  } else {
    n.kind = JsonNumber::Kind::I64;
    // 2^63 has no positive signed counterpart to negate, so the minimum is named directly.
    n.i = significand == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                   : -static_cast<std::int64_t>(significand);
  }
  return n;
}

// The reader is at '.', 'e', 'E' or just past the integer digits.
Result<JsonNumber, JsonReadError> JsonReader::parse_float_tail(bool positive, std::size_t start, bool nonzero) {
  // Checks the syntax and moves the cursor, while the value itself comes from finish_float, which
  // reads the passed text again. nonzero records whether a digit other than 0 has been seen, which
  // decides what an enormous exponent means.
  if (peek() == '.') {
    eat();
    bool any = false;
    while (is_digit(peek())) {
      if (peek() != '0') nonzero = true;
      eat();
      any = true;
    }
    // A point needs at least one digit after it: "1." at the end of the text is an early end,
    // "1.x" an invalid number.
    if (!any) {
      if (peek() >= 0) return make_err(error_after_next(kInvalidNumber));
      return make_err(error_after_next(kEofValue));
    }
  }
  bool exponent_overflowed = false;
  if (peek() == 'e' || peek() == 'E') {
    eat();
    bool positive_exp = true;
    if (peek() == '+') {
      eat();
    } else if (peek() == '-') {
      eat();
      positive_exp = false;
    }
    const int c = next();
    if (c < 0) return make_err(error_here(kEofValue));
    if (!is_digit(c)) return make_err(error_here(kInvalidNumber));
    std::int64_t exp = c - '0';
    constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
    while (is_digit(peek())) {
      const int digit = peek() - '0';
      eat();
      // Tests before exp grows past 2147483647. With an exponent of 99999999999, 1e is out of
      // range, while 0e and 1e- both come out as zero.
      if (exp >= kMax / 10 && (exp > kMax / 10 || digit > kMax % 10)) {
        // An exponent beyond 32 bits: infinity is refused, anything else is zero.
        if (nonzero && positive_exp) return make_err(error_here(kNumberOutOfRange));
        while (is_digit(peek())) eat();
        exponent_overflowed = true;
        break;
      }
      exp = exp * 10 + digit;
    }
  }
  return finish_float(positive, start, exponent_overflowed);
}

Result<JsonNumber, JsonReadError> JsonReader::finish_float(bool positive, std::size_t start,
                                                            bool exponent_overflowed) {
  JsonNumber n;
  n.kind = JsonNumber::Kind::F64;
  if (exponent_overflowed) {
    n.f = positive ? 0.0 : -0.0;
    return n;
  }
  // Rebuild the text as 0.<significant digits>e<exponent> with a bounded digit count.
  std::string_view text = s_.substr(start, i_ - start);
  // The point is moved in front of the first nonzero digit and point records by how much.
  // "-12.50e3" gives digits "1250", point 2 and exp 3, hence "-0.1250e5". "0.0012" gives digits
  // "12" and point -2.
  std::size_t k = 0;
  if (k < text.size() && text[k] == '-') ++k;
  std::string digits;
  std::int64_t point = 0;  // decimal exponent of the first kept digit's place
  bool seen_nonzero = false;
  bool in_fraction = false;
  for (; k < text.size(); ++k) {
    const char c = text[k];
    if (c == '.') {
      in_fraction = true;
      continue;
    }
    if (c == 'e' || c == 'E') break;
    if (!seen_nonzero && c == '0') {
      if (in_fraction) --point;
      continue;
    }
    seen_nonzero = true;
    // Counts integer digits even after digits is full, so dropping the excess costs precision but
    // leaves the magnitude right.
    if (!in_fraction) ++point;
    if (digits.size() < kMaxSignificantDigits) digits.push_back(c);
  }
  std::int64_t exp = 0;
  if (k < text.size()) {
    ++k;
    bool neg = false;
    // Reading text[k] is in range because parse_float_tail accepts an exponent only with at least
    // one digit.
    if (text[k] == '+') {
      ++k;
    } else if (text[k] == '-') {
      neg = true;
      ++k;
    }
    for (; k < text.size(); ++k) exp = exp * 10 + (text[k] - '0');  // bounded by 32 bits above
    if (neg) exp = -exp;
  }
  // A number written with zeros only, such as 0.000, keeps no digits; its sign is still honoured.
  if (digits.empty()) {
    n.f = positive ? 0.0 : -0.0;
    return n;
  }
  std::string normal = std::string(positive ? "" : "-") + "0." + digits + "e" + std::to_string(point + exp);
  const double v = c_strtod(normal);
  // strtod gives infinity for a magnitude such as 1e400, which is refused. A value too small for a
  // double comes back as zero or nearly so and is accepted.
  if (std::isinf(v)) return make_err(error_here(kNumberOutOfRange));
  n.f = v;
  return n;
}

Result<std::uint32_t, JsonReadError> JsonReader::decode_hex4() {
  // With fewer than four bytes left, the text is reported as ended before any of them is examined,
  // and the cursor moves to the end so that the position says so. The subtraction cannot wrap, as
  // i_ never passes the size.
  if (s_.size() - i_ < 4) {
    i_ = s_.size();
    return make_err(error_here(kEofString));
  }
  std::uint32_t v = 0;
  for (int k = 0; k < 4; ++k) {
    const int h = hex_value(static_cast<unsigned char>(s_[i_]));
    ++i_;
    if (h < 0) return make_err(error_here(kInvalidEscape));
    v = (v << 4) | static_cast<std::uint32_t>(h);
  }
  return v;
}

// Expects the backslash to be consumed already and appends the decoded character to out as UTF-8.
Status<JsonReadError> JsonReader::parse_escape(std::string& out) {
  const int c = next();
  if (c < 0) return make_err(error_here(kEofString));
  switch (c) {
    case '"': out.push_back('"'); return kOk;
    case '\\': out.push_back('\\'); return kOk;
    case '/': out.push_back('/'); return kOk;
    case 'b': out.push_back('\b'); return kOk;
    case 'f': out.push_back('\f'); return kOk;
    case 'n': out.push_back('\n'); return kOk;
    case 'r': out.push_back('\r'); return kOk;
    case 't': out.push_back('\t'); return kOk;
    case 'u': break;
    default: return make_err(error_here(kInvalidEscape));
  }
  QM_TRY_ASSIGN(std::uint32_t n1, decode_hex4());
  // A low surrogate may only come second in a pair, so one met first is refused.
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) return make_err(error_here(kLoneSurrogate));
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    append_utf8(out, n1);
    return kOk;
  }
  for (char expected : {'\\', 'u'}) {
    const int d = next();
    if (d < 0) return make_err(error_here(kEofString));
    if (d != expected) return make_err(error_here(kUnexpectedEndOfHex));
  }
  QM_TRY_ASSIGN(std::uint32_t n2, decode_hex4());
  if (n2 < 0xDC00 || n2 > 0xDFFF) return make_err(error_here(kLoneSurrogate));
  // Each half carries ten bits. D83D and DE00 give 3D and 200, which join to F600, and adding
  // 10000 makes 1F600.
  append_utf8(out, (((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  return kOk;
}

// Copies runs of plain bytes rather than single ones: start marks the first byte not yet copied,
// and a run is appended when a quote or a backslash ends it.
Status<JsonReadError> JsonReader::parse_string(std::string& out) {
  out.clear();
  std::size_t start = i_;
  const std::size_t n = s_.size();
  const char* data = s_.data();
  while (true) {
    // Eight plain bytes at a time, then the stop within the word byte by byte.
    while (n - i_ >= 8) {
      std::uint64_t w;
      // memcpy loads the word from any alignment, and the loop condition keeps all eight bytes
      // inside the text.
      std::memcpy(&w, data + i_, 8);
      if (json_word_has_string_stop(w)) break;
      i_ += 8;
    }
    while (i_ < n) {
      const unsigned char c = static_cast<unsigned char>(data[i_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++i_;
    }
    if (i_ == s_.size()) return make_err(error_here(kEofString));
    const char c = s_[i_];
    if (c == '"') {
      out.append(s_.substr(start, i_ - start));
      ++i_;
      // Checked once on the whole decoded string, so bad UTF-8 is reported just after the closing
      // quote and not at the faulty byte.
      if (!is_valid_utf8(out)) return make_err(error_here(kInvalidCodePoint));
      return kOk;
    }
    if (c == '\\') {
      out.append(s_.substr(start, i_ - start));
      ++i_;
      QM_TRY(parse_escape(out));
      // The escape has already put its decoded form in out, so the next run begins behind it.
      start = i_;
      continue;
    }
    // Steps over the control character so that the reported column includes it.
    ++i_;
    return make_err(error_here(std::string(kJsonControlCharacter)));
  }
}

Status<JsonReadError> JsonReader::enter() {
  // The bracket is still unread here, so the reported position is the one just after the bracket
  // that goes too deep. The bound also limits how far read_value can recurse.
  if (depth_ == MAX_JSON_NESTING) return make_err(error_after_next(kRecursionLimit));
  ++depth_;
  return kOk;
}

// The caller starts first as true and passes the same variable each time; it tells whether a comma
// is due. The closing bracket is left for seq_end. In "[,1]" this returns true and read_value then
// refuses the comma.
Result<bool, JsonReadError> JsonReader::seq_next(bool& first) {
  const int c = peek_ws();
  if (c < 0) return make_err(error_after_next(kEofList));
  if (c == ']') return false;
  if (first) {
    first = false;
    return true;
  }
  if (c != ',') return make_err(error_after_next(kExpectedListCommaOrEnd));
  eat();
  const int d = peek_ws();
  if (d == ']') return make_err(error_after_next(kTrailingComma));
  if (d < 0) return make_err(error_after_next(kEofValue));
  return true;
}

// After seq_next has returned false the bracket is known to be next. The other branches serve a
// caller that stops asking before the array ends.
Status<JsonReadError> JsonReader::seq_end() {
  const int c = peek_ws();
  if (c == ']') {
    eat();
    return kOk;
  }
  if (c == ',') {
    eat();
    if (peek_ws() == ']') return make_err(error_after_next(kTrailingComma));
    return make_err(error_after_next(kTrailingCharacters));
  }
  if (c < 0) return make_err(error_after_next(kEofList));
  return make_err(error_after_next(kTrailingCharacters));
}

// Works like seq_next but also requires the next byte to be a quote, which it leaves unread; the
// caller must eat it before parse_string.
Result<bool, JsonReadError> JsonReader::map_next_key(bool& first) {
  int c = peek_ws();
  if (c == '}') return false;
  if (c == ',' && !first) {
    eat();
    c = peek_ws();
  } else if (c >= 0) {
    if (!first) return make_err(error_after_next(kExpectedObjectCommaOrEnd));
    first = false;
  } else {
    return make_err(error_after_next(kEofObject));
  }
  if (c == '"') return true;
  if (c == '}') return make_err(error_after_next(kTrailingComma));
  if (c >= 0) return make_err(error_after_next(kKeyMustBeString));
  // Reached only when the text ends after a comma; an end before that is reported above as an
  // unfinished object.
  return make_err(error_after_next(kEofValue));
}

Status<JsonReadError> JsonReader::map_colon() {
  const int c = peek_ws();
  if (c == ':') {
    eat();
    return kOk;
  }
  if (c < 0) return make_err(error_after_next(kEofObject));
  return make_err(error_after_next(kExpectedColon));
}

Status<JsonReadError> JsonReader::map_end() {
  const int c = peek_ws();
  if (c == '}') {
    eat();
    return kOk;
  }
  if (c == ',') return make_err(error_after_next(kTrailingComma));
  if (c < 0) return make_err(error_after_next(kEofObject));
  return make_err(error_after_next(kTrailingCharacters));
}

// Scalars are read to their end before being refused, so a syntax error inside one takes
// precedence over the type mismatch: "tru" is reported as an early end, not as a boolean.
JsonReadError JsonReader::invalid_type(std::string_view expected) {
  std::string found;
  switch (peek()) {
    case 'n': {
      eat();
      auto r = parse_ident("ull");
      if (!r) return std::move(r).error();
      found = "null";
      break;
    }
    case 't': {
      eat();
      auto r = parse_ident("rue");
      if (!r) return std::move(r).error();
      found = "boolean `true`";
      break;
    }
    case 'f': {
      eat();
      auto r = parse_ident("alse");
      if (!r) return std::move(r).error();
      found = "boolean `false`";
      break;
    }
    case '-': {
      eat();
      auto r = parse_number(false);
      if (!r) return std::move(r).error();
      found = describe_found_number(*r);
      break;
    }
    case '"': {
      eat();
      std::string s;
      auto r = parse_string(s);
      if (!r) return std::move(r).error();
      found = describe_found_string(bounded_quote(s));
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default:
      if (is_digit(peek())) {
        auto r = parse_number(true);
        if (!r) return std::move(r).error();
        found = describe_found_number(*r);
        break;
      }
      return error_after_next(kExpectedValue);
  }
  return error_here("invalid type: " + found + ", expected " + std::string(expected));
}

// On failure out may hold a partly filled array, so it is meaningful only after kOk.
Status<JsonReadError> JsonReader::read_value(Json& out) {
  const int c = peek_ws();
  if (c < 0) return make_err(error_after_next(kEofValue));
  switch (c) {
    case 'n':
      eat();
      QM_TRY(parse_ident("ull"));
      out = nullptr;
      return kOk;
    case 't':
      eat();
      QM_TRY(parse_ident("rue"));
      out = true;
      return kOk;
    case 'f':
      eat();
      QM_TRY(parse_ident("alse"));
      out = false;
      return kOk;
    case '-': {
      eat();
      QM_TRY_ASSIGN(JsonNumber n, parse_number(false));
      out = n.to_json();
      return kOk;
    }
    case '"': {
      eat();
      std::string s;
      QM_TRY(parse_string(s));
      out = std::move(s);
      return kOk;
    }
    case '[': {
      // enter comes before eat because its refusal is placed relative to the unread bracket. The
      // matching leave runs only after the closing bracket has been read.
      QM_TRY(enter());
      eat();
      out = Json::array();
      bool first = true;
      while (true) {
        QM_TRY_ASSIGN(bool more, seq_next(first));
        if (!more) break;
        Json element;
        QM_TRY(read_value(element));
        out.push_back(std::move(element));
      }
      QM_TRY(seq_end());
      leave();
      return kOk;
    }
    case '{': {
      QM_TRY(enter());
      eat();
      Json object = Json::object();
      JsonObjectBuilder members(object);
      bool first = true;
      std::string key;
      while (true) {
        QM_TRY_ASSIGN(bool more, map_next_key(first));
        if (!more) break;
        eat();
        QM_TRY(parse_string(key));
        QM_TRY(map_colon());
        Json value;
        QM_TRY(read_value(value));
        // key is reused after being moved from, which works because parse_string clears it before
        // writing.
        members.set(std::move(key), std::move(value));
      }
      QM_TRY(map_end());
      leave();
      // The object is built in a local and reaches out only once its closing brace has been read.
      out = std::move(object);
      return kOk;
    }
    default:
      if (is_digit(c)) {
        QM_TRY_ASSIGN(JsonNumber n, parse_number(true));
        out = n.to_json();
        return kOk;
      }
      return make_err(error_after_next(kExpectedValue));
  }
}

Status<JsonReadError> JsonReader::finish() {
  if (peek_ws() >= 0) return make_err(error_after_next(kTrailingCharacters));
  return kOk;
}

Result<Json, JsonReadError> parse_json(std::string_view text) {
  JsonReader reader(text);
  Json value;
  QM_TRY(reader.read_value(value));
  QM_TRY(reader.finish());
  return value;
}

}  // namespace quillmar

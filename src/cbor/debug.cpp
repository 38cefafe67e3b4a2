/*
 * Turns CBOR values into one-line debug text, such as Map([(Text("a"), Integer(1))]).
 * fmt_cbor_value_debug starts with an empty string that fmt_into extends, recursing through
 * arrays, maps and tags and passing integers, floats and texts to their own formatters. Map
 * entries appear in stored order, repeated keys included.
 */
#include <charconv>
#include <cmath>
#include <cstdio>
#include <utf8proc.h>

#include "cbor/cbor.hpp"

namespace quillmar::cbor {

namespace {

bool needs_unicode_escape(utf8proc_int32_t cp) {
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return true;
    case UTF8PROC_CATEGORY_ZS:
      return cp != 0x20;
    default:
      break;
  }
  // Grapheme extenders; emoji skin-tone modifiers (Sk) extend clusters but are
  // not marks and print as they are.
  return utf8proc_get_property(cp)->boundclass == UTF8PROC_BOUNDCLASS_EXTEND &&
         utf8proc_category(cp) != UTF8PROC_CATEGORY_SK;
}

// Zero and magnitudes from 1e-4 up to, but not including, 1e16 are written as plain decimals with
// at least one digit after the point; other finite values keep an exponent.
std::string fmt_float(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  // The shortest scientific form of a double is far below 64 characters, so the conversion cannot
  // run out of room.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  // sci is [-]D[.DDD]e(+|-)XX, shortest round-trip digits.
  std::string out;
  std::size_t i = 0;
  if (sci[i] == '-') {
    out.push_back('-');
    ++i;
  }
  const std::size_t epos = sci.find('e');
  std::string digits;
  // Drops the point so the digits can be laid out afresh: 1.5e+03 gives "15" with exponent 3.
  for (std::size_t k = i; k < epos; ++k)
    if (sci[k] != '.') digits.push_back(sci[k]);
  int exp = 0;
  // from_chars rejects a leading plus, so it is skipped along with the 'e', while a minus is left
  // for it to parse.
  std::from_chars(sci.data() + epos + (sci[epos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  const double mag = std::fabs(d);
  if (mag == 0.0 || (mag >= 1e-4 && mag < 1e16)) {
    if (exp >= 0) {
      const auto int_len = static_cast<std::size_t>(exp) + 1;
      // The digits are all integral, so zeros fill the gap: "15" with exponent 3 needs four places
      // and becomes 1500.0. Zero also passes here, and negative zero prints as -0.0 because its
      // sign was already written.
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        // The point falls within the digits: "125" with exponent 1 splits after two places, giving
        // 12.5.
        out += digits.substr(0, int_len);
        out.push_back('.');
        out += digits.substr(int_len);
      }
    } else {
      // One zero fewer than the negative exponent follows the point: "25" with exponent -3 becomes
      // 0.0025.
      out += "0.";
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out += digits;
    }
    return out;
  }
  out.push_back(digits[0]);
  if (digits.size() > 1) {
    out.push_back('.');
    out += digits.substr(1);
  }
  out.push_back('e');
  // Rewriting the exponent as an integer removes the plus and zero padding, so 1.5e-07 prints as
  // 1.5e-7.
  out += std::to_string(exp);
  return out;
}

// Recursion goes as deep as the value is nested. The decoder limits that depth, but a value built
// in code has no such limit.
void fmt_into(std::string& out, const CborValue& v) {
  switch (v.kind()) {
    case CborKind::Integer:
      out += "Integer(" + int128_to_string(*v.as_integer()) + ")";
      return;
    case CborKind::Bytes: {
      out += "Bytes([";
      bool first = true;
      for (std::uint8_t b : *v.as_bytes()) {
        if (!first) out += ", ";
        first = false;
        out += std::to_string(b);
      }
      out += "])";
      return;
    }
    case CborKind::Text:
      out += "Text(" + fmt_debug_text(*v.as_text()) + ")";
      return;
    case CborKind::Array: {
      out += "Array([";
      bool first = true;
      for (const auto& item : *v.as_array()) {
        if (!first) out += ", ";
        first = false;
        fmt_into(out, item);
      }
      out += "])";
      return;
    }
    case CborKind::Map: {
      out += "Map([";
      bool first = true;
      for (const auto& [k, val] : *v.as_map()) {
        if (!first) out += ", ";
        first = false;
        out += "(";
        fmt_into(out, k);
        out += ", ";
        fmt_into(out, val);
        out += ")";
      }
      out += "])";
      return;
    }
    case CborKind::Tag:
      out += "Tag(" + std::to_string(v.as_tag()->number) + ", ";
      // A moved-from box holds no item, so the tag must still own its item when it is printed.
      fmt_into(out, *v.as_tag()->item);
      out += ")";
      return;
    case CborKind::Bool:
      out += *v.as_bool() ? "Bool(true)" : "Bool(false)";
      return;
    case CborKind::Null:
      out += "Null";
      return;
    case CborKind::Float:
      out += "Float(" + fmt_float(*v.as_float()) + ")";
      return;
  }
}

}  // namespace

std::string int128_to_string(CborInt v) {
  // The digit loop writes nothing for zero, so zero is answered here.
  if (v == 0) return "0";
  const bool negative = v < 0;
  // Work on the magnitude as unsigned so the most negative value is safe.
  unsigned __int128 m = negative ? static_cast<unsigned __int128>(0) - static_cast<unsigned __int128>(v)
                                 : static_cast<unsigned __int128>(v);
  // A 128-bit magnitude has at most 39 decimal digits, which fit. They are produced lowest first
  // and copied out in reverse.
  char buf[48];
  int n = 0;
  while (m != 0) {
    buf[n++] = static_cast<char>('0' + static_cast<int>(m % 10));
    m /= 10;
  }
  std::string s;
  if (negative) s.push_back('-');
  while (n > 0) s.push_back(buf[--n]);
  return s;
}

std::string fmt_debug_text(std::string_view text) {
  std::string out = "\"";
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    // Stepping a single byte lets decoding resume at the next valid character: the bytes ff 41
    // print as \xff followed by A.
    if (n <= 0) {
      // Not UTF-8 (never from the decoder): show the raw byte rather than drop it.
      char b[16];
      std::snprintf(b, sizeof b, "\\x%02x", *p);
      out += b;
      ++p;
      --left;
      continue;
    }
    switch (cp) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      // The text is walked by length rather than to a terminator, so an embedded NUL is shown and
      // what follows it is kept.
      case 0: out += "\\0"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        if (needs_unicode_escape(cp)) {
          char b[16];
          std::snprintf(b, sizeof b, "\\u{%x}", static_cast<unsigned>(cp));
          out += b;
        } else {
          out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
        }
    }
    p += n;
    left -= n;
  }
  out += "\"";
  return out;
}

std::string fmt_cbor_value_debug(const CborValue& value) {
  std::string out;
  fmt_into(out, value);
  return out;
}

}  // namespace quillmar::cbor

// json-formula's types and coercions, shared by the evaluator and the
// functions: what a value is called, what it reads as when a number, a string,
// a boolean or an array is wanted, and how two values compare.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "formula/formula.hpp"

namespace quillmar::formula {

enum class Type : std::uint8_t { Number, String, Boolean, Array, Object, Null, Expression };

inline Type type_of(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return Type::Number;
    case Json::value_t::string: return Type::String;
    case Json::value_t::boolean: return Type::Boolean;
    case Json::value_t::array: return Type::Array;
    case Json::value_t::object: return Type::Object;
    default: return Type::Null;
  }
}
// "number", "string", "boolean", "array", "object", "null", "expression".
std::string_view type_name(Type type);
inline std::string_view type_name(const Json& value) { return type_name(type_of(value)); }

inline Error type_error(std::string message) { return Error{ErrorKind::Type, std::move(message)}; }
inline Error function_error(std::string message) { return Error{ErrorKind::Function, std::move(message)}; }
inline Error evaluation_error(std::string message) { return Error{ErrorKind::Evaluation, std::move(message)}; }
inline Error syntax_error(std::string message) { return Error{ErrorKind::Syntax, std::move(message)}; }

// A number as a Json: an integer where the value is integral and within
// +-2^53 (so 2.0 and -0.0 are written 2 and 0), a double otherwise. NaN and
// the infinities stay doubles; the writer makes them null.
Json make_number(double v);
// The double a number holds; none for every other kind.
std::optional<double> number_value(const Json& value);

// A string read as a number: optional white space, an optional sign, digits
// with an optional fraction (leading zeros and a bare ".5" allowed) and
// exponent, optional white space. Empty or only white space reads as 0.
// Hexadecimal, octal and binary forms, "Infinity" and "NaN" do not read.
std::optional<double> parse_number_text(std::string_view text);

// To number: numbers as they are, strings parsed, true 1, false 0, null 0;
// arrays and objects (and a string that does not parse) are a TypeError.
Outcome<double> to_number(const Json& value);
// The number, truncated toward zero (a parameter that wants an integer).
Outcome<double> to_integer(const Json& value);

// A number as JavaScript writes it: the shortest text that reads back, fixed
// for 1e-7 <= |v| < 1e21 ("0.1", "123", "1e+21", "1.5e-7"), "NaN",
// "Infinity", "-Infinity"; -0 is "0".
std::string number_to_string(double v);

// To string: strings as they are, numbers as number_to_string, "true" and
// "false", null "". Arrays and objects are a TypeError.
Outcome<std::string> to_string(const Json& value);

// Truthiness: false, null, 0, "", [] and {} are false; all else is true.
bool truthy_any(const Json& value);
// Most tests are of a boolean or a null: those are told where the caller is.
inline bool truthy(const Json& value) {
  if (value.is_boolean()) return value.get_ref<const Json::boolean_t&>();
  if (value.is_null()) return false;
  return truthy_any(value);
}

// To array: an array as it is, a scalar in an array of one; null and objects
// are a TypeError.
Outcome<Json> to_array(const Json& value);

// Deep equality without coercion: numbers by value (1 == 1.0), strings by
// code points, arrays in order, objects as sets of members.
bool equal_values(const Json& a, const Json& b);
// Most comparisons are of two strings: those are told here, where the caller is.
inline bool equal(const Json& a, const Json& b) {
  if (a.is_string() && b.is_string()) return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
  return equal_values(a, b);
}

enum class Ordering : std::uint8_t { Less, LessEqual, Greater, GreaterEqual };
// Ordering comparison: two strings by code points, two numbers by value,
// anything else both coerced to numbers; false where a coercion fails.
bool ordered(Ordering op, const Json& a, const Json& b);

// Strings compared by code point (UTF-8 byte order is code point order): <0, 0, >0.
int compare_code_points(std::string_view a, std::string_view b);

}  // namespace quillmar::formula

// Logic, types and conversions, and the functions that define functions.
#include <cmath>
#include <string>

#include "formula/functions/support.hpp"

namespace quillmar::formula::functions {

namespace {

// The fourth number equals the count of types listed; one kAny serves however many arguments and()
// is given.
constexpr Signature k_and{"and", 1, kVariadic, 1, {kAny}};
constexpr Signature k_or{"or", 1, kVariadic, 1, {kAny}};

// One body serves and() and or(). The first argument whose truthiness differs from And settles the
// answer as !And: for or(false, "x"), And is false, "x" is truthy, and the result is true. The
// result is a boolean, not the deciding argument.
template <bool And>
Outcome<Json> fn_logical(Interpreter&, std::span<Arg> args) {
  for (const Arg& a : args)
    if (truthy(a.get()) != And) return Json(!And);
  return Json(And);
}

constexpr Signature k_not{"not", 1, 1, 1, {kAny}};
Outcome<Json> fn_not(Interpreter&, std::span<Arg> args) {
  return Json(!truthy(args[0].get()));
}

// if(condition, result1, result2): only the chosen result is evaluated.
constexpr Signature k_if{"if", 3, 3, 3, {kExpression | kAny, kExpression | kAny, kExpression | kAny}};
Outcome<Json> fn_if(Interpreter& in, std::span<Arg> args) {
  // The signature admits plain values beside expression references, and check_shape lets such a
  // value through with a null expression. This loop has to come before the dereferences below.
  for (const Arg& a : args)
    if (!a.expression) return make_err(function_error("if() takes its arguments unevaluated"));
  // An error in the condition returns here, before either result is evaluated.
  QM_TRY_ASSIGN(const Json condition, in.apply(*args[0].expression, in.current()));
  return in.apply(*args[truthy(condition) ? 1 : 2].expression, in.current());
}

constexpr Signature k_notNull{"notNull", 1, kVariadic, 1, {kAny}};
Outcome<Json> fn_notNull(Interpreter&, std::span<Arg> args) {
  // The loop takes Arg by non-const reference because take() may move the value out. When every
  // argument is null the result is null.
  for (Arg& a : args)
    if (!a.get().is_null()) return take(a);
  return Json(nullptr);
}

constexpr Signature k_null{"null", 0, 0, 0, {}};
constexpr Signature k_true{"true", 0, 0, 0, {}};
constexpr Signature k_false{"false", 0, 0, 0, {}};

// The selector must agree with the rows of kLogic: 0 is null, 1 is true, 2 is false.
template <int Which>
Outcome<Json> fn_constant(Interpreter&, std::span<Arg>) {
  if constexpr (Which == 0) return Json(nullptr);
  return Json(Which == 1);
}

constexpr Signature k_type{"type", 1, 1, 1, {kAny}};
Outcome<Json> fn_type(Interpreter&, std::span<Arg> args) {
  return Json(std::string(type_name(args[0].get())));
}

// toString(arg, [indent]): a string as it is, anything else as JSON text;
// the indent is at most 10, as JSON.stringify takes it.
constexpr Signature k_toString{"toString", 1, 2, 2, {kAny, kInteger}};
Outcome<Json> fn_toString(Interpreter& in, std::span<Arg> args) {
  const Json& v = args[0].get();
  // A string comes back without quotes or escapes, and the indent has no effect on it.
  if (v.is_string()) return v;
  const double indent = args.size() > 1 ? num(args[1].get()) : 0.0;
  constexpr double kMaxIndent = 10;
  // The clamping comes before the cast, since converting a negative or too large double to an
  // unsigned integer is undefined. An indent of 12 becomes 10, and -3 becomes 0.
  const auto spaces = static_cast<std::size_t>(indent >= kMaxIndent ? kMaxIndent : indent > 0 ? indent : 0);
  QM_TRY_ASSIGN(std::string text, json_text(in, v, spaces));
  return Json(std::move(text));
}

// The 99 for a character that is no digit lies above the bases used here, so the caller's single
// test d >= base rejects it together with digits too large for the base.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A number in base 2, 8 or 16: optional white space and sign, digits, an
// optional fraction after a point; nothing else.
std::optional<double> parse_in_base(std::string_view s, int base) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  // Blank text is 0, whereas a lone sign passes this point and is refused below for having no
  // digit.
  if (s.empty()) return 0.0;
  double sign = 1;
  if (s.front() == '+' || s.front() == '-') {
    if (s.front() == '-') sign = -1;
    s.remove_prefix(1);
  }
  // For "-1A.8" in base 16 the whole part goes 1, then 1 * 16 + 10 = 26; the point sets scale to
  // 0.0625, the 8 adds 0.5, and the sign makes it -26.5.
  double value = 0;
  double scale = 0;  // 0 while in the whole part
  bool any_digit = false;
  for (char c : s) {
    if (c == '.' && scale == 0) {
      scale = 1.0 / base;
      continue;
    }
    const int d = digit_value(c);
    if (d >= base) return std::nullopt;
    any_digit = true;
    if (scale == 0) {
      value = value * base + d;
    } else {
      value += d * scale;
      scale /= base;
    }
  }
  // Text such as "+" or "." has no digit, and a very long whole part overflows to infinity; both
  // are refused.
  if (!any_digit || !std::isfinite(value)) return std::nullopt;
  return sign * value;
}

// toNumber(value, [base]): as the coercion to number, but what does not
// convert is null rather than an error; a string may be read in base 2, 8 or 16.
constexpr Signature k_toNumber{"toNumber", 1, 2, 2, {kAny, kInteger}};
// The balancing calls this only when no argument is an array, so an array is converted element by
// element and the default case is left for objects.
Outcome<Json> leaf_toNumber(Interpreter&, Scalars s) {
  const Json& v = s[0];
  // The base matters for strings alone: toNumber(5, 7) is 5, while toNumber("5", 7) is an error.
  const double base = s.size() > 1 ? num(s[1]) : 10.0;
  switch (type_of(v)) {
    case Type::Number: return v;
    case Type::Boolean: return make_number(v.get<bool>() ? 1 : 0);
    case Type::Null: return make_number(0);
    case Type::String: {
      const std::string& text = v.get_ref<const std::string&>();
      if (base == 10) {
        auto n = parse_number_text(text);
        return n ? make_number(*n) : Json(nullptr);
      }
      // Testing the base first means that only 2, 8 or 16 is cast to int and passed on.
      if (base != 2 && base != 8 && base != 16)
        return make_err(evaluation_error("toNumber() base must be 2, 8, 10 or 16"));
      auto n = parse_in_base(text, static_cast<int>(base));
      return n ? make_number(*n) : Json(nullptr);
    }
    default: return Json(nullptr);
  }
}

// debug(arg, [displayValue]): the value of arg; there is nowhere to show the rest.
constexpr Signature k_debug{"debug", 1, 2, 2, {kAny, kAny | kExpression}};
Outcome<Json> fn_debug(Interpreter&, std::span<Arg> args) {
  return take(args[0]);
}

constexpr Signature k_register{"register", 2, 2, 2, {kString, kExpression}};
constexpr Signature k_registerWithParams{"registerWithParams", 2, 2, 2, {kString, kExpression}};

template <bool WithParams>
Outcome<Json> fn_register(Interpreter& in, std::span<Arg> args) {
  // The get_ref and the dereference of args[1].expression rely on the signature check having made
  // the first argument a string and the second an expression reference.
  const std::string& name = args[0].get().get_ref<const std::string&>();
  // A built-in name is refused before either define call is made.
  if (find_builtin(name) != nullptr)
    return make_err(function_error("the built-in function " + name + "() cannot be registered again"));
  auto e = WithParams ? in.define_with_params(name, *args[1].expression) : in.define(name, *args[1].expression);
  if (e) return make_err(*e);
  // Success has no value of its own to report, so the call yields an empty object.
  return Json::object();
}

// The registry keeps the address of each row, so this array must last as long as the program.
constexpr Function kLogic[] = {
    checked(k_and, fn_logical<true>),
    checked(k_debug, fn_debug),
    checked(k_false, fn_constant<2>),
    shaped(k_if, fn_if, true),
    checked(k_not, fn_not),
    checked(k_notNull, fn_notNull),
    checked(k_null, fn_constant<0>),
    checked(k_or, fn_logical<false>),
    checked(k_register, fn_register<false>),
    checked(k_registerWithParams, fn_register<true>),
    balanced_row<k_toNumber, leaf_toNumber>(),
    checked(k_toString, fn_toString),
    checked(k_true, fn_constant<1>),
    checked(k_type, fn_type),
};

}  // namespace

std::span<const Function> logic_functions() { return kLogic; }

}  // namespace quillmar::formula::functions

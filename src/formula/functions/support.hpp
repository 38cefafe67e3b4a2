// What every built-in function shares: its declared parameters and their
// checks (arity a FunctionError, a type that does not coerce a TypeError), the
// array balancing of the functions over scalars, and the bounded helpers over
// code points, text and nested values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "formula/coerce.hpp"
#include "formula/function.hpp"

namespace quillmar::formula::functions {

// The types a parameter takes, as a set.
using Types = std::uint16_t;
inline constexpr Types kNumber = 1u << 0;
inline constexpr Types kString = 1u << 1;
inline constexpr Types kBoolean = 1u << 2;
inline constexpr Types kArray = 1u << 3;
inline constexpr Types kObject = 1u << 4;
inline constexpr Types kNull = 1u << 5;
inline constexpr Types kExpression = 1u << 6;  // an `&expr` reference, and nothing else
inline constexpr Types kAny = 1u << 7;         // any value, but not an expression reference
inline constexpr Types kInteger = 1u << 8;     // a number, truncated toward zero

// Most parameters a declaration lists; a variadic function repeats its last.
inline constexpr std::size_t kMaxParams = 7;
inline constexpr std::size_t kVariadic = static_cast<std::size_t>(-1);

// One function's parameters: at least `min` arguments, at most `max`
// (kVariadic: no bound), the i-th of the types `params[min(i, count - 1)]`.
struct Signature {
  std::string_view name;
  std::size_t min = 0;
  std::size_t max = 0;
  std::size_t count = 0;
  Types params[kMaxParams] = {};

  Types type_at(std::size_t i) const { return params[i < count ? i : count - 1]; }
};

// Arity, expression references where a value is wanted (or the reverse), and
// each value coerced in place to its parameter's types: a value of one of them
// stays as it is; otherwise it takes the one coercion that reaches a type of
// the set, and a TypeError when none or several do.
std::optional<Error> check(const Signature& sig, std::span<Arg> args);

// Only arity and the place of expression references; a balanced function
// coerces its scalars itself (`balance`).
std::optional<Error> check_shape(const Signature& sig, std::span<Arg> args);

// One value coerced in place to a set of types, as `check` does.
std::optional<Error> coerce(Json& value, Types types, std::string_view where);
// The same for an argument: a lent value is copied only when it must change.
std::optional<Error> coerce_arg(Arg& arg, Types types, std::string_view where);

// The argument's value to keep: moved out of the call, or copied where lent.
Json take(Arg& arg);

// The scalar function under the array balancing: the arguments, each coerced
// to its parameter's one scalar type (kNumber, kInteger, kString or kAny), as
// many as the call gave.
using Leaf = Outcome<Json> (*)(Interpreter& in, std::span<const Json> scalars);

// The array balancing rules: without an array among the arguments the leaf
// runs on them; otherwise every argument is an array (a scalar repeated to
// the longest, a shorter array padded with null), the leaf runs at each index
// and nested arrays keep their shape.
Outcome<Json> balance(Interpreter& in, const Signature& sig, std::span<Arg> args, Leaf leaf);

// A function body that is its leaf under the balancing rules of its signature.
template <const Signature& S, Leaf L>
Outcome<Json> balanced(Interpreter& in, std::span<Arg> args) {
  return balance(in, S, args, L);
}

// A value's number, 0 where it has none.
inline double num(const Json& v) { return number_value(v).value_or(0.0); }

// A finite number as a result; NaN or an infinity is an EvaluationError.
Outcome<Json> finite(double v, std::string_view what);

// A count or position given as a number, already truncated: whether it lies
// in [0, bound], so that it converts to std::size_t without loss.
bool fits_index(double v, std::size_t bound);

// Work a function does on outside data, and the size of what it builds.
std::optional<Error> charge(Interpreter& in, std::size_t steps);
std::optional<Error> check_text_size(Interpreter& in, std::size_t bytes);
std::optional<Error> check_element_count(Interpreter& in, std::size_t elements);
// Nesting deeper than the evaluation's depth bound is an EvaluationError.
std::optional<Error> check_depth(Interpreter& in, std::size_t depth);

// A value about to be put `levels` deeper into a new one: past the depth
// bound, an EvaluationError (the work of the walk is charged).
std::optional<Error> check_nesting(Interpreter& in, const Json& value, std::size_t levels);

// The code points of a text, as byte offsets of their starts, plus the end.
// A byte that starts no well-formed sequence counts as one code point of its
// own, so that any text splits and joins back to itself.
class CodePoints {
 public:
  explicit CodePoints(std::string_view text);
  std::size_t size() const { return starts_.size() - 1; }
  // Byte offset of the i-th code point; i == size() is the end.
  std::size_t offset(std::size_t i) const { return starts_[i]; }
  // Index of the code point that starts at byte `at`; none where none does.
  std::optional<std::size_t> index_at(std::size_t at) const;
  std::string_view slice(std::size_t from, std::size_t to) const {
    return text_.substr(starts_[from], starts_[to] - starts_[from]);
  }
  // The code point's value; a lone byte gives itself plus 0x110000, which no
  // code point equals.
  char32_t value(std::size_t i) const;

 private:
  std::string_view text_;
  std::vector<std::size_t> starts_;
};

// The number of code points of a text, counted as CodePoints counts them.
std::size_t count_code_points(std::string_view text);

// Where a part occurs in a text with both its ends on code point
// boundaries. A well-formed part can only match there, so the text's code
// points are worked out only for a part that is not.
class BoundaryFinder {
 public:
  BoundaryFinder(std::string_view text, std::string_view part);
  // The byte offset of the first occurrence at or after byte `from`.
  std::optional<std::size_t> next(std::size_t from) const;

 private:
  std::string_view text_;
  std::string_view part_;
  std::optional<CodePoints> cps_;
};

// JSON text as JSON.stringify writes it: numbers as the language writes them,
// members in order, `indent` spaces a level (0: compact). Deeper than the
// depth bound, or longer than the text bound, is an EvaluationError.
Outcome<std::string> json_text(Interpreter& in, const Json& value, std::size_t indent);

// The leaves of nested arrays in order, arrays within arrays flattened; a
// value that is not an array is its own one leaf.
std::optional<Error> flatten_into(Interpreter& in, const Json& value, std::vector<const Json*>& out,
                                  std::size_t depth = 0);

// The groups of functions, put together by find_builtin.
std::span<const Function> math_functions();
std::span<const Function> text_functions();
std::span<const Function> collection_functions();
std::span<const Function> date_functions();
std::span<const Function> logic_functions();

}  // namespace quillmar::formula::functions

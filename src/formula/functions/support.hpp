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

// Arity, expression references where a value is wanted (or the reverse), and
// each value coerced in place to its parameter's types: a value of one of them
// stays as it is; otherwise it takes the one coercion that reaches a type of
// the set, and a TypeError when none or several do.
std::optional<Error> check(const Signature& sig, std::span<Arg> args);

// Only arity and the place of expression references; a balanced function
// coerces its scalars itself (`balance`).
std::optional<Error> check_shape(const Signature& sig, std::span<Arg> args);

// One value coerced in place to a set of types, as `check` does; the error
// names the i-th argument of `sig`.
std::optional<Error> coerce(Json& value, Types types, const Signature& sig, std::size_t i);
// The same for an argument: a lent value is copied only when it must change.
std::optional<Error> coerce_arg(Arg& arg, Types types, const Signature& sig, std::size_t i);

// The argument's value to keep: moved out of the call, or copied where lent.
Json take(Arg& arg);

// The arguments a leaf runs on, each where it lives or, where coercion changed
// it, a copy.
class Scalars {
 public:
  explicit Scalars(std::span<const Json* const> items) : items_(items) {}
  const Json& operator[](std::size_t i) const { return *items_[i]; }
  std::size_t size() const { return items_.size(); }

 private:
  std::span<const Json* const> items_;
};

// The scalar function under the array balancing: the arguments, each coerced
// to its parameter's one scalar type (kNumber, kInteger, kString or kAny), as
// many as the call gave.
using Leaf = Outcome<Json> (*)(Interpreter& in, Scalars scalars);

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

// A table row: the function named by its signature, its call checked against it.
constexpr Function checked(const Signature& sig, FunctionBody body) {
  return Function{sig.name, body, false, nullptr, &sig, Checks::Full};
}
// A row whose body coerces its own values: the call checks arity and shape.
constexpr Function shaped(const Signature& sig, FunctionBody body, bool lazy = false) {
  return Function{sig.name, body, lazy, nullptr, &sig, Checks::Shape};
}
// A row of a function over scalars, under the balancing rules.
template <const Signature& S, Leaf L>
constexpr Function balanced_row() {
  return shaped(S, balanced<S, L>);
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

// The seam between the evaluator and the functions: how a call reaches a
// function and what a function may ask of the evaluator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/no_destructor.hpp"
#include "formula/formula.hpp"

namespace quillmar::formula {

class Node;  // a node of the parse tree; functions only hand it back to apply()

// One argument as the call gives it: an evaluated value, or for `&expr` a
// reference to an expression (value then null).
struct Arg {
  Json value;
  const Node* expression = nullptr;
  // The evaluated value where it lives (in the data or a result), when the
  // evaluator lends it rather than copying it into `value`; read through get().
  const Json* ref = nullptr;
  // Whether `ref` lives as long as the data and globals of the evaluation
  // (only ever set where the environment says they last): a caller may then
  // know it again by its address.
  bool lasting = false;

  const Json& get() const { return ref != nullptr ? *ref : value; }
};

// What a function may ask of the evaluator that called it.
class Interpreter {
 public:
  virtual ~Interpreter() = default;
  // Evaluates an expression reference with `@` bound to `current`.
  virtual Outcome<Json> apply(const Node& expression, const Json& current) = 0;
  // Counts work a function does (elements touched, bytes built); an error once past the bounds.
  virtual std::optional<Error> charge(std::size_t steps) = 0;
  virtual const Limits& limits() const = 0;
  // The value `@` stands for where the function is called: what a lazy
  // function (if()) evaluates its arguments over.
  virtual const Json& current() const {
    static const NoDestructor<Json> kNull;
    return *kNull;
  }
  virtual std::string_view language() const = 0;
  // register(): a function defined by an expression, seen by the rest of this evaluation.
  // Its one argument (null when called without) is `@` in the body. A name
  // that is not ^[_A-Z][_a-zA-Z0-9$]*$, that a built-in or a caller's
  // function has, or that is defined already with another body, is a FunctionError.
  virtual std::optional<Error> define(std::string name, const Node& body) = 0;
  // registerWithParams(): the same, with `@` the array of all its arguments.
  virtual std::optional<Error> define_with_params(std::string name, const Node& body) {
    (void)name;
    (void)body;
    return Error{ErrorKind::Function, "registerWithParams is not supported here"};
  }
};

using FunctionBody = Outcome<Json> (*)(Interpreter& in, std::span<Arg> args);
// A function whose result it keeps itself, at least as long as the
// evaluation's data: the evaluator lends it rather than copying it.
using LentFunctionBody = Outcome<const Json*> (*)(Interpreter& in, std::span<Arg> args);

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

  constexpr Types type_at(std::size_t i) const { return params[i < count ? i : count - 1]; }
};

// What the call checks of its arguments against the row's signature before the
// body runs, so that every function is checked in one place and named alike.
enum class Checks : std::uint8_t {
  None,   // a caller's function: its body takes what it is given
  Shape,  // arity and the places of expression references; the body coerces (balanced, lazy)
  Full,   // those, and each value coerced to its parameter's types
};

// One function: its name, its body and the signature its call is checked
// against (FunctionError for the arity, TypeError for a type).
struct Function {
  std::string_view name;
  FunctionBody body = nullptr;
  bool lazy = false;  // if(): arguments come as expression references, evaluated by the body
  LentFunctionBody lent_body = nullptr;  // used in place of `body` where set
  const Signature* signature = nullptr;
  Checks checks = Checks::None;
};

// The checks of `f`'s signature over the call's arguments (values coerced in place).
std::optional<Error> check_call(const Function& f, std::span<Arg> args);

// The built-in functions, found by name; null when there is none.
const Function* find_builtin(std::string_view name);

// The hash a FunctionTable files a name under.
std::size_t function_name_hash(std::string_view name);

// Functions a caller adds, looked up after the built-ins: by a hash of the
// name, which a call node holds ready.
class FunctionTable {
 public:
  void add(Function f);
  const Function* find(std::string_view name) const { return find(name, function_name_hash(name)); }
  const Function* find(std::string_view name, std::size_t hash) const;

 private:
  void index(std::size_t i);
  std::vector<Function> functions_;
  std::vector<std::size_t> hashes_;
  std::vector<std::uint32_t> slots_;  // open addressing: one past a function's place, 0 for none
};

}  // namespace quillmar::formula

// json-formula: expressions over JSON data. Expressions and data are both
// outside input (an expression comes from a rubric file, data from an asset),
// so every evaluation is bounded by `Limits`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"

namespace quillmar::formula {

enum class ErrorKind : std::uint8_t { Syntax, Type, Function, Evaluation };

// The language's own name of a kind: "SyntaxError", "TypeError", "FunctionError", "EvaluationError".
std::string_view kind_name(ErrorKind kind);

struct Error {
  ErrorKind kind = ErrorKind::Evaluation;
  std::string message;
};

template <class T>
using Outcome = Result<T, Error>;

// What one compilation or evaluation may spend; past any bound the outcome is
// an EvaluationError (a SyntaxError while compiling).
struct Limits {
  std::size_t max_expression_bytes = 64 * 1024;
  std::size_t max_depth = 200;              // nesting of the parse tree, of calls and of data walked
  std::size_t max_steps = 5'000'000;        // nodes evaluated plus elements touched by functions
  std::size_t max_text_bytes = 16u << 20;   // any one string built
  std::size_t max_elements = 1u << 20;      // any one array or object built
};

// Stack one compilation or evaluation may use, whatever the depth bounds
// allow: frames are larger in some builds (sanitizers) than in others.
inline constexpr std::size_t kMaxStackBytes = std::size_t{1} << 20;

class Program;
class FunctionTable;

// A parsed expression; immutable, so it may be shared between threads.
using CompiledProgram = std::shared_ptr<const Program>;

Outcome<CompiledProgram> compile(std::string_view expression, const Limits& limits = {});

struct Environment {
  const Json* globals = nullptr;              // an object of names ("$x") and their values
  std::string_view language = "en-US";        // for casefold() and the like
  const FunctionTable* extra = nullptr;       // functions the caller adds (tests add _localDate)
  Limits limits;
  // A global that stands for values the caller lends, each where it lives
  // (the named calls' "$args"): read before `globals`, and never copied
  // unless the whole array is read.
  std::string_view lent_name;
  std::span<const Json* const> lent_items;
  bool has_lent = false;
  // That the data, the globals and the lent values outlive every use of what
  // a lent function returns, so that their addresses may serve as keys.
  bool lasting = false;
};

// A result's numbers are integers where the value is integral and within
// +-2^53, doubles otherwise, so that its JSON text is what the language means.
Outcome<Json> evaluate(const Program& program, const Json& data, const Environment& env = {});
Outcome<Json> evaluate(std::string_view expression, const Json& data, const Environment& env = {});

// The result where it lives, when it is a part of the lasting data or
// globals (`ref`, its numbers as they are there), else built (`value`).
struct LentResult {
  const Json* ref = nullptr;
  Json value;
  const Json& get() const { return ref != nullptr ? *ref : value; }
};
Outcome<LentResult> evaluate_lent(const Program& program, const Json& data, const Environment& env);

}  // namespace quillmar::formula

// Named expressions as functions of the rubric's expressions. A call binds
// `$args` to all of its arguments and `@` to the first (the caller's `@`
// when there is none), as the published rubrics are written.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "common/json.hpp"
#include "formula/formula.hpp"
#include "formula/function.hpp"

namespace quillmar::rubrics {

struct NamedExpression;
class Rubric;

formula::FunctionTable named_function_table(const std::vector<NamedExpression>& named);

// A copy of the data statements run over, made at the first call that takes
// it as an argument and kept while the same data is evaluated.
struct RootCopy {
  const Json* of = nullptr;
  std::optional<Json> value;
};

// While alive, named expressions called on this thread evaluate with these
// globals (an object holding "$args", which calls swap in place) and limits.
class NamedCallScope {
 public:
  NamedCallScope(const Rubric& rubric, Json& globals, const formula::Environment& env, const Json& data,
                 RootCopy& copy);
  ~NamedCallScope();
  NamedCallScope(const NamedCallScope&) = delete;
  NamedCallScope& operator=(const NamedCallScope&) = delete;

  const Rubric& rubric;
  Json& globals;
  const formula::Environment& env;
  std::vector<const Json*> data;  // innermost last
  std::size_t depth = 0;
  std::size_t calls = 0;
  std::optional<Json>* root_copy = nullptr;

 private:
  NamedCallScope* previous_;
};

}  // namespace quillmar::rubrics

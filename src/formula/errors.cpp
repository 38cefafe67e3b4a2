/*
 * Gives each error kind a fixed name, viewing static literals.
 */
#include "formula/formula.hpp"

namespace quillmar::formula {

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Syntax: return "SyntaxError";
    case ErrorKind::Type: return "TypeError";
    case ErrorKind::Function: return "FunctionError";
    // Shares the final return with any out-of-range kind.
    case ErrorKind::Evaluation: break;
  }
  return "EvaluationError";
}

}  // namespace quillmar::formula

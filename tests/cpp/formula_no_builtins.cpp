// Until the built-in functions are linked in, the evaluator finds none.
#include "formula/function.hpp"

namespace quillmar::formula {
const Function* find_builtin(std::string_view) { return nullptr; }
}  // namespace quillmar::formula

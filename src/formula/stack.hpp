// How much stack a walk has used since the outermost walk of this thread
// began, for the recursive walks of the parser and the evaluator. A walk
// begun inside another (an evaluation that a caller's function runs from
// within an evaluation) counts from the outer one's start, so that nesting
// them does not multiply the budget.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quillmar::formula {

class StackBudget {
 public:
  explicit StackBudget(std::size_t bytes) : bytes_(bytes) {
    if (t_base == 0) {
      t_base = here();
      outermost_ = true;
    }
    base_ = t_base;
  }
  ~StackBudget() {
    if (outermost_) t_base = 0;
  }
  StackBudget(const StackBudget&) = delete;
  StackBudget& operator=(const StackBudget&) = delete;

  // Reads the start kept here: a thread-local is a call away in a shared library.
  bool exceeded() const {
    const std::uintptr_t now = here();
    return (base_ > now ? base_ - now : now - base_) > bytes_;
  }

 private:
  static std::uintptr_t here() { return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)); }
  static inline thread_local std::uintptr_t t_base = 0;
  std::uintptr_t base_ = 0;
  std::size_t bytes_;
  bool outermost_ = false;
};

}  // namespace quillmar::formula

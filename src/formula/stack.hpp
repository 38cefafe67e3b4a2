// How much stack a walk has used since it began, for the recursive walks of
// the parser and the evaluator.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quillmar::formula {

class StackBudget {
 public:
  explicit StackBudget(std::size_t bytes) : base_(here()), bytes_(bytes) {}
  bool exceeded() const {
    const std::uintptr_t now = here();
    return (base_ > now ? base_ - now : now - base_) > bytes_;
  }

 private:
  static std::uintptr_t here() { return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)); }
  std::uintptr_t base_;
  std::size_t bytes_;
};

}  // namespace quillmar::formula

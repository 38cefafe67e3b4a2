// How a fuzz target states a property of what it read: a property that fails ends the process, which is
// what the fuzzer records as a finding.
#pragma once

#include <cstdlib>

namespace quillmar::fuzz {

inline void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace quillmar::fuzz

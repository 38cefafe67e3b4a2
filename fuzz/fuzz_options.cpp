// The options parser on arbitrary bytes: a record or a positioned message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/options.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto options = quillmar::parse_verify_options(text);
  if (options.ok()) return 0;
  // The message is its parts: the reason and where the reading stopped.
  const quillmar::OptionsError& e = options.error();
  if (e.message != e.reason + " at line " + std::to_string(e.line) + " column " + std::to_string(e.column))
    std::abort();
  return 0;
}

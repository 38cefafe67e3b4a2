// The options parser on arbitrary bytes: a record or a positioned message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/options.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto options = quillmar::parse_verify_options(text);
  if (!options.ok() && options.error().message.find(" at line ") == std::string::npos) std::abort();
  return 0;
}

// The JSON reader on arbitrary bytes; what it accepts must survive a round
// trip through the compact and pretty writers unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json_reader.hpp"
#include "common/json_writer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = quillmar::parse_json(text);
  if (!value.ok()) {
    if (value.error().display().empty()) std::abort();
    return 0;
  }
  for (auto writer : {quillmar::json_to_compact, quillmar::json_to_pretty}) {
    auto written = writer(*value);
    if (!written.ok()) std::abort();
    auto again = quillmar::parse_json(*written);
    if (!again.ok() || !(*again == *value)) std::abort();
  }
  return 0;
}

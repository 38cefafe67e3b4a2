// The JSON reader on arbitrary bytes; what it accepts must survive a round
// trip through the compact and pretty writers unchanged. The bounded document
// parse of JSON assertions must build what the library's own parser builds,
// and refuse only what that refuses or what nests too deeply (or, refusing
// repeated members, also a text that repeats one).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json_input.hpp"
#include "common/json_reader.hpp"
#include "common/json_writer.hpp"

namespace {

// The nesting of a text the library accepted.
std::size_t depth_of(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

void check_document(std::string_view text) {
  auto doc = quillmar::parse_json_document(text, quillmar::RepeatedMembers::LastWins);
  const auto lib = quillmar::Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.ok()) {
    if (lib.is_discarded() || !(*doc == lib) || doc->dump() != lib.dump()) std::abort();
  } else if (doc.error() == quillmar::JsonInputError::Malformed) {
    if (!lib.is_discarded() && depth_of(text) <= quillmar::MAX_JSON_NESTING) std::abort();
  }
  // Refusing a repeated member refuses more texts, never builds another tree.
  auto strict = quillmar::parse_json_document(text);
  if (strict.ok() ? !doc.ok() || !(*strict == *doc)
                  : strict.error() == quillmar::JsonInputError::NodeBudgetExceeded && doc.ok())
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check_document(text);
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

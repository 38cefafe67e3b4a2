// json-formula on an arbitrary expression and data: the bytes up to the first
// NUL are the expression, the rest the data as JSON (none: {}). Whatever the
// input, the outcome is a value the writer can write or an error of the
// language with words, within bounds small enough for each input to be quick.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json_input.hpp"
#include "common/json_writer.hpp"
#include "formula/formula.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  namespace f = quillmar::formula;
  std::string_view input(reinterpret_cast<const char*>(bytes), size);
  const std::size_t nul = input.find('\0');
  const std::string_view expression = input.substr(0, nul);
  quillmar::Json data = quillmar::Json::object();
  if (nul != std::string_view::npos) {
    auto parsed = quillmar::parse_json_document(input.substr(nul + 1), quillmar::RepeatedMembers::LastWins);
    if (!parsed.ok()) return 0;
    data = std::move(*parsed);
  }
  f::Environment env;
  env.limits.max_steps = 200'000;
  env.limits.max_text_bytes = 1u << 20;
  env.limits.max_elements = 1u << 16;
  auto program = f::compile(expression, env.limits);
  if (!program.ok()) {
    if (program.error().kind != f::ErrorKind::Syntax || program.error().message.empty()) std::abort();
    return 0;
  }
  auto value = f::evaluate(**program, data, env);
  if (!value.ok()) {
    if (value.error().message.empty() || f::kind_name(value.error().kind).empty()) std::abort();
    return 0;
  }
  if (!quillmar::json_to_compact(*value).ok()) std::abort();
  return 0;
}

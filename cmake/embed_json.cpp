// Build step: a JSON file as the module's own reader reads it, in the compact
// form a process decodes at first use instead of parsing the text. A text the
// reader refuses is embedded with its refusal, which the process then gives.
//   embed_json OUT.cpp HEADER NAMESPACE FUNCTION FILE
// The form is 'J' and the tree, or 'E' and the reader's message.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "common/json_compact.hpp"
#include "common/json_reader.hpp"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: embed_json OUT.cpp HEADER NAMESPACE FUNCTION FILE\n");
    return 2;
  }
  std::ifstream in(argv[5], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "embed_json: cannot read %s\n", argv[5]);
    return 1;
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string form;
  auto parsed = quillmar::parse_json(text);
  if (parsed) {
    form.push_back('J');
    quillmar::put_compact_json(form, *parsed);
  } else {
    form.push_back('E');
    form += parsed.error().display();
  }
  std::ostringstream out;
  out << "// Generated from " << argv[5] << " by embed_json; do not edit.\n#include \"" << argv[2]
      << "\"\n\nnamespace " << argv[3] << " {\nnamespace {\nconstexpr char k_form[] = {";
  for (std::size_t i = 0; i < form.size(); ++i)
    out << (i % 24 == 0 ? "\n" : "") << static_cast<int>(static_cast<signed char>(form[i])) << ',';
  out << "\n0};\n}  // namespace\n\nstd::string_view " << argv[4] << "() { return std::string_view(k_form, "
      << form.size() << "); }\n\n}  // namespace " << argv[3] << "\n";
  const std::string path = argv[1];
  {
    std::ifstream old(path, std::ios::binary);
    const std::string before((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
    if (old && before == out.str()) return 0;
  }
  std::ofstream o(path, std::ios::binary | std::ios::trunc);
  o << out.str();
  return o.good() ? 0 : 1;
}

// Build step: the table of built-in rubric files, each with its text and, for
// a .yml file, what the YAML reader made of it, so that no process reads YAML
// for them. A file the reader refuses is embedded with its refusal: the
// rubric that includes it then fails to load as it did when read at run time.
//   embed_rubrics OUT.cpp DIR FILE...   (FILE relative to DIR)
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "rubrics/yaml_reader.hpp"

namespace {

void write_bytes(std::ostringstream& out, const std::string& name, std::string_view bytes) {
  out << "constexpr char " << name << "[] = {";
  for (std::size_t i = 0; i < bytes.size(); ++i)
    out << (i % 24 == 0 ? "\n" : "") << static_cast<int>(static_cast<signed char>(bytes[i])) << ',';
  out << "\n0};\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: embed_rubrics OUT.cpp DIR FILE...\n");
    return 2;
  }
  const std::string dir = argv[2];
  std::ostringstream out, rows;
  out << "// Generated from the built-in rubric files; do not edit.\n"
         "#include \"rubrics/builtin_files.hpp\"\n\n"
         "namespace quillmar::rubrics {\nnamespace {\n";
  for (int i = 3; i < argc; ++i) {
    const std::string rel = argv[i];
    std::ifstream in(dir + "/" + rel, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "embed_rubrics: cannot read %s/%s\n", dir.c_str(), rel.c_str());
      return 1;
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string n = std::to_string(i - 3);
    write_bytes(out, "k_text_" + n, text);
    std::string read;
    if (rel.ends_with(".yml")) read = quillmar::rubrics::encode_read(quillmar::rubrics::read_yaml(text));
    write_bytes(out, "k_read_" + n, read);
    rows << "    {\"" << rel << "\", std::string_view(k_text_" << n << ", " << text.size() << "), std::string_view(k_read_"
         << n << ", " << read.size() << ")},\n";
  }
  out << "constexpr BuiltinFile k_files[] = {\n" << rows.str() << "};\n}  // namespace\n\n"
      << "std::span<const BuiltinFile> builtin_files() { return k_files; }\n\n}  // namespace quillmar::rubrics\n";
  const std::string path = argv[1];
  {
    std::ifstream old(path, std::ios::binary);
    const std::string before((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
    if (old && before == out.str()) return 0;  // unchanged: nothing downstream rebuilds
  }
  std::ofstream o(path, std::ios::binary | std::ios::trunc);
  o << out.str();
  return o.good() ? 0 : 1;
}

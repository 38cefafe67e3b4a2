// Build step: the table of built-in rubric files, each with its text and, for
// a .yml file, what the YAML reader made of it (without what loading never
// reads), so that no process reads YAML for them. A file the reader refuses is embedded with its refusal: the
// rubric that includes it then fails to load as it did when read at run time.
// With them, the trees of their expressions (the statements' and the named
// ones), compiled by the module's own parser; one that does not compile is
// left out, and compiled, with its error, where it is loaded.
//   embed_rubrics OUT.cpp DIR FILE...   (FILE relative to DIR)
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

#include "formula/compiled_form.hpp"
#include "rubrics/yaml_reader.hpp"

namespace {

using quillmar::Json;

// The expressions a rubric file holds: each statement's `expression` and the
// information block's `expressions`, wherever they stand.
void collect_expressions(const Json& v, std::map<std::string, std::string>& trees) {
  auto add = [&](const Json& text) {
    if (!text.is_string() || trees.contains(text.get<std::string>())) return;
    auto compiled = quillmar::formula::compile(text.get<std::string>());
    if (compiled.ok()) trees.emplace(text.get<std::string>(), quillmar::formula::encode_tree(*compiled.value()));
  };
  if (v.is_array())
    for (const Json& x : v) collect_expressions(x, trees);
  if (!v.is_object()) return;
  for (const auto& [key, x] : v.items()) {
    if (key == "expression") add(x);
    if (key == "expressions" && x.is_object())
      for (const auto& [name, body] : x.items()) add(body);
    collect_expressions(x, trees);
  }
}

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
  std::map<std::string, std::string> trees;  // by source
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
    if (rel.ends_with(".yml")) {
      auto docs = quillmar::rubrics::read_yaml(text);
      if (docs.ok()) {
        for (const auto& d : docs.value()) collect_expressions(d.value, trees);
        quillmar::rubrics::drop_unread(docs.value());
      }
      read = quillmar::rubrics::encode_read(docs);
    }
    write_bytes(out, "k_read_" + n, read);
    rows << "    {\"" << rel << "\", std::string_view(k_text_" << n << ", " << text.size() << "), std::string_view(k_read_"
         << n << ", " << read.size() << ")},\n";
  }
  std::ostringstream programs;
  std::size_t k = 0;
  for (const auto& [source, tree] : trees) {
    const std::string n = std::to_string(k++);
    write_bytes(out, "k_source_" + n, source);
    write_bytes(out, "k_tree_" + n, tree);
    programs << "    {std::string_view(k_source_" << n << ", " << source.size() << "), std::string_view(k_tree_" << n
             << ", " << tree.size() << ")},\n";
  }
  out << "constexpr BuiltinFile k_files[] = {\n" << rows.str() << "};\n"
      << "constexpr BuiltinProgram k_programs[] = {\n" << programs.str() << "};\n}  // namespace\n\n"
      << "std::span<const BuiltinFile> builtin_files() { return k_files; }\n"
      << "std::span<const BuiltinProgram> builtin_programs() { return k_programs; }\n\n}  // namespace quillmar::rubrics\n";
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

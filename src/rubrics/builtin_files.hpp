// The files embedded from src/rubrics/data at build time.
#pragma once

#include <span>
#include <string_view>

namespace quillmar::rubrics {

struct BuiltinFile {
  std::string_view path;  // relative to the data folder: "asset-rubric-integrity.yml", "composables/globals.yml"
  std::string_view text;
  std::string_view read;  // a .yml file as read when the program was built (encode_read, drop_unread); empty for the rest
};

std::span<const BuiltinFile> builtin_files();

// An expression of the built-in files and its tree as compiled when the
// program was built (formula::encode_tree).
struct BuiltinProgram {
  std::string_view source;
  std::string_view tree;
};

// Sorted by source, each source once.
std::span<const BuiltinProgram> builtin_programs();

}  // namespace quillmar::rubrics

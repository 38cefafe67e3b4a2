// The files embedded from src/rubrics/data at build time.
#pragma once

#include <span>
#include <string_view>

namespace quillmar::rubrics {

struct BuiltinFile {
  std::string_view path;  // relative to the data folder: "asset-rubric-integrity.yml", "composables/globals.yml"
  std::string_view text;
};

std::span<const BuiltinFile> builtin_files();

}  // namespace quillmar::rubrics

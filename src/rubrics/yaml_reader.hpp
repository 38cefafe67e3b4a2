// YAML text into JSON values, read as outside input: bounded in size, depth,
// nodes and scalar length; anchors, aliases, merge keys, repeated keys and
// tags beyond the core ones are refused (expanding aliases is how a small
// file becomes a huge tree).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace quillmar::rubrics {

struct YamlDocument {
  Json value;
  std::size_t line = 0;  // 1-based line where the document's content starts
  // When the document is a sequence: the line of each of its items.
  std::vector<std::size_t> item_lines;
  // When the document is a mapping: "key" and "key/sub" (one level down)
  // with the line where each key stands.
  std::vector<std::pair<std::string, std::size_t>> key_lines;

  std::size_t line_of_key(std::string_view path) const;
};

struct YamlError {
  std::size_t line = 0;
  std::string message;
};

Result<std::vector<YamlDocument>, YamlError> read_yaml(std::string_view text);

// What read_yaml gave, documents or refusal, as compact bytes that decode
// far faster than YAML reads: the built-in files are read so when the
// program is built (without what loading never reads, drop_unread), and
// decoded when first used.
std::string encode_read(const Result<std::vector<YamlDocument>, YamlError>& read);
Result<std::vector<YamlDocument>, YamlError> decode_read(std::string_view bytes);

// Drops what a rubric's statements hold for people only, which loading never
// reads: their descriptions, titles and spec sections. Checking a file
// against the schema reads the whole file.
void drop_unread(std::vector<YamlDocument>& docs);

}  // namespace quillmar::rubrics

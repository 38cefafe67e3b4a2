// Tests read subtrees that the report holds as written text.
#pragma once

#include "common/json_reader.hpp"
#include "common/json_writer.hpp"

namespace quillmar {

// The tree a fragment was written from (as the reader gives it back); any
// other value as it is.
inline Json fragment_tree(const Json& value) {
  auto text = json_fragment_text(value);
  if (!text) return value;
  auto tree = parse_json(*text);
  return tree ? std::move(tree.value()) : Json("unreadable fragment: " + std::string(*text));
}

}  // namespace quillmar

// The texts of the built-in Conforming Products List and its schema,
// embedded from data/ when the program is built.
#pragma once

#include <string_view>

namespace quillmar::products {

std::string_view builtin_list_json();
std::string_view builtin_schema_json();
// The list as parse_json read it when the program was built: 'J' and the tree
// in the compact form (common/json_compact.hpp), or 'E' and the reader's refusal.
std::string_view builtin_list_read();

}  // namespace quillmar::products

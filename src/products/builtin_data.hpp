// The texts of the built-in Conforming Products List and its schema,
// embedded from data/ when the program is built.
#pragma once

#include <string_view>

namespace quillmar::products {

std::string_view builtin_list_json();
std::string_view builtin_schema_json();

}  // namespace quillmar::products

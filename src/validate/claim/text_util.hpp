// Small text tests shared by the claim checks.
#pragma once

#include <string_view>

namespace quillmar::validate {

// True when the text holds a White_Space character (invalid UTF-8 counts as
// none).
bool contains_white_space(std::string_view text);

}  // namespace quillmar::validate

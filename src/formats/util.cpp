#include "formats/util.hpp"

#include "common/utf8.hpp"

namespace quillmar::formats {

std::string_view trim_unicode_whitespace(std::string_view text) { return utf8::trim_white_space(text); }

bool is_valid_utf8(Bytes data) { return utf8::valid(data); }

std::string lossy_utf8(Bytes data) { return utf8::lossy(data); }

}  // namespace quillmar::formats

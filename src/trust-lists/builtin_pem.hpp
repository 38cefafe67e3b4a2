// The PEM text of the built-in web roots, embedded when the program is built:
// the HTTPS client takes its anchors as PEM.
#pragma once

#include <string_view>

namespace quillmar::trust_lists {

std::string_view web_roots_pem();  // public roots for HTTPS servers

}  // namespace quillmar::trust_lists

# cmake -DOUT=<file.cpp> -DDIR=<folder of the .pem files> -P embed_pem.cmake
# Writes one function per list returning its text, for the lists that are
# used as PEM (the others are embedded as DER by embed_der).
set(lists
  web_roots_pem web-roots.pem)
set(body "// Generated from the built-in PEM lists; do not edit.\n#include \"trust-lists/builtin_pem.hpp\"\n\nnamespace quillmar::trust_lists {\n")
list(LENGTH lists n)
math(EXPR last "${n} - 1")
foreach(i RANGE 0 ${last} 2)
  math(EXPR j "${i} + 1")
  list(GET lists ${i} fn)
  list(GET lists ${j} file)
  file(READ "${DIR}/${file}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  # Byte values as a brace list: no escaping issues and no literal limits.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  math(EXPR size "${hexlen} / 2")
  string(APPEND body "\nnamespace {\nconstexpr char k_${fn}[${size} + 1] = {${bytes} 0};\n}\n")
  string(APPEND body "std::string_view ${fn}() { return std::string_view(k_${fn}, ${size}); }\n")
endforeach()
string(APPEND body "\n}  // namespace quillmar::trust_lists\n")
file(WRITE "${OUT}.tmp" "${body}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")

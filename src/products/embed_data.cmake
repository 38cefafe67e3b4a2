# cmake -DOUT=<file.cpp> -DDIR=<folder of the data files> -P embed_data.cmake
# Writes one function per file returning its text.
set(files
  builtin_list_json conforming-products-list.json
  builtin_schema_json conforming-products-list.schema.json)
set(body "// Generated from src/products/data; do not edit.\n#include \"products/builtin_data.hpp\"\n\nnamespace quillmar::products {\n")
list(LENGTH files n)
math(EXPR last "${n} - 1")
foreach(i RANGE 0 ${last} 2)
  math(EXPR j "${i} + 1")
  list(GET files ${i} fn)
  list(GET files ${j} file)
  file(READ "${DIR}/${file}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  # Byte values as a brace list: no escaping issues and no literal limits.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  math(EXPR size "${hexlen} / 2")
  string(APPEND body "\nnamespace {\nconstexpr char k_${fn}[${size} + 1] = {${bytes} 0};\n}\n")
  string(APPEND body "std::string_view ${fn}() { return std::string_view(k_${fn}, ${size}); }\n")
endforeach()
string(APPEND body "\n}  // namespace quillmar::products\n")
file(WRITE "${OUT}.tmp" "${body}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")

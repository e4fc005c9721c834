# cmake -DOUT=<file.cpp> -DASSETS="<a;b;...>" -P embed_assets.cmake
# Writes one function per file, vistrel::agents::assets::<name>() -> std::string_view of its bytes
# (the name is the file name with "." and "-" as "_").
set(body "// Generated from vistrel-core/agents/assets by embed_assets.cmake.\n#include <string_view>\n\nnamespace vistrel::agents::assets {\n")
foreach(f IN LISTS ASSETS)
  get_filename_component(n ${f} NAME)
  string(MAKE_C_IDENTIFIER ${n} id)
  file(READ ${f} hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND body "static const unsigned char ${id}_data[] = {${bytes} 0};\nstd::string_view ${id}() { return {reinterpret_cast<const char*>(${id}_data), ${size}}; }\n")
endforeach()
string(APPEND body "}  // namespace vistrel::agents::assets\n")
file(WRITE ${OUT}.tmp "${body}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)

# Script mode: cmake -DOUT=<file.cpp> -DDIR=<migrations dir> -P embed_migrations.cmake
# Writes every <version>_<description>.sql of DIR as a byte array, so the checksum covers
# the exact file bytes. The description is the file name's tail with '_' read as ' '.
file(GLOB sql_files RELATIVE ${DIR} ${DIR}/*.sql)
list(SORT sql_files)
set(body "")
set(table "")
set(i 0)
foreach(f IN LISTS sql_files)
  if(NOT f MATCHES "^([0-9]+)_(.+)\\.sql$")
    message(FATAL_ERROR "migration file name must be <version>_<description>.sql: ${f}")
  endif()
  set(version ${CMAKE_MATCH_1})
  string(REPLACE "_" " " desc "${CMAKE_MATCH_2}")
  file(READ ${DIR}/${f} hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR len "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND body "static const char kSql${i}[] = {${bytes}'\\0'};\n")
  string(APPEND table "    {${version}LL, \"${desc}\", std::string_view(kSql${i}, ${len})},\n")
  math(EXPR i "${i} + 1")
endforeach()
set(content "// Generated from vistrel-db/migrations by embed_migrations.cmake; do not edit.
#include \"embedded_migrations.hpp\"

namespace vistrel::db::detail {
namespace {
${body}}  // namespace

const EmbeddedMigration kEmbeddedMigrations[] = {
${table}};
const std::size_t kEmbeddedMigrationCount = ${i};

}  // namespace vistrel::db::detail
")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE ${OUT} "${content}")
